// JSON strings for the tool's --json output.
#include "json_text.h"

#include <cstdint>
#include <cstdio>

namespace {

// The length of the valid UTF-8 sequence at p (of n bytes left); 0 when
// there is none: a stray continuation byte, a sequence cut short, an
// overlong form, a surrogate or a code point past U+10FFFF.
size_t utf8_length(const unsigned char *p, size_t n)
{
    unsigned char c = p[0];
    size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || length > n)
        return 0;
    uint32_t code = length == 1 ? c : length == 2 ? c & 0x1Fu : length == 3 ? c & 0x0Fu : c & 0x07u;
    for (size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        code = code << 6 | (p[i] & 0x3Fu);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

} // namespace

std::string json_string(const std::string &bytes)
{
    std::string out = "\"";
    const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes.data());
    size_t n = bytes.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = p[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
            i += 1;
            continue;
        }
        if (c < 0x20 || c == 0x7F) {
            const char *shorter = c == '\n'   ? "\\n"
                                  : c == '\t' ? "\\t"
                                  : c == '\r' ? "\\r"
                                  : c == '\b' ? "\\b"
                                  : c == '\f' ? "\\f"
                                              : nullptr;
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", unsigned(c));
            out += shorter != nullptr ? shorter : code;
            i += 1;
            continue;
        }
        size_t length = utf8_length(p + i, n - i);
        if (length == 0) {
            out += "\\ufffd";
            i += 1;
            continue;
        }
        out.append(bytes, i, length);
        i += length;
    }
    return out + "\"";
}
