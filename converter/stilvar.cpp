// stilvar: turns a sequence of JPEG files into a Motion-JPEG AVI movie.
// Every file becomes one frame, byte for byte.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "frame_files.h"
#include "frame_sequence.h"
#include "interrupt.h"
#include "read_ahead.h"
#include "rivlet.h"
#include "stilvar.h"

namespace {

void print_banner()
{
    std::puts("");
    std::puts("stilvar: numbered JPEG files to a Motion-JPEG AVI movie");
    std::puts("https://stilvar.example.org/");
    std::puts("Version Date: 2011-Jan-30\n");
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
            std::printf("Frame %s is a lossless or arithmetic-coded JPEG\n", name);
        else if (h.kind != jpeg_kind::ok)
            std::printf("Frame %s is not a JPEG file\n", name);
        else
            std::printf("Frame %s is %dx%d; the movie is %dx%d\n", name, int(h.width), int(h.height), int(width),
                        int(height));
    }

    void finish() const
    {
        if (more > 0)
            std::printf("... and %d more frames with warnings\n", more);
    }
};

// Says what went wrong with a count of arguments other than the one needed.
void print_argument_mistake(int args, char **arg, int needed)
{
    for (int i = 1; i < args; ++i)
        if (arg[i][0] == '-' && arg[i][1] != '\0' && !(arg[i][1] >= '0' && arg[i][1] <= '9')) {
            std::puts("Options go before the output file");
            return;
        }
    if (args > needed) {
        bool all_files = true;
        for (int i = 1; i < args - 1 && all_files; ++i) {
            file_id id;
            all_files = any_file_id(arg[i], &id);
        }
        if (all_files) {
            std::printf("The shell expanded a pattern into %d names; put the pattern in quotes, as in "
                        "'IMG_*.JPG' or 'IMG_%%04d.JPG'\n",
                        args - 2);
            return;
        }
    }
    std::puts(needed == 3 ? "Three arguments are needed" : "Two arguments are needed with --list");
}

// The line "NAME: REASON" after a failure.
void print_reason(const char *name, int error)
{
    std::printf("%s: %s\n", name, error == EBUSY ? "another writer has it open" : std::strerror(error));
}

// Ends a run that an interrupt stopped before the movie was begun.
[[noreturn]] void end_interrupted()
{
    std::puts("Interrupted");
    std::fflush(stdout);
    end_by_interrupt();
}

// The reason an open of a frame failed, for its reason line.
const char *open_failure(open_result r, int error)
{
    return r == open_result::not_regular ? "not a regular file" : std::strerror(r == open_result::missing ? ENOENT : error);
}

// The frames of a list file, each opened and checked before the movie is
// begun. Returns 0, or the status to end with.
int frames_from_list(const char *list, frame_sequence *frames)
{
    std::puts("Scanning...");
    std::vector<list_entry> entries;
    int error = 0;
    if (!read_frame_list(list, &entries, &error)) {
        std::printf("Cannot read the list %s\n", list);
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
        std::printf("Cannot open jpeg %s\n", e.name.c_str());
        std::printf("%s:%d: %s\n", list, e.line, open_failure(r, error));
        return 1;
    }
    if (entries.empty()) {
        std::printf("Found 0 frames\nNo frame names in the list %s\n", list);
        return 1;
    }
    frames->form = frame_sequence::kind::names;
    for (list_entry &e : entries)
        frames->files.push_back(std::move(e.name));
    frames->count = int64_t(frames->files.size());
    std::printf("Found %lld frames\n", (long long)frames->count);
    return 0;
}

