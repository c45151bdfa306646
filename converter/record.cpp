// Recording a live stream: the JPEG images of standard input, in the order
// they come, through the recording loop into stilvar's movie, or into
// segments cut on the clock or by size, with their clean-up, the program
// for each closed segment and the syncs of the data.
#include "record.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <vector>
#ifndef _WIN32
#  include <poll.h>
#  include <unistd.h>
#endif

#include "frame_files.h"
#include "interrupt.h"
#include "jpeg_stream.h"
#include "lossless_turn.h"
#include "messages.h"
#include "movie.h"
#include "read_ahead.h"
#include "recording.h"
#include "report.h"
#include "stream_recording.h"
#include "subtitles.h"

namespace rec = rivlet::recording;

namespace {

// Set when a read found the input idle for a quarter second: the splitter
// then hands the loop its turn (an interrupted event without an interrupt).
bool idle_turn = false;

int64_t read_input(void *, unsigned char *buffer, size_t length)
{
#ifndef _WIN32
    struct pollfd ready = {STDIN_FILENO, POLLIN, 0};
    if (!interrupted() && ::poll(&ready, 1, 250) == 0) {
        idle_turn = true;
        errno = EINTR;
        return -1;
    }
#endif
    return read_standard_input(buffer, length);
}

bool stop_reading(void *)
{
    if (idle_turn) {
        idle_turn = false;
        return true;
    }
    return interrupted();
}

// What the close of a movie adds at most for its frames: the indexes
// (16 bytes an entry in idx1, 8 in a standard index) and the headers of the
// later RIFFs, with room to spare.
uint64_t closing_bytes(int64_t frames, uint64_t chunk_bytes)
{
    return 8 + 24 * uint64_t(frames + 1) + 4096 * (2 + chunk_bytes / (uint64_t(1) << 30));
}

uint64_t chunk_bytes(int32_t size)
{
    return 8 + ((uint64_t(size) + 3) & ~uint64_t(3));
}

// The loop's sink: one movie, or a movie for each segment.
struct recorder : image_sink {
    const options &opt;
    const char *output;
    int rate;
    bool segmented;
    rec::name_pattern pattern{};
    rec::keep_rules rules{};
    uint64_t limit = 0; // no segment's file passes this; 0: none
    rec::sync_thread sync;
    std::unique_ptr<rec::segment_hook> hook;

    std::unique_ptr<movie> m; // the open movie
    std::string path;         // its name
    rec::slot open_slot{};
    uint64_t bytes = 0; // what the open movie's file holds, as counted
    int64_t frames = 0; // in the open movie
    int64_t total = 0;  // frames added in all movies
    int32_t width = 0, height = 0;
    int64_t segments = 0;   // segments closed
    time_t last_start = -1; // the last segment's start and counter: a later one of
    int last_counter = 0;   // the same start takes a higher counter
    int status = 0;         // a segment that failed
    bool refused = false;   // the first image, or a movie's open: said
    // --clock: when the first image came, by the monotonic and the wall
    // clock, and the held frames added here (frame times past, filled while
    // the input is idle, or up to a slot's end).
    std::chrono::steady_clock::time_point first_steady{};
    double first_wall = 0;
    int64_t held = 0;
    frame_warnings warnings{stilvar_report()};
    // --rotate: each image turned before it is added, the first one's turned
    // size the movie's; an image that cannot be turned exactly to it is left
    // out with a line.
    frame_turner turner;
    std::vector<unsigned char> turned;
    const unsigned char *added_data = nullptr; // the bytes of the image last added
    size_t added_size = 0;
    bool left_out = false; // the image last given could not be turned to the movie's size
    capped_lines not_turned{"images left out"};
    // --subtitles: the capture time of each image, in a .srt beside each
    // movie, streamed as the images come.
    subtitle_stream subtitles;
    std::chrono::steady_clock::time_point subtitles_flushed{};

    recorder(const options &opt, const char *output, int rate)
        : opt(opt), output(output), rate(rate), segmented(opt.segment > 0 || opt.segment_size > 0),
          sync(std::chrono::seconds(opt.sync)), turner(opt.rotate)
    {
        rules.keep = opt.keep;
        rules.keep_for = opt.keep_for;
        rules.keep_free = opt.keep_free;
        subtitles.rate = rate;
    }

