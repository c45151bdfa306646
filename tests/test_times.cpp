// Camera folders and capture times: folder globs, ** and a folder as the
// input; times from Exif blocks, from file names and from the files;
// --sort time, the timeline of --speed and --every. Tiny real JPEGs with
// Exif blocks written here, run through the program and read back by our
// walker and by FFmpeg.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>

#include "readers.h"
#include "riff_walker.h"
#include "test_util.h"

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {

std::string with_dir(const std::string &text, const std::string &dir)
{
    return std::regex_replace(text, std::regex("DIR"), dir);
}

// The fields of an Exif block (empty: the tag is left out) and the ways it
// can lie.
struct exif_block {
    bool big_endian = false;
    std::string original, sub_sec_original, offset_original; // in the Exif IFD
    std::string date_time;                                   // in IFD0
    enum class lie {
        none,
        exif_ifd_outside, // the Exif IFD's pointer leads past the block
        entry_count,      // IFD0 says it has 65,535 entries
        value_outside,    // DateTimeOriginal's text lies past the block
        count_wraps,      // its count is 0xFFFFFFFF, so offset + count wraps in 32 bits
        not_text,         // DateTimeOriginal typed SHORT
        segment_length,   // APP1's length runs past the file
        tiff_magic,       // no 42 after the byte order
    } lies = lie::none;
};

// The TIFF structure of an Exif block: IFD0, the Exif IFD, then the texts
// longer than four bytes.
bytes tiff_of(const exif_block &b)
{
    using lie = exif_block::lie;
    struct tag {
        uint16_t code;
        std::string text;
    };
    std::vector<tag> ifd0, exif;
    if (!b.date_time.empty())
        ifd0.push_back({0x0132, b.date_time});
    for (const tag &t : {tag{0x9003, b.original}, tag{0x9291, b.sub_sec_original}, tag{0x9011, b.offset_original}})
        if (!t.text.empty())
            exif.push_back(t);
    bytes out;
    auto u16 = [&](uint32_t v) {
        uint8_t lo = uint8_t(v), hi = uint8_t(v >> 8);
        out.insert(out.end(),
                   b.big_endian ? std::initializer_list<uint8_t>{hi, lo} : std::initializer_list<uint8_t>{lo, hi});
    };
    auto u32 = [&](uint32_t v) {
        if (b.big_endian) {
            u16(v >> 16);
            u16(v & 0xFFFF);
        } else {
            u16(v & 0xFFFF);
            u16(v >> 16);
        }
    };
    const uint32_t ifd0_at = 8, ifd0_n = uint32_t(ifd0.size() + (exif.empty() ? 0 : 1));
    const uint32_t exif_at = ifd0_at + 2 + 12 * ifd0_n + 4;
    uint32_t data_at = exif_at + (exif.empty() ? 0 : 2 + 12 * uint32_t(exif.size()) + 4);
    bytes data;
    auto entries = [&](const std::vector<tag> &tags) {
        for (const tag &t : tags) {
            bool original = t.code == 0x9003;
            u16(t.code);
            u16(original && b.lies == lie::not_text ? 3 : 2);
            uint32_t count = uint32_t(t.text.size() + 1);
            u32(original && b.lies == lie::count_wraps ? 0xFFFFFFFF : count);
            if (count <= 4) {
                bytes v(t.text.begin(), t.text.end());
                v.resize(4, 0);
                out.insert(out.end(), v.begin(), v.end());
            } else {
                u32(original && b.lies == lie::value_outside ? data_at + 100000 : data_at + uint32_t(data.size()));
                data.insert(data.end(), t.text.begin(), t.text.end());
                data.push_back(0);
            }
        }
    };
    out.insert(out.end(), {uint8_t(b.big_endian ? 'M' : 'I'), uint8_t(b.big_endian ? 'M' : 'I')});
    u16(b.lies == lie::tiff_magic ? 43 : 42);
    u32(ifd0_at);
    u16(b.lies == lie::entry_count ? 0xFFFF : ifd0_n);
    entries(ifd0);
    if (!exif.empty()) {
        u16(0x8769);
        u16(4);
        u32(1);
        u32(b.lies == lie::exif_ifd_outside ? 0x7FFFFFF0 : exif_at);
    }
    u32(0);
    if (!exif.empty()) {
        u16(uint32_t(exif.size()));
        entries(exif);
        u32(0);
    }
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Frame i as a tiny JPEG with the block as its APP1 segment, after SOI.
bytes jpeg_with_exif(int i, const exif_block &b)
{
    bytes jpeg = tiny_jpeg(i, 20 + i);
    bytes app1 = {'E', 'x', 'i', 'f', 0, 0};
    bytes t = tiff_of(b);
    app1.insert(app1.end(), t.begin(), t.end());
    size_t length = app1.size() + 2 + (b.lies == exif_block::lie::segment_length ? 60000 : 0);
    bytes segment = {0xFF, 0xE1, uint8_t(length >> 8), uint8_t(length)};
    segment.insert(segment.end(), app1.begin(), app1.end());
    if (b.lies == exif_block::lie::segment_length) {
        jpeg.resize(2); // the segment runs on to the end of the file
        jpeg.insert(jpeg.end(), segment.begin(), segment.end());
        return jpeg;
    }
    jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
    return jpeg;
}

exif_block taken_at(const std::string &time, bool big_endian = false, const std::string &sub_sec = "")
{
    exif_block b;
    b.original = time;
    b.big_endian = big_endian;
    b.sub_sec_original = sub_sec;
    return b;
}

// The movie's chunks are exactly these files' bytes ("" for an empty frame).
void expect_movie_of(const std::string &movie, const std::vector<std::string> &files, const std::string &label)
{
    avi_file avi = walk_avi(movie);
    EXPECT_THAT(avi.errors, IsEmpty()) << label;
    ASSERT_EQ(avi.chunks.size(), files.size()) << label;
    for (size_t i = 0; i < files.size(); ++i) {
        bytes expected = files[i].empty() ? bytes() : padded(read_file(files[i]));
        EXPECT_TRUE(avi.chunk_data(avi.chunks[i]) == expected)
            << label << ": frame " << i << " is not " << (files[i].empty() ? "empty" : files[i]);
    }
}

// Frames: files at their places, "" between (empty frames), for a timeline.
std::vector<std::string> placed(const std::vector<std::pair<int, std::string>> &at)
{
    std::vector<std::string> frames(size_t(at.back().first + 1));
    for (const auto &p : at)
        frames[size_t(p.first)] = p.second;
    return frames;
}

// The movie's length as FFmpeg reads it, in seconds.
double ffprobe_duration(const std::string &movie)
{
    run_result probe = run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + shell_quote(movie));
    return probe.status == 0 ? std::atof(probe.out.c_str()) : -1;
}

// The reference frame of the Exif and name tables is taken at 10:00:00.
const char *const REFERENCE = "2026:12:21 10:00:00";

} // namespace

