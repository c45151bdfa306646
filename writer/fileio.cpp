/*
 * Appends numbers and text to a byte_buffer, lowest byte first. Each append goes through put_byte,
 * which alone checks the capacity and advances the size, so the same writing code serves a real
 * buffer and a counter. patch_int goes back over bytes already written and leaves the size alone.
 */
#include "fileio.h"

namespace rivlet::detail {

byte_buffer make_buffer(uint8_t *storage, size_t capacity)
{
    return byte_buffer{storage, 0, capacity, false};
}

byte_buffer make_counter()
{
    return byte_buffer{nullptr, 0, SIZE_MAX, false};
}

void put_byte(byte_buffer &out, int byte)
{
    // The size stops at the capacity, so a word can be cut in the middle; callers learn of it only
    // from overflow.
    if (out.size >= out.capacity) {
        out.overflow = true;
        return;
    }
    if (out.data != nullptr)
        out.data[out.size] = static_cast<uint8_t>(byte);
    ++out.size;
}

void patch_int(byte_buffer &out, size_t at, int32_t value)
{
    // A counter has no bytes to patch, and its size already includes them.
    if (out.data == nullptr)
        return;
    uint32_t v = static_cast<uint32_t>(value);
    for (size_t i = 0; i < 4 && at + i < out.size; ++i)
        out.data[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

int write_int(byte_buffer &out, int32_t value)
{
    uint32_t v = static_cast<uint32_t>(value);
    put_byte(out, int(v & 0xff));
    put_byte(out, int((v >> 8) & 0xff));
    put_byte(out, int((v >> 16) & 0xff));
    put_byte(out, int((v >> 24) & 0xff));
    return 0;
}

int write_short(byte_buffer &out, int32_t value)
{
    uint32_t v = static_cast<uint32_t>(value);
    put_byte(out, int(v & 0xff));
    put_byte(out, int((v >> 8) & 0xff));
    return 0;
}

// At most 255 characters, never the terminator.
int write_chars(byte_buffer &out, const char *text)
{
    for (int i = 0; i < 255 && text[i] != '\0'; ++i)
        put_byte(out, static_cast<unsigned char>(text[i]));
    return 0;
}

int write_chars_bin(byte_buffer &out, const void *bytes, int32_t count)
{
    const unsigned char *p = static_cast<const unsigned char *>(bytes);
    for (int32_t i = 0; i < count; ++i)
        put_byte(out, p[i]);
    return 0;
}

} // namespace rivlet::detail
