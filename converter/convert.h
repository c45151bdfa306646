// Converting frame files into a movie.
#ifndef STILVAR_CONVERT_H
#define STILVAR_CONVERT_H

#include <cstdint>

#include "arguments.h"
#include "frame_sequence.h"

// Converts the first count frames: the first is probed for the size, then
// every frame is read whole and added in order. Returns the status.
int convert_files(const run_args &a, const frame_sequence &frames, int64_t count, int start);

#endif