// Each block with a frame taken at 10:00:00 before it, at 10 frames per
// second in real time: the frame goes to the output frame its time gives
// (tenths of a second after the first), or, with no time, to the frame
// after the one before, named.
TEST(stilvar_times, exif_blocks)
{
    using lie = exif_block::lie;
    auto lying = [](lie how) {
        exif_block b = taken_at("2026:12:21 10:00:02");
        b.lies = how;
        return b;
    };
    auto with = [](std::function<void(exif_block &)> change) {
        exif_block b;
        change(b);
        return b;
    };
    struct case_ {
        const char *name;
        exif_block block;
        int frame;    // where it goes; 1 with no time
        bool damaged; // named as a damaged block
    };
    const case_ cases[] = {
        {"little-endian", taken_at("2026:12:21 10:00:02"), 20, false},
        {"big-endian", taken_at("2026:12:21 10:00:02", true), 20, false},
        // sub-seconds scale by their digits: 5 is half a second, 123 is 0.123
        {"one sub-second digit, in the entry", taken_at("2026:12:21 10:00:01", false, "5"), 15, false},
        {"three sub-second digits, big-endian", taken_at("2026:12:21 10:00:01", true, "123"), 11, false},
        {"sub-seconds padded with spaces, past the entry", taken_at("2026:12:21 10:00:03", false, "70  "), 37, false},
        {"offset east of UTC", with([](exif_block &b) {
             b.original = "2026:12:21 11:00:03";
             b.offset_original = "+01:00";
         }),
         30, false},
        {"offset west of UTC, big-endian", with([](exif_block &b) {
             b.big_endian = true;
             b.original = "2026:12:21 09:30:04";
             b.offset_original = "-00:30";
         }),
         40, false},
        // DateTime stands in where DateTimeOriginal is missing or not set
        {"DateTime alone", with([](exif_block &b) { b.date_time = "2026:12:21 10:00:05"; }), 50, false},
        {"DateTimeOriginal not set", with([](exif_block &b) {
             b.original = "0000:00:00 00:00:00";
             b.date_time = "2026:12:21 10:00:06";
         }),
         60, false},
        {"blank DateTimeOriginal, no DateTime", taken_at("    :  :     :  :  "), 1, false},
        {"a date that does not exist", taken_at("2026:02:30 10:00:02"), 1, false},
        {"no time tags", with([](exif_block &b) { b.sub_sec_original = "5"; }), 1, false},
        // lies: no time from the block, never a read outside it
        {"Exif IFD past the block", lying(lie::exif_ifd_outside), 1, true},
        {"IFD0 entry count past the block", lying(lie::entry_count), 1, true},
        {"text past the block", lying(lie::value_outside), 1, true},
        {"count that wraps", lying(lie::count_wraps), 1, true},
        {"DateTimeOriginal not text", lying(lie::not_text), 1, true},
        {"APP1 past the file", lying(lie::segment_length), 1, true},
        {"no TIFF magic", lying(lie::tiff_magic), 1, true},
    };
    for (const case_ &c : cases) {
        scratch_dir dir;
        write_file(dir / "a.jpg", jpeg_with_exif(0, taken_at(REFERENCE)));
        write_file(dir / "b.jpg", jpeg_with_exif(1, c.block));
        const std::string out = dir / "out.avi";
        run_result r = run_program(STILVAR_PROGRAM, {"--time", "exif", "--speed", "1", out, dir / "*.jpg", "10"});
        EXPECT_EQ(r.status, 0) << c.name << r.out;
        const std::string damaged =
            "Frame " + (dir / "b.jpg") + " has a damaged Exif block; no time is taken from it\n";
        const std::string untimed =
            "Frame " + (dir / "b.jpg") + " has no capture time; it is placed one frame after the frame before it\n";
        EXPECT_EQ(r.out.find(damaged) != std::string::npos, c.damaged) << c.name << r.out;
        EXPECT_EQ(r.out.find(untimed) != std::string::npos, c.frame == 1) << c.name << r.out;
        char closing[256];
        std::snprintf(closing, sizeof closing, "(%.2f seconds) to %s (%d empty frames, 0 frames dropped)\n",
                      (c.frame + 1) / 10.0, out.c_str(), c.frame - 1);
        EXPECT_THAT(r.out, ::testing::EndsWith(closing)) << c.name;
        expect_movie_of(out, placed({{0, dir / "a.jpg"}, {c.frame, dir / "b.jpg"}}), c.name);
        REQUIRE_TOOL("ffprobe");
        EXPECT_NEAR(ffprobe_duration(out), (c.frame + 1) / 10.0, 1e-6) << c.name;
    }
}

