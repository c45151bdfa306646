// The rivlet tool: its commands found in the table and given their arguments
// as the one option reader reads them; info, repair and extract of
// Motion-JPEG AVI movies, through the movie reader and the whole writer.
#include "rivlet_tool.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "commands.h"
#include "frame_sequence.h"
#include "jpeg_frame.h"
#include "jpeg_header.h"
#include "make.h"
#include "movie_reader.h"
#include "output.h"
#include "repair.h"
#include "rivlet.h"
#include "takeup.h"

#ifndef RIVLET_TOOL_VERSION
// Runs the tool from its arguments to an exit status. rivlet_main answers help and version itself,
// finds the command in the table, lets read_options sort the remaining arguments and calls the
// command's run function. The command functions check operands and options first and only then
// open the movie through open_movie, so a wrong usage is refused before a movie is read. Functions
// that return a bool or a failed status have printed their reason already.
#  define RIVLET_TOOL_VERSION "unknown"
#endif

namespace {

int info(const char *path, bool json)
{
    avi_movie m;
    // open_movie has said why, so only the failed status is left to give.
    if (!open_movie(path, &m))
        return 1;
    // The JSON takes the place of the whole report, so that standard output holds nothing but it.
    if (json) {
        out_text(info_json(path, m));
        return 0;
    }
    out("%s: %" PRId64 " bytes, %d RIFF segment%s%s\n", path, m.file_size, int(m.segments.size()),
        m.segments.size() == 1 ? "" : "s", m.segments.size() > 1 ? " (OpenDML)" : "");
    for (size_t i = 0; i < m.streams.size(); ++i)
        out("Stream %d: %s\n", int(i), describe_stream(m, int(i)).c_str());
    std::vector<std::string> notes = reader_notes(m);
    out("Index: %s\n", index_text(m).c_str());
    if (notes.empty())
        out("Skipped: nothing\n");
    for (const std::string &note : notes)
        out("Skipped: %s\n", note.c_str());
    return 0;
}

// The arguments of one repair after the operand count is checked: fixed is null when in_place is
// set, and rate is null unless a third operand gave one.
struct repair_args {
    bool force = false;
    bool in_place = false;
    const char *broken = nullptr;
    const char *fixed = nullptr;
    const char *rate = nullptr;
};

int repair(const repair_args &a)
{
    avi_movie m;
    if (!open_movie(a.broken, &m) || !motion_jpeg(a.broken, m))
        return 1;
    // Stays 0/0 when no rate was given, and repair_into gets it like that.
    rate_value given{0, 0};
    if (a.rate != nullptr && !parse_exact_rate(a.rate, &given))
        return fail("Illegal value for the frame rate: %s\n", a.rate);
    // This has to return before the checks below, because a.fixed is null for a repair in place.
    if (a.in_place)
        return repair_in_place(a.broken, m);
    // Tested before force is looked at, so that --force cannot make the movie being repaired its
    // own output.
    if (names_one_file(a.broken, a.fixed))
        return fail("%s is the movie being repaired; repair it in place with --in-place\n", a.fixed);
    if (!a.force && name_exists(a.fixed))
        return fail("%s exists; --force replaces it\n", a.fixed);
    // What the repair kept is its result; why it could not, a diagnostic.
    std::string report;
    int status = repair_into(a.broken, m, a.fixed, given, &report);
    if (status == 0)
        out_text(report);
    else
        warn_text(report);
    return status;
}

bool parse_count(const char *text, int *out)
{
    char *end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    // strtol alone accepts too much. end == text means no digits, a character left at end refuses
    // "12x", and ERANGE catches what overflows a long. "-0" has the value 0 and gets past value <
    // 0, so the leading '-' is looked for by itself.
    if (end == text || *end != '\0' || errno == ERANGE || value < 0 || value > INT32_MAX || text[0] == '-')
        return false;
    *out = int(value);
    return true;
}

} // namespace

bool open_movie(const char *path, avi_movie *m)
{
    int error = 0;
    std::string reason;
    // The reason comes from a different place in each case: an errno in error when the file cannot
    // be opened, a text in reason when it is no AVI movie.
    switch (read_movie(path, m, &error, &reason)) {
    case read_result::ok:
        return true;
    case read_result::cannot_open:
        warn("Cannot open %s: %s\n", path, std::strerror(error));
        return false;
    case read_result::not_avi:
        warn("%s is not an AVI movie: %s\n", path, reason.c_str());
        return false;
    }
    return false;
}

