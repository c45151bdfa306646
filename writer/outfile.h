// The output file. Appends go through a buffer of its own, whole: an append
// that does not fit the buffer is preceded by a flush, and one larger than the
// buffer is written on its own with one gathered call, so every system write
// ends on an append's boundary. A region known in full is written at its
// offset with one call. Every write that reaches the
// system passes through one place, where tests can make it fail part way or
// end the process (the write hook). The platform's calls live behind this
// interface only: outfile.cpp holds what all systems share, outfile_posix.cpp
// and outfile_windows.cpp the system calls. Paths are UTF-8.
#ifndef RIVLET_OUTFILE_H
#define RIVLET_OUTFILE_H

#include <cstddef>
#include <cstdint>

// Called before each low-level write with its offset and length. Returns how
// many of those bytes may reach the file before the write fails; length or
// more lets the write through whole.
typedef int64_t (*out_write_hook)(void *context, int64_t offset, size_t length);

struct out_file {
    intptr_t fd;            // the file descriptor (on Windows, the file's HANDLE)
    uint8_t *buffer;        // appends waiting to be written, capacity bytes
    size_t capacity;
    size_t buffered;
    int64_t written;        // appends up to here reached the file; buffer continues from it
    bool failed;            // a write or truncate failed since the last cut-back
    out_write_hook hook;    // tests only; null otherwise
    void *hook_context;
};

// One piece of a gathered append.
struct out_part {
    const void *data;
    size_t length;
};
constexpr int OUT_MAX_PARTS = 4;

enum class out_open_result { opened, cannot_create, in_use };

// Opens path for writing and takes the advisory lock that keeps a second
// writer of this library away, then empties the file. The buffer is the
// caller's.
out_open_result out_open(out_file &f, const char *path, uint8_t *buffer, size_t capacity);
bool out_append(out_file &f, const void *data, size_t length);
// Appends count (at most OUT_MAX_PARTS) pieces as one whole.
bool out_append_parts(out_file &f, const out_part *parts, int count);
bool out_flush(out_file &f);
// Flushes the appends, then writes length bytes at offset with one call.
bool out_write_at(out_file &f, int64_t offset, const void *data, size_t length);
// Cuts the file back to size bytes; later appends start there.
bool out_truncate(out_file &f, int64_t size);
// Drops what is buffered and makes later appends start at offset, over what
// the file holds there; clears the failure.
void out_rewind(out_file &f, int64_t offset);
// The file's size on disk; -1 when it is no regular file (a device).
int64_t out_disk_size(const out_file &f);
bool out_close(out_file &f);

inline int64_t out_position(const out_file &f)
{
    return f.written + int64_t(f.buffered);
}

// The system's side, one implementation per system: a positioned write of
// the first length bytes of the parts, gathered (returns the bytes written,
// fewer after a failure), cutting the file to size, and closing it.
size_t system_write_at(out_file &f, int64_t offset, const out_part *parts, int count, size_t length);
bool system_truncate(out_file &f, int64_t size);
bool system_close(out_file &f);

#endif
