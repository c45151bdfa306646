// A frame rate as the exact fraction a movie's header holds, and the text
// forms that give one (the rate of a repair, of an append).
#ifndef RIVLET_EXACT_RATE_H
#define RIVLET_EXACT_RATE_H

#include <cstdint>

namespace rivlet {

// A frame rate as a fraction: rate / scale frames per second.
struct rate_value {
    uint32_t rate;
    uint32_t scale;
};

// A whole number, P/Q or a decimal (12.5 is 25/2; 23.976, 29.97, 59.94 and
// 119.88 are the NTSC rates 24000/1001 ... 120000/1001), in lowest terms;
// false otherwise.
bool parse_exact_rate(const char *text, rate_value *out);

} // namespace rivlet

// The front ends and the tests name these unqualified.
using rivlet::parse_exact_rate;
using rivlet::rate_value;

#endif
