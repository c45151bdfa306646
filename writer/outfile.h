// The output file. Appends go through a buffer of its own, whole: an append
// that does not fit the buffer is preceded by a flush, and one larger than the
// buffer is written on its own with one gathered call, so every system write
// ends on an append's boundary. A region known in full is written at its
// offset with one call. Every write that reaches the
// system passes through one place; on POSIX systems every system call goes
// through the platform's table (syscalls.h), where tests can make a write
// fail part way or end the process. The platform's calls live behind this
// interface only: outfile.cpp holds what all systems share, outfile_posix.cpp
// and outfile_windows.cpp the system calls. Paths are UTF-8.
#ifndef RIVLET_OUTFILE_H
#define RIVLET_OUTFILE_H

#include <cstddef>
#include <cstdint>

namespace rivlet::detail {

struct out_file {
    intptr_t fd;     // the file descriptor (on Windows, the file's HANDLE)
    uint8_t *buffer; // appends waiting to be written, capacity bytes
    size_t capacity;
    size_t buffered;
    int64_t written; // appends up to here reached the file; buffer continues from it
    int *latch;      // the owner's one latched errno: 0 while all is well (see below)
    bool created;    // out_open made the file (it did not exist before)
};

// One piece of a gathered append.
struct out_part {
    const void *data;
    size_t length;
};
constexpr int OUT_MAX_PARTS = 4;

// Every function below that can fail returns 0, or the errno value that says
// why it failed. A failed write or truncate also sets the owner's latch,
// when it is still 0; while the latch is set (by this file or by its owner)
// appends, flushes and writes at an offset fail with it and write nothing.

// Opens path for writing and takes the advisory lock that keeps a second
// writer of this library away (EBUSY when another holds it), then empties
// the file. The descriptor is 3 or above, so that nothing written to the
// standard streams lands in the file. The buffer and the latch are the
// caller's.
int out_open(out_file &f, const char *path, uint8_t *buffer, size_t capacity, int *latch);
// Opens an existing file for writing where it lies, with the same lock, and
// leaves its contents as they are (ENOENT when there is none).
int out_open_existing(out_file &f, const char *path, uint8_t *buffer, size_t capacity, int *latch);
int out_append(out_file &f, const void *data, size_t length);
// Appends count (at most OUT_MAX_PARTS) pieces as one whole.
int out_append_parts(out_file &f, const out_part *parts, int count);
int out_flush(out_file &f);
// Flushes the appends, then writes length bytes at offset with one call.
int out_write_at(out_file &f, int64_t offset, const void *data, size_t length);
// Appends length bytes of another file (source: its descriptor, on Windows
// its HANDLE) from offset. Where the output position and offset lie alike
// in their 4096-byte blocks, the whole blocks between are handed to the
// system to share or copy (after what is buffered has been written), the
// partial ones at the ends go through the buffer; elsewhere, and where the
// system will not, every byte is read and written here. A failure to read
// the source latches too.
int out_append_from(out_file &f, intptr_t source, int64_t offset, int64_t length);
constexpr int64_t SHARE_BLOCK = 4096;
// Cuts the file back to size bytes; later appends start there.
int out_truncate(out_file &f, int64_t size);
// Drops what is buffered and makes later appends start at offset, over what
// the file holds there. The latch stays as it is.
void out_rewind(out_file &f, int64_t offset);
// The file's size on disk into size; -1 when it is no regular file (a device).
int out_disk_size(const out_file &f, int64_t *size);
// Closes the file after flushing it.
int out_close(out_file &f);
// After out_close: removes the file at path when out_open created it (so
// never a device, nor a file that existed before).
int out_remove(const out_file &f, const char *path);

inline int64_t out_position(const out_file &f)
{
    return f.written + int64_t(f.buffered);
}

// The system's side, one implementation per system: a positioned write of
// the first length bytes of the parts, gathered (returns the bytes written,
// fewer after a failure, with its reason in *error), cutting the file to
// size, and closing it (each 0 or an errno value).
size_t system_write_at(out_file &f, int64_t offset, const out_part *parts, int count, size_t length, int *error);
int system_truncate(out_file &f, int64_t size);
// Reads up to length bytes of source at offset: the count (0 at its end), or
// -1 with the reason in *error.
int64_t system_read_at(intptr_t source, int64_t offset, void *data, size_t length, int *error);
// Has the system put length bytes of source at offset into f at at (both
// on block boundaries), sharing the blocks where it can: the bytes done. In
// *error, when fewer: 0 where the rest is to be copied by the caller (the
// system cannot, across file systems or at all), else why it failed.
int64_t system_share_range(out_file &f, intptr_t source, int64_t offset, int64_t at, int64_t length, int *error);
int system_close(out_file &f);

} // namespace rivlet::detail

#endif
