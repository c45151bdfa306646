// Capture times in file names: IMG_20261221_143005.jpg,
// 2026-12-21_14-30-05.123.jpg, PXL_20261221_143005123.jpg.
#include "name_time.h"

#include <cstring>

#include "civil_time.h"

namespace {

// Looks in the last part of a path for the first run of digits that reads as a date and time the
// calendar code accepts. name_capture_time offers the start of each digit run to time_at, which
// reads the fields from left to right with take_digits and take. Those two move the pointer they
// are given, so time_at works on its own copy and the scan goes on from where it stood after a
// failed try.
bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// n digits at p: their value, *p moved past them.
bool take_digits(const char *&p, int n, int *value)
{
    int v = 0;
    for (int k = 0; k < n; ++k, ++p) {
        // The terminating zero is no digit, so a name that ends early stops here and is not read
        // past its end.
        if (!is_digit(*p))
            return false;
        v = v * 10 + (*p - '0');
    }
    *value = v;
    return true;
}

bool take(const char *&p, const char *one_of)
{
    // strchr also finds the terminating zero of one_of, so without the first test the end of the
    // name would match and p would step past it.
    if (*p == '\0' || std::strchr(one_of, *p) == nullptr)
        return false;
    ++p;
    return true;
}

// A date and time that begins at p.
bool time_at(const char *p, int64_t *microseconds)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    if (!take_digits(p, 4, &y))
        return false;
    bool dashed = *p == '-';
    if (dashed) {
        if (!take(p, "-") || !take_digits(p, 2, &mo) || !take(p, "-") || !take_digits(p, 2, &d) || !take(p, "_ T-") ||
            !take_digits(p, 2, &h))
            return false;
        // The second separator must equal the first: 14-30-05 and 14.30.05 pass, 14-30.05 does
        // not.
        char separator = *p;
        if (!take(p, "-.") || !take_digits(p, 2, &mi) || *p != separator || !take(p, "-.") || !take_digits(p, 2, &s))
            return false;
    } else if (!take_digits(p, 2, &mo) || !take_digits(p, 2, &d) || !take(p, "_ T-") || !take_digits(p, 2, &h) ||
               !take_digits(p, 2, &mi) || !take_digits(p, 2, &s)) {
        return false;
    }
    if (is_digit(*p)) { // HHMMSSmmm
        if (!take_digits(p, 3, &ms))
            return false;
    } else if (std::strchr("._-", *p) != nullptr && *p != '\0') {
        // three digits after a separator are milliseconds; a burst's
        // counter (_1, -02) is left alone
        const char *q = p + 1;
        // q looks ahead so that p stays on the separator unless exactly three digits follow; after
        // 143005_1 ms stays 0.
        int n = 0;
        if (take_digits(q, 3, &n) && !is_digit(*q)) {
            ms = n;
            p = q;
        }
    }
    if (is_digit(*p))
        return false;
    int64_t us = 0;
    if (!civil_microseconds(y, mo, d, h, mi, s, &us))
        return false;
    *microseconds = us + int64_t(ms) * 1000;
    return true;
}

} // namespace

bool name_capture_time(const char *path, int64_t *microseconds)
{
    const char *base = path;
    for (const char *p = path; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    // Starting only where a digit run starts keeps the tail of a longer number from passing as a
    // date: 120261221_143005 is tried once, as year 1202 and month 61, and fails.
    for (const char *p = base; *p != '\0'; ++p)
        if (is_digit(*p) && (p == base || !is_digit(p[-1])) && time_at(p, microseconds))
            return true;
    return false;
}
