// The converter's access to files: the frames, the output's identity,
// standard output. Everything that differs between POSIX systems and Windows
// lives behind this interface, in frame_files_posix.cpp and
// frame_files_windows.cpp. Names are UTF-8 on every system.
#ifndef STILVAR_FRAME_FILES_H
#define STILVAR_FRAME_FILES_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>

// What makes a file the same file: the device or volume and the file's number
// there, and when it last changed (so that a file that was replaced, or
// rewritten, since is told apart).
struct file_id {
    uint64_t volume;
    uint64_t index;
    int64_t changed_sec;
    int64_t changed_nsec;
};

// Two names or handles of one file, also through a hard link.
inline bool same_file(const file_id &a, const file_id &b)
{
    return a.volume == b.volume && a.index == b.index;
}

// The same file, unchanged since a was taken.
inline bool same_unchanged_file(const file_id &a, const file_id &b)
{
    return same_file(a, b) && a.changed_sec == b.changed_sec && a.changed_nsec == b.changed_nsec;
}

// missing: no such name (ENOENT, ENOTDIR), the end of a sequence. failed:
// the name exists but cannot be opened (permission, too many open files, an
// I/O error, a loop, a name too long); errno says why.
enum class open_result { opened, missing, not_regular, failed };

// What a folder listing tells of an entry without a look-up: a regular
// file, something else, or unknown (a symbolic link, or a file system that
// does not say).
enum class entry_type { regular, other, unknown };

// Whether a frame's name leads to a file that can be opened for reading,
// found without opening it: found, missing (the end of a sequence), or
// failed (errno says why).
enum class lookup_result { found, missing, failed };
lookup_result look_up_frame(const char *name);

// Opens a frame file for reading so that it can never block: what is no
// regular file (a FIFO, a device) is refused before it is opened, and the
// file opened is confirmed to be a regular one. Gives its size and identity.
// known: what a folder listing said of the name; a regular file there needs
// no look-up before the open, something else is refused without one.
open_result open_frame(const char *name, int *fd, int64_t *size, file_id *id, entry_type known = entry_type::unknown);

// The identity of the regular file that name holds now; false when it holds
// none.
bool regular_file_id(const char *name, file_id *id);

// The identity of whatever name holds (of any kind); false when nothing.
bool any_file_id(const char *name, file_id *id);

// The identity of the file standard output writes to, or standard input
// reads from; false when unknown.
bool stdout_file_id(file_id *id);
bool stdin_file_id(file_id *id);

// Reads up to length bytes; -1 on a failed read. EINTR is retried unless an
// interrupt has come: then -1 with errno EINTR.
int64_t read_frame(int fd, unsigned char *buffer, size_t length);

// Reads what the page cache holds of the first length bytes; *cached says
// whether that was all of them. 0 bytes and not cached where the system
// cannot tell; -1 on a failed read.
int64_t read_cached(int fd, unsigned char *buffer, size_t length, bool *cached);

// Tells the kernel the whole file will be read soon; nothing where there is no such hint.
void hint_will_read(int fd);

// How many files may be opened ahead of their turn: 0 where read-ahead has
// nothing to offer, otherwise what the open-file limit spares.
int64_t files_to_spare();

void close_frame(int fd);

// Which way frames are read. automatic: from memory until the data has to
// come from the disk, then many reads in flight (io_uring) or, where that is
// refused, the read-ahead window. The others force one path from the first
// frame on, for the tests: warm never leaves the read at its turn, window is
// the read-ahead window, uring the reads in flight, refused the reads in
// flight where the system refuses io_uring (the test build's system-call
// table refuses it). Only a test build of the converter sets another than
// automatic.
enum class read_path { automatic, warm, window, uring, refused };
extern read_path forced_read_path;

// The cores this process may run on (its affinity, where the system says).
unsigned usable_cores();

// How many requests the block device of volume (a file_id's) queues at once;
// 0 where unknown (no block device, no such facts on this system).
unsigned device_queue_depth(uint64_t volume);

// A stream for the size probe over an open frame; it owns fd from then on.
std::FILE *frame_stream(int fd);

// Calls each with every name in folder but "." and ".."; false when the
// folder cannot be read.
bool read_folder(const char *folder, const std::function<void(const char *name, entry_type type)> &each);
// The same with each entry's file number in the folder's volume (d_ino), 0
// where the listing does not give one.
bool read_folder_numbered(const char *folder,
                          const std::function<void(const char *name, entry_type type, uint64_t index)> &each);

// Whether name is a folder.
bool is_folder(const char *name);

// Whether name is a folder itself, not a symbolic link to one (a walk down
// the folders follows no link, so it never loops).
bool is_folder_itself(const char *name);

// The file's last modification, in microseconds since 1970 (UTC); false
// when it cannot be looked up.
bool modification_time(const char *name, int64_t *microseconds);

// Whether names on this system's file systems differ by case alone.
bool names_are_case_sensitive();

// Opens a text file for reading (a list of frames); null with errno set.
std::FILE *open_text(const char *name);

// What an existing output holds: nothing there, something that is not read
// (a device, a FIFO, a folder), an empty file, an AVI movie ("RIFF" ... "AVI "
// in its first twelve bytes), or any other file.
enum class existing_output { none, not_read, empty, avi, other };
existing_output look_at_output(const char *name);

// An existing output that a conversion writes beside and renames the new
// movie over once it is whole: a regular file of one link, held open so that
// its lock keeps a second writer out while the new movie is written.
struct old_output {
    intptr_t handle = -1; // the descriptor (POSIX) or handle (Windows) held
    int64_t size = 0;
    uint32_t mode = 0;
    int64_t owner = -1, group = -1;
};
// absent: no file there; in_place: a file written in place (a symbolic link,
// a file of several links, no regular file, one that cannot be held);
// held: old holds it; busy: another writer has it.
enum class output_state { absent, in_place, held, busy };
output_state hold_old_output(const char *name, old_output *old);
// Gives the hold back (nothing when there is none).
void release_old_output(old_output *old);

// The bytes free for this process on the disk that holds name's folder; -1
// where unknown.
int64_t free_space(const char *name);

// Puts the file partial in place of name with old's mode (and owner, where
// the process may set it); the hold ends. 0, or the errno.
int replace_output(const char *partial, const char *name, old_output *old);

// Removes the file name; false with errno set.
bool remove_file(const char *name);

// Whether standard input or standard error is a terminal, and whether
// standard output goes to that same terminal.
bool stdin_is_terminal();
bool stderr_is_terminal();
bool stdout_shares_stderr_terminal();

// Standard input for a stream of images: binary mode, and a larger pipe
// buffer where the system allows one.
void prepare_standard_input();

// Reads up to length bytes of standard input: the count, 0 at its end, or -1
// with errno set (EINTR once an interrupt has come, before or during the
// read). A read that would block on a non-blocking input waits for data.
int64_t read_standard_input(unsigned char *buffer, size_t length);

// Opens the null device on any of the standard descriptors that is closed,
// so that no file opened later (the movie) receives the messages.
void guard_standard_streams();

// A file-size limit makes writes fail instead of ending the process.
void survive_file_size_limit();

#endif
