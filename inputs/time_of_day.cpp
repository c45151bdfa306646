// Frames chosen by the time of day on the camera's clock.
#include "time_of_day.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>

#include "civil_time.h"
#include "exif_time.h"
#include "frame_files.h"
#include "name_time.h"

namespace {

// Turns the text of a daily window or a list of times into a day_filter, finds each frame's
// capture time as a wall clock, and keeps the frames whose time of day fits. Wall times are
// microseconds since 1970 with the zone's offset already in them, so a floored division by DAY
// parts the day from the time within it. pick_by_time_of_day runs the chain: times and known are
// filled by frame index, kept_by_day turns them into ascending indices, and those go to
// frames.pick.
constexpr int64_t MINUTE = INT64_C(60000000);
constexpr int64_t DAY = 24 * 60 * MINUTE;
constexpr size_t FIRST_BYTES = 128 * 1024; // room for an Exif block after SOI and a JFIF segment

// "HH:MM" (one or two digits for the hour) at p, as minutes of the day;
// the text after it in *end.
bool clock_text(const char *p, int *minutes, const char **end)
{
    int h = 0, digits = 0;
    // Stops after two digits, so in "123:00" the third digit stands where the colon must be and
    // the text is refused.
    for (; *p >= '0' && *p <= '9' && digits < 2; ++p, ++digits)
        h = h * 10 + (*p - '0');
    // The tests run left to right and stop at the first failure, so a text that ends early is not
    // read past its NUL.
    if (digits == 0 || *p != ':' || !(p[1] >= '0' && p[1] <= '5') || !(p[2] >= '0' && p[2] <= '9') || h > 23)
        return false;
    *minutes = h * 60 + (p[1] - '0') * 10 + (p[2] - '0');
    *end = p + 3;
    return true;
}

int64_t floor_div(int64_t a, int64_t b)
{
    // C++ division rounds toward zero; taking one off when the signs differ and a remainder is
    // left puts -1 microsecond in day -1, not day 0.
    return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0);
}

// The local zone's wall clock for a time since 1970 in UTC.
bool local_clock(int64_t utc, int64_t *wall)
{
    // Floored, so that the fraction added back below is 0 to 999999 microseconds before 1970 too.
    std::time_t seconds = std::time_t(floor_div(utc, 1000000));
    std::tm local{};
#ifdef _WIN32
    if (localtime_s(&local, &seconds) != 0)
        return false;
#else
    if (localtime_r(&seconds, &local) == nullptr)
        return false;
#endif
    int64_t whole = 0;
    // The local fields are counted as if they were UTC, which yields the wall clock itself.
    if (!civil_microseconds(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                            local.tm_sec, &whole))
        return false;
    *wall = whole + (utc - int64_t(seconds) * 1000000);
    return true;
}

} // namespace

bool parse_between(const char *text, day_filter *filter)
{
    day_filter f;
    const char *p = text;
    // Each clock_text leaves p just after its time: "22:00-04:00" gives 1320 and 240, and p must
    // then be at the end.
    if (!clock_text(p, &f.from, &p) || *p != '-' || !clock_text(p + 1, &f.to, &p) || *p != '\0')
        return false;
    f.form = day_filter::kind::between;
    *filter = f;
    return true;
}

bool parse_at(const char *text, day_filter *filter)
{
    day_filter f;
    const char *p = text;
    for (;;) {
        int minutes = 0;
        if (!clock_text(p, &minutes, &p))
            return false;
        f.at.push_back(minutes);
        if (*p == '\0')
            break;
        // A comma must be followed by another time: after a trailing one clock_text finds no digit
        // and fails.
        if (*p++ != ',')
            return false;
    }
    std::sort(f.at.begin(), f.at.end());
    // unique drops only neighbours that are equal, hence the sort first.
    f.at.erase(std::unique(f.at.begin(), f.at.end()), f.at.end());
    f.form = day_filter::kind::at;
    *filter = f;
    return true;
}

bool camera_clock_time(const time_sources &sources, const char *name, const uint8_t *data, size_t size,
                       int64_t *microseconds)
{
    for (int k = 0; k < sources.count; ++k) {
        int64_t t = 0, offset = 0;
        switch (sources.order[k]) {
        case time_source::exif:
            if (exif_capture_time(data, size, &t, &offset) == exif_time::found) {
                *microseconds = t + offset; // back on the camera's clock
                return true;
            }
            break;
        case time_source::file:
            if (modification_time(name, &t) && local_clock(t, microseconds))
                return true;
            break;
        case time_source::name:
            if (name_capture_time(name, microseconds))
                return true;
            break;
        }
    }
    return false;
}

std::vector<size_t> kept_by_day(const day_filter &filter, const std::vector<int64_t> &times,
                                const std::vector<bool> &known)
{
    std::vector<size_t> kept;
    if (filter.form == day_filter::kind::between) {
        const int64_t from = filter.from * MINUTE, to = filter.to * MINUTE;
        for (size_t i = 0; i < times.size(); ++i) {
            if (!known[i])
                continue;
            const int64_t of_day = times[i] - floor_div(times[i], DAY) * DAY;
            // With 22:00-04:00, 23:00 passes the first test, 03:00 the second, and 12:00 neither.
            if (from <= to ? of_day >= from && of_day <= to : of_day >= from || of_day <= to)
                kept.push_back(i);
        }
        return kept;
    }
    // at: for each day and time given, the earliest frame in [time, time + 1 hour)
    std::map<std::pair<int64_t, int>, size_t> first;
    for (size_t i = 0; i < times.size(); ++i) {
        if (!known[i])
            continue;
        for (int at : filter.at) {
            // the hour after a time late in the day reaches into the next day
            const int64_t start = floor_div(times[i] - at * MINUTE, DAY) * DAY + at * MINUTE;
            if (times[i] - start >= 60 * MINUTE)
                continue;
            auto slot = first.find({start, at});
            if (slot == first.end())
                first.emplace(std::make_pair(start, at), i);
            else if (times[i] < times[slot->second])
                slot->second = i;
        }
    }
    for (const auto &slot : first)
        kept.push_back(slot.second);
    // The map is ordered by start, not by frame index, and one frame can be first for two times:
    // 12:40 for both 12:00 and 12:30.
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    return kept;
}

void pick_by_time_of_day(frame_sequence &frames, const time_sources &sources, const day_filter &filter,
                         input_report &report)
{
    static std::vector<uint8_t> first(FIRST_BYTES);
    const bool exif = wants_exif(sources);
    std::vector<int64_t> times(size_t(frames.count));
    std::vector<bool> known(size_t(frames.count));
    int64_t untimed = 0;
    for (int64_t i = 0; i < frames.count; ++i) {
        char name[NAME_BUFFER_SIZE];
        // Its known entry stays false, so kept_by_day passes over it, and it is not counted as
        // untimed.
        if (!frames.name(i, name))
            continue; // held: no frame to keep
        size_t got = exif ? read_frame_head(name, first) : 0;
        known[size_t(i)] = camera_clock_time(sources, name, first.data(), got, &times[size_t(i)]);
        untimed += known[size_t(i)] ? 0 : 1;
    }
    if (untimed > 0)
        report.say("%lld %s no capture time and %s left out (%s)\n", (long long)untimed,
                   untimed == 1 ? "frame has" : "frames have", untimed == 1 ? "is" : "are",
                   filter.form == day_filter::kind::between ? "--between" : "--at");
    std::vector<int64_t> picks;
    for (size_t i : kept_by_day(filter, times, known))
        picks.push_back(int64_t(i));
    frames.pick(std::move(picks));
}
