// The output file's system calls on POSIX systems: open, flock, fcntl,
// pwritev, ftruncate, fstat, close and unlink, all through the platform's
// table.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "outfile.h"
#include "syscalls.h"

namespace rivlet::detail {

using platform::sys;

namespace {

// Closes fd keeping the errno of the failure that came before.
void close_keeping_errno(int fd)
{
    int reason = errno;
    sys.close(fd);
    errno = reason;
}

// The descriptor moved above the standard streams' numbers, so that no
// message written to one lands in the file; -1 with errno set when it
// cannot be (the descriptor is then closed).
int above_standard_streams(int fd)
{
    if (fd > 2)
        return fd;
    int moved = sys.dup_above(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
        close_keeping_errno(fd);
        return -1;
    }
    sys.close(fd);
    return moved;
}

} // namespace

int out_open(out_file &f, const char *path, uint8_t *buffer, size_t capacity, int *latch)
{
    std::memset(&f, 0, sizeof f);
    f.latch = latch;
    f.fd = -1;
    // Made here, or opened as it is: only a file made here is removed when
    // the open fails later.
    bool created = true;
    int fd = sys.open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = sys.open(path, O_RDWR | O_CLOEXEC, 0666);
    }
    if (fd < 0)
        return errno;
    f.created = created;
    fd = above_standard_streams(fd);
    if (fd < 0)
        return errno;
    f.fd = fd;
    // Lock before truncating, so that a second writer leaves the file alone.
    // Only a regular file: writers of one device (/dev/null) share it.
    struct stat st;
    const bool regular = sys.fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular && sys.flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        sys.close(fd);
        f.fd = -1;
        return EBUSY;
    }
    if (regular && st.st_size > 0 && sys.ftruncate(fd, 0) != 0) {
        close_keeping_errno(fd);
        f.fd = -1;
        return errno;
    }
    f.buffer = buffer;
    f.capacity = capacity;
    return 0;
}

size_t system_write_at(out_file &f, int64_t offset, const out_part *parts, int count, size_t length, int *error)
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
    *error = 0;
    while (done < length) {
        ssize_t n = sys.pwritev(int(f.fd), io + first, n_io - first, off_t(offset + int64_t(done)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *error = n < 0 ? errno : EIO;
            break;
        }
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

int64_t system_read_at(intptr_t source, int64_t offset, void *data, size_t length, int *error)
{
    for (;;) {
        ssize_t n = sys.pread(int(source), data, length, off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        *error = n < 0 ? errno : 0;
        return n;
    }
}

namespace {

// Linux's FICLONERANGE, spelt out so that no kernel header is needed.
struct clone_range {
    int64_t src_fd;
    uint64_t src_offset, src_length, dest_offset;
};
const unsigned long CLONE_RANGE_REQUEST = 0x4020940d; // _IOW(0x94, 13, struct clone_range)

// The reasons for which the kernel copies nothing that the writer then
// copies itself: another file system, or none of the calls allowed there.
bool copy_it_ourselves(int error)
{
    return error == EXDEV || error == EINVAL || error == EOPNOTSUPP || error == ENOSYS || error == ENOTTY;
}

} // namespace

int64_t system_share_range(out_file &f, intptr_t source, int64_t offset, int64_t at, int64_t length, int *error)
{
    *error = 0;
#ifdef __linux__
    // The clone shares every block or none (on a file system that cannot,
    // it is refused); copy_file_range shares where it can and copies in the
    // kernel elsewhere.
    clone_range range = {int64_t(source), uint64_t(offset), uint64_t(length), uint64_t(at)};
    if (sys.ioctl(int(f.fd), CLONE_RANGE_REQUEST, &range) == 0)
        return length;
#endif
    int64_t done = 0;
    while (done < length) {
        off_t from = off_t(offset + done), to = off_t(at + done);
        size_t take = size_t(std::min<int64_t>(length - done, int64_t(1) << 30));
        ssize_t n = sys.copy_file_range(int(source), &from, int(f.fd), &to, take, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = copy_it_ourselves(errno) ? 0 : errno;
            break;
        }
        if (n == 0) // short: the rest is copied by the caller
            break;
        done += n;
    }
    return done;
}

int system_truncate(out_file &f, int64_t size)
{
    return sys.ftruncate(int(f.fd), off_t(size)) == 0 ? 0 : errno;
}

int out_disk_size(const out_file &f, int64_t *size)
{
    struct stat st;
    if (sys.fstat(int(f.fd), &st) != 0)
        return errno;
    *size = S_ISREG(st.st_mode) ? int64_t(st.st_size) : -1;
    return 0;
}

int system_close(out_file &f)
{
    int error = f.fd < 0 || sys.close(int(f.fd)) == 0 ? 0 : errno;
    f.fd = -1;
    return error;
}

int out_remove(const out_file &f, const char *path)
{
    if (!f.created)
        return 0;
    return sys.unlink(path) == 0 ? 0 : errno;
}

int out_open_existing(out_file &f, const char *path, uint8_t *buffer, size_t capacity, int *latch)
{
    std::memset(&f, 0, sizeof f);
    f.latch = latch;
    f.fd = -1;
    int fd = sys.open(path, O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0)
        fd = above_standard_streams(fd);
    if (fd < 0)
        return errno;
    struct stat st;
    if (sys.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        sys.close(fd);
        return EINVAL;
    }
    if (sys.flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        sys.close(fd);
        return EBUSY;
    }
    f.fd = fd;
    f.written = int64_t(st.st_size);
    f.buffer = buffer;
    f.capacity = capacity;
    return 0;
}

} // namespace rivlet::detail
