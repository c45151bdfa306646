// Reading frame files whole, with the read-ahead window.
#include "read_ahead.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "interrupt.h"

namespace {

// This bound is soft. fill() tests it before opening a frame, whose size it does not know yet, so
// with 60 MiB held a 10 MiB frame is still opened, and only then does filling stop at 70 MiB.
constexpr int64_t READ_AHEAD_BYTES = 64 * 1024 * 1024;

} // namespace

read_ahead::read_ahead(const frame_sequence &frames_, int64_t end_, int wanted, bool from_start)
    : frames(frames_), next(0), end(end_), active(from_start)
{
    // The ring's length caps the window, so a slot still in use is never overwritten. A window of
    // 0 makes fill() open nothing, and take() then opens each frame at its turn.
    window = int(std::max<int64_t>(0, std::min<int64_t>({wanted, files_to_spare(), MAX_READ_AHEAD})));
}

read_ahead::~read_ahead()
{
    // Frames opened ahead but not taken still own their descriptors, as when the run ends early.
    for (; count > 0; --count, head = (head + 1) % MAX_READ_AHEAD)
        if (ring[head].fd >= 0)
            close_frame(ring[head].fd);
}

void read_ahead::fill()
{
    char name[NAME_BUFFER_SIZE];
    while (next < end && count < window && (bytes < READ_AHEAD_BYTES || count == 0)) {
        entry e = {-1, {0, 0, 0, 0}, 0};
        if (frames.name(next, name)) {
            // Cleared so that an EMFILE left by an earlier call is not taken for the reason of
            // this failure.
            errno = 0;
            if (open_frame(name, &e.fd, &e.size, &e.id) == open_result::opened) {
                bytes += e.size;
                hint_will_read(e.fd);
            } else if (errno == EMFILE || errno == ENFILE) {
                window = count; // no more files to spare: it waits for its turn
                break;
            }
        }
        // A frame that could not be opened still gets a slot, with fd -1. The ring thus holds
        // consecutive frames, which take() needs to find a frame by counting.
        ring[(head + count) % MAX_READ_AHEAD] = e;
        ++count;
        ++next;
    }
}

open_result read_ahead::take(int64_t i, const char *name, int *fd, int64_t *size)
{
    if (active)
        fill();
    else
        next = i + 1; // the window starts after the frames read without it
    entry e = {-1, {0, 0, 0, 0}, 0};
    // The head holds frame next - count: with next 12 and count 4 the ring holds frames 8 to 11. A
    // request for another frame leaves the ring alone and opens the name directly.
    if (count > 0 && next - count == i) {
        e = ring[head];
        head = (head + 1) % MAX_READ_AHEAD;
        --count;
        bytes -= e.size;
    }
    if (e.fd >= 0) {
        file_id now;
        if (regular_file_id(name, &now) && same_unchanged_file(now, e.id)) {
            *fd = e.fd;
            *size = e.size;
            return open_result::opened;
        }
        close_frame(e.fd);
    }
    file_id id;
    return open_frame(name, fd, size, &id);
}

// The descriptor from take() is owned here, and each return after a successful open closes it
// first.
frame_result add_frame_file(rivl_writer *writer, read_ahead &ahead, int64_t i, const char *name,
                            unsigned char *&buffer, size_t &buffer_size, size_t *added_size)
{
    int fd = -1;
    int64_t file_size = 0;
    open_result opened = ahead.take(i, name, &fd, &file_size);
    if (opened == open_result::failed)
        return frame_result::cannot_open;
    if (opened != open_result::opened)
        return frame_result::gone;
    if (file_size > MAX_FRAME_SIZE) {
        close_frame(fd);
        return frame_result::too_large;
    }
    size_t size = size_t(file_size);
    if (size > buffer_size) {
        std::free(buffer);
        buffer = static_cast<unsigned char *>(std::malloc(size));
        // Pointer and size change together, so after a failed allocation the next call sees size 0
        // and allocates again.
        buffer_size = buffer != nullptr ? size : 0;
        if (buffer == nullptr) {
            close_frame(fd);
            return frame_result::no_memory;
        }
    }
    // A file that shrank gives only the bytes read: the rest of the buffer
    // may hold an earlier frame. A failed read is an error.
    size_t got = 0;
    if (!ahead.active && size > 0) {
        // a frame that was not hinted and is not in memory opens the window
        bool cached = false;
        int64_t n = read_cached(fd, buffer, size, &cached);
        if (n < 0) {
            close_frame(fd);
            return interrupted() ? frame_result::interrupted : frame_result::read_error;
        }
        got = size_t(n);
        // This takes effect at the next take(). If frame 40 was not cached, next is already 41,
        // and filling starts there.
        ahead.active = !cached && ahead.window > 0;
    }
    while (got < size) {
        int64_t n = read_frame(fd, buffer + got, size - got);
        if (n < 0) {
            close_frame(fd);
            return interrupted() ? frame_result::interrupted : frame_result::read_error;
        }
        if (n == 0)
            break;
        got += size_t(n);
    }
    close_frame(fd);
    rivl_add_frame(writer, buffer, int32_t(got));
    *added_size = got;
    return frame_result::added;
}

