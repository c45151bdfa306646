// The RIFF byte buffer and its way to the output file.
#include "riff_buffer.h"

// Returns the offset of a zero size word, which end_chunk fills in once the contents are in out.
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
    // Written after the size word, so the list's size counts these four bytes.
    write_chars_bin(out, list_type, 4);
    return size_pos;
}

void end_chunk(byte_buffer &out, size_t size_pos)
{
    // The code and the size word don't count: size_pos 4 and out.size 20 give 12.
    patch_int(out, size_pos, static_cast<int32_t>(out.size - size_pos - 4));
}

void append_block(rivl_writer *w, const void *data, size_t length)
{
    if (int error = out_append(w->file, data, length))
        fail(w, error);
}

void append(rivl_writer *w, byte_buffer &block)
{
    append_block(w, block.data, block.size);
    // Emptied even after a failed write, which stays latched in w.
    block.size = 0;
}

void write_word_at(rivl_writer *w, int64_t offset, int64_t value)
{
    uint8_t word[4];
    byte_buffer out = make_buffer(word, sizeof word);
    // Only the low 32 bits of value are kept.
    write_int(out, int32_t(value));
    if (int error = out_write_at(w->file, offset, word, sizeof word))
        fail(w, error);
}
