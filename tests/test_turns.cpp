// Frames as the camera meant them: lossless turns by the Exif orientation
// (checked against libjpeg-turbo's own jpegtran, both decoded by djpeg),
// frames chosen by the time of day, and the capture times as subtitles.
// Fixtures are made here with cjpeg and byte edits of the Exif block.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <chrono>
#include <functional>
#include <regex>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "civil_time.h"
#include "exif_time.h"
#include "lossless_turn.h"
#include "riff_walker.h"
#include "subtitles.h"
#include "test_util.h"
#include "time_of_day.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// An Exif block's fields; 0 or empty leaves a tag out.
struct exif_fields {
    int orientation = 0;
    std::string original, offset_original; // DateTimeOriginal, OffsetTimeOriginal
    std::string subsec_original;           // SubSecTimeOriginal
    bool big_endian = false;
};

// The APP1 segment of an Exif block: IFD0 (Orientation, the Exif IFD's
// pointer), the Exif IFD, then the texts.
bytes exif_segment(const exif_fields &f)
{
    bytes t;
    auto u16 = [&](uint32_t v) {
        if (f.big_endian)
            t.insert(t.end(), {uint8_t(v >> 8), uint8_t(v)});
        else
            t.insert(t.end(), {uint8_t(v), uint8_t(v >> 8)});
    };
    auto u32 = [&](uint32_t v) {
        if (f.big_endian) {
            u16(v >> 16);
            u16(v & 0xFFFF);
        } else {
            u16(v & 0xFFFF);
            u16(v >> 16);
        }
    };
    std::vector<std::pair<uint16_t, std::string>> texts;
    if (!f.original.empty())
        texts.push_back({0x9003, f.original});
    if (!f.offset_original.empty())
        texts.push_back({0x9011, f.offset_original});
    if (!f.subsec_original.empty())
        texts.push_back({0x9291, f.subsec_original});
    const uint32_t ifd0_n = (f.orientation != 0 ? 1 : 0) + (texts.empty() ? 0 : 1);
    const uint32_t exif_at = 8 + 2 + 12 * ifd0_n + 4;
    uint32_t data_at = exif_at + 2 + 12 * uint32_t(texts.size()) + 4;
    t.insert(t.end(), {uint8_t(f.big_endian ? 'M' : 'I'), uint8_t(f.big_endian ? 'M' : 'I')});
    u16(42);
    u32(8);
    u16(ifd0_n);
    if (f.orientation != 0) {
        u16(0x0112);
        u16(3); // SHORT
        u32(1);
        u16(uint32_t(f.orientation));
        u16(0);
    }
    if (!texts.empty()) {
        u16(0x8769);
        u16(4);
        u32(1);
        u32(exif_at);
    }
    u32(0);
    bytes data;
    if (!texts.empty()) {
        u16(uint32_t(texts.size()));
        for (const auto &text : texts) {
            u16(text.first);
            u16(2); // ASCII
            u32(uint32_t(text.second.size() + 1));
            if (text.second.size() + 1 <= 4) { // in the entry itself
                bytes inline_text(text.second.begin(), text.second.end());
                inline_text.resize(4, 0);
                t.insert(t.end(), inline_text.begin(), inline_text.end());
                continue;
            }
            u32(data_at + uint32_t(data.size()));
            data.insert(data.end(), text.second.begin(), text.second.end());
            data.push_back(0);
        }
        u32(0);
    }
    t.insert(t.end(), data.begin(), data.end());
    bytes segment = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
    segment.insert(segment.end(), t.begin(), t.end());
    segment[2] = uint8_t((segment.size() - 2) >> 8);
    segment[3] = uint8_t(segment.size() - 2);
    return segment;
}

// The JPEG with the Exif block put after its SOI.
bytes with_exif(bytes jpeg, const exif_fields &f)
{
    bytes segment = exif_segment(f);
    jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
    return jpeg;
}

// A picture that shows a wrong turn: red grows to the right, green
// downwards, with a grid of brighter squares (seed shifts it) whose edges
// fall inside blocks.
void write_picture(const std::string &path, int width, int height, int seed = 0)
{
    std::string ppm = "P6 " + std::to_string(width) + " " + std::to_string(height) + " 255\n";
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            int square = ((x + 3 * seed) / 6 + (y + 1) / 6) % 2 != 0 ? 40 : 0;
            ppm += char(x * 200 / width + square);
            ppm += char(y * 200 / height + square);
            ppm += char(100 + square + seed * 20);
        }
    write_file(path, bytes(ppm.begin(), ppm.end()));
}

// cjpeg's JPEG of a picture, with its options (sampling, progressive, ...).
bytes cjpeg(const scratch_dir &dir, int width, int height, const std::string &options, int seed = 0)
{
    write_picture(dir / "picture.ppm", width, height, seed);
    run_result r =
        run("cjpeg " + options + " " + shell_quote(dir / "picture.ppm") + " > " + shell_quote(dir / "c.jpg"));
    EXPECT_EQ(r.status, 0) << "cjpeg " << options;
    return read_file(dir / "c.jpg");
}

// djpeg's decoding of a JPEG (PNM), or empty where it fails.
bytes decoded(const scratch_dir &dir, const bytes &jpeg)
{
    write_file(dir / "d.jpg", jpeg);
    run_result r = run("djpeg -pnm " + shell_quote(dir / "d.jpg"), false);
    return r.status == 0 ? bytes(r.out.begin(), r.out.end()) : bytes();
}

// jpegtran's turn for each Exif orientation.
const char *const JPEGTRAN_OP[9] = {"",           "",           "-flip horizontal", "-rotate 180", "-flip vertical",
                                    "-transpose", "-rotate 90", "-transverse",      "-rotate 270"};

// jpegtran's output, or empty where it refuses (-perfect on partial blocks).
bytes jpegtran(const scratch_dir &dir, const bytes &jpeg, const std::string &options)
{
    write_file(dir / "t.jpg", jpeg);
    run_result r = run("jpegtran " + options + " " + shell_quote(dir / "t.jpg") + " 2>/dev/null");
    return r.status == 0 ? bytes(r.out.begin(), r.out.end()) : bytes();
}

struct turn_fixture {
    const char *name;
    int width, height;
    const char *cjpeg_options;
    bool exif; // an Exif block with the orientation, or none at all
    bool big_endian = false;
};

