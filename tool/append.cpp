// rivlet append: new frames after a movie's frames, where it lies. A movie
// cut short is repaired in place first; rivl_open_append then takes it up,
// the frames go past its last RIFF, and rivl_close completes it with
// indexes for every frame; nothing of the old movie is copied.
#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "commands.h"
#include "frame_files.h"
#include "inputs.h"
#include "interrupt.h"
#include "jpeg_stream.h"
#include "jpeg_header.h"
#include "output.h"
#include "repair.h"
#include "rivlet.h"
#include "recording.h"
#include "stream_recording.h"

namespace {

constexpr int64_t CHUNK_BYTES = 8; // a chunk's code and size word

void say_no_room(const char *path)
{
    warn("The header of %s has no room for the super indexes past 1 GiB (another writer's); "
         "the movie is left as it was\n",
         path);
}

// The pointers are argv's own strings, not copies. A null rate means the same as "same": the
// movie's rate is kept.
struct append_args {
    const char *rate = nullptr;
    const char *list = nullptr;
    const char *movie_path = nullptr;
    std::vector<const char *> inputs;
};

// A live stream's images, one frame each, after the movie's frames: the
// recording loop with its splitter, endings and interrupts, the data synced
// every second from a thread of its own.
struct append_sink : image_sink {
    rivl_writer *w;
    rivlet::recording::sync_thread &sync;
    int64_t count = 0;
    append_sink(rivl_writer *w, rivlet::recording::sync_thread &sync) : w(w), sync(sync) {}
    bool begin(const unsigned char *, size_t, const char *) override { return true; }
    bool add(const void *data, int32_t size) override
    {
        rivl_add_frame(w, data, size);
        if (rivl_error(w) != 0)
            return false;
        ++count;
        sync.written();
        return true;
    }
    int64_t added() const override { return count; }
};

int64_t read_input(void *, unsigned char *buffer, size_t length)
{
    return read_standard_input(buffer, length);
}

bool stop_reading(void *)
{
    return interrupted();
}

int append_stream(const char *path, const avi_movie &m)
{
    catch_interrupts();
    prepare_standard_input();
    rivl_writer *w = rivl_open_append(path);
    if (w == nullptr) {
        warn("Cannot append to %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    const int rate = 1; // the loop places no image by its time here
    rivlet::recording::sync_thread sync(std::chrono::seconds(1));
    sync.follow(path);
    append_sink sink(w, sync);
    jpeg_stream input(read_input, nullptr, size_t(RIVL_MAX_FRAME_SIZE), stop_reading);
    recording_result r = record_images(input, {rate}, sink, tool_report());
    const int closing = rivl_close(w);
    const int reason = errno;
    sync.final_sync();
    sync.follow("");
    if (closing != 0) {
        warn("Cannot append to %s: %s\n", path, std::strerror(reason));
        return 1;
    }
    int64_t total = m.streams[size_t(m.video)].chunks + sink.count;
    out("Appended %" PRId64 " frame%s to %s: %" PRId64 " frames\n", sink.count, sink.count == 1 ? "" : "s", path,
        total);
    if (interrupted() && !interrupted_by_ctrl_c()) {
        std::fflush(stdout);
        end_by_interrupt();
    }
    return r.status;
}

int append(const append_args &a)
{
    avi_movie m;
    if (!open_movie(a.movie_path, &m) || !motion_jpeg(a.movie_path, m))
        return 1;
    const movie_stream &v = m.streams[size_t(m.video)];
    if (a.rate != nullptr && std::strcmp(a.rate, "same") != 0) {
        rate_value given{0, 0};
        if (!parse_exact_rate(a.rate, &given) || given.scale == 0) {
            warn("Illegal value for the frame rate: %s\n", a.rate);
            return 1;
        }
        if (uint64_t(given.rate) * v.scale != uint64_t(v.rate) * given.scale) {
            warn("%s is at %u/%u frames per second; an append keeps that rate (--rate same)\n", a.movie_path, v.rate,
                 v.scale);
            return 1;
        }
    }

    const bool stream = a.list == nullptr && a.inputs.size() == 1 && std::strcmp(a.inputs[0], "-") == 0;

    // The new frames, every one a JPEG image or a held frame, found and
    // checked before the movie is written: JPEG files in the forms stilvar
    // takes, and movies.
    std::vector<input_arg> args;
    if (a.list != nullptr)
        args.push_back({a.list, true});
    for (const char *input : a.inputs)
        args.push_back({input, false});
    input_set set;
    if (int status = stream ? 0 : collect_inputs(args, a.movie_path, &set)) // "-": the images as they come
        return status;
    if (set.frames.empty() && !stream) {
        warn("No frames to append\n");
        return 1;
    }
    frame_reader reader(set);
    int64_t bytes = 0, largest = 0;
    for (const input_frame &f : set.frames) {
        const uint8_t *data = nullptr;
        uint32_t size = 0;
        std::string shown;
        if (!reader.read(f, &data, &size, &shown))
            return 1;
        bytes += CHUNK_BYTES + size + (size & 1);
        largest = std::max<int64_t>(largest, size);
        if (size == 0)
            continue; // a held frame
        jpeg_header h = probe_jpeg(data, size);
        if (h.kind != jpeg_kind::ok) {
            warn("%s is not a JPEG image; nothing was appended\n", shown.c_str());
            return 1;
        }
        int64_t height = v.height < 0 ? -int64_t(v.height) : v.height; // INT32_MIN too
        if (h.width != v.width || h.height != height)
            warn("%s is %dx%d, not the movie's %dx%" PRId64 "; it is appended as it is\n", shown.c_str(), int(h.width),
                 int(h.height), int(v.width), height);
    }

    // A movie cut short is repaired in place first, then read again.
    if (!structure_whole(m)) {
        if (repair_in_place(a.movie_path, m) != 0)
            return 1;
        m = avi_movie{};
        if (!open_movie(a.movie_path, &m) || !motion_jpeg(a.movie_path, m))
            return 1;
        if (!structure_whole(m)) {
            warn("%s could not be made whole; nothing was appended\n", a.movie_path);
            return 1;
        }
    }
    if (m.chunks.empty()) {
        warn("%s holds no frame to append to\n", a.movie_path);
        return 1;
    }
    if (stream)
        return append_stream(a.movie_path, m);
    // rivl_open_append reads the movie again, under its lock: this read's
    // chunk table is not kept beside that one.
    const int64_t old_frames = m.streams[size_t(m.video)].chunks;
    std::deque<movie_chunk>().swap(m.chunks);
    rivl_writer *w = rivl_open_append(a.movie_path);
    if (w == nullptr) {
        warn("Cannot append to %s: %s\n", a.movie_path, std::strerror(errno));
        return 1;
    }
    if (!append_room(w, bytes, uint32_t(std::min<int64_t>(largest, UINT32_MAX)))) {
        rivl_abandon(w);
        say_no_room(a.movie_path);
        return 1;
    }
    // A frame that cannot be read again, or one the writer refuses, ends
    // the append there: the movie is completed with the frames before it,
    // and the append fails, saying how many of them it added.
    int64_t added = 0;
    const int64_t given = int64_t(set.frames.size());
    int refused = 0;
    std::string refused_frame;
    for (const input_frame &f : set.frames) {
        const uint8_t *data = nullptr;
        uint32_t size = 0;
        std::string shown;
        if (!reader.read(f, &data, &size, &shown))
            break; // the reader said why
        rivl_add_frame(w, data, int32_t(size));
        if ((refused = rivl_error(w)) != 0) {
            refused_frame = shown;
            break;
        }
        added += 1;
    }
    const bool closed = rivl_close(w) == 0;
    const int reason = errno;
    if (!closed && (refused == 0 || reason != refused)) {
        warn("Cannot append to %s: %s\n", a.movie_path, std::strerror(reason));
        return 1;
    }
    if (refused != 0)
        warn("Cannot append %s to %s: %s\n", refused_frame.c_str(), a.movie_path, std::strerror(refused));
    int64_t total = old_frames + added; // m as read last
    if (added < given) {
        out("Appended %" PRId64 " of %" PRId64 " frames to %s: %" PRId64 " frames\n", added, given, a.movie_path,
            total);
        return 1;
    }
    out("Appended %" PRId64 " frame%s to %s: %" PRId64 " frames\n", added, added == 1 ? "" : "s", a.movie_path, total);
    return 0;
}

} // namespace

int append_command(const command_line &args)
{
    append_args a;
    a.rate = args.value("--rate");
    a.list = args.value("--list");
    std::vector<const char *> rest = args.operands();
    if (rest.empty() || (rest.size() < 2 && a.list == nullptr))
        return refuse_usage(*find_command("append"), "");
    a.movie_path = rest[0];
    a.inputs.assign(rest.begin() + 1, rest.end());
    return append(a);
}
