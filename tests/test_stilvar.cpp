// The converter, run as a program on real files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <regex>

#include "readers.h"
#include "riff_walker.h"
#include "rivlet.h"
#include "stilvar.h"
#include "test_util.h"

using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// The expected outputs below are compared whole, so the leading newline and the blank line at the
// end count. The quiet cases and --version expect output without this text; the other expected
// texts start with it.
const std::string banner = "\nstilvar: numbered JPEG files to a Motion-JPEG AVI movie\n"
                           "https://stilvar.example.org/\nVersion Date: 2011-Jan-30\n\n";
// Expected after the banner in two situations: alone with status 0 when no arguments are given,
// and after a line naming the mistake with status 1 when their count, their order or an option is
// wrong. The misspellings are part of the exact comparison, so a change here has to go with the
// same change in the program.
const std::string usage = "This program will take a set of numbered jpegs's and\n"
                          "creates an avi/jpeg movie file.\n\n"
                          "Usage: stilvar <outfile.avi> <printf formatted filename> <frames per second>\n\n"
                          "Example: stilvar out.avi frames%05d.jpeg 10\n\n";

// Runs the converter to its end and gives back its output and status together. The pipe test goes
// through run_child instead, because it has to look at the program while it is still running.
run_result stilvar(const std::vector<std::string> &args)
{
    return run_program(STILVAR_PROGRAM, args);
}

// The pattern is a printf format given one int, so it may hold at most one whole-number
// conversion; without one, n has no effect. "f%d.jpg" with 5 in folder /x gives /x/f5.jpg. The
// slash is added even when dir is empty, which the reader test at the end of the file takes off
// again.
std::string name_of(const std::string &dir, const char *pattern, int n)
{
    // snprintf keeps at most 1023 characters and the closing zero, so a longer name comes back cut
    // short rather than overrunning the array. The long-name cases of the command-line test build
    // their strings by hand for this reason.
    char name[1024];
    std::snprintf(name, sizeof name, pattern, n);
    return dir + "/" + name;
}

// Frames 0..count-1 of the given pattern, copied from the sample frames.
void make_frames(const std::string &dir, const char *pattern, int count)
{
    // The samples are reused in turn when count is larger than their number, so neighbouring
    // frames differ as long as there are several samples. At least one has to exist, since the
    // remainder below divides by their count.
    std::vector<std::string> samples = sample_frames();
    for (int i = 0; i < count; ++i)
        write_file(name_of(dir, pattern, i), read_file(samples[size_t(i) % samples.size()]));
}

// What a conversion of 320x240 frames prints; warnings follows "Found N frames".
std::string success_output(int frames, const std::string &out, int rate, const std::string &warnings = "")
{
    // The seconds are worked out in floating point: 3 frames at rate 10 are 0.30, where
    // whole-number division would give 0. The buffer has to hold the output path as well as the
    // sentence, or the expected text would be cut and the comparison would fail.
    char closing[2048];
    std::snprintf(closing, sizeof closing, "Wrote %d frames of 320x240 at %d frames per second (%.2f seconds) to %s\n",
                  frames, rate, double(frames) / rate, out.c_str());
    // Holds no progress lines for 1000 frames and beyond, so it fits short movies; the 2500-frame
    // test spells out its own text. Warnings go between the count and the size, the place of the
    // scan's warnings. Those about a frame's contents come later, after "0 frames so far...", and
    // their test builds its own ending.
    return banner + "Scanning...\nFound " + std::to_string(frames) + " frames\n" + warnings +
           "Video width=320 height=240\n0 frames so far...\n" + closing;
}

