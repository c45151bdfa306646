// The system calls of the recording's blocks, through one table, so that
// tests can make a sync slow, fake the free space or the file system, or
// make any one call fail. POSIX systems only.
#ifndef RIVLET_RECORDING_SYS_H
#define RIVLET_RECORDING_SYS_H

#ifndef _WIN32
#  include <spawn.h>
#  include <sys/stat.h>
#  include <sys/statfs.h>
#  include <sys/statvfs.h>
#  include <sys/types.h>

namespace rivlet::recording {

struct recording_syscalls {
    int (*open)(const char *path, int flags, mode_t mode);
    int (*close)(int fd);
    ssize_t (*read)(int fd, void *buffer, size_t length);
    int (*fsync)(int fd);
    int (*fdatasync)(int fd);
    int (*unlink)(const char *path);
    int (*statvfs)(const char *path, struct statvfs *st);
    int (*statfs)(const char *path, struct statfs *st);
    int (*spawn)(pid_t *pid, const char *program, const posix_spawn_file_actions_t *actions,
                 const posix_spawnattr_t *attributes, char *const argv[], char *const envp[]);
    pid_t (*waitpid)(pid_t pid, int *status, int options);
};
// The calls in use; recording_sys_default holds the system's own.
extern recording_syscalls recording_sys;
extern const recording_syscalls recording_sys_default;

} // namespace rivlet::recording

#endif
#endif
