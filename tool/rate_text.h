// Rates, durations and times as the make command reads them, all exact:
// fractions of whole numbers, never floating point.
#ifndef RIVLET_RATE_TEXT_H
#define RIVLET_RATE_TEXT_H

#include <cstdint>

#include "repair.h"

// A non-negative time in seconds: num / den.
struct time_value {
    int64_t num = 0;
    int64_t den = 1;
};

// Seconds ("12", "12.5"), "MM:SS" or "HH:MM:SS", the last part with
// decimals allowed ("01:02:03.5"); false for anything else.
bool parse_time(const char *text, time_value *out);

// Whether text reads as a time rather than a frame number: it holds a
// decimal point or a colon.
bool looks_like_time(const char *text);

// The rate at which frames last exactly d: frames / d, reduced; false when
// it is 0 or does not fit 32 bits.
bool rate_for_duration(int64_t frames, time_value d, rate_value *out);

// The first frame that starts at or after t at rate (frame i starts at
// i / rate): ceil(t x rate).
int64_t first_frame_at(time_value t, rate_value rate);
// The last frame that starts at or before t: floor(t x rate).
int64_t last_frame_at(time_value t, rate_value rate);

#endif
