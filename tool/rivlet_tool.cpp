// The rivlet tool: info, repair and extract of Motion-JPEG AVI movies,
// through the movie reader and the whole writer.
#include "rivlet_tool.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame_sequence.h"
#include "jpeg_frame.h"
#include "jpeg_header.h"
#include "make.h"
#include "movie_reader.h"
#include "repair.h"
#include "rivlet.h"
#include "serve.h"
#include "takeup.h"

#ifndef RIVLET_TOOL_VERSION
#  define RIVLET_TOOL_VERSION "unknown"
#endif

namespace {

const char USAGE[] = "Usage: rivlet info MOVIE.avi\n"
                     "       rivlet repair [--force] BROKEN.avi FIXED.avi [RATE]\n"
                     "       rivlet repair --in-place BROKEN.avi\n"
                     "       rivlet extract [--force] [--start N] MOVIE.avi PATTERN\n"
                     "       rivlet make [OPTIONS] OUT.avi INPUT...\n"
                     "       rivlet append [--rate same] [--list FILE] MOVIE.avi INPUT...\n"
                     "       rivlet --help | --version\n";

const char HELP[] = "\n"
                    "info     lists the movie's streams (FOURCC, size, rate, frames, length) and what\n"
                    "         the reader had to skip or scan.\n"
                    "repair   writes a new, closed movie of every whole frame (and every whole PCM\n"
                    "         audio chunk) of BROKEN.avi, at the rate and size of its header; RATE\n"
                    "         (25, 30000/1001, 29.97) is used only where the header gives none.\n"
                    "         BROKEN.avi is never written. --force replaces an existing FIXED.avi.\n"
                    "         --in-place repairs BROKEN.avi where it lies: the indexes go after its\n"
                    "         last whole chunk, then the header's fields; a kill leaves it no worse.\n"
                    "extract  writes every frame as a file, byte for byte, named by PATTERN (one\n"
                    "         conversion such as %05d) with its place in the movie, from 0 or from\n"
                    "         --start N. Empty (held) frames write no file. An existing file stops\n"
                    "         the extract before anything is written, unless --force.\n"
                    "make     writes a new movie of every frame of the inputs, unchanged, in order:\n"
                    "         movies (Motion-JPEG AVI), numbered patterns, quoted globs, folders and\n"
                    "         --list FILE, mixed freely. OUT.avi is never one of the inputs; an\n"
                    "         existing one is replaced only with --force.\n"
                    "         --rate R      25, 30000/1001, 12.5, 29.97 (24000/1001 ... 120000/1001 for\n"
                    "                       23.976, 29.97, 59.94, 119.88) or same; the first movie's\n"
                    "                       rate by default, required when no movie is an input\n"
                    "         --duration D  the rate that makes the frames last D (seconds, MM:SS,\n"
                    "                       HH:MM:SS, decimals allowed)\n"
                    "         --from T, --to T  the first and last frame kept, both included: a frame\n"
                    "                       number counted from 0, or a time (12.0, 1:30) on the\n"
                    "                       movie's timeline, where frame i starts at i / rate\n"
                    "         --frames N    at most N frames from --from; --every N keeps every Nth\n"
                    "         --audio FILE.wav  PCM (8, 16, 24, 32 bits) or 32-bit float, one chunk\n"
                    "                       per frame, cut where the frames end; --no-audio\n"
                    "append   puts the frames of each INPUT (a movie, a numbered pattern, a quoted\n"
                    "         glob, a folder) and of --list FILE after the movie's frames, where it lies:\n"
                    "         nothing is copied, the movie keeps its rate (--rate only as its own:\n"
                    "         same, or the same fraction) and size; one cut short is repaired in\n"
                    "         place first. A kill leaves every frame the movie had.\n";

void print_usage()
{
    std::fputs(USAGE, stdout);
}

void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
}

int info(const char *path)
{
    movie m;
    if (!open_movie(path, &m))
        return 1;
    say("%s: %" PRId64 " bytes, %d RIFF segment%s%s\n", path, m.file_size, int(m.segments.size()),
        m.segments.size() == 1 ? "" : "s", m.segments.size() > 1 ? " (OpenDML)" : "");
    for (size_t i = 0; i < m.streams.size(); ++i)
        say("Stream %d: %s\n", int(i), describe_stream(m, int(i)).c_str());
    std::vector<std::string> notes = reader_notes(m);
    say("Index: %s\n", index_text(m).c_str());
    if (notes.empty())
        say("Skipped: nothing\n");
    for (const std::string &note : notes)
        say("Skipped: %s\n", note.c_str());
    return 0;
}

struct repair_args {
    bool force = false;
    bool in_place = false;
    const char *broken = nullptr;
    const char *fixed = nullptr;
    const char *rate = nullptr;
};

int repair_command(const repair_args &a)
{
    movie m;
    if (!open_movie(a.broken, &m) || !motion_jpeg(a.broken, m))
        return 1;
    rate_value given{0, 0};
    if (a.rate != nullptr && !parse_rate(a.rate, &given)) {
        say("Illegal value for the frame rate: %s\n", a.rate);
        return 1;
    }
    if (a.in_place)
        return repair_in_place(a.broken, m);
    if (same_file(a.broken, a.fixed)) {
        say("%s is the movie being repaired; repair it in place with --in-place\n", a.fixed);
        return 1;
    }
    if (!a.force && name_exists(a.fixed)) {
        say("%s exists; --force replaces it\n", a.fixed);
        return 1;
    }
    std::string out;
    int status = repair_into(a.broken, m, a.fixed, given, &out);
    std::fputs(out.c_str(), stdout);
    return status;
}

