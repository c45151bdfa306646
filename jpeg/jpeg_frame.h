// The video chunk as a JPEG image: whether it holds a whole image (its end
// found by the marker walk's one rule, as the stream splitter finds it), its
// bytes without a chunk's padding, and the standard Huffman tables for
// frames that leave them out.
#ifndef RIVLET_JPEG_FRAME_H
#define RIVLET_JPEG_FRAME_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rivlet {

// The length of the whole JPEG image that starts data (from its SOI to the
// end of its EOI), or 0 when data holds none from its first byte.
size_t whole_jpeg(const uint8_t *data, size_t size);

// The frame's length without the zero bytes a chunk pads it with: up to its
// EOI at image_end (whole_jpeg's length), and past it only where bytes other
// than zero follow (zero bytes after the EOI cannot be told from padding).
// With no whole image (image_end 0), the frame's whole size.
size_t without_padding(const uint8_t *data, size_t size, size_t image_end);

// Where an image's first scan (its SOS marker) begins when no Huffman table
// stands before it in a Huffman-coded image; 0 when it has its tables, is
// not Huffman-coded, or its markers cannot be followed to a scan.
size_t scan_without_tables(const uint8_t *data, size_t size);

// The DHT segment of the four standard tables (luminance and chrominance,
// DC and AC).
const std::vector<uint8_t> &standard_huffman_tables();

} // namespace rivlet

// The callers' names.
using rivlet::scan_without_tables;
using rivlet::standard_huffman_tables;
using rivlet::whole_jpeg;
using rivlet::without_padding;

#endif
