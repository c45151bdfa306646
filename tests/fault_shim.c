/*
 * Preloaded into the converter by the fault tests:
 * - a file whose name ends in $RIVLET_TEST_READ_ERROR delivers its first 100
 *   bytes, then every read of it (read or preadv2) fails with EIO, as a
 *   failing disk does;
 * - once a file whose name ends in $RIVLET_TEST_STOP_AT has been opened, the
 *   process stops itself (SIGSTOP), so that the test can change the file
 *   while the converter holds it open;
 * - opening a file whose name ends in $RIVLET_TEST_DENY fails with EACCES,
 *   and so does access() when $RIVLET_TEST_DENY_LOOKUP is set too, as for a
 *   file that an ordinary user may not read;
 * - $RIVLET_TEST_HOLD_FILES descriptors are held open from the start, so
 *   that fewer are free than the open-file limit says; every open that
 *   fails with EMFILE is counted, and the count is written to
 *   $RIVLET_TEST_EMFILE_LOG at exit;
 * - with $RIVLET_TEST_KILL_AT_WRITE set to N, the process kills itself
 *   (SIGKILL) at its Nth write into a file (pwritev or ftruncate, as the
 *   writer makes them): before it, or, with $RIVLET_TEST_KILL_PART set,
 *   once the first half of that pwritev's bytes have reached the file;
 * - where the converter reads through io_uring, each read of the file whose
 *   name ends in $RIVLET_TEST_READ_ERROR is handed to the kernel without its
 *   file, so that it fails (EBADF) as a read in flight.
 */
#define _GNU_SOURCE
#include <signal.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>
#ifdef RIVLET_SHIM_LIBURING
#  include <liburing.h>
#endif

static int failing_fd = -1;
static int reads_left;

static int ends_with(const char *text, const char *suffix)
{
    size_t n = strlen(text), m = suffix != NULL ? strlen(suffix) : 0;
    return m > 0 && n >= m && strcmp(text + n - m, suffix) == 0;
}

static int denied(const char *path)
{
    if (ends_with(path, getenv("RIVLET_TEST_DENY"))) {
        errno = EACCES;
        return 1;
    }
    return 0;
}

int access(const char *path, int mode)
{
    static int (*real_access)(const char *, int);
    if (real_access == NULL)
        real_access = (int (*)(const char *, int))dlsym(RTLD_NEXT, "access");
    if (getenv("RIVLET_TEST_DENY_LOOKUP") != NULL && denied(path))
        return -1;
    return real_access(path, mode);
}

static int emfile_failures;

int open(const char *path, int flags, ...);

__attribute__((constructor)) static void hold_files(void)
{
    const char *n = getenv("RIVLET_TEST_HOLD_FILES");
    for (int i = n != NULL ? atoi(n) : 0; i > 0; --i)
        open("/dev/null", O_RDONLY);
}

__attribute__((destructor)) static void log_emfile_failures(void)
{
    const char *path = getenv("RIVLET_TEST_EMFILE_LOG");
    if (path == NULL)
        return;
    FILE *f = fopen(path, "w");
    if (f != NULL) {
        fprintf(f, "%d\n", emfile_failures);
        fclose(f);
    }
}

/* What every open of a name goes through: the denial, the count of EMFILE,
 * the failing file and the stop. */
static int opened(const char *path, int fd)
{
    if (fd < 0 && errno == EMFILE)
        ++emfile_failures;
    if (fd >= 0 && ends_with(path, getenv("RIVLET_TEST_READ_ERROR"))) {
        failing_fd = fd;
        reads_left = 1;
    }
    static int stopped;
    if (fd >= 0 && !stopped && ends_with(path, getenv("RIVLET_TEST_STOP_AT"))) {
        stopped = 1;
        raise(SIGSTOP);
    }
    return fd;
}

static mode_t mode_of(int flags, va_list args)
{
    return (flags & O_CREAT) ? va_arg(args, mode_t) : 0;
}

int open(const char *path, int flags, ...)
{
    static int (*real_open)(const char *, int, ...);
    if (real_open == NULL)
        real_open = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open");
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_of(flags, args);
    va_end(args);
    if (denied(path))
        return -1;
    return opened(path, real_open(path, flags, mode));
}

/* The converter opens frames from their folder: the names are matched
 * whole, folder and all. */
