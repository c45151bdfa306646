// Joins, cuts and repairs that take the inputs' chunks whole: every frame
// byte for byte, the readers' counts, and on a file system that shares
// blocks (XFS made with reflink, loop-mounted) the output's bytes in
// extents it shares with its inputs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "movie_test.h"
#include "readers.h"
#include "riff_walker.h"
#include "test_util.h"

namespace {

// A 16x16 JPEG of about size bytes: tiny_jpeg's picture behind comment
// segments that differ from frame to frame.
bytes big_frame(int i, int32_t size)
{
    bytes small = tiny_jpeg(i, 0); // SOI, an empty comment, the picture
    bytes out = {0xFF, 0xD8};
    for (int k = 0; int32_t(out.size()) < size - int32_t(small.size()); ++k) {
        int32_t length = std::min<int32_t>(65533, size - int32_t(small.size()) - int32_t(out.size()));
        bytes comment = chunk_bytes(i * 31 + k, length);
        out.insert(out.end(), {0xFF, 0xFE, uint8_t((length + 2) >> 8), uint8_t(length + 2)});
        out.insert(out.end(), comment.begin(), comment.end());
    }
    out.insert(out.end(), small.begin() + 6, small.end());
    return out;
}

// A loop-mounted XFS image that shares blocks, made once for the run and
// taken down at its end; reason says why there is none.
struct xfs_image {
    scratch_dir holder;
    std::string image, mount, reason;
    bool mounted = false, made = false;

    const std::string &place()
    {
        if (made)
            return mount;
        made = true;
        image = holder / "xfs.img";
        mount = holder / "xfs";
        if (::geteuid() != 0) {
            reason = "a loop mount needs root";
            return mount;
        }
        run_result r = run("truncate -s 4G " + shell_quote(image) + " && mkfs.xfs -q -m reflink=1 " +
                               shell_quote(image) + " && mkdir " + shell_quote(mount) + " && mount -o loop " +
                               shell_quote(image) + " " + shell_quote(mount),
                           true);
        if (r.status != 0)
            reason = "the XFS image cannot be made and loop-mounted here: " + r.out;
        mounted = r.status == 0;
        return mount;
    }

