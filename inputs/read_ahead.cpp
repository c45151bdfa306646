// Reading frame files whole: at their turn, in flight or with the read-ahead
// window.
#include "read_ahead.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "interrupt.h"

namespace {

constexpr int64_t READ_AHEAD_BYTES = 64 * 1024 * 1024;
// The bytes read in flight (the buffers that wait for their turn): half a
// MiB a read in flight, at most this.
constexpr int64_t IN_FLIGHT_BYTES = 64 * 1024 * 1024;
constexpr int64_t BYTES_PER_READ = 512 * 1024;
// The reads in flight are sized from the cores: this many reads a core,
// counting at least MIN_WORKERS cores. The kernel's workers that take them
// mostly wait for the disk, not for a core: a worker for every
// READS_PER_WAITING_WORKER reads in flight, at least one a core.
constexpr unsigned MIN_WORKERS = 4;
constexpr int READS_PER_WORKER = 8;
constexpr int READS_PER_WAITING_WORKER = 2;

static_assert(MAX_READ_AHEAD <= MAX_IN_FLIGHT, "the window fits the ring");

const read_ahead::entry not_opened = {-1, {0, 0, 0, 0}, 0, nullptr, true, 0};

// Whether name still holds the file opened ahead as id, unchanged.
bool still_holds(const char *name, const file_id &id)
{
    file_id now;
    return regular_file_id(name, &now) && same_unchanged_file(now, id);
}

} // namespace

read_path forced_read_path = read_path::automatic;

read_ahead::read_ahead(const frame_sequence &frames_, int64_t end_, int wanted, bool from_start)
    : frames(frames_), next(0), end(end_), path(forced_read_path)
{
    spare = files_to_spare();
    window = int(std::max<int64_t>(0, std::min<int64_t>({wanted, spare, MAX_READ_AHEAD})));
    depth = from_start ? int(std::max<int64_t>(0, std::min<int64_t>({wanted, spare, MAX_IN_FLIGHT}))) : -1;
    if (window == 0)
        depth = 0; // --read-ahead 0: every frame at its turn
    if (from_start || path == read_path::window || path == read_path::uring || path == read_path::refused)
        from_disk(0);
}

read_ahead::~read_ahead()
{
    finish();
}

void read_ahead::from_disk(uint64_t volume)
{
    // Sized to the machine: reads in flight for every core within the ring
    // and the queue of the disk the frames are on, and workers enough to
    // keep the disk busy with them.
    const unsigned cores = usable_cores();
    unsigned workers = std::max(MIN_WORKERS, cores);
    if (depth < 0) {
        const unsigned queue = volume != 0 ? device_queue_depth(volume) : 0;
        int64_t wanted = std::min<int64_t>(int64_t(workers) * READS_PER_WORKER, queue > 0 ? queue : MAX_IN_FLIGHT);
        wanted = std::max<int64_t>(wanted, DEFAULT_IN_FLIGHT);
        depth = int(std::max<int64_t>(0, std::min<int64_t>({wanted, spare, MAX_IN_FLIGHT})));
    }
    in_flight_bytes = std::min(IN_FLIGHT_BYTES, std::max<int64_t>(depth, 1) * BYTES_PER_READ);
    workers = std::max(workers, unsigned(std::max(depth, 0) / READS_PER_WAITING_WORKER));
    workers = std::max(1u, std::min(workers, unsigned(std::max(depth, 1))));
    if (depth > 0 && path != read_path::window && uring.start(unsigned(depth), workers))
        how = mode::in_flight;
    else if (window > 0)
        how = mode::window;
}

read_ahead::entry read_ahead::pop()
{
    entry e = ring[head];
    head = (head + 1) % MAX_IN_FLIGHT;
    --count;
    if (e.fd >= 0)
        bytes -= e.size;
    return e;
}

void read_ahead::pass_to(int64_t i)
{
    while (count > 0 && next - count < i && (ring[head].done || wait_first())) {
        entry e = pop();
        if (e.fd >= 0)
            close_frame(e.fd);
        std::free(e.data);
    }
}

void read_ahead::finish()
{
    uring.cancel_all();
    while (count > 0) {
        entry e = pop();
        if (e.fd >= 0)
            close_frame(e.fd);
        std::free(e.data);
    }
}

void read_ahead::fill()
{
    char name[NAME_BUFFER_SIZE];
    while (next < end && count < window && (bytes < READ_AHEAD_BYTES || count == 0)) {
        entry e = not_opened;
        if (frames.name(next, name)) {
            errno = 0;
            if (open_frame(name, &e.fd, &e.size, &e.id, frames.type(next)) == open_result::opened) {
                bytes += e.size;
                hint_will_read(e.fd);
            } else if (errno == EMFILE || errno == ENFILE) {
                window = count; // no more files to spare: it waits for its turn
                break;
            }
        }
        ring[(head + count) % MAX_IN_FLIGHT] = e;
        ++count;
        ++next;
    }
}

