/*
 * Preloaded into a recording by the recorder's tests:
 * - with $RIVLET_TEST_SYNC_MS set, every fdatasync and fsync takes that many
 *   milliseconds more, as on an SD card under load;
 * - with $RIVLET_TEST_IO_LOG set, every write into the file whose name ends
 *   in $RIVLET_TEST_IO_FILE (pwritev, pwrite, write, ftruncate) is recorded
 *   there once it has returned, with its offset and bytes, and every
 *   fdatasync or fsync of that file as two records: when it begins and when
 *   it has returned, and every close of it ('C', the wall clock's
 *   milliseconds since 1970 as its offset). The records: a type byte ('W'
 *   write, 'T' truncate, 'B' a sync begins, 'S' it ended, 'C'), the offset
 *   and the length (8 bytes each, little-endian), then a write's bytes;
 * - with $RIVLET_TEST_DISK_BYTES set, statvfs gives a disk of that size
 *   whose free space is what the files of the folder asked about leave.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

static pthread_mutex_t log_lock = PTHREAD_MUTEX_INITIALIZER;
static int log_fd = -1;

static int ends_with(const char *text, const char *suffix)
{
    size_t n = strlen(text), m = suffix != NULL ? strlen(suffix) : 0;
    return m > 0 && n >= m && strcmp(text + n - m, suffix) == 0;
}

/* Whether fd is the file the log follows. */
static int followed(int fd)
{
    const char *suffix = getenv("RIVLET_TEST_IO_FILE");
    if (getenv("RIVLET_TEST_IO_LOG") == NULL || suffix == NULL)
        return 0;
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return 0;
    target[n] = '\0';
    return ends_with(target, suffix);
}

static void put_all(const void *data, size_t length)
{
    static ssize_t (*real_write)(int, const void *, size_t);
    if (real_write == NULL)
        real_write = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    const char *p = data;
    while (length > 0) {
        ssize_t n = real_write(log_fd, p, length);
        if (n <= 0)
            return;
        p += n;
        length -= (size_t)n;
    }
}