// Runs a table of command lines over the same three frames. Each row fixes the complete output and
// the exit status, and the loop at the end also checks that a failed run leaves no output file and
// that the input frames keep their bytes.
TEST(stilvar_command_line, messages_and_statuses)
{
    scratch_dir dir;
    make_frames(dir.path, "f%d.jpg", 3);
    const std::string out = dir / "out.avi";
    const std::string frames = dir / "f%d.jpg";
    // 2000 literal characters before the conversion, so that the name is too long whatever the
    // number turns out to be. The rows with a huge width or precision reach the same message
    // through the conversion alone.
    const std::string long_pattern = dir / (std::string(2000, 'a') + "%d.jpg");
    // The longest name the converter takes. The folder, a slash, 1012 minus the folder's length in
    // letters and the 10 characters that %10d makes of 0 (nine spaces and the digit) come to 1023,
    // which with the closing zero is 1024. The row with 1013 is one character longer and is
    // refused. The subtraction is unsigned, so the folder's path must stay within 1012 characters.
    const std::string just_fits = dir / (std::string(1012 - dir.path.size(), 'a') + "         0");
    // Shared by the rows whose conversion does not take exactly one plain int: another type (%s,
    // %n), a length modifier (%ld), an extra argument (%*d), a second conversion, or a lone
    // percent sign at the end.
    const std::string illegal_pattern =
        "Illegal filename pattern\na pattern may hold one conversion of a whole number, "
        "such as %d or %05d, and %% for a percent sign\n";
    const std::string too_long = "Illegal filename pattern\nthe number would not fit in a file name\n";
    // The same first line as for a rate of 0, -3 or abc, with a second line for values that begin
    // with a usable number and go on with something else, such as 29.97, 10abc or 1e3. For a
    // decimal or a fraction the rows add a rivlet command after it; 29. gets none.
    const std::string not_whole = "Illegal value for frames per second\n"
                                  "The frame rate must be a whole number of frames per second, such as 25\n";
    // The help text in full, compared character by character, so its column alignment matters too.
    // Adding or rewording an option in the program means changing the same lines here. It follows
    // the usage text for both -h and --help.
    const std::string options = "Options, before the three arguments:\n"
                                "  --start N        the number of the first frame (0 when not given; 1 to 4 are\n"
                                "                   found by themselves when frame 0 is missing)\n"
                                "  --gaps MODE      missing numbers: stop (the movie ends there), skip, or hold\n"
                                "                   (an empty frame in place of each, keeping the timing; a gap\n"
                                "                   of 10000 numbers or more ends the movie: hold=N holds up to N)\n"
                                "  --frames N       end the movie after N frames\n"
                                "  --list FILE      the frames' names, one per line (- reads standard input);\n"
                                "                   then only the output file and the rate follow\n"
                                "  --sort ORDER     a glob's order: natural (img_9 before img_10) or name;\n"
                                "                   time: the order the frames were taken in (see --time)\n"
                                "  --time SOURCES   each frame's capture time from exif (DateTimeOriginal),\n"
                                "                   file (its modification time) or name (20261221_143005,\n"
                                "                   2026-12-21_14-30-05), the first that gives one: exif,file\n"
                                "  --speed X        the movie on the capture's timeline, one second for X seconds\n"
                                "                   of it (1: real time): missed shots held, crowded ones dropped\n"
                                "  --every N        keep frames 0, N, 2N ... of the frames found\n"
                                "  --between HH:MM-HH:MM\n"
                                "                   keep the frames taken in that window of each day, both ends\n"
                                "                   included (22:00-04:00 crosses midnight), by their --time\n"
                                "  --at HH:MM[,HH:MM...]\n"
                                "                   keep, for each day and each time, the first frame taken at\n"
                                "                   or after it within the hour\n"
                                "  --rotate TURN    turn every frame losslessly: auto (as its Exif Orientation\n"
                                "                   says), 90, 180, 270, hflip, vflip, transpose or transverse\n"
                                "  --trim           with --rotate: drop the partial edge blocks that a turn\n"
                                "                   cannot move exactly (1920x1080 turned 180 is 1920x1072)\n"
                                "  --subtitles      write the capture times beside the movie (out.srt) or each\n"
                                "                   segment (live: the Exif time, else the time of arrival)\n"
                                "  -                as the pattern: record the JPEG images of standard input\n"
                                "  --read-ahead N   frames opened ahead while converting, 0 to 128 (32)\n"
                                "  --clock          with - (standard input): each image at the frame of its arrival\n"
                                "  http://HOST[:PORT]/PATH (or https://) as the pattern: record the camera's\n"
                                "                   Motion-JPEG stream as - records standard input, connecting\n"
                                "                   again after each drop; user:password@ before HOST, or --netrc\n"
                                "  --netrc          a camera's user and password from ~/.netrc\n"
                                "  --cacert FILE    the CA or certificate that a camera's https is checked with\n"
                                "  --segment DURATION\n"
                                "                   with -: a new movie each time the clock passes a multiple of\n"
                                "                   DURATION from midnight (30s, 15m, 1h, 1d); OUT may hold %Y %m\n"
                                "                   %d %H %M %S %j, else -%Y%m%d-%H%M%S goes before its extension\n"
                                "  --segment-size SIZE\n"
                                "                   with -: a new movie before one passes SIZE (500M, 4G)\n"
                                "  --keep N         with a segment option: leave the newest N segments\n"
                                "  --keep-for AGE   delete segments that ended more than AGE ago (7d, 12h)\n"
                                "  --keep-free SIZE delete the oldest segments until SIZE is free on the disk\n"
                                "  --on-segment PROGRAM\n"
                                "                   run PROGRAM SEGMENT for each closed segment, without a shell\n"
                                "  --sync SECONDS   with -: the movie's data on the disk at least this often\n"
                                "                   (1; 0 leaves it to the system)\n"
                                "  -q, --quiet      print only problems and the closing line\n"
                                "  -f, --force      replace an existing output that is not an AVI movie\n"
                                "  -n, --no-overwrite\n"
                                "                   keep any existing output: stop instead\n"
                                "  -h, --help       this text\n"
                                "  -V, --version    the versions of stilvar and of the rivlet library\n"
                                "  --               ends the options\n\n";
    // Built from the library's own header, so a new version number needs no change in this test.
    // The expected line repeats it for the program and the library, which ties the two numbers
    // together.
    const std::string library = std::to_string(RIVL_VERSION_MAJOR) + "." + std::to_string(RIVL_VERSION_MINOR) + "." +
                                std::to_string(RIVL_VERSION_PATCH);
    const std::string version = "stilvar " + library + " (rivlet " + library + ")\n";
    struct case_ {
        const char *name;
        std::vector<std::string> args;
        std::string output;
        int status;
    };
    // The two rates beyond int are chosen so that cutting them to 32 bits gives a positive rate:
    // 4294967306 is 2^32 + 10 and would become 10, and 99999999999 would become 1215752191. A
    // converter that parsed them carelessly would make a movie instead of refusing. Rows do not
    // depend on each other's order, because the output is removed before each run.
    const case_ cases[] = {
        {"no arguments", {}, banner + usage, 0},
        // any other count is a mistake, so that "stilvar ... && next" stops
        {"two arguments", {out, frames}, banner + "Three arguments are needed\n" + usage, 1},
        {"four arguments", {out, frames, "10", "x"}, banner + "Three arguments are needed\n" + usage, 1},
        {"options only", {"--start", "1"}, banner + "Three arguments are needed\n" + usage, 1},
        {"option after the arguments",
         {out, frames, "10", "--start", "1"},
         banner + "Options go before the output file\n" + usage,
         1},
        {"pattern expanded by the shell",
         {out, dir / "f0.jpg", dir / "f1.jpg", dir / "f2.jpg", "10"},
         banner +
             "The shell expanded a pattern into 3 names; put the pattern in quotes, as in 'IMG_*.JPG' or "
             "'IMG_%04d.JPG'\n" +
             usage,
         1},
        {"rate 0", {out, frames, "0"}, banner + "Illegal value for frames per second\n", 1},
        {"rate -3", {out, frames, "-3"}, banner + "Illegal value for frames per second\n", 1},
        {"rate abc", {out, frames, "abc"}, banner + "Illegal value for frames per second\n", 1},
        // beyond int: refused, not wrapped into some positive rate
        {"rate 99999999999", {out, frames, "99999999999"}, banner + "Illegal value for frames per second\n", 1},
        {"rate 4294967306", {out, frames, "4294967306"}, banner + "Illegal value for frames per second\n", 1},
        {"rate +10", {out, frames, "+10"}, success_output(3, out, 10), 0},
        // a rate must be a whole number; these were read as 29, 30000, 10 and 1. A
        // decimal or a fraction is followed by the command that takes it
        {"rate 29.97",
         {out, frames, "29.97"},
         banner + not_whole + "rivlet make --rate 29.97 " + out + " '" + frames + "'\n",
         1},
        {"rate 30000/1001",
         {out, frames, "30000/1001"},
         banner + not_whole + "rivlet make --rate 30000/1001 " + out + " '" + frames + "'\n",
         1},
        {"rate 29.97 with --list",
         {"--list", dir / "list.txt", out, "29.97"},
         banner + not_whole + "rivlet make --rate 29.97 " + out + " --list " + dir / "list.txt" + "\n",
         1},
        {"rate 29.97, --quiet", {"--quiet", out, frames, "29.97"}, not_whole, 1},
        {"rate 29.", {out, frames, "29."}, banner + not_whole, 1},
        {"rate 10abc", {out, frames, "10abc"}, banner + not_whole, 1},
        {"rate 1e3", {out, frames, "1e3"}, banner + not_whole, 1},
        // options come before the three arguments
        {"--help", {"--help"}, banner + usage + options, 0},
        {"--version", {"--version"}, version, 0},
        {"unknown option", {"--fast", out, frames, "10"}, banner + "Unknown option --fast\n" + usage, 1},
        // a short option is an option too, not a file name or a missing argument
        {"unknown short option", {"-y", out, frames, "10"}, banner + "Unknown option -y\n" + usage, 1},
        {"unknown short option and a value",
         {"-r", "25", out, frames, "10"},
         banner + "Unknown option -r\n" + usage,
         1},
        {"a negative number first", {"-5", out, frames, "10"}, banner + "Unknown option -5\n" + usage, 1},
        {"-h", {"-h"}, banner + usage + options, 0},
        {"-V", {"-V"}, version, 0},
        {"-q",
         {"-q", out, frames, "10"},
         "Wrote 3 frames of 320x240 at 10 frames per second (0.30 seconds) to " + out + "\n",
         0},
        {"--start 1",
         {"--start", "1", out, frames, "10"},
         banner +
             "Scanning...\nFound 2 frames\nVideo width=320 height=240\n0 frames so far...\n"
             "Wrote 2 frames of 320x240 at 10 frames per second (0.20 seconds) to " +
             out + "\n",
         0},
        {"--start=2",
         {"--start=2", out, frames, "10"},
         banner +
             "Scanning...\nFound 1 frames\nVideo width=320 height=240\n0 frames so far...\n"
             "Wrote 1 frames of 320x240 at 10 frames per second (0.10 seconds) to " +
             out + "\n",
         0},
        {"--start abc", {"--start", "abc", out, frames, "10"}, banner + "Illegal value for --start: abc\n", 1},
        {"--start -1", {"--start", "-1", out, frames, "10"}, banner + "Illegal value for --start: -1\n", 1},
        {"--read-ahead 129",
         {"--read-ahead", "129", out, frames, "10"},
         banner + "Illegal value for --read-ahead: 129\n",
         1},
        {"--read-ahead=0", {"--read-ahead=0", out, frames, "10"}, success_output(3, out, 10), 0},
        {"-- ends the options", {"--", out, frames, "10"}, success_output(3, out, 10), 0},
        {"--start past the frames",
         {"--start", "3", out, frames, "10"},
         banner + "Scanning...\nFound 0 frames\nCannot open jpeg " + dir / "f3.jpg\n",
         1},
        // patterns that would read or write memory through the format
        {"pattern %s", {out, dir / "f%s.jpg", "10"}, banner + illegal_pattern, 1},
        {"pattern %n", {out, dir / "f%n.jpg", "10"}, banner + illegal_pattern, 1},
        {"pattern %d%d", {out, dir / "f%d%d.jpg", "10"}, banner + illegal_pattern, 1},
        {"pattern %*d", {out, dir / "f%*d.jpg", "10"}, banner + illegal_pattern, 1},
        {"pattern %ld", {out, dir / "f%ld.jpg", "10"}, banner + illegal_pattern, 1},
        {"pattern ends in %", {out, dir / "f%", "10"}, banner + illegal_pattern, 1},
        // the rate is checked before the pattern
        {"bad rate and pattern", {out, dir / "f%s.jpg", "0"}, banner + "Illegal value for frames per second\n", 1},
        {"frame 0 missing",
         {out, dir / "g%d.jpg", "10"},
         banner + "Scanning...\nFound 0 frames\nCannot open jpeg " + dir / "g0.jpg\n",
         1},
        // a name that cannot fit the name buffer is refused before any is formatted
        {"2000-character pattern", {out, long_pattern, "10"}, banner + too_long, 1},
        {"width of 2^31 - 2", {out, dir / "f%2147483646d.jpg", "10"}, banner + too_long, 1},
        {"width of 10000000", {out, dir / "f%010000000d.jpg", "10"}, banner + too_long, 1},
        {"precision of 2000", {out, dir / "f%.2000d.jpg", "10"}, banner + too_long, 1},
        {"width just too long",
         {out, dir / (std::string(1013 - dir.path.size(), 'a') + "%10d"), "10"},
         banner + too_long,
         1},
        // it fits the buffer, but not the file system: an error, not the end of the frames
        {"width just fits",
         {out, dir / (std::string(1012 - dir.path.size(), 'a') + "%10d"), "10"},
         banner + "Scanning...\nFound 0 frames\nCannot open jpeg " + just_fits + "\n" + just_fits +
             ": File name too long\n",
         1},
    };
    // The frames' bytes are kept from before the first run, so that the check after each row
    // compares with the originals and not with what an earlier row may have left.
    std::vector<bytes> inputs;
    for (int i = 0; i < 3; ++i)
        inputs.push_back(read_file(name_of(dir.path, "f%d.jpg", i)));
    for (const case_ &c : cases) {
        // A movie left by the row before would make the check for a leftover output fail in a row
        // that is meant to write nothing, and would have this row start with an existing output.
        // On the first row there is nothing to remove, and the result is ignored.
        std::remove(out.c_str());
        run_result r = stilvar(c.args);
        EXPECT_EQ(r.out, c.output) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
        // Asked just of failures, because status 0 does not imply a movie: no arguments, the help
        // and the version all end with 0 and write none.
        if (c.status != 0) {
            EXPECT_FALSE(file_exists(out)) << c.name << " left an output file";
        }
        // Compared after each row rather than once at the end, so that a changed frame is reported
        // under the name of the command line that changed it.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(read_file(name_of(dir.path, "f%d.jpg", i)), inputs[size_t(i)]) << c.name << ": input changed";
    }
}

