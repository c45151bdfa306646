// Exact times and rates for the make command.
#include "rate_text.h"

#include <cstring>
#include <numeric>

namespace {

// A number with an optional decimal part: num / den; false past 10^15.
bool parse_decimal(const char *p, const char *end, bool decimals, int64_t *num, int64_t *den)
{
    const int64_t BOUND = 1000000000000000LL;
    *num = 0;
    *den = 1;
    if (p == end || *p < '0' || *p > '9')
        return false;
    for (; p < end && *p >= '0' && *p <= '9'; ++p)
        if ((*num = *num * 10 + (*p - '0')) > BOUND)
            return false;
    if (p < end && *p == '.' && decimals) {
        ++p;
        if (p == end)
            return false;
        for (; p < end && *p >= '0' && *p <= '9'; ++p) {
            *num = *num * 10 + (*p - '0');
            *den *= 10;
            if (*num > BOUND || *den > BOUND)
                return false;
        }
    }
    return p == end;
}

} // namespace

bool looks_like_time(const char *text)
{
    return std::strchr(text, '.') != nullptr || std::strchr(text, ':') != nullptr;
}

bool parse_time(const char *text, time_value *out)
{
    // Up to three parts split by colons; only the last may have decimals,
    // and the parts before it are below 60 but for the first.
    const char *parts[3];
    const char *ends[3];
    int count = 0;
    const char *p = text;
    for (;;) {
        const char *colon = std::strchr(p, ':');
        if (count == 3)
            return false;
        parts[count] = p;
        ends[count] = colon != nullptr ? colon : p + std::strlen(p);
        ++count;
        if (colon == nullptr)
            break;
        p = colon + 1;
    }
    int64_t total = 0;
    for (int i = 0; i < count - 1; ++i) {
        int64_t n = 0, d = 1;
        if (!parse_decimal(parts[i], ends[i], false, &n, &d) || (i > 0 && n >= 60))
            return false;
        total = total * 60 + n;
    }
    int64_t n = 0, d = 1;
    if (!parse_decimal(parts[count - 1], ends[count - 1], true, &n, &d))
        return false;
    if (count > 1 && n >= 60 * d)
        return false;
    if (total > (INT64_MAX / 4) / 60 / d)
        return false;
    int64_t num = total * 60 * d + n;
    int64_t g = std::gcd(num, d);
    *out = {g == 0 ? 0 : num / g, g == 0 ? 1 : d / g};
    return true;
}

bool rate_for_duration(int64_t frames, time_value d, rate_value *out)
{
    if (frames <= 0 || d.num <= 0)
        return false;
    // frames / (num / den) = frames x den / num
    int64_t g1 = std::gcd(frames, d.num), g2 = std::gcd(d.den, d.num / g1);
    int64_t f = frames / g1, n = d.num / g1 / g2, den = d.den / g2;
    if (den != 0 && f > INT32_MAX / den)
        return false;
    int64_t rate = f * den;
    if (rate > INT32_MAX || n > INT32_MAX || rate == 0)
        return false;
    *out = {uint32_t(rate), uint32_t(n)};
    return true;
}

int64_t first_frame_at(time_value t, rate_value rate)
{
    // ceil(t.num x rate / (t.den x scale)), in 128 bits
    __int128 a = __int128(t.num) * rate.rate, b = __int128(t.den) * rate.scale;
    __int128 q = (a + b - 1) / b;
    return q > INT64_MAX ? INT64_MAX : int64_t(q);
}

int64_t last_frame_at(time_value t, rate_value rate)
{
    __int128 a = __int128(t.num) * rate.rate, b = __int128(t.den) * rate.scale;
    __int128 q = a / b;
    return q > INT64_MAX ? INT64_MAX : int64_t(q);
}
