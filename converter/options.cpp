// The command line: options before the arguments, the frame rate, the
// usage text.
#include "options.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "recording.h"

namespace {

// Compares characters directly, so the result does not depend on the locale and a negative char is
// simply no digit, where the library's isdigit needs a value in the range of unsigned char.
bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

// Reads a whole decimal number with an optional leading + and nothing after
// its digits. Illegal: no number, a sign other than +, or beyond the range of
// long. Not whole: a number followed by more.
rate_check read_whole(const char *text, long *value)
{
    // strtol sets errno on overflow but does not clear it on success, so an ERANGE left by an
    // earlier call would make a good number look out of range.
    errno = 0;
    char *end = nullptr;
    long n = std::strtol(text, &end, 10);
    if (end == text)
        return rate_check::illegal;
    // This test comes before those of sign and range, so "-5x" is not whole while "-5" is illegal.
    // For "29.97" strtol stops at the point, which also ends here.
    if (*end != '\0')
        return rate_check::not_whole;
    // strtol itself skips leading white space and takes a minus sign. Looking at the first
    // characters refuses both " 5" and "-5", and "+5" passes because a digit follows its sign. The
    // value is stored after this test, so a refused text leaves the caller's variable alone.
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
    // A 0 or a negative number becomes illegal here or in read_whole, and only the not-whole
    // result is passed on as it is. The comparison with INT_MAX matters where long is wider than
    // int: 2147483648 is then read without an error but would not fit the rate.
    if (check != rate_check::ok || value < 1 || value > INT_MAX)
        return check == rate_check::not_whole ? check : rate_check::illegal;
    *rate = int(value);
    return rate_check::ok;
}

namespace {

// The value of option name when arg is it ("--name VALUE" or "--name=VALUE");
// null when arg is another option.
const char *option_value(const char *arg, const char *name, int argc, char **argv, int *i)
{
    // A matching beginning is not enough: the name must be followed by = or by the end of the
    // argument. So "--keep-for" is not taken for "--keep", and the order in which parse_options
    // tries the two does not matter.
    size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0)
        return nullptr;
    if (arg[n] == '=')
        return arg + n + 1;
    if (arg[n] != '\0')
        return nullptr;
    // Moves the caller's index onto the value, so that the loop steps over it. The next argument
    // is taken even when it begins with a dash: "--start --force" reads "--force" as the value. An
    // option that ends the command line gives an empty string, not null, so it still counts as
    // recognised and its value can be refused.
    return *i + 1 < argc ? argv[++*i] : "";
}

// A whole decimal number from low to high, as a rate is written.
bool whole_number(const char *text, int low, int high, int *value)
{
    long n = 0;
    // On failure value is not touched, so an option refused by this check keeps the setting it had
    // before. Both bounds are included.
    if (read_whole(text, &n) != rate_check::ok || n < low || n > high)
        return false;
    *value = int(n);
    return true;
}

// A speed: a decimal number above 0 (600, 2.5, 0.5), nothing after it.
bool speed_value(const char *text, double *speed)
{
    // strtod would also accept white space, a sign, "inf" and "nan". Asking for a digit, or a
    // point with a digit after it, shuts these out before it is called.
    if (!(is_digit(text[0]) || (text[0] == '.' && is_digit(text[1]))))
        return false;
    char *end = nullptr;
    double x = std::strtod(text, &end);
    // Looks at each character that strtod used: "1e3" and "0x10" may be read whole as numbers, but
    // the e and the x fail here.
    for (const char *p = text; p < end; ++p)
        if (!is_digit(*p) && *p != '.')
            return false; // no exponent, no hexadecimal
    // Text left over, as in "2.5x" or "1.2.3", is refused, and so are 0, a run of digits too long
    // for a double, and speeds above 1e9.
    if (*end != '\0' || !(x > 0) || !std::isfinite(x) || x > 1e9)
        return false;
    *speed = x;
    return true;
}

// Keeps the first option whose value is not one it takes.
void bad(options &o, const char *option, const char *value)
{
    // Parsing goes on after a bad value, so without this test a later one would replace the first.
    if (o.bad_option == nullptr) {
        o.bad_option = option;
        o.bad_value = value;
    }
}

// Keeps the first option whose value is refused, with the parser's reason.
void bad(options &o, const char *option, const char *value, const std::string &reason)
{
    // The reason has to be stored before the call below, which sets bad_option. After that this
    // test would fail and the reason would be lost.
    if (o.bad_option == nullptr)
        o.bad_reason = reason;
    bad(o, option, value);
}

// The long option that a short form stands for; the argument itself when
// it is no short form.
const char *long_form(const char *arg)
{
    // Short forms are compared whole, so joined letters such as "-qf" match none of them and end
    // up as an unknown option.
    static const struct {
        const char *short_form, *long_form;
    } forms[] = {{"-q", "--quiet"}, {"-f", "--force"}, {"-n", "--no-overwrite"}, {"-h", "--help"}, {"-V", "--version"}};
    for (const auto &f : forms)
        if (std::strcmp(arg, f.short_form) == 0)
            return f.long_form;
    return arg;
}

} // namespace