// What the library alone writes for the same files at the same size and rate.
bytes library_movie(const std::string &path, const std::vector<std::string> &files, int32_t rate)
{
    // The size is fixed at 320x240, so this is a fair reference only for movies the converter also
    // makes at that size. The files, their order and the rate must match the converter's as well,
    // since callers compare the two movies byte for byte.
    rivl_writer *w = rivl_open(path.c_str(), 320, 240, "MJPG", rate, nullptr);
    for (const std::string &f : files) {
        // The file goes in whole, without a look at its contents: an empty file is added with size
        // 0, and a PNG or a smaller JPEG as it is. That lets the tests with odd frames use the
        // same reference.
        bytes b = read_file(f);
        rivl_add_frame(w, b.data(), int32_t(b.size()));
    }
    // The close comes before the file is read back, so the comparison sees the finished movie and
    // not one still being written.
    EXPECT_EQ(rivl_close(w), 0);
    return read_file(path);
}

// Checks how a pattern chooses the frames: the scan counts upwards and ends at the first missing
// name. For each row the expected text, the movie's structure and a byte-for-byte comparison with
// the library's own movie must all agree.
TEST(stilvar_conversion, frames_become_chunks_unchanged)
{
    struct case_ {
        const char *name;
        std::vector<std::string> files; // created, in movie order where they count
        std::vector<std::string> extra; // created, not part of the movie
        const char *pattern;
        // 0 stands for a run that has to fail; the loop then checks the status and the count and
        // leaves the movie checks out.
        size_t frames;
        std::string gap; // the missing frame warned of
    };
    // The extra files catch a scan that goes too far. f6.jpg lies behind the missing f5.jpg and
    // must be left out. With %x the names run from h0 to h9, then ha and hb, which makes 12
    // frames; h10.jpg is number 16, behind the missing hc.jpg. m5.jpg is one past the first
    // numbers 1 to 4 that are found without --start.
    const case_ cases[] = {
        {"gap ends the movie", {"f0.jpg", "f1.jpg", "f2.jpg", "f3.jpg", "f4.jpg"}, {"f6.jpg"}, "f%d.jpg", 5, "f5.jpg"},
        {"padded numbers", {"s00000.jpg", "s00001.jpg"}, {}, "s%05d.jpg", 2, ""},
        {"no conversion", {"single.jpg"}, {"single1.jpg"}, "single.jpg", 1, ""},
        // "%%" formats to a fixed name: one frame, and the scan ends
        {"escaped percent", {"p%.jpg"}, {}, "p%%.jpg", 1, ""},
        {"hex numbers",
         {"h0.jpg", "h1.jpg", "h2.jpg", "h3.jpg", "h4.jpg", "h5.jpg", "h6.jpg", "h7.jpg", "h8.jpg", "h9.jpg", "ha.jpg",
          "hb.jpg"},
         {"h10.jpg"},
         "h%x.jpg",
         12,
         "hc.jpg"},
        {"frame 0 missing", {}, {"m5.jpg"}, "m%d.jpg", 0, ""},
    };
    std::vector<std::string> samples = sample_frames();
    for (const case_ &c : cases) {
        scratch_dir dir;
        std::vector<std::string> movie;
        for (size_t i = 0; i < c.files.size(); ++i) {
            // Takes a different sample for each frame, so frames in the wrong order would show up
            // in the comparison. There is no wrapping round here: the longest row needs 12 sample
            // files.
            write_file(dir / c.files[i], read_file(samples[i]));
            movie.push_back(dir / c.files[i]);
        }
        for (const std::string &e : c.extra)
            write_file(dir / e, read_file(samples[0]));
        run_result r = stilvar({dir / "out.avi", dir / c.pattern, "12"});
        if (c.frames == 0) {
            EXPECT_EQ(r.status, 1) << c.name;
            EXPECT_THAT(r.out, HasSubstr("Found 0 frames")) << c.name;
            continue;
        }
        // The slash joins folder and name before the plus signs apply, so the warning carries the
        // full path of the missing frame. Rows without a gap expect no such line at all, not even
        // for a pattern with a fixed name.
        std::string gap = c.gap.empty() ? "" : "Frame " + dir / c.gap + " is missing; the movie ends before it\n";
        EXPECT_EQ(r.out, success_output(int(c.frames), dir / "out.avi", 12, gap)) << c.name;
        EXPECT_EQ(r.status, 0) << c.name;
        // The walk comes before the comparison with the library, so that damage in the movie is
        // reported as a structural error and not merely as two files that differ.
        avi_file avi = walk_avi(dir / "out.avi");
        EXPECT_THAT(avi.errors, IsEmpty()) << c.name;
        ASSERT_EQ(avi.chunks.size(), c.frames) << c.name;
        // In the rows that get this far the list already has this length. The line matters for a
        // row that lists more files than the movie should hold: the reference is then made from
        // the leading ones.
        movie.resize(c.frames);
        EXPECT_EQ(avi.data, library_movie(dir / "lib.avi", movie, 12)) << c.name;
    }
}

