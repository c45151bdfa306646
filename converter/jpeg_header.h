// The JPEG marker parser: the picture size from the first frame header.
#ifndef STILVAR_JPEG_HEADER_H
#define STILVAR_JPEG_HEADER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace rivlet {

enum class jpeg_kind {
    ok,              // a frame header was found
    not_jpeg,        // no SOI at the start
    no_frame_header, // the markers end, or reach SOS or EOI, before one
    unsupported,     // a lossless or arithmetic-coded frame header
};

struct jpeg_header {
    jpeg_kind kind;
    int32_t width; // when ok
    int32_t height;
};

// Reads a JPEG's marker structure from SOI to its first frame header
// (baseline, extended or progressive), skipping every segment before it by
// its length. Reads no further than that header.
jpeg_header probe_jpeg(std::FILE *stream);
jpeg_header probe_jpeg(const uint8_t *data, size_t size);

// Finds width and height as probe_jpeg does. Returns 0 and stores both, or -1
// (storing nothing) when there is no supported frame header; the stream is
// left after the last byte read.
int get_jpeg_dims(std::FILE *stream, int32_t *width, int32_t *height);

} // namespace rivlet

// The front ends and the tests name these unqualified.
using rivlet::get_jpeg_dims;
using rivlet::jpeg_header;
using rivlet::jpeg_kind;
using rivlet::probe_jpeg;

#endif