bool parse_count(const char *text, int *out)
{
    char *end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || value < 0 || value > INT32_MAX || text[0] == '-')
        return false;
    *out = int(value);
    return true;
}

int main_repair(int argc, char **argv)
{
    repair_args a;
    std::vector<const char *> rest;
    bool options = true;
    for (int i = 0; i < argc; ++i) {
        const char *arg = argv[i];
        if (options && std::strcmp(arg, "--") == 0) {
            options = false;
        } else if (options && std::strcmp(arg, "--force") == 0) {
            a.force = true;
        } else if (options && std::strcmp(arg, "--in-place") == 0) {
            a.in_place = true;
        } else if (options && arg[0] == '-' && arg[1] == '-') {
            say("Unknown option %s\n", arg);
            print_usage();
            return 1;
        } else {
            rest.push_back(arg);
        }
    }
    size_t low = a.in_place ? 1 : 2, high = a.in_place ? 1 : 3;
    if (rest.size() < low || rest.size() > high || (a.in_place && a.force)) {
        print_usage();
        return 1;
    }
    a.broken = rest[0];
    a.fixed = rest.size() > 1 ? rest[1] : nullptr;
    a.rate = rest.size() > 2 ? rest[2] : nullptr;
    return repair_command(a);
}

int main_extract(int argc, char **argv)
{
    extract_args a;
    std::vector<const char *> rest;
    bool options = true;
    for (int i = 0; i < argc; ++i) {
        const char *arg = argv[i];
        if (options && std::strcmp(arg, "--") == 0) {
            options = false;
        } else if (options && std::strcmp(arg, "--force") == 0) {
            a.force = true;
        } else if (options && std::strcmp(arg, "--start") == 0) {
            if (i + 1 >= argc || !parse_count(argv[i + 1], &a.start)) {
                say("Illegal value for --start: %s\n", i + 1 < argc ? argv[i + 1] : "");
                return 1;
            }
            ++i;
        } else if (options && arg[0] == '-' && arg[1] == '-') {
            say("Unknown option %s\n", arg);
            print_usage();
            return 1;
        } else {
            rest.push_back(arg);
        }
    }
    if (rest.size() != 2) {
        print_usage();
        return 1;
    }
    a.movie_path = rest[0];
    a.pattern = rest[1];
    pattern_check check = check_pattern(a.pattern);
    if (!check.valid || !check.fits || !check.has_conversion) {
        say("Illegal filename pattern\n");
        say("%s\n", !check.valid  ? "a pattern may hold one conversion of a whole number, such as %d or %05d, "
                                    "and %% for a percent sign"
                    : !check.fits ? "the number would not fit in a file name"
                                  : "the pattern needs a conversion for the frame number, such as %05d");
        return 1;
    }
    movie m;
    if (!open_movie(a.movie_path, &m) || !motion_jpeg(a.movie_path, m))
        return 1;
    return extract_frames(a, m);
}

} // namespace

bool open_movie(const char *path, movie *m)
{
    int error = 0;
    std::string reason;
    switch (read_movie(path, m, &error, &reason)) {
    case read_result::ok:
        return true;
    case read_result::cannot_open:
        say("Cannot open %s: %s\n", path, std::strerror(error));
        return false;
    case read_result::not_avi:
        say("%s is not an AVI movie: %s\n", path, reason.c_str());
        return false;
    }
    return false;
}

bool motion_jpeg(const char *path, const movie &m)
{
    if (m.video < 0) {
        say("%s has no video stream\n", path);
        return false;
    }
    std::string codec = video_codec(m);
    if (codec != "MJPG") {
        say("%s is %s video, not Motion-JPEG (MJPG); only Motion-JPEG movies are read\n", path, codec.c_str());
        return false;
    }
    return true;
}

int rivlet_main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2) {
        print_usage();
        return 1;
    }
    const char *command = argv[1];
    if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "-h") == 0) {
        print_usage();
        std::fputs(HELP, stdout);
        return 0;
    }
    if (std::strcmp(command, "--version") == 0) {
        say("rivlet %s (rivlet library %d.%d.%d)\n", RIVLET_TOOL_VERSION, RIVL_VERSION_MAJOR, RIVL_VERSION_MINOR,
            RIVL_VERSION_PATCH);
        return 0;
    }
    if (std::strcmp(command, "info") == 0) {
        if (argc != 3) {
            print_usage();
            return 1;
        }
        return info(argv[2]);
    }
    if (std::strcmp(command, "repair") == 0)
        return main_repair(argc - 2, argv + 2);
    if (std::strcmp(command, "extract") == 0)
        return main_extract(argc - 2, argv + 2);
    if (std::strcmp(command, "make") == 0)
        return make_command(argc - 2, argv + 2);
    if (std::strcmp(command, "append") == 0)
        return main_append(argc - 2, argv + 2);
    if (std::strcmp(command, "serve") == 0)
        return serve_command(argc - 2, argv + 2);
    say("Unknown command %s\n", command);
    print_usage();
    return 1;
}
