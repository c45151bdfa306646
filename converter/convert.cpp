// Converting frame files: the first is probed for the size, then each is
// read whole and added in order.
#include "convert.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frame_warnings.h"
#include "lossless_turn.h"
#include "input_name.h"
#include "input_pattern.h"
#include "interrupt.h"
#include "messages.h"
#include "movie.h"
#include "read_ahead.h"
#include "report.h"
#include "subtitles.h"
#include "time_of_day.h"
#include "timeline.h"

namespace {

// A file's bytes, whole; false where it cannot be read.
bool read_whole_file(const char *name, std::vector<unsigned char> *data)
{
    int fd = -1;
    int64_t size = 0;
    file_id id;
    if (open_frame(name, &fd, &size, &id) != open_result::opened)
        return false;
    data->resize(size_t(size));
    size_t got = 0;
    // One read may bring less than was asked for, so reading goes on until the size found at
    // opening is reached; an end of file or an error leaves the loop early.
    while (got < data->size()) {
        int64_t n = read_frame(fd, data->data() + got, data->size() - got);
        if (n <= 0)
            break;
        got += size_t(n);
    }
    close_frame(fd);
    // Cut to what was really read. A file that shrank after it was opened then gives false, and
    // one that grew is read up to its old size.
    data->resize(got);
    return got == size_t(size);
}

// The first frame as --rotate turns it, which gives the movie its size: 0,
// or the status to end with, the reason said.
int turned_size(frame_turner &turner, const char *name, jpeg_header *header)
{
    std::vector<unsigned char> data, turned;
    if (!read_whole_file(name, &data)) {
        say("Cannot read jpeg %s\n", name);
        return 1;
    }
    int32_t width = 0, height = 0;
    switch (turner.apply(data.data(), data.size(), &turned, &width, &height)) {
    // An unchanged frame is a success too: apply reports the size either way, and it replaces the
    // probed one, as a quarter turn swaps width and height.
    case turn_result::unchanged:
    case turn_result::turned:
        header->width = width;
        header->height = height;
        return 0;
    case turn_result::not_whole:
        say("%s: %dx%d is not whole blocks for its turn, which would not be exact; --trim drops the partial edge "
            "blocks\n",
            name, int(header->width), int(header->height));
        return 1;
    case turn_result::failed:
        // Leaves the switch for the message shared below, which carries the turner's own reason.
        break;
    }
    say("Cannot turn %s: %s\n", name, turner.error.c_str());
    return 1;
}

// Every later frame's head, before the movie is begun: the first whose turn
// would not be exact ends the run, naming --trim. 0, or the status to end
// with. A frame that cannot be opened or probed is left to the run, which
// says why.
int turns_are_exact(const frame_turner &turner, const frame_sequence &frames, int64_t count)
{
    char name[NAME_BUFFER_SIZE];
    // Starts at 1 because turned_size has already turned frame 0 in full.
    for (int64_t i = 1; i < count; ++i) {
        if (interrupted())
            end_interrupted();
        int fd = -1;
        int64_t size = 0;
        file_id id;
        // Held numbers have no file behind them. They are skipped along with names that cannot be
        // made or opened, so that this pass reports inexact turns and nothing else.
        if (frames.held(i) || !frames.name(i, name) || open_frame(name, &fd, &size, &id) != open_result::opened)
            continue;
        int32_t width = 0, height = 0;
        // The turner pulls the bytes it wants through this callback, so the frame is not read
        // whole here. fd is captured by value and must stay open until check_head returns.
        turn_result t = turner.check_head(
            [fd](uint8_t *buffer, size_t length) { return read_frame(fd, buffer, length); }, &width, &height);
        close_frame(fd);
        if (t == turn_result::not_whole) {
            say("%s: %dx%d is not whole blocks for its turn, which would not be exact; --trim drops the partial edge "
                "blocks\n",
                name, int(width), int(height));
            return 1;
        }
    }
    return 0;
}

} // namespace

