// The output file on POSIX systems: pwrite, ftruncate, fstat and flock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
    size_t done = 0;
    while (done < allowed) {
        ssize_t n = ::pwrite(f.fd, data + done, allowed - done, off_t(offset + int64_t(done)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += size_t(n);
    }
    if (done < length)
        f.failed = true;
    return done;
}

} // namespace

out_open_result out_open(out_file &f, const char *path, uint8_t *buffer, size_t capacity)
{
    std::memset(&f, 0, sizeof f);
    f.fd = -1;
    int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return out_open_result::cannot_create;
    // Lock before truncating, so that a second writer leaves the file alone.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        ::close(fd);
        return out_open_result::in_use;
    }
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && ::ftruncate(fd, 0) != 0) {
        int reason = errno;
        ::close(fd);
        errno = reason;
        return out_open_result::cannot_create;
    }
    f.fd = fd;
    f.buffer = buffer;
    f.capacity = capacity;
    return out_open_result::opened;
}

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
    f.failed = ::ftruncate(f.fd, off_t(size)) != 0;
    return !f.failed;
}

int64_t out_disk_size(const out_file &f)
{
    struct stat st;
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return int64_t(st.st_size);
}

bool out_close(out_file &f)
{
    bool ok = out_flush(f);
    if (f.fd >= 0 && ::close(f.fd) != 0)
        ok = false;
    f.fd = -1;
    return ok;
}