    // The segments' settings, before the first image: false after saying why.
    bool prepare(bool from_stdin)
    {
        const std::string beside = subtitle_name(output); // the movie's subtitles would replace the stream read
        if (opt.subtitles && !segmented && from_stdin && output_is_stdin(beside.c_str())) {
            say("Subtitles file %s is the standard input\n", beside.c_str());
            return false;
        }
        if (!segmented) {
            say_sync_left_to_system();
            return true;
        }
#ifdef _WIN32
        say("%s: %s\n", opt.segment > 0 ? "--segment" : "--segment-size", rec::not_available());
        return false;
#else
        std::string reason;
        if (!rec::make_pattern(output, pattern, reason)) {
            say_line(reason.c_str());
            return false;
        }
        limit = rec::segment_size_limit(opt.segment_size, rec::on_fat(pattern.folder));
        if (opt.on_segment != nullptr)
            hook = std::make_unique<rec::segment_hook>(opt.on_segment);
        say_sync_left_to_system();
        return true;
#endif
    }

    void say_sync_left_to_system()
    {
        if (opt.sync > 0 && sync.follow("") == ENOSYS && opt.sync_given)
            say("--sync: %s; the system writes the data in its own time\n", rec::not_available());
    }

    bool begin(const unsigned char *data, size_t size, const char *name) override
    {
        jpeg_header h = probe_jpeg(data, size);
        if (h.kind != jpeg_kind::ok || h.width == 0 || h.height == 0) {
            progress_end();
            say_line("Cannot find width/height of jpeg");
            if (h.kind == jpeg_kind::ok)
                say("%s: its frame header gives a size of %dx%d\n", name, int(h.width), int(h.height));
            else
                say("%s: %s\n", name, jpeg_failure(h.kind));
            refused = true;
            return false;
        }
        width = h.width;
        height = h.height;
        if (turner.setting.given) {
            turn_result t = turner.apply(data, size, &turned, &width, &height);
            if (t == turn_result::not_whole || t == turn_result::failed) {
                progress_end();
                if (t == turn_result::not_whole)
                    say("%s: %dx%d is not whole blocks for its turn, which would not be exact; --trim drops the "
                        "partial edge blocks\n",
                        name, int(h.width), int(h.height));
                else
                    say("Cannot turn %s: %s\n", name, turner.error.c_str());
                refused = true;
                return false;
            }
        }
        first_steady = std::chrono::steady_clock::now();
        first_wall = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        return true;
    }

    // The frame whose time is the wall clock's t (seconds since 1970).
    int64_t frame_at(double t) const
    {
        return std::llround((t - first_wall) * rate);
    }

    // --clock: held frames up to frame end (not included), into the open
    // movie. False once the writing failed.
    bool hold_until(int64_t end)
    {
        for (; m && total < end && total < opt.frames; ++held)
            if (!add_turned(nullptr, 0))
                return false;
        return true;
    }

    // Opens the movie of a recording, or the segment that begins now.
    bool open_movie()
    {
        const time_t now = std::time(nullptr);
        if (segmented) {
            open_slot = opt.segment > 0 ? rec::slot_of(now, opt.segment) : rec::slot{now, now};
            if (opt.segment == 0)
                open_slot.end = std::numeric_limits<time_t>::max();
            const time_t start = opt.segment > 0 ? open_slot.start : now;
            int counter = start == last_start ? last_counter + 1 : 1;
            if (int reason = rec::create_segment(pattern, start, path, counter); reason != 0) {
                progress_end();
                say_line("Couldn't open AVI for writing");
                print_reason((pattern.prefix + rec::fill_name(pattern, start)).c_str(), reason);
                return false;
            }
            last_start = start;
            last_counter = counter;
        } else {
            path = output;
        }
        m = std::make_unique<movie>(movie{path.c_str(), width, height, rate});
        m->closed = [this] { finish_sync(); };
        if (!m->open()) {
            m.reset();
            if (segmented)
                remove_empty_segment();
            return false;
        }
        bytes = 4096 + 12;
        frames = 0;
        if (opt.subtitles)
            subtitles.begin(path);
        if (int reason = sync.follow(path); reason != 0 && reason != ENOSYS) {
            say("Cannot sync %s\n", path.c_str());
            print_reason(path.c_str(), reason);
        }
        return true;
    }

