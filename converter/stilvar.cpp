// stilvar: turns a sequence of JPEG files into a Motion-JPEG AVI movie.
// Every file becomes one frame, byte for byte.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frame_files.h"
#include "frame_sequence.h"
#include "interrupt.h"
#include "jpeg_stream.h"
#include "messages.h"
#include "read_ahead.h"
#include "rivlet.h"
#include "stilvar.h"

namespace {

void print_banner()
{
    note_line("");
    note_line("stilvar: numbered JPEG files to a Motion-JPEG AVI movie");
    note_line("https://stilvar.example.org/");
    note_line("Version Date: 2011-Jan-30\n");
}

// Whether the existing output file is one of the frames counted, also
// through a hard or symbolic link.
bool output_is_a_frame(const char *output, const frame_sequence &frames, int64_t count)
{
    file_id out;
    if (!any_file_id(output, &out))
        return false;
    char name[NAME_BUFFER_SIZE];
    for (int64_t i = 0; i < count; ++i) {
        file_id in;
        if (frames.name(i, name) && any_file_id(name, &in) && same_file(in, out))
            return true;
    }
    return false;
}

// Whether output names the file that standard output is.
bool output_is_stdout(const char *output)
{
    file_id out, std_out;
    return any_file_id(output, &out) && stdout_file_id(&std_out) && same_file(out, std_out);
}

// What get_jpeg_dims found instead of a frame header, for the reason line.
const char *probe_failure(jpeg_kind kind)
{
    switch (kind) {
    case jpeg_kind::not_jpeg:
        return "not a JPEG file";
    case jpeg_kind::unsupported:
        return "a lossless or arithmetic-coded JPEG";
    default:
        return "no frame header";
    }
}

// Warnings about frames that are copied although players will not show them
// right: at most ten lines, then a count of the rest.
struct frame_warnings {
    int printed = 0;
    int more = 0;

    void check(const char *name, const unsigned char *data, size_t size, int32_t width, int32_t height)
    {
        jpeg_header h = probe_jpeg(data, size);
        if (h.kind == jpeg_kind::ok && h.width == width && h.height == height)
            return;
        if (printed == 10) {
            ++more;
            return;
        }
        ++printed;
        if (h.kind == jpeg_kind::unsupported)
            say("Frame %s is a lossless or arithmetic-coded JPEG\n", name);
        else if (h.kind != jpeg_kind::ok)
            say("Frame %s is not a JPEG file\n", name);
        else
            say("Frame %s is %dx%d; the movie is %dx%d\n", name, int(h.width), int(h.height), int(width), int(height));
    }