// Each row would catch: a wrong turn for an orientation, a wrong test of
// whole blocks for a sampling (the edges that must be whole differ with the
// turn), a trim that is lost, an Orientation left as it was or written in
// the wrong byte order, and a frame with no Exif turned at all.
const turn_fixture TURN_FIXTURES[] = {
    {"4:2:0 whole blocks", 64, 48, "-sample 2x2", true},
    {"4:2:0 partial blocks", 60, 44, "-sample 2x2", true},
    {"4:2:2 whole blocks", 48, 40, "-sample 2x1", true},
    {"4:2:2 partial blocks", 56, 44, "-sample 2x1", true},
    {"4:4:4 partial blocks", 60, 44, "-sample 1x1", true},
    {"grey partial blocks", 60, 44, "-grayscale", true},
    {"progressive", 64, 40, "-sample 2x2 -progressive", true},
    {"restart markers", 60, 48, "-sample 2x2 -restart 1B", true},
    {"big-endian Exif", 64, 44, "-sample 2x2", true, true},
    {"no Exif", 60, 44, "-sample 2x2", false},
};

// Where the first marker of the code given stands in cjpeg's output (whose
// segments before the scan hold no such bytes), or the size.
size_t first_marker(const bytes &jpeg, uint8_t code)
{
    for (size_t i = 2; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == code)
            return i;
    return jpeg.size();
}

} // namespace

// Each fixture with each Exif orientation, with and without --trim: the
// turned frame decodes as jpegtran's does (the same coefficients), it is
// refused exactly where jpegtran -perfect refuses, the Orientation is 1
// after a turn, and a frame that needs none is left as it is.
TEST(lossless_turns, orientation_table)
{
    REQUIRE_TOOL("cjpeg");
    REQUIRE_TOOL("jpegtran");
    REQUIRE_TOOL("djpeg");
    if (!turns_available())
        GTEST_SKIP() << "this build has no turbojpeg";
    scratch_dir dir;
    for (const turn_fixture &f : TURN_FIXTURES) {
        const bytes plain = cjpeg(dir, f.width, f.height, f.cjpeg_options);
        for (int orientation = 1; orientation <= 8; ++orientation) {
            exif_fields fields;
            fields.orientation = orientation;
            fields.big_endian = f.big_endian;
            const bytes source = f.exif ? with_exif(plain, fields) : plain;
            for (bool trim : {false, true}) {
                const std::string label =
                    std::string(f.name) + ", orientation " + std::to_string(orientation) + (trim ? ", trim" : "");
                turn_setting setting;
                ASSERT_TRUE(parse_turn("auto", &setting));
                setting.trim = trim;
                frame_turner turner(setting);
                bytes out;
                int32_t width = 0, height = 0;
                turn_result r = turner.apply(source.data(), source.size(), &out, &width, &height);
                // the head alone gives the same answer, read a few bytes at a time: up to the frame header where
                // the Exif block stands before it, else up to the first scan
                const size_t sof = first_marker(source, 0xC0) < source.size() ? first_marker(source, 0xC0)
                                                                              : first_marker(source, 0xC2);
                const size_t head_end =
                    f.exif ? sof + 2 + size_t(source[sof + 2] << 8 | source[sof + 3]) : first_marker(source, 0xDA) + 4;
                size_t handed = 0;
                int32_t head_width = 0, head_height = 0;
                const turn_result head = turner.check_head(
                    [&](uint8_t *buffer, size_t length) {
                        const size_t n = std::min({length, size_t(7), source.size() - handed});
                        std::copy_n(source.begin() + std::ptrdiff_t(handed), n, buffer);
                        handed += n;
                        return int64_t(n);
                    },
                    &head_width, &head_height);
                EXPECT_EQ(head, r) << label << ": the head's answer";
                EXPECT_EQ(head_width, f.width) << label << ": the head's size";
                EXPECT_EQ(head_height, f.height) << label << ": the head's size";
                EXPECT_LT(handed, head_end + 7) << label << ": read past the head";
                if (!f.exif || orientation == 1) {
                    EXPECT_EQ(r, turn_result::unchanged) << label;
                    EXPECT_EQ(width, f.width) << label;
                    continue;
                }
                const std::string op = JPEGTRAN_OP[orientation];
                const bytes perfect = jpegtran(dir, source, op + " -perfect");
                if (!trim && perfect.empty()) {
                    EXPECT_EQ(r, turn_result::not_whole) << label << ": jpegtran -perfect refuses it";
                    continue;
                }
                ASSERT_EQ(r, turn_result::turned) << label << ": " << turner.error;
                const bytes reference = jpegtran(dir, source, op + (trim ? " -trim" : ""));
                ASSERT_FALSE(reference.empty()) << label;
                const bytes picture = decoded(dir, reference);
                EXPECT_TRUE(decoded(dir, out) == picture) << label << ": not jpegtran's picture";
                EXPECT_EQ(exif_orientation(out.data(), out.size()), 1) << label;
                int ref_width = 0, ref_height = 0;
                std::sscanf(std::string(picture.begin(), picture.begin() + 20).c_str(), "P%*c %d %d", &ref_width,
                            &ref_height);
                EXPECT_EQ(width, ref_width) << label << ": the turned size";
                EXPECT_EQ(height, ref_height) << label << ": the turned size";
            }
        }
    }
}

// A fixed turn goes to every frame, whatever its Orientation says; each
// name of --rotate is the jpegtran turn of that name.
TEST(lossless_turns, fixed_turns)
{
    REQUIRE_TOOL("cjpeg");
    REQUIRE_TOOL("jpegtran");
    REQUIRE_TOOL("djpeg");
    if (!turns_available())
        GTEST_SKIP() << "this build has no turbojpeg";
    scratch_dir dir;
    exif_fields upright;
    upright.orientation = 6; // said to need a turn of 90: the fixed turn wins
    const bytes source = with_exif(cjpeg(dir, 64, 48, "-sample 2x2"), upright);
    const struct {
        const char *name, *jpegtran;
    } rows[] = {{"90", "-rotate 90"},          {"180", "-rotate 180"},      {"270", "-rotate 270"},
                {"hflip", "-flip horizontal"}, {"vflip", "-flip vertical"}, {"transpose", "-transpose"},
                {"transverse", "-transverse"}};
    for (const auto &row : rows) {
        turn_setting setting;
        ASSERT_TRUE(parse_turn(row.name, &setting)) << row.name;
        frame_turner turner(setting);
        bytes out;
        int32_t width = 0, height = 0;
        ASSERT_EQ(turner.apply(source.data(), source.size(), &out, &width, &height), turn_result::turned) << row.name;
        EXPECT_TRUE(decoded(dir, out) == decoded(dir, jpegtran(dir, source, row.jpegtran))) << row.name;
        EXPECT_EQ(exif_orientation(out.data(), out.size()), 1) << row.name;
    }
    turn_setting setting;
    EXPECT_FALSE(parse_turn("45", &setting));
    EXPECT_FALSE(parse_turn("Auto", &setting));
}

