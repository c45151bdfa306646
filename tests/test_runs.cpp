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
        // RIFF, but WAVE: a sound recording is no movie to replace
        {"a WAV file is kept",
         [](const std::string &out) {
             write_file(out, {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'});
         },
         {},
         "DIR/out.avi exists and is not an AVI movie; use --force to replace it\n",
         false},
        {"-f replaces it", text_file, {"-f"}, closing, true},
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
        {"-n keeps a movie", movie, {"-n"}, "DIR/out.avi exists; --no-overwrite keeps it\n", false},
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
        // the movie is an AVI file whatever its name: a new file named otherwise is warned of
        {"a name without .avi",
         nullptr,
         {"--quiet", "DIR/out.mjpeg", "DIR/f%d.jpg", "10"},
         "DIR/out.mjpeg: the movie is an AVI file whatever its name\n"
         "Wrote 3 frames of 16x16 at 10 frames per second (0.30 seconds) to DIR/out.mjpeg\n",
         0},
        {".AVI in capitals",
         nullptr,
         {"--quiet", "DIR/OUT.AVI", "DIR/f%d.jpg", "10"},
         "Wrote 3 frames of 16x16 at 10 frames per second (0.30 seconds) to DIR/OUT.AVI\n",
         0},
        {"an existing file is no new name",
         [](const std::string &d) { write_file(d + "/old.mov", {}); },
         {"--quiet", "DIR/old.mov", "DIR/f%d.jpg", "10"},
         "Wrote 3 frames of 16x16 at 10 frames per second (0.30 seconds) to DIR/old.mov\n",
         0},
        {"a device",
         nullptr,
         {"--quiet", "/dev/null", "DIR/f%d.jpg", "10"},
         "Wrote 3 frames of 16x16 at 10 frames per second (0.30 seconds) to /dev/null\n",
         0},
        // a missing frame whose name is there in another case of letters, after its gap line
        {"a gap in another case",
         [](const std::string &d) {
             write_file(d + "/f3.JPG", tiny_jpeg(3, 30));
             write_file(d + "/f4.jpg", tiny_jpeg(4, 30));
         },
         {"--quiet", "DIR/out.avi", "DIR/f%d.jpg", "10"},
         "Frame DIR/f3.jpg is missing; the movie ends before it\nDIR/f3.JPG is there: the pattern's case differs\n" +
             closing,
         0},
        {"the last frame in another case",
         [](const std::string &d) { write_file(d + "/F3.jpg", tiny_jpeg(3, 30)); },
         {"--quiet", "DIR/out.avi", "DIR/f%d.jpg", "10"},
         "Frame DIR/f3.jpg is missing; the movie ends before it\nDIR/F3.jpg is there: the pattern's case differs\n" +
             closing,
         0},
        {"a skipped gap in another case",
         [](const std::string &d) { fs::rename(d + "/f1.jpg", d + "/F1.JPG"); },
         {"--quiet", "--gaps", "skip", "DIR/out.avi", "DIR/f%d.jpg", "10"},
         "Frame DIR/f1.jpg is missing; skipped\nDIR/F1.JPG is there: the pattern's case differs\n"
         "Wrote 2 frames of 16x16 at 10 frames per second (0.20 seconds) to DIR/out.avi\n",
         0},
        // a first frame whose pattern matches only in another case
        {"the first frame in another case",
         [](const std::string &d) { write_file(d + "/IMG_0001.JPG", tiny_jpeg(1, 30)); },
         {"--quiet", "DIR/out.avi", "DIR/img_%04d.jpg", "10"},
         "Cannot open jpeg DIR/img_0000.jpg\nDid you mean DIR/IMG_%04d.JPG?\n",
         1},
        {"another case and another padding",
         [](const std::string &d) { write_file(d + "/IMG_0001.JPG", tiny_jpeg(1, 30)); },
         {"--quiet", "DIR/out.avi", "DIR/img_%d.jpg", "10"},
         "Cannot open jpeg DIR/img_0.jpg\nDid you mean DIR/IMG_%04d.JPG?\n",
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

// A file whose name begins with - is reached after -- or as ./-y; -y alone
// is an unknown option. Converted or recorded, the new movie not named .avi
// is warned of.
TEST(stilvar_runs, output_named_like_an_option)
{
    struct case_ {
        const char *args; // in the folder, after --quiet
        const char *output;
        std::string tail;
        int status;
    };
    const case_ cases[] = {
        {"-- -y 'f%d.jpg' 10", "-y", "-y: the movie is an AVI file whatever its name\n", 0},
        {"./-y 'f%d.jpg' 10", "-y", "./-y: the movie is an AVI file whatever its name\n", 0},
        {"-- -y - 10 < f0.jpg", "-y", "-y: the movie is an AVI file whatever its name\n", 0},
        {"-y 'f%d.jpg' 10", nullptr, "Unknown option -y\n", 1},
    };
    for (const case_ &c : cases) {
        scratch_dir dir;
        make_frames(dir.path);
        run_result r =
            run("cd " + shell_quote(dir.path) + " && " + shell_quote(STILVAR_PROGRAM) + " --quiet " + c.args);
        EXPECT_EQ(r.status, c.status) << c.args << r.out;
        EXPECT_THAT(r.out, HasSubstr(c.tail)) << c.args;
        EXPECT_EQ(file_exists(dir / "-y"), c.output != nullptr) << c.args;
    }
}

// On a terminal, a progress line on standard error, cleared before every line
// of standard output and at the end. Standard output to a file stays as it
// is; on the same terminal it leaves out the converting's "N frames so
// far..." lines, whose count the progress line carries.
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
            const std::string converting = "Video width=16 height=16\n";
            std::string calm = plain.out;
            calm.replace(calm.find(converting), std::string::npos,
                         converting + "Wrote 2500 frames of 16x16 at 10 frames per second (250.00 seconds) to " +
                             dir / "out.avi\n");
            ASSERT_THAT(calm, HasSubstr("Scanning...\n1000 frames so far...\n2000 frames so far...\nFound"));
            EXPECT_EQ(text, calm) << c.name << ": the progress line mixes with the lines";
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

    // A recording's line gives the movie's time so far, frames / rate, as
    // 00:00:00.14 for 1 frame at 7 a second.
    std::string stream;
    for (int i = 0; i < 2500; ++i) {
        bytes image = tiny_jpeg(i, 30);
        stream.append(image.begin(), image.end());
    }
    write_file(dir / "stream.mjpg", bytes(stream.begin(), stream.end()));
    run_result recorded = run("script -q -e -c " +
                              shell_quote(shell_quote(STILVAR_PROGRAM) + " " + shell_quote(dir / "rec.avi") +
                                          " - 7 < " + shell_quote(dir / "stream.mjpg")) +
                              " /dev/null");
    EXPECT_EQ(recorded.status, 0);
    const std::regex recording("\r([0-9]+) frames \\(([0-9]{2}):([0-9]{2}):([0-9]{2})\\.([0-9]{2})\\), [0-9.]+ MiB/s");
    int lines = 0;
    for (auto m = std::sregex_iterator(recorded.out.begin(), recorded.out.end(), recording);
         m != std::sregex_iterator(); ++m, ++lines) {
        long frames = std::stol((*m)[1]);
        long centiseconds =
            ((std::stol((*m)[2]) * 60 + std::stol((*m)[3])) * 60 + std::stol((*m)[4])) * 100 + std::stol((*m)[5]);
        EXPECT_EQ(centiseconds, frames * 100 / 7) << m->str().substr(1);
    }
    EXPECT_GT(lines, 0) << "no progress line with the movie's time\n" << recorded.out.substr(0, 300);
    EXPECT_THAT(recorded.out, ::testing::Not(HasSubstr("frames so far"))) << "count lines beside the progress line";
}

} // namespace