// Fills an options record from the arguments up to the first that is no option, and neither prints
// nor ends the program. Bad values and unknown options are recorded for the caller to act on, and
// since the loop goes on past them, a later --help or --version is still seen. When a plain
// setting is given twice with good values, the later one holds.
options parse_options(int argc, char **argv)
{
    options o;
    int i = 1;
    // An option begins with - and has more after it; - alone (standard
    // input) is an argument.
    for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
        // Only the comparisons below use the long form; argv keeps what was typed.
        const char *arg = long_form(argv[i]);
        if (std::strcmp(arg, "--") == 0) {
            // The break skips the loop's own increment, so the index is moved past "--" here. For
            // "stilvar --quiet -- -x.avi" it becomes 3, and "-x.avi" is the first argument
            // although it begins with a dash.
            ++i;
            break;
        }
        if (std::strcmp(arg, "--help") == 0) {
            o.help = true;
        } else if (std::strcmp(arg, "--version") == 0) {
            o.version = true;
        } else if (std::strcmp(arg, "--clock") == 0) {
            o.clock = true;
        } else if (std::strcmp(arg, "--quiet") == 0) {
            o.quiet = true;
        } else if (std::strcmp(arg, "--force") == 0) {
            o.force = true;
        } else if (std::strcmp(arg, "--no-overwrite") == 0) {
            o.no_overwrite = true;
        } else if (std::strcmp(arg, "--netrc") == 0) {
            o.netrc = true;
        } else if (const char *value = option_value(arg, "--cacert", argc, argv, &i)) {
            // "--cacert=" reaches this branch because option_value gives a pointer to an empty
            // string, which is not null.
            o.cacert = value;
            if (*value == '\0')
                bad(o, "--cacert", value);
        } else if (std::strcmp(arg, "--trim") == 0) {
            o.rotate.trim = true;
        } else if (std::strcmp(arg, "--subtitles") == 0) {
            o.subtitles = true;
        } else if (const char *value = option_value(arg, "--rotate", argc, argv, &i)) {
            if (!parse_turn(value, &o.rotate))
                bad(o, "--rotate", value);
        } else if (const char *value = option_value(arg, "--between", argc, argv, &i)) {
            // --between and --at write the same day field, so they share one counter; above 1 it
            // tells that filters were repeated or combined.
            ++o.day_filters;
            if (!parse_between(value, &o.day))
                bad(o, "--between", value);
        } else if (const char *value = option_value(arg, "--at", argc, argv, &i)) {
            ++o.day_filters;
            if (!parse_at(value, &o.day))
                bad(o, "--at", value);
        } else if (const char *value = option_value(arg, "--start", argc, argv, &i)) {
            // Tells an explicit "--start 0" from no --start at all, which the number alone could
            // not show.
            o.start_given = true;
            // The upper bound is one below INT_MAX, so the number after the first frame's still
            // fits an int.
            if (!whole_number(value, 0, INT_MAX - 1, &o.start))
                bad(o, "--start", value);
        } else if (const char *value = option_value(arg, "--read-ahead", argc, argv, &i)) {
            o.read_ahead_given = true;
            if (!whole_number(value, 0, MAX_READ_AHEAD, &o.read_ahead))
                bad(o, "--read-ahead", value);
        } else if (const char *value = option_value(arg, "--frames", argc, argv, &i)) {
            // The count goes through a local int, and o.frames is set only once it has passed. A
            // count of 0 is refused.
            int n = 0;
            if (whole_number(value, 1, INT_MAX, &n))
                o.frames = n;
            else
                bad(o, "--frames", value);
        } else if (const char *value = option_value(arg, "--gaps", argc, argv, &i)) {
            o.gaps_given = true;
            // Plain "hold" leaves hold_bound as it is, while "hold=500" parses the text after its
            // five leading characters and stores 500. "hold=0" fails the range, matches no branch
            // and is reported as a bad value.
            if (std::strcmp(value, "stop") == 0)
                o.gaps = gap_mode::stop;
            else if (std::strcmp(value, "skip") == 0)
                o.gaps = gap_mode::skip;
            else if (std::strcmp(value, "hold") == 0)
                o.gaps = gap_mode::hold;
            else if (std::strncmp(value, "hold=", 5) == 0 && whole_number(value + 5, 1, INT_MAX, &o.hold_bound))
                o.gaps = gap_mode::hold;
            else
                bad(o, "--gaps", value);
        } else if (const char *value = option_value(arg, "--sort", argc, argv, &i)) {
            o.sort_given = true;
            if (std::strcmp(value, "natural") == 0)
                o.sort = sort_order::natural;
            else if (std::strcmp(value, "name") == 0)
                o.sort = sort_order::name;
            else if (std::strcmp(value, "time") == 0)
                o.sort = sort_order::time;
            else
                bad(o, "--sort", value);
        } else if (const char *value = option_value(arg, "--time", argc, argv, &i)) {
            if (!parse_time_sources(value, &o.time))
                bad(o, "--time", value);
        } else if (const char *value = option_value(arg, "--speed", argc, argv, &i)) {
            if (!speed_value(value, &o.speed))
                bad(o, "--speed", value);
        } else if (const char *value = option_value(arg, "--every", argc, argv, &i)) {
            if (!whole_number(value, 1, INT_MAX, &o.every))
                bad(o, "--every", value);
        } else if (const char *value = option_value(arg, "--list", argc, argv, &i)) {
            // Any name is accepted here, and "-" is stored like every other; nothing is opened
            // while parsing.
            o.list = value;
        } else if (const char *value = option_value(arg, "--segment", argc, argv, &i)) {
            std::string why;
            // The parser stores the duration in o.segment and, when it refuses the text, leaves
            // its explanation in why, which bad keeps beside the option's name. The other
            // duration, size and count options below work the same way.
            if (!rivlet::recording::parse_duration(value, rivlet::recording::LONGEST_SEGMENT, o.segment, why))
                bad(o, "--segment", value, why);
        } else if (const char *value = option_value(arg, "--segment-size", argc, argv, &i)) {
            std::string why;
            if (!rivlet::recording::parse_size(value, o.segment_size, why))
                bad(o, "--segment-size", value, why);
        } else if (const char *value = option_value(arg, "--keep", argc, argv, &i)) {
            std::string why;
            // Keeps the name of the first option given among --keep, --keep-for, --keep-free and
            // --on-segment, which act on segments. The name is recorded even when the value is
            // bad.
            o.segment_rule = o.segment_rule != nullptr ? o.segment_rule : "--keep";
            if (!rivlet::recording::parse_keep_count(value, o.keep, why))
                bad(o, "--keep", value, why);
        } else if (const char *value = option_value(arg, "--keep-for", argc, argv, &i)) {
            std::string why;
            o.segment_rule = o.segment_rule != nullptr ? o.segment_rule : "--keep-for";
            if (!rivlet::recording::parse_duration(value, rivlet::recording::LONGEST_AGE, o.keep_for, why))
                bad(o, "--keep-for", value, why);
        } else if (const char *value = option_value(arg, "--keep-free", argc, argv, &i)) {
            std::string why;
            o.segment_rule = o.segment_rule != nullptr ? o.segment_rule : "--keep-free";
            if (!rivlet::recording::parse_size(value, o.keep_free, why))
                bad(o, "--keep-free", value, why);
        } else if (const char *value = option_value(arg, "--on-segment", argc, argv, &i)) {
            o.segment_rule = o.segment_rule != nullptr ? o.segment_rule : "--on-segment";
            // An empty value also arises when --on-segment is the last argument. on_segment is
            // then left unset, and the reason is written here as no parser is involved.
            if (value[0] == '\0')
                bad(o, "--on-segment", value, "--on-segment needs a program");
            else
                o.on_segment = value;
        } else if (const char *value = option_value(arg, "--sync", argc, argv, &i)) {
            std::string why;
            // Records that the option was present, since its value can be 0 and so cannot show
            // this by itself.
            o.sync_given = true;
            if (!rivlet::recording::parse_sync_interval(value, o.sync, why))
                bad(o, "--sync", value, why);
        } else if (o.unknown == nullptr) {
            // option_value moves the index only when a name matches, so it still stands at the
            // unknown option and the user's own spelling is kept. Later unknown options match no
            // branch and are passed over. In "--foo 3" the 3 has no dash, so it ends the loop and
            // becomes the first argument.
            o.unknown = argv[i];
        }
    }
    // Equals argc when options used up the whole command line, so it must be compared with argc
    // before it is used as an index.
    o.first_argument = i;
    return o;
}