// Times in names, after a frame named for 10:00:00, the same way.
TEST(stilvar_times, names_with_times)
{
    struct case_ {
        const char *name;
        int frame; // 1: no time in it
    };
    const case_ cases[] = {
        {"b_20261221_100002.jpg", 20},
        {"b_2026-12-21_10-00-03.jpg", 30},
        {"b_20261221_100001_500.jpg", 15}, // milliseconds after a separator
        {"b_20261221_100001500.jpg", 15},  // and straight after the seconds, as phones write them
        {"b_2026-12-21_10-00-01.300.jpg", 13},
        {"b_20261221_100004_1.jpg", 40}, // a burst's counter is no millisecond
        {"b_2026-12-21 10.00.05.jpg", 50},
        {"b_120261221_100002.jpg", 1}, // the digits run on
        {"b_20261221_1000021234.jpg", 1},
        {"b_20261321_100002.jpg", 1},  // month 13
        {"b_2026-12-21_10-00.jpg", 1}, // no seconds
        {"b_photo.jpg", 1},
    };
    for (const case_ &c : cases) {
        scratch_dir dir;
        write_file(dir / "a_20261221_100000.jpg", tiny_jpeg(0, 20));
        write_file(dir / c.name, tiny_jpeg(1, 21));
        const std::string out = dir / "out.avi";
        run_result r = run_program(STILVAR_PROGRAM, {"--time", "name", "--speed", "1", out, dir / "*.jpg", "10"});
        EXPECT_EQ(r.status, 0) << c.name << r.out;
        EXPECT_EQ(r.out.find("has no capture time") != std::string::npos, c.frame == 1) << c.name << r.out;
        expect_movie_of(out, placed({{0, dir / "a_20261221_100000.jpg"}, {c.frame, dir / c.name}}), c.name);
    }
}