// The regular files a glob matches, in order. Returns 0, or the status.
int frames_from_glob(const char *glob, sort_order order, const char *output, frame_sequence *frames)
{
    std::puts("Scanning...");
    frames->form = frame_sequence::kind::names;
    switch (expand_glob(glob, order, output, &frames->files)) {
    case glob_result::wildcard_in_folder:
        std::printf("Wildcards may stand only in the last part of a glob: %s\n", glob);
        return 1;
    case glob_result::folder_unreadable: {
        int error = errno;
        std::printf("Cannot open jpeg %s\n", glob);
        print_reason(glob, error);
        return 1;
    }
    case glob_result::ok:
        break;
    }
    frames->count = int64_t(frames->files.size());
    std::printf("Found %lld frames\n", (long long)frames->count);
    if (frames->count == 0) {
        std::printf("Cannot open jpeg %s\n", glob);
        std::printf("%s: no file matches it\n", glob);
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
            std::printf("Frame %s is missing; %s\n", from, what);
        else
            std::printf("Frames %s to %s are missing; %s\n", from, to, what);
    }
    if (more > 0)
        std::printf("... and %d more gaps\n", more);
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
        std::printf("Found %d frames\n", count);
        if (failure != 0 && frame_name(name, pattern, start + count)) {
            std::printf("Cannot open jpeg %s\n", name);
            print_reason(name, failure);
            return 1;
        }
        if (count > 0 && numbered && frames->found_after(int64_t(start) + count, 1000) >= 0 &&
            frame_name(name, pattern, start + count))
            std::printf("Frame %s is missing; the movie ends before it\n", name);
        return 0;
    }
    std::puts("Scanning...");
    frames->present = numbers_present(pattern, start);
    if (interrupted())
        end_interrupted();
    std::printf("Found %zu frames\n", frames->present.size());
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
    std::printf("Starting at frame %d (frame 0 was not found)\n", int(numbers.front()));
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
        std::printf("The first frame found is number %lld; use --start %lld\n", (long long)found, (long long)found);
}

// An option given for another kind of input; null when all fit.
const char *misfit_option(const options &opt, bool glob, const char **input)
{
    *input = opt.list != nullptr ? "a list of frames" : glob ? "a glob" : "a numbered pattern";
    if (opt.list != nullptr || glob)
        return opt.start_given ? "--start" : opt.gaps_given ? "--gaps" : nullptr;
    return opt.sort_given ? "--sort" : nullptr;
}

} // namespace

