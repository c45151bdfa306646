// The output file's system calls on POSIX systems: pwritev, ftruncate, fstat
// and flock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "outfile.h"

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

size_t system_write_at(out_file &f, int64_t offset, const out_part *parts, int count, size_t length)
{
    // The first length bytes of the parts, as iovecs; a short write moves
    // them on.
    struct iovec io[OUT_MAX_PARTS];
    int n_io = 0;
    size_t left = length;
    for (int i = 0; i < count && left > 0; ++i) {
        size_t take = parts[i].length < left ? parts[i].length : left;
        if (take == 0)
            continue;
        io[n_io].iov_base = const_cast<void *>(parts[i].data);
        io[n_io].iov_len = take;
        ++n_io;
        left -= take;
    }
    size_t done = 0;
    int first = 0;
    while (done < length) {
        ssize_t n = ::pwritev(int(f.fd), io + first, n_io - first, off_t(offset + int64_t(done)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += size_t(n);
        for (size_t k = size_t(n); k > 0;) { // step over what was written
            size_t step = k < io[first].iov_len ? k : io[first].iov_len;
            io[first].iov_base = static_cast<uint8_t *>(io[first].iov_base) + step;
            io[first].iov_len -= step;
            k -= step;
            if (io[first].iov_len == 0)
                ++first;
        }
    }
    return done;
}

bool system_truncate(out_file &f, int64_t size)
{
    return ::ftruncate(int(f.fd), off_t(size)) == 0;
}

int64_t out_disk_size(const out_file &f)
{
    struct stat st;
    if (::fstat(int(f.fd), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return int64_t(st.st_size);
}

bool system_close(out_file &f)
{
    bool ok = f.fd < 0 || ::close(int(f.fd)) == 0;
    f.fd = -1;
    return ok;
}