// Works in two stages. Up to m.open() the first frame is opened, probed and, with --rotate, turned
// to fix the movie's size, and a failure there returns before a movie is opened. After it,
// problems set status and leave the loop, so that the read-ahead, the warnings, the timeline and
// the movie are still finished in order below. times is either empty or holds one entry for each
// frame index.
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
        // errno is saved first, since printing the message may change it before print_reason uses
        // it.
        int reason = errno;
        say("Cannot open jpeg %s\n", name);
        if (first == open_result::failed) {
            print_reason(name, reason);
            return 1;
        }
        // The hints are about a numbered pattern and its start, so a list, a glob or a name
        // without a conversion gets none.
        if (pattern != nullptr && !a.glob && a.check.has_conversion) {
            print_first_frame_hints(stilvar_report(), pattern, start);
        }
        return 1;
    }
    // Starts out as a failure, so a first name that is no regular file, or has no stream, fails
    // the size check below without being probed.
    jpeg_header header = {jpeg_kind::no_frame_header, 0, 0};
    if (first == open_result::opened) {
        if (std::FILE *stream = frame_stream(fd)) {
            header = probe_jpeg(stream);
            std::fclose(stream);
        }
    }
    // A header can parse and still give a zero side, which is why the messages below tell that
    // case from a failed probe.
    if (header.kind != jpeg_kind::ok || header.width == 0 || header.height == 0) {
        say_line("Cannot find width/height of jpeg");
        if (header.kind == jpeg_kind::ok)
            say("%s: its frame header gives a size of %dx%d\n", name, int(header.width), int(header.height));
        else
            say("%s: %s\n", name, first == open_result::opened ? jpeg_failure(header.kind) : "not a regular file");
        if (is_folder(name) && !a.folder)
            say("%s is a folder; give a pattern of the files in it, such as %s/IMG_%%04d.JPG\n", name, name);
        else if (first == open_result::opened && is_avi_file(name))
            say_line("To join or cut movies: rivlet make OUT.avi MOVIE.avi ...");
        return 1;
    }
    frame_turner turner(opt.rotate);
    if (opt.rotate.given && turned_size(turner, name, &header) != 0)
        return 1;
    // With --trim every turn is made; a run on the timeline may take any frame, others the first --frames.
    const int64_t taken = opt.speed > 0 ? count : std::min(count, opt.frames);
    // Without --trim an inexact turn is found before the movie is begun, not halfway through it.
    if (opt.rotate.given && !opt.rotate.trim && turns_are_exact(turner, frames, taken) != 0)
        return 1;
    // A last look for an interrupt before the movie is opened.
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
    // Handed to read_frame_file again for each frame and released once with std::free after the
    // loop, so its memory must come from malloc or realloc.
    unsigned char *buffer = nullptr;
    size_t buffer_size = 0;
    int64_t bytes = 0;
    const bool timed = opt.time.count > 0;
    // Made even when no speed is given, with 1 in its place: timed runs still report their times
    // to it and take its step for frames without one.
    timeline line(a.rate, opt.speed > 0 ? opt.speed : 1);
    const bool on_timeline = opt.speed > 0;
    int64_t last_time = 0;
    bool have_time = false;
    std::vector<unsigned char> turned;
    capped_lines not_turned{"frames left out"};
    std::vector<subtitle_cue> cues;
    progress_begin(count);
    // i counts the input frames and m.added the movie's. They drift apart when frames are dropped
    // or empty ones are put in, and --frames limits the movie's count.
    for (int64_t i = 0; i < count && !interrupted() && m.added < opt.frames; ++i) {
        size_t size = 0;
        // Starts as gone, so a name that cannot be made ends the run in the same way as a frame
        // that is not there.
        frame_result r = frame_result::gone;
        bool placed = true;
        if (frames.held(i)) {
            if (on_timeline)
                continue; // the timeline holds the frames that are not there
            // An empty frame keeps the missing number's place, so the frames after it stay at
            // their time.
            r = m.add(nullptr, 0) ? frame_result::read : frame_result::write_failed; // keeps the timing
            ++held;
        } else if (frames.name(i, name)) {
            r = read_frame_file(ahead, i, name, buffer, buffer_size, &size);
            // data is what the movie stores and buffer is the file as read. Turning moves only
            // data; the capture times below are still read from the original bytes.
            const unsigned char *data = buffer;
            size_t data_size = size;
            if (r == frame_result::read && opt.rotate.given) {
                int32_t w = 0, h = 0;
                turn_result t = turner.apply(buffer, size, &turned, &w, &h);
                if (t == turn_result::turned) {
                    data = turned.data();
                    data_size = turned.size();
                } else if (t == turn_result::not_whole) {
                    if (not_turned.take())
                        say("Frame %s cannot be turned exactly (%dx%d is not whole blocks for its turn); left out\n",
                            name, int(w), int(h));
                    // A frame left out here never reaches the timeline or the subtitles, and the
                    // run goes on.
                    continue;
                } else if (t == turn_result::failed && not_turned.take()) {
                    say("Frame %s cannot be turned (%s); stored as it is\n", name, turner.error.c_str());
                }
            }
            int64_t clock_time = 0;
            const bool has_cue = r == frame_result::read && opt.subtitles &&
                                 camera_clock_time(opt.time, name, buffer, size, &clock_time);
            if (r == frame_result::read && timed) {
                int64_t t = 0;
                // When times were gathered beforehand they are looked up by index; otherwise the
                // frame's own bytes and name are asked, and a frame without a time is noted.
                bool known = !times.empty();
                if (known)
                    t = times[size_t(i)];
                else if (!(known = capture_time(opt.time, name, buffer, size, &t, untimed)))
                    untimed.say(name);
                if (known)
                    line.taken(t);
                // A frame without a time is taken to follow the last one by one step. The guess
                // comes after line.taken, so the timeline is told only of times that were found.
                // Before the first known time there is nothing to build on, and the frame stays
                // untimed.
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
                    // If place returns 2, two empty frames are added, before reaches 0 and the
                    // frame itself follows. A negative result skips the loop and leaves before
                    // non-zero, so the frame is dropped, as it is when --frames or a failed write
                    // stops the filling early.
                    for (; before > 0 && m.added < opt.frames && !m.failed(); --before)
                        m.add(nullptr, 0); // no frame was taken then
                    placed = before == 0 && m.added < opt.frames;
                }
            }
            // the one way a frame goes to the movie, which counts it
            if (r == frame_result::read && placed && !m.failed() && !m.add(data, int32_t(data_size)))
                r = frame_result::write_failed;
            // Catches a write that failed while the empty frames were added, where the results of
            // add are not looked at.
            if (r == frame_result::read && m.failed())
                r = frame_result::write_failed;
            // m.added already counts this frame, so its index in the movie is one less. Taking i
            // instead would shift the cues after any dropped or empty frame.
            if (r == frame_result::read && placed && has_cue)
                cues.push_back({m.added - 1, clock_time});
            if (r == frame_result::read && placed)
                warnings.check(name, data, data_size, m.width, m.height);
        }
        if (r == frame_result::write_failed) {
            status = 1; // the closing says why
            break;
        }
        // status stays 0: an interrupt is no error here, and the movie is closed with the frames
        // it has.
        if (r == frame_result::interrupted)
            break;
        // A numbered sequence may simply end at a missing frame, but a name that was listed means
        // a frame was lost, and the run fails.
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
        // A dropped frame counts neither in the bytes nor in the progress.
        if (!placed)
            continue;
        // Counts the bytes read from the file, not the turned ones; a held frame adds 0.
        bytes += int64_t(size);
        if (i % 1000 == 0)
            note_frames_so_far(i);
        progress_update(m.added, bytes);
    }
    ahead.finish(); // no read in flight once the movie is closed
    progress_end();
    std::free(buffer);
    warnings.finish();
    not_turned.finish(stilvar_report());
    untimed.finish();
    line.finish();
    std::string more = held > 0 ? " (" + std::to_string(held) + " missing frames held)" : std::string();
    if (on_timeline)
        more =
            " (" + std::to_string(line.empty) + " empty frames, " + std::to_string(line.dropped) + " frames dropped)";
    // close gets the status so far and returns the final one, so a failure while closing is not
    // lost.
    status = m.close(status, more, true);
    // Written once the movie has closed well. A failure here changes the status, but the movie is
    // already finished.
    if (status == 0 && opt.subtitles && !write_subtitles(output, cues, a.rate, m.added))
        status = 1;
    return status;
}
