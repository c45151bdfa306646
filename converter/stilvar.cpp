// stilvar: turns a numbered sequence of JPEG files into a Motion-JPEG AVI
// movie. Every file becomes one frame, byte for byte.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "rivlet.h"
#include "stilvar.h"

namespace {

constexpr size_t NAME_BUFFER_SIZE = 1024;

// Two bytes, big-endian; -1 at the end of the stream.
int read_be16(std::FILE *stream)
{
    int hi = std::getc(stream);
    int lo = std::getc(stream);
    if (hi == EOF || lo == EOF)
        return -1;
    return hi << 8 | lo;
}

bool skippable_segment(int marker)
{
    return (marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE; // APPn, COM
}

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

int get_jpeg_dims(std::FILE *stream, int32_t *width, int32_t *height)
{
    for (;;) {
        int c = std::getc(stream);
        if (c == EOF)
            return -1;
        if (c != 0xFF)
            continue;
        int marker = std::getc(stream);
        if (marker == EOF)
            return -1;
        if (skippable_segment(marker)) {
            // An Exif thumbnail in APP1 carries its own FF C0: skip the
            // whole segment so it is not taken for the picture.
            int length = read_be16(stream);
            if (length < 0)
                return -1;
            for (int i = 2; i < length; ++i)
                if (std::getc(stream) == EOF)
                    return -1;
            continue;
        }
        if (marker != 0xC0)
            continue;
        for (int i = 0; i < 3; ++i) // segment length, sample precision
            if (std::getc(stream) == EOF)
                return -1;
        int h = read_be16(stream);
        int w = read_be16(stream);
        if (h < 0 || w < 0)
            return -1;
        *height = h;
        *width = w;
        return 0;
    }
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

enum class frame_result { added, gone, too_large, no_memory };

// Reads frame file name whole and adds it to the movie. The buffer only
// grows, to the size of the largest frame so far.
frame_result add_frame_file(rivl_writer *writer, const char *name, unsigned char *&buffer,
                            size_t &buffer_size)
{
    int fd = ::open(name, O_RDONLY);
    if (fd < 0)
        return frame_result::gone;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return frame_result::gone;
    }
    if (st.st_size > INT32_MAX) {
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
    // may hold an earlier frame.
    size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, buffer + got, size - got);
        if (n <= 0)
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
    std::FILE *first = frame_name(name, pattern, 0) ? std::fopen(name, "rb") : nullptr;
    if (first == nullptr) {
        std::printf("Cannot open jpeg %s\n", name);
        return 1;
    }
    int32_t width = 0, height = 0;
    int found = get_jpeg_dims(first, &width, &height);
    std::fclose(first);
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