    void finish() const
    {
        if (more > 0)
            say("... and %d more frames with warnings\n", more);
    }
};

// Says what went wrong with a count of arguments other than the one needed.
void print_argument_mistake(int args, char **arg, int needed)
{
    for (int i = 1; i < args; ++i)
        if (arg[i][0] == '-' && arg[i][1] != '\0' && !(arg[i][1] >= '0' && arg[i][1] <= '9')) {
            say_line("Options go before the output file");
            return;
        }
    if (args > needed) {
        bool all_files = true;
        for (int i = 1; i < args - 1 && all_files; ++i) {
            file_id id;
            all_files = any_file_id(arg[i], &id);
        }
        if (all_files) {
            say("The shell expanded a pattern into %d names; put the pattern in quotes, as in "
                "'IMG_*.JPG' or 'IMG_%%04d.JPG'\n",
                args - 2);
            return;
        }
    }
    say_line(needed == 3 ? "Three arguments are needed" : "Two arguments are needed with --list");
}

// The line "NAME: REASON" after a failure.
void print_reason(const char *name, int error)
{
    say("%s: %s\n", name, error == EBUSY ? "another writer has it open" : std::strerror(error));
}

// Ends a run that an interrupt stopped before the movie was begun.
[[noreturn]] void end_interrupted()
{
    say_line("Interrupted");
    std::fflush(stdout);
    end_by_interrupt();
}

// The reason an open of a frame failed, for its reason line.
const char *open_failure(open_result r, int error)
{
    return r == open_result::not_regular ? "not a regular file"
                                         : std::strerror(r == open_result::missing ? ENOENT : error);
}

// The frames of a list file, each opened and checked before the movie is
// begun. Returns 0, or the status to end with.
int frames_from_list(const char *list, frame_sequence *frames)
{
    note_line("Scanning...");
    std::vector<list_entry> entries;
    int error = 0;
    if (!read_frame_list(list, &entries, &error)) {
        say("Cannot read the list %s\n", list);
        print_reason(list, error);
        return 1;
    }
    for (const list_entry &e : entries) {
        if (interrupted())
            end_interrupted();
        int fd = -1;
        int64_t size = 0;
        file_id id;
        open_result r = open_frame(e.name.c_str(), &fd, &size, &id);
        if (r == open_result::opened) {
            close_frame(fd);
            continue;
        }
        error = errno;
        say("Cannot open jpeg %s\n", e.name.c_str());
        say("%s:%d: %s\n", list, e.line, open_failure(r, error));
        return 1;
    }
    if (entries.empty()) {
        note_line("Found 0 frames");
        say("No frame names in the list %s\n", list);
        return 1;
    }
    frames->form = frame_sequence::kind::names;
    for (list_entry &e : entries)
        frames->files.push_back(std::move(e.name));
    frames->count = int64_t(frames->files.size());
    note("Found %lld frames\n", (long long)frames->count);
    return 0;
}

// The regular files a glob matches, in order. Returns 0, or the status.
int frames_from_glob(const char *glob, sort_order order, const char *output, frame_sequence *frames)
{
    note_line("Scanning...");
    frames->form = frame_sequence::kind::names;
    switch (expand_glob(glob, order, output, &frames->files)) {
    case glob_result::wildcard_in_folder:
        say("Wildcards may stand only in the last part of a glob: %s\n", glob);
        return 1;
    case glob_result::folder_unreadable: {
        int error = errno;
        say("Cannot open jpeg %s\n", glob);
        print_reason(glob, error);
        return 1;
    }
    case glob_result::ok:
        break;
    }
    frames->count = int64_t(frames->files.size());
    note("Found %lld frames\n", (long long)frames->count);
    if (frames->count == 0) {
        say("Cannot open jpeg %s\n", glob);
        say("%s: no file matches it\n", glob);
        return 1;
    }
    return 0;
}

// The numbers present from start on: one reading of the folder, or where
// that cannot be, a look-up of each name until this many numbers in a row
// are missing.
constexpr int LOOKUP_BOUND = 10000;

std::vector<int32_t> numbers_present(const char *pattern, int start)
{
    std::vector<int32_t> numbers;
    if (!numbers_in_folder(pattern, start, &numbers))
        numbers = numbers_by_lookup(pattern, start, LOOKUP_BOUND);
    return numbers;
}

// One line per gap in the numbers, at most ten, then a count of the rest.
void print_gaps(const frame_sequence &frames, bool held)
{
    const char *what = held ? "held as empty frames" : "skipped";
    int printed = 0, more = 0;
    char from[NAME_BUFFER_SIZE], to[NAME_BUFFER_SIZE];
    for (size_t k = 1; k < frames.present.size(); ++k) {
        int32_t a = frames.present[k - 1] + 1, b = frames.present[k] - 1;
        if (a > b)
            continue;
        if (printed == 10) {
            ++more;
            continue;
        }
        ++printed;
        if (!frame_name(from, frames.pattern, a) || !frame_name(to, frames.pattern, b))
            continue;
        if (a == b)
            say("Frame %s is missing; %s\n", from, what);
        else
            say("Frames %s to %s are missing; %s\n", from, to, what);
    }
    if (more > 0)
        say("... and %d more gaps\n", more);
}

// The frames of a numbered pattern from frame start on. Returns 0, or the
// status to end with.
int frames_from_pattern(const char *pattern, bool numbered, int start, gap_mode gaps, frame_sequence *frames)
{
    frames->pattern = pattern;
    frames->first = start;
    char name[NAME_BUFFER_SIZE];
    if (gaps == gap_mode::stop || !numbered) {
        int failure = 0;
        int count = count_frames(pattern, numbered, start, &failure, frames);
        if (interrupted())
            end_interrupted();
        frames->count = count;
        note("Found %d frames\n", count);
        if (failure != 0 && frame_name(name, pattern, start + count)) {
            say("Cannot open jpeg %s\n", name);
            print_reason(name, failure);
            return 1;
        }
        if (count > 0 && numbered && frames->found_after(int64_t(start) + count, 1000) >= 0 &&
            frame_name(name, pattern, start + count))
            say("Frame %s is missing; the movie ends before it\n", name);
        return 0;
    }
    note_line("Scanning...");
    frames->present = numbers_present(pattern, start);
    if (interrupted())
        end_interrupted();
    note("Found %lld frames\n", (long long)frames->present.size());
    if (frames->present.empty() || frames->present.front() != start)
        return 0; // frame start is missing: the caller says so
    frames->form = frame_sequence::kind::numbers;
    frames->hold = gaps == gap_mode::hold;
    frames->count = frames->hold ? int64_t(frames->present.back()) - start + 1 : int64_t(frames->present.size());
    print_gaps(*frames, frames->hold);
    return 0;
}

// The number of the first frame: start when given; otherwise 0, or the
// smallest number present when frame 0 is missing and that is 1 to 4.
int first_number(const char *pattern, bool numbered, const options &opt)
{
    char name[NAME_BUFFER_SIZE];
    if (opt.start_given || !numbered || !frame_name(name, pattern, 0) || look_up_frame(name) != open_result::missing)
        return opt.start;
    std::vector<int32_t> numbers;
    if (!numbers_in_folder(pattern, 1, &numbers) || numbers.empty() || numbers.front() > 4)
        return 0;
    note("Starting at frame %d (frame 0 was not found)\n", int(numbers.front()));
    return numbers.front();
}

// After "Cannot open jpeg" for a missing first frame: the first number
// found after it, however far.
void print_start_hint(const char *pattern, int start)
{
    std::vector<int32_t> numbers;
    int64_t found = -1;
    if (numbers_in_folder(pattern, start + 1, &numbers))
        found = numbers.empty() ? -1 : numbers.front();
    else
        found = next_frame_found(pattern, start, LOOKUP_BOUND);
    if (interrupted())
        end_interrupted();
    if (found >= 0)
        say("The first frame found is number %lld; use --start %lld\n", (long long)found, (long long)found);
}

// After "Cannot open jpeg" for a missing first frame: another zero padding
// of the same name that would find frames (IMG_%d.JPG where the files are
// IMG_0001.JPG).
void print_padding_hint(const char *pattern, int start)
{
    const char *conversion = std::strchr(pattern, '%');
    while (conversion != nullptr && conversion[1] == '%')
        conversion = std::strchr(conversion + 2, '%');
    if (conversion == nullptr)
        return;
    const char *type = conversion + 1 + std::strspn(conversion + 1, "-+ #0123456789.");
    if (*type != 'd' && *type != 'i' && *type != 'u')
        return;
    const std::string head(pattern, conversion), tail(type + 1);
    char name[NAME_BUFFER_SIZE];
    for (int width = 1; width <= 9; ++width) {
        std::string other = head + (width == 1 ? std::string("%d") : "%0" + std::to_string(width) + "d") + tail;
        if (other == pattern)
            continue;
        for (int n : {start, start + 1}) {
            if (frame_name(name, other.c_str(), n) && look_up_frame(name) != open_result::missing) {
                say("Did you mean %s?\n", other.c_str());
                return;
            }
        }
    }
}

// An option given for another kind of input; null when all fit.
const char *misfit_option(const options &opt, bool glob, bool stream, const char **input)
{
    *input = opt.list != nullptr ? "a list of frames"
             : glob              ? "a glob"
             : stream            ? "standard input"
                                 : "a numbered pattern";
    if (opt.list != nullptr || glob || stream) {
        const char *misfit = opt.start_given ? "--start" : opt.gaps_given ? "--gaps" : nullptr;
        if (misfit == nullptr && (opt.list != nullptr || glob))
            misfit = opt.clock ? "--clock" : nullptr;
        if (misfit == nullptr && stream)
            misfit = opt.sort_given ? "--sort" : nullptr;
        return misfit;
    }
    return opt.sort_given ? "--sort" : opt.clock ? "--clock" : nullptr;
}

// The command line and its arguments, as checks settle them.
struct run_args {
    options opt;
    const char *output = nullptr;
    const char *pattern = nullptr; // null for a list
    int rate = 0;
    pattern_check check = {true, false, true};
    bool glob = false;
    bool stream = false; // "-": standard input
};

// The movie being written: its writer, and what tells at the end whether
// its name still leads to it (removed or renamed while it was written).
struct movie {
    const char *output;
    int32_t width, height;
    int rate;
    rivl_writer *writer = nullptr;
    file_id written{};
    bool found = false;
    int64_t added = 0;

