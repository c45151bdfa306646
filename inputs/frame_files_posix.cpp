// The converter's file access on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#ifdef __linux__
#  include <sched.h>
#endif

#include "frame_files.h"
#include "frame_sys.h"
#include "syscalls.h"
#include "interrupt.h"

#ifdef STILVAR_HAVE_LIBURING
#  include <liburing.h>
#endif

using rivlet::platform::sys;

namespace {

int system_uring_init(unsigned entries, void *ring, unsigned flags)
{
#ifdef STILVAR_HAVE_LIBURING
    return io_uring_queue_init(entries, static_cast<io_uring *>(ring), flags);
#else
    (void)entries, (void)ring, (void)flags;
    return -ENOSYS;
#endif
}

int system_uring_submit(void *ring)
{
#ifdef STILVAR_HAVE_LIBURING
    return io_uring_submit(static_cast<io_uring *>(ring));
#else
    (void)ring;
    return -ENOSYS;
#endif
}

} // namespace

constexpr uring_calls uring_sys_default = {system_uring_init, system_uring_submit};
uring_calls uring_sys = uring_sys_default;

namespace {

file_id id_of(const struct stat &st)
{
    return {uint64_t(st.st_dev), uint64_t(st.st_ino), int64_t(st.st_ctim.tv_sec), int64_t(st.st_ctim.tv_nsec)};
}

// A name that is not there ends a sequence; any other failure is an error.
open_result failure_of(int error)
{
    return error == ENOENT || error == ENOTDIR ? open_result::missing : open_result::failed;
}

// The folder of the frames, held open so that each frame's open looks up
// one name instead of every part of its path. Frames from several folders
// (a list) move it from folder to folder.
struct held_folder {
    std::string path;
    int fd = -1;
    bool off = false; // descriptors ran short once: names are opened whole
};
held_folder folder;
#ifdef O_PATH
constexpr int FOLDER_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC; // search right alone, as the whole name needs
#else
constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// The descriptor to open name from and the name from there: the held folder
// and the last part of the name, or the current folder and the whole name.
int folder_of(const char *name, const char **base)
{
    *base = name;
    const char *slash = std::strrchr(name, '/');
    if (folder.off || slash == nullptr || slash[1] == '\0')
        return AT_FDCWD;
    const size_t length = slash == name ? 1 : size_t(slash - name);
    if (folder.path.size() != length || std::memcmp(folder.path.data(), name, length) != 0) {
        if (folder.fd >= 0)
            sys.close(folder.fd);
        folder.path.assign(name, length);
        folder.fd = sys.open(folder.path.c_str(), FOLDER_FLAGS, 0);
    }
    if (folder.fd < 0) // the whole name then fails, or not, as it would have
        return AT_FDCWD;
    *base = slash + 1;
    return folder.fd;
}

int open_in_folder(const char *name)
{
    const char *base;
    int dir = folder_of(name, &base);
    int fd = sys.openat(dir, base, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0 && dir != AT_FDCWD && (errno == EMFILE || errno == ENFILE)) {
        sys.close(folder.fd); // the held folder gives its descriptor back
        folder.fd = -1;
        folder.off = true;
        fd = sys.open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
    }
    return fd;
}

int stat_in_folder(const char *name, struct stat *st)
{
    const char *base;
    int dir = folder_of(name, &base);
    return sys.fstatat(dir, base, st, 0);
}

} // namespace

// One permission check, where opening and closing would take two system
// calls. (The converter is no set-user-ID program, so the real user is the
// effective one.)
lookup_result look_up_frame(const char *name)
{
    if (sys.access(name, R_OK) == 0)
        return lookup_result::found;
    return failure_of(errno) == open_result::missing ? lookup_result::missing : lookup_result::failed;
}

open_result open_frame(const char *name, int *fd, int64_t *size, file_id *id, entry_type known)
{
    struct stat st;
    if (known == entry_type::other)
        return open_result::not_regular;
    if (known != entry_type::regular) {
        if (stat_in_folder(name, &st) != 0)
            return failure_of(errno);
        if (!S_ISREG(st.st_mode))
            return open_result::not_regular;
    }
    *fd = open_in_folder(name);
    if (*fd < 0)
        return failure_of(errno);
    if (sys.fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        sys.close(*fd);
        return open_result::not_regular;
    }
    *size = int64_t(st.st_size);
    *id = id_of(st);
    return open_result::opened;
}