    ~xfs_image()
    {
        if (mounted)
            run("umount " + shell_quote(mount));
        std::remove(image.c_str());
    }
};

xfs_image &xfs()
{
    static xfs_image image;
    return image;
}

// Its environment takes the image down before the scratch folders go.
struct xfs_teardown : ::testing::Environment {
    void TearDown() override
    {
        if (xfs().mounted && run("umount " + shell_quote(xfs().mount)).status == 0)
            xfs().mounted = false;
    }
};
[[maybe_unused]] const auto *registered = ::testing::AddGlobalTestEnvironment(new xfs_teardown);

// The bytes of the file in extents that filefrag flags shared.
int64_t shared_bytes(const std::string &path)
{
    run_result r = run("filefrag -v " + shell_quote(path));
    int64_t block = 0, shared = 0;
    std::size_t at = r.out.find(" blocks of ");
    if (at != std::string::npos)
        block = std::atoll(r.out.c_str() + at + 11);
    for (std::size_t line = 0; line < r.out.size();) {
        std::size_t end = r.out.find('\n', line);
        std::string text = r.out.substr(line, end == std::string::npos ? std::string::npos : end - line);
        line = end == std::string::npos ? r.out.size() : end + 1;
        unsigned long long logical = 0, logical_end = 0, physical = 0, physical_end = 0, length = 0;
        if (std::sscanf(text.c_str(), " %*d: %llu.. %llu: %llu.. %llu: %llu:", &logical, &logical_end, &physical,
                        &physical_end, &length) == 5 &&
            text.find("shared") != std::string::npos)
            shared += int64_t(length) * block;
    }
    return shared;
}

// FFmpeg's packets of the movie, through a folder of their own (the
// helper's files of an earlier movie would stay among them).
std::vector<bytes> packets_of(const std::string &movie, const scratch_dir &dir, const std::string &tag)
{
    std::string folder = dir / ("packets." + tag);
    run("mkdir -p " + shell_quote(folder));
    return ffmpeg_video_packets(movie, folder);
}

int64_t size_of(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

enum class edit { join, cut, repair };
enum class maker { ours, ffmpeg };
enum class place { local, xfs, xfs_to_local };

struct share_row {
    const char *name;
    edit what;
    maker by;
    bool audio;
    double bar; // of the output's bytes shared on XFS
    int frames; // in each input
    int32_t frame_size;
};

void PrintTo(const share_row &row, std::ostream *os)
{
    *os << row.name;
}

// The movie of frames first.. of frame_size (each a little larger than the
// one before, by odd steps), by our writer or FFmpeg's, with PCM beside it
// where asked.
std::string input_movie(const std::string &folder, const std::string &name, const share_row &row, int first)
{
    std::string frames = folder + "/" + name + ".in";
    run("mkdir -p " + shell_quote(frames));
    for (int i = 0; i < row.frames; ++i) {
        char file[32];
        std::snprintf(file, sizeof file, "/f%04d.jpg", i);
        write_file(frames + file, big_frame(first + i, row.frame_size + (first + i) * 37 % 1001));
    }
    std::string movie = folder + "/" + name;
    struct gone {
        std::string folder;
        ~gone() { run("rm -rf " + shell_quote(folder)); }
    } frames_gone{frames}; // the files are not needed once the movie holds them
    std::string seconds = std::to_string(row.frames / 25 + 1);
    if (row.by == maker::ffmpeg) {
        std::string audio = row.audio ? " -f lavfi -i sine=d=" + seconds + " -c:a pcm_s16le -shortest" : "";
        run_result r = run("ffmpeg -v error -framerate 25 -f image2 -i " + shell_quote(frames + "/f%04d.jpg") + audio +
                               " -c:v copy -f avi -y " + shell_quote(movie),
                           true);
        EXPECT_EQ(r.status, 0) << r.out;
        return movie;
    }
    std::vector<std::string> args = {"make", "--force", "--rate", "25", movie, frames + "/f%04d.jpg"};
    if (row.audio) {
        std::string wav = folder + "/" + name + ".wav";
        run_result r =
            run("ffmpeg -v error -f lavfi -i sine=d=" + seconds + " -c:a pcm_s16le -y " + shell_quote(wav), true);
        EXPECT_EQ(r.status, 0) << r.out;
        args.insert(args.end(), {"--audio", wav});
    }
    run_result r = run_tool(args);
    EXPECT_EQ(r.status, 0) << r.out;
    return movie;
}

// The movie cut off where its idx1 begins: the repair finds its chunks by
// walking them.
std::string without_idx1(const std::string &movie, const std::string &broken)
{
    bytes data = read_file(movie);
    const char code[] = "idx1";
    auto at = std::find_end(data.begin(), data.end(), code, code + 4);
    EXPECT_NE(at, data.end()) << movie << " has no idx1";
    write_file(broken, bytes(data.begin(), at));
    return broken;
}

class sharing : public ::testing::TestWithParam<std::tuple<share_row, place>> {};

TEST_P(sharing, frames_byte_for_byte_and_blocks_shared)
{
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("ffprobe");
    const share_row &row = std::get<0>(GetParam());
    const place where = std::get<1>(GetParam());
    scratch_dir dir;
    std::string in_folder = dir.path, out_folder = dir.path;
    if (where != place::local) {
        REQUIRE_TOOL("mkfs.xfs");
        REQUIRE_TOOL("filefrag");
        const std::string &mount = xfs().place();
        if (!xfs().mounted)
            GTEST_SKIP() << xfs().reason; // the machine's, also under CI
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        in_folder = mount + "/" + name;
        ASSERT_EQ(run("rm -rf " + shell_quote(in_folder) + " && mkdir " + shell_quote(in_folder)).status, 0);
        if (where == place::xfs)
            out_folder = in_folder;
    }

    std::string first = input_movie(in_folder, "first.avi", row, 0);
    std::vector<bytes> expected = packets_of(first, dir, "first");
    ASSERT_EQ(int(expected.size()), row.frames);
    std::string out = out_folder + "/out.avi";
    std::vector<std::string> args;
    if (row.what == edit::join) {
        std::string second = input_movie(in_folder, "second.avi", row, row.frames);
        std::vector<bytes> more = packets_of(second, dir, "second");
        expected.insert(expected.end(), more.begin(), more.end());
        args = {"make", out, first, second};
    } else if (row.what == edit::cut) {
        int from = 100, to = row.frames - 100;
        expected = std::vector<bytes>(expected.begin() + from, expected.begin() + to + 1);
        args = {"make", out, "--from", std::to_string(from), "--to", std::to_string(to), first};
    } else {
        args = {"repair", without_idx1(first, in_folder + "/broken.avi"), out};
    }
    run_result r = run_tool(args);
    ASSERT_EQ(r.status, 0) << r.out;

    std::vector<bytes> got = packets_of(out, dir, "out");
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], expected[i]) << "frame " << i;
    EXPECT_EQ(ffprobe_video(out), "mjpeg 16x16 25/1 packets=" + std::to_string(expected.size()));
    // Every size word and index entry against its chunk; a frame taken
    // whole keeps its source's size, which another writer need not pad to
    // four bytes as ours does.
    for (const std::string &error : walk_avi(out).errors)
        if (error.find("is not padded to 4") == std::string::npos)
            ADD_FAILURE() << error;
    if (row.frames * int64_t(row.frame_size) * 2 > (int64_t(1) << 30)) {
        EXPECT_GT(walk_avi(out).riffs.size(), 1u) << "the join is one segment";
    }
    if (where == place::xfs) {
        int64_t shared = shared_bytes(out), size = size_of(out);
        EXPECT_GE(double(shared), row.bar * double(size)) << shared << " of " << size << " bytes shared";
        std::printf("%" PRId64 " of %" PRId64 " bytes shared\n", shared, size);
    }
    if (where != place::local)
        run("rm -rf " + shell_quote(in_folder));
}

