// Frames chosen by the time of day they were taken: --between HH:MM-HH:MM
// keeps those in a daily window, --at HH:MM[,HH:MM...] the first of each day
// at or after each time, within the hour. The time of day is the camera's:
// its clock as the capture time gives it, in the zone that time is in.
#ifndef INPUTS_TIME_OF_DAY_H
#define INPUTS_TIME_OF_DAY_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "capture_time.h"
#include "frame_sequence.h"
#include "input_report.h"

struct day_filter {
    enum class kind { none, between, at };
    kind form = kind::none;
    int from = 0, to = 0; // between: minutes of the day, both ends included; to before from crosses midnight
    std::vector<int> at;  // at: minutes of the day, ascending
};

// "09:00-15:00", "22:00-04:00"; false for anything else.
bool parse_between(const char *text, day_filter *filter);
// "12:00" or "06:30,12:00,18:30"; false for anything else.
bool parse_at(const char *text, day_filter *filter);

// The capture time on the camera's clock, from the first source that gives
// one: Exif's time in the zone its offset names (or as written without
// one), a file's modification time in the local zone, a name's as written.
// data: the frame's bytes, or its first bytes. Microseconds since 1970 of
// that clock.
bool camera_clock_time(const time_sources &sources, const char *name, const uint8_t *data, size_t size,
                       int64_t *microseconds);

// Of frames with these camera-clock times (known: which have one), the ones
// the filter keeps, in their order.
std::vector<size_t> kept_by_day(const day_filter &filter, const std::vector<int64_t> &times,
                                const std::vector<bool> &known);

// Reads each frame's time and keeps those the filter keeps; the frames
// without a time are said in one line and left out, as held ones are.
void pick_by_time_of_day(frame_sequence &frames, const time_sources &sources, const day_filter &filter,
                         input_report &report);

#endif