bool regular_file_id(const char *name, file_id *id)
{
    struct stat st;
    if (stat_in_folder(name, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    *id = id_of(st);
    return true;
}

bool any_file_id(const char *name, file_id *id)
{
    struct stat st;
    if (sys.fstatat(AT_FDCWD, name, &st, 0) != 0)
        return false;
    *id = id_of(st);
    return true;
}

bool stdout_file_id(file_id *id)
{
    struct stat st;
    if (sys.fstat(STDOUT_FILENO, &st) != 0)
        return false;
    *id = id_of(st);
    return true;
}

bool stdin_file_id(file_id *id)
{
    struct stat st;
    if (::fstat(STDIN_FILENO, &st) != 0)
        return false;
    *id = id_of(st);
    return true;
}

int64_t read_frame(int fd, unsigned char *buffer, size_t length)
{
    for (;;) {
        ssize_t n = sys.read(fd, buffer, length);
        if (n >= 0 || errno != EINTR || interrupted())
            return n;
    }
}

int64_t read_cached(int fd, unsigned char *buffer, size_t length, bool *cached)
{
    *cached = false;
#if defined(__linux__) && defined(RWF_NOWAIT)
    struct iovec part = {buffer, length};
    ssize_t n;
    do
        n = sys.preadv2(fd, &part, 1, -1, RWF_NOWAIT);
    while (n < 0 && errno == EINTR && !interrupted());
    if (n >= 0) {
        *cached = size_t(n) == length;
        return n;
    }
    if (errno != EAGAIN && errno != EOPNOTSUPP && errno != EINVAL && errno != ENOSYS)
        return -1; // EINTR here: interrupted
#else
    (void)fd;
    (void)buffer;
    (void)length;
#endif
    return 0;
}

void hint_will_read(int fd)
{
#ifdef POSIX_FADV_WILLNEED
    sys.fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
#else
    (void)fd;
#endif
}

// Room for the standard streams, the movie, the frame at its turn and a few
// more.
int64_t files_to_spare()
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return INT_MAX;
    return int64_t(limit.rlim_cur) - 12;
}

void close_frame(int fd)
{
    sys.close(fd);
}

unsigned usable_cores()
{
#ifdef __linux__
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return unsigned(CPU_COUNT(&set));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

unsigned device_queue_depth(uint64_t volume)
{
#ifdef __linux__
    // A partition's queue is its disk's, one folder up.
    const std::string device =
        "/sys/dev/block/" + std::to_string(major(dev_t(volume))) + ":" + std::to_string(minor(dev_t(volume)));
    for (const char *queue : {"/queue/nr_requests", "/../queue/nr_requests"}) {
        int fd = sys.open((device + queue).c_str(), O_RDONLY | O_CLOEXEC, 0);
        if (fd < 0)
            continue;
        char text[32] = {};
        ssize_t n = sys.read(fd, text, sizeof text - 1);
        sys.close(fd);
        unsigned long depth = n > 0 ? std::strtoul(text, nullptr, 10) : 0;
        return unsigned(std::min(depth, 1ul << 16));
    }
#else
    (void)volume;
#endif
    return 0;
}

std::FILE *frame_stream(int fd)
{
    std::FILE *stream = ::fdopen(fd, "rb");
    if (stream == nullptr)
        sys.close(fd);
    return stream;
}

bool read_folder(const char *folder, const std::function<void(const char *name, entry_type type)> &each)
{
    return read_folder_numbered(folder, [&](const char *name, entry_type type, uint64_t) { each(name, type); });
}

bool read_folder_numbered(const char *folder,
                          const std::function<void(const char *name, entry_type type, uint64_t index)> &each)
{
    DIR *d = sys.opendir(folder);
    if (d == nullptr)
        return false;
    while (struct dirent *e = sys.readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
#ifdef DT_REG
        entry_type type = e->d_type == DT_REG                                ? entry_type::regular
                          : (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) ? entry_type::unknown
                                                                             : entry_type::other;
#else
        entry_type type = entry_type::unknown;
#endif
        each(e->d_name, type, uint64_t(e->d_ino));
    }
    sys.closedir(d);
    return true;
}

existing_output look_at_output(const char *name)
{
    struct stat st;
    if (sys.fstatat(AT_FDCWD, name, &st, 0) != 0)
        return existing_output::none;
    if (!S_ISREG(st.st_mode))
        return existing_output::not_read;
    if (st.st_size == 0)
        return existing_output::empty;
    int fd = sys.open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0)
        return existing_output::other;
    unsigned char head[12];
    ssize_t n = sys.pread(fd, head, sizeof head, 0);
    sys.close(fd);
    bool avi = n == 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "AVI ", 4) == 0;
    return avi ? existing_output::avi : existing_output::other;
}