TEST(stilvar_conversion, frames_of_any_size)
{
    // An empty file is a chunk of size 0; a larger frame grows the buffer and
    // a smaller one after it reuses it without leaking the tail of the larger.
    scratch_dir dir;
    std::vector<std::string> samples = sample_frames();
    bytes small = read_file(samples[0]);
    bytes large = small;
    // The added bytes are all 0x5A, so a stale tail of this frame is easy to tell if it turns up
    // behind a shorter one that uses the same buffer. The first sample's own bytes still come
    // first.
    large.resize(small.size() * 3, 0x5A);
    // 1001 is not a multiple of four, so this frame also needs padding: three bytes to reach 1004.
    // The first sample must be at least 1001 bytes long for the range to be valid.
    bytes smaller(small.begin(), small.begin() + 1001);
    // The order is the test. The large frame after the empty one makes the buffer grow, the 1001
    // bytes after it must not drag its tail along, and the last two go up and down once more.
    // Frame 0 stays a complete JPEG.
    const bytes files[] = {small, {}, large, smaller, large, small};
    std::vector<std::string> movie;
    for (size_t i = 0; i < std::size(files); ++i) {
        movie.push_back(name_of(dir.path, "f%d.jpg", int(i)));
        write_file(movie.back(), files[i]);
    }
    // The pattern ends by itself after six files, as there is no f6.jpg. An empty file in the
    // middle has to count as a frame and not as a missing number, or the movie would end after one
    // frame.
    run_result r = stilvar({dir / "out.avi", dir / "f%d.jpg", "5"});
    EXPECT_EQ(r.status, 0) << r.out;
    avi_file avi = walk_avi(dir / "out.avi");
    EXPECT_THAT(avi.errors, IsEmpty());
    ASSERT_EQ(avi.chunks.size(), std::size(files));
    for (size_t i = 0; i < std::size(files); ++i)
        EXPECT_EQ(avi.chunk_data(avi.chunks[i]), padded(files[i])) << "frame " << i;
    // The chunks were compared with the inputs above; this adds the headers, the index and the
    // padding by holding the whole file against the library's.
    EXPECT_EQ(avi.data, library_movie(dir / "lib.avi", movie, 5));
}

