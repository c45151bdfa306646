// The capture time that a file name gives, as cameras and phones write it.
#ifndef INPUTS_NAME_TIME_H
#define INPUTS_NAME_TIME_H

#include <cstdint>

// Finds a date and time in the last part of a path: YYYYMMDD_HHMMSS or
// YYYY-MM-DD_HH-MM-SS (a space, T or - may stand for the _, a dot for the
// time's dashes), with milliseconds where three digits follow the seconds
// (at once, or after one of . _ -). The digits must not run on into more
// digits on either side. Microseconds since 1970, on the camera's clock.
bool name_capture_time(const char *path, int64_t *microseconds);

#endif