namespace {

// A decoded picture: width, height and its RGB (or grey) samples.
struct picture {
    int width = 0, height = 0, channels = 3;
    bytes samples;
};

// Reads a binary PNM (P5 or P6) with a maximum of 255.
picture read_pnm(const bytes &pnm)
{
    picture p;
    std::string head(pnm.begin(), pnm.begin() + std::min<size_t>(pnm.size(), 64));
    int max = 0, used = 0;
    char kind = 0;
    if (std::sscanf(head.c_str(), "P%c %d %d %d%n", &kind, &p.width, &p.height, &max, &used) != 4)
        return {};
    p.channels = kind == '5' ? 1 : 3;
    p.samples.assign(pnm.begin() + used + 1, pnm.end());
    return p;
}

// The source picture turned: each output sample from the source's (x, y).
picture turned_picture(const picture &src, bool across,
                       const std::function<std::pair<int, int>(int, int, int, int)> &from)
{
    picture out;
    out.channels = src.channels;
    out.width = across ? src.height : src.width;
    out.height = across ? src.width : src.height;
    out.samples.resize(size_t(out.width) * size_t(out.height) * size_t(out.channels));
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) {
            auto [sx, sy] = from(x, y, out.width, out.height);
            for (int c = 0; c < out.channels; ++c)
                out.samples[(size_t(y) * size_t(out.width) + size_t(x)) * size_t(out.channels) + size_t(c)] =
                    src.samples[(size_t(sy) * size_t(src.width) + size_t(sx)) * size_t(src.channels) + size_t(c)];
        }
    return out;
}

double mean_difference(const picture &a, const picture &b)
{
    if (a.width != b.width || a.height != b.height || a.samples.size() != b.samples.size() || a.samples.empty())
        return 255;
    double sum = 0;
    for (size_t k = 0; k < a.samples.size(); ++k)
        sum += std::abs(int(a.samples[k]) - int(b.samples[k]));
    return sum / double(a.samples.size());
}

// A JPEG as FFmpeg decodes it, the decoder that reads the movie back, as
// stored (FFmpeg would otherwise turn it by its Orientation itself).
picture ffmpeg_decoded(const scratch_dir &dir, const bytes &jpeg)
{
    write_file(dir / "s.jpg", jpeg);
    run_result r = run("ffmpeg -v error -y -noautorotate -i " + shell_quote(dir / "s.jpg") + " -pix_fmt rgb24 " +
                       shell_quote(dir / "s.ppm"));
    EXPECT_EQ(r.status, 0);
    return read_pnm(read_file(dir / "s.ppm"));
}

// The movie's frames as FFmpeg decodes them, one PPM file each.
std::vector<picture> movie_frames(const scratch_dir &dir, const std::string &movie)
{
    std::vector<picture> frames;
    run_result r = run("ffmpeg -v error -y -i " + shell_quote(movie) + " -pix_fmt rgb24 -f image2 " +
                       shell_quote(dir / "m%03d.ppm"));
    EXPECT_EQ(r.status, 0);
    for (int k = 1;
         file_exists(dir / ("m" + std::string(3 - std::to_string(k).size(), '0') + std::to_string(k) + ".ppm")); ++k) {
        std::string name = dir / ("m" + std::string(3 - std::to_string(k).size(), '0') + std::to_string(k) + ".ppm");
        frames.push_back(read_pnm(read_file(name)));
        std::remove(name.c_str());
    }
    return frames;
}

} // namespace

// Three 640x352 frames turned by each program: FFmpeg's decoding of every
// frame is the source's, unturned by FFmpeg, turned here (a mean difference
// under 1.5 of 255), and every stored frame says Orientation 1.
TEST(lossless_turns, programs_turn_every_frame)
{
    REQUIRE_TOOL("cjpeg");
    REQUIRE_TOOL("djpeg");
    REQUIRE_TOOL("ffmpeg");
    if (!turns_available())
        GTEST_SKIP() << "this build has no turbojpeg";
    using mapping = std::function<std::pair<int, int>(int, int, int, int)>;
    const mapping clockwise = [](int x, int y, int w, int) { return std::make_pair(y, w - 1 - x); };
    const mapping half = [](int x, int y, int w, int h) { return std::make_pair(w - 1 - x, h - 1 - y); };
    const mapping mirror = [](int x, int y, int w, int) { return std::make_pair(w - 1 - x, y); };
    const struct {
        const char *name;
        bool rivlet; // rivlet make, else stilvar
        const char *rotate;
        bool across;
        mapping from;
    } rows[] = {
        {"stilvar --rotate auto, Orientation 6", false, "auto", true, clockwise},
        {"rivlet make --rotate 180", true, "180", false, half},
        {"stilvar --rotate hflip", false, "hflip", false, mirror},
    };
    for (const auto &row : rows) {
        scratch_dir dir;
        std::vector<picture> sources;
        for (int i = 0; i < 3; ++i) {
            exif_fields fields;
            fields.orientation = 6;
            bytes jpeg = with_exif(cjpeg(dir, 640, 352, "-sample 2x2 -quality 90", i), fields);
            write_file(dir / ("f" + std::to_string(i) + ".jpg"), jpeg);
            sources.push_back(ffmpeg_decoded(dir, jpeg));
        }
        const std::string movie = dir / "out.avi";
        run_result r =
            row.rivlet
                ? run_program(RIVLET_TOOL_PROGRAM,
                              {"make", "--rate", "10", "--rotate", row.rotate, movie, dir / "f%d.jpg"}, " 2>&1")
                : run_program(STILVAR_PROGRAM, {"-q", "--rotate", row.rotate, movie, dir / "f%d.jpg", "10"}, " 2>&1");
        ASSERT_EQ(r.status, 0) << row.name << ": " << r.out;
        avi_file avi = walk_avi(movie);
        ASSERT_EQ(avi.chunks.size(), 3u) << row.name;
        EXPECT_EQ(avi.avih[8], row.across ? 352 : 640) << row.name;
        EXPECT_EQ(avi.avih[9], row.across ? 640 : 352) << row.name;
        for (const avi_chunk &c : avi.chunks) {
            bytes frame = avi.chunk_data(c);
            EXPECT_EQ(exif_orientation(frame.data(), frame.size()), 1) << row.name;
        }
        std::vector<picture> frames = movie_frames(dir, movie);
        ASSERT_EQ(frames.size(), 3u) << row.name;
        for (size_t i = 0; i < 3; ++i)
            EXPECT_LT(mean_difference(frames[i], turned_picture(sources[i], row.across, row.from)), 1.5)
                << row.name << ", frame " << i << ": " << frames[i].width << "x" << frames[i].height << " against "
                << sources[i].width << "x" << sources[i].height;
    }
}

