// File-name patterns: one parse, and frame names made from its parts.
#include "pattern.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Takes a printf-style file name pattern apart in one pass and builds frame names from the result.
// parse_pattern fills the literal text on both sides of the conversion and bounds the longest
// name; check_pattern hands on only its verdicts. frame_name joins the parts itself for a plain
// decimal conversion and leaves the others to snprintf, so a caller with many frames can parse
// once and reuse the parts. The path helpers at the end all rest on last_separator.
bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_flag(char c)
{
    return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0';
}

// Reads a run of digits as a number that stops growing past limit.
int64_t read_count(const char *&p, int64_t limit)
{
    // Clamping at each digit keeps n * 10 from overflowing however long the run is: with a limit
    // of 1024, 99999 goes 9, 99, 999, 1024, 1024.
    int64_t n = 0;
    for (; is_digit(*p); ++p)
        n = std::min(limit, n * 10 + (*p - '0'));
    return n;
}

} // namespace

pattern_parts parse_pattern(const char *pattern)
{
    constexpr int64_t too_long = int64_t(NAME_BUFFER_SIZE);
    pattern_parts parts;
    parts.text = pattern;
    int conversions = 0;
    int64_t longest = 0; // the literal text plus the widest number
    // Points at head until the first conversion is met and at tail from then on, so one loop
    // collects both.
    std::string *literal = &parts.head;
    for (const char *p = pattern; *p != '\0'; ++p) {
        if (*p != '%') {
            *literal += *p;
            ++longest;
            continue;
        }
        if (p[1] == '%') {
            *literal += '%';
            ++longest;
            ++p;
            continue;
        }
        const char *start = p++;
        bool sign = false, alternate = false, other_flag = false;
        for (; is_flag(*p); ++p) {
            sign = sign || *p == '+' || *p == ' ';
            alternate = alternate || *p == '#';
            other_flag = other_flag || *p != '0';
        }
        // True after any flag, not just 0. That is enough because frame_name uses pad only when
        // plain holds, and plain rules out the other flags.
        const bool zero = p > start + 1;
        int64_t width = read_count(p, too_long);
        int64_t precision = 0;
        const bool has_precision = *p == '.';
        if (has_precision) {
            ++p;
            precision = read_count(p, too_long);
        }
        // A length modifier ends here too: %ld is refused, which matters because frame_name passes
        // snprintf an int. The test for zero is needed since strchr would find the terminator.
        if (*p == '\0' || std::strchr("diouxX", *p) == nullptr) {
            parts.valid = false;
            return parts;
        }
        // the widest frame number, INT_MAX, in the conversion's base
        int64_t digits = *p == 'o' ? 11 : (*p == 'x' || *p == 'X') ? 8 : 10;
        int64_t prefix = (sign && (*p == 'd' || *p == 'i')) ? 1 : 0;
        if (alternate)
            prefix += (*p == 'x' || *p == 'X') ? 2 : 0; // octal's 0 fits in the digits
        // Precision sets a minimum of digits and the prefix comes on top, while width covers the
        // whole: %#06x counts max(6, 8 + 2) = 10.
        longest += std::max(width, std::max(digits, precision) + prefix);
        if (++conversions == 1) {
            // For img%04d.jpg begin is 3, end is 7, width is 4 and pad is '0', with img in head
            // and .jpg in tail.
            parts.begin = size_t(start - pattern);
            parts.end = size_t(p - pattern) + 1;
            parts.type = *p;
            parts.width = int(width);
            parts.pad = zero ? '0' : ' ';
            // decimal() reads type, so type has to be set before this.
            parts.plain = !other_flag && !has_precision && parts.decimal();
            literal = &parts.tail;
        }
    }
    parts.valid = conversions <= 1;
    parts.has_conversion = conversions == 1;
    // Strictly less, which leaves one byte for the terminating zero.
    parts.fits = longest < too_long;
    parts.plain = parts.plain && parts.valid;
    return parts;
}

std::string pattern_literal(const char *begin, const char *end)
{
    std::string text;
    for (const char *p = begin; p < end; ++p) {
        text += *p;
        // The bound on p + 1 keeps a '%' that ends the piece from pairing with one outside it.
        if (*p == '%' && p + 1 < end && p[1] == '%')
            ++p;
    }
    return text;
}

pattern_check check_pattern(const char *pattern)
{
    pattern_parts parts = parse_pattern(pattern);
    return {parts.valid, parts.has_conversion, parts.fits};
}

bool frame_name(char (&name)[NAME_BUFFER_SIZE], const pattern_parts &parts, int n)
{
    if (!parts.plain || n < 0) {
        // snprintf returns the length the whole name needs, so a name that was cut shows as a
        // length of at least the buffer size.
        int length = std::snprintf(name, sizeof name, parts.text.c_str(), n);
        return length >= 0 && size_t(length) < sizeof name;
    }
    char digits[16];
    int count = 0;
    // Digits come out last first and are copied back in reverse below. The count == 0 test gives
    // frame 0 its one digit. Frame 7 with width 4 has count 1 and number 4, so three pad
    // characters go before the 7.
    for (unsigned v = unsigned(n); count == 0 || v > 0; v /= 10)
        digits[count++] = char('0' + v % 10);
    const size_t number = size_t(std::max(count, parts.width));
    if (parts.head.size() + number + parts.tail.size() >= sizeof name)
        return false;
    char *at = name;
    std::memcpy(at, parts.head.data(), parts.head.size());
    at += parts.head.size();
    for (size_t k = size_t(count); k < number; ++k)
        *at++ = parts.pad;
    while (count > 0)
        *at++ = digits[--count];
    // The extra byte copies the terminating zero of tail, which the >= in the size test left room
    // for.
    std::memcpy(at, parts.tail.c_str(), parts.tail.size() + 1);
    return true;
}

bool frame_name(char (&name)[NAME_BUFFER_SIZE], const char *pattern, int n)
{
    return frame_name(name, parse_pattern(pattern), n);
}

size_t last_separator(const char *path)
{
    const char *slash = std::strrchr(path, '/');
#ifdef _WIN32
    const char *back = std::strrchr(path, '\\');
    // Both pointers are into the same string, so the greater one is the later separator.
    if (back != nullptr && (slash == nullptr || back > slash))
        slash = back;
#endif
    return slash == nullptr ? std::string::npos : size_t(slash - path);
}

std::string folder_of(const char *path)
{
    size_t at = last_separator(path);
    // A separator at offset 0 is kept, so /a.jpg gives / and not an empty folder; dir/a.jpg gives
    // dir.
    return at == std::string::npos ? std::string(".") : std::string(path, at == 0 ? 1 : at);
}

std::string prefix_of(const char *path)
{
    size_t at = last_separator(path);
    // The separator stays on, so a name can be appended directly: dir/a.jpg gives dir/.
    return at == std::string::npos ? std::string() : std::string(path, at + 1);
}