// Camera folders number from 1: a first number of 1 to 4 is found by itself,
// as FFmpeg does; past that the converter names the first number found,
// however far, and --start takes it.
TEST(stilvar_conversion, first_frame_found)
{
    struct case_ {
        const char *name;
        int first, frames;              // IMG_%04d.JPG from first on
        std::vector<std::string> start; // the --start option, if given
        std::string before_scan;        // printed after the banner
        std::string failure;            // the lines after "Found 0 frames", or empty for a movie
    };
    // The limit is tested from both sides: 4 is started at by itself, 5 is refused with a hint. A
    // given --start switches the search off, so with --start 2 and frames from 7 on the converter
    // reports IMG_0002.JPG as missing rather than moving on to 7.
    const case_ cases[] = {
        {"frame 0 present", 0, 3, {}, "", ""},
        {"first number 1", 1, 3, {}, "Starting at frame 1 (frame 0 was not found)\n", ""},
        {"first number 4", 4, 3, {}, "Starting at frame 4 (frame 0 was not found)\n", ""},
        {"first number 5",
         5,
         3,
         {},
         "",
         "Cannot open jpeg DIR/IMG_0000.JPG\nThe first frame found is number 5; use --start 5\n"},
        {"first number far",
         24001,
         2,
         {},
         "",
         "Cannot open jpeg DIR/IMG_0000.JPG\nThe first frame found is number 24001; use --start 24001\n"},
        {"--start given", 1, 3, {"--start", "1"}, "", ""},
        // a --start that is given is taken as it is, and the hint looks past it
        {"--start before the frames",
         7,
         2,
         {"--start", "2"},
         "",
         "Cannot open jpeg DIR/IMG_0002.JPG\nThe first frame found is number 7; use --start 7\n"},
    };
    std::vector<std::string> samples = sample_frames();
    for (const case_ &c : cases) {
        scratch_dir dir;
        std::vector<std::string> files;
        for (int i = 0; i < c.frames; ++i) {
            // The 4 in %04d is a least width and not a limit, so number 24001 becomes
            // IMG_24001.JPG with five digits, the name the converter itself has to form to find
            // it.
            files.push_back(name_of(dir.path, "IMG_%04d.JPG", c.first + i));
            write_file(files.back(), read_file(samples[size_t(i)]));
        }
        const std::string out = dir / "out.avi";
        // The arguments start as a copy of the option, if any, because options have to stand
        // before the output file. The loop then adds output, pattern and rate in that order.
        std::vector<std::string> args = c.start;
        for (const std::string &a : {out, dir / "IMG_%04d.JPG", std::string("25")})
            args.push_back(a);
        run_result r = stilvar(args);
        // A row with a failure text expects the complete output, with DIR replaced by this run's
        // folder, and no output file. The folder is known only at run time, which is why the table
        // holds a placeholder.
        if (!c.failure.empty()) {
            EXPECT_EQ(r.out, banner + "Scanning...\nFound 0 frames\n" +
                                 std::regex_replace(c.failure, std::regex("DIR"), dir.path))
                << c.name;
            EXPECT_EQ(r.status, 1) << c.name;
            EXPECT_FALSE(file_exists(out)) << c.name;
            continue;
        }
        EXPECT_EQ(r.status, 0) << c.name << r.out;
        // The banner is part of the searched text, so nothing may stand between it and the scan
        // except before_scan. A row that leaves that empty therefore also fails if a "Starting at
        // frame" line is printed.
        EXPECT_THAT(r.out,
                    HasSubstr(banner + c.before_scan + "Scanning...\nFound " + std::to_string(c.frames) + " frames\n"))
            << c.name;
        EXPECT_EQ(read_file(out), library_movie(dir / "lib.avi", files, 25)) << c.name;
    }
}

// Frames that players will not show right are still copied unchanged, with
// a warning each: at most ten lines, then a count of the rest.
TEST(stilvar_conversion, frames_checked_as_they_are_copied)
{
    scratch_dir dir;
    std::vector<std::string> samples = sample_frames(), files;
    // The first 16 bytes of a PNG file: its eight-byte signature, then the length 13 and the type
    // of the IHDR chunk. There is no picture behind them, which does not matter here because the
    // frame is copied and not decoded.
    const bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    struct case_ {
        const char *name;
        int frames;
        std::vector<int> pngs, small; // frame numbers that are a PNG, or a 16x16 JPEG
        std::string warnings;         // DIR for the folder
    };
    // Frame 0 is a 320x240 sample in both rows, which gives the movie its size and the later
    // warning something to compare with. The second row has 12 bad frames: ten get a line each and
    // the other 2 are counted in the last line.
    const case_ cases[] = {
        {"a PNG and a smaller frame",
         6,
         {2},
         {4},
         "Frame DIR/f2.jpg is not a JPEG file\nFrame DIR/f4.jpg is 16x16; the movie is 320x240\n"},
        {"twelve PNGs",
         14,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
         {},
         "Frame DIR/f1.jpg is not a JPEG file\nFrame DIR/f2.jpg is not a JPEG file\n"
         "Frame DIR/f3.jpg is not a JPEG file\nFrame DIR/f4.jpg is not a JPEG file\n"
         "Frame DIR/f5.jpg is not a JPEG file\nFrame DIR/f6.jpg is not a JPEG file\n"
         "Frame DIR/f7.jpg is not a JPEG file\nFrame DIR/f8.jpg is not a JPEG file\n"
         "Frame DIR/f9.jpg is not a JPEG file\nFrame DIR/f10.jpg is not a JPEG file\n"
         "... and 2 more frames with warnings\n"},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        std::vector<std::string> files;
        for (int i = 0; i < c.frames; ++i) {
            files.push_back(name_of(dir.path, "f%d.jpg", i));
            bool is_png = std::find(c.pngs.begin(), c.pngs.end(), i) != c.pngs.end();
            bool is_small = std::find(c.small.begin(), c.small.end(), i) != c.small.end();
            // A frame listed in both vectors would become a PNG, as that is asked first. Plain
            // frames take the sample with their own number, so frame 13 of the second row needs at
            // least 14 sample files.
            write_file(files.back(), is_png ? png : is_small ? tiny_jpeg(i, 3) : read_file(samples[size_t(i)]));
        }
        const std::string out = dir / "out.avi";
        run_result r = stilvar({out, dir / "f%d.jpg", "10"});
        // Warnings leave the status at 0: the movie is made in full, and a script that goes on
        // after success is not stopped by them.
        EXPECT_EQ(r.status, 0);
        std::string warnings = std::regex_replace(c.warnings, std::regex("DIR"), dir.path);
        char closing[1024];
        // Written out here because success_output places its warnings before the size line, while
        // these must stand between "0 frames so far..." and the closing line. Dividing by 10.0
        // keeps the fraction: 14 frames give 1.40 seconds.
        std::snprintf(closing, sizeof closing,
                      "Wrote %d frames of 320x240 at 10 frames per second (%.2f seconds) to %s\n", c.frames,
                      c.frames / 10.0, out.c_str());
        EXPECT_THAT(r.out, ::testing::EndsWith("0 frames so far...\n" + warnings + closing));
        // The reference holds the same PNG and 16x16 files, so equality shows that frames warned
        // about are neither left out nor altered.
        EXPECT_EQ(read_file(out), library_movie(dir / "lib.avi", files, 10));
    }
}

