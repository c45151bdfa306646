// Converting frame files into a movie.
#ifndef STILVAR_CONVERT_H
#define STILVAR_CONVERT_H

#include <cstdint>
#include <vector>

#include "arguments.h"
#include "capture_time.h"
#include "frame_sequence.h"

// Converts the first count frames: the first is probed for the size, then
// every frame is read whole and added in order. With --time each frame's
// capture time comes from times (read before, for --sort time) or from its
// bytes as it is read; with --speed it is placed on the timeline. untimed
// names the frames with no time. Returns the status.
int convert_files(const run_args &a, const frame_sequence &frames, int64_t count, int start,
                  const std::vector<int64_t> &times, untimed_frames &untimed);

#endif
