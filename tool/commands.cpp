// rivlet's commands, their options and their help texts, in one table.
#include "commands.h"

#include <algorithm>
#include <cstring>

#include "output.h"
#include "serve.h"

namespace {

// The closing lines of a command's help, unless its row in the table brings a status text of its
// own, as check does.
const char STATUSES[] = "Exit status: 0 done, 1 failed, 2 usage (an unknown option, an option without its\n"
                        "value, names missing or too many).\n";

// Declared ahead because the table below takes its address, while its body looks commands up in
// that same table.
int help_command(const command_line &args);

// A row holds name, synopsis, summary, details, options, handler and, if the usual one does not
// fit, a status text. The order here is the order in the help. A newline inside a synopsis
// separates two forms of the command, and one inside an option's help starts a line that
// help_text() indents. An option with nullptr as its second field is shown without a value.
const std::vector<command> COMMANDS = {
    {"info",
     "MOVIE.avi",
     "lists a movie's streams and what the reader skipped",
     "Lists the movie's streams (FOURCC, size, rate, frames, length) and what the\n"
     "reader had to skip or scan, on standard output.\n",
     {{"--json", nullptr,
       "prints one JSON object instead: name, bytes, segments,\n"
       "streams, index, whole and skipped"}},
     info_command},
    {"check",
     "[--json] MOVIE.avi...",
     "says whether each movie is whole, for scripts",
     "Says of each movie whether it is whole (closed, every size set, its index\n"
     "agreeing with its chunks, its header's frame count true) or what a repair\n"
     "would change, one line a movie on standard output. Nothing is written.\n",
     {{"--json", nullptr,
       "one JSON object a movie, one a line: name, whole,\n"
       "frames, seconds, repair"}},
     check_command,
     "Exit status: 0 every movie whole, 1 one damaged but readable, 2 one that cannot\n"
     "be read (or usage: an unknown option, no movie named), as cmp and diff give.\n"},
    {"repair",
     "[--force] BROKEN.avi FIXED.avi [RATE]\n--in-place BROKEN.avi",
     "writes a closed movie of every whole frame of a broken one",
     "Writes a new, closed movie of every whole frame (and every whole PCM audio\n"
     "chunk) of BROKEN.avi, at the rate and size of its header; RATE (25,\n"
     "30000/1001, 29.97) is used only where the header gives none. BROKEN.avi is\n"
     "never written.\n",
     {{"--force", nullptr, "replaces an existing FIXED.avi"},
      {"--in-place", nullptr,
       "repairs BROKEN.avi where it lies: the indexes go after\n"
       "its last whole chunk, then the header's fields; a kill\n"
       "leaves it no worse"}},
     repair_command},
    {"extract",
     "[--force] [--start N] MOVIE.avi PATTERN",
     "writes every frame of a movie as a JPEG file",
     "Writes every frame as a file, byte for byte, named by PATTERN (one conversion\n"
     "such as %05d) with its place in the movie. Empty (held) frames write no file.\n"
     "An existing file stops the extract before anything is written, unless --force.\n",
     {{"--force", nullptr, "replaces existing files"},
      {"--start", "N", "numbers the files from N (from 0 by default)"}},
     extract_command},
    {"make",
     "[OPTIONS] OUT.avi INPUT...",
     "writes a new movie of the frames of movies and JPEG files",
     "Writes a new movie of every frame of the inputs, unchanged, in order: movies\n"
     "(Motion-JPEG AVI), numbered patterns, quoted globs, folders and --list FILE,\n"
     "mixed freely. OUT.avi is never one of the inputs.\n",
     {{"--force", nullptr, "replaces an existing OUT.avi"},
      {"--rate", "R",
       "25, 30000/1001, 12.5, 29.97 (24000/1001 ... 120000/1001\n"
       "for 23.976, 29.97, 59.94, 119.88) or same; the first\n"
       "movie's rate by default, required when no movie is an\n"
       "input"},
      {"--duration", "D",
       "the rate that makes the frames last D (seconds, MM:SS,\n"
       "HH:MM:SS, decimals allowed)"},
      {"--from", "T",
       "the first frame kept: a frame number counted from 0, or\n"
       "a time (12.0, 1:30) on the movie's timeline, where frame\n"
       "i starts at i / rate"},
      {"--to", "T", "the last frame kept, included, as for --from"},
      {"--frames", "N", "at most N frames from --from"},
      {"--every", "N", "keeps every Nth frame"},
      {"--list", "FILE", "the inputs named in FILE, one a line"},
      {"--audio", "FILE.wav",
       "PCM (8, 16, 24, 32 bits) or 32-bit float, one chunk per\n"
       "frame, cut where the frames end"},
      {"--no-audio", nullptr, "leaves the movies' audio out"},
      {"--rotate", "TURN",
       "turns every frame losslessly: auto (as its Exif\n"
       "Orientation says), 90, 180, 270, hflip, vflip, transpose\n"
       "or transverse"},
      {"--trim", nullptr, "with --rotate: drops the partial edge blocks"}},
     make_command},
    {"append",
     "[--rate same] [--list FILE] MOVIE.avi INPUT...",
     "puts more frames after a movie's frames, in place",
     "Puts the frames of each INPUT (a movie, a numbered pattern, a quoted glob, a\n"
     "folder) and of --list FILE after the movie's frames, where it lies: nothing\n"
     "is copied, the movie keeps its rate and size; one cut short is repaired in\n"
     "place first. A kill leaves every frame the movie had.\n",
     {{"--rate", "R", "only the movie's own: same, or the same fraction"},
      {"--list", "FILE", "the inputs named in FILE, one a line"}},
     append_command},
    {"serve",
     "[--bind ADDR] [--port N] [--token-file FILE] DIR",
     "plays the movies of a folder in a browser",
     "Serves the movies under DIR (its subfolders too) to a browser: a list of them\n"
     "at /, a player at /play/NAME that shows the frames at the movie's rate (and\n"
     "follows a movie being recorded), /files/NAME for download, /api/movies and\n"
     "/api/frames/NAME/N. It prints the address to open and runs until interrupted\n"
     "(status 0 then).\n",
     {{"--bind", "ADDR",
       "the address to listen on; 127.0.0.1 (this computer only)\n"
       "by default. Any other needs --token-file."},
      {"--port", "N", "the port, 8080 by default; 0 takes a free one"},
      {"--token-file", "FILE",
       "every request must then carry the token written in FILE,\n"
       "as ?token=TOKEN (the browser keeps it for the next\n"
       "requests) or as the header Authorization: Bearer TOKEN"}},
     serve_command},
    {"help",
     "[COMMAND]",
     "shows this help, or a command's",
     "Shows rivlet's help, or the help of COMMAND.\n",
     {},
     help_command},
};

// Help that was asked for goes to standard output with status 0. An unknown name is a usage error:
// the warning and the short usage go out as errors, so they do not mix with results.
int help_command(const command_line &args)
{
    std::vector<const char *> names = args.operands();
    if (names.size() > 1)
        return refuse_usage(*find_command("help"), "");
    if (names.empty()) {
        out_text(help_text());
        return STATUS_DONE;
    }
    const command *c = find_command(names[0]);
    if (c == nullptr) {
        warn("Unknown command %s\n", names[0]);
        err_text(usage_text());
        return STATUS_USAGE;
    }
    out_text(help_text(*c));
    return STATUS_DONE;
}

// The edits (insert, delete, replace, swap two neighbours) from a to b.
size_t edit_distance(const std::string &a, const std::string &b)
{
    // d[i][j] is the distance between the first i letters of a and the first j of b. The extra row
    // and column stand for the empty string, from which j letters take j inserts.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            // The three ways to get here are a delete, an insert and a replace; the comparison
            // adds 0 when the letters match, so equal letters cost nothing.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            // Two neighbours swapped count as one edit: "hlep" is 1 away from "help", where two
            // replacements would make 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// Lines of text, each after prefix; the lines after the first indented to
// line up under it.
std::string indented(const char *prefix, const char *text, size_t indent)
{
    std::string out = prefix;
    for (const char *p = text; *p != '\0'; ++p) {
        out += *p;
        // A newline that ends the text gets no indent after it, so no line of bare spaces is left
        // behind.
        if (*p == '\n' && p[1] != '\0')
            out += std::string(indent, ' ');
    }
    return out;
}

} // namespace

// The table is filled during static initialisation, so another file's static initialiser must not
// count on finding it ready.
const std::vector<command> &command_table()
{
    return COMMANDS;
}

// The match is exact and case counts. The pointer leads into the table and stays good while the
// program runs; null means no such command. Handlers dereference the result for their own name at
// once, so renaming a row means changing the name in its handler too.
const command *find_command(const char *name)
{
    for (const command &c : COMMANDS)
        if (std::strcmp(c.name, name) == 0)
            return &c;
    return nullptr;
}

// Finds a command to suggest for a mistyped name: "chekc" gives check, one swap away. Returns null
// when nothing is near enough.
const command *closest_command(const char *name)
{
    const command *best = nullptr;
    size_t best_distance = 3; // at most two edits away
    for (const command &c : COMMANDS) {
        size_t d = edit_distance(name, c.name);
        // The strict comparison lets the earlier row win a tie. The length test keeps a very short
        // name from matching by having all its letters changed; with at most two edits it could
        // only matter for names of one or two letters, and the table has none.
        if (d < best_distance && d < std::strlen(c.name)) {
            best = &c;
            best_distance = d;
        }
    }
    return best;
}

// Writes one line for each form in the synopsis, so repair gets two. The later lines begin with
// seven spaces in place of "Usage: ", which puts each "rivlet" under the first.
std::string usage_text(const command &c)
{
    std::string out;
    for (const char *form = c.synopsis; form != nullptr;) {
        const char *end = std::strchr(form, '\n');
        out += out.empty() ? "Usage: rivlet " : "       rivlet ";
        out += std::string(c.name) + " " + std::string(form, end != nullptr ? size_t(end - form) : std::strlen(form));
        out += "\n";
        // The last form has no newline after it; the null set here ends the loop.
        form = end != nullptr ? end + 1 : nullptr;
    }
    return out;
}

std::string usage_text()
{
    std::string out;
    for (const command &c : COMMANDS) {
        std::string forms = usage_text(c);
        // Each command's text begins with "Usage:", which should stand only once at the top. Six
        // spaces of the same width replace it from the second command on, so the columns still
        // line up.
        if (!out.empty())
            forms.replace(0, std::strlen("Usage:"), "      ");
        out += forms;
    }
    return out + "       rivlet --help | --version\n";
}

std::string help_text()
{
    std::string out = usage_text() + "\nCommands:\n";
    for (const command &c : COMMANDS) {
        std::string name = c.name;
        // The name is padded to 10 columns by an unsigned subtraction, so a command's name must
        // not be longer than 10 letters; a longer one would wrap round to a huge count.
        out += "  " + name + std::string(10 - name.size(), ' ') + c.summary + "\n";
    }
    out += "\nrivlet help COMMAND or rivlet COMMAND --help tells more of one.\n";
    out += "Results go to standard output; warnings and errors to standard error.\n";
    return out + STATUSES;
}

// Joins usage, details, an option list and the status text, the command's own if it has one.
std::string help_text(const command &c)
{
    std::string out = usage_text(c) + "\n" + c.details + "\nOptions:\n";
    const size_t column = 22;
    auto row = [&](const std::string &left, const char *text) {
        std::string lead = "  " + left;
        // Help texts start at column 22. "  --token-file FILE" takes 19 characters and gets 3
        // spaces; a left part of 22 or more would push its help to the next line, at the same
        // column.
        lead += lead.size() < column ? std::string(column - lead.size(), ' ') : "\n" + std::string(column, ' ');
        out += indented(lead.c_str(), text, column) + "\n";
    };
    for (const tool_option &o : c.options)
        row(std::string(o.name) + (o.value != nullptr ? std::string(" ") + o.value : ""), o.help);
    // This row is in no command's table entry, so it is added here, and the option list has a line
    // even for a command without options.
    row("-h, --help", "shows this help");
    return out + "\n" + (c.statuses != nullptr ? c.statuses : STATUSES);
}

// Returns the usage status so that a handler can end with this call. An empty why leaves out the
// warning and shows the usage alone.
int refuse_usage(const command &c, const std::string &why)
{
    if (!why.empty())
        warn_text(why + "\n");
    err_text(usage_text(c));
    return STATUS_USAGE;
}