    void remove_empty_segment()
    {
        remove_file(path.c_str());
        rec::sync_folder(pattern.folder);
    }

    // The closed movie's last data on the disk, before it is named done.
    void finish_sync()
    {
        if (int reason = sync.final_sync(); reason != 0 && reason != ENOSYS) {
            say("Cannot sync %s\n", path.c_str());
            print_reason(path.c_str(), reason);
        }
        sync.follow("");
    }

    // The open movie's subtitles to its end, before the movie closes (which
    // may end the process).
    void finish_subtitles()
    {
        if (opt.subtitles && !subtitles.finish(frames))
            status = 1;
    }

    // Closes the open segment, cleans up and hands it to the program.
    // False when the recording is to end (a failure, or a disk that stays
    // full).
    bool close_segment(int run_status, const std::string &more = "")
    {
        progress_end();
        finish_subtitles();
        const int closed = m->close(run_status, more, false);
        m.reset();
        ++segments;
        if (closed != 0)
            status = 1;
        if (opt.subtitles)
            subtitles.say_written();
        bool go_on = closed == 0;
        if (rules.keep > 0 || rules.keep_for > 0 || rules.keep_free > 0) {
            rec::cleanup_report cleaned = rec::clean_up(pattern, rules, "", std::time(nullptr));
            for (const std::string &line : cleaned.lines)
                say("%s\n", line.c_str());
            for (const std::string &gone : cleaned.deleted) {
                const std::string beside = subtitle_name(gone); // a segment's subtitles go with it
                if (!remove_file(beside.c_str()) && errno != ENOENT)
                    say("Cannot delete %s: %s\n", beside.c_str(), std::strerror(errno));
            }
            if (cleaned.out_of_space) {
                status = 1;
                go_on = false;
            }
        }
        if (hook)
            for (const std::string &line : hook->submit(path))
                say("%s\n", line.c_str());
        return go_on;
    }

    bool add(const void *data, int32_t size) override
    {
        if (opt.subtitles && data != nullptr) {
            const int64_t arrived = 1000 * std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count(); // to the millisecond, as a clock is read
            if (!add_image(data, size))
                return false;
            if (!left_out && m) // a cue for each image in the movie; held frames stay under the one before
                subtitles.cue(frames - 1,
                              live_capture_time(static_cast<const unsigned char *>(data), size_t(size), arrived));
            return true;
        }
        return add_image(data, size);
    }

    bool add_image(const void *data, int32_t size)
    {
        added_data = static_cast<const unsigned char *>(data);
        added_size = size_t(size);
        left_out = false;
        if (data != nullptr && turner.setting.given) {
            int32_t w = 0, h = 0;
            turn_result t = turner.apply(added_data, added_size, &turned, &w, &h);
            if (t == turn_result::not_whole || (t != turn_result::failed && (w != width || h != height))) {
                left_out = true; // said with its name, once the loop names it
                return true;
            }
            if (t == turn_result::turned) {
                added_data = turned.data();
                added_size = turned.size();
            }
        }
        return add_turned(added_data, int32_t(added_size));
    }

