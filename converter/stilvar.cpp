// stilvar: turns a numbered sequence of JPEG files into a Motion-JPEG AVI
// movie. Every file becomes one frame, byte for byte.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "frame_files.h"
#include "interrupt.h"
#include "rivlet.h"
#include "stilvar.h"

namespace {

constexpr size_t NAME_BUFFER_SIZE = 1024;

bool is_flag(char c)
{
    return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Formats the name of frame n; false when it does not fit the buffer.
bool frame_name(char (&name)[NAME_BUFFER_SIZE], const char *pattern, int n)
{
    int length = std::snprintf(name, sizeof name, pattern, n);
    return length >= 0 && size_t(length) < sizeof name;
}

} // namespace

namespace {

bool is_frame_header(int marker)
{
    return marker == 0xC0 || marker == 0xC1 || marker == 0xC2; // baseline, extended, progressive
}

// Lossless and arithmetic-coded frame headers, which MJPEG players do not decode.
bool is_unsupported_frame_header(int marker)
{
    return marker == 0xC3 || (marker >= 0xC5 && marker <= 0xC7) || (marker >= 0xC9 && marker <= 0xCB) ||
           (marker >= 0xCD && marker <= 0xCF);
}

// Markers that stand alone, without a length: TEM and RSTn.
bool is_standalone(int marker)
{
    return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7);
}

// Reads the marker structure from SOI to the first frame header, as decoders
// do: every segment before it is skipped by its length, whatever it holds.
// next() gives the next byte, or -1 at the end (or on a failed read);
// skip(n) passes n bytes and says whether they were there. Reads nothing past
// the frame header.
template <typename Next, typename Skip>
jpeg_header parse_jpeg_header(Next next, Skip skip)
{
    auto be16 = [&next]() {
        int hi = next();
        int lo = hi < 0 ? -1 : next();
        return lo < 0 ? -1 : hi << 8 | lo;
    };
    if (next() != 0xFF || next() != 0xD8)
        return {jpeg_kind::not_jpeg, 0, 0};
    for (;;) {
        if (next() != 0xFF) // a marker must follow every segment
            return {jpeg_kind::no_frame_header, 0, 0};
        int marker = next();
        while (marker == 0xFF) // fill bytes
            marker = next();
        if (is_frame_header(marker)) {
            int length = be16();
            int precision = next();
            int height = be16();
            int width = be16();
            if (length < 8 || precision < 0 || height < 0 || width < 0)
                return {jpeg_kind::no_frame_header, 0, 0};
            return {jpeg_kind::ok, width, height};
        }
        if (is_unsupported_frame_header(marker))
            return {jpeg_kind::unsupported, 0, 0};
        if (is_standalone(marker))
            continue;
        // SOS, EOI or a second SOI before any frame header, or the end
        if (marker < 0 || marker == 0x00 || marker == 0xD8 || marker == 0xD9 || marker == 0xDA)
            return {jpeg_kind::no_frame_header, 0, 0};
        int length = be16();
        if (length < 2 || !skip(size_t(length - 2)))
            return {jpeg_kind::no_frame_header, 0, 0};
    }
}

} // namespace

jpeg_header probe_jpeg(std::FILE *stream)
{
    auto next = [stream] {
        int c = std::getc(stream);
        return c == EOF ? -1 : c;
    };
    auto skip = [&next](size_t n) {
        for (size_t i = 0; i < n; ++i)
            if (next() < 0)
                return false;
        return true;
    };
    return parse_jpeg_header(next, skip);
}

jpeg_header probe_jpeg(const uint8_t *data, size_t size)
{
    size_t at = 0;
    auto next = [&] { return at < size ? int(data[at++]) : -1; };
    auto skip = [&](size_t n) {
        if (n > size - at)
            return false;
        at += n;
        return true;
    };
    return parse_jpeg_header(next, skip);
}

int get_jpeg_dims(std::FILE *stream, int32_t *width, int32_t *height)
{
    jpeg_header h = probe_jpeg(stream);
    if (h.kind != jpeg_kind::ok)
        return -1;
    *width = h.width;
    *height = h.height;
    return 0;
}

