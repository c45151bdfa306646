// The exact rate's text forms: whole numbers, fractions, decimals and the
// NTSC rates by their usual names.
#include "exact_rate.h"

#include <cstring>
#include <numeric>

namespace rivlet {

// Turns a rate's text into a fraction in one forward pass. The four NTSC names are matched whole
// before any digit is read; otherwise the digits gather into num and den, and std::gcd reduces the
// pair. *out is written only on success.
bool parse_exact_rate(const char *text, rate_value *out)
{
    static const struct {
        const char *text;
        uint32_t rate;
    } ntsc[] = {{"23.976", 24000}, {"29.97", 30000}, {"59.94", 60000}, {"119.88", 120000}};
    for (const auto &n : ntsc)
        if (std::strcmp(text, n.text) == 0) {
            *out = {n.rate, 1001};
            return true;
        }
    uint64_t num = 0, den = 1;
    const char *p = text;
    if (*p < '0' || *p > '9')
        return false;
    // The limit is tested at each digit, so the 64-bit num cannot wrap, however long the text.
    for (; *p >= '0' && *p <= '9'; ++p)
        if ((num = num * 10 + uint64_t(*p - '0')) > INT32_MAX)
            return false;
    if (*p == '/') {
        ++p;
        if (*p < '0' || *p > '9')
            return false;
        den = 0;
        for (; *p >= '0' && *p <= '9'; ++p)
            if ((den = den * 10 + uint64_t(*p - '0')) > INT32_MAX)
                return false;
    } else if (*p == '.') {
        ++p;
        if (*p < '0' || *p > '9')
            return false;
        for (; *p >= '0' && *p <= '9'; ++p) {
            // For 12.5, num goes from 12 to 125 and den to 10. Trailing zeros count too: ten
            // decimals put den past INT32_MAX.
            num = num * 10 + uint64_t(*p - '0');
            den *= 10;
            if (num > INT32_MAX || den > INT32_MAX)
                return false;
        }
    }
    if (*p != '\0' || num == 0 || den == 0)
        return false;
    uint32_t g = std::gcd(uint32_t(num), uint32_t(den));
    *out = {uint32_t(num) / g, uint32_t(den) / g};
    return true;
}

} // namespace rivlet