    // Adds an image as it goes into the movie (turned where it is to be), or
    // a held frame: into the open segment, or the one it begins.
    bool add_turned(const void *data, int32_t size)
    {
        if (!m && opt.clock && opt.segment > 0 && data == nullptr &&
            first_wall + double(total) / rate < double(rec::slot_of(std::time(nullptr), opt.segment).start)) {
            ++total; // a held frame of a slot no image came in: in no segment
            return true;
        }
        if (m && segmented && data != nullptr && limit > 0 && frames > 0 &&
            bytes + chunk_bytes(size) + closing_bytes(frames + 1, bytes) > limit && !close_segment(0))
            return false;
        if (!m && !open_movie()) {
            refused = total == 0;
            status = 1;
            return false;
        }
        if (!m->add(data, size))
            return false;
        bytes += chunk_bytes(size);
        ++frames;
        ++total;
        sync.written();
        return true;
    }
    int64_t added() const override
    {
        return total;
    }
    void image_added(const char *name, const unsigned char *, size_t, int64_t index, int64_t image_bytes) override
    {
        if (left_out) {
            std::string line = name;
            line[0] = char(line[0] & ~0x20); // "Image N of the stream"
            if (not_turned.take())
                say("%s cannot be turned exactly to %dx%d; left out\n", line.c_str(), int(width), int(height));
            return;
        }
        warnings.check(name, added_data, added_size, width, height);
        if (index % 1000 == 0)
            note_frames_so_far(index);
        progress_update(index + 1, image_bytes);
    }
    bool tick() override
    {
        if (opt.subtitles && std::chrono::steady_clock::now() - subtitles_flushed >= std::chrono::milliseconds(250)) {
            subtitles.flush(); // as often as the writer flushes the movie
            subtitles_flushed = std::chrono::steady_clock::now();
        }
        if (hook)
            for (const std::string &line : hook->poll())
                say("%s\n", line.c_str());
        const time_t now = std::time(nullptr);
        const bool slot_over = m && segmented && opt.segment > 0 && rec::slot_over(open_slot, now);
        if (opt.clock && m) {
            // the frame times that no image to come can take: held now, so
            // that the writer's quarter-second flush goes on while idle
            const double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - first_steady).count();
            int64_t end = std::llround(since * rate);
            if (slot_over && now >= open_slot.end)
                end = std::min(end, frame_at(double(open_slot.end))); // the segment ends on its slot's end
            if (!hold_until(end))
                return false;
        }
        if (slot_over)
            return close_segment(0);
        return true;
    }
};

} // namespace

int record_stream(const options &opt, const char *output, int rate, image_source *camera)
{
    if (camera == nullptr)
        prepare_standard_input();
    jpeg_stream input(read_input, nullptr, size_t(MAX_FRAME_SIZE), stop_reading);
    split_source standard_input(input);
    recorder sink(opt, output, rate);
    if (!sink.prepare(camera == nullptr))
        return 1;
    progress_begin(-1, rate);
    if (camera == nullptr && stdin_is_terminal())
        say_line("Reading JPEG images from the terminal; Ctrl-D ends");
    recording_result r = record_images(camera != nullptr ? *camera : standard_input, {rate, opt.clock, opt.frames},
                                       sink, stilvar_report());
    if (sink.refused)
        return 1;
    progress_end();
    sink.warnings.finish();
    sink.not_turned.finish(stilvar_report());
    const char *nothing = camera != nullptr ? "No image from the camera" : "No image in standard input";
    std::string more;
    if (opt.clock)
        more = " (" + std::to_string(r.empty + sink.held) + " empty frames, " + std::to_string(r.dropped) +
               " images dropped)";
    if (!sink.segmented) {
        if (!sink.m) {
            if (interrupted() && !interrupted_by_ctrl_c())
                end_interrupted();
            if (r.status == 0)
                say_line(nothing);
            return 1;
        }
        sink.finish_subtitles();
        int closed = sink.m->close(r.status, more, !interrupted_by_ctrl_c());
        if (opt.subtitles)
            sink.subtitles.say_written();
        return closed == 0 && sink.status != 0 ? 1 : closed; // subtitles that could not be written
    }
    int status = r.status != 0 || sink.status != 0 ? 1 : 0;
    if (sink.m && !sink.close_segment(r.status, more))
        status = 1;
    if (sink.hook)
        for (const std::string &line : sink.hook->finish(std::chrono::seconds(30)))
            say("%s\n", line.c_str());
    if (sink.total == 0 && sink.segments == 0) {
        if (interrupted() && !interrupted_by_ctrl_c())
            end_interrupted();
        if (r.status == 0 && sink.status == 0)
            say_line(nothing);
        return 1;
    }
    if (interrupted() && !interrupted_by_ctrl_c()) {
        say("Interrupted: %lld frames in %lld segments\n", (long long)sink.total, (long long)sink.segments);
        std::fflush(stdout);
        end_by_interrupt();
    }
    return status;
}
