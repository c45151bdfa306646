// The output file's buffering and its one path for low-level writes; the
// system calls themselves are in outfile_posix.cpp and outfile_windows.cpp.
#include <cstring>

#include "outfile.h"

namespace {

// One low-level write of the parts at offset; returns the bytes that reached
// the file, all of them unless it failed. The hook, when set, decides once
// how much of it gets through before it fails.
size_t raw_write(out_file &f, int64_t offset, const out_part *parts, int count)
{
    size_t length = 0;
    for (int i = 0; i < count; ++i)
        length += parts[i].length;
    size_t allowed = length;
    if (f.hook != nullptr) {
        int64_t n = f.hook(f.hook_context, offset, length);
        if (n < int64_t(length))
            allowed = n < 0 ? 0 : size_t(n);
    }
    size_t done = allowed == 0 ? 0 : system_write_at(f, offset, parts, count, allowed);
    if (done < length)
        f.failed = true;
    return done;
}

} // namespace

bool out_flush(out_file &f)
{
    if (f.buffered == 0)
        return !f.failed;
    out_part whole = {f.buffer, f.buffered};
    f.written += int64_t(raw_write(f, f.written, &whole, 1));
    f.buffered = 0;
    return !f.failed;
}

bool out_append_parts(out_file &f, const out_part *parts, int count)
{
    if (f.failed)
        return false;
    size_t length = 0;
    for (int i = 0; i < count; ++i)
        length += parts[i].length;
    if (f.buffered + length > f.capacity && !out_flush(f))
        return false;
    if (length > f.capacity) { // on its own, with one gathered write
        f.written += int64_t(raw_write(f, f.written, parts, count));
        return !f.failed;
    }
    for (int i = 0; i < count; ++i) {
        if (parts[i].length > 0)
            std::memcpy(f.buffer + f.buffered, parts[i].data, parts[i].length);
        f.buffered += parts[i].length;
    }
    return true;
}

bool out_append(out_file &f, const void *data, size_t length)
{
    out_part whole = {data, length};
    return out_append_parts(f, &whole, 1);
}

bool out_write_at(out_file &f, int64_t offset, const void *data, size_t length)
{
    out_part whole = {data, length};
    return out_flush(f) && raw_write(f, offset, &whole, 1) == length;
}

bool out_truncate(out_file &f, int64_t size)
{
    f.buffered = 0;
    f.written = size;
    f.failed = !system_truncate(f, size);
    return !f.failed;
}

void out_rewind(out_file &f, int64_t offset)
{
    f.buffered = 0;
    f.written = offset;
    f.failed = false;
}

bool out_close(out_file &f)
{
    bool ok = out_flush(f);
    return system_close(f) && ok;
}