// 640x360 with Orientation 3: 360 rows are not whole 16-row blocks, so the
// run is refused before a movie is begun, naming --trim; with --trim the
// movie is 640x352. A frame that needs no turn stays byte for byte.
TEST(lossless_turns, partial_blocks_need_trim)
{
    REQUIRE_TOOL("cjpeg");
    if (!turns_available())
        GTEST_SKIP() << "this build has no turbojpeg";
    scratch_dir dir;
    exif_fields three;
    three.orientation = 3;
    for (int i = 0; i < 3; ++i)
        write_file(dir / ("f" + std::to_string(i) + ".jpg"), with_exif(cjpeg(dir, 640, 360, "-sample 2x2", i), three));
    exif_fields upright;
    upright.orientation = 1;
    // optimized Huffman tables, which a pass through the transform would not keep
    write_file(dir / "u0.jpg", with_exif(cjpeg(dir, 640, 360, "-sample 2x2 -optimize"), upright));
    // a run whose first frame needs no turn and whose later ones cannot be turned exactly
    for (int i = 0; i < 3; ++i)
        write_file(dir / ("m" + std::to_string(i) + ".jpg"),
                   with_exif(cjpeg(dir, 640, 360, "-sample 2x2", i), i == 0 ? upright : three));
    // whole blocks, then partial ones, for a fixed turn
    write_file(dir / "g0.jpg", cjpeg(dir, 640, 352, "-sample 2x2"));
    write_file(dir / "g1.jpg", cjpeg(dir, 640, 360, "-sample 2x2"));
    // an upright shot among landscape ones: turned to another size than the first
    exif_fields side;
    side.orientation = 6;
    for (int i = 0; i < 3; ++i)
        write_file(dir / ("p" + std::to_string(i) + ".jpg"),
                   with_exif(cjpeg(dir, 640, 352, "-sample 2x2", i), i == 1 ? side : upright));
    const std::string movie = dir / "out.avi";
    const struct {
        const char *name;
        bool rivlet;
        std::vector<std::string> options;
        const char *input;
        int status;
        const char *says;
        int width, height;
    } rows[] = {
        {"stilvar without --trim", false, {"--rotate", "auto"}, "f%d.jpg", 1, "--trim", 0, 0},
        {"rivlet make without --trim", true, {"--rotate", "auto"}, "f%d.jpg", 1, "--trim", 0, 0},
        {"stilvar --trim", false, {"--rotate", "auto", "--trim"}, "f%d.jpg", 0, "640x352", 640, 352},
        {"rivlet make --trim", true, {"--rotate", "auto", "--trim"}, "f%d.jpg", 0, "640x352", 640, 352},
        {"no turn needed", false, {"--rotate", "auto"}, "u%d.jpg", 0, "640x360", 640, 360},
        {"stilvar, a later frame",
         false,
         {"--rotate", "auto"},
         "m%d.jpg",
         1,
         "m1.jpg: 640x360 is not whole blocks for its turn, which would not be exact; --trim",
         0,
         0},
        {"rivlet make, a later frame",
         true,
         {"--rotate", "auto"},
         "m%d.jpg",
         1,
         "m1.jpg: 640x360 is not whole blocks for its turn, which would not be exact; --trim",
         0,
         0},
        {"stilvar, a fixed turn of a later frame",
         false,
         {"--rotate", "180"},
         "g%d.jpg",
         1,
         "g1.jpg: 640x360 is not whole blocks",
         0,
         0},
        {"rivlet make, a fixed turn of a later frame",
         true,
         {"--rotate", "180"},
         "g%d.jpg",
         1,
         "g1.jpg: 640x360 is not whole blocks",
         0,
         0},
        {"stilvar --trim, later frames",
         false,
         {"--rotate", "auto", "--trim"},
         "m%d.jpg",
         0,
         "m1.jpg is 640x352; the movie is 640x360",
         640,
         360},
        {"rivlet make --trim, later frames",
         true,
         {"--rotate", "auto", "--trim"},
         "m%d.jpg",
         0,
         "2 of 640x352, not 640x360",
         640,
         360},
        {"stilvar, an upright shot",
         false,
         {"--rotate", "auto"},
         "p%d.jpg",
         0,
         "p1.jpg is 352x640; the movie is 640x352",
         640,
         352},
        {"rivlet make, an upright shot",
         true,
         {"--rotate", "auto"},
         "p%d.jpg",
         0,
         "1 of 352x640, not 640x352",
         640,
         352},
        {"--trim alone", false, {"--trim"}, "f%d.jpg", 1, "--trim goes with --rotate", 0, 0},
        {"rivlet --trim alone", true, {"--trim"}, "f%d.jpg", 1, "--trim goes with --rotate", 0, 0},
        {"a turn of no name", false, {"--rotate", "45"}, "f%d.jpg", 1, "Illegal value for --rotate: 45", 0, 0},
    };
    for (const auto &row : rows) {
        std::remove(movie.c_str());
        std::vector<std::string> args = row.options;
        if (row.rivlet) {
            args.insert(args.begin(), {"make", "--rate", "10"});
            args.insert(args.end(), {movie, dir / row.input});
        } else {
            args.insert(args.end(), {movie, dir / row.input, "10"});
        }
        run_result r = run_program(row.rivlet ? RIVLET_TOOL_PROGRAM : STILVAR_PROGRAM, args, " 2>&1");
        EXPECT_EQ(r.status, row.status) << row.name << ": " << r.out;
        EXPECT_THAT(r.out, HasSubstr(row.says)) << row.name;
        if (row.status != 0) {
            EXPECT_FALSE(file_exists(movie)) << row.name << ": a movie was begun";
            continue;
        }
        avi_file avi = walk_avi(movie);
        EXPECT_EQ(avi.avih[8], row.width) << row.name;
        EXPECT_EQ(avi.avih[9], row.height) << row.name;
        if (std::string(row.input) == "u%d.jpg") {
            ASSERT_EQ(avi.chunks.size(), 1u);
            EXPECT_TRUE(avi.chunk_data(avi.chunks[0]) == padded(read_file(dir / "u0.jpg")))
                << row.name << ": not byte for byte";
        }
    }
}

