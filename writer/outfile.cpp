// The output file's buffering and its one path for low-level writes; the
// system calls themselves are in outfile_posix.cpp and outfile_windows.cpp.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "outfile.h"

namespace rivlet::detail {

namespace {

// Sets the latch to the reason of a failure, unless it is set already.
void latch(out_file &f, int error)
{
    if (*f.latch == 0)
        *f.latch = error;
}

// One low-level write of the parts at offset; returns the bytes that reached
// the file, all of them unless it failed (then the latch says why; a write
// that wrote nothing and gave no reason fails with EIO).
size_t raw_write(out_file &f, int64_t offset, const out_part *parts, int count)
{
    size_t length = 0;
    for (int i = 0; i < count; ++i)
        length += parts[i].length;
    int error = 0;
    size_t done = length == 0 ? 0 : system_write_at(f, offset, parts, count, length, &error);
    if (done < length)
        latch(f, error != 0 ? error : EIO);
    return done;
}

} // namespace

int out_flush(out_file &f)
{
    if (f.buffered == 0 || *f.latch != 0)
        return *f.latch;
    out_part whole = {f.buffer, f.buffered};
    f.written += int64_t(raw_write(f, f.written, &whole, 1));
    f.buffered = 0;
    return *f.latch;
}

int out_append_parts(out_file &f, const out_part *parts, int count)
{
    if (*f.latch != 0)
        return *f.latch;
    size_t length = 0;
    for (int i = 0; i < count; ++i)
        length += parts[i].length;
    if (f.buffered + length > f.capacity && out_flush(f) != 0)
        return *f.latch;
    if (length > f.capacity) { // on its own, with one gathered write
        f.written += int64_t(raw_write(f, f.written, parts, count));
        return *f.latch;
    }
    for (int i = 0; i < count; ++i) {
        if (parts[i].length > 0)
            std::memcpy(f.buffer + f.buffered, parts[i].data, parts[i].length);
        f.buffered += parts[i].length;
    }
    return 0;
}

int out_append(out_file &f, const void *data, size_t length)
{
    out_part whole = {data, length};
    return out_append_parts(f, &whole, 1);
}

int out_write_at(out_file &f, int64_t offset, const void *data, size_t length)
{
    if (out_flush(f) != 0)
        return *f.latch;
    out_part whole = {data, length};
    raw_write(f, offset, &whole, 1);
    return *f.latch;
}

namespace {

// Reads length bytes of source at offset through the buffer, flushing it as
// it fills.
int copy_through_buffer(out_file &f, intptr_t source, int64_t offset, int64_t length)
{
    while (length > 0 && *f.latch == 0) {
        if (f.buffered == f.capacity && out_flush(f) != 0)
            break;
        size_t take = size_t(std::min<int64_t>(length, int64_t(f.capacity - f.buffered)));
        int error = 0;
        int64_t n = system_read_at(source, offset, f.buffer + f.buffered, take, &error);
        if (n <= 0) {
            latch(f, n < 0 && error != 0 ? error : EIO); // a source that ends early is no whole run
            break;
        }
        f.buffered += size_t(n);
        offset += n;
        length -= n;
    }
    return *f.latch;
}

} // namespace

int out_append_from(out_file &f, intptr_t source, int64_t offset, int64_t length)
{
    if (*f.latch != 0)
        return *f.latch;
    int64_t head = (SHARE_BLOCK - offset % SHARE_BLOCK) % SHARE_BLOCK;
    int64_t whole = length > head ? (length - head) / SHARE_BLOCK * SHARE_BLOCK : 0;
    if (whole == 0 || (out_position(f) - offset) % SHARE_BLOCK != 0)
        return copy_through_buffer(f, source, offset, length);
    if (copy_through_buffer(f, source, offset, head) != 0 || out_flush(f) != 0)
        return *f.latch;
    int error = 0;
    int64_t done = system_share_range(f, source, offset + head, f.written, whole, &error);
    f.written += done;
    if (done < whole && error != 0) {
        latch(f, error);
        return error;
    }
    return copy_through_buffer(f, source, offset + head + done, length - head - done);
}

int out_truncate(out_file &f, int64_t size)
{
    f.buffered = 0;
    f.written = size;
    int error = system_truncate(f, size);
    if (error != 0)
        latch(f, error);
    return error;
}

void out_rewind(out_file &f, int64_t offset)
{
    f.buffered = 0;
    f.written = offset;
}

int out_close(out_file &f)
{
    int error = out_flush(f);
    int closed = system_close(f);
    return error != 0 ? error : closed;
}

} // namespace rivlet::detail
