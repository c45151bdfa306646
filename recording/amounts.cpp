// Durations, sizes and counts as the recording's options give them.
#include "recording.h"

#include <cstdio>

namespace rivlet::recording {

namespace {

// The whole number at the start of text, into value, and where it ends;
// false for no digits or one past limit.
bool leading_number(const std::string &text, uint64_t limit, uint64_t &value, size_t &end)
{
    value = 0;
    end = 0;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
        uint64_t digit = uint64_t(text[end] - '0');
        // Tested before multiplying, so value never passes limit or overflows. With limit 3600 and
        // value 360, digit 0 passes (3600 / 10 = 360) and digit 1 does not (3599 / 10 = 359).
        // limit must be at least 9, or the subtraction wraps.
        if (value > (limit - digit) / 10)
            return false;
        value = value * 10 + digit;
        ++end;
    }
    return end > 0;
}

struct unit {
    char letter;
    uint64_t factor;
};
// Largest unit first: duration_text and size_text take the first one that divides the value, so
// the order decides their result.
constexpr unit time_units[] = {{'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}};
constexpr unit size_units[] = {
    {'T', uint64_t(1) << 40}, {'G', uint64_t(1) << 30}, {'M', uint64_t(1) << 20}, {'K', uint64_t(1) << 10}};

} // namespace

bool parse_duration(const std::string &text, int64_t longest, int64_t &seconds, std::string &reason)
{
    uint64_t number;
    size_t end;
    const unit *found = nullptr;
    bool whole = leading_number(text, uint64_t(longest), number, end);
    // Exactly one character must follow the digits, so "30" and "30ss" are refused and text[end]
    // is in bounds.
    if (whole && end + 1 == text.size())
        for (const unit &u : time_units)
            if (text[end] == u.letter)
                found = &u;
    if (found == nullptr) {
        reason = "'" + text + "' is not a duration: give a whole number with s, m, h or d, as in 30s, 15m, 1h or 1d";
        return false;
    }
    // Dividing the limit keeps the product from overflowing. With longest 86400, "24h" passes
    // (86400 / 3600 = 24) and "2d" does not (86400 / 86400 = 1).
    if (number == 0 || number > uint64_t(longest) / found->factor) {
        reason = "'" + text + "' is out of range: a duration runs from 1s to " + duration_text(longest);
        return false;
    }
    seconds = int64_t(number * found->factor);
    return true;
}

bool parse_size(const std::string &text, uint64_t &bytes, std::string &reason)
{
    uint64_t number;
    size_t end;
    uint64_t factor = 0;
    bool whole = leading_number(text, LARGEST_SIZE, number, end);
    if (whole && end == text.size())
        factor = 1;
    else if (whole && end + 1 == text.size())
        for (const unit &u : size_units)
            if (text[end] == u.letter)
                factor = u.factor;
    // Still 0 when the number was refused, the letter is unknown or more than one character
    // follows.
    if (factor == 0) {
        reason = "'" + text + "' is not a size: give a whole number with K, M, G or T (binary units), as in 500M or 4G";
        return false;
    }
    // For T the quotient is 1024, so "1024T" is the largest accepted in that unit.
    if (number == 0 || number > LARGEST_SIZE / factor) {
        reason = "'" + text + "' is out of range: a size runs from 1 byte to " + size_text(LARGEST_SIZE);
        return false;
    }
    bytes = number * factor;
    return true;
}

namespace {

bool parse_count(const std::string &text, int64_t lowest, int64_t highest, const char *what, int64_t &value,
                 std::string &reason)
{
    uint64_t number;
    size_t end;
    // number is at most highest once leading_number succeeds, so the cast keeps its value. A
    // lowest of 0 lets "0" through; 1 refuses it.
    if (!leading_number(text, uint64_t(highest), number, end) || end != text.size() || int64_t(number) < lowest) {
        reason = "'" + text + "' is not " + what + ": give a whole number from " + std::to_string(lowest) + " to " +
                 std::to_string(highest);
        return false;
    }
    value = int64_t(number);
    return true;
}

} // namespace

bool parse_sync_interval(const std::string &text, int64_t &seconds, std::string &reason)
{
    return parse_count(text, 0, LONGEST_SYNC_INTERVAL, "a number of seconds", seconds, reason);
}

bool parse_keep_count(const std::string &text, int64_t &count, std::string &reason)
{
    return parse_count(text, 1, LARGEST_KEEP, "a number of segments", count, reason);
}

// 5400 is no whole number of days or hours, so it gives "90m". Zero divides by every unit and
// would read "0d"; the test for a positive value sends it to "0s".
std::string duration_text(int64_t seconds)
{
    for (const unit &u : time_units)
        if (seconds > 0 && uint64_t(seconds) % u.factor == 0)
            return std::to_string(uint64_t(seconds) / u.factor) + u.letter;
    return std::to_string(seconds) + "s";
}

// 1572864 gives "1536K", as it is no multiple of 1M; 100 fits no unit and stays a bare byte count,
// as does 0.
std::string size_text(uint64_t bytes)
{
    for (const unit &u : size_units)
        if (bytes > 0 && bytes % u.factor == 0)
            return std::to_string(bytes / u.factor) + u.letter;
    return std::to_string(bytes);
}

// A request of 0 means no limit, so on FAT it becomes the cap, as 8G does; 500M stays as it is.
uint64_t segment_size_limit(uint64_t requested, bool fat)
{
    if (fat && (requested == 0 || requested > FAT_LARGEST_FILE))
        return FAT_LARGEST_FILE;
    return requested;
}

} // namespace rivlet::recording