    // Creates the output; false after saying why.
    bool open()
    {
        note("Video width=%d height=%d\n", int(width), int(height));
        writer = rivl_open(output, width, height, "MJPG", rate, nullptr);
        if (writer == nullptr) {
            int reason = errno;
            say_line("Couldn't open AVI for writing");
            print_reason(output, reason);
            return false;
        }
        found = any_file_id(output, &written);
        return true;
    }

    // Closes the movie and says how the run ended: the status, unless an
    // interrupt ends the process here. more: added to the closing line.
    int close(int status, const std::string &more, bool interrupt_ends_process)
    {
        errno = 0;
        if (rivl_close(writer) != 0) {
            int reason = errno;
            say_line("Error writing AVI file");
            if (reason != 0)
                print_reason(output, reason);
            status = 1;
        } else {
            file_id now;
            if (!found || !any_file_id(output, &now) || !same_file(now, written)) {
                say_line("Error writing AVI file");
                say("%s: removed or renamed while it was written\n", output);
                status = 1;
            }
        }
        if (interrupted() && interrupt_ends_process) {
            say("Interrupted: %s holds the first %lld frames\n", output, (long long)added);
            std::fflush(stdout);
            end_by_interrupt();
        }
        if (status == 0)
            say("Wrote %lld frames of %dx%d at %d frames per second (%.2f seconds) to %s%s\n", (long long)added,
                int(width), int(height), rate, double(added) / rate, output, more.c_str());
        return status;
    }
};

// Checks an existing output against --force and --no-overwrite: 0, or the
// status to end with.
int check_existing_output(const options &opt, const char *output)
{
    existing_output existing = look_at_output(output);
    if (opt.no_overwrite && existing != existing_output::none) {
        say("%s exists; --no-overwrite keeps it\n", output);
        return 1;
    }
    if (!opt.force && existing == existing_output::other) {
        say("%s exists and is not an AVI movie; use --force to replace it\n", output);
        return 1;
    }
    return 0;
}

// A frame that cannot be added for its size ends the movie before it.
void say_too_large(const char *name, bool for_a_chunk, int64_t before)
{
    say("Frame %s is %s; the movie ends with the %lld frames before it\n", name,
        for_a_chunk ? "too large for one chunk" : "too large for memory", (long long)before);
}

int64_t read_input(void *, unsigned char *buffer, size_t length)
{
    return read_standard_input(buffer, length);
}

bool stop_reading(void *)
{
    return interrupted();
}

// Records the images of standard input, in the order they come. With
// --clock each image is placed at the frame of its arrival, counted from the
// first image: a frame time that no image reached is an empty frame, and an
// image whose frame time is taken already is dropped.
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
    for (bool more = true; more && m.added < opt.frames;) {
        stream_item it = input.next();
        std::snprintf(name, sizeof name, "image %lld of the stream", (long long)it.number);
        switch (it.event) {
        case stream_event::image: {
            auto now = std::chrono::steady_clock::now();
            if (m.writer == nullptr) {
                jpeg_header h = probe_jpeg(it.data, it.size);
                if (h.kind != jpeg_kind::ok || h.width == 0 || h.height == 0) {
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
                int64_t slot = std::llround(since * rate); // the nearest frame time
                if (slot < next_slot) {
                    ++dropped; // its frame time is taken
                    break;
                }
                for (; next_slot < slot && m.added < opt.frames; ++next_slot, ++empty, ++m.added)
                    rivl_add_frame(m.writer, nullptr, 0);
                if (m.added >= opt.frames)
                    break;
                ++next_slot;
            }
            rivl_add_frame(m.writer, it.data, int32_t(it.size));
            warnings.check(name, it.data, it.size, m.width, m.height);
            if (m.added % 1000 == 0)
                note("%lld frames so far...\n", (long long)m.added);
            ++m.added;
            bytes += int64_t(it.size);
            progress_update(m.added, bytes);
            break;
        }
        case stream_event::dropped:
            say("Image %lld of the stream is incomplete; %lld bytes dropped\n", (long long)it.number,
                (long long)it.size);
            break;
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
    return m.close(status, more, !interrupted_by_ctrl_c());
}

// Converts the frame files: the first is probed for the size, then every
// frame is read whole and added in order.
int convert_files(const run_args &a, const frame_sequence &frames, int64_t count, int start)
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
            print_start_hint(pattern, start);
            print_padding_hint(pattern, start);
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
        if (is_folder(name))
            say("%s is a folder; give a pattern of the files in it, such as %s/IMG_%%04d.JPG\n", name, name);
        return 1;
    }
    if (interrupted())
        end_interrupted();
    movie m{output, header.width, header.height, a.rate};
    if (!m.open())
        return 1;
    int status = 0;
    int64_t held = 0;
    frame_warnings warnings;
    read_ahead ahead(frames, count, opt.read_ahead, opt.read_ahead_given);
    unsigned char *buffer = nullptr;
    size_t buffer_size = 0;
    int64_t bytes = 0;
    progress_begin(count);
    for (int64_t i = 0; i < count && !interrupted(); ++i) {
        size_t size = 0;
        frame_result r = frame_result::gone;
        if (frames.held(i)) {
            rivl_add_frame(m.writer, nullptr, 0); // an empty frame keeps the timing
            ++held;
            r = frame_result::added;
        } else if (frames.name(i, name)) {
            r = add_frame_file(m.writer, ahead, i, name, buffer, buffer_size, &size);
            if (r == frame_result::added)
                warnings.check(name, buffer, size, m.width, m.height);
        }
        if (r == frame_result::gone || r == frame_result::interrupted)
            break;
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
    return m.close(status, held > 0 ? " (" + std::to_string(held) + " missing frames held)" : std::string(), true);
}

// Checks the options and the arguments, printing the banner on the way: -1
// when the run goes on, otherwise the status to end with.
int check_arguments(int argc, char **argv, run_args *a)
{
    options &opt = a->opt;
    opt = parse_options(argc, argv);
    set_quiet(opt.quiet);
    if (opt.version && opt.unknown == nullptr) {
        std::printf("stilvar %s (rivlet %d.%d.%d)\n", STILVAR_VERSION, RIVL_VERSION_MAJOR, RIVL_VERSION_MINOR,
                    RIVL_VERSION_PATCH);
        return 0;
    }
    const int needed = opt.list != nullptr ? 2 : 3; // a list takes the pattern's place
    int args = argc - opt.first_argument;
    char **arg = argv + opt.first_argument;
    // Standard output is the movie there: say so where it does no harm, and
    // write nothing.
    if (args == needed && opt.unknown == nullptr && output_is_stdout(arg[0])) {
        std::fputs("Output file is the standard output\n", stderr);
        return 1;
    }
    survive_file_size_limit(); // a file-size limit is a write error, not the end
    print_banner();
    if (opt.unknown != nullptr) {
        say("Unknown option %s\n", opt.unknown);
        print_usage();
        return 1;
    }
    if (opt.help) {
        print_usage();
        print_options();
        return 0;
    }
    if (args != needed) {
        if (argc == 1) { // no arguments at all: the usage text is the answer
            print_usage();
            return 0;
        }
        print_argument_mistake(args, arg, needed);
        print_usage();
        return 1;
    }
    if (opt.bad_option != nullptr) {
        say("Illegal value for %s: %s\n", opt.bad_option, opt.bad_value);
        if (std::strcmp(opt.bad_option, "--frames") == 0)
            print_usage();
        return 1;
    }
    const char *output = a->output = arg[0];
    const char *pattern = a->pattern = opt.list != nullptr ? nullptr : arg[1];
    rate_check rate_ok = parse_rate(arg[needed - 1], &a->rate);
    if (rate_ok != rate_check::ok) {
        say_line("Illegal value for frames per second");
        if (rate_ok == rate_check::not_whole)
            say_line("The frame rate must be a whole number of frames per second, such as 25");
        return 1;
    }
    pattern_check &check = a->check;
    bool &glob = a->glob;
    a->stream = pattern != nullptr && std::strcmp(pattern, "-") == 0;
    if (pattern != nullptr && !a->stream) {
        check = check_pattern(pattern);
        file_id id;
        glob = check.valid && !check.has_conversion && has_wildcards(pattern) && !any_file_id(pattern, &id);
        if (!check.valid || !check.fits) {
            say_line("Illegal filename pattern");
            say_line(check.valid ? "the number would not fit in a file name"
                                 : "a pattern may hold one conversion of a whole number, such as %d or %05d, "
                                   "and %% for a percent sign");
            return 1;
        }
        pattern_check out = check_pattern(output);
        if (!check.has_conversion && !glob && out.valid && out.has_conversion) {
            say_line("The output name looks like a pattern; the output file comes first");
            return 1;
        }
    }
    const char *input = nullptr;
    if (const char *misfit = misfit_option(opt, glob, a->stream, &input)) {
        say("%s does not apply to %s\n", misfit, input);
        return 1;
    }

    return -1;
}

// The frames, found and checked before the movie is begun: 0, or the status
// to end with.
int find_frames(const run_args &a, frame_sequence *frames, int *start)
{
    if (a.opt.list != nullptr)
        return frames_from_list(a.opt.list, frames);
    if (a.glob)
        return frames_from_glob(a.pattern, a.opt.sort, a.output, frames);
    *start = first_number(a.pattern, a.check.has_conversion, a.opt);
    return frames_from_pattern(a.pattern, a.check.has_conversion, *start, a.opt.gaps, frames);
}

} // namespace

int stilvar_main(int argc, char **argv)
{
    guard_standard_streams(); // before anything else is opened
    catch_interrupts();
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // progress reaches a pipe or a log as it happens
    run_args a;
    if (int status = check_arguments(argc, argv, &a); status >= 0)
        return status;
    if (a.stream)
        return check_existing_output(a.opt, a.output) != 0 ? 1 : record_stream(a.opt, a.output, a.rate);
    frame_sequence frames;
    int start = 0;
    if (int status = find_frames(a, &frames, &start); status != 0)
        return status;
    const int64_t count = std::min(frames.count, a.opt.frames);
    if (output_is_a_frame(a.output, frames, count)) {
        say_line("Output file is one of the input frames");
        return 1;
    }
    if (check_existing_output(a.opt, a.output) != 0)
        return 1;
    return convert_files(a, frames, count, start);
}
