// The command line's checks, in the order the messages come.
#include "arguments.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "camera_stream.h"
#include "frame_files.h"
#include "input_name.h"
#include "messages.h"
#include "movie.h"

namespace {

// Runs after set_quiet and after the --version and standard-output exits, so neither of those two
// runs shows the banner.
void print_banner()
{
    note_line("");
    note_line("stilvar: numbered JPEG files to a Motion-JPEG AVI movie");
    note_line("https://stilvar.example.org/");
    note_line("Version Date: 2011-Jan-30\n");
}

// Says what went wrong with a count of arguments other than the one needed.
void print_argument_mistake(int args, char **arg, int needed)
{
    // arg[0] is the output name, so the scan starts behind it. A lone "-" and a word such as "-5"
    // are let through, as they do not look like an option's name.
    for (int i = 1; i < args; ++i)
        if (arg[i][0] == '-' && arg[i][1] != '\0' && !(arg[i][1] >= '0' && arg[i][1] <= '9')) {
            say_line("Options go before the output file");
            return;
        }
    // With the output first and the rate last, what lies between should be one pattern. When all
    // the names there are existing files, the shell has expanded it: OUT.avi a.jpg b.jpg c.jpg 25
    // makes args 5, and args - 2 gives the 3 names reported.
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

// An option given for another kind of input; null when all fit.
const char *misfit_option(const options &opt, bool glob, bool folder, bool stream, bool camera, const char **input)
{
    *input = opt.list != nullptr ? "a list of frames"
             : folder            ? "a folder"
             : glob              ? "a glob"
             : camera            ? "a camera"
             : stream            ? "standard input"
                                 : "a numbered pattern";
    // Tested against camera rather than stream: a camera run has both set, while plain standard
    // input has only stream and must still refuse these two.
    if (!camera && (opt.netrc || opt.cacert != nullptr))
        return opt.netrc ? "--netrc" : "--cacert";
    const char *live = opt.segment > 0               ? "--segment"
                       : opt.segment_size > 0        ? "--segment-size"
                       : opt.segment_rule != nullptr ? opt.segment_rule
                       : opt.sync_given              ? "--sync"
                                                     : nullptr;
    if (!stream && live != nullptr)
        return live; // a live recording's options
    // The choice repeats the order of the condition, so the name returned is an option that was
    // really given. With several given, the first is named.
    if (stream && (opt.time.count > 0 || opt.speed > 0 || opt.every > 1))
        return opt.time.count > 0 ? "--time" : opt.speed > 0 ? "--speed" : "--every";
    if (stream && opt.day_filters > 0)
        return opt.day.form == day_filter::kind::at ? "--at" : "--between";
    // From here a folder is judged as a glob. The input's name was chosen above, so the message
    // still says "a folder".
    glob = glob || folder;
    if (opt.list != nullptr || glob || stream) {
        const char *misfit = opt.start_given ? "--start" : opt.gaps_given ? "--gaps" : nullptr;
        if (misfit == nullptr && (opt.list != nullptr || glob))
            misfit = opt.clock ? "--clock" : nullptr;
        if (misfit == nullptr && stream)
            misfit = opt.sort_given ? "--sort" : nullptr;
        return misfit;
    }
    // A numbered pattern takes --sort only for time order; another order, or --clock, is named as
    // the misfit.
    return opt.sort_given && opt.sort != sort_order::time ? "--sort" : opt.clock ? "--clock" : nullptr;
}

// A decimal (29.97) or a fraction (30000/1001): the rates rivlet make takes.
bool is_exact_rate(const char *text)
{
    // For 30000/1001, whole is 5 and text[5] is the slash; rest is then "1001", more is 4 and the
    // text ends there, so it passes. "25" has no separator and "25." has no digits after it, so
    // both fail.
    size_t whole = std::strspn(text, "0123456789");
    if (whole == 0 || (text[whole] != '.' && text[whole] != '/'))
        return false;
    const char *rest = text + whole + 1;
    size_t more = std::strspn(rest, "0123456789");
    return more > 0 && rest[more] == '\0';
}

// A name as a shell takes it back: in single quotes where it holds more than
// letters, digits and . _ - / + , : =
std::string quoted(const char *name)
{
    // An empty name falls through to the quotes, since without them the shell would see no
    // argument at all.
    if (name[0] != '\0' &&
        name[std::strspn(name, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-/+,:=")] == '\0')
        return name;
    std::string out = "'";
    // Nothing can be escaped inside single quotes, so a quote in the name closes them, adds an
    // escaped quote and opens them again: it's becomes 'it'\''s'.
    for (const char *p = name; *p != '\0'; ++p)
        out += *p == '\'' ? std::string("'\\''") : std::string(1, *p);
    return out + "'";
}

// The command that writes the movie at that rate.
void advise_rivlet_make(const char *rate, const char *output, const char *input, const char *list)
{
    // With a list the caller passes a null input, so the list must be tested before input is
    // touched.
    std::string from = list != nullptr ? "--list " + quoted(list) : quoted(input);
    stilvar_report().advise("rivlet make --rate %s %s %s\n", rate, quoted(output).c_str(), from.c_str());
}

} // namespace

// The first check that fails prints its message and returns 1, so later steps rely on earlier
// ones: the output, pattern and rate are taken from arg once the count is known to be right, and
// the kind of input is settled before misfit_option weighs the options against it. When a status
// is returned, the fields of a may be only partly filled.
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
        // argc is tested, not args: a run with options but no arguments is still a mistake and
        // ends with 1.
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
        if (!opt.bad_reason.empty())
            say_line(opt.bad_reason.c_str());
        if (std::strcmp(opt.bad_option, "--frames") == 0)
            print_usage();
        return 1;
    }
    const char *output = a->output = arg[0];
    if (std::strcmp(output, "-") == 0) { // the movie is written with seeks: ./- names a file
        say_line("The movie cannot be written to standard output");
        return 1;
    }
    const char *pattern = a->pattern = opt.list != nullptr ? nullptr : arg[1];
    // The rate is the last argument: index 2 behind a pattern, index 1 with --list.
    rate_check rate_ok = parse_rate(arg[needed - 1], &a->rate);
    if (rate_ok != rate_check::ok) {
        say_line("Illegal value for frames per second");
        if (rate_ok == rate_check::not_whole)
            say_line("The frame rate must be a whole number of frames per second, such as 25");
        if (rate_ok == rate_check::not_whole && is_exact_rate(arg[needed - 1]))
            advise_rivlet_make(arg[needed - 1], arg[0], opt.list != nullptr ? nullptr : arg[1], opt.list);
        return 1;
    }
    pattern_check &check = a->check;
    bool &glob = a->glob;
    a->stream = pattern != nullptr && std::strcmp(pattern, "-") == 0;
    if (pattern != nullptr && is_camera_url(pattern)) { // never a pattern: ./http:/... names a file
        // url is a std::string and so holds its own copy before the argument is wiped; in the
        // other order the password would be lost. a->pattern is then cleared because it points at
        // the wiped argument.
        a->url = pattern;
        wipe_password(arg[1]); // the arguments show no password from here on
        a->pattern = nullptr;
        a->stream = true;
    }
    if (pattern != nullptr && !a->stream) {
        // For a list or a stream this block is skipped and check keeps its defaults: valid, no
        // conversion, fits.
        check = check_pattern(pattern);
        input_form form = read_input_name(pattern, false); // stilvar takes no movies
        glob = form == input_form::glob;
        a->folder = form == input_form::folder;
        if (!check.valid || !check.fits) {
            say_line("Illegal filename pattern");
            say_line(check.valid ? "the number would not fit in a file name"
                                 : "a pattern may hold one conversion of a whole number, such as %d or %05d, "
                                   "and %% for a percent sign");
            return 1;
        }
        // Catches swapped arguments, as in IMG_%04d.JPG out.avi 25: the input has no conversion
        // and is no glob or folder, while the output holds one.
        pattern_check out = check_pattern(output);
        if (!check.has_conversion && !glob && !a->folder && out.valid && out.has_conversion) {
            say_line("The output name looks like a pattern; the output file comes first");
            return 1;
        }
    }
    const char *input = nullptr;
    if (const char *misfit = misfit_option(opt, glob, a->folder, a->stream, !a->url.empty(), &input)) {
        say("%s does not apply to %s\n", misfit, input);
        return 1;
    }
    if (opt.rotate.trim && !opt.rotate.given) {
        say_line("--trim goes with --rotate");
        return 1;
    }
    if (opt.rotate.given && !turns_available()) {
        say_line("--rotate needs libjpeg-turbo's lossless transform, which this build of stilvar has not");
        return 1;
    }
    // A count, not a flag, so the same option given twice is refused as well.
    if (opt.day_filters > 1) {
        say_line("--between and --at choose frames in two ways: give one of them, once");
        return 1;
    }
    if (opt.segment_rule != nullptr && opt.segment == 0 && opt.segment_size == 0) {
        say("%s needs --segment or --segment-size\n", opt.segment_rule);
        return 1;
    }
    // Subtitles ask for times only when frames come from files. Sources named with --time are kept
    // as given.
    const bool needs_times =
        opt.sort == sort_order::time || opt.speed > 0 || opt.day_filters > 0 || (opt.subtitles && !a->stream);
    if (needs_times && opt.time.count == 0)
        parse_time_sources("exif,file", &opt.time); // times are needed: the camera's, else the file's

    return -1;
}

void warn_of_output_name(const char *output)
{
    size_t n = std::strlen(output);
    // A name under four characters gets the empty string, whose first byte is not '.', so the
    // later bytes are never read. Setting bit 0x20 makes an ASCII capital small ('A' 0x41 becomes
    // 0x61), so .AVI passes too.
    const char *ext = n >= 4 ? output + n - 4 : "";
    bool avi = ext[0] == '.' && (ext[1] | 0x20) == 'a' && (ext[2] | 0x20) == 'v' && (ext[3] | 0x20) == 'i';
    if (!avi && look_at_output(output) == existing_output::none) // devices and existing files: none
        say("%s: the movie is an AVI file whatever its name\n", output);
}
