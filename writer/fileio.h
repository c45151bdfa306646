// fileio holds the byte-order primitives: every number and four-character
// code of the AVI file goes through these, little-endian, into a region
// built in memory (the header region, an index, a chunk header) that is then
// written to the file whole. They write byte by byte and always return 0; a
// region too small for what is written keeps what fits and remembers the
// overflow. A counter is a buffer that keeps nothing and only counts the
// bytes written into it: run through the code that writes a structure, it
// gives that structure's size.
#ifndef RIVLET_FILEIO_H
#define RIVLET_FILEIO_H

#include <cstddef>
#include <cstdint>

namespace rivlet::detail {

struct byte_buffer {
    uint8_t *data; // null in a counter
    size_t size;   // bytes written so far
    size_t capacity;
    bool overflow; // a byte did not fit and was dropped
};

byte_buffer make_buffer(uint8_t *storage, size_t capacity);
byte_buffer make_counter();
void put_byte(byte_buffer &out, int byte);
// Overwrites the word at offset at, which must have been written already.
void patch_int(byte_buffer &out, size_t at, int32_t value);

int write_int(byte_buffer &out, int32_t value);
int write_short(byte_buffer &out, int32_t value);
int write_chars(byte_buffer &out, const char *text);
int write_chars_bin(byte_buffer &out, const void *bytes, int32_t count);

} // namespace rivlet::detail

#endif
