// The slots of segments on the local wall clock, counted from midnight.
#include "local_time.h"
#include "recording.h"

namespace rivlet::recording {

namespace {

// The first second of the local day of calendar, shifted by days_ahead:
// mktime takes the calendar back, whatever the day's length.
time_t midnight(const struct tm &calendar, int days_ahead)
{
    struct tm day = calendar;
    day.tm_mday += days_ahead;
    day.tm_hour = 0;
    day.tm_min = 0;
    day.tm_sec = 0;
    day.tm_isdst = -1;
    return mktime(&day);
}

// Seconds past midnight on the wall clock at t, or -1 when t is on another
// day than calendar's.
int64_t wall_seconds(time_t t, const struct tm &calendar)
{
    struct tm at;
    if (!local_calendar(t, at) || at.tm_yday != calendar.tm_yday || at.tm_year != calendar.tm_year)
        return -1;
    return at.tm_hour * 3600 + at.tm_min * 60 + at.tm_sec;
}

// The first time of the day that the wall clock reaches wall seconds: the
// day's start moved by them and by the change of offset since midnight (a
// daylight saving change). A time the clock skips is reached when it jumps.
time_t wall_time(time_t day_start, int64_t wall, const struct tm &calendar)
{
    time_t naive = day_start + time_t(wall);
    int64_t naive_wall = wall_seconds(naive, calendar);
    time_t moved = naive;
    if (naive_wall >= 0)
        moved = naive - time_t(naive_wall - wall);
    int64_t moved_wall = wall_seconds(moved, calendar);
    if (moved_wall >= wall && (moved < naive || naive_wall < wall))
        return moved;
    return naive;
}

} // namespace

slot slot_of(time_t t, int64_t duration)
{
    struct tm day;
    if (duration <= 0 || !local_calendar(t, day))
        return {t, t + 1};
    int64_t wall = day.tm_hour * 3600 + day.tm_min * 60 + day.tm_sec;
    time_t first = midnight(day, 0);
    time_t next = midnight(day, 1);
    // A day whose midnight the clock skips starts where the offset says.
    if (first == time_t(-1) || first > t)
        first = t - time_t(wall);
    if (next == time_t(-1) || next <= t)
        next = first + SECONDS_PER_DAY;
    int64_t start_wall = wall / duration * duration;
    int64_t end_wall = start_wall + duration;
    time_t start = wall_time(first, start_wall, day);
    time_t end = end_wall >= SECONDS_PER_DAY ? next : wall_time(first, end_wall, day);
    if (start > t)
        start = t - time_t(wall - start_wall);
    if (end <= t || end > next)
        end = end <= t ? t + 1 : next;
    return {start, end};
}

} // namespace rivlet::recording
