// The latched output: RIFF chunks and lists built in memory, their size words
// set at their end, and the writes of a built block to the output file, a
// failure of which is latched in the writer (every later chunk is dropped).
#ifndef RIVLET_LATCHED_OUTPUT_H
#define RIVLET_LATCHED_OUTPUT_H

#include "rivlet_internal.h"

namespace rivlet::detail {

// Writes a chunk code and a zero size word; returns the size word's position.
size_t begin_chunk(byte_buffer &out, const char *fcc);
size_t begin_list(byte_buffer &out, const char *list_type);
// Sets the size word at size_pos to cover everything written since.
void end_chunk(byte_buffer &out, size_t size_pos);

// A chunk appended to the output file in blocks, for one too long to be held
// whole (an index): its size word goes first, from a count made by the code
// that writes its contents.
struct block_chunk {
    byte_buffer block; // the block being filled
    int64_t size;      // the chunk's size word
    int64_t handed;    // bytes of the chunk's data in the blocks already appended
    size_t start;      // where its data starts in this block
};
// Writes the chunk code and its size word into block.
block_chunk begin_block_chunk(byte_buffer block, const char *fcc, int64_t size);
// Appends the block first when length more bytes would not fit it.
void make_room(rivl_writer *w, block_chunk &chunk, size_t length);
// Appends the rest of the chunk.
void end_block_chunk(rivl_writer *w, block_chunk &chunk);

void append_block(rivl_writer *w, const void *data, size_t length);
// Appends what block holds and empties it.
void append(rivl_writer *w, byte_buffer &block);
// Writes a 32-bit word at offset with a write of its own.
void write_word_at(rivl_writer *w, int64_t offset, int64_t value);

} // namespace rivlet::detail

#endif
