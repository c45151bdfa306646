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

int open(const char *path, int flags, ...)
{
    static int (*real_open)(const char *, int, ...);
    if (real_open == NULL)
        real_open = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open");
    mode_t mode = 0;
    if (flags & O_CREAT) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    if (denied(path))
        return -1;
    int fd = real_open(path, flags, mode);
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