// What a file-name pattern holds: only "%%" and at most one integer
// conversion are allowed. fits: the longest name it can give, for any frame
// number, fits the name buffer with its terminating zero.
struct pattern_check {
    bool valid;
    bool has_conversion;
    bool fits;
};

// Reads a run of digits as a number that stops growing past limit.
int64_t read_count(const char *&p, int64_t limit)
{
    int64_t n = 0;
    for (; is_digit(*p); ++p)
        n = std::min(limit, n * 10 + (*p - '0'));
    return n;
}

pattern_check check_pattern(const char *pattern)
{
    constexpr int64_t too_long = int64_t(NAME_BUFFER_SIZE);
    int conversions = 0;
    int64_t longest = 0; // the literal text plus the widest number
    for (const char *p = pattern; *p != '\0'; ++p) {
        if (*p != '%') {
            ++longest;
            continue;
        }
        ++p;
        if (*p == '%') {
            ++longest;
            continue;
        }
        bool sign = false, alternate = false;
        for (; is_flag(*p); ++p) {
            sign = sign || *p == '+' || *p == ' ';
            alternate = alternate || *p == '#';
        }
        int64_t width = read_count(p, too_long);
        int64_t precision = 0;
        if (*p == '.') {
            ++p;
            precision = read_count(p, too_long);
        }
        if (*p == '\0' || std::strchr("diouxX", *p) == nullptr)
            return {false, false, true};
        // the widest frame number, INT_MAX, in the conversion's base
        int64_t digits = *p == 'o' ? 11 : (*p == 'x' || *p == 'X') ? 8 : 10;
        int64_t prefix = (sign && (*p == 'd' || *p == 'i')) ? 1 : 0;
        if (alternate)
            prefix += (*p == 'x' || *p == 'X') ? 2 : 0; // octal's 0 fits in the digits
        longest += std::max(width, std::max(digits, precision) + prefix);
        ++conversions;
    }
    return {conversions <= 1, conversions == 1, longest < too_long};
}

// Reads a whole decimal number with an optional leading + and nothing after
// its digits. Illegal: no number, a sign other than +, or beyond the range of
// long. Not whole: a number followed by more.
rate_check read_whole(const char *text, long *value)
{
    errno = 0;
    char *end = nullptr;
    long n = std::strtol(text, &end, 10);
    if (end == text)
        return rate_check::illegal;
    if (*end != '\0')
        return rate_check::not_whole;
    if (!(is_digit(text[0]) || (text[0] == '+' && is_digit(text[1]))) || errno == ERANGE)
        return rate_check::illegal;
    *value = n;
    return rate_check::ok;
}

// A frame rate is a whole decimal number, with an optional leading +.
// Illegal: no number, 0, negative, or beyond the range of int. Not whole: a
// number followed by more ("29.97", "30000/1001", "10abc", "1e3").
rate_check parse_rate(const char *text, int *rate)
{
    long value = 0;
    rate_check check = read_whole(text, &value);
    if (check != rate_check::ok || value < 1 || value > INT_MAX)
        return check == rate_check::not_whole ? check : rate_check::illegal;
    *rate = int(value);
    return rate_check::ok;
}
// Counts the frame files that can be opened, from number start on. The count
// ends at a name that does not exist; a name that exists but cannot be
// opened ends it too, with *failure set to the reason (0 otherwise). An
// interrupt ends it at once.
int count_frames(const char *pattern, bool numbered, int start, int *failure)
{
    std::puts("Scanning...");
    *failure = 0;
    char name[NAME_BUFFER_SIZE];
    int n = 0;
    while (n < INT_MAX - start && !interrupted() && frame_name(name, pattern, start + n)) {
        open_result r = look_up_frame(name);
        if (r != open_result::opened) {
            if (r == open_result::failed)
                *failure = errno;
            break;
        }
        ++n;
        if (n % 1000 == 0)
            std::printf("%d frames so far...\n", n);
        if (!numbered)
            break; // every number gives the same name
    }
    return n;
}

