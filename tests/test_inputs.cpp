// The forms frames come in: globs, lists of names, numbered patterns with
// gaps, and part of a sequence. Tiny real JPEGs, run through the program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <regex>
#include <set>

#include "frame_sequence.h"
#include "input_glob.h"
#include "input_list.h"
#include "input_pattern.h"
#include "readers.h"
#include "riff_walker.h"
#include "test_util.h"
#include "uring_reader.h"

using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

namespace {

// Some cases below compare the start of the program's output with this text exactly, up to and
// including the blank line at its end, so it has to change together with what the program prints.
const std::string banner = "\nstilvar: numbered JPEG files to a Motion-JPEG AVI movie\n"
                           "https://stilvar.example.org/\nVersion Date: 2011-Jan-30\n\n";

// Each file named gets a tiny JPEG of its own, told apart by its comment.
void make_files(const std::string &dir, const std::vector<std::string> &names)
{
    for (size_t i = 0; i < names.size(); ++i) {
        // Names may hold a folder, as "sub/a.jpg" does, and the file cannot be written before that
        // folder exists. A folder that is already there is no error. "dir.jpg/f3.jpg" uses this to
        // make a folder whose own name matches *.jpg.
        fs::create_directories(fs::path(dir + "/" + names[i]).parent_path());
        // Both arguments change with the index. Were two files equal, expect_movie_of could not
        // notice frames in the wrong order.
        write_file(dir + "/" + names[i], tiny_jpeg(int(i), 20 + int(i)));
    }
}

// Every DIR in the text is replaced, so one expected text can name several files of a scratch
// folder whose path is known only at run time.
std::string with_dir(const std::string &text, const std::string &dir)
{
    return std::regex_replace(text, std::regex("DIR"), dir);
}

// The movie's chunks are exactly these files' bytes ("" for an empty frame), in order.
void expect_movie_of(const std::string &movie, const std::string &dir, const std::vector<std::string> &names,
                     const std::string &label)
{
    // The check goes by content: each chunk is compared with the file on disk, so the source files
    // must still be there when this runs.
    avi_file avi = walk_avi(movie);
    EXPECT_THAT(avi.errors, IsEmpty()) << label;
    // Stops here on a wrong count, since the loop indexes both lists by the same i. ASSERT leaves
    // only this helper; the calling test goes on.
    ASSERT_EQ(avi.chunks.size(), names.size()) << label;
    for (size_t i = 0; i < names.size(); ++i) {
        // An empty name reads no file and expects a chunk without bytes. Any other file goes
        // through padded() first, because the chunk's data is compared with its padding included.
        bytes expected = names[i].empty() ? bytes() : padded(read_file(dir + "/" + names[i]));
        // The comparison is made inside EXPECT_TRUE so that a failure names the frame and the file
        // instead of printing two byte vectors.
        EXPECT_TRUE(avi.chunk_data(avi.chunks[i]) == expected) << label << ": frame " << i << " is not " << names[i];
    }
}

// Size and rate are fixed in the text, so this fits only runs given the rate 10 and frames of
// 16x16. Four frames give "Wrote 4 frames ... (0.40 seconds)". What is passed as more stands after
// the output name, before the line end.
std::string closing(size_t frames, const std::string &out, const std::string &more = "")
{
    char line[2048];
    std::snprintf(line, sizeof line, "Wrote %zu frames of 16x16 at 10 frames per second (%.2f seconds) to %s%s\n",
                  frames, double(frames) / 10, out.c_str(), more.c_str());
    return line;
}

// Names are put together without printf where the conversion is a plain
// decimal one; every pattern still names each number as printf does,
// and a name that does not fit is refused the same way.
TEST(frame_names, as_printf_gives_them)
{
    // Brings names close to the buffer's limit. With "%d" after it, 0 gives 1018 characters, 99999
    // gives 1022, 100000 gives 1023 and 2147483647 gives 1027; "%05d" gives 1022 already for 0.
    const std::string long_head(1017, 'a');
    const std::string patterns[] = {
        "f%04d.jpg",
        "%d",
        "IMG_%i.JPG",
        "%u",
        "a%%b%5d%%c",
        "%0d",
        "%00007d",
        "%-4d.x",
        "%+d",
        "% d",
        "%.3d",
        "%x",
        "%#o",
        "dir/IMG_%010d.JPG",
        "no number %%",
        long_head + "%05d",
        long_head + "%d",
    };
    // 99999 and 100000 lie on either side of a width of five digits. The smallest int is written
    // as a difference because 2147483648 by itself does not fit an int.
    const int numbers[] = {0, 7, 42, 99999, 100000, 123456, 2147483647, -1, -2147483647 - 1};
    for (const std::string &pattern : patterns) {
        for (int n : numbers) {
            // expected has room for the longest name here, 1017 characters and the 11 of the
            // smallest int, so printf's answer is never cut. name has just the size that
            // frame_name is held to.
            char expected[2048], name[NAME_BUFFER_SIZE];
            int length = std::snprintf(expected, sizeof expected, pattern.c_str(), n);
            // snprintf returns the length without the closing zero byte, so the longest name that
            // fits has NAME_BUFFER_SIZE - 1 characters; hence < and not <=.
            bool fits = length >= 0 && size_t(length) < NAME_BUFFER_SIZE;
            ASSERT_EQ(frame_name(name, pattern.c_str(), n), fits) << pattern << " " << n;
            // For a refused name only the return value is checked; what is left in the buffer is
            // not looked at.
            if (fits) {
                EXPECT_STREQ(name, expected) << pattern << " " << n;
            }
        }
    }
}

TEST(stilvar_inputs, globs)
{
    struct case_ {
        const char *name;
        std::vector<std::string> files; // made in the folder
        std::vector<std::string> args;  // before the output; GLOB is replaced by DIR/glob
        std::string glob;
        std::vector<std::string> movie; // the frames, in order; empty: no movie
        std::string tail; // the last lines printed (after the closing line of a movie), DIR for the folder
    };
    const case_ cases[] = {
        // runs of digits compare as numbers
        {"natural order",
         {"f10.jpg", "f9.jpg", "f100.jpg", "f1.jpg"},
         {},
         "f*.jpg",
         {"f1.jpg", "f9.jpg", "f10.jpg", "f100.jpg"},
         ""},
        // leading zeros do not count, and the shorter text comes first on a tie
        {"natural order with leading zeros",
         {"f10.jpg", "f9.jpg", "f01.jpg", "f007.jpg"},
         {},
         "f*.jpg",
         {"f01.jpg", "f007.jpg", "f9.jpg", "f10.jpg"},
         ""},
        {"--sort name",
         {"f10.jpg", "f9.jpg", "f100.jpg", "f1.jpg"},
         {"--sort", "name"},
         "f*.jpg",
         {"f1.jpg", "f10.jpg", "f100.jpg", "f9.jpg"},
         ""},
        {"date stamps",
         {"2026-12-21_08-00-05.jpg", "2026-12-21_07-59-55.jpg", "2026-12-21_08-00-00.jpg"},
         {},
         "2026-*.jpg",
         {"2026-12-21_07-59-55.jpg", "2026-12-21_08-00-00.jpg", "2026-12-21_08-00-05.jpg"},
         ""},
        // case-sensitive as the file system is; ? and [ ] as the shell has them
        // the files left out for their case are counted, their forms and a glob for all of them given
        {"mixed case",
         {"IMG_2.JPG", "img_1.jpg", "IMG_3.jpg"},
         {},
         "IMG_?.JPG",
         {"IMG_2.JPG"},
         "2 more files match in another case (IMG_?.jpg, img_?.jpg); the glob's case is exact: "
         "'DIR/[iI][mM][gG]_?.[jJ][pP][gG]'\n"},
        {"only another case",
         {"f1.JPG", "f2.txt"},
         {},
         "*.jpg",
         {},
         "Found 0 frames\nCannot open jpeg GLOB\nGLOB: no file matches it\n1 more file matches in another case "
         "(*.JPG); the glob's case is exact: 'DIR/*.[jJ][pP][gG]'\n"},
        // wildcards stay as given; only the letters that differ are bracketed
        {"another case beside wildcards",
         {"b1_X.jpg", "b2_x.jpg", "d1_x.jpg"},
         {},
         "[a-c]*_x.jpg",
         {"b2_x.jpg"},
         "1 more file matches in another case ([a-c]*_X.jpg); the glob's case is exact: 'DIR/[a-c]*_[xX].jpg'\n"},
        {"another case in a folder below",
         {"d/f1.jpg", "e/F2.jpg"},
         {},
         "*/f*.jpg",
         {"d/f1.jpg"},
         "1 more file matches in another case (F*.jpg); the glob's case is exact: 'DIR/*/[fF]*.jpg'\n"},
        {"two **: a file in another case counted once",
         {"f1.jpg", "x/y/F2.JPG"},
         {},
         "**/**/*.jpg",
         {"f1.jpg"},
         "1 more file matches in another case (*.JPG); the glob's case is exact: 'DIR/**/**/*.[jJ][pP][gG]'\n"},
        {"--quiet leaves the advice out", {"f1.jpg", "f2.JPG"}, {"--quiet"}, "*.jpg", {"f1.jpg"}, ""},
        {"brackets", {"a1.jpg", "a2.jpg", "a3.jpg", "b1.jpg"}, {}, "[a-b][!2].jpg", {"a1.jpg", "a3.jpg", "b1.jpg"}, ""},
        // dot files only where the glob begins with a dot; other files and folders are not frames
        {"dot file", {".f0.jpg", "f1.jpg", "notes.txt", "sub/f2.jpg", "dir.jpg/f3.jpg"}, {}, "*.jpg", {"f1.jpg"}, ""},
        {"dot glob", {".f0.jpg", "f1.jpg"}, {}, ".*.jpg", {".f0.jpg"}, ""},
        // the output is never one of the frames, even where the glob names it
        {"output in the folder", {"f1.jpg", "f2.jpg", "out.avi"}, {"--force"}, "*", {"f1.jpg", "f2.jpg"}, ""},
        {"no match", {"f1.jpg"}, {}, "g*.jpg", {}, "Found 0 frames\nCannot open jpeg GLOB\nGLOB: no file matches it\n"},
        {"wildcard in a folder",
         {"d1/f1.jpg", "d2/f0.jpg", "e1/f2.jpg"},
         {},
         "d*/f*.jpg",
         {"d1/f1.jpg", "d2/f0.jpg"},
         ""},
        {"--start with a glob", {"f1.jpg"}, {"--start", "1"}, "f*.jpg", {}, "--start does not apply to a glob\n"},
        {"--gaps with a glob", {"f1.jpg"}, {"--gaps", "skip"}, "f*.jpg", {}, "--gaps does not apply to a glob\n"},
    };
    for (const case_ &c : cases) {
        scratch_dir dir;
        make_files(dir.path, c.files);
        const std::string out = dir / "out.avi", glob = dir / c.glob;
        std::vector<std::string> args = c.args;
        for (const std::string &a : {out, glob, std::string("10")})
            args.push_back(a);
        run_result r = run_program(STILVAR_PROGRAM, args);
        const std::string tail = with_dir(std::regex_replace(c.tail, std::regex("GLOB"), glob), dir.path);
        if (c.movie.empty()) {
            EXPECT_THAT(r.out, ::testing::EndsWith(tail)) << c.name << r.out;
            EXPECT_EQ(r.status, 1) << c.name;
            EXPECT_FALSE(file_exists(out)) << c.name << ": a movie was made";
            continue;
        }
        EXPECT_EQ(r.status, 0) << c.name << r.out;
        if (c.args.empty() || c.args[0] != "--quiet") {
            EXPECT_THAT(r.out, HasSubstr("Found " + std::to_string(c.movie.size()) + " frames\n")) << c.name;
        }
        EXPECT_THAT(r.out, ::testing::EndsWith(closing(c.movie.size(), out) + tail)) << c.name << r.out;
        expect_movie_of(out, dir.path, c.movie, c.name);
    }
}

TEST(stilvar_inputs, lists)
{
    struct case_ {
        const char *name;
        std::string list;               // the list's text; DIR for the folder
        std::vector<std::string> movie; // empty: no movie
        // Looked at only where movie is empty.
        std::string tail;               // the last lines printed
        bool from_stdin = false;        // --list -, run in the folder
    };
    const case_ cases[] = {
        {"relative names, comments, blank lines, CRLF",
         "# day one\r\nb.jpg\r\n\r\nsub/a.jpg\r\nDIR/c.jpg\r\nb.jpg\r\n",
         {"b.jpg", "sub/a.jpg", "c.jpg", "b.jpg"},
         ""},
        {"no line end at the end", "c.jpg\na.jpg", {"c.jpg", "a.jpg"}, ""},
        {"a missing name",
         "a.jpg\n# two\nmissing.jpg\nb.jpg\n",
         {},
         "Cannot open jpeg DIR/missing.jpg\nDIR/list.txt:3: No such file or directory\n"},
        {"a folder", "a.jpg\nsub\n", {}, "Cannot open jpeg DIR/sub\nDIR/list.txt:2: not a regular file\n"},
        {"from standard input", "b.jpg\nc.jpg\n", {"b.jpg", "c.jpg"}, "", true},
        {"an empty list", "# nothing\n\n", {}, "Found 0 frames\nNo frame names in the list DIR/list.txt\n"},
    };
    for (const case_ &c : cases) {
        scratch_dir dir;
        make_files(dir.path, {"a.jpg", "b.jpg", "c.jpg", "sub/a.jpg"});
        const std::string list = dir / "list.txt", out = dir / "out.avi";
        // DIR has to be replaced before the list is written, since the program must find a real
        // absolute path in it.
        std::string text = with_dir(c.list, dir.path);
        write_file(list, bytes(text.begin(), text.end()));
        // Standard input needs a shell for the redirection, and the cd lets the bare names be
        // found. The other form does not change folder, so there relative names must be taken from
        // the list's own folder.
        run_result r = c.from_stdin ? run("cd " + shell_quote(dir.path) + " && " + shell_quote(STILVAR_PROGRAM) +
                                          " --list - out.avi 10 < list.txt")
                                    : run_program(STILVAR_PROGRAM, {"--list", list, out, "10"});
        if (c.movie.empty()) {
            EXPECT_THAT(r.out, ::testing::EndsWith(with_dir(c.tail, dir.path))) << c.name;
            EXPECT_EQ(r.status, 1) << c.name;
            EXPECT_FALSE(file_exists(out)) << c.name << ": a movie was made";
            continue;
        }
        EXPECT_EQ(r.status, 0) << c.name << r.out;
        expect_movie_of(out, dir.path, c.movie, c.name);
    }
    // Two arguments follow --list: the pattern's place is taken.
    scratch_dir dir;
    // Neither the list nor any frame exists in this folder; the expected message is about the
    // number of arguments alone.
    run_result r = run_program(STILVAR_PROGRAM, {"--list", dir / "l.txt", dir / "out.avi", dir / "f%d.jpg", "10"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("\nTwo arguments are needed with --list\n"));
}

// A capture of frames 0 to 10 with three gaps: 3, 6 and 7, 9.
TEST(stilvar_inputs, gaps)
{
    const std::vector<int> present = {0, 1, 2, 4, 5, 8, 10};
    struct case_ {
        const char *mode;
        std::vector<int> movie; // frame numbers in the movie, -1 for an empty frame
        std::string lines;      // after "Found N frames"
        std::string more;       // at the end of the closing line
    };
    const case_ cases[] = {
        {"stop", {0, 1, 2}, "Found 3 frames\nFrame DIR/f3.jpg is missing; the movie ends before it\n", ""},
        {"skip",
         {0, 1, 2, 4, 5, 8, 10},
         "Found 7 frames\nFrame DIR/f3.jpg is missing; skipped\nFrames DIR/f6.jpg to DIR/f7.jpg are missing; skipped\n"
         "Frame DIR/f9.jpg is missing; skipped\n",
         ""},
        {"hold",
         {0, 1, 2, -1, 4, 5, -1, -1, 8, -1, 10},
         "Found 7 frames\nFrame DIR/f3.jpg is missing; held as empty frames\n"
         "Frames DIR/f6.jpg to DIR/f7.jpg are missing; held as empty frames\nFrame DIR/f9.jpg is missing; held as "
         "empty frames\n",
         " (4 missing frames held)"},
    };
    for (const case_ &c : cases) {
        scratch_dir dir;
        std::vector<std::string> names(11);
        for (int n : present) {
            names[size_t(n)] = "f" + std::to_string(n) + ".jpg";
            write_file(dir / names[size_t(n)], tiny_jpeg(n, 20 + n));
        }
        const std::string out = dir / "out.avi";
        run_result r = run_program(STILVAR_PROGRAM, {"--gaps", c.mode, out, dir / "f%d.jpg", "10"});
        EXPECT_EQ(r.status, 0) << c.mode << r.out;
        EXPECT_THAT(r.out, HasSubstr("Scanning...\n" + with_dir(c.lines, dir.path) + "Video width=16")) << c.mode;
        EXPECT_THAT(r.out, ::testing::EndsWith(closing(c.movie.size(), out, c.more))) << c.mode;
        std::vector<std::string> movie;
        for (int n : c.movie)
            movie.push_back(n < 0 ? "" : names[size_t(n)]);
        expect_movie_of(out, dir.path, movie, c.mode);
        if (std::string(c.mode) == "hold") {
            REQUIRE_TOOL("ffprobe");
            run_result probe = run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + shell_quote(out));
            EXPECT_EQ(probe.out, "1.100000\n") << "the held frames do not keep the timing";
        }
    }
    // More than ten gaps: ten lines, then a count of the rest.
    scratch_dir dir;
    for (int n = 0; n <= 30; n += 2)
        write_file(dir / ("f" + std::to_string(n) + ".jpg"), tiny_jpeg(n, 20));
    run_result r = run_program(STILVAR_PROGRAM, {"--gaps=skip", dir / "out.avi", dir / "f%d.jpg", "10"});
    EXPECT_THAT(r.out, HasSubstr("Frame " + dir / "f19.jpg is missing; skipped\n... and 5 more gaps\nVideo"));
    EXPECT_THAT(r.out, ::testing::EndsWith(closing(16, dir / "out.avi")));
    // Each missing frame there in another case of letters: its line follows
    // its gap line, within the ten.
    for (int n = 1; n < 30; n += 2)
        write_file(dir / ("F" + std::to_string(n) + ".jpg"), tiny_jpeg(n, 20));
    r = run_program(STILVAR_PROGRAM, {"--gaps=skip", dir / "out.avi", dir / "f%d.jpg", "10"});
    std::string lines;
    for (int n = 1; n <= 9; n += 2)
        lines += "Frame " + dir / ("f" + std::to_string(n) + ".jpg") + " is missing; skipped\n" +
                 dir / ("F" + std::to_string(n) + ".jpg") + " is there: the pattern's case differs\n";
    EXPECT_THAT(r.out, HasSubstr("Found 16 frames\n" + lines + "... and 10 more gaps\nVideo"));
    // The number in a folder's name: names are looked up one by one, until
    // 10,000 numbers in a row are missing.
    scratch_dir folders;
    for (int n : {0, 10000}) {
        fs::create_directory(folders / ("d" + std::to_string(n)));
        write_file(folders / ("d" + std::to_string(n) + "/f.jpg"), tiny_jpeg(n, 20));
    }
    r = run_program(STILVAR_PROGRAM, {"--gaps", "skip", folders / "out.avi", folders / "d%d/f.jpg", "10"});
    EXPECT_THAT(r.out, ::testing::EndsWith(closing(2, folders / "out.avi"))) << r.out;
}

TEST(stilvar_inputs, part_of_a_sequence_and_options_that_do_not_fit)
{
    scratch_dir dir;
    std::vector<std::string> names;
    for (int i = 0; i < 10; ++i)
        names.push_back("f" + std::to_string(i) + ".jpg");
    make_files(dir.path, names);
    const std::string out = dir / "out.avi", pattern = dir / "f%d.jpg";
    run_result r = run_program(STILVAR_PROGRAM, {"--frames", "4", out, pattern, "10"});
    EXPECT_EQ(r.status, 0) << r.out;
    // --frames limits what is written, not what is found: all 10 files are counted, and the first
    // 4 become the movie.
    EXPECT_THAT(r.out, HasSubstr("Found 10 frames\n"));
    EXPECT_THAT(r.out, ::testing::EndsWith(closing(4, out)));
    expect_movie_of(out, dir.path, {names.begin(), names.begin() + 4}, "--frames 4");

    struct case_ {
        std::vector<std::string> options;
        std::string first_line; // after the banner
        bool usage;             // the usage text follows
    };
    // An illegal number for --frames brings the usage text; an unknown word for --gaps or an
    // option that does not fit the input brings only its one line.
    const case_ cases[] = {
        {{"--frames", "0"}, "Illegal value for --frames: 0", true},
        {{"--frames=abc"}, "Illegal value for --frames: abc", true},
        {{"--gaps", "fill"}, "Illegal value for --gaps: fill", false},
        {{"--sort", "name"}, "--sort does not apply to a numbered pattern", false},
    };
    for (const case_ &c : cases) {
        // The run above left a movie here, which would make the check for no output fail. Removing
        // a file that is not there is no error, so later cases pass through this as well.
        fs::remove(out);
        std::vector<std::string> args = c.options;
        for (const std::string &a : {out, pattern, std::string("10")})
            args.push_back(a);
        r = run_program(STILVAR_PROGRAM, args);
        EXPECT_EQ(r.status, 1) << c.first_line;
        // Compares from the very first character, so nothing may be printed before the banner or
        // between it and the message.
        EXPECT_EQ(r.out.substr(0, banner.size() + c.first_line.size() + 1), banner + c.first_line + "\n");
        EXPECT_EQ(r.out.find("Usage:") != std::string::npos, c.usage) << c.first_line;
        EXPECT_FALSE(file_exists(out)) << c.first_line;
    }
    // The list names a frame that exists, which leaves --start as the reason for the refusal.
    write_file(dir / "list.txt", {'f', '1', '.', 'j', 'p', 'g', '\n'});
    r = run_program(STILVAR_PROGRAM, {"--start", "2", "--list", dir / "list.txt", out, "10"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, ::testing::EndsWith("\n--start does not apply to a list of frames\n"));
}

// One reading of an input name: without a conversion a name that is there is
// that file or folder, glob characters and all; with one it is a pattern;
// otherwise a glob. A movie is refused wherever it comes from, with a line
// that names the tool that joins movies.
TEST(stilvar_inputs, one_reading_of_an_input_name)
{
    const std::string refused_movie = "Cannot find width/height of jpeg\nMOVIE: not a JPEG file\n"
                                      "To join or cut movies: rivlet make OUT.avi MOVIE.avi ...\n";
    struct case_ {
        const char *name;
        std::vector<std::string> files; // made in the folder, beside a movie m.avi
        std::vector<std::string> args;  // before the rate; DIR for the folder
        std::vector<std::string> movie; // the frames, in order; empty: refused
        std::string tail;               // the last lines of a refusal; MOVIE for DIR/m.avi
    };
    const case_ cases[] = {
        // the name that is there, not the glob's match x1.jpg
        {"a file with glob characters", {"x[1].jpg", "x1.jpg"}, {"DIR/x[1].jpg"}, {"x[1].jpg"}, ""},
        // no file of that name: a glob
        {"a glob that names no file", {"x[1].jpg", "x1.jpg"}, {"DIR/x[12].jpg"}, {"x1.jpg"}, ""},
        // a conversion makes a pattern, even where a file has its very name
        {"a pattern that is a file's name too",
         {"p%d.jpg", "p0.jpg", "p1.jpg"},
         {"DIR/p%d.jpg"},
         {"p0.jpg", "p1.jpg"},
         ""},
        {"a folder with glob characters", {"d[1]/a.jpg", "d1/b.jpg"}, {"DIR/d[1]"}, {"d[1]/a.jpg"}, ""},
        {"a movie as the input", {}, {"DIR/m.avi"}, {}, refused_movie},
        {"a movie first in a list", {}, {"--list", "DIR/list.txt"}, {}, refused_movie},
        {"a movie as a glob's first match", {}, {"DIR/m*.avi"}, {}, refused_movie},
        {"a movie as a folder's first entry", {"f/a.jpg"}, {"DIR/f"}, {}, refused_movie},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        make_files(dir.path, c.files);
        make_files(dir.path, {"t0.jpg", "t1.jpg"});
        const std::string movie = dir / "m.avi", out = dir / "out.avi";
        ASSERT_EQ(run_program(STILVAR_PROGRAM, {movie, dir / "t%d.jpg", "10"}).status, 0);
        write_file(dir / "list.txt", bytes(movie.begin(), movie.end()));
        // a movie named as a JPEG file, the first of the folder's entries
        fs::create_directories(dir / "f");
        fs::copy_file(movie, dir / "f/0.jpg");
        std::vector<std::string> args = {"--force"};
        for (const std::string &a : c.args)
            args.push_back(with_dir(a, dir.path));
        args.insert(args.begin() + (c.args[0] == "--list" ? 3 : 1), out);
        args.push_back("10");
        run_result r = run_program(STILVAR_PROGRAM, args);
        if (c.movie.empty()) {
            std::string shown = c.name == std::string("a movie as a folder's first entry") ? dir / "f/0.jpg" : movie;
            EXPECT_THAT(r.out, ::testing::EndsWith(std::regex_replace(c.tail, std::regex("MOVIE:"), shown + ":")));
            EXPECT_EQ(r.status, 1);
            EXPECT_FALSE(file_exists(out)) << "a movie was made";
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_THAT(r.out, ::testing::EndsWith(closing(c.movie.size(), out)));
        expect_movie_of(out, dir.path, c.movie, c.name);
    }
}

// The scan's lines come as the scan goes, not once it is over: "Scanning..."
// is out while the list is still being written.
TEST(stilvar_inputs, scan_lines_come_live)
{
    scratch_dir dir;
    make_files(dir.path, {"a.jpg", "b.jpg"});
    const std::string fifo = dir / "list", log = dir / "out.txt", out = dir / "out.avi";
    ASSERT_EQ(run("mkfifo " + shell_quote(fifo)).status, 0);
    // The converter waits for the list's writer, which comes once the line is out.
    ASSERT_EQ(run(shell_quote(STILVAR_PROGRAM) + " --list " + shell_quote(fifo) + " " + shell_quote(out) + " 10 > " +
                  shell_quote(log) + " 2>&1 & echo $! > " + shell_quote(dir / "pid"))
                  .status,
              0);
    bool live = false;
    for (int wait = 0; wait < 600 && !live; ++wait) { // a generous bound: a minute
        bytes got = file_exists(log) ? read_file(log) : bytes();
        live = std::string(got.begin(), got.end()).find("Scanning...\n") != std::string::npos;
        if (!live)
            run("sleep 0.1");
    }
    EXPECT_TRUE(live) << "no scan line before the list was written";
    std::string names = "a.jpg\nb.jpg\n";
    write_file(fifo, bytes(names.begin(), names.end()));
    run("while kill -0 $(cat " + shell_quote(dir / "pid") + ") 2>/dev/null; do sleep 0.05; done");
    bytes got = read_file(log);
    EXPECT_EQ(std::string(got.begin(), got.end()),
              banner + "Scanning...\nFound 2 frames\nVideo width=16 height=16\n0 frames so far...\n" + closing(2, out));
    expect_movie_of(out, dir.path, {"a.jpg", "b.jpg"}, "live scan");
}

} // namespace

#ifdef __linux__
// Look-ups queued beside reads in flight (before them, among them, of a
// name that is missing) give back the reads alone, each once, and leave
// nothing to wait for.
TEST(stilvar_inputs, look_ups_beside_reads_in_flight)
{
    scratch_dir dir;
    const std::string name = dir.path + "/f.jpg";
    write_file(name, tiny_jpeg(1, 20));
    const size_t size = read_file(name).size();
    struct row {
        const char *label;
        std::vector<std::string> queue; // "read", or a name to look up
    };
    const row rows[] = {
        {"look-ups first", {name, name, name, "read", "read"}},
        {"look-ups among the reads", {"read", name, "read", name, "read"}},
        {"a missing name", {"read", dir.path + "/none.jpg", "read"}},
    };
    for (const row &r : rows) {
        uring_reader reader;
        if (!reader.start(8, 2))
            GTEST_SKIP() << "io_uring cannot be had here";
        std::vector<int> fds;
        std::vector<std::vector<unsigned char>> buffers(r.queue.size(), std::vector<unsigned char>(size));
        std::set<uint64_t> reads;
        for (size_t i = 0; i < r.queue.size(); ++i) {
            if (r.queue[i] != "read") {
                ASSERT_TRUE(reader.look_up(r.queue[i].c_str())) << r.label;
                continue;
            }
            fds.push_back(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_GE(fds.back(), 0);
            ASSERT_TRUE(reader.read(fds.back(), buffers[i].data(), size, i)) << r.label;
            reads.insert(i);
        }
        reader.submit();
        std::set<uint64_t> done;
        uint64_t tag = 0;
        int64_t result = 0;
        for (size_t n = 0; n < reads.size() && reader.next_done(&tag, &result); ++n) {
            EXPECT_TRUE(reads.count(tag) == 1 && done.insert(tag).second) << r.label << ": tag " << tag;
            EXPECT_EQ(result, int64_t(size)) << r.label;
        }
        EXPECT_EQ(done, reads) << r.label;
        EXPECT_FALSE(reader.next_done(&tag, &result)) << r.label << ": more came back than the reads";
        for (int fd : fds)
            ::close(fd);
    }
}
#endif
