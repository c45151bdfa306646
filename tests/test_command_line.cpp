// rivlet's command line: the option reader over every command's options,
// the help texts against the table of commands, the spelling suggestion,
// and which stream each command's results and complaints go to.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "commands.h"
#include "movie_test.h"
#include "option_reader.h"

namespace {

// The items as read, one word each: an option as NAME or NAME=VALUE, an
// operand in brackets.
std::string shown(const command_line &line)
{
    std::string out;
    for (const command_line::item &i : line.items) {
        out += out.empty() ? "" : " ";
        // An operand has no option. A value that is empty still shows its "=", so --rate= can be
        // told from a flag, whose text is null.
        if (i.option == nullptr)
            out += "[" + std::string(i.text) + "]";
        else
            out += std::string(i.option->name) + (i.text != nullptr ? "=" + std::string(i.text) : "");
    }
    return out;
}

// One command's arguments and what read_options must make of them. args holds the words after the
// command's name, which the reader does not see.
struct reading_row {
    const char *command;
    std::vector<std::string> args;
    option_result result;
    const char *expected; // the items as shown, or why it is refused
};

// An option that takes a value takes the next word whatever it looks like, so --rate --force reads
// as one item, --rate=--force. The first = alone splits: --from=a=b has the value a=b. Help rows
// expect an empty text, since neither items nor a reason are compared for them.
const reading_row READINGS[] = {
    // Values, given apart or after "=", and flags.
    {"make", {"--rate", "25", "out.avi", "a.jpg"}, option_result::ok, "--rate=25 [out.avi] [a.jpg]"},
    {"make", {"--rate=30000/1001", "out.avi"}, option_result::ok, "--rate=30000/1001 [out.avi]"},
    {"make", {"--rate=", "out.avi"}, option_result::ok, "--rate= [out.avi]"},
    {"make", {"--from=a=b"}, option_result::ok, "--from=a=b"},
    {"make", {"--rate", "--force"}, option_result::ok, "--rate=--force"},
    {"make", {"--force", "--no-audio", "o.avi"}, option_result::ok, "--force --no-audio [o.avi]"},
    // The order of lists and names is kept.
    {"make", {"a.avi", "--list", "l.txt", "b.avi"}, option_result::ok, "[a.avi] --list=l.txt [b.avi]"},
    {"append", {"--list=l.txt", "m.avi", "--rate", "same"}, option_result::ok, "--list=l.txt [m.avi] --rate=same"},
    {"extract",
     {"--start=7", "--force", "m.avi", "f%05d.jpg"},
     option_result::ok,
     "--start=7 --force [m.avi] [f%05d.jpg]"},
    {"repair", {"--in-place", "b.avi"}, option_result::ok, "--in-place [b.avi]"},
    {"info", {"m.avi"}, option_result::ok, "[m.avi]"},
    {"check", {"--json", "a.avi", "b.avi"}, option_result::ok, "--json [a.avi] [b.avi]"},
    {"help", {"make"}, option_result::ok, "[make]"},
    // "-" alone is a name; after "--" everything is.
    {"append", {"m.avi", "-"}, option_result::ok, "[m.avi] [-]"},
    {"info", {"-"}, option_result::ok, "[-]"},
    {"make", {"--", "-f", "--rate", "--"}, option_result::ok, "[-f] [--rate] [--]"},
    {"repair", {"b.avi", "--", "-x"}, option_result::ok, "[b.avi] [-x]"},
    {"extract", {"--", "--help"}, option_result::ok, "[--help]"},
    // Help, from anywhere before "--".
    {"make", {"out.avi", "--help"}, option_result::help, ""},
    {"append", {"-h"}, option_result::help, ""},
    {"info", {"--help", "--bogus"}, option_result::help, ""},
    // Refusals: unknown options, another command's, abbreviations, short
    // options, a flag given a value, a value missing at the end.
    {"make", {"-f", "--rate", "10", "x1.jpg"}, option_result::refused, "Unknown option -f"},
    {"repair", {"-x", "b.avi", "f.avi"}, option_result::refused, "Unknown option -x"},
    {"extract", {"m.avi", "p%d", "-5"}, option_result::refused, "Unknown option -5"},
    {"info", {"--force", "m.avi"}, option_result::refused, "Unknown option --force"},
    {"check", {"a.avi", "--json=1"}, option_result::refused, "--json takes no value"},
    {"append", {"--start", "3"}, option_result::refused, "Unknown option --start"},
    {"help", {"--all"}, option_result::refused, "Unknown option --all"},
    {"make", {"--rat=25"}, option_result::refused, "Unknown option --rat"},
    {"make", {"--force=yes", "o.avi"}, option_result::refused, "--force takes no value"},
    {"repair", {"--in-place=1", "b.avi"}, option_result::refused, "--in-place takes no value"},
    {"make", {"o.avi", "a.jpg", "--rate"}, option_result::refused, "--rate needs a value"},
    {"append", {"m.avi", "--list"}, option_result::refused, "--list needs a value"},
    {"extract", {"--start"}, option_result::refused, "--start needs a value"},
};

// GoogleTest finds this by the type's namespace and shows the command line in a failure instead of
// the raw bytes of the row.
void PrintTo(const reading_row &row, std::ostream *out)
{
    *out << row.command;
    for (const std::string &a : row.args)
        *out << " " << a;
}

class reading : public ::testing::TestWithParam<reading_row> {};

TEST_P(reading, gives_the_items_in_order_or_says_why_not)
{
    const reading_row &row = GetParam();
    const command *c = find_command(row.command);
    ASSERT_NE(c, nullptr) << row.command;
    // The pointers lead into the strings of row, which outlive the call; the cast is there because
    // read_options takes char pointers as main gets them, and c_str gives const ones.
    std::vector<char *> argv;
    for (const std::string &a : row.args)
        argv.push_back(const_cast<char *>(a.c_str()));
    command_line line;
    std::string why;
    EXPECT_EQ(read_options(c->options, int(argv.size()), argv.data(), &line, &why), row.result);
    // One text stands for the outcome: the reason when refused, the items when ok, nothing for
    // help. It is chosen by the expected result; the check above has already compared the actual
    // one.
    EXPECT_EQ(row.result == option_result::refused ? why
              : row.result == option_result::ok    ? shown(line)
                                                   : "",
              row.expected);
}

INSTANTIATE_TEST_SUITE_P(rows, reading, ::testing::ValuesIn(READINGS));

TEST(command_line, takes_the_last_of_an_option_given_twice)
{
    const char *args[] = {"--rate", "10", "--rate=25", "out.avi"};
    command_line line;
    std::string why;
    ASSERT_EQ(read_options(find_command("make")->options, 4, const_cast<char **>(args), &line, &why),
              option_result::ok);
    EXPECT_STREQ(line.value("--rate"), "25");
    EXPECT_EQ(line.value("--duration"), nullptr);
    EXPECT_FALSE(line.has("--force"));
}

// The tool's own output of a command line: its status and both streams.
struct tool_row {
    // Also the end of the test's name, so it has to be unique in the table and made of letters,
    // digits and underscores.
    const char *name;
    // Makes the inputs in dir and gives the arguments; {DIR} in the
    // expected texts stands for dir.
    std::function<std::vector<std::string>(const scratch_dir &dir)> make;
    // 0 for done, 1 for a failure and 2 for wrong usage, but check gives 1 for a damaged movie and
    // 2 for one it cannot open.
    int status;
    // Standard output: "" when empty, else lines it holds; null when it is
    // not looked at (the lines for the inputs, before a failure).
    const char *out;
    // What standard error begins with, "" for an empty one.
    const char *err;
};

// Runs STILVAR_PROGRAM over the sample frames to get a movie without the tool under test: 50
// frames at 10 per second, so 5 seconds. Its outcome is not looked at here; a failure shows up in
// the row that uses the movie.
std::string stilvar_movie(const scratch_dir &dir, const std::string &name = "movie.avi")
{
    run_program(STILVAR_PROGRAM, {dir / name, std::string(RIVLET_SAMPLE_FRAMES) + "/frame%03d.jpg", "10"});
    return dir / name;
}

// Leaves the whole movie beside the cut one. Half the bytes end within the 25th of 50 frames,
// which is why the rows expect 24 kept of 25 and 2.40 seconds at 10 frames per second.
std::string cut_movie(const scratch_dir &dir)
{
    bytes b = read_file(stilvar_movie(dir));
    b.resize(b.size() / 2);
    write_file(dir / "cut.avi", b);
    return dir / "cut.avi";
}

const std::string FRAMES = std::string(RIVLET_SAMPLE_FRAMES) + "/frame%03d.jpg";

using args = std::vector<std::string>;

// Each make runs inside the test, once the folder exists. Suggestions reach two edits far, a swap
// of neighbours counting as one: rpeiar becomes repair by two swaps and is offered, while mook is
// three edits from make and gets no offer. Texts for standard error are beginnings, so a row may
// stop before the end of the message.
const tool_row TOOL_ROWS[] = {
    // Every command: a success, then a failure.
    {"info_of_a_movie",
     [](const scratch_dir &d) {
         return args{"info", stilvar_movie(d)};
     },
     0, "{DIR}/movie.avi: ", ""},
    {"info_of_no_file",
     [](const scratch_dir &d) {
         return args{"info", d / "nosuch.avi"};
     },
     1, "", "rivlet: Cannot open {DIR}/nosuch.avi: No such file or directory\n"},
    {"repair_of_a_cut_movie",
     [](const scratch_dir &d) {
         return args{"repair", cut_movie(d), d / "fixed.avi"};
     },
     0, "Kept 24 of 25 frames", ""},
    {"repair_of_no_file",
     [](const scratch_dir &d) {
         return args{"repair", d / "nosuch.avi", d / "fixed.avi"};
     },
     1, "", "rivlet: Cannot open {DIR}/nosuch.avi: "},
    {"repair_without_a_rate",
     [](const scratch_dir &d) {
         return args{"repair", cut_movie(d), d / "fixed.avi", "x"};
     },
     1, "", "rivlet: Illegal value for the frame rate: x\n"},
    {"repair_in_place",
     [](const scratch_dir &d) {
         return args{"repair", "--in-place", cut_movie(d)};
     },
     0, "Kept 24 of 25 frames", ""},
    {"check_of_a_movie",
     [](const scratch_dir &d) {
         return args{"check", stilvar_movie(d)};
     },
     0, "{DIR}/movie.avi: whole (50 frames, 5 seconds)\n", ""},
    {"check_of_a_cut_movie",
     [](const scratch_dir &d) {
         return args{"check", cut_movie(d)};
     },
     1, "{DIR}/cut.avi: damaged (24 frames, 2.40 seconds); a repair would ", ""},
    {"check_of_no_file",
     [](const scratch_dir &d) {
         // With --json the file that cannot be opened still gets its object on standard output,
         // while the complaint goes to standard error.
         return args{"check", "--json", d / "nosuch.avi"};
     },
     2, "{\"name\":\"{DIR}/nosuch.avi\",\"whole\":false,",
     "rivlet: Cannot open {DIR}/nosuch.avi: No such file or directory\n"},
    {"extract_of_a_movie",
     [](const scratch_dir &d) {
         return args{"extract", stilvar_movie(d), d / "f%05d.jpg"};
     },
     0, "Wrote 50 frames, {DIR}/f00000.jpg to {DIR}/f00049.jpg\n", ""},
    {"extract_over_a_file",
     [](const scratch_dir &d) {
         // The file in the way is the fourth to be written. The folder must stay as it was, so
         // f00000.jpg to f00002.jpg may not be left behind by the refusal either.
         write_file(d / "f00003.jpg", {'k'});
         return args{"extract", stilvar_movie(d), d / "f%05d.jpg"};
     },
     1, "", "rivlet: {DIR}/f00003.jpg exists; --force replaces it\n"},
    {"extract_with_a_bad_start",
     [](const scratch_dir &d) {
         return args{"extract", "--start", "x", stilvar_movie(d), d / "f%05d.jpg"};
     },
     1, "", "rivlet: Illegal value for --start: x\n"},
    {"make_of_frames",
     [](const scratch_dir &d) {
         return args{"make", "--rate", "10", d / "new.avi", FRAMES};
     },
     0, "Wrote 50 frames of 320x240 at 10 frames per second (5.000 seconds) to {DIR}/new.avi\n", ""},
    {"make_over_a_movie",
     [](const scratch_dir &d) {
         return args{"make", "--rate=10", stilvar_movie(d), FRAMES};
     },
     1, nullptr, "rivlet: {DIR}/movie.avi exists; --force replaces it\n"},
    {"make_with_rate_and_duration",
     [](const scratch_dir &d) { return args{"make", "--rate=10", "--duration", "5", d / "new.avi", FRAMES}; }, 1, "",
     "rivlet: --rate and --duration cannot be given together\n"},
    // The converter's finders complain through the tool's way too.
    {"make_of_a_missing_input",
     [](const scratch_dir &d) {
         // The pattern is first tried with the number 0, hence nosuch000.jpg in both complaints.
         return args{"make", "--rate=10", d / "new.avi", d / "nosuch%03d.jpg"};
     },
     1, nullptr,
     "rivlet: Cannot open jpeg {DIR}/nosuch000.jpg\nrivlet: {DIR}/nosuch000.jpg: No such file or directory\n"},
    {"append_of_frames",
     [](const scratch_dir &d) {
         return args{"append", stilvar_movie(d), FRAMES};
     },
     0, "Appended 50 frames to {DIR}/movie.avi: 100 frames\n", ""},
    {"append_at_another_rate",
     [](const scratch_dir &d) {
         return args{"append", "--rate", "25", stilvar_movie(d), FRAMES};
     },
     1, "", "rivlet: {DIR}/movie.avi is at 10/1 frames per second; an append keeps that rate (--rate same)\n"},
    {"help", [](const scratch_dir &) { return args{"help"}; }, 0, "Usage: rivlet info MOVIE.avi\n", ""},
    // Usage errors: the reason and the command's usage on standard error.
    {"nothing", [](const scratch_dir &) { return args{}; }, 2, "", "Usage: rivlet info MOVIE.avi\n"},
    {"make_with_a_short_option",
     [](const scratch_dir &d) {
         // make reads its first operand as the movie to write, so were -f merely skipped, x1.jpg
         // would be the output. It holds a real frame, and the comparison of the folder shows
         // whether it was touched.
         write_file(d / "x1.jpg", read_file(sample_frames()[0]));
         return args{"make", "-f", "--rate", "10", "x1.jpg"};
     },
     2, "", "rivlet: Unknown option -f\nUsage: rivlet make [OPTIONS] OUT.avi INPUT...\n"},
    {"repair_with_a_short_option",
     [](const scratch_dir &d) {
         return args{"repair", "-x", cut_movie(d), d / "fixed.avi"};
     },
     2, "", "rivlet: Unknown option -x\nUsage: rivlet repair [--force] BROKEN.avi FIXED.avi [RATE]\n"},
    {"make_without_inputs",
     [](const scratch_dir &d) {
         return args{"make", "--rate=10", d / "new.avi"};
     },
     2, "", "Usage: rivlet make "},
    {"repair_in_place_forced",
     [](const scratch_dir &d) {
         // A pair of options that exclude one another counts as wrong usage here, with status 2,
         // while make's --rate together with --duration ends with 1.
         return args{"repair", "--in-place", "--force", cut_movie(d)};
     },
     2, "", "rivlet: --in-place and --force cannot be given together\nUsage: rivlet repair "},
    {"info_with_two_movies",
     [](const scratch_dir &d) {
         // Neither file exists. Standard error begins with the usage and not with a complaint
         // about opening, so the number of operands has to be judged before a file is opened.
         return args{"info", d / "a.avi", d / "b.avi"};
     },
     2, "", "Usage: rivlet info MOVIE.avi\n"},
    {"check_without_movies",
     [](const scratch_dir &) {
         return args{"check", "--json"};
     },
     2, "", "Usage: rivlet check [--json] MOVIE.avi...\n"},
    {"append_without_inputs",
     [](const scratch_dir &d) {
         return args{"append", stilvar_movie(d)};
     },
     2, "", "Usage: rivlet append "},
    {"extract_of_an_option_given_a_value",
     [](const scratch_dir &d) {
         return args{"extract", "--force=1", stilvar_movie(d), d / "f%05d.jpg"};
     },
     2, "", "rivlet: --force takes no value\nUsage: rivlet extract "},
    {"a_misspelled_command", [](const scratch_dir &) { return args{"mkae"}; }, 2, "",
     "rivlet: Unknown command mkae. Did you mean make?\nUsage: rivlet info MOVIE.avi\n"},
    {"a_transposed_command", [](const scratch_dir &) { return args{"repiar"}; }, 2, "",
     "rivlet: Unknown command repiar. Did you mean repair?\n"},
    {"two_transpositions", [](const scratch_dir &) { return args{"rpeiar"}; }, 2, "",
     "rivlet: Unknown command rpeiar. Did you mean repair?\n"},
    {"three_edits_away", [](const scratch_dir &) { return args{"mook"}; }, 2, "", "rivlet: Unknown command mook\n"},
    {"an_unknown_command", [](const scratch_dir &) { return args{"cut"}; }, 2, "",
     "rivlet: Unknown command cut\nUsage: rivlet info MOVIE.avi\n"},
    {"help_of_an_unknown_command",
     [](const scratch_dir &) {
         return args{"help", "cut"};
     },
     2, "", "rivlet: Unknown command cut\nUsage: rivlet info MOVIE.avi\n"},
    {"an_unknown_option_first", [](const scratch_dir &) { return args{"--bogus"}; }, 2, "",
     "rivlet: Unknown option --bogus\nUsage: "},
};

void PrintTo(const tool_row &row, std::ostream *out)
{
    *out << row.name;
}

// The search starts over from the beginning after each replacement, so dir.path must not itself
// contain {DIR} or the loop would not end. 5 is the length of {DIR}.
std::string expand(const std::string &text, const scratch_dir &dir)
{
    std::string out = text;
    for (size_t at; (at = out.find("{DIR}")) != std::string::npos;)
        out.replace(at, 5, dir.path);
    return out;
}

// Every file in the folder, by name, with its bytes.
std::map<std::string, bytes> folder_files(const std::string &folder)
{
    std::map<std::string, bytes> out;
    // Takes the folder's own entries without going deeper and reads each as a file, so a row
    // should make no subfolders.
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        out[entry.path().filename().string()] = read_file(entry.path().string());
    return out;
}

class streams : public ::testing::TestWithParam<tool_row> {};

TEST_P(streams, carry_results_out_and_complaints_to_standard_error)
{
    const tool_row &row = GetParam();
    scratch_dir dir;
    args given = row.make(dir);
    // Taken after make has put the inputs there, so that they count as the state to be kept.
    std::map<std::string, bytes> before = folder_files(dir.path);
    streams_result r = run_tool_apart(given, dir.path);
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    if (row.out != nullptr && *row.out == '\0') {
        EXPECT_EQ(r.out, "");
    } else if (row.out != nullptr) {
        // A newline put ahead of both makes the text match at the start of a line, the first line
        // included: "Kept 24 of 25 frames" in the middle of a line would not do.
        EXPECT_NE(("\n" + r.out).find("\n" + expand(row.out, dir)), std::string::npos) << r.out;
    }
    std::string err = expand(row.err, dir);
    // An empty text asks for an empty stream; otherwise just the beginning is compared. Output
    // shorter than the text gives a shorter substr and so fails.
    EXPECT_EQ(err.empty() ? r.err : r.err.substr(0, err.size()), err) << r.err;
    // Complaints begin with the tool's name and a colon. Usage lines have a space after the name,
    // so they do not trip this.
    EXPECT_EQ(r.out.find("rivlet: "), std::string::npos) << r.out;
    if (row.status != 0) { // no file is made or changed
        // Comparing whole maps catches a file added, removed or altered, by name and bytes. It
        // covers check's status 1 for a damaged movie too.
        EXPECT_EQ(folder_files(dir.path), before);
    }
}

// The last argument names each test after its row, so one can be picked with a filter by its name
// instead of its number.
INSTANTIATE_TEST_SUITE_P(rows, streams, ::testing::ValuesIn(TOOL_ROWS),
                         [](const ::testing::TestParamInfo<tool_row> &info) { return info.param.name; });

// Every command's help, asked for in its three ways, names the command and
// every option of its table, on standard output.
TEST(command_help, names_the_command_and_its_options_every_way_asked)
{
    for (const command &c : command_table()) {
        std::string name = c.name;
        streams_result first = run_tool_apart({name, "--help"});
        EXPECT_EQ(first.status, 0) << name;
        EXPECT_EQ(first.err, "") << name;
        EXPECT_EQ(first.out.find("Usage: rivlet " + name + " "), 0u) << first.out;
        for (const tool_option &o : c.options) {
            // One line of the option list: two spaces, the name and, if it takes one, the word for
            // its value. The newline before and the space after hold the match to a line's start
            // and to the full text, so a longer name that begins alike does not pass.
            std::string shown = std::string("  ") + o.name + (o.value != nullptr ? std::string(" ") + o.value : "");
            EXPECT_NE(first.out.find("\n" + shown + " "), std::string::npos) << name << ": " << o.name;
        }
        // Its own statuses where the table gives them (check's, as cmp's).
        EXPECT_NE(first.out.find(c.statuses != nullptr ? c.statuses : "Exit status: 0 done, 1 failed, 2 usage"),
                  std::string::npos)
            << name;
        // x.avi need not exist, since --help is acted on before a file is opened.
        for (const args &other : {args{name, "-h"}, args{"help", name}, args{name, "x.avi", "--help"}}) {
            streams_result r = run_tool_apart(other);
            EXPECT_EQ(r.status, 0) << other[0] << " " << other[1];
            EXPECT_EQ(r.out, first.out) << other[0] << " " << other[1];
            EXPECT_EQ(r.err, "");
        }
    }
}

// The help of rivlet lists every command with its summary, and its usage
// every form of every command; --help and help give the same.
TEST(command_help, lists_every_command_of_the_table)
{
    streams_result r = run_tool_apart({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(run_tool_apart({"help"}).out, r.out);
    EXPECT_EQ(run_tool_apart({"-h"}).out, r.out);
    for (const command &c : command_table()) {
        std::string name = c.name;
        // Summaries line up in one column: make takes 4 letters and 6 spaces. A command's name may
        // have at most 10 letters, because 10 - name.size() is unsigned and would wrap round to a
        // huge count.
        EXPECT_NE(r.out.find("\n  " + name + std::string(10 - name.size(), ' ') + c.summary + "\n"), std::string::npos)
            << name;
        std::string forms = c.synopsis;
        // Walks the forms of the synopsis, which are parted by newlines. At the last one find
        // gives npos, min turns it into the size, and at becomes size + 1, which ends the loop: a
        // text of 4 characters with a newline at 1 gives the forms 0 to 1 and 2 to 4.
        for (size_t at = 0, end; at <= forms.size(); at = end + 1) {
            end = std::min(forms.find('\n', at), forms.size());
            EXPECT_NE(r.out.find("rivlet " + name + " " + forms.substr(at, end - at) + "\n"), std::string::npos)
                << name;
        }
    }
    EXPECT_NE(r.out.find("Exit status: 0 done, 1 failed, 2 usage"), std::string::npos);
}

} // namespace
