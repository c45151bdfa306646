// The segments' files on POSIX systems: made without replacing any, found
// again in their folder, cleaned up by the rules, and the system-call table.
#include "recording.h"
#include "recording_sys.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>

namespace rivlet::recording {

namespace {

// Makes segment files under names not yet taken, lists those already in a folder and deletes some
// by three limits. clean_up drives the deleting: it takes the sorted list from list_segments into
// a cleanup_state, whose flags the limits share, so a segment removed under one no longer counts
// for the next. Creating and deleting both end with sync_folder, because a changed folder entry
// may not survive a power loss until the folder itself is synced. Functions that return an error
// give an errno value, or 0 for success.
int system_open(const char *path, int flags, mode_t mode)
{
    // ::open is variadic, so its address does not fit the table's three-parameter pointer; this
    // wrapper gives it that shape.
    return ::open(path, flags, mode);
}

} // namespace

const recording_syscalls recording_sys_default = {
    system_open, ::close, ::read, ::fsync, ::fdatasync, ::unlink, ::statvfs, ::statfs, ::posix_spawnp, ::waitpid,
};
recording_syscalls recording_sys = recording_sys_default;

const char *not_available()
{
    return "not available on this system";
}

int sync_folder(const std::string &folder)
{
    int fd = recording_sys.open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    // errno is read before close, which may overwrite it.
    int error = recording_sys.fsync(fd) == 0 ? 0 : errno;
    recording_sys.close(fd);
    return error;
}

int create_segment(const name_pattern &pattern, time_t t, std::string &path)
{
    int counter = 1;
    return create_segment(pattern, t, path, counter);
}

int create_segment(const name_pattern &pattern, time_t t, std::string &path, int &first)
{
    for (int counter = std::max(first, 1); counter <= 9999; ++counter) {
        std::string candidate = pattern.prefix + fill_name(pattern, t, counter);
        // O_CREAT with O_EXCL checks and creates in one step, so two processes cannot both take a
        // name. EEXIST moves on to the next counter; another error ends the search.
        int fd = recording_sys.open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return errno;
        }
        recording_sys.close(fd);
        // path and first are set before the folder is synced, so an error from that sync still
        // comes with a new file at path.
        path = candidate;
        first = counter;
        return sync_folder(pattern.folder);
    }
    return EEXIST;
}

namespace {

// Whether the file at path is a regular file that begins as a RIFF AVI; its
// facts into segment.
bool riff_avi(const std::string &path, segment_file &segment)
{
    struct stat link;
    if (lstat(path.c_str(), &link) != 0 || !S_ISREG(link.st_mode))
        return false;
    // The entry may change after lstat, so the open guards again: O_NOFOLLOW refuses a symbolic
    // link, and O_NONBLOCK keeps a FIFO from blocking the scan.
    int fd = recording_sys.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
    if (fd < 0)
        return false;
    unsigned char head[12];
    size_t got = 0;
    // A read may give fewer bytes than asked for, so it is repeated; a file shorter than 12 bytes
    // leaves got too small and is no movie.
    while (got < sizeof head) {
        ssize_t n = recording_sys.read(fd, head + got, sizeof head - got);
        if (n <= 0)
            break;
        got += size_t(n);
    }
    struct stat st;
    // Bytes 4 to 7 hold the RIFF size and are not compared. fstat asks the open descriptor, so the
    // facts belong to the very file whose header was read.
    bool is_movie = got == sizeof head && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "AVI ", 4) == 0 &&
                    fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    recording_sys.close(fd);
    if (is_movie) {
        segment.mtime = st.st_mtime;
        segment.size = uint64_t(st.st_size);
        segment.device = st.st_dev;
        segment.inode = st.st_ino;
    }
    return is_movie;
}

} // namespace

int list_segments(const name_pattern &pattern, std::vector<segment_file> &segments)
{
    segments.clear();
    std::unique_ptr<DIR, int (*)(DIR *)> folder(opendir(pattern.folder.c_str()), closedir);
    if (!folder)
        return errno;
    while (const dirent *entry = readdir(folder.get())) {
        name_match match;
        if (!match_name(pattern, entry->d_name, match))
            continue;
        segment_file segment;
        segment.path = pattern.prefix + entry->d_name;
        if (!riff_avi(segment.path, segment))
            continue;
        // A name without a full date cannot tell when the segment began, so the file's
        // modification time stands in.
        segment.start = match.has_date ? match.start : segment.mtime;
        segment.counter = match.counter;
        segments.push_back(segment);
    }
    // Oldest first, which cleanup_state::oldest relies on. The counter orders segments whose names
    // hold the same time, and the path settles what is still equal.
    std::sort(segments.begin(), segments.end(), [](const segment_file &a, const segment_file &b) {
        if (a.start != b.start)
            return a.start < b.start;
        if (a.counter != b.counter)
            return a.counter < b.counter;
        if (a.mtime != b.mtime)
            return a.mtime < b.mtime;
        return a.path < b.path;
    });
    return 0;
}

