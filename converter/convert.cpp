// Converting frame files: the first is probed for the size, then each is
// read whole and added in order.
#include "convert.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frame_warnings.h"
#include "input_name.h"
#include "input_pattern.h"
#include "interrupt.h"
#include "messages.h"
#include "movie.h"
#include "read_ahead.h"
#include "report.h"
#include "timeline.h"

int convert_files(const run_args &a, const frame_sequence &frames, int64_t count, int start,
                  const std::vector<int64_t> &times, untimed_frames &untimed)
{
    const options &opt = a.opt;
    const char *output = a.output, *pattern = a.pattern;
    char name[NAME_BUFFER_SIZE];
    int fd = -1;
    int64_t first_size = 0;
    file_id first_id;
    open_result first = frames.name(0, name) ? open_frame(name, &fd, &first_size, &first_id) : open_result::missing;
    if (first == open_result::missing || first == open_result::failed) {
        int reason = errno;
        say("Cannot open jpeg %s\n", name);
        if (first == open_result::failed) {
            print_reason(name, reason);
            return 1;
        }
        if (pattern != nullptr && !a.glob && a.check.has_conversion) {
            print_first_frame_hints(stilvar_report(), pattern, start);
        }
        return 1;
    }
    jpeg_header header = {jpeg_kind::no_frame_header, 0, 0};
    if (first == open_result::opened) {
        if (std::FILE *stream = frame_stream(fd)) {
            header = probe_jpeg(stream);
            std::fclose(stream);
        }
    }
    if (header.kind != jpeg_kind::ok || header.width == 0 || header.height == 0) {
        say_line("Cannot find width/height of jpeg");
        if (header.kind == jpeg_kind::ok)
            say("%s: its frame header gives a size of %dx%d\n", name, int(header.width), int(header.height));
        else
            say("%s: %s\n", name, first == open_result::opened ? probe_failure(header.kind) : "not a regular file");
        if (is_folder(name) && !a.folder)
            say("%s is a folder; give a pattern of the files in it, such as %s/IMG_%%04d.JPG\n", name, name);
        else if (first == open_result::opened && is_avi_file(name))
            say_line("To join or cut movies: rivlet make OUT.avi MOVIE.avi ...");
        return 1;
    }
    if (interrupted())
        end_interrupted();
    movie m{output, header.width, header.height, a.rate};
    m.beside = true;
    m.frames = &frames;
    m.frame_count = count;
    if (!m.open())
        return 1;
    int status = 0;
    int64_t held = 0;
    frame_warnings warnings{stilvar_report()};
    read_ahead ahead(frames, count, opt.read_ahead, opt.read_ahead_given);
    // Beside the old movie, each frame is checked against it as it is opened.
    if (!m.partial.empty())
        ahead.guarded = any_file_id(output, &ahead.output);
    unsigned char *buffer = nullptr;
    size_t buffer_size = 0;
    int64_t bytes = 0;
    const bool timed = opt.time.count > 0;
    timeline line(a.rate, opt.speed > 0 ? opt.speed : 1);
    const bool on_timeline = opt.speed > 0;
    int64_t last_time = 0;
    bool have_time = false;
    progress_begin(count);
    for (int64_t i = 0; i < count && !interrupted() && m.added < opt.frames; ++i) {
        size_t size = 0;
        frame_result r = frame_result::gone;
        bool placed = true;
        if (frames.held(i)) {
            if (on_timeline)
                continue; // the timeline holds the frames that are not there
            r = m.add(nullptr, 0) ? frame_result::read : frame_result::write_failed; // keeps the timing
            ++held;
        } else if (frames.name(i, name)) {
            r = read_frame_file(ahead, i, name, buffer, buffer_size, &size);
            if (r == frame_result::read && timed) {
                int64_t t = 0;
                bool known = !times.empty();
                if (known)
                    t = times[size_t(i)];
                else if (!(known = capture_time(opt.time, name, buffer, size, &t, untimed)))
                    untimed.say(name);
                if (known)
                    line.taken(t);
                if (!known && have_time) {
                    t = last_time + line.step();
                    known = true;
                }
                if (known) {
                    last_time = t;
                    have_time = true;
                }
                if (on_timeline) {
                    int64_t before = 0;
                    if (known)
                        before = line.place(name, t);
                    else
                        line.place_untimed();
                    for (; before > 0 && m.added < opt.frames && !m.failed(); --before)
                        m.add(nullptr, 0); // no frame was taken then
                    placed = before == 0 && m.added < opt.frames;
                }
            }
            // the one way a frame goes to the movie, which counts it
            if (r == frame_result::read && placed && !m.failed() && !m.add(buffer, int32_t(size)))
                r = frame_result::write_failed;
            if (r == frame_result::read && m.failed())
                r = frame_result::write_failed;
            if (r == frame_result::read && placed)
                warnings.check(name, buffer, size, m.width, m.height);
        }
        if (r == frame_result::write_failed) {
            status = 1; // the closing says why
            break;
        }
        if (r == frame_result::interrupted)
            break;
        if (r == frame_result::gone && frames.form == frame_sequence::kind::names) {
            // every listed or globbed frame was there when the frames were found
            file_id id;
            say("Cannot open jpeg %s\n", name);
            say("%s: %s\n", name, any_file_id(name, &id) ? "not a regular file" : std::strerror(ENOENT));
            status = 1;
            break;
        }
        if (r == frame_result::gone) // a numbered sequence ends at its first missing frame
            break;
        if (r == frame_result::is_output) {
            say_line("Output file is one of the input frames");
            status = 1;
            break;
        }
        if (r == frame_result::cannot_open) {
            int reason = errno;
            say("Cannot open jpeg %s\n", name);
            print_reason(name, reason);
            status = 1;
            break;
        }
        if (r == frame_result::read_error) {
            say("Cannot read jpeg %s\n", name);
            status = 1;
            break;
        }
        if (r == frame_result::too_large || r == frame_result::no_memory) {
            say_too_large(stilvar_report(), name, r == frame_result::too_large, i);
            status = 1;
            break;
        }
        if (!placed)
            continue;
        bytes += int64_t(size);
        if (i % 1000 == 0)
            note_frames_so_far(i);
        progress_update(m.added, bytes);
    }
    ahead.finish(); // no read in flight once the movie is closed
    progress_end();
    std::free(buffer);
    warnings.finish();
    untimed.finish();
    line.finish();
    std::string more = held > 0 ? " (" + std::to_string(held) + " missing frames held)" : std::string();
    if (on_timeline)
        more =
            " (" + std::to_string(line.empty) + " empty frames, " + std::to_string(line.dropped) + " frames dropped)";
    return m.close(status, more, true);
}
