// The JPEG size probe: the picture size from the first frame header.
#ifndef RIVLET_JPEG_HEADER_H
#define RIVLET_JPEG_HEADER_H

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

// What the probe found instead of a size, as the programs say it: "not a
// JPEG file", "no frame header" or "a lossless or arithmetic-coded JPEG".
const char *jpeg_failure(jpeg_kind kind);

} // namespace rivlet

// The callers' names.
using rivlet::get_jpeg_dims;
using rivlet::jpeg_failure;
using rivlet::jpeg_header;
using rivlet::jpeg_kind;
using rivlet::probe_jpeg;

#endif