// The text is written by hand and nothing ties it to parse_options, so a new option, limit or
// default has to be changed in both places. Continuation lines start in the column of the
// descriptions.
void print_options()
{
    std::puts("Options, before the three arguments:");
    std::puts("  --start N        the number of the first frame (0 when not given; 1 to 4 are");
    std::puts("                   found by themselves when frame 0 is missing)");
    std::puts("  --gaps MODE      missing numbers: stop (the movie ends there), skip, or hold");
    std::puts("                   (an empty frame in place of each, keeping the timing; a gap");
    std::puts("                   of 10000 numbers or more ends the movie: hold=N holds up to N)");
    std::puts("  --frames N       end the movie after N frames");
    std::puts("  --list FILE      the frames' names, one per line (- reads standard input);");
    std::puts("                   then only the output file and the rate follow");
    std::puts("  --sort ORDER     a glob's order: natural (img_9 before img_10) or name;");
    std::puts("                   time: the order the frames were taken in (see --time)");
    std::puts("  --time SOURCES   each frame's capture time from exif (DateTimeOriginal),");
    std::puts("                   file (its modification time) or name (20261221_143005,");
    std::puts("                   2026-12-21_14-30-05), the first that gives one: exif,file");
    std::puts("  --speed X        the movie on the capture's timeline, one second for X seconds");
    std::puts("                   of it (1: real time): missed shots held, crowded ones dropped");
    std::puts("  --every N        keep frames 0, N, 2N ... of the frames found");
    std::puts("  --between HH:MM-HH:MM");
    std::puts("                   keep the frames taken in that window of each day, both ends");
    std::puts("                   included (22:00-04:00 crosses midnight), by their --time");
    std::puts("  --at HH:MM[,HH:MM...]");
    std::puts("                   keep, for each day and each time, the first frame taken at");
    std::puts("                   or after it within the hour");
    std::puts("  --rotate TURN    turn every frame losslessly: auto (as its Exif Orientation");
    std::puts("                   says), 90, 180, 270, hflip, vflip, transpose or transverse");
    std::puts("  --trim           with --rotate: drop the partial edge blocks that a turn");
    std::puts("                   cannot move exactly (1920x1080 turned 180 is 1920x1072)");
    std::puts("  --subtitles      write the capture times beside the movie (out.srt) or each");
    std::puts("                   segment (live: the Exif time, else the time of arrival)");
    std::puts("  -                as the pattern: record the JPEG images of standard input");
    // The limit is spelled out here while the parser uses MAX_READ_AHEAD, so changing that
    // constant calls for an edit of this line.
    std::puts("  --read-ahead N   frames opened ahead while converting, 0 to 128 (32)");
    std::puts("  --clock          with - (standard input): each image at the frame of its arrival");
    std::puts("  http://HOST[:PORT]/PATH (or https://) as the pattern: record the camera's");
    std::puts("                   Motion-JPEG stream as - records standard input, connecting");
    std::puts("                   again after each drop; user:password@ before HOST, or --netrc");
    std::puts("  --netrc          a camera's user and password from ~/.netrc");
    std::puts("  --cacert FILE    the CA or certificate that a camera's https is checked with");
    std::puts("  --segment DURATION");
    std::puts("                   with -: a new movie each time the clock passes a multiple of");
    // puts prints its text as it is, so the percent signs here and on the next line need no
    // doubling. With printf they would be read as conversions.
    std::puts("                   DURATION from midnight (30s, 15m, 1h, 1d); OUT may hold %Y %m");
    std::puts("                   %d %H %M %S %j, else -%Y%m%d-%H%M%S goes before its extension");
    std::puts("  --segment-size SIZE");
    std::puts("                   with -: a new movie before one passes SIZE (500M, 4G)");
    std::puts("  --keep N         with a segment option: leave the newest N segments");
    std::puts("  --keep-for AGE   delete segments that ended more than AGE ago (7d, 12h)");
    std::puts("  --keep-free SIZE delete the oldest segments until SIZE is free on the disk");
    std::puts("  --on-segment PROGRAM");
    std::puts("                   run PROGRAM SEGMENT for each closed segment, without a shell");
    std::puts("  --sync SECONDS   with -: the movie's data on the disk at least this often");
    std::puts("                   (1; 0 leaves it to the system)");
    std::puts("  -q, --quiet      print only problems and the closing line");
    std::puts("  -f, --force      replace an existing output that is not an AVI movie");
    std::puts("  -n, --no-overwrite");
    std::puts("                   keep any existing output: stop instead");
    std::puts("  -h, --help       this text");
    std::puts("  -V, --version    the versions of stilvar and of the rivlet library");
    // puts adds a newline of its own, so the one in the text leaves an empty line after the list.
    std::puts("  --               ends the options\n");
}

void print_usage()
{
    std::puts("This program will take a set of numbered jpegs's and");
    std::puts("creates an avi/jpeg movie file.\n");
    std::puts("Usage: stilvar <outfile.avi> <printf formatted filename> <frames per second>\n");
    // Unlike the lines above, this one goes through printf, where the doubled percent sign comes
    // out as one: the user sees frames%05d.jpeg. printf adds no newline, so both are written out.
    std::printf("Example: stilvar out.avi frames%%05d.jpeg 10\n\n");
}