// The first number after from, up to from + span, whose frame file exists;
// -1 when there is none.
int64_t next_frame_found(const char *pattern, int64_t from, int64_t span)
{
    char name[NAME_BUFFER_SIZE];
    for (int64_t k = from + 1; k <= from + span && k <= INT_MAX && !interrupted(); ++k)
        if (frame_name(name, pattern, int(k)) && look_up_frame(name) == open_result::opened)
            return k;
    return -1;
}

#ifndef STILVAR_NO_MAIN
namespace {

void print_banner()
{
    std::puts("");
    std::puts("stilvar: numbered JPEG files to a Motion-JPEG AVI movie");
    std::puts("https://stilvar.example.org/");
    std::puts("Version Date: 2011-Jan-30\n");
}

void print_usage()
{
    std::puts("This program will take a set of numbered jpegs's and");
    std::puts("creates an avi/jpeg movie file.\n");
    std::puts("Usage: stilvar <outfile.avi> <printf formatted filename> <frames per second>\n");
    std::printf("Example: stilvar out.avi frames%%05d.jpeg 10\n\n");
}

// Whether the existing output file is one of the frames counted, also
// through a hard or symbolic link.
bool output_is_a_frame(const char *output, const char *pattern, int start, int count)
{
    file_id out;
    if (!any_file_id(output, &out))
        return false;
    char name[NAME_BUFFER_SIZE];
    for (int i = start; i - start < count; ++i) {
        file_id in;
        if (frame_name(name, pattern, i) && any_file_id(name, &in) && same_file(in, out))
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

// Frames opened ahead of their turn, each hinted to the kernel so that its
// data comes from the disk while earlier frames are copied; one thread, the
// kernel does the reading. The window is bounded by a count, by bytes and by
// the open-file limit. A frame is still checked when its turn comes: its name
// is looked up again, and a file opened ahead that the name no longer holds
// (removed, replaced, changed) is closed and the name opened anew, so the
// frame added is always what the name holds at its turn.
//
// By default the window opens at the first frame whose data is not in the
// page cache (see cached_read): frames already in memory gain nothing from it
// and would pay its system calls. --read-ahead N keeps N frames ahead from
// the start.
constexpr int MAX_READ_AHEAD = 64;
constexpr int DEFAULT_READ_AHEAD = 32;
constexpr int64_t READ_AHEAD_BYTES = 64 * 1024 * 1024;

struct read_ahead {
    struct entry {
        int fd; // -1: not opened ahead
        file_id id;
        int64_t size;
    };
    const char *pattern;
    int next;    // the next frame number to open ahead
    int end;     // one past the last frame number
    int window;  // frames to keep opened ahead
    bool active; // false until a frame has to come from the disk
    entry ring[MAX_READ_AHEAD];
    int head = 0, count = 0;
    int64_t bytes = 0;

    read_ahead(const char *pattern_, int first, int end_, int wanted, bool from_start)
        : pattern(pattern_), next(first), end(end_), active(from_start)
    {
        window = int(std::max<int64_t>(0, std::min<int64_t>({wanted, files_to_spare(), MAX_READ_AHEAD})));
    }
    read_ahead(const read_ahead &) = delete;
    read_ahead &operator=(const read_ahead &) = delete;

    ~read_ahead()
    {
        for (; count > 0; --count, head = (head + 1) % MAX_READ_AHEAD)
            if (ring[head].fd >= 0)
                close_frame(ring[head].fd);
    }

    void fill()
    {
        char name[NAME_BUFFER_SIZE];
        while (next < end && count < window && (bytes < READ_AHEAD_BYTES || count == 0)) {
            entry e = {-1, {0, 0, 0, 0}, 0};
            if (frame_name(name, pattern, next)) {
                errno = 0;
                if (open_frame(name, &e.fd, &e.size, &e.id) == open_result::opened) {
                    bytes += e.size;
                    hint_will_read(e.fd);
                } else if (errno == EMFILE || errno == ENFILE) {
                    window = count; // no more files to spare: it waits for its turn
                    break;
                }
            }
            ring[(head + count) % MAX_READ_AHEAD] = e;
            ++count;
            ++next;
        }
    }

    // Opens frame number, which name names, for its turn.
    open_result take(int number, const char *name, int *fd, int64_t *size)
    {
        if (active)
            fill();
        else
            next = number + 1; // the window starts after the frames read without it
        entry e = {-1, {0, 0, 0, 0}, 0};
        if (count > 0 && next - count == number) {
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
};

// The largest frame that readers take back from a chunk.
constexpr int64_t MAX_FRAME_SIZE = RIVL_MAX_FRAME_SIZE;

// cannot_open: the name exists but cannot be opened (errno says why);
// interrupted: an interrupt came during a read, and the frame is not added.
enum class frame_result { added, gone, cannot_open, too_large, no_memory, read_error, interrupted };

// Reads frame file name whole and adds it to the movie. The buffer only
// grows, to the size of the largest frame so far.
frame_result add_frame_file(rivl_writer *writer, read_ahead &ahead, int number, const char *name,
                            unsigned char *&buffer, size_t &buffer_size, size_t *added_size)
{
    int fd = -1;
    int64_t file_size = 0;
    open_result opened = ahead.take(number, name, &fd, &file_size);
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

// The options before the three arguments.
struct options {
    int start = 0;
    int read_ahead = DEFAULT_READ_AHEAD;
    bool read_ahead_given = false; // from the start, not once the disk is needed
    bool help = false;
    bool version = false;
    const char *unknown = nullptr;   // the first option not known
    const char *bad_option = nullptr; // the option whose value is no whole number in its range
    const char *bad_value = nullptr;  //   and that value
    int first_argument = 1;          // argv index after the options
};

// The value of option name when arg is it ("--name VALUE" or "--name=VALUE");
// null when arg is another option.
const char *option_value(const char *arg, const char *name, int argc, char **argv, int *i)
{
    size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0)
        return nullptr;
    if (arg[n] == '=')
        return arg + n + 1;
    if (arg[n] != '\0')
        return nullptr;
    return *i + 1 < argc ? argv[++*i] : "";
}

// A whole decimal number from low to high, as a rate is written.
bool whole_number(const char *text, int low, int high, int *value)
{
    long n = 0;
    if (read_whole(text, &n) != rate_check::ok || n < low || n > high)
        return false;
    *value = int(n);
    return true;
}

options parse_options(int argc, char **argv)
{
    options o;
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "--") == 0) {
            ++i;
            break;
        }
        if (std::strcmp(arg, "--help") == 0) {
            o.help = true;
        } else if (std::strcmp(arg, "--version") == 0) {
            o.version = true;
        } else if (const char *value = option_value(arg, "--start", argc, argv, &i)) {
            if (!whole_number(value, 0, INT_MAX - 1, &o.start) && o.bad_option == nullptr)
                o.bad_option = "--start", o.bad_value = value;
        } else if (const char *value = option_value(arg, "--read-ahead", argc, argv, &i)) {
            o.read_ahead_given = true;
            if (!whole_number(value, 0, MAX_READ_AHEAD, &o.read_ahead) && o.bad_option == nullptr)
                o.bad_option = "--read-ahead", o.bad_value = value;        } else if (o.unknown == nullptr) {
            o.unknown = arg;
        }
    }
    o.first_argument = i;
    return o;
}

void print_options()
{
    std::puts("Options, before the three arguments:");
    std::puts("  --start N        the number of the first frame (0 when not given)");
    std::puts("  --read-ahead N   frames opened ahead while converting, 0 to 64 (32)");
    std::puts("  --help           this text");
    std::puts("  --version        the versions of stilvar and of the rivlet library");
    std::puts("  --               ends the options\n");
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

// Says what went wrong with a count of arguments other than three.
void print_argument_mistake(int args, char **arg)
{
    for (int i = 1; i < args; ++i)
        if (arg[i][0] == '-' && arg[i][1] != '\0' && !is_digit(arg[i][1])) {
            std::puts("Options go before the output file");
            return;
        }
    if (args > 3) {
        bool all_files = true;
        for (int i = 1; i < args - 1 && all_files; ++i) {
            file_id id;
            all_files = any_file_id(arg[i], &id);
        }
        if (all_files) {
            std::printf("The shell expanded a pattern into %d names; put the pattern in quotes, as in "
                        "'IMG_%%04d.JPG'\n",
                        args - 2);
            return;
        }
    }
    std::puts("Three arguments are needed");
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
    int args = argc - opt.first_argument;
    char **arg = argv + opt.first_argument;
    // Standard output is the movie there: say so where it does no harm, and
    // write nothing.
    if (args == 3 && opt.unknown == nullptr && output_is_stdout(arg[0])) {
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
    if (args != 3) {
        if (argc == 1) { // no arguments at all: the usage text is the answer
            print_usage();
            return 0;
        }
        print_argument_mistake(args, arg);
        print_usage();
        return 1;
    }
    if (opt.bad_option != nullptr) {
        std::printf("Illegal value for %s: %s\n", opt.bad_option, opt.bad_value);
        return 1;
    }
    const char *output = arg[0];
    const char *pattern = arg[1];
    int rate = 0;
    rate_check rate_ok = parse_rate(arg[2], &rate);
    if (rate_ok != rate_check::ok) {
        std::puts("Illegal value for frames per second");
        if (rate_ok == rate_check::not_whole)
            std::puts("The frame rate must be a whole number of frames per second, such as 25");
        return 1;
    }
    pattern_check check = check_pattern(pattern);
    if (!check.valid || !check.fits) {
        std::puts("Illegal filename pattern");
        if (check.valid)
            std::puts("the number would not fit in a file name");
        return 1;
    }

    const int start = opt.start;
    int scan_failure = 0;
    int count = count_frames(pattern, check.has_conversion, start, &scan_failure);
    if (interrupted())
        end_interrupted();
    std::printf("Found %d frames\n", count);
    char name[NAME_BUFFER_SIZE];
    if (scan_failure != 0 && frame_name(name, pattern, start + count)) {
        std::printf("Cannot open jpeg %s\n", name);
        print_reason(name, scan_failure);
        return 1;
    }
    if (count > 0 && check.has_conversion && next_frame_found(pattern, int64_t(start) + count, 1000) >= 0 &&
        frame_name(name, pattern, start + count))
        std::printf("Frame %s is missing; the movie ends before it\n", name);
    if (output_is_a_frame(output, pattern, start, count)) {
        std::puts("Output file is one of the input frames");
        return 1;
    }

    int fd = -1;
    int64_t first_size = 0;
    file_id first_id;
    open_result first = frame_name(name, pattern, start) ? open_frame(name, &fd, &first_size, &first_id)
                                                         : open_result::missing;
    if (first == open_result::missing || first == open_result::failed) {
        int reason = errno;
        std::printf("Cannot open jpeg %s\n", name);
        if (first == open_result::failed) {
            print_reason(name, reason);
            return 1;
        }
        int64_t found = check.has_conversion ? next_frame_found(pattern, start, 10000) : -1;
        if (interrupted())
            end_interrupted();
        if (found >= 0)
            std::printf("The first frame found is number %lld; use --start %lld\n", (long long)found,
                        (long long)found);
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
    int added = 0;
    frame_warnings warnings;
    read_ahead ahead(pattern, start, start + count, opt.read_ahead, opt.read_ahead_given);
    unsigned char *buffer = nullptr;
    size_t buffer_size = 0;
    for (int i = 0; i < count && !interrupted(); ++i) {
        size_t size = 0;
        frame_result r = frame_name(name, pattern, start + i)
                             ? add_frame_file(writer, ahead, start + i, name, buffer, buffer_size, &size)
                             : frame_result::gone;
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
            std::printf("Frame %s is %s; the movie ends with the %d frames before it\n", name,
                        r == frame_result::too_large ? "too large for one chunk" : "too large for memory", i);
            status = 1;
            break;
        }
        ++added;
        warnings.check(name, buffer, size, width, height);
        if (i % 1000 == 0)
            std::printf("%d frames so far...\n", i);
    }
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
        std::printf("Interrupted: %s holds the first %d frames\n", output, added);
        std::fflush(stdout);
        end_by_interrupt();
    }
    if (status == 0)
        std::printf("Wrote %d frames of %dx%d at %d frames per second (%.2f seconds) to %s\n", added, int(width),
                    int(height), rate, double(added) / rate, output);
    return status;
}

#ifndef _WIN32
int main(int argc, char **argv)
{
    return stilvar_main(argc, argv);
}
#endif
#endif

