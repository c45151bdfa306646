// Many reads in flight at once through io_uring, where the system has it and
// allows it (Linux with liburing). Elsewhere, and where the kernel or a
// seccomp policy refuses it, start() says so and the caller reads otherwise.
#ifndef INPUTS_URING_READER_H
#define INPUTS_URING_READER_H

#include <cstddef>
#include <cstdint>

// Reads of this many bytes or more go to the kernel's worker threads, so
// that filling the page cache runs on another core beside the copying;
// smaller ones cost more in the hand-over than they gain.
constexpr size_t WORKER_READ_SIZE = 32 * 1024;

class uring_reader {
  public:
    uring_reader() = default;
    uring_reader(const uring_reader &) = delete;
    uring_reader &operator=(const uring_reader &) = delete;
    ~uring_reader(); // every read still in flight is cancelled and waited for

    // Sets up a ring for up to depth reads, with at most workers of the
    // kernel's threads taking the larger ones; false where io_uring cannot
    // be had.
    bool start(unsigned depth, unsigned workers);
    bool running() const { return ring_ != nullptr; }

    // Queues a read of the first length bytes of fd into data; tag comes
    // back with its result. false when the queue is full.
    bool read(int fd, unsigned char *data, size_t length, uint64_t tag);
    // Queues a look-up of name by one of the kernel's workers, whose only
    // result is its inode and folder entry in the kernel's caches, so that
    // the open at the frame's turn does not wait for the disk. name need
    // only last until submit(). false when the queue is full.
    bool look_up(const char *name);
    // Hands the queued reads to the kernel.
    void submit();
    // One finished read: its tag and its result (the bytes read, or -errno).
    // false when none finished within a short while, or a signal came.
    bool next_done(uint64_t *tag, int64_t *result);
    // Cancels every read in flight and waits until each has finished, so that
    // no buffer is written after this returns.
    void cancel_all();

  private:
    void *ring_ = nullptr;
    void *sink_ = nullptr; // what the look-ups write, never read
    unsigned in_flight_ = 0;
};

#endif
