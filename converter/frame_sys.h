// Every system call the converter makes on the files of a run, in one table
// (POSIX systems): the frames, the folders they are listed from, the reads
// in flight and the output's replacement. A test build of the converter
// changes entries (to make one fail, say); the released program keeps the
// system's own. Each entry has its system's signature and sets errno as the
// system does.
#ifndef STILVAR_FRAME_SYS_H
#define STILVAR_FRAME_SYS_H

#ifndef _WIN32
#  include <dirent.h>
#  include <sys/stat.h>
#  include <sys/statvfs.h>
#  include <sys/types.h>
#  include <sys/uio.h>

struct frame_syscalls {
    int (*open)(const char *path, int flags, mode_t mode);
    int (*openat)(int dir, const char *path, int flags, mode_t mode);
    int (*fstat)(int fd, struct stat *st);
    int (*fstatat)(int dir, const char *path, struct stat *st, int flags);
    ssize_t (*read)(int fd, void *buffer, size_t length);
    ssize_t (*pread)(int fd, void *buffer, size_t length, off_t offset);
    ssize_t (*preadv2)(int fd, const struct iovec *io, int count, off_t offset, int flags); // -1, ENOSYS: none
    int (*close)(int fd);
    DIR *(*opendir)(const char *path);
    struct dirent *(*readdir)(DIR *folder);
    int (*closedir)(DIR *folder);
    int (*access)(const char *path, int mode);
    int (*fadvise)(int fd, off_t offset, off_t length, int advice); // posix_fadvise: the error, not errno
    int (*statvfs)(const char *path, struct statvfs *st);           // the free space
    int (*lock)(int fd, int operation);                             // flock
    int (*rename)(const char *from, const char *to);
    int (*unlink)(const char *path);
    int (*chmod)(const char *path, mode_t mode);
    int (*chown)(const char *path, uid_t owner, gid_t group);
    // io_uring (liburing's io_uring_queue_init and io_uring_submit, ring an
    // io_uring *): the negated error where liburing gives one.
    int (*uring_init)(unsigned entries, void *ring, unsigned flags);
    int (*uring_submit)(void *ring);
};
extern frame_syscalls frame_sys;
extern const frame_syscalls frame_sys_default;
#endif

#endif