namespace {

// The working state of one clean_up. The three vectors share one index, so segments must not be
// reordered or resized once the flags are assigned.
struct cleanup_state {
    std::vector<segment_file> segments;
    std::vector<bool> gone;
    std::vector<bool> protected_;
    cleanup_report report;
    bool deleted_any = false;

    size_t present() const { return size_t(std::count(gone.begin(), gone.end(), false)); }

    void remove(size_t i, const std::string &rule)
    {
        // Set before the unlink is tried and kept if it fails: oldest then passes over this
        // segment, and the loops in clean_up cannot try it forever.
        gone[i] = true;
        if (recording_sys.unlink(segments[i].path.c_str()) == 0) {
            deleted_any = true;
            report.deleted.push_back(segments[i].path);
            report.lines.push_back("Deleted " + segments[i].path + " (" + rule + ")");
            return;
        }
        int error = errno;
        // The first error is the one kept; later ones still get their line.
        if (report.error == 0)
            report.error = error;
        report.lines.push_back("Cannot delete " + segments[i].path + ": " + std::strerror(error));
    }

    // The oldest segment that may go, or segments.size() for none.
    size_t oldest() const
    {
        for (size_t i = 0; i < segments.size(); ++i)
            if (!gone[i] && !protected_[i])
                return i;
        return segments.size();
    }
};

int free_bytes(const std::string &folder, uint64_t &free)
{
    struct statvfs st;
    if (recording_sys.statvfs(folder.c_str(), &st) != 0)
        return errno;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize, or of f_bsize
    // where that is 0: 1000 blocks of 4096 give 4096000 bytes.
    free = uint64_t(st.f_bavail) * uint64_t(st.f_frsize ? st.f_frsize : st.f_bsize);
    return 0;
}

} // namespace

cleanup_report clean_up(const name_pattern &pattern, const keep_rules &rules, const std::string &writing, time_t now)
{
    cleanup_state state;
    if (int error = list_segments(pattern, state.segments)) {
        state.report.error = error;
        state.report.lines.push_back("Cannot read the folder " + pattern.folder + ": " + std::strerror(error));
        return state.report;
    }
    size_t count = state.segments.size();
    state.gone.assign(count, false);
    state.protected_.assign(count, false);
    struct stat open_one;
    // The device and inode recognise the segment being written even when writing spells its path
    // differently from the listing.
    bool have_open = !writing.empty() && stat(writing.c_str(), &open_one) == 0;
    for (size_t i = 0; i < count; ++i) {
        const segment_file &s = state.segments[i];
        state.protected_[i] =
            s.path == writing || (have_open && s.device == open_one.st_dev && s.inode == open_one.st_ino);
    }
    if (rules.keep > 0) {
        std::string rule = "--keep " + std::to_string(rules.keep);
        // Protected segments count as present but are not removed. With --keep 3 and five
        // segments, the newest being written, the two oldest go and the open one is among the
        // three left.
        while (state.present() > size_t(rules.keep)) {
            size_t i = state.oldest();
            if (i == count)
                break;
            state.remove(i, rule);
        }
    }
    if (rules.keep_for > 0) {
        std::string rule = "--keep-for " + duration_text(rules.keep_for);
        // Age is taken from the last modification, not from the start in the name. With a limit of
        // 3600 and now at 10000, an mtime of 6399 goes and 6400 stays.
        for (size_t i = 0; i < count; ++i)
            if (!state.gone[i] && !state.protected_[i] && state.segments[i].mtime < now - time_t(rules.keep_for))
                state.remove(i, rule);
    }
    if (rules.keep_free > 0) {
        std::string rule = "--keep-free " + size_text(rules.keep_free);
        // The free space is measured again after each removal, so no more segments go than the
        // limit needs.
        for (;;) {
            uint64_t free = 0;
            if (int error = free_bytes(pattern.folder, free)) {
                if (state.report.error == 0)
                    state.report.error = error;
                state.report.lines.push_back("Cannot tell the free space of " + pattern.folder + ": " +
                                             std::strerror(error));
                break;
            }
            if (free >= rules.keep_free)
                break;
            size_t i = state.oldest();
            if (i == count) {
                state.report.out_of_space = true;
                state.report.lines.push_back("Less than " + size_text(rules.keep_free) + " free in " + pattern.folder +
                                             ", and no segment left to delete");
                break;
            }
            state.remove(i, rule);
        }
    }
    // One sync after all the removals covers them together.
    if (state.deleted_any)
        if (int error = sync_folder(pattern.folder))
            if (state.report.error == 0)
                state.report.error = error;
    return state.report;
}

bool on_fat(const std::string &path)
{
    constexpr long msdos_super_magic = 0x4d44;
    struct statfs st;
    // A failing statfs also gives false, so false does not prove another file system.
    return recording_sys.statfs(path.c_str(), &st) == 0 && long(st.f_type) == msdos_super_magic;
}

} // namespace rivlet::recording