void read_ahead::fill_in_flight()
{
    if (count > depth / 2)
        return; // refilled in batches: one submission for many reads
    char name[NAME_BUFFER_SIZE];
    bool queued = false;
    while (next < end && count < depth && (bytes < in_flight_bytes || count == 0)) {
        const int slot = (head + count) % MAX_IN_FLIGHT;
        entry e = not_opened;
        if (frames.name(next, name)) {
            errno = 0;
            open_result r = open_frame(name, &e.fd, &e.size, &e.id, frames.type(next));
            if (r == open_result::opened) {
                // A frame too large, or no memory for it: it is read at its turn, which says so.
                if (e.size > MAX_FRAME_SIZE || (e.data = static_cast<unsigned char *>(
                                                    std::malloc(size_t(std::max<int64_t>(e.size, 1))))) == nullptr) {
                    close_frame(e.fd);
                    e.fd = -1;
                } else if (e.size > 0) {
                    if (uring.read(e.fd, e.data, size_t(e.size), uint64_t(slot))) {
                        e.done = false;
                        queued = true;
                    } else {
                        close_frame(e.fd);
                        std::free(e.data);
                        e.fd = -1;
                        e.data = nullptr;
                    }
                }
                if (e.fd >= 0)
                    bytes += e.size;
            } else if (errno == EMFILE || errno == ENFILE) {
                depth = count; // no more files to spare
                break;
            }
        }
        ring[slot] = e;
        ++count;
        ++next;
    }
    // The frames after these are looked up now, so that a cold inode is read
    // by a worker, not by this thread's open. The names last until the
    // submission, which copies them (reserved: the strings never move).
    std::vector<std::string> names;
    names.reserve(size_t(std::max(depth, 0)));
    looked = std::max(looked, next);
    while (looked < end && looked < next + depth && frames.name(looked, name)) {
        names.emplace_back(name);
        if (!uring.look_up(names.back().c_str()))
            break;
        queued = true;
        ++looked;
    }
    if (queued)
        uring.submit();
}

bool read_ahead::wait_first()
{
    while (!ring[head].done) {
        uint64_t tag = 0;
        int64_t result = 0;
        if (uring.next_done(&tag, &result)) {
            ring[tag].done = true;
            ring[tag].result = result;
        } else if (interrupted()) {
            return false;
        }
    }
    return true;
}

open_result read_ahead::take(int64_t i, const char *name, int *fd, int64_t *size, file_id *id)
{
    pass_to(i);
    if (how == mode::window)
        fill();
    else if (how == mode::at_turn)
        next = i + 1; // the window starts after the frames read without it
    entry e = not_opened;
    if (count > 0 && next - count == i)
        e = pop();
    if (e.fd >= 0) {
        if (still_holds(name, e.id)) {
            *fd = e.fd;
            *size = e.size;
            *id = e.id;
            return open_result::opened;
        }
        close_frame(e.fd);
    }
    return open_frame(name, fd, size, id, frames.type(i));
}

namespace {

// A frame read in flight, at its turn: added when the name still holds the
// file that was read. Otherwise gone is returned and the frame is opened
// anew at its turn.
frame_result read_in_flight(read_ahead &ahead, int64_t i, const char *name, unsigned char *&buffer, size_t &buffer_size,
                            size_t *read_size)
{
    ahead.pass_to(i);
    ahead.fill_in_flight();
    if (ahead.count == 0 || ahead.next - ahead.count != i)
        return frame_result::gone;
    if (!ahead.wait_first()) {
        ahead.finish();
        return frame_result::interrupted;
    }
    read_ahead::entry e = ahead.pop();
    if (e.fd < 0) {
        std::free(e.data);
        return frame_result::gone;
    }
    bool same = still_holds(name, e.id);
    close_frame(e.fd);
    if (!same) {
        std::free(e.data);
        return frame_result::gone;
    }
    if (ahead.guarded && same_file(e.id, ahead.output)) {
        std::free(e.data);
        return frame_result::is_output;
    }
    if (e.result < 0) {
        std::free(e.data);
        errno = int(-e.result);
        return frame_result::read_error;
    }
    // A file that shrank gives only the bytes read.
    std::free(buffer);
    buffer = e.data;
    buffer_size = size_t(e.size);
    size_t got = size_t(std::min(e.result, e.size));
    *read_size = got;
    return frame_result::read;
}

} // namespace

frame_result read_frame_file(read_ahead &ahead, int64_t i, const char *name, unsigned char *&buffer,
                             size_t &buffer_size, size_t *read_size)
{
    if (ahead.how == read_ahead::mode::in_flight) {
        frame_result r = read_in_flight(ahead, i, name, buffer, buffer_size, read_size);
        if (r != frame_result::gone)
            return r;
    }
    int fd = -1;
    int64_t file_size = 0;
    file_id id;
    open_result opened = ahead.take(i, name, &fd, &file_size, &id);
    if (opened == open_result::failed)
        return frame_result::cannot_open;
    if (opened != open_result::opened)
        return frame_result::gone;
    if (ahead.guarded && same_file(id, ahead.output)) {
        close_frame(fd);
        return frame_result::is_output;
    }
    if (file_size > MAX_FRAME_SIZE) {
        close_frame(fd);
        return frame_result::too_large;
    }
    size_t size = size_t(file_size);
    if (size > buffer_size) {
        std::free(buffer);
        buffer = static_cast<unsigned char *>(std::malloc(size));
        buffer_size = buffer != nullptr ? size : 0;
        if (buffer == nullptr) {
            close_frame(fd);
            return frame_result::no_memory;
        }
    }
    // A file that shrank gives only the bytes read: the rest of the buffer
    // may hold an earlier frame. A failed read is an error.
    size_t got = 0;
    if (ahead.how == read_ahead::mode::at_turn && size > 0) {
        // frames in a row that are not in memory: they come from the disk
        bool cached = false;
        int64_t n = read_cached(fd, buffer, size, &cached);
        if (n < 0) {
            close_frame(fd);
            return interrupted() ? frame_result::interrupted : frame_result::read_error;
        }
        got = size_t(n);
        ahead.misses = cached ? 0 : ahead.misses + 1;
        if (ahead.misses >= MISSES_FOR_DISK && ahead.path != read_path::warm)
            ahead.from_disk(id.volume);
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
    *read_size = got;
    return frame_result::read;
}