std::string row_name(const ::testing::TestParamInfo<std::tuple<share_row, place>> &info)
{
    const char *places[] = {"here", "on_xfs", "xfs_to_here"};
    return std::string(std::get<0>(info.param).name) + "_" + places[int(std::get<1>(info.param))];
}

#ifndef RIVLET_SHARING_LARGE
const share_row rows[] = {
    {"join_of_ours", edit::join, maker::ours, false, 0.90, 240, 100000},
    {"join_of_ffmpegs_with_audio", edit::join, maker::ffmpeg, true, 0.90, 240, 100000},
    {"cut_of_ours_with_audio", edit::cut, maker::ours, true, 0.85, 300, 100000},
    {"cut_of_ffmpegs", edit::cut, maker::ffmpeg, false, 0.85, 300, 100000},
    {"repair_of_ours_with_audio", edit::repair, maker::ours, true, 0.90, 240, 100000},
    {"repair_of_ffmpegs", edit::repair, maker::ffmpeg, false, 0.90, 240, 100000},
};
INSTANTIATE_TEST_SUITE_P(rows, sharing,
                         ::testing::Combine(::testing::ValuesIn(rows),
                                            ::testing::Values(place::local, place::xfs, place::xfs_to_local)),
                         row_name);
#else
// A join past 1 GiB: its runs split where the first segment ends, each
// piece placed for sharing on its own.
const share_row large_rows[] = {
    {"join_across_a_segment", edit::join, maker::ours, false, 0.90, 700, 1000000},
};
INSTANTIATE_TEST_SUITE_P(large, sharing,
                         ::testing::Combine(::testing::ValuesIn(large_rows), ::testing::Values(place::xfs)), row_name);
#endif

} // namespace
