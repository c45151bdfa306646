// Converting frame files: the first is probed for the size, then each is
// read whole and added in order.
#include "convert.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "input_pattern.h"
#include "interrupt.h"
#include "messages.h"
#include "movie.h"
#include "read_ahead.h"
#include "report.h"

int convert_files(const run_args &a, const frame_sequence &frames, int64_t count, int start)
{
    const options &opt = a.opt;
    const char *output = a.output, *pattern = a.pattern;
    char name[NAME_BUFFER_SIZE];
    int fd = -1;
    int64_t first_size = 0;
    file_id first_id;
    // A first frame without a name counts as missing, and nothing is opened for it.
    open_result first = frames.name(0, name) ? open_frame(name, &fd, &first_size, &first_id) : open_result::missing;
    if (first == open_result::missing || first == open_result::failed) {
        // Saved at once, because printing the message may change errno.
        int reason = errno;
        say("Cannot open jpeg %s\n", name);
        if (first == open_result::failed) {
            print_reason(name, reason);
            return 1;
        }
        if (pattern != nullptr && !a.glob && a.check.has_conversion) {
            print_first_frame_hints(pattern, start);
        }
        return 1;
    }
    jpeg_header header = {jpeg_kind::no_frame_header, 0, 0};
    if (first == open_result::opened) {
        // The stream owns fd, so closing it closes the frame as well; the loop below reads the
        // first frame again from its start.
        if (std::FILE *stream = frame_stream(fd)) {
            header = probe_jpeg(stream);
            std::fclose(stream);
        }
    }
    // A first frame that is not a regular file arrives here too: its header was never probed and
    // still says no_frame_header.
    if (header.kind != jpeg_kind::ok || header.width == 0 || header.height == 0) {
        say_line("Cannot find width/height of jpeg");
        if (header.kind == jpeg_kind::ok)
            say("%s: its frame header gives a size of %dx%d\n", name, int(header.width), int(header.height));
        else
            say("%s: %s\n", name, first == open_result::opened ? probe_failure(header.kind) : "not a regular file");
        if (is_folder(name))
            say("%s is a folder; give a pattern of the files in it, such as %s/IMG_%%04d.JPG\n", name, name);
        return 1;
    }
    // The last chance to stop before the output is opened.
    if (interrupted())
        end_interrupted();
    // The first frame fixes the movie's size; later frames are compared with it by warnings.check.
    movie m{output, header.width, header.height, a.rate};
    if (!m.open())
        return 1;
    int status = 0;
    int64_t held = 0;
    frame_warnings warnings;
    read_ahead ahead(frames, count, opt.read_ahead, opt.read_ahead_given);
    // Carried from frame to frame and released once with std::free after the loop, so its memory
    // must come from the malloc family.
    unsigned char *buffer = nullptr;
    size_t buffer_size = 0;
    int64_t bytes = 0;
    progress_begin(count);
    for (int64_t i = 0; i < count && !interrupted(); ++i) {
        size_t size = 0;
        // Stays gone when a frame is neither held nor has a name, which the checks below treat as
        // a missing frame.
        frame_result r = frame_result::gone;
        if (frames.held(i)) {
            // A held frame is added as an empty one. Its size stays 0, so it counts in m.added but
            // adds nothing to bytes.
            r = m.add(nullptr, 0) ? frame_result::added : frame_result::write_failed; // keeps the timing
            ++held;
        } else if (frames.name(i, name)) {
            r = add_frame_file(m.writer, ahead, i, name, buffer, buffer_size, &size);
            if (r == frame_result::added)
                warnings.check(name, buffer, size, m.width, m.height);
        }
        if (r == frame_result::write_failed) {
            status = 1; // the closing says why
            break;
        }
        // An interrupt leaves status at 0, and the movie is still closed below with the frames
        // added so far.
        if (r == frame_result::interrupted)
            break;
        if (r == frame_result::gone && frames.form == frame_sequence::kind::names) {
            // every listed or globbed frame was there when the frames were found
            file_id id;
            say("Cannot open jpeg %s\n", name);
            // The reason is looked up afresh: if the name still leads to something, that is no
            // regular file; otherwise the text for ENOENT is printed.
            say("%s: %s\n", name, any_file_id(name, &id) ? "not a regular file" : std::strerror(ENOENT));
            status = 1;
            break;
        }
        if (r == frame_result::gone) // a numbered sequence ends at its first missing frame
            break;
        if (r == frame_result::cannot_open) {
            // Taken before say can change errno, as with the first frame.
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
            say_too_large(name, r == frame_result::too_large, i);
            status = 1;
            break;
        }
        ++m.added;
        bytes += int64_t(size);
        if (i % 1000 == 0)
            note("%lld frames so far...\n", (long long)i);
        progress_update(m.added, bytes);
    }
    ahead.finish(); // no read in flight once the movie is closed
    progress_end();
    std::free(buffer);
    warnings.finish();
    // Errors inside the loop break instead of returning, so that the clean-up above and this close
    // still run. With three held frames the added text is " (3 missing frames held)"; with none it
    // is empty.
    return m.close(status, held > 0 ? " (" + std::to_string(held) + " missing frames held)" : std::string(), true);
}