// A live input: the first image decides the size; a later image that cannot
// be turned to it (an upright one among frames said to lie on their side)
// is left out with a line, and the rest are turned.
TEST(lossless_turns, live_input_keeps_the_first_size)
{
    REQUIRE_TOOL("cjpeg");
    if (!turns_available())
        GTEST_SKIP() << "this build has no turbojpeg";
    scratch_dir dir;
    exif_fields side, upright;
    side.orientation = 6;
    upright.orientation = 1;
    bytes a = with_exif(cjpeg(dir, 64, 48, "-sample 2x2", 0), side);
    bytes b = with_exif(cjpeg(dir, 64, 48, "-sample 2x2", 1), upright);
    bytes stream = a;
    stream.insert(stream.end(), b.begin(), b.end());
    stream.insert(stream.end(), a.begin(), a.end());
    write_file(dir / "in.mjpg", stream);
    const std::string movie = dir / "live.avi";
    run_result r = run_program(STILVAR_PROGRAM, {"-q", "--rotate", "auto", movie, "-", "10"},
                               "< " + shell_quote(dir / "in.mjpg") + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("Image 2 of the stream cannot be turned exactly to 48x64; left out"));
    avi_file avi = walk_avi(movie);
    EXPECT_EQ(avi.chunks.size(), 2u);
    EXPECT_EQ(avi.avih[8], 48);
    EXPECT_EQ(avi.avih[9], 64);
}

namespace {

int64_t at_clock(int year, int month, int day, int hour, int minute, int second = 0)
{
    int64_t t = 0;
    civil_microseconds(year, month, day, hour, minute, second, &t);
    return t;
}

} // namespace

// The window table: which frames a filter keeps, of frames at these
// camera-clock times (none: a frame without a time).
TEST(time_of_day, window_table)
{
    struct frame_time {
        int hour, minute, second;
        int day = 1;
        bool known = true;
    };
    const struct {
        const char *name;
        bool between;
        const char *filter;
        std::vector<frame_time> frames;
        std::vector<size_t> kept;
    } rows[] = {
        // both ends included, a second outside either is not
        {"edges", true, "09:00-15:00", {{8, 59, 59}, {9, 0, 0}, {15, 0, 0}, {15, 0, 1}}, {1, 2}},
        {"across midnight",
         true,
         "22:00-04:00",
         {{21, 59, 59}, {22, 0, 0}, {23, 30, 0}, {0, 0, 0, 2}, {4, 0, 0, 2}, {4, 0, 1, 2}, {12, 0, 0, 2}},
         {1, 2, 3, 4}},
        {"a missing time", true, "00:00-23:59", {{10, 0, 0}, {10, 0, 0, 1, false}, {11, 0, 0}}, {0, 2}},
        {"one instant", true, "12:00-12:00", {{11, 59, 59}, {12, 0, 0}, {12, 0, 1}}, {1}},
        // the first at or after the time within the hour, each day
        {"at: the first within the hour", false, "12:00", {{11, 59, 59}, {12, 20, 0}, {12, 10, 0}, {13, 0, 0}}, {2}},
        {"at: the hour's end", false, "12:00", {{12, 59, 59}, {13, 0, 0, 2}}, {0}},
        {"at: each day", false, "12:00", {{12, 0, 0, 1}, {12, 5, 0, 1}, {12, 30, 0, 2}, {12, 0, 0, 3}}, {0, 2, 3}},
        {"at: several times", false, "06:00,18:00", {{6, 0, 0}, {12, 0, 0}, {18, 0, 0}, {18, 1, 0}}, {0, 2}},
        {"at: an hour across midnight", false, "23:30", {{23, 0, 0}, {0, 15, 0, 2}, {0, 40, 0, 2}}, {1}},
        {"at: none in the hour", false, "12:00", {{10, 0, 0}, {14, 0, 0}}, {}},
        {"at: a missing time", false, "12:00", {{12, 0, 0, 1, false}, {12, 10, 0}}, {1}},
    };
    for (const auto &row : rows) {
        day_filter filter;
        ASSERT_TRUE(row.between ? parse_between(row.filter, &filter) : parse_at(row.filter, &filter)) << row.name;
        std::vector<int64_t> times;
        std::vector<bool> known;
        for (const frame_time &f : row.frames) {
            times.push_back(at_clock(2026, 6, f.day, f.hour, f.minute, f.second));
            known.push_back(f.known);
        }
        EXPECT_EQ(kept_by_day(filter, times, known), row.kept) << row.name;
    }
    day_filter f;
    for (const char *bad : {"9-15", "09:00", "24:00-01:00", "09:60-10:00", "09:00-15:00x", ""})
        EXPECT_FALSE(parse_between(bad, &f)) << bad;
    for (const char *bad : {"12", "12:00,", "12:00;13:00", "25:00", ""})
        EXPECT_FALSE(parse_at(bad, &f)) << bad;
}

