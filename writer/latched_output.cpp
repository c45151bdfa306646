// The latched output: RIFF chunks built in memory, and their writes to the
// output file, whose failures latch into the writer.
#include "latched_output.h"

#include <cassert>

namespace rivlet::detail {

size_t begin_chunk(byte_buffer &out, const char *fcc)
{
    write_chars_bin(out, fcc, 4);
    size_t size_pos = out.size;
    write_int(out, 0);
    return size_pos;
}

size_t begin_list(byte_buffer &out, const char *list_type)
{
    size_t size_pos = begin_chunk(out, "LIST");
    write_chars_bin(out, list_type, 4);
    return size_pos;
}

#ifndef NDEBUG
namespace {

uint32_t read_word(const byte_buffer &out, size_t at)
{
    const uint8_t *p = out.data + at;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace
#endif

void end_chunk(byte_buffer &out, size_t size_pos)
{
    size_t size = out.size - size_pos - 4;
    patch_int(out, size_pos, static_cast<int32_t>(size));
    // The size word holds the bytes written after it (unless some did not
    // fit, or the buffer only counts).
    assert(size <= INT32_MAX);
    assert(out.overflow || out.data == nullptr || read_word(out, size_pos) == size);
    (void)size;
}

block_chunk begin_block_chunk(byte_buffer block, const char *fcc, int64_t size)
{
    write_chars_bin(block, fcc, 4);
    write_int(block, int32_t(size));
    return block_chunk{block, size, 0, block.size};
}

void make_room(rivl_writer *w, block_chunk &chunk, size_t length)
{
    if (chunk.block.size + length <= chunk.block.capacity)
        return;
    chunk.handed += int64_t(chunk.block.size - chunk.start);
    chunk.start = 0;
    append(w, chunk.block);
}

void end_block_chunk(rivl_writer *w, block_chunk &chunk)
{
    // The size word, counted before, holds the bytes written after it.
    assert(!chunk.block.overflow && chunk.handed + int64_t(chunk.block.size - chunk.start) == chunk.size);
    append(w, chunk.block);
}

void append_block(rivl_writer *w, const void *data, size_t length)
{
    out_append(w->file, data, length); // a failure latches into the writer
}

void append(rivl_writer *w, byte_buffer &block)
{
    append_block(w, block.data, block.size);
    block.size = 0;
}

void write_word_at(rivl_writer *w, int64_t offset, int64_t value)
{
    uint8_t word[4];
    byte_buffer out = make_buffer(word, sizeof word);
    write_int(out, int32_t(value));
    out_write_at(w->file, offset, word, sizeof word);
}

} // namespace rivlet::detail
