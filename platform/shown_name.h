// A name as the programs show it in their lines: bytes below 0x20 and 0x7F
// as \xNN and (but on Windows, whose separator it is) a backslash as \\, so
// that a name can neither forge a line nor reach the terminal as a control
// sequence; UTF-8 as it is.
#ifndef RIVLET_PLATFORM_SHOWN_NAME_H
#define RIVLET_PLATFORM_SHOWN_NAME_H

#include <string>

namespace rivlet::platform {

inline std::string shown_name(const char *text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (const char *p = text; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
#ifndef _WIN32
        } else if (c == '\\') {
            out += "\\\\";
#endif
        } else {
            out += char(c);
        }
    }
    return out;
}

} // namespace rivlet::platform

#endif
