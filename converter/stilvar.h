// The converter's routines that do not touch the AVI format, declared for
// the tests.
#ifndef STILVAR_H
#define STILVAR_H

#include <cstdint>
#include <cstdio>

// Finds width and height in the first baseline frame header (FF C0) of a JPEG
// stream, skipping application and comment segments. Returns 0 and stores
// both, or -1 when the stream ends or fails first.
int get_jpeg_dims(std::FILE *stream, int32_t *width, int32_t *height);

// What a file-name pattern holds: only "%%" and at most one integer
// conversion are allowed.
struct pattern_check {
    bool valid;
    bool has_conversion;
};
pattern_check check_pattern(const char *pattern);

// Reads a frame rate as a leading decimal integer; false when the number is
// beyond the range of int.
bool parse_rate(const char *text, int *rate);

#endif