// The time of day is the camera's: an Exif time with an offset is taken in
// its own zone, a file's modification time in the local zone, a name's as
// written.
TEST(time_of_day, zones_as_the_capture_time_gives_them)
{
    scratch_dir dir;
    const char *old_tz = std::getenv("TZ");
    std::string kept_tz = old_tz != nullptr ? old_tz : "";
    setenv("TZ", "UTC-3", 1); // three hours east of UTC, no summer time
    tzset();
    time_sources exif, file, name;
    ASSERT_TRUE(parse_time_sources("exif", &exif));
    ASSERT_TRUE(parse_time_sources("file", &file));
    ASSERT_TRUE(parse_time_sources("name", &name));
    exif_fields tokyo;
    tokyo.original = "2026:06:01 12:00:00";
    tokyo.offset_original = "+09:00";
    exif_fields plain;
    plain.original = "2026:06:01 12:00:00";
    const bytes jpeg = tiny_jpeg(0, 10);
    const bytes with_zone = with_exif(jpeg, tokyo), without = with_exif(jpeg, plain);
    const std::string noon_name = dir / "20260601_120000.jpg";
    write_file(noon_name, jpeg);
    write_file(dir / "f.jpg", jpeg);
    // the file was changed at 09:00 UTC: 12:00 on the local clock
    std::string touch = "touch -d '2026-06-01 09:00:00 UTC' " + shell_quote(dir / "f.jpg");
    ASSERT_EQ(run(touch).status, 0);
    const struct {
        const char *name;
        const time_sources &sources;
        std::string file;
        const bytes &data;
    } rows[] = {
        {"Exif with its offset", exif, dir / "x.jpg", with_zone},
        {"Exif without an offset", exif, dir / "x.jpg", without},
        {"a file's time, in the local zone", file, dir / "f.jpg", jpeg},
        {"a name's time", name, noon_name, jpeg},
    };
    for (const auto &row : rows) {
        int64_t t = 0;
        ASSERT_TRUE(camera_clock_time(row.sources, row.file.c_str(), row.data.data(), row.data.size(), &t)) << row.name;
        EXPECT_EQ(t, at_clock(2026, 6, 1, 12, 0)) << row.name;
    }
    if (old_tz != nullptr)
        setenv("TZ", kept_tz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

namespace {

// Three days of a frame an hour from 06:00 to 20:00, each with its Exif
// time; frame names in order, f00.jpg on.
std::vector<std::string> three_days(const scratch_dir &dir)
{
    std::vector<std::string> names;
    for (int day = 1; day <= 3; ++day)
        for (int hour = 6; hour <= 20; ++hour) {
            char text[32], name[32];
            std::snprintf(text, sizeof text, "2026:06:%02d %02d:00:00", day, hour);
            std::snprintf(name, sizeof name, "f%02zu.jpg", names.size());
            exif_fields f;
            f.original = text;
            write_file(dir / name, with_exif(tiny_jpeg(int(names.size()), 12), f));
            names.push_back(dir / name);
        }
    return names;
}

} // namespace

// Three days of frames through stilvar: --between keeps 21 of the 45, --at
// keeps one a day, the first being the first day's noon frame byte for byte;
// a frame without a time is said in one line and left out.
TEST(time_of_day, three_days_of_frames)
{
    scratch_dir dir;
    std::vector<std::string> names = three_days(dir);
    write_file(dir / "f99.jpg", tiny_jpeg(99, 12)); // no Exif
    const std::string movie = dir / "out.avi";
    const struct {
        const char *name;
        std::vector<std::string> options;
        size_t frames;
        std::string first;
    } rows[] = {
        {"--between", {"--between", "09:00-15:00"}, 21, names[3]},
        {"--at", {"--at", "12:00"}, 3, names[6]},
        {"--at twice a day", {"--at=06:00,20:00"}, 6, names[0]},
    };
    for (const auto &row : rows) {
        std::vector<std::string> args = row.options;
        args.insert(args.begin(), "-q");
        args.insert(args.end(), {"--time", "exif", movie, dir / "f*.jpg", "10"});
        run_result r = run_program(STILVAR_PROGRAM, args, " 2>&1");
        ASSERT_EQ(r.status, 0) << row.name << ": " << r.out;
        EXPECT_THAT(r.out, HasSubstr("1 frame has no capture time and is left out")) << row.name;
        avi_file avi = walk_avi(movie);
        ASSERT_EQ(avi.chunks.size(), row.frames) << row.name;
        EXPECT_TRUE(avi.chunk_data(avi.chunks[0]) == padded(read_file(row.first))) << row.name;
    }
    run_result none =
        run_program(STILVAR_PROGRAM, {"-q", "--between", "01:00-02:00", movie, dir / "f*.jpg", "10"}, " 2>&1");
    EXPECT_EQ(none.status, 1);
    EXPECT_THAT(none.out, HasSubstr("No frame was taken at the times --between gives"));
    const struct {
        std::vector<std::string> args;
        const char *says;
    } refusals[] = {
        {{"--between", "09:00-15:00", "--at", "12:00"}, "give one of them"},
        {{"--between", "9-15"}, "Illegal value for --between: 9-15"},
        {{"--at", "noon"}, "Illegal value for --at: noon"},
    };
    for (const auto &row : refusals) {
        std::vector<std::string> args = row.args;
        args.insert(args.end(), {movie, dir / "f*.jpg", "10"});
        run_result r = run_program(STILVAR_PROGRAM, args, " 2>&1");
        EXPECT_EQ(r.status, 1) << row.says;
        EXPECT_THAT(r.out, HasSubstr(row.says));
    }
    for (const char *option : {"--between=09:00-10:00", "--at=12:00"}) {
        run_result r = run_program(STILVAR_PROGRAM, {option, movie, "-", "10"}, "< /dev/null 2>&1");
        EXPECT_EQ(r.status, 1) << option;
        EXPECT_THAT(r.out, HasSubstr("does not apply to standard input")) << option;
    }
}

// Subtitle timing at exact rates: each cue from its frame's start to the
// next cue's (the last to the movie's end), to the nearest millisecond, and
// the capture time as written, sub-seconds where it has them.
TEST(subtitles, timing_table)
{
    const struct {
        const char *name;
        int rate;
        std::vector<subtitle_cue> cues;
        int64_t frames;
        std::string srt;
    } rows[] = {
        {"10 a second",
         10,
         {{0, at_clock(2026, 6, 1, 6, 0)}, {1, at_clock(2026, 6, 1, 7, 0)}},
         2,
         "1\n00:00:00,000 --> 00:00:00,100\n2026-06-01 06:00:00\n\n"
         "2\n00:00:00,100 --> 00:00:00,200\n2026-06-01 07:00:00\n\n"},
        {"30 a second: thirds of a frame's time rounded",
         30,
         {{1, at_clock(2026, 6, 1, 6, 0)}, {2, at_clock(2026, 6, 1, 6, 1)}},
         3,
         "1\n00:00:00,033 --> 00:00:00,067\n2026-06-01 06:00:00\n\n"
         "2\n00:00:00,067 --> 00:00:00,100\n2026-06-01 06:01:00\n\n"},
        {"an hour in at 25 a second, empty frames between",
         25,
         {{90000, at_clock(2024, 2, 29, 23, 59, 59)}, {90010, at_clock(2024, 3, 1, 0, 0)}},
         90020,
         "1\n01:00:00,000 --> 01:00:00,400\n2024-02-29 23:59:59\n\n"
         "2\n01:00:00,400 --> 01:00:00,800\n2024-03-01 00:00:00\n\n"},
        {"sub-seconds and a time before 1970",
         1,
         {{0, at_clock(2026, 6, 1, 6, 0) + 250000}, {1, at_clock(1969, 12, 31, 23, 59, 59) + 123456}},
         2,
         "1\n00:00:00,000 --> 00:00:01,000\n2026-06-01 06:00:00.250\n\n"
         "2\n00:00:01,000 --> 00:00:02,000\n1969-12-31 23:59:59.123456\n\n"},
    };
    for (const auto &row : rows)
        EXPECT_EQ(srt_text(row.cues, row.rate, row.frames), row.srt) << row.name;
    const struct {
        const char *movie, *srt;
    } names[] = {
        {"s.avi", "s.srt"}, {"dir.avi/S.AVI", "dir.avi/S.srt"}, {"movie", "movie.srt"}, {"a.avi.mov", "a.avi.mov.srt"}};
    for (const auto &n : names)
        EXPECT_EQ(subtitle_name(n.movie), n.srt) << n.movie;
}

// s.avi of three days of frames gets s.srt with 45 cues, the first and last
// capture times in it, and FFmpeg reads it as SubRip (an s.srt there, a
// link to an input, is replaced, never written through); a movie without
// capture times gets none, and says so.
TEST(subtitles, beside_the_movie)
{
    scratch_dir dir;
    const std::vector<std::string> names = three_days(dir);
    const std::string movie = dir / "s.avi", srt = dir / "s.srt";
    const bytes input = read_file(names[0]);
    ASSERT_EQ(::symlink(names[0].c_str(), srt.c_str()), 0);
    run_result r = run_program(STILVAR_PROGRAM, {"-q", "--subtitles", movie, dir / "f*.jpg", "10"}, " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("Wrote 45 subtitles to " + srt));
    bytes text = read_file(srt);
    std::string s(text.begin(), text.end());
    size_t cues = 0;
    for (size_t at = s.find(" --> "); at != std::string::npos; at = s.find(" --> ", at + 1))
        ++cues;
    EXPECT_EQ(cues, 45u);
    EXPECT_THAT(s, HasSubstr("1\n00:00:00,000 --> 00:00:00,100\n2026-06-01 06:00:00\n"));
    EXPECT_THAT(s, HasSubstr("45\n00:00:04,400 --> 00:00:04,500\n2026-06-03 20:00:00\n"));
    EXPECT_EQ(read_file(names[0]), input);
    REQUIRE_TOOL("ffprobe");
    run_result probe = run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + shell_quote(srt), false);
    EXPECT_EQ(probe.out, "subrip\n");
    run_result packets = run("ffprobe -v error -show_entries packet=pts_time -of csv=p=0 " + shell_quote(srt), false);
    EXPECT_EQ(std::count(packets.out.begin(), packets.out.end(), '\n'), 45);

    scratch_dir plain;
    for (int i = 0; i < 3; ++i)
        write_file(plain / ("p" + std::to_string(i) + ".jpg"), tiny_jpeg(i, 12));
    run_result none = run_program(
        STILVAR_PROGRAM, {"-q", "--subtitles", "--time", "exif", plain / "p.avi", plain / "p%d.jpg", "10"}, " 2>&1");
    EXPECT_EQ(none.status, 0) << none.out;
    EXPECT_THAT(none.out, HasSubstr("No frame has a capture time: no subtitles are written"));
    EXPECT_FALSE(file_exists(plain / "p.srt"));
}

namespace {

struct read_cue {
    int64_t start_ms, end_ms;
    std::string time;
};

int64_t srt_ms(const std::string &clock)
{
    return ((std::stoll(clock.substr(0, 2)) * 60 + std::stoll(clock.substr(3, 2))) * 60 +
            std::stoll(clock.substr(6, 2))) *
               1000 +
           std::stoll(clock.substr(9, 3));
}

// The cues of a SubRip file; one out of its form, or numbered out of
// order, fails the test.
std::vector<read_cue> read_srt(const std::string &path)
{
    bytes all = read_file(path);
    const std::string s(all.begin(), all.end());
    const std::regex cue("([0-9]+)\n([0-9:,]{12}) --> ([0-9:,]{12})\n([^\n]+)\n\n");
    std::vector<read_cue> cues;
    std::smatch m;
    auto at = s.cbegin();
    while (std::regex_search(at, s.cend(), m, cue, std::regex_constants::match_continuous)) {
        EXPECT_EQ(std::stoll(m[1]), int64_t(cues.size() + 1)) << path;
        cues.push_back({srt_ms(m[2]), srt_ms(m[3]), m[4]});
        at = m[0].second;
    }
    EXPECT_TRUE(at == s.cend()) << path << ": not SubRip from byte " << (at - s.cbegin());
    return cues;
}

// "2026-06-01 06:00:00.250" as microseconds on its clock.
int64_t cue_clock(const std::string &text)
{
    int64_t t = at_clock(std::stoi(text.substr(0, 4)), std::stoi(text.substr(5, 2)), std::stoi(text.substr(8, 2)),
                         std::stoi(text.substr(11, 2)), std::stoi(text.substr(14, 2)), std::stoi(text.substr(17, 2)));
    return text.size() > 20 ? t + std::stoll((text.substr(20) + "00000").substr(0, 6)) : t;
}

int64_t wall_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The movies a recording in dir wrote, in the order it wrote them: by the
// stamp, then by the counter after it.
std::vector<std::string> movies_in(const std::string &dir)
{
    std::vector<std::string> movies;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (const dirent *e = ::readdir(d))
            if (std::regex_match(e->d_name, std::regex(".*\\.avi")))
                movies.push_back(e->d_name);
        ::closedir(d);
    }
    auto counter = [](const std::string &name) {
        std::smatch m;
        return std::regex_search(name, m, std::regex("-[0-9]{6}-([0-9]+)\\.avi$")) ? std::stoi(m[1]) : 1;
    };
    std::sort(movies.begin(), movies.end(), [&](const std::string &a, const std::string &b) {
        return a.substr(0, 19) != b.substr(0, 19) ? a < b : counter(a) < counter(b);
    });
    return movies;
}

size_t files_named(const std::string &dir, const std::regex &pattern)
{
    size_t n = 0;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (const dirent *e = ::readdir(d))
            n += std::regex_match(e->d_name, pattern) ? 1 : 0;
        ::closedir(d);
    }
    return n;
}

} // namespace