// Folder layouts: wildcards in folder names, ** at any depth (no links
// followed, no hidden folders), a folder as the input; always the regular
// files, in natural order by the whole path, never the output.
TEST(stilvar_times, folder_layouts)
{
    struct case_ {
        const char *name;
        std::vector<std::string> files; // made in the folder
        std::string input;              // DIR for the folder
        std::vector<std::string> movie; // the frames, in order; empty: no movie
        std::string tail;               // the last lines printed, without a movie
    };
    const std::vector<std::string> card = {"DCIM/100CANON/IMG_9999.JPG", "DCIM/100CANON/IMG_9998.JPG",
                                           "DCIM/101CANON/IMG_0001.JPG", "DCIM/101CANON/IMG_0002.JPG",
                                           "DCIM/101CANON/notes.txt",    "MISC/IMG_0003.JPG"};
    const case_ cases[] = {
        {"a wildcard in a folder's name",
         card,
         "DIR/DCIM/*/IMG_*.JPG",
         {"DCIM/100CANON/IMG_9998.JPG", "DCIM/100CANON/IMG_9999.JPG", "DCIM/101CANON/IMG_0001.JPG",
          "DCIM/101CANON/IMG_0002.JPG"},
         ""},
        {"wildcards in two folders",
         card,
         "DIR/*/1*/IMG_000?.JPG",
         {"DCIM/101CANON/IMG_0001.JPG", "DCIM/101CANON/IMG_0002.JPG"},
         ""},
        {"** at any depth, none included",
         {"a/f2.jpg", "a/b/c/f1.jpg", "f3.jpg", "a/.thumbs/t.jpg", "a/b/f9.png"},
         "DIR/**/*.jpg",
         {"a/b/c/f1.jpg", "a/f2.jpg", "f3.jpg"},
         ""},
        {"** last: every file below", {"x/f2.jpg", "f1.jpg"}, "DIR/**", {"f1.jpg", "x/f2.jpg"}, ""},
        {"two **: each file once", {"x/y/f2.jpg", "f1.jpg"}, "DIR/**/**/*.jpg", {"f1.jpg", "x/y/f2.jpg"}, ""},
        {"a folder as the input",
         {"100CANON/IMG_0010.JPG", "100CANON/IMG_0009.jpg", "100CANON/IMG_0011.Jpg", "100CANON/IMG_0012.png",
          "100CANON/sub/IMG_0001.JPG"},
         "DIR/100CANON",
         {"100CANON/IMG_0009.jpg", "100CANON/IMG_0010.JPG", "100CANON/IMG_0011.Jpg"},
         ""},
        {"a folder with a trailing separator", {"d/f1.jpg"}, "DIR/d/", {"d/f1.jpg"}, ""},
        // its subfolders' JPEG files are counted and a glob for them given
        {"a folder with no JPEG file",
         {"d/notes.txt", "d/sub/f1.jpg", "d/sub/deeper/F2.JPG", "d/sub/f3.png"},
         "DIR/d",
         {},
         "Found 0 frames\nCannot open jpeg DIR/d\nDIR/d: no JPEG file in the folder\n"
         "2 JPEG files are in its subfolders; for all of them: 'DIR/d/**/*.[jJ][pP][gG]'\n"},
        {"a folder with no JPEG file at any depth",
         {"d/notes.txt", "d/sub/f3.png"},
         "DIR/d/",
         {},
         "Found 0 frames\nCannot open jpeg DIR/d/\nDIR/d/: no JPEG file in the folder\n"},
        {"no folder matches",
         {"d/f1.jpg"},
         "DIR/e*/f*.jpg",
         {},
         "Cannot open jpeg DIR/e*/f*.jpg\nDIR/e*/f*.jpg: no file matches it\n"},
    };
    for (const case_ &c : cases) {
        scratch_dir dir;
        for (size_t i = 0; i < c.files.size(); ++i) {
            fs::create_directories(fs::path(dir / c.files[i]).parent_path());
            write_file(dir / c.files[i], tiny_jpeg(int(i), 20 + int(i)));
        }
        const std::string input = with_dir(c.input, dir.path), out = dir / "out.avi";
        run_result r = run_program(STILVAR_PROGRAM, {out, input, "10"});
        if (c.movie.empty()) {
            EXPECT_EQ(r.status, 1) << c.name;
            EXPECT_THAT(r.out, ::testing::EndsWith(with_dir(c.tail, dir.path))) << c.name << r.out;
            EXPECT_FALSE(file_exists(out)) << c.name;
            continue;
        }
        EXPECT_EQ(r.status, 0) << c.name << r.out;
        std::vector<std::string> movie;
        for (const std::string &f : c.movie)
            movie.push_back(dir / f);
        expect_movie_of(out, movie, c.name);
        REQUIRE_TOOL("ffprobe");
        EXPECT_EQ(ffprobe_video(out), "mjpeg 16x16 10/1 packets=" + std::to_string(movie.size())) << c.name;
    }
}

