// stilvar: turns a numbered sequence of JPEG files into a Motion-JPEG AVI
// movie. Every file becomes one frame, byte for byte.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdlib>
#include <cstring>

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

// Whether the file could be opened for reading: one permission check, where
// opening and closing would take two system calls. (The converter is no
// set-user-ID program, so the real user is the effective one.)
bool can_open(const char *name)
{
    return ::access(name, R_OK) == 0;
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
// next() gives the next byte, or -1 at the end (or on a failed read). Reads
// nothing past the frame header.
template <typename Next>
jpeg_header parse_jpeg_header(Next next)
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
        if (length < 2)
            return {jpeg_kind::no_frame_header, 0, 0};
        for (int i = 2; i < length; ++i)
            if (next() < 0)
                return {jpeg_kind::no_frame_header, 0, 0};
    }
}

} // namespace

jpeg_header probe_jpeg(std::FILE *stream)
{
    return parse_jpeg_header([stream] {
        int c = std::getc(stream);
        return c == EOF ? -1 : c;
    });
}

jpeg_header probe_jpeg(const uint8_t *data, size_t size)
{
    size_t at = 0;
    return parse_jpeg_header([&] { return at < size ? int(data[at++]) : -1; });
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
// conversion are allowed.
struct pattern_check {
    bool valid;
    bool has_conversion;
};

pattern_check check_pattern(const char *pattern)
{
    int conversions = 0;
    for (const char *p = pattern; *p != '\0'; ++p) {
        if (*p != '%')
            continue;
        ++p;
        if (*p == '%')
            continue;
        while (is_flag(*p))
            ++p;
        while (is_digit(*p))
            ++p;
        if (*p == '.') {
            ++p;
            while (is_digit(*p))
                ++p;
        }
        if (*p == '\0' || std::strchr("diouxX", *p) == nullptr)
            return {false, false};
        ++conversions;
    }
    return {conversions <= 1, conversions == 1};
}

// Reads a frame rate as a leading decimal integer; false when the number is
// beyond the range of int.
bool parse_rate(const char *text, int *rate)
{
    errno = 0;
    long value = std::strtol(text, nullptr, 10);
    if (errno == ERANGE || value > INT_MAX || value < INT_MIN)
        return false;
    *rate = int(value);
    return true;
}

// Counts the frame files that can be opened, from number 0 on.
int count_frames(const char *pattern, bool numbered)
{
    std::puts("Scanning...");
    char name[NAME_BUFFER_SIZE];
    int n = 0;
    while (n < INT_MAX && frame_name(name, pattern, n) && can_open(name)) {
        ++n;
        if (n % 1000 == 0)
            std::printf("%d frames so far...\n", n);
        if (!numbered)
            break; // every number gives the same name
    }
    return n;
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

// Whether the existing output file is one of the frames counted.
bool output_is_a_frame(const char *output, const char *pattern, int count)
{
    struct stat out;
    if (::stat(output, &out) != 0)
        return false;
    char name[NAME_BUFFER_SIZE];
    for (int i = 0; i < count; ++i) {
        struct stat in;
        if (frame_name(name, pattern, i) && ::stat(name, &in) == 0 && in.st_dev == out.st_dev &&
            in.st_ino == out.st_ino)
            return true;
    }
    return false;
}

enum class open_result { opened, missing, not_regular };

// Opens a frame file for reading so that it can never block: a FIFO or a
// device is refused before it is opened, and the file opened is confirmed to
// be a regular one (the name may have changed in between).
open_result open_frame(const char *name, int *fd, struct stat *st)
{
    if (::stat(name, st) != 0)
        return open_result::missing;
    if (!S_ISREG(st->st_mode))
        return open_result::not_regular;
    *fd = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (*fd < 0)
        return open_result::missing;
    if (::fstat(*fd, st) != 0 || !S_ISREG(st->st_mode)) {
        ::close(*fd);
        return open_result::not_regular;
    }
    return open_result::opened;
}

// Whether output names the file that standard output is.
bool output_is_stdout(const char *output)
{
    struct stat out, std_out;
    return ::stat(output, &out) == 0 && ::fstat(STDOUT_FILENO, &std_out) == 0 && out.st_dev == std_out.st_dev &&
           out.st_ino == std_out.st_ino;
}

// The largest frame a chunk holds: its size padded to four must stay below 2^31.
constexpr off_t MAX_FRAME_SIZE = INT32_MAX - 3;

enum class frame_result { added, gone, too_large, no_memory, read_error };

// Reads frame file name whole and adds it to the movie. The buffer only
// grows, to the size of the largest frame so far.
frame_result add_frame_file(rivl_writer *writer, const char *name, unsigned char *&buffer,
                            size_t &buffer_size)
{
    int fd = -1;
    struct stat st;
    if (open_frame(name, &fd, &st) != open_result::opened)
        return frame_result::gone;
    if (st.st_size > MAX_FRAME_SIZE) {
        ::close(fd);
        return frame_result::too_large;
    }
    size_t size = size_t(st.st_size);
    if (size > buffer_size) {
        std::free(buffer);
        buffer = static_cast<unsigned char *>(std::malloc(size));
        buffer_size = buffer != nullptr ? size : 0;
        if (buffer == nullptr) {
            ::close(fd);
            return frame_result::no_memory;
        }
    }
    // A file that shrank gives only the bytes read: the rest of the buffer
    // may hold an earlier frame. A failed read is an error.
    size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, buffer + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return frame_result::read_error;
        }
        if (n == 0)
            break;
        got += size_t(n);
    }
    ::close(fd);
    rivl_add_frame(writer, buffer, int32_t(got));
    return frame_result::added;
}

} // namespace

