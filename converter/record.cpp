// Recording a live stream: the JPEG images of standard input, in the order
// they come.
#include "record.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "frame_files.h"
#include "interrupt.h"
#include "jpeg_stream.h"
#include "messages.h"
#include "movie.h"
#include "read_ahead.h"
#include "report.h"

namespace {

int64_t read_input(void *, unsigned char *buffer, size_t length)
{
    return read_standard_input(buffer, length);
}

bool stop_reading(void *)
{
    return interrupted();
}

} // namespace

// The movie is opened at the first image, which sets its size, so m.writer stays null until then.
// Later failures only set status and more, so that the frames already added still reach m.close.
int record_stream(const options &opt, const char *output, int rate)
{
    prepare_standard_input();
    jpeg_stream input(read_input, nullptr, size_t(MAX_FRAME_SIZE), stop_reading);
    movie m{output, 0, 0, rate};
    frame_warnings warnings;
    int64_t empty = 0, dropped = 0, next_slot = 0, bytes = 0;
    std::chrono::steady_clock::time_point first_arrival;
    int status = 0;
    char name[64];
    progress_begin(-1);
    if (stdin_is_terminal())
        say_line("Reading JPEG images from the terminal; Ctrl-D ends");
    // The frame limit counts empty frames as well, since they raise m.added too.
    for (bool more = true; more && m.added < opt.frames && !interrupted();) {
        stream_item it = input.next();
        std::snprintf(name, sizeof name, "image %lld of the stream", (long long)it.number);
        switch (it.event) {
        case stream_event::image: {
            // Taken before the movie is opened, so the time that takes does not shift the first
            // image, which lands on slot 0.
            auto now = std::chrono::steady_clock::now();
            if (m.writer == nullptr) {
                jpeg_header h = probe_jpeg(it.data, it.size);
                if (h.kind != jpeg_kind::ok || h.width == 0 || h.height == 0) {
                    // This return skips the progress_end after the loop, so it is called here.
                    progress_end();
                    say_line("Cannot find width/height of jpeg");
                    if (h.kind == jpeg_kind::ok)
                        say("%s: its frame header gives a size of %dx%d\n", name, int(h.width), int(h.height));
                    else
                        say("%s: %s\n", name, probe_failure(h.kind));
                    return 1;
                }
                m.width = h.width;
                m.height = h.height;
                if (!m.open())
                    return 1;
                first_arrival = now;
            }
            if (opt.clock) {
                double since = std::chrono::duration<double>(now - first_arrival).count();
                // At rate 25 an image 0.13 s after the first gives 3.25, so slot 3. If next_slot
                // is 1, slots 1 and 2 become empty frames and next_slot ends at 4; another image
                // at 0.135 s gives 3 again and is dropped.
                int64_t slot = std::llround(since * rate); // the nearest frame time
                if (slot < next_slot) {
                    ++dropped; // its frame time is taken
                    break;
                }
                // A failed add leaves the loop before the increments run, so only empty frames
                // that were added are counted.
                for (; next_slot < slot && m.added < opt.frames; ++next_slot, ++empty, ++m.added)
                    if (!m.add(nullptr, 0))
                        break;
                // The break above leaves only the inner loop, so the failure has to be looked for
                // again here.
                if (m.failed()) {
                    status = 1; // the closing says why
                    more = false;
                    break;
                }
                // The empty frames alone may have reached the limit; this image is then left out
                // without counting as dropped.
                if (m.added >= opt.frames)
                    break;
                ++next_slot;
            }
            if (!m.add(it.data, int32_t(it.size))) {
                status = 1;
                more = false;
                break;
            }
            // Only warns: the image is already in the movie, whatever its size or kind.
            warnings.check(name, it.data, it.size, m.width, m.height);
            if (m.added % 1000 == 0)
                note("%lld frames so far...\n", (long long)m.added);
            ++m.added;
            bytes += int64_t(it.size);
            progress_update(m.added, bytes);
            break;
        }
        // The stream goes on after this one, unlike the cases below, which all end the loop.
        case stream_event::dropped:
            say("Image %lld of the stream is incomplete; %lld bytes dropped\n", (long long)it.number,
                (long long)it.size);
            break;
        // Status stays 0: a recording cut off in the middle of an image still counts as a success.
        case stream_event::incomplete_last:
            say("The last image is incomplete; %lld bytes dropped\n", (long long)it.size);
            more = false;
            break;
        case stream_event::too_large:
        case stream_event::no_memory:
            say_too_large(name, it.event == stream_event::too_large, m.added);
            status = 1;
            more = false;
            break;
        case stream_event::read_error:
            say_line("Cannot read standard input");
            print_reason("standard input", it.error);
            status = 1;
            more = false;
            break;
        case stream_event::interrupted: // Ctrl-C ends a recording as the end of the stream does
        case stream_event::end:
            more = false;
            break;
        }
    }
    progress_end();
    warnings.finish();
    // No image was recorded. Ctrl-C is treated like an empty stream, while another interrupt ends
    // the run inside end_interrupted, which does not return. With status 1 the reason was printed
    // in the loop, so no second line is added.
    if (m.writer == nullptr) {
        if (interrupted() && !interrupted_by_ctrl_c())
            end_interrupted();
        if (status == 0)
            say_line("No image in standard input");
        return 1;
    }
    std::string more;
    if (opt.clock)
        more = " (" + std::to_string(empty) + " empty frames, " + std::to_string(dropped) + " images dropped)";
    // Ctrl-C is a normal end for a live recording, so close is told of it apart from the status.
    return m.close(status, more, !interrupted_by_ctrl_c());
}
