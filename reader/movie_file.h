// A movie file opened for reading, with positioned reads, on every system
// (UTF-8 paths, opened through the wide calls on Windows; POSIX calls
// through the platform's table), and a window that serves small reads
// (chunk headers) from one larger read.
#ifndef RIVLET_MOVIE_FILE_H
#define RIVLET_MOVIE_FILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace rivlet {

// Which file a name gave, and when it last changed: to learn that a name
// now gives another file, or the file changed, after it was read.
struct file_identity {
    uint64_t device = 0, inode = 0;
    int64_t mtime = 0; // nanoseconds on POSIX systems, 100 ns on Windows
};

class movie_file {
  public:
    movie_file() = default;
    ~movie_file();
    movie_file(const movie_file &) = delete;
    movie_file &operator=(const movie_file &) = delete;

    // 0, or the errno that says why the file cannot be read. A folder is
    // EISDIR; what is no regular file (a FIFO, a device) is EINVAL, with
    // not_regular() set, and never read: it could hang or never end.
    int open(const char *path);
    bool not_regular() const { return not_regular_; }
    int64_t size() const { return size_; }
    // The open descriptor (a HANDLE on Windows), for the writer's range copy.
    intptr_t handle() const { return fd_; }
    const file_identity &identity() const { return identity_; }
    // Takes the open file's size and identity again (it may have changed
    // since it was opened); 0, or the errno that says why it cannot.
    int look_again();
    // Reads up to length bytes at offset: the count (short at the end of the
    // file), or -1 with errno set.
    int64_t read_at(int64_t offset, void *data, size_t length);
    // The errno of the first read that failed, 0 while none has: a reader
    // that took a failed read for the end of the file learns it here.
    int failure() const { return failure_; }
    // Reads exactly length bytes at offset; false when they are not all there.
    bool read_all(int64_t offset, void *data, size_t length);
    // The length bytes at offset, from the window (refilled from offset
    // when they are not in it); null when the file ends before them.
    // Valid until the next call. length: at most WINDOW_SIZE.
    const uint8_t *peek(int64_t offset, size_t length, size_t read_size = 4096);
    static constexpr size_t WINDOW_SIZE = 256 * 1024;

  private:
    intptr_t fd_ = -1;
    int64_t size_ = 0;
    int failure_ = 0;
    bool not_regular_ = false;
    file_identity identity_;
    std::vector<uint8_t> window_;
    int64_t window_offset_ = 0;
    size_t window_length_ = 0;
};

// Reads chunks in file order through one large block: a chunk that lies in
// the block is handed out where it lies, the block refilled from a chunk
// that does not; one larger than half the block is read on its own.
class chunk_reader {
  public:
    explicit chunk_reader(movie_file &file) : file_(file) {}
    // The size bytes at offset, valid until the next call; null (errno set)
    // when they cannot all be read.
    const uint8_t *read(int64_t offset, uint32_t size);
    static constexpr size_t BLOCK_SIZE = 2 * 1024 * 1024;

  private:
    movie_file &file_;
    std::vector<uint8_t> block_, large_;
    int64_t block_offset_ = 0;
    size_t block_length_ = 0;
};

// Whether the two names are one file (the same device and file number); false
// when either cannot be looked at.
bool names_one_file(const char *a, const char *b);
// Whether a name exists (a file, a folder, anything).
bool name_exists(const char *path);
// Opens a file for writing ("wb"), by its UTF-8 name on every system.
std::FILE *open_for_writing(const char *path);

} // namespace rivlet

// The front ends and the tests name these unqualified.
using rivlet::chunk_reader;
using rivlet::movie_file;
using rivlet::name_exists;
using rivlet::names_one_file;
using rivlet::open_for_writing;

#endif