int stilvar_main(int argc, char **argv)
{
    guard_standard_streams(); // before anything else is opened
    catch_interrupts();
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // progress reaches a pipe or a log as it happens
    options opt = parse_options(argc, argv);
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
        std::printf("Unknown option %s\n", opt.unknown);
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
        std::printf("Illegal value for %s: %s\n", opt.bad_option, opt.bad_value);
        if (std::strcmp(opt.bad_option, "--frames") == 0)
            print_usage();
        return 1;
    }
    const char *output = arg[0];
    const char *pattern = opt.list != nullptr ? nullptr : arg[1];
    int rate = 0;
    rate_check rate_ok = parse_rate(arg[needed - 1], &rate);
    if (rate_ok != rate_check::ok) {
        std::puts("Illegal value for frames per second");
        if (rate_ok == rate_check::not_whole)
            std::puts("The frame rate must be a whole number of frames per second, such as 25");
        return 1;
    }
    pattern_check check = {true, false, true};
    bool glob = false;
    if (pattern != nullptr) {
        check = check_pattern(pattern);
        file_id id;
        glob = check.valid && !check.has_conversion && has_wildcards(pattern) && !any_file_id(pattern, &id);
        if (!check.valid || !check.fits) {
            std::puts("Illegal filename pattern");
            if (check.valid)
                std::puts("the number would not fit in a file name");
            return 1;
        }
    }
    const char *input = nullptr;
    if (const char *misfit = misfit_option(opt, glob, &input)) {
        std::printf("%s does not apply to %s\n", misfit, input);
        return 1;
    }

    // The frames, found and checked before the movie is begun.
    frame_sequence frames;
    int start = 0;
    int found_status = 0;
    if (opt.list != nullptr) {
        found_status = frames_from_list(opt.list, &frames);
    } else if (glob) {
        found_status = frames_from_glob(pattern, opt.sort, output, &frames);
    } else {
        start = first_number(pattern, check.has_conversion, opt);
        found_status = frames_from_pattern(pattern, check.has_conversion, start, opt.gaps, &frames);
    }
    if (found_status != 0)
        return found_status;
    const int64_t count = std::min(frames.count, opt.frames);
    if (output_is_a_frame(output, frames, count)) {
        std::puts("Output file is one of the input frames");
        return 1;
    }

    char name[NAME_BUFFER_SIZE];
    int fd = -1;
    int64_t first_size = 0;
    file_id first_id;
    open_result first = frames.name(0, name) ? open_frame(name, &fd, &first_size, &first_id) : open_result::missing;
    if (first == open_result::missing || first == open_result::failed) {
        int reason = errno;
        std::printf("Cannot open jpeg %s\n", name);
        if (first == open_result::failed) {
            print_reason(name, reason);
            return 1;
        }
        if (pattern != nullptr && !glob && check.has_conversion)
            print_start_hint(pattern, start);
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
        std::puts("Cannot find width/height of jpeg");
        if (header.kind == jpeg_kind::ok)
            std::printf("%s: its frame header gives a size of %dx%d\n", name, int(header.width), int(header.height));
        else
            std::printf("%s: %s\n", name, first == open_result::opened ? probe_failure(header.kind) : "not a regular file");
        return 1;
    }
    if (interrupted())
        end_interrupted();
    const int32_t width = header.width, height = header.height;
    std::printf("Video width=%d height=%d\n", int(width), int(height));

    rivl_writer *writer = rivl_open(output, width, height, "MJPG", rate, nullptr);
    if (writer == nullptr) {
        int reason = errno;
        std::puts("Couldn't open AVI for writing");
        print_reason(output, reason);
        return 1;
    }
    // To tell, at the end, an output removed or renamed while it is written
    // (already, when its name holds nothing now).
    file_id written;
    bool output_found = any_file_id(output, &written);

    int status = 0;
    int64_t added = 0, held = 0;
    frame_warnings warnings;
    read_ahead ahead(frames, count, opt.read_ahead, opt.read_ahead_given);
    unsigned char *buffer = nullptr;
    size_t buffer_size = 0;
    for (int64_t i = 0; i < count && !interrupted(); ++i) {
        size_t size = 0;
        frame_result r = frame_result::gone;
        if (frames.held(i)) {
            rivl_add_frame(writer, nullptr, 0); // an empty frame keeps the timing
            ++held;
            r = frame_result::added;
        } else if (frames.name(i, name)) {
            r = add_frame_file(writer, ahead, i, name, buffer, buffer_size, &size);
            if (r == frame_result::added)
                warnings.check(name, buffer, size, width, height);
        }
        if (r == frame_result::gone || r == frame_result::interrupted)
            break;
        if (r == frame_result::cannot_open) {
            int reason = errno;
            std::printf("Cannot open jpeg %s\n", name);
            print_reason(name, reason);
            status = 1;
            break;
        }
        if (r == frame_result::read_error) {
            std::printf("Cannot read jpeg %s\n", name);
            status = 1;
            break;
        }
        if (r == frame_result::too_large || r == frame_result::no_memory) {
            std::printf("Frame %s is %s; the movie ends with the %lld frames before it\n", name,
                        r == frame_result::too_large ? "too large for one chunk" : "too large for memory",
                        (long long)i);
            status = 1;
            break;
        }
        ++added;
        if (i % 1000 == 0)
            std::printf("%lld frames so far...\n", (long long)i);
    }
    ahead.finish(); // no read in flight once the movie is closed
    std::free(buffer);
    warnings.finish();
    errno = 0;
    if (rivl_close(writer) != 0) {
        int reason = errno;
        std::puts("Error writing AVI file");
        if (interrupted() && reason != 0)
            print_reason(output, reason);
        status = 1;
    } else {
        file_id now;
        if (!output_found || !any_file_id(output, &now) || !same_file(now, written)) {
            std::puts("Error writing AVI file");
            std::printf("%s: removed or renamed while it was written\n", output);
            status = 1;
        }
    }
    if (interrupted()) {
        std::printf("Interrupted: %s holds the first %lld frames\n", output, (long long)added);
        std::fflush(stdout);
        end_by_interrupt();
    }
    if (status == 0) {
        std::printf("Wrote %lld frames of %dx%d at %d frames per second (%.2f seconds) to %s", (long long)added,
                    int(width), int(height), rate, double(added) / rate, output);
        if (held > 0)
            std::printf(" (%lld missing frames held)", (long long)held);
        std::puts("");
    }
    return status;
}