int main(int argc, char **argv)
{
    // Standard output is the movie there: say so where it does no harm, and
    // write nothing.
    if (argc == 4 && output_is_stdout(argv[1])) {
        std::fputs("Output file is the standard output\n", stderr);
        return 1;
    }
#ifdef SIGXFSZ
    std::signal(SIGXFSZ, SIG_IGN); // a file-size limit is a write error, not the end
#endif
    print_banner();
    if (argc != 4) {
        print_usage();
        return 0;
    }
    const char *output = argv[1];
    const char *pattern = argv[2];
    int rate = 0;
    if (!parse_rate(argv[3], &rate) || rate <= 0) {
        std::puts("Illegal value for frames per second");
        return 1;
    }
    pattern_check check = check_pattern(pattern);
    if (!check.valid) {
        std::puts("Illegal filename pattern");
        return 1;
    }

    int count = count_frames(pattern, check.has_conversion);
    std::printf("Found %d frames\n", count);
    if (output_is_a_frame(output, pattern, count)) {
        std::puts("Output file is one of the input frames");
        return 1;
    }

    char name[NAME_BUFFER_SIZE];
    int fd = -1;
    struct stat st;
    open_result first = frame_name(name, pattern, 0) ? open_frame(name, &fd, &st) : open_result::missing;
    if (first == open_result::missing) {
        std::printf("Cannot open jpeg %s\n", name);
        return 1;
    }
    int32_t width = 0, height = 0;
    int found = -1;
    if (first == open_result::opened) {
        std::FILE *stream = ::fdopen(fd, "rb");
        if (stream != nullptr) {
            found = get_jpeg_dims(stream, &width, &height);
            std::fclose(stream);
        } else {
            ::close(fd);
        }
    }
    if (found != 0) {
        std::puts("Cannot find width/height of jpeg");
        return 1;
    }
    std::printf("Video width=%d height=%d\n", int(width), int(height));

    rivl_writer *writer = rivl_open(output, width, height, "MJPG", rate, nullptr);
    if (writer == nullptr) {
        std::puts("Couldn't open AVI for writing");
        return 1;
    }

    int status = 0;
    unsigned char *buffer = nullptr;
    size_t buffer_size = 0;
    for (int i = 0; i < count; ++i) {
        frame_result r = frame_name(name, pattern, i) ? add_frame_file(writer, name, buffer, buffer_size)
                                                      : frame_result::gone;
        if (r == frame_result::gone)
            break;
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
        if (i % 1000 == 0)
            std::printf("%d frames so far...\n", i);
    }
    std::free(buffer);
    if (rivl_close(writer) != 0) {
        std::puts("Error writing AVI file");
        status = 1;
    }
    return status;
}
#endif
