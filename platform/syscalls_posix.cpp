// The system's own calls, the table's defaults.
#include "syscalls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace rivlet::platform {

namespace {

// open takes its mode as a variadic argument, so its address does not fit the table's entry; this
// wrapper gives it the fixed signature. The mode is passed on each call and counts only where
// flags create a file.
int system_open(const char *path, int flags, mode_t mode)
{
    return ::open(path, flags, mode);
}

// openat is variadic like open, hence the same kind of wrapper.
int system_openat(int dir, const char *path, int flags, mode_t mode)
{
    return ::openat(dir, path, flags, mode);
}

ssize_t system_preadv2(int fd, const struct iovec *io, int count, off_t offset, int flags)
{
#if defined(__linux__) && defined(RWF_NOWAIT)
    // Compiled only where the headers know RWF_NOWAIT; elsewhere the call fails at run time as the
    // table says, so callers need no #if of their own.
    return ::preadv2(fd, io, count, offset, flags);
#else
    (void)fd, (void)io, (void)count, (void)offset, (void)flags;
    errno = ENOSYS;
    return -1;
#endif
}

// Fixes fcntl's variadic argument to an int, which is what a command that duplicates a descriptor
// takes.
int system_dup_above(int fd, int command, int lowest)
{
    return ::fcntl(fd, command, lowest);
}

int system_fadvise(int fd, off_t offset, off_t length, int advice)
{
#ifdef POSIX_FADV_WILLNEED
    return ::posix_fadvise(fd, offset, length, advice);
#else
    (void)fd, (void)offset, (void)length, (void)advice;
    // Returned, not put in errno: posix_fadvise gives its error as its result, and callers read
    // both builds the same way.
    return ENOSYS;
#endif
}

ssize_t system_copy_file_range(int in, off_t *in_offset, int out, off_t *out_offset, size_t length, unsigned flags)
{
#if defined(__linux__) && defined(__GLIBC__)
    // The wrapper comes from glibc, so another C library on Linux takes the ENOSYS branch too.
    return ::copy_file_range(in, in_offset, out, out_offset, length, flags);
#else
    (void)in, (void)in_offset, (void)out, (void)out_offset, (void)length, (void)flags;
    errno = ENOSYS;
    return -1;
#endif
}

// ioctl is variadic as well; here its argument is always one pointer.
int system_ioctl(int fd, unsigned long request, void *argument)
{
    return ::ioctl(fd, request, argument);
}

} // namespace

// Constant: set before any constructor of another file changes an entry.
constexpr syscall_table sys_default = {system_open,
                                       system_openat,
                                       ::fstat,
                                       ::fstatat,
                                       ::read,
                                       ::pread,
                                       system_preadv2,
                                       ::pwritev,
                                       ::ftruncate,
                                       ::close,
                                       system_dup_above,
                                       ::flock,
                                       ::opendir,
                                       ::readdir,
                                       ::closedir,
                                       ::access,
                                       system_fadvise,
                                       ::statvfs,
                                       ::rename,
                                       ::unlink,
                                       ::chmod,
                                       ::chown,
                                       system_copy_file_range,
                                       system_ioctl};
// The copy that can be changed. Its start value is a constant, so it too is filled before
// constructors run.
syscall_table sys = sys_default;

} // namespace rivlet::platform
