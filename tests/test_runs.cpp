// How a run treats its output and its user: an existing output kept unless
// it is a movie, swapped arguments, quiet runs, hints, and the live progress
// line on a terminal. Through the program, with tiny real JPEGs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "test_util.h"

using ::testing::EndsWith;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// f0.jpg, f1.jpg, f2.jpg of 16x16.
void make_frames(const std::string &dir)
{
    for (int i = 0; i < 3; ++i)
        write_file(dir + "/f" + std::to_string(i) + ".jpg", tiny_jpeg(i, 30));
}

std::string with_dir(const std::string &text, const std::string &dir)
{
    return std::regex_replace(text, std::regex("DIR"), dir);
}

const std::string closing = "Wrote 3 frames of 16x16 at 10 frames per second (0.30 seconds) to DIR/out.avi\n";

TEST(stilvar_runs, an_existing_output)
{
    const bytes text = {'m', 'y', ' ', 't', 'h', 'e', 's', 'i', 's', '\n'};
    struct case_ {
        const char *name;
        std::function<void(const std::string &out)> existing; // made before the run; null: none
        std::vector<std::string> options;
        std::string tail; // the last line printed
        bool replaced;    // the output is the new movie; otherwise it is as it was
    };
    auto text_file = [&](const std::string &out) { write_file(out, text); };
    auto empty_file = [](const std::string &out) { write_file(out, {}); };
    auto movie = [](const std::string &out) {
        run_result r = run_program(STILVAR_PROGRAM, {out, fs::path(out).parent_path().string() + "/f%d.jpg", "25"});
        ASSERT_EQ(r.status, 0) << r.out;
    };
    const case_ cases[] = {
        {"a text file is kept",
         text_file,
         {},
         "DIR/out.avi exists and is not an AVI movie; use --force to replace it\n",
         false},
        {"--force replaces it", text_file, {"--force"}, closing, true},
        {"an empty file is replaced", empty_file, {}, closing, true},
        {"a movie is replaced", movie, {}, closing, true},
        {"--no-overwrite keeps a movie",
         movie,
         {"--no-overwrite"},
         "DIR/out.avi exists; --no-overwrite keeps it\n",
         false},
        {"--no-overwrite keeps an empty file",
         empty_file,
         {"--no-overwrite"},
         "DIR/out.avi exists; --no-overwrite keeps it\n",
         false},
        {"--no-overwrite with no output", nullptr, {"--no-overwrite"}, closing, true},
    };
    for (const case_ &c : cases) {
        scratch_dir dir;
        make_frames(dir.path);
        const std::string out = dir / "out.avi";
        if (c.existing)
            c.existing(out);
        bytes before = file_exists(out) ? read_file(out) : bytes();
        std::vector<std::string> args = c.options;
        for (const std::string &a : {out, dir / "f%d.jpg", std::string("10")})
            args.push_back(a);
        run_result r = run_program(STILVAR_PROGRAM, args);
        EXPECT_THAT(r.out, EndsWith(with_dir(c.tail, dir.path))) << c.name;
        EXPECT_EQ(r.status, c.replaced ? 0 : 1) << c.name;
        if (c.replaced) {
            bytes now = read_file(out);
            EXPECT_TRUE(now.size() > 12 && std::equal(now.begin(), now.begin() + 4, "RIFF")) << c.name;
        } else if (c.existing) {
            EXPECT_EQ(read_file(out), before) << c.name << ": the existing output changed";
        }
    }
    // A device is not read, and --no-overwrite keeps it too.
    scratch_dir dir;
    make_frames(dir.path);
    run_result r = run_program(STILVAR_PROGRAM, {"--no-overwrite", "/dev/null", dir / "f%d.jpg", "10"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, EndsWith("/dev/null exists; --no-overwrite keeps it\n"));
}

TEST(stilvar_runs, quiet_runs_and_hints)
{
    struct case_ {
        const char *name;
        std::function<void(const std::string &dir)> setup; // besides f0 to f2
        std::vector<std::string> args;                     // DIR for the folder
        std::string output;                                // all that is printed
        int status;
    };
    const case_ cases[] = {
        // --quiet: only problems and the end
        {"quiet clean run", nullptr, {"--quiet", "DIR/out.avi", "DIR/f%d.jpg", "10"}, closing, 0},
        {"quiet run with warnings",
         [](const std::string &d) { write_file(d + "/f1.jpg", read_file(sample_frames()[0])); },
         {"--quiet", "DIR/out.avi", "DIR/f%d.jpg", "10"},
         "Frame DIR/f1.jpg is 320x240; the movie is 16x16\n" + closing,
         0},
        {"quiet run with gaps",
         [](const std::string &d) { fs::remove(d + "/f1.jpg"); },
         {"--quiet", "--gaps", "skip", "DIR/out.avi", "DIR/f%d.jpg", "10"},
         "Frame DIR/f1.jpg is missing; skipped\nWrote 2 frames of 16x16 at 10 frames per second (0.20 seconds) to "
         "DIR/out.avi\n",
         0},
        // no progress lines, while scanning or converting
        {"quiet run of 1000 frames",
         [](const std::string &d) {
             for (int i = 3; i < 1000; ++i)
                 write_file(d + "/f" + std::to_string(i) + ".jpg", tiny_jpeg(i, 30));
         },
         {"--quiet", "DIR/out.avi", "DIR/f%d.jpg", "10"},
         "Wrote 1000 frames of 16x16 at 10 frames per second (100.00 seconds) to DIR/out.avi\n",
         0},
        {"quiet error", nullptr, {"--quiet", "DIR/out.avi", "DIR/g%d.jpg", "10"}, "Cannot open jpeg DIR/g0.jpg\n", 1},
        // swapped arguments create nothing
        {"swapped arguments",
         nullptr,
         {"--quiet", "DIR/f%d.jpg", "DIR/f0.jpg", "10"},
         "The output name looks like a pattern; the output file comes first\n",
         1},
        // another zero padding of the same name finds the frames
        {"zero padding",
         [](const std::string &d) { write_file(d + "/IMG_0001.JPG", tiny_jpeg(1, 30)); },
         {"--quiet", "DIR/out.avi", "DIR/IMG_%d.JPG", "10"},
         "Cannot open jpeg DIR/IMG_0.JPG\nDid you mean DIR/IMG_%04d.JPG?\n",
         1},
        // a folder as the pattern is its JPEG files: here none
        {"a folder as the pattern",
         [](const std::string &d) { fs::create_directory(d + "/photos"); },
         {"--quiet", "DIR/out.avi", "DIR/photos", "10"},
         "Cannot open jpeg DIR/photos\nDIR/photos: no JPEG file in the folder\n",
         1},
    };
    for (const case_ &c : cases) {
        scratch_dir dir;
        make_frames(dir.path);
        if (c.setup)
            c.setup(dir.path);
        std::vector<std::string> args;
        for (const std::string &a : c.args)
            args.push_back(with_dir(a, dir.path));
        run_result r = run_program(STILVAR_PROGRAM, args);
        EXPECT_EQ(r.out, with_dir(c.output, dir.path)) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
        if (c.status != 0) {
            EXPECT_FALSE(file_exists(dir / "out.avi") || file_exists(dir / "f%d.jpg"))
                << c.name << ": an output was made";
        }
    }
}

// On a terminal, a progress line on standard error, cleared before every line
// of standard output and at the end; standard output stays as it is.
TEST(stilvar_runs, progress_line_on_a_terminal)
{
    if (!have_tool("script")) {
        if (under_ci())
            FAIL() << "script (util-linux) is required under CI";
        GTEST_SKIP() << "script is not installed; no pseudo-terminal to run in";
    }
    scratch_dir dir;
    for (int i = 0; i < 2500; ++i)
        write_file(dir / ("f" + std::to_string(i) + ".jpg"), tiny_jpeg(i, 30));
    const std::string command =
        shell_quote(STILVAR_PROGRAM) + " " + shell_quote(dir / "out.avi") + " " + shell_quote(dir / "f%d.jpg") + " 10";
    run_result plain = run(command + " 2>/dev/null");
    ASSERT_EQ(plain.status, 0);
    const std::regex line("\r[0-9]+ of 2500 frames \\([0-9]+%\\), [0-9.]+ MiB/s, [0-9]+:[0-9]{2} left *");
    const std::regex cleared("\r *\r");
    struct case_ {
        const char *name;
        std::string inside; // run by script on the terminal
    };
    const case_ cases[] = {
        {"standard output to a file", command + " > " + shell_quote(dir / "stdout.txt")},
        {"both on the terminal", command},
    };
    for (const case_ &c : cases) {
        run_result r = run("script -q -e -c " + shell_quote(c.inside) + " /dev/null");
        EXPECT_EQ(r.status, 0) << c.name;
        std::string screen = std::regex_replace(r.out, std::regex("\r\n"), "\n");
        EXPECT_TRUE(std::regex_search(screen, line)) << c.name << ": no progress line\n" << screen.substr(0, 300);
        const std::regex text_after_line("\r[0-9]+ of 2500 frames [^\r]*left *[^\r ]");
        EXPECT_FALSE(std::regex_search(screen, text_after_line)) << c.name << ": a line written over the progress line";
        std::string text = std::regex_replace(std::regex_replace(screen, line, ""), cleared, "");
        if (c.inside == command) {
            EXPECT_EQ(text, plain.out) << c.name << ": the progress line mixes with the lines";
        } else {
            EXPECT_EQ(text, "") << c.name;
            EXPECT_TRUE(std::regex_search(screen, std::regex("\r *\r$"))) << c.name << ": not cleared at the end";
            bytes out = read_file(dir / "stdout.txt");
            EXPECT_EQ(std::string(out.begin(), out.end()), plain.out) << c.name << ": standard output changed";
        }
    }
    // Not on a terminal, or with --quiet: no progress line at all.
    run_result quiet = run("script -q -e -c " +
                           shell_quote(shell_quote(STILVAR_PROGRAM) + " --quiet " + shell_quote(dir / "out.avi") + " " +
                                       shell_quote(dir / "f%d.jpg") + " 10") +
                           " /dev/null");
    EXPECT_FALSE(std::regex_search(quiet.out, line)) << "a progress line with --quiet";
}

} // namespace
