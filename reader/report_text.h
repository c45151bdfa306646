// The lines a repair reports, formatted as printf would print them, every
// string argument shown as the front ends show names: bytes below 0x20 and
// 0x7F as \xNN and (but on Windows, whose separator it is) a backslash as
// \\, so that a name can forge no line of the report.
#ifndef RIVLET_REPORT_TEXT_H
#define RIVLET_REPORT_TEXT_H

#include <cstdio>
#include <string>

#include "shown_name.h"

namespace rivlet::detail {

inline std::string shown_arg(const char *text)
{
    return rivlet::platform::shown_name(text);
}
template <typename T>
T shown_arg(T value)
{
    return value;
}
inline const char *printed(const std::string &text)
{
    return text.c_str();
}
template <typename T>
T printed(T value)
{
    return value;
}

template <typename... Args>
void append_raw(std::string *out, const char *format, Args... args)
{
    int n = std::snprintf(nullptr, 0, format, args...);
    if (n <= 0)
        return;
    std::string line(size_t(n) + 1, '\0');
    std::snprintf(&line[0], line.size(), format, args...);
    line.resize(size_t(n));
    *out += line;
}

// Appends the formatted text to out, its names shown as above.
template <typename... Args>
void append_text(std::string *out, const char *format, Args... args)
{
    append_raw(out, format, printed(shown_arg(args))...);
}

} // namespace rivlet::detail

#endif