/* One record; under log_lock. */
static void record(char type, uint64_t offset, uint64_t length, const struct iovec *parts, int count)
{
    if (log_fd < 0) {
        static int (*real_open)(const char *, int, ...);
        if (real_open == NULL)
            real_open = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open");
        log_fd = real_open(getenv("RIVLET_TEST_IO_LOG"), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (log_fd < 0)
            return;
    }
    unsigned char head[17];
    head[0] = (unsigned char)type;
    for (int i = 0; i < 8; ++i) {
        head[1 + i] = (unsigned char)(offset >> (8 * i));
        head[9 + i] = (unsigned char)(length >> (8 * i));
    }
    put_all(head, sizeof head);
    uint64_t left = length;
    for (int i = 0; i < count && left > 0; ++i) {
        size_t n = parts[i].iov_len < left ? parts[i].iov_len : (size_t)left;
        put_all(parts[i].iov_base, n);
        left -= n;
    }
}

static void record_write(int fd, off_t offset, ssize_t written, const struct iovec *parts, int count)
{
    if (written <= 0 || !followed(fd))
        return;
    pthread_mutex_lock(&log_lock);
    record('W', (uint64_t)offset, (uint64_t)written, parts, count);
    pthread_mutex_unlock(&log_lock);
}

ssize_t pwritev(int fd, const struct iovec *parts, int count, off_t offset)
{
    static ssize_t (*real)(int, const struct iovec *, int, off_t);
    if (real == NULL)
        real = (ssize_t(*)(int, const struct iovec *, int, off_t))dlsym(RTLD_NEXT, "pwritev");
    ssize_t n = real(fd, parts, count, offset);
    int saved = errno;
    record_write(fd, offset, n, parts, count);
    errno = saved;
    return n;
}

ssize_t pwrite(int fd, const void *data, size_t length, off_t offset)
{
    static ssize_t (*real)(int, const void *, size_t, off_t);
    if (real == NULL)
        real = (ssize_t(*)(int, const void *, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
    ssize_t n = real(fd, data, length, offset);
    int saved = errno;
    struct iovec part = {(void *)data, length};
    record_write(fd, offset, n, &part, 1);
    errno = saved;
    return n;
}

ssize_t pwrite64(int fd, const void *data, size_t length, off_t offset)
{
    return pwrite(fd, data, length, offset);
}

ssize_t write(int fd, const void *data, size_t length)
{
    static ssize_t (*real)(int, const void *, size_t);
    if (real == NULL)
        real = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    off_t at = getenv("RIVLET_TEST_IO_LOG") != NULL ? lseek(fd, 0, SEEK_CUR) : -1;
    ssize_t n = real(fd, data, length);
    int saved = errno;
    if (at >= 0) {
        struct iovec part = {(void *)data, length};
        record_write(fd, at, n, &part, 1);
    }
    errno = saved;
    return n;
}

int ftruncate(int fd, off_t length)
{
    static int (*real)(int, off_t);
    if (real == NULL)
        real = (int (*)(int, off_t))dlsym(RTLD_NEXT, "ftruncate");
    int r = real(fd, length);
    int saved = errno;
    if (r == 0 && followed(fd)) {
        pthread_mutex_lock(&log_lock);
        record('T', 0, (uint64_t)length, NULL, 0);
        pthread_mutex_unlock(&log_lock);
    }
    errno = saved;
    return r;
}

int ftruncate64(int fd, off_t length)
{
    return ftruncate(fd, length);
}

static int slowed_sync(int fd, const char *name)
{
    static int (*real_sync[2])(int);
    int which = strcmp(name, "fsync") == 0;
    if (real_sync[which] == NULL)
        real_sync[which] = (int (*)(int))dlsym(RTLD_NEXT, name);
    int logged = followed(fd);
    if (logged) {
        pthread_mutex_lock(&log_lock);
        record('B', 0, 0, NULL, 0);
        pthread_mutex_unlock(&log_lock);
    }
    const char *ms = getenv("RIVLET_TEST_SYNC_MS");
    if (ms != NULL) {
        long n = atol(ms);
        struct timespec pause = {n / 1000, (n % 1000) * 1000000L};
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
    }
    int r = real_sync[which](fd);
    int saved = errno;
    if (logged && r == 0) {
        pthread_mutex_lock(&log_lock);
        record('S', 0, 0, NULL, 0);
        pthread_mutex_unlock(&log_lock);
    }
    errno = saved;
    return r;
}

int close(int fd)
{
    static int (*real)(int);
    if (real == NULL)
        real = (int (*)(int))dlsym(RTLD_NEXT, "close");
    if (followed(fd)) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        pthread_mutex_lock(&log_lock);
        record('C', (uint64_t)now.tv_sec * 1000 + (uint64_t)now.tv_nsec / 1000000, 0, NULL, 0);
        pthread_mutex_unlock(&log_lock);
    }
    return real(fd);
}

/* The bytes of the regular files in folder. */
static unsigned long long folder_bytes(const char *folder)
{
    DIR *d = opendir(folder);
    unsigned long long total = 0;
    if (d == NULL)
        return 0;
    for (struct dirent *e; (e = readdir(d)) != NULL;) {
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode))
            total += (unsigned long long)st.st_size;
    }
    closedir(d);
    return total;
}

int statvfs(const char *path, struct statvfs *st)
{
    static int (*real)(const char *, struct statvfs *);
    if (real == NULL)
        real = (int (*)(const char *, struct statvfs *))dlsym(RTLD_NEXT, "statvfs");
    int r = real(path, st);
    const char *disk = getenv("RIVLET_TEST_DISK_BYTES");
    if (r != 0 || disk == NULL)
        return r;
    struct stat is;
    char folder[4096];
    snprintf(folder, sizeof folder, "%s", path);
    if (stat(path, &is) == 0 && !S_ISDIR(is.st_mode)) {
        char *slash = strrchr(folder, '/');
        if (slash != NULL)
            *slash = '\0';
        else
            snprintf(folder, sizeof folder, ".");
    }
    unsigned long long size = strtoull(disk, NULL, 10), used = folder_bytes(folder);
    unsigned long long left = used < size ? size - used : 0;
    st->f_frsize = 4096;
    st->f_bsize = 4096;
    st->f_blocks = size / 4096;
    st->f_bfree = left / 4096;
    st->f_bavail = left / 4096;
    return 0;
}

int fdatasync(int fd)
{
    return slowed_sync(fd, "fdatasync");
}

int fsync(int fd)
{
    return slowed_sync(fd, "fsync");
}
