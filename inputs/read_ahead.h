// Reading frame files whole: at their turn while the data is in memory;
// once it has to come from the disk, many reads in flight (io_uring) or the
// read-ahead window, which opens frames ahead of their turn and hints the
// kernel.
#ifndef INPUTS_READ_AHEAD_H
#define INPUTS_READ_AHEAD_H

#include <cstddef>
#include <cstdint>

#include "frame_files.h"
#include "frame_sequence.h"
#include "rivlet.h"
#include "uring_reader.h"

// Frames opened ahead in the window (--read-ahead N), at most and by default.
constexpr int MAX_READ_AHEAD = 128;
constexpr int DEFAULT_READ_AHEAD = 32;

// The most reads kept in flight, and the fewest kept where the machine
// gives no reason for more.
constexpr int MAX_IN_FLIGHT = 128;
constexpr int DEFAULT_IN_FLIGHT = 64;
// Frames in a row whose data was not all in memory before the disk is taken
// to be where the frames come from: one such frame happens on a warm cache
// too, now and then.
constexpr int MISSES_FOR_DISK = 8;

// Frames are read at their turn, from memory, with four system calls each
// (open, fstat, read, close). Once MISSES_FOR_DISK frames in a row were not
// all in memory (read_cached), frames are opened ahead of their turn:
// - in flight: each opened frame is read at once into a buffer of its own
//   through io_uring, up to a depth and a number of bytes; the frames are
//   handed on in order as their turn comes; the names of the next depth
//   frames are looked up by the kernel's workers meanwhile, so that their
//   opens find the files' inodes in memory;
// - the window, where io_uring is refused: each opened frame is hinted to
//   the kernel, so that its data comes from the disk while earlier frames
//   are copied.
// Both are bounded by a count, by bytes and by the open-file limit. A frame
// opened ahead is checked when its turn comes: its name is looked up again,
// and a file that the name no longer holds (removed, replaced, changed) is
// closed and the name opened anew, so the frame added is always what the
// name holds at its turn. --read-ahead N keeps N frames ahead from the start.
struct read_ahead {
    enum class mode { at_turn, window, in_flight };
    struct entry {
        int fd; // -1: not opened ahead
        file_id id;
        int64_t size;
        unsigned char *data; // in flight: the buffer read into, owned here
        bool done;           // in flight: the read has finished
        int64_t result;      //   with this many bytes, or -errno
    };
    const frame_sequence &frames;
    int64_t next;                // the next frame to open ahead
    int64_t looked = 0;          // in flight: the next frame to look up ahead of its open
    int64_t end;                 // one past the last frame
    int window;                  // frames to keep opened ahead in the window
    int depth;                   // reads to keep in flight; -1: sized to the machine when the disk is needed
    int64_t spare;               // files to spare for reading ahead
    int64_t in_flight_bytes = 0; // the most bytes read in flight that wait for their turn
    mode how = mode::at_turn;
    read_path path;
    int misses = 0; // frames in a row not all in memory
    uring_reader uring;
    entry ring[MAX_IN_FLIGHT];
    int head = 0, count = 0;
    int64_t bytes = 0;
    // guarded: a frame that is the file output is refused at its open.
    bool guarded = false;
    file_id output{};

    read_ahead(const frame_sequence &frames, int64_t end, int wanted, bool from_start);
    read_ahead(const read_ahead &) = delete;
    read_ahead &operator=(const read_ahead &) = delete;
    ~read_ahead();

    // From here on the frames come from the disk (volume: a frame's, 0
    // unknown): reads in flight where io_uring can be had, the window
    // otherwise.
    void from_disk(uint64_t volume);
    void fill();
    void fill_in_flight();
    // Waits until the read of the first frame ahead has finished; false on
    // an interrupt.
    bool wait_first();
    // Frames before i that were passed over (held ones) leave the ring.
    void pass_to(int64_t i);
    entry pop();
    // Cancels the reads in flight, waits for them, closes what is open.
    void finish();
    // Opens frame i, which name names, for its turn; id: its file.
    open_result take(int64_t i, const char *name, int *fd, int64_t *size, file_id *id);
};

// The largest frame that readers take back from a chunk.
constexpr int64_t MAX_FRAME_SIZE = RIVL_MAX_FRAME_SIZE;

// read: the frame's bytes are in the buffer;
// cannot_open: the name exists but cannot be opened (errno says why);
// interrupted: an interrupt came during a read, and the frame is not read;
// is_output: the frame's file is the guarded output;
// write_failed: not a read's: the writer failed with the frame read.
enum class frame_result {
    read,
    gone,
    cannot_open,
    too_large,
    no_memory,
    read_error,
    interrupted,
    is_output,
    write_failed
};

// Reads frame i, which name names, whole; buffer then holds it, and
// *read_size its bytes. The buffer only grows at the turn of a frame, to the
// size of the largest frame so far; a frame read in flight hands over its
// own. The frame is handed back: the caller adds it.
frame_result read_frame_file(read_ahead &ahead, int64_t i, const char *name, unsigned char *&buffer,
                             size_t &buffer_size, size_t *read_size);

#endif
