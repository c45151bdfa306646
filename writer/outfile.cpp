// The output file's buffering and its one path for low-level writes; the
// system calls themselves are in outfile_posix.cpp and outfile_windows.cpp.
#include <cstring>

#include "outfile.h"

namespace {

// One low-level write of data at offset; returns the bytes that reached the
// file, all of them unless it failed. The hook, when set, decides once how
// much of it gets through before it fails.
size_t raw_write(out_file &f, int64_t offset, const uint8_t *data, size_t length)
{
    size_t allowed = length;
    if (f.hook != nullptr) {
        int64_t n = f.hook(f.hook_context, offset, length);
        if (n < int64_t(length))
            allowed = n < 0 ? 0 : size_t(n);
    }
    size_t done = system_write_at(f, offset, data, allowed);
    if (done < length)
        f.failed = true;
    return done;
}

} // namespace

bool out_flush(out_file &f)
{
    if (f.buffered == 0)
        return !f.failed;
    f.written += int64_t(raw_write(f, f.written, f.buffer, f.buffered));
    f.buffered = 0;
    return !f.failed;
}

bool out_append(out_file &f, const void *data, size_t length)
{
    if (f.failed)
        return false;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    if (f.buffered + length <= f.capacity) {
        std::memcpy(f.buffer + f.buffered, p, length);
        f.buffered += length;
        return true;
    }
    // Fill the buffer, write it, and send a large rest straight through.
    size_t fill = f.capacity - f.buffered;
    std::memcpy(f.buffer + f.buffered, p, fill);
    f.buffered = f.capacity;
    if (!out_flush(f))
        return false;
    p += fill;
    length -= fill;
    if (length >= f.capacity) {
        f.written += int64_t(raw_write(f, f.written, p, length));
        return !f.failed;
    }
    std::memcpy(f.buffer, p, length);
    f.buffered = length;
    return true;
}

bool out_write_at(out_file &f, int64_t offset, const void *data, size_t length)
{
    return out_flush(f) && raw_write(f, offset, static_cast<const uint8_t *>(data), length) == length;
}

bool out_truncate(out_file &f, int64_t size)
{
    f.buffered = 0;
    f.written = size;
    f.failed = !system_truncate(f, size);
    return !f.failed;
}

bool out_close(out_file &f)
{
    bool ok = out_flush(f);
    return system_close(f) && ok;
}