// Through a pipe, each line arrives when it is printed, not when the program
// ends.
TEST(stilvar_conversion, progress_reaches_a_pipe_at_once)
{
    scratch_dir dir;
    std::string first = sample_frames()[0];
    // Hard links give 3000 names to one file without copying it, which needs the samples and the
    // scratch folder on one file system. The number keeps the program busy after its first line,
    // so that there is time to stop it.
    for (int i = 0; i < 3000; ++i)
        ASSERT_EQ(::link(first.c_str(), name_of(dir.path, "f%04d.jpg", i).c_str()), 0);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    child_options o;
    // The child prints into the pipe's write end. This test closes just the read end itself, and
    // end of file arrives only when no copy of the write end is open any more, in this process or
    // the child.
    o.out_fd = pipe_fds[1];
    o.while_running = [&](child_process &child) {
        char c = 0;
        // Waits until one byte has come. A program that held its output back until the end would
        // let this return only when it was about to finish or already had, and the stop that
        // follows would then fail.
        ASSERT_EQ(::read(pipe_fds[0], &c, 1), 1); // the banner's first line
        child.signal(SIGSTOP);                    // hold it while looking
        EXPECT_TRUE(child.wait_stopped()) << "the first line came only when the program ended";
        // The child must be set going again before the pipe is emptied: while stopped it writes
        // nothing and does not end, so the loop below would wait without end.
        child.signal(SIGCONT);
        // Reads the rest away so that the child cannot block on a full pipe. The loop ends at end
        // of file, when read returns 0.
        while (::read(pipe_fds[0], &c, 1) == 1) {
        }
    };
    child_result r = run_child(STILVAR_PROGRAM, {dir / "out.avi", dir / "f%04d.jpg", "25"}, o);
    ::close(pipe_fds[0]);
    EXPECT_EQ(r.status, 0);
}