bool stdin_is_terminal()
{
    return ::isatty(STDIN_FILENO) == 1;
}

output_state hold_old_output(const char *name, old_output *old)
{
    struct stat st;
    if (sys.fstatat(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? output_state::absent : output_state::in_place;
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
        return output_state::in_place;
    int fd = sys.open(name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0)
        return output_state::in_place;
    // The writer's lock: a second writer refuses the old movie as it would
    // refuse the movie being written.
    if (sys.flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool busy = errno == EWOULDBLOCK;
        sys.close(fd);
        return busy ? output_state::busy : output_state::in_place;
    }
    if (sys.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) { // replaced since
        sys.close(fd);
        return output_state::in_place;
    }
    old->handle = fd;
    old->size = int64_t(st.st_size);
    old->mode = uint32_t(st.st_mode & 07777);
    old->owner = int64_t(st.st_uid);
    old->group = int64_t(st.st_gid);
    return output_state::held;
}

void release_old_output(old_output *old)
{
    if (old->handle >= 0)
        sys.close(int(old->handle));
    old->handle = -1;
}

int64_t free_space(const char *name)
{
    std::string folder(name);
    size_t slash = folder.rfind('/');
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    struct statvfs st;
    if (sys.statvfs(folder.c_str(), &st) != 0)
        return -1;
    return int64_t(st.f_bavail) * int64_t(st.f_frsize);
}

int replace_output(const char *partial, const char *name, old_output *old)
{
    // The owner first: a change of owner clears the set-user-ID bits that
    // the mode then gives back. A process that may not give the file away
    // keeps it its own.
    if (sys.chown(partial, uid_t(old->owner), gid_t(old->group)) != 0 && errno != EPERM)
        return errno;
    if (sys.chmod(partial, mode_t(old->mode)) != 0 || sys.rename(partial, name) != 0)
        return errno;
    release_old_output(old);
    return 0;
}

bool remove_file(const char *name)
{
    return sys.unlink(name) == 0;
}

bool stderr_is_terminal()
{
    return ::isatty(STDERR_FILENO) == 1;
}

bool stdout_shares_stderr_terminal()
{
    struct stat out, err;
    return ::isatty(STDOUT_FILENO) == 1 && ::fstat(STDOUT_FILENO, &out) == 0 && ::fstat(STDERR_FILENO, &err) == 0 &&
           out.st_rdev == err.st_rdev;
}

bool is_folder(const char *name)
{
    struct stat st;
    return sys.fstatat(AT_FDCWD, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

bool is_folder_itself(const char *name)
{
    struct stat st;
    return sys.fstatat(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

bool modification_time(const char *name, int64_t *microseconds)
{
    struct stat st;
    if (sys.fstatat(AT_FDCWD, name, &st, 0) != 0)
        return false;
    *microseconds = int64_t(st.st_mtim.tv_sec) * 1000000 + int64_t(st.st_mtim.tv_nsec) / 1000;
    return true;
}

bool names_are_case_sensitive()
{
    return true;
}

std::FILE *open_text(const char *name)
{
    return std::fopen(name, "r");
}

void prepare_standard_input()
{
#ifdef F_SETPIPE_SZ
    ::fcntl(STDIN_FILENO, F_SETPIPE_SZ, 1 << 20); // fewer, larger reads; best effort
#endif
}

int64_t read_standard_input(unsigned char *buffer, size_t length)
{
    for (;;) {
        if (interrupted()) {
            errno = EINTR;
            return -1;
        }
        // The wait is bounded, so that a signal that comes just before it
        // is seen within a quarter of a second, whether data flows or not.
        struct pollfd ready = {STDIN_FILENO, POLLIN, 0};
        int r = ::poll(&ready, 1, 250);
        if (r == 0 || (r < 0 && errno == EINTR))
            continue;
        ssize_t n = ::read(STDIN_FILENO, buffer, length);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            continue; // a non-blocking input: wait for its data
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

void guard_standard_streams()
{
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            int null = ::open("/dev/null", O_RDWR);
            if (null >= 0 && null != fd) { // the lowest free descriptor: fd, unless it failed
                ::dup2(null, fd);
                ::close(null);
            }
        }
}

void survive_file_size_limit()
{
#ifdef SIGXFSZ
    std::signal(SIGXFSZ, SIG_IGN);
#endif
}
