// Every system call that the library and the programs make on files, on
// POSIX systems, in one table: the writer's output, the movie reader's
// reads, the converter's frames, folders and replaced output. Tests change
// an entry (to make one call fail at a chosen point, say) and put the
// default back. Each entry has its system's signature and sets errno as the
// system does.
#ifndef RIVLET_PLATFORM_SYSCALLS_H
#define RIVLET_PLATFORM_SYSCALLS_H

#ifndef _WIN32
#  include <dirent.h>
#  include <sys/stat.h>
#  include <sys/statvfs.h>
#  include <sys/types.h>
#  include <sys/uio.h>

namespace rivlet::platform {

struct syscall_table {
    int (*open)(const char *path, int flags, mode_t mode);
    int (*openat)(int dir, const char *path, int flags, mode_t mode);
    int (*fstat)(int fd, struct stat *st);
    int (*fstatat)(int dir, const char *path, struct stat *st, int flags);
    ssize_t (*read)(int fd, void *buffer, size_t length);
    ssize_t (*pread)(int fd, void *buffer, size_t length, off_t offset);
    ssize_t (*preadv2)(int fd, const struct iovec *io, int count, off_t offset, int flags); // -1, ENOSYS: none
    ssize_t (*pwritev)(int fd, const struct iovec *io, int count, off_t offset);
    int (*ftruncate)(int fd, off_t size);
    int (*close)(int fd);
    int (*dup_above)(int fd, int command, int lowest); // fcntl(F_DUPFD_CLOEXEC)
    int (*flock)(int fd, int operation);
    DIR *(*opendir)(const char *path);
    struct dirent *(*readdir)(DIR *folder);
    int (*closedir)(DIR *folder);
    int (*access)(const char *path, int mode);
    int (*fadvise)(int fd, off_t offset, off_t length, int advice); // posix_fadvise: the error, not errno
    int (*statvfs)(const char *path, struct statvfs *st);           // the free space
    int (*rename)(const char *from, const char *to);
    int (*unlink)(const char *path);
    int (*chmod)(const char *path, mode_t mode);
    int (*chown)(const char *path, uid_t owner, gid_t group);
    // -1, ENOSYS where the system has none
    ssize_t (*copy_file_range)(int in, off_t *in_offset, int out, off_t *out_offset, size_t length, unsigned flags);
    int (*ioctl)(int fd, unsigned long request, void *argument);
};
extern syscall_table sys;
extern const syscall_table sys_default;

} // namespace rivlet::platform
#endif

#endif