#ifndef _WIN32
// ** follows no symbolic link to a folder, so a link back up makes no loop
// and a linked folder gives nothing twice; the output below the glob is
// never a frame.
TEST(stilvar_times, double_star_follows_no_link)
{
    scratch_dir dir;
    fs::create_directories(dir / "card/a");
    write_file(dir / "card/a/f1.jpg", tiny_jpeg(1, 21));
    write_file(dir / "card/f0.jpg", tiny_jpeg(0, 20));
    fs::create_directory_symlink("..", dir / "card/a/up");
    fs::create_directory_symlink(dir / "card/a", dir / "card/again");
    const std::string out = dir / "card/out.avi";
    // a walk that followed the links would go on for long: bounded here
    run_result r = run("timeout 120 " + shell_quote(STILVAR_PROGRAM) + " " + shell_quote(out) + " " +
                       shell_quote(dir / "card/**") + " 10");
    EXPECT_EQ(r.status, 0) << r.out;
    expect_movie_of(out, {dir / "card/a/f1.jpg", dir / "card/f0.jpg"}, "links");
}
#endif

// The bar: a card with two folders whose counter rolled over, Exif times
// with sub-seconds in both byte orders. The glob and ** give the path
// order, the folder its files, --sort time the order taken; on the
// timeline at 10 times the capture's speed each picture is at the frame
// its time gives, empty frames between, and the movie lasts the span / 10.
TEST(stilvar_times, a_card_in_the_order_taken)
{
    scratch_dir dir;
    struct shot {
        const char *file;
        const char *time;
        const char *sub_sec;
        bool big_endian;
        int frame; // at 10 frames per second, 10 times faster: the seconds since the first
    };
    // taken in this order
    const shot shots[] = {
        {"DCIM/100CANON/IMG_9998.JPG", "2026:12:21 06:00:00", "", false, 0},
        {"DCIM/100CANON/IMG_9999.JPG", "2026:12:21 06:00:02", "4", true, 2},
        {"DCIM/100CANON/IMG_0001.JPG", "2026:12:21 06:00:05", "25", false, 5},
        {"DCIM/101CANON/IMG_0002.JPG", "2026:12:21 06:00:08", "1", true, 8},
        {"DCIM/101CANON/IMG_0003.JPG", "2026:12:21 06:00:10", "700", false, 11},
    };
    std::vector<std::string> taken;
    std::vector<std::pair<int, std::string>> at;
    int i = 0;
    for (const shot &s : shots) {
        fs::create_directories(fs::path(dir / s.file).parent_path());
        write_file(dir / s.file, jpeg_with_exif(i++, taken_at(s.time, s.big_endian, s.sub_sec)));
        taken.push_back(dir / s.file);
        at.push_back({s.frame, dir / s.file});
    }
    const std::vector<std::string> by_path = {taken[2], taken[0], taken[1], taken[3], taken[4]};
    const std::string out = dir / "out.avi";
    struct case_ {
        std::vector<std::string> args; // before the output
        std::string input;
        std::vector<std::string> movie;
    };
    const case_ cases[] = {
        {{}, "DCIM/*/IMG_*.JPG", by_path},
        {{}, "**/*.JPG", by_path},
        {{}, "DCIM/100CANON", {taken[2], taken[0], taken[1]}},
        {{"--sort", "time"}, "DCIM/*/IMG_*.JPG", taken},
        {{"--time", "exif", "--sort", "time"}, "**/*.JPG", taken},
        {{"--time", "exif", "--sort", "time", "--speed", "10"}, "DCIM/*/IMG_*.JPG", placed(at)},
    };
    for (const case_ &c : cases) {
        std::vector<std::string> args = c.args;
        for (const std::string &a : {out, dir / c.input, std::string("10")})
            args.push_back(a);
        run_result r = run_program(STILVAR_PROGRAM, args);
        EXPECT_EQ(r.status, 0) << c.input << r.out;
        expect_movie_of(out, c.movie, c.input);
    }
    REQUIRE_TOOL("ffprobe");
    const double span = 10.7; // seconds from the first shot to the last
    EXPECT_NEAR(ffprobe_duration(out), span / 10, 2 / 10.0);
}

// Times from names at twice the capture's speed: the movie lasts the span / 2.
TEST(stilvar_times, names_at_twice_the_speed)
{
    scratch_dir dir;
    const char *names[] = {"2026-12-21_08-00-00.jpg", "2026-12-21_08-00-01.jpg", "2026-12-21_08-00-04.jpg",
                           "2026-12-21_08-00-09.600.jpg"};
    for (int i = 0; i < 4; ++i)
        write_file(dir / names[i], tiny_jpeg(i, 20 + i));
    const std::string out = dir / "out.avi";
    run_result r = run_program(STILVAR_PROGRAM, {"--time", "name", "--speed", "2", out, dir / "*.jpg", "10"});
    EXPECT_EQ(r.status, 0) << r.out;
    // at 10 frames per second, each second of the capture is 5 frames
    expect_movie_of(out, placed({{0, dir / names[0]}, {5, dir / names[1]}, {20, dir / names[2]}, {48, dir / names[3]}}),
                    "names");
    REQUIRE_TOOL("ffprobe");
    EXPECT_NEAR(ffprobe_duration(out), 9.6 / 2, 1 / 10.0 + 1e-6);
}

