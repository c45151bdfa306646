// The JPEG size probe, declared for the tests and the fuzz target.
#ifndef STILVAR_H
#define STILVAR_H

#include <cstdint>
#include <cstdio>

// Finds width and height in the first baseline frame header (FF C0) of a JPEG
// stream, skipping application and comment segments. Returns 0 and stores
// both, or -1 when the stream ends or fails first.
int get_jpeg_dims(std::FILE *stream, int32_t *width, int32_t *height);

#endif
