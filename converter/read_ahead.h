// Reading frame files whole: the read-ahead window, which opens frames ahead
// of their turn and hints the kernel, and the read of each frame at its turn.
#ifndef STILVAR_READ_AHEAD_H
#define STILVAR_READ_AHEAD_H

#include <cstddef>
#include <cstdint>

#include "frame_files.h"
#include "frame_sequence.h"
#include "options.h"
#include "rivlet.h"

// Frames opened ahead of their turn, each hinted to the kernel so that its
// data comes from the disk while earlier frames are copied; one thread, the
// kernel does the reading. The window is bounded by a count, by bytes and by
// the open-file limit. A frame is still checked when its turn comes: its name
// is looked up again, and a file opened ahead that the name no longer holds
// (removed, replaced, changed) is closed and the name opened anew, so the
// frame added is always what the name holds at its turn.
//
// By default the window opens at the first frame whose data is not in the
// page cache (see read_cached): frames already in memory gain nothing from it
// and would pay its system calls. --read-ahead N keeps N frames ahead from
// the start.
struct read_ahead {
    struct entry {
        int fd; // -1: not opened ahead
        file_id id;
        int64_t size;
    };
    const frame_sequence &frames;
    int64_t next; // the next frame to open ahead
    int64_t end;  // one past the last frame
    int window;   // frames to keep opened ahead
    bool active;  // false until a frame has to come from the disk
    entry ring[MAX_READ_AHEAD];
    int head = 0, count = 0;
    int64_t bytes = 0;

    read_ahead(const frame_sequence &frames, int64_t end, int wanted, bool from_start);
    read_ahead(const read_ahead &) = delete;
    read_ahead &operator=(const read_ahead &) = delete;
    ~read_ahead();

    void fill();
    // Opens frame i, which name names, for its turn.
    open_result take(int64_t i, const char *name, int *fd, int64_t *size);
};

// The largest frame that readers take back from a chunk.
constexpr int64_t MAX_FRAME_SIZE = RIVL_MAX_FRAME_SIZE;

// cannot_open: the name exists but cannot be opened (errno says why);
// interrupted: an interrupt came during a read, and the frame is not added.
enum class frame_result { added, gone, cannot_open, too_large, no_memory, read_error, interrupted };

// Reads frame i, which name names, whole and adds it to the movie. The
// buffer only grows, to the size of the largest frame so far.
frame_result add_frame_file(rivl_writer *writer, read_ahead &ahead, int64_t i, const char *name,
                            unsigned char *&buffer, size_t &buffer_size, size_t *added_size);

#endif