int openat(int dir, const char *path, int flags, ...)
{
    static int (*real_openat)(int, const char *, int, ...);
    if (real_openat == NULL)
        real_openat = (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, "openat");
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_of(flags, args);
    va_end(args);
    char whole[8192];
    const char *name = path;
    if (dir != AT_FDCWD && path[0] != '/') {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
        ssize_t n = readlink(link, whole, sizeof whole / 2);
        if (n > 0) {
            snprintf(whole + n, sizeof whole - (size_t)n, "/%s", path);
            name = whole;
        }
    }
    if (denied(name))
        return -1;
    return opened(name, real_openat(dir, path, flags, mode));
}

ssize_t read(int fd, void *buffer, size_t count)
{
    static ssize_t (*real_read)(int, void *, size_t);
    if (real_read == NULL)
        real_read = (ssize_t(*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
    if (fd == failing_fd && fd >= 0) {
        if (reads_left-- <= 0) {
            errno = EIO;
            return -1;
        }
        return real_read(fd, buffer, count < 100 ? count : 100);
    }
    return real_read(fd, buffer, count);
}

ssize_t preadv2(int fd, const struct iovec *iov, int count, off_t offset, int flags)
{
    static ssize_t (*real_preadv2)(int, const struct iovec *, int, off_t, int);
    if (real_preadv2 == NULL)
        real_preadv2 = (ssize_t(*)(int, const struct iovec *, int, off_t, int))dlsym(RTLD_NEXT, "preadv2");
    if (fd == failing_fd && fd >= 0 && count > 0) {
        if (reads_left-- <= 0) {
            errno = EIO;
            return -1;
        }
        struct iovec part = {iov[0].iov_base, iov[0].iov_len < 100 ? iov[0].iov_len : 100};
        return real_preadv2(fd, &part, 1, offset, flags);
    }
    return real_preadv2(fd, iov, count, offset, flags);
}

#ifdef RIVLET_SHIM_LIBURING
int io_uring_submit(struct io_uring *ring)
{
    static int (*real_submit)(struct io_uring *);
    if (real_submit == NULL)
        real_submit = (int (*)(struct io_uring *))dlsym(RTLD_NEXT, "io_uring_submit");
    struct io_uring_sq *sq = &ring->sq;
    for (unsigned k = sq->sqe_head; failing_fd >= 0 && k != sq->sqe_tail; ++k) {
        struct io_uring_sqe *sqe = &sq->sqes[k & sq->ring_mask];
        if (sqe->opcode == IORING_OP_READ && sqe->fd == failing_fd)
            sqe->fd = -1;
    }
    return real_submit(ring);
}
#endif

/* The writes into files, counted for RIVLET_TEST_KILL_AT_WRITE. */
static int killed_here(void)
{
    static long writes;
    const char *at = getenv("RIVLET_TEST_KILL_AT_WRITE");
    return at != NULL && ++writes == atol(at);
}

ssize_t pwritev(int fd, const struct iovec *iov, int count, off_t offset)
{
    static ssize_t (*real_pwritev)(int, const struct iovec *, int, off_t);
    if (real_pwritev == NULL)
        real_pwritev = (ssize_t(*)(int, const struct iovec *, int, off_t))dlsym(RTLD_NEXT, "pwritev");
    if (fd > 2 && killed_here()) {
        if (getenv("RIVLET_TEST_KILL_PART") != NULL) {
            size_t total = 0;
            for (int i = 0; i < count; ++i)
                total += iov[i].iov_len;
            size_t half = total / 2;
            for (int i = 0; i < count && half > 0; ++i) {
                size_t n = iov[i].iov_len < half ? iov[i].iov_len : half;
                real_pwritev(fd, &(struct iovec){iov[i].iov_base, n}, 1, offset);
                offset += (off_t)n;
                half -= n;
            }
        }
        raise(SIGKILL);
    }
    return real_pwritev(fd, iov, count, offset);
}

int ftruncate(int fd, off_t size)
{
    static int (*real_ftruncate)(int, off_t);
    if (real_ftruncate == NULL)
        real_ftruncate = (int (*)(int, off_t))dlsym(RTLD_NEXT, "ftruncate");
    if (fd > 2 && killed_here())
        raise(SIGKILL);
    return real_ftruncate(fd, size);
}