TEST(stilvar_conversion, progress_lines_every_1000)
{
    scratch_dir dir;
    std::string first = sample_frames()[0];
    for (int i = 0; i < 2500; ++i)
        ASSERT_EQ(::link(first.c_str(), name_of(dir.path, "f%04d.jpg", i).c_str()), 0);
    run_result r = stilvar({dir / "out.avi", dir / "f%04d.jpg", "25"});
    // 2500 passes two thousands in each of the two passes and ends between them, so a line too
    // many or too few shows up. The scan starts reporting at 1000, the conversion already at 0.
    // 2500 frames at 25 per second are 100.00 seconds.
    EXPECT_EQ(r.out, banner +
                         "Scanning...\n1000 frames so far...\n2000 frames so far...\nFound 2500 frames\n"
                         "Video width=320 height=240\n0 frames so far...\n1000 frames so far...\n"
                         "2000 frames so far...\nWrote 2500 frames of 320x240 at 25 frames per second "
                         "(100.00 seconds) to " +
                         dir / "out.avi\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(walk_avi(dir / "out.avi").chunks.size(), 2500u);
}

TEST(stilvar_conversion, never_overwrites_an_input_frame)
{
    scratch_dir dir;
    make_frames(dir.path, "f%d.jpg", 3);
    bytes before = read_file(dir / "f1.jpg");
    // A second name for the same file as f2.jpg, with an ending that looks like a movie's.
    // Comparing names with the input frames would miss it; the converter has to recognise the file
    // itself, or opening the output would destroy a frame.
    ASSERT_EQ(::link((dir / "f2.jpg").c_str(), (dir / "other.avi").c_str()), 0);
    for (const std::string &out : {dir / "f1.jpg", dir / "other.avi"}) {
        run_result r = stilvar({out, dir / "f%d.jpg", "10"});
        // The output ends before the size line, so the refusal comes after the scan, when the
        // input files are known, and before the conversion starts.
        EXPECT_EQ(r.out, banner + "Scanning...\nFound 3 frames\nOutput file is one of the input frames\n") << out;
        EXPECT_EQ(r.status, 1) << out;
    }
    EXPECT_EQ(read_file(dir / "f1.jpg"), before);
}

TEST(stilvar_conversion, write_failure_is_an_error)
{
    // The device exists on Linux: it can be opened, but each write to it fails as if the disk were
    // full. Other systems may lack it, and the test is then skipped rather than failed.
    if (!file_exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full on this system";
    scratch_dir dir;
    make_frames(dir.path, "f%d.jpg", 3);
    run_result r = stilvar({"/dev/full", dir / "f%d.jpg", "10"});
    // The failure is met before the first frame: "0 frames so far..." is not in the expected text.
    // The last line names the output and the system's reason, so the user can tell a full disk
    // from a bad path.
    EXPECT_EQ(r.out, banner + "Scanning...\nFound 3 frames\nVideo width=320 height=240\n"
                              "Couldn't open AVI for writing\n/dev/full: No space left on device\n");
    EXPECT_EQ(r.status, 1);
}

// width and height count only where kind is ok. In the other rows they are 0 and are not compared;
// the test checks there that the file's probe left its outputs alone.
struct probe_case {
    const char *name;
    bytes data;
    jpeg_kind kind;
    int32_t width, height;
};

bytes concat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A segment with marker code and payload, its length word in front.
bytes segment(uint8_t code, const bytes &payload)
{
    // The length word is big-endian and counts its own two bytes but not the marker. A payload of
    // AA BB becomes FF E0 00 04 AA BB under code E0. Payloads must stay within 65533 bytes, the
    // most that 16 bits can describe.
    return concat({{0xFF, code, uint8_t((payload.size() + 2) >> 8), uint8_t(payload.size() + 2)}, payload});
}

// The probe reads the marker structure: each segment before the frame header
// is skipped by its length, whatever bytes it holds.
TEST(jpeg_probe, reads_the_marker_structure)
{
    // Two bytes that a JPEG must start with. Rows without them at the very beginning expect
    // not_jpeg, even if a good frame header follows; rows with them that fail later expect
    // no_frame_header or unsupported.
    const bytes soi = {0xFF, 0xD8};
    // a frame header of 640x480: length 17, precision 8, height 0x01E0, width 0x0280, 3 components
    auto sof = [](uint8_t code) { return bytes{0xFF, code, 0x00, 0x11, 0x08, 0x01, 0xE0, 0x02, 0x80, 0x03}; };
    const bytes sof0 = sof(0xC0);
    // Height comes before width in a frame header, so 00 78 is 120 and 00 A0 is 160. The numbers
    // differ from the real header's 640x480, so a probe that looked inside the segment would be
    // caught by its answer.
    const bytes thumb_sof0 = {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x78, 0x00, 0xA0, 0x03}; // 160x120
    bytes app1 = segment(0xE1, concat({{'E', 'x', 'i', 'f', 0, 0}, soi, thumb_sof0, {0x12, 0x34, 0xFF, 0xD9}}));
    // A quantisation table as coarse quality settings make it: 8-bit values
    // that hold FF E0 to FF EF and FF FE, and a false 9x7 frame header.
    bytes table = {0x00};
    // Sixteen pairs from FF E0 to FF EF. The counter stops at F0, well before a byte would wrap
    // round. With the leading 0 and the 11 bytes added next the table has 44 bytes.
    for (uint8_t b = 0xE0; b <= 0xEF; ++b)
        table.insert(table.end(), {0xFF, b});
    table.insert(table.end(), {0xFF, 0xFE, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x07, 0x00, 0x09});
    // Fills up to the size of a real 8-bit table: one byte for precision and number, then 64
    // values. It also leaves FF as the last byte, right in front of the next segment's marker,
    // where a probe that searched for FF instead of counting would lose its place.
    table.resize(65, 0xFF);
    const bytes dqt = segment(0xDB, table);
    // Not a valid Huffman table, and it need not be: the probe has to step over it by its length
    // of 31. All bytes are FF so that searching through them would go wrong.
    const bytes dht = segment(0xC4, bytes(29, 0xFF));
    const bytes dri = segment(0xDD, {0x00, 0x10});
    const bytes sos = segment(0xDA, {0x01, 0x01, 0x00, 0x00, 0x3F, 0x00});
    // In the rows that expect ok, the frame header stands at the very end of the data, which the
    // position check below relies on. The failing rows mostly put a good header behind the fault,
    // so a probe that skipped ahead and found 640x480 would be noticed.
    std::vector<probe_case> cases = {
        {"baseline after APP0", concat({soi, segment(0xE0, {0xAA, 0xBB}), sof0}), jpeg_kind::ok, 640, 480},
        {"extended sequential", concat({soi, sof(0xC1)}), jpeg_kind::ok, 640, 480},
        {"progressive", concat({soi, sof(0xC2)}), jpeg_kind::ok, 640, 480},
        // the thumbnail's 160x120 inside APP1 is skipped
        {"exif thumbnail first", concat({soi, app1, sof0}), jpeg_kind::ok, 640, 480},
        {"comment holding FF C0", concat({soi, segment(0xFE, {0xFF, 0xC0, 0x00, 0x11}), sof0}), jpeg_kind::ok, 640,
         480},
        // the tables' bytes are never taken for markers
        {"tables holding FF Ex and FF C0", concat({soi, dqt, dht, dri, sof0}), jpeg_kind::ok, 640, 480},
        {"fill bytes before a marker", concat({soi, {0xFF, 0xFF, 0xFF}, sof0}), jpeg_kind::ok, 640, 480},
        // more fill bytes than the file's probe holds at once: it lets them go as it passes them
        {"a long run of fill bytes", concat({soi, bytes(100, 0xFF), sof0}), jpeg_kind::ok, 640, 480},
        {"restart marker alone", concat({soi, {0xFF, 0xD3}, sof0}), jpeg_kind::ok, 640, 480},
        {"every restart marker alone",
         concat({soi,
                 {0xFF, 0xD0, 0xFF, 0xD1, 0xFF, 0xD2, 0xFF, 0xD3, 0xFF, 0xD4, 0xFF, 0xD5, 0xFF, 0xD6, 0xFF, 0xD7},
                 sof0}),
         jpeg_kind::ok, 640, 480},
        // TEM stands alone, without a length: its next bytes are the next marker
        {"TEM marker", concat({soi, {0xFF, 0x01}, sof0}), jpeg_kind::ok, 640, 480},
        // a frame header must hold its size words: a length of 7 cannot
        {"frame header of length 7", concat({soi, {0xFF, 0xC0, 0x00, 0x07, 0x08, 0x01, 0xE0, 0x02, 0x80, 0x03}}),
         jpeg_kind::no_frame_header, 0, 0},
        {"frame header of length 8", concat({soi, {0xFF, 0xC0, 0x00, 0x08, 0x08, 0x01, 0xE0, 0x02, 0x80, 0x03}}),
         jpeg_kind::ok, 640, 480},
        {"largest size", concat({soi, {0xFF, 0xC0, 0x00, 0x11, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x03}}), jpeg_kind::ok,
         65535, 65535},
        {"empty", {}, jpeg_kind::not_jpeg, 0, 0},
        {"text", bytes(100, 0x41), jpeg_kind::not_jpeg, 0, 0},
        {"text before a frame header", concat({{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, sof0}),
         jpeg_kind::not_jpeg, 0, 0},
        {"zeros", bytes(4096, 0), jpeg_kind::not_jpeg, 0, 0},
        {"SOS before a frame header", concat({soi, dqt, sos, sof0}), jpeg_kind::no_frame_header, 0, 0},
        {"EOI before a frame header", concat({soi, {0xFF, 0xD9}, sof0}), jpeg_kind::no_frame_header, 0, 0},
        {"a second SOI", concat({soi, soi, sof0}), jpeg_kind::no_frame_header, 0, 0},
        {"no marker after a segment", concat({soi, dri, {0x12}, sof0}), jpeg_kind::no_frame_header, 0, 0},
        {"length below 2", concat({soi, {0xFF, 0xE0, 0x00, 0x01}, sof0}), jpeg_kind::no_frame_header, 0, 0},
        {"segment past the end", concat({soi, {0xFF, 0xE1, 0x40, 0x00, 0xFF, 0xC0}}), jpeg_kind::no_frame_header, 0, 0},
        {"cut short in the frame header", concat({soi, {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x01, 0xE0, 0x02}}),
         jpeg_kind::no_frame_header, 0, 0},
        {"only SOI", soi, jpeg_kind::no_frame_header, 0, 0},
    };
    // lossless and arithmetic-coded frame headers
    for (uint8_t code : {0xC3, 0xC5, 0xC6, 0xC7, 0xC9, 0xCA, 0xCB, 0xCD, 0xCE, 0xCF})
        cases.push_back({"lossless or arithmetic", concat({soi, dqt, sof(code), sof0}), jpeg_kind::unsupported, 0, 0});
    // Each row goes through both probes, the one reading a FILE and the one working on memory, and
    // both must give the same verdict. The FILE version returns just 0 or -1, so the exact kind is
    // checked on the memory version.
    for (const probe_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::FILE *f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        if (!c.data.empty())
            std::fwrite(c.data.data(), 1, c.data.size(), f);
        // Takes the position back to the start for the probe. It is also needed between writing
        // and reading the same stream, which the C library does not allow without a flush or a
        // repositioning.
        std::rewind(f);
        // No JPEG can have a size of -7, so the value shows whether the probe wrote to its
        // outputs. After a failure both must still hold it.
        int32_t width = -7, height = -7;
        EXPECT_EQ(get_jpeg_dims(f, &width, &height), c.kind == jpeg_kind::ok ? 0 : -1);
        if (c.kind == jpeg_kind::ok) {
            EXPECT_EQ(width, c.width);
            EXPECT_EQ(height, c.height);
            // The shortened header of the rows is 10 bytes, and the width ends at the ninth. One
            // byte, the number of components, must therefore be left unread when the probe
            // returns.
            EXPECT_EQ(std::ftell(f), long(c.data.size()) - 1) << "read past the frame header";
        } else {
            EXPECT_EQ(width, -7) << "output written on failure";
        }
        std::fclose(f);
        jpeg_header h = probe_jpeg(c.data.data(), c.data.size());
        EXPECT_EQ(h.kind, c.kind);
        if (c.kind == jpeg_kind::ok) {
            EXPECT_EQ(h.width, c.width);
            EXPECT_EQ(h.height, c.height);
        }
    }
    // a whole file as FFmpeg writes it
    bytes tiny = tiny_jpeg(0, 10);
    jpeg_header h = probe_jpeg(tiny.data(), tiny.size());
    EXPECT_EQ(h.kind, jpeg_kind::ok);
    EXPECT_EQ(h.width, 16);
    EXPECT_EQ(h.height, 16);
}

TEST(stilvar_readers, movies_read_by_every_reader)
{
    // Each reader is a separate program, and agreement between several independent ones says more
    // about the movie than our own walker can. The checks cover the size, the rate and the number
    // of frames.
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("ffprobe");
    REQUIRE_TOOL("gst-launch-1.0");
    REQUIRE_TOOL("mediainfo");
    scratch_dir dir;
    // A longer movie of real JPEG files, made with FFmpeg's test source.
    run_result made = run("ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -frames:v 1500 -q:v 20 "
                          "-start_number 0 " +
                              shell_quote(dir / "t%04d.jpg"),
                          true);
    ASSERT_EQ(made.status, 0) << made.out;
    struct case_ {
        const char *name;
        std::string pattern;
        int count;
        const char *rate;
    };
    // The expected count is the number of sample files, so these must be numbered without a gap
    // from the first one the pattern finds. The rate is kept as text because it goes into the
    // command line and into the readers' expected answers alike.
    const case_ cases[] = {
        {"sample frames", std::string(RIVLET_SAMPLE_FRAMES) + "/frame%03d.jpg", int(sample_frames().size()), "10"},
        {"1500 frames", dir / "t%04d.jpg", 1500, "25"},
    };
    for (const case_ &c : cases) {
        std::string out = dir / "out.avi";
        run_result r = stilvar({out, c.pattern, c.rate});
        ASSERT_EQ(r.status, 0) << c.name << r.out;
        std::string n = std::to_string(c.count);
        std::string rate = c.rate;
        EXPECT_EQ(ffprobe_video(out), "mjpeg 320x240 " + rate + "/1 packets=" + n) << c.name;
        EXPECT_EQ(gstreamer_video(out, dir.path), "320x240 " + rate + "/1 buffers=" + n) << c.name;
        EXPECT_EQ(mediainfo_video(out), "frames=" + n + " 320x240 " + rate + ".000") << c.name;
        std::vector<bytes> packets = ffmpeg_video_packets(out, dir.path);
        // Stops the test on a wrong count, because the loop below indexes the packets by frame
        // number and would otherwise run past their end.
        ASSERT_EQ(packets.size(), size_t(c.count)) << c.name;
        // The pattern already holds the full path, so name_of gets an empty folder and the slash
        // it adds is cut off again. The packets are compared with the padded files because the
        // writer fills each frame up and the reader hands the filling on.
        for (int i = 0; i < c.count; ++i)
            ASSERT_EQ(packets[size_t(i)], padded(read_file(name_of("", c.pattern.c_str(), i).substr(1))))
                << c.name << " packet " << i;
        // The packet files of one movie would otherwise still lie in the folder when the next is
        // read, and be taken for its frames if that movie were shorter. The star stands outside
        // the quotes so that the shell expands it.
        run("rm -f " + shell_quote(dir.path) + "/packet*.bin");
    }
}

} // namespace