// A live recording's subtitles: beside each movie (each segment) the .srt
// of its name, a cue for each frame on that movie's own timeline from
// 00:00:00,000, each until the next and the last until the movie's end; the
// Exif time where the image has one, else its arrival by the wall clock in
// the local zone, to the millisecond; a cut image gets none. FFmpeg reads
// each as SubRip.
TEST(subtitles, live_recordings)
{
    auto exif_image = [](int i, const char *original, const char *subsec) {
        exif_fields f;
        f.original = original;
        f.subsec_original = subsec;
        return with_exif(tiny_jpeg(i, 12), f);
    };
    bytes cut = tiny_jpeg(90, 12);
    cut.resize(cut.size() / 2);
    const char *arrival = "arrival";
    const struct {
        const char *name;
        std::vector<std::string> args;  // DIR: the folder
        std::vector<bytes> images;      // the stream, in order
        size_t movies;                  // at least
        std::vector<std::string> times; // the cues' times in order over the movies
        const char *link = nullptr;     // where a symbolic link one.srt, there before, leads (DIR: the folder)
    } rows[] = {
        {"segments by size, Exif times with sub-seconds",
         {"--segment-size", "2K", "DIR/cam.avi"},
         {exif_image(0, "2026:06:01 06:00:00", "25"), exif_image(1, "2026:06:01 06:00:01", ""),
          exif_image(2, "2026:06:01 06:00:02", "125"), exif_image(3, "2026:06:01 06:00:03", "5"),
          exif_image(4, "2026:06:01 06:00:04", ""), exif_image(5, "2026:06:01 06:00:05", "999")},
         3,
         {"2026-06-01 06:00:00.250", "2026-06-01 06:00:01", "2026-06-01 06:00:02.125", "2026-06-01 06:00:03.500",
          "2026-06-01 06:00:04", "2026-06-01 06:00:05.999"}},
        {"one movie: arrivals in the local zone beside an Exif time, a cut image without a cue",
         {"DIR/one.avi"},
         {tiny_jpeg(0, 12), cut, exif_image(1, "2026:06:01 06:00:00", ""), tiny_jpeg(2, 12)},
         1,
         {arrival, "2026-06-01 06:00:00", arrival}},
        {"one movie, its .srt a link to the movie: replaced, not written through",
         {"DIR/one.avi"},
         {exif_image(0, "2026:06:01 06:00:00", ""), exif_image(1, "2026:06:01 06:00:01", "")},
         1,
         {"2026-06-01 06:00:00", "2026-06-01 06:00:01"},
         "one.avi"},
        {"one movie, its .srt a link out of its folder: replaced, not written through",
         {"DIR/one.avi"},
         {exif_image(0, "2026:06:01 06:00:00", "")},
         1,
         {"2026-06-01 06:00:00"},
         "DIR/away/kept.txt"},
    };
    const char *zone = std::getenv("TZ");
    const std::string old_zone = zone != nullptr ? zone : "";
    const bool had_zone = zone != nullptr;
    ::setenv("TZ", "<+05>-5", 1); // five hours east of UTC, for the child
    const int64_t east = INT64_C(5) * 3600 * 1000000;
    for (const auto &row : rows) {
        scratch_dir dir;
        std::vector<std::string> args = {"-q", "--subtitles"};
        for (const std::string &arg : row.args)
            args.push_back(std::regex_replace(arg, std::regex("DIR"), dir.path));
        args.insert(args.end(), {"-", "10"});
        bytes stream;
        for (const bytes &image : row.images)
            stream.insert(stream.end(), image.begin(), image.end());
        write_file(dir / "stream.mjpeg", stream);
        const std::string kept = dir / "away/kept.txt";
        if (row.link != nullptr) {
            ::mkdir((dir / "away").c_str(), 0777);
            write_file(kept, bytes{'k', 'e', 'p', 't'});
            const std::string target = std::regex_replace(row.link, std::regex("DIR"), dir.path);
            ASSERT_EQ(::symlink(target.c_str(), (dir / "one.srt").c_str()), 0) << row.name;
        }
        const int64_t before = wall_us() / 1000 * 1000;
        run_result r = run_program(STILVAR_PROGRAM, args, "< " + shell_quote(dir / "stream.mjpeg") + " 2>&1");
        const int64_t after = wall_us();
        EXPECT_EQ(r.status, 0) << row.name << "\n" << r.out;
        const std::vector<std::string> movies = movies_in(dir.path);
        EXPECT_GE(movies.size(), row.movies) << row.name;
        EXPECT_EQ(files_named(dir.path, std::regex(".*\\.srt")), movies.size()) << row.name << ": one .srt a movie";
        size_t next = 0; // of row.times
        for (const std::string &movie : movies) {
            const std::string srt = movie.substr(0, movie.size() - 4) + ".srt";
            const std::vector<read_cue> cues = read_srt(dir / srt);
            ASSERT_EQ(cues.size(), walk_avi(dir / movie).chunks.size()) << row.name << ": " << srt;
            EXPECT_THAT(r.out, HasSubstr("Wrote " + std::to_string(cues.size()) + " subtitles to " + (dir / srt)));
            for (size_t k = 0; k < cues.size(); ++k, ++next) {
                EXPECT_EQ(cues[k].start_ms, int64_t(k) * 100) << row.name << ": " << srt << " cue " << k + 1;
                EXPECT_EQ(cues[k].end_ms, int64_t(k + 1) * 100) << row.name << ": " << srt << " cue " << k + 1;
                ASSERT_LT(next, row.times.size()) << row.name;
                if (row.times[next] != arrival) {
                    EXPECT_EQ(cues[k].time, row.times[next]) << row.name << ": " << srt;
                    continue;
                }
                const int64_t t = cue_clock(cues[k].time);
                EXPECT_GE(t, before + east) << row.name << ": " << cues[k].time;
                EXPECT_LE(t, after + east) << row.name << ": " << cues[k].time;
                EXPECT_EQ(t % 1000, 0) << row.name << ": " << cues[k].time << " is not to the millisecond";
            }
            if (have_tool("ffprobe")) {
                run_result probe = run(
                    "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + shell_quote(dir / srt), false);
                EXPECT_EQ(probe.out, "subrip\n") << row.name << ": " << srt;
            }
        }
        EXPECT_EQ(next, row.times.size()) << row.name;
        if (row.link != nullptr) {
            struct stat st {};
            EXPECT_TRUE(::lstat((dir / "one.srt").c_str(), &st) == 0 && S_ISREG(st.st_mode)) << row.name;
            EXPECT_EQ(read_file(kept), (bytes{'k', 'e', 'p', 't'})) << row.name;
        }
    }
    if (had_zone)
        ::setenv("TZ", old_zone.c_str(), 1);
    else
        ::unsetenv("TZ");
    REQUIRE_TOOL("ffprobe");
}