bool motion_jpeg(const char *path, const avi_movie &m)
{
    // A negative index means no video stream, so this comes before video_codec is asked for a
    // codec.
    if (m.video < 0) {
        warn("%s has no video stream\n", path);
        return false;
    }
    std::string codec = video_codec(m);
    if (codec != "MJPG") {
        warn("%s is %s video, not Motion-JPEG (MJPG); only Motion-JPEG movies are read\n", path, codec.c_str());
        return false;
    }
    return true;
}

int info_command(const command_line &args)
{
    std::vector<const char *> names = args.operands();
    if (names.size() != 1)
        return refuse_usage(*find_command("info"), "");
    return info(names[0], args.has("--json"));
}

int repair_command(const command_line &args)
{
    repair_args a;
    a.force = args.has("--force");
    a.in_place = args.has("--in-place");
    std::vector<const char *> names = args.operands();
    // In place there is one operand, the broken movie; otherwise the broken and the fixed name,
    // with the rate as an optional third.
    size_t low = a.in_place ? 1 : 2, high = a.in_place ? 1 : 3;
    if (names.size() < low || names.size() > high)
        return refuse_usage(*find_command("repair"), "");
    if (a.in_place && a.force)
        return refuse_usage(*find_command("repair"), "--in-place and --force cannot be given together");
    a.broken = names[0];
    a.fixed = names.size() > 1 ? names[1] : nullptr;
    a.rate = names.size() > 2 ? names[2] : nullptr;
    return repair(a);
}

int extract_command(const command_line &args)
{
    extract_args a;
    a.force = args.has("--force");
    if (const char *start = args.value("--start"); start != nullptr && !parse_count(start, &a.start))
        return fail("Illegal value for --start: %s\n", start);
    std::vector<const char *> names = args.operands();
    if (names.size() != 2)
        return refuse_usage(*find_command("extract"), "");
    a.movie_path = names[0];
    a.pattern = names[1];
    pattern_check check = check_pattern(a.pattern);
    // Checked before the movie is opened. The message names the first test that failed, in the
    // order valid, fits, has_conversion.
    if (!check.valid || !check.fits || !check.has_conversion)
        return fail("Illegal filename pattern\n%s\n",
                    !check.valid  ? "a pattern may hold one conversion of a whole number, such as %d or %05d, "
                                    "and %% for a percent sign"
                    : !check.fits ? "the number would not fit in a file name"
                                  : "the pattern needs a conversion for the frame number, such as %05d");
    avi_movie m;
    if (!open_movie(a.movie_path, &m) || !motion_jpeg(a.movie_path, m))
        return 1;
    return extract_frames(a, m);
}

int rivlet_main(int argc, char **argv)
{
    start_output();
    if (argc < 2) {
        err_text(usage_text());
        return STATUS_USAGE;
    }
    const char *name = argv[1];
    if (std::strcmp(name, "--help") == 0 || std::strcmp(name, "-h") == 0) {
        out_text(help_text());
        return STATUS_DONE;
    }
    if (std::strcmp(name, "--version") == 0) {
        out("rivlet %s (rivlet library %d.%d.%d)\n", RIVLET_TOOL_VERSION, RIVL_VERSION_MAJOR, RIVL_VERSION_MINOR,
            RIVL_VERSION_PATCH);
        return STATUS_DONE;
    }
    const command *c = find_command(name);
    if (c == nullptr) {
        // A word with a leading dash is reported as an unknown option and gets no suggestion of a
        // command.
        const command *meant = name[0] != '-' ? closest_command(name) : nullptr;
        if (meant != nullptr)
            warn("Unknown command %s. Did you mean %s?\n", name, meant->name);
        else
            warn("Unknown %s %s\n", name[0] == '-' ? "option" : "command", name);
        err_text(usage_text());
        return STATUS_USAGE;
    }
    command_line args;
    std::string why;
    // argv[0] is the program and argv[1] the command, so the options start at argv[2]: an argc of
    // 4 leaves two arguments to read.
    switch (read_options(c->options, argc - 2, argv + 2, &args, &why)) {
    case option_result::help:
        out_text(help_text(*c));
        return STATUS_DONE;
    case option_result::refused:
        return refuse_usage(*c, why);
    case option_result::ok:
        break;
    }
    return c->run(args);
}