// --every 10 of 1,000 frames keeps frames 0, 10 ... 990, after --gaps.
TEST(stilvar_times, every_tenth_frame)
{
    scratch_dir dir;
    for (int i = 0; i < 1000; ++i)
        write_file(dir / ("f" + std::to_string(i) + ".jpg"), tiny_jpeg(i, 20 + i % 50));
    const std::string out = dir / "out.avi";
    run_result r = run_program(STILVAR_PROGRAM, {"--every", "10", out, dir / "f%d.jpg", "10"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("Found 1000 frames\n"));
    EXPECT_THAT(r.out, ::testing::EndsWith("Wrote 100 frames of 16x16 at 10 frames per second (10.00 seconds) to " +
                                           out + "\n"));
    std::vector<std::string> kept;
    for (int i = 0; i < 1000; i += 10)
        kept.push_back(dir / ("f" + std::to_string(i) + ".jpg"));
    expect_movie_of(out, kept, "--every 10");
    // after --gaps hold: the held frames count among those found
    fs::remove(dir / "f3.jpg");
    fs::remove(dir / "f4.jpg");
    r = run_program(STILVAR_PROGRAM, {"--gaps", "hold", "--every", "2", "--frames", "4", out, dir / "f%d.jpg", "10"});
    EXPECT_EQ(r.status, 0) << r.out;
    expect_movie_of(out, {dir / "f0.jpg", dir / "f2.jpg", "", dir / "f6.jpg"}, "--every 2 after --gaps hold");
}

// A lying Exif pointer with --time exif,file: no crash, the frame named,
// its file's time taken, status 0.
TEST(stilvar_times, lying_exif_falls_back_to_the_file)
{
    scratch_dir dir;
    exif_block lying = taken_at("2026:12:21 10:00:02");
    lying.lies = exif_block::lie::exif_ifd_outside;
    write_file(dir / "a.jpg", jpeg_with_exif(0, taken_at(REFERENCE)));
    write_file(dir / "b.jpg", jpeg_with_exif(1, lying));
    // b.jpg's file was written 3 seconds after a.jpg was taken (the reference has no offset: UTC)
    run_result set = run("touch -d '2026-12-21 10:00:03 UTC' " + shell_quote(dir / "b.jpg"));
    ASSERT_EQ(set.status, 0);
    const std::string out = dir / "out.avi";
    run_result r = run_program(STILVAR_PROGRAM, {"--time", "exif,file", "--speed", "1", out, dir / "*.jpg", "10"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("Frame " + (dir / "b.jpg") + " has a damaged Exif block"));
    EXPECT_THAT(r.out, Not(HasSubstr("has no capture time")));
    expect_movie_of(out, placed({{0, dir / "a.jpg"}, {30, dir / "b.jpg"}}), "exif,file");
}

// The timeline's edges: frames with no time (ten lines, then a count),
// before and after the first frame with one; frames whose output frame is
// taken, dropped and counted; a jump of the clock, named and not held.
TEST(stilvar_times, timeline_edges)
{
    struct case_ {
        const char *name;
        std::vector<std::string> times; // one frame each; "" for none
        int rate;
        std::vector<int> frames; // where each goes; -1: dropped
        std::string lines;       // printed between the size line and the closing line
        std::string more;        // at the end of the closing line
    };
    const std::string untimed = "has no capture time; it is placed one frame after the frame before it\n";
    std::vector<std::string> thirteen(13, "");
    thirteen[0] = "2026:12:21 10:00:00";
    std::string thirteen_lines;
    for (int i = 1; i <= 10; ++i)
        thirteen_lines += "Frame DIR/f" + std::to_string(i) + ".jpg " + untimed;
    thirteen_lines += "... and 2 more frames with no capture time\n";
    std::vector<int> thirteen_frames;
    for (int i = 0; i < 13; ++i)
        thirteen_frames.push_back(i);
    const case_ cases[] = {
        {"no time before and after",
         {"", "2026:12:21 10:00:01", "", "2026:12:21 10:00:03"},
         1,
         {0, 1, 2, 3},
         "Frame DIR/f0.jpg " + untimed + "Frame DIR/f2.jpg " + untimed,
         " (0 empty frames, 0 frames dropped)"},
        {"ten lines, then a count", thirteen, 10, thirteen_frames, thirteen_lines,
         " (0 empty frames, 0 frames dropped)"},
        // at 1 frame per second, 10:00:00.4 goes to frame 0, which is taken
        {"dropped",
         {"2026:12:21 10:00:00", "2026:12:21 10:00:00", "2026:12:21 10:00:02"},
         1,
         {0, -1, 2},
         "",
         " (1 empty frames, 1 frames dropped)"},
        // an hour later at 10 frames per second is 36,000 frame times: not held
        {"a jump of the clock",
         {"2026:12:21 10:00:00", "2026:12:21 10:00:01", "2026:12:21 11:00:01", "2026:12:21 11:00:02"},
         10,
         {0, 10, 11, 21},
         "The capture's time jumps by 3600.000 seconds at frame DIR/f2.jpg; the movie goes on from it\n",
         " (18 empty frames, 0 frames dropped)"},
        {"a clock set back",
         {"2026:12:21 10:00:00", "2026:12:21 09:00:00", "2026:12:21 09:00:01"},
         10,
         {0, 1, 11},
         "The capture's time jumps by -3600.000 seconds at frame DIR/f1.jpg; the movie goes on from it\n",
         " (9 empty frames, 0 frames dropped)"},
    };
    for (const case_ &c : cases) {
        scratch_dir dir;
        std::vector<std::pair<int, std::string>> at;
        for (size_t i = 0; i < c.times.size(); ++i) {
            const std::string file = dir / ("f" + std::to_string(i) + ".jpg");
            write_file(file, c.times[i].empty() ? tiny_jpeg(int(i), 20) : jpeg_with_exif(int(i), taken_at(c.times[i])));
            if (c.frames[i] >= 0)
                at.push_back({c.frames[i], file});
        }
        const std::string out = dir / "out.avi";
        run_result r = run_program(STILVAR_PROGRAM, {"--quiet", "--time", "exif", "--speed", "1", out, dir / "f%d.jpg",
                                                     std::to_string(c.rate)});
        EXPECT_EQ(r.status, 0) << c.name << r.out;
        char closing[512];
        std::snprintf(closing, sizeof closing, "Wrote %d frames of 16x16 at %d frames per second (%.2f seconds) to %s",
                      at.back().first + 1, c.rate, double(at.back().first + 1) / c.rate, out.c_str());
        EXPECT_EQ(r.out, with_dir(c.lines, dir.path) + closing + c.more + "\n") << c.name;
        expect_movie_of(out, placed(at), c.name);
    }
}

// Capture times that run backwards in the order of the names (a counter that
// rolled over) are counted, after the closing line, with the option that
// puts the frames in the order taken.
TEST(stilvar_times, times_out_of_order_advised)
{
    struct case_ {
        const char *name;
        std::vector<std::string> times; // f0.jpg, f1.jpg ...; "" for none
        std::vector<std::string> args;  // before the output
        std::string last;               // the last line printed; empty: the closing line
    };
    const std::string advice = "; add --sort time to take the frames in the order they were taken\n";
    const std::vector<std::string> rolled = {"2026:12:21 10:00:05", "2026:12:21 10:00:00", "2026:12:21 10:00:06",
                                             "2026:12:21 10:00:01"};
    const case_ cases[] = {
        {"--speed over a rolled counter",
         rolled,
         {"--speed", "1"},
         "The capture times run backwards at 2 frames" + advice},
        {"--time with --sort name",
         {"2026:12:21 10:00:05", "2026:12:21 10:00:06", "2026:12:21 10:00:00"},
         {"--time", "exif", "--sort", "name"},
         "The capture times run backwards at 1 frame" + advice},
        // the frame after one with no time is compared with the last frame that has one
        {"a frame with no time between",
         {"2026:12:21 10:00:05", "", "2026:12:21 10:00:04"},
         {"--speed", "1"},
         "The capture times run backwards at 1 frame" + advice},
        {"--sort time puts them in order", rolled, {"--sort", "time", "--speed", "1"}, ""},
        {"times in order", {"2026:12:21 10:00:00", "2026:12:21 10:00:01"}, {"--speed", "1"}, ""},
        {"--quiet leaves it out", rolled, {"--quiet", "--speed", "1"}, ""},
    };
    for (const case_ &c : cases) {
        scratch_dir dir;
        for (size_t i = 0; i < c.times.size(); ++i) {
            const std::string file = dir / ("f" + std::to_string(i) + ".jpg");
            write_file(file, c.times[i].empty() ? tiny_jpeg(int(i), 20) : jpeg_with_exif(int(i), taken_at(c.times[i])));
        }
        const std::string out = dir / "out.avi";
        std::vector<std::string> args = c.args;
        for (const std::string &a : {out, dir / "f*.jpg", std::string("10")})
            args.push_back(a);
        run_result r = run_program(STILVAR_PROGRAM, args);
        EXPECT_EQ(r.status, 0) << c.name << r.out;
        std::string text = r.out.substr(0, r.out.size() - 1);
        std::string last = r.out.substr(text.rfind('\n') + 1);
        if (c.last.empty()) {
            EXPECT_EQ(last.rfind("Wrote ", 0), 0u) << c.name << r.out;
        } else {
            EXPECT_EQ(last, c.last) << c.name << r.out;
        }
    }
}

// --frames counts the movie's frames on the timeline, empty ones too; the
// new options' values and the inputs they do not fit.
TEST(stilvar_times, options)
{
    scratch_dir dir;
    write_file(dir / "f0.jpg", jpeg_with_exif(0, taken_at("2026:12:21 10:00:00")));
    write_file(dir / "f1.jpg", jpeg_with_exif(1, taken_at("2026:12:21 10:00:09")));
    const std::string out = dir / "out.avi", pattern = dir / "f%d.jpg";
    run_result r = run_program(STILVAR_PROGRAM, {"--quiet", "--speed", "1", "--frames", "5", out, pattern, "1"});
    EXPECT_EQ(r.status, 0) << r.out;
    expect_movie_of(out, {dir / "f0.jpg", "", "", "", ""}, "--frames on the timeline");
    // a speed below one stretches the capture
    r = run_program(STILVAR_PROGRAM, {"--quiet", "--speed", "0.5", out, pattern, "1"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(walk_avi(out).chunks.size(), 19u);
    struct case_ {
        std::vector<std::string> args;
        std::string input;
        std::string tail;
    };
    const case_ cases[] = {
        {{"--time", "exif,exif"}, pattern, "Illegal value for --time: exif,exif\n"},
        {{"--time", "gps"}, pattern, "Illegal value for --time: gps\n"},
        {{"--time", ""}, pattern, "Illegal value for --time: \n"},
        {{"--speed", "0"}, pattern, "Illegal value for --speed: 0\n"},
        {{"--speed", "1e3"}, pattern, "Illegal value for --speed: 1e3\n"},
        {{"--speed", "-2"}, pattern, "Illegal value for --speed: -2\n"},
        {{"--every", "0"}, pattern, "Illegal value for --every: 0\n"},
        {{"--sort", "taken"}, pattern, "Illegal value for --sort: taken\n"},
        {{"--time", "exif"}, "-", "--time does not apply to standard input\n"},
        {{"--speed", "2"}, "-", "--speed does not apply to standard input\n"},
        {{"--every", "2"}, "-", "--every does not apply to standard input\n"},
        {{"--sort", "name"}, pattern, "--sort does not apply to a numbered pattern\n"},
        {{"--start", "1"}, dir.path, "--start does not apply to a folder\n"},
    };
    for (const case_ &c : cases) {
        std::vector<std::string> args = c.args;
        for (const std::string &a : {dir / "new.avi", c.input, std::string("10")})
            args.push_back(a);
        run_result bad = run_program(STILVAR_PROGRAM, args, "< /dev/null");
        EXPECT_EQ(bad.status, 1) << c.tail;
        EXPECT_THAT(bad.out, ::testing::EndsWith(c.tail)) << bad.out;
        EXPECT_FALSE(file_exists(dir / "new.avi")) << c.tail;
    }
}

// --sort time with frames that have no time: each takes the time of the
// frame before it (in the order found) plus one frame, the first ones count
// back from the first time; equal times keep the order found.
TEST(stilvar_times, sort_time_with_untimed_frames)
{
    scratch_dir dir;
    struct frame {
        const char *file;
        const char *time; // "": none
        const char *sub_sec;
    };
    const frame frames[] = {{"a.jpg", "", ""},
                            {"b.jpg", "2026:12:21 10:00:00", ""},
                            {"c.jpg", "", ""},
                            {"d.jpg", "2026:12:21 10:00:00", ""},
                            {"e.jpg", "2026:12:21 09:59:59", "75"}};
    int i = 0;
    for (const frame &f : frames)
        write_file(dir / f.file,
                   *f.time == '\0' ? tiny_jpeg(i++, 20) : jpeg_with_exif(i++, taken_at(f.time, false, f.sub_sec)));
    const std::string out = dir / "out.avi";
    // at 2 frames per second: a 09:59:59.5, c 10:00:00.5
    run_result r =
        run_program(STILVAR_PROGRAM, {"--quiet", "--time", "exif", "--sort", "time", out, dir / "*.jpg", "2"});
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string untimed = " has no capture time; it is placed one frame after the frame before it\n";
    EXPECT_THAT(r.out,
                ::testing::StartsWith("Frame " + (dir / "a.jpg") + untimed + "Frame " + (dir / "c.jpg") + untimed));
    expect_movie_of(out, {dir / "a.jpg", dir / "e.jpg", dir / "b.jpg", dir / "d.jpg", dir / "c.jpg"}, "--sort time");
}
