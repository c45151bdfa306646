// rivlet repair of a movie past 2 GiB (OpenDML), FFmpeg's, killed in its
// third segment: into a new file and in place. Labelled "large"; it skips
// where less than 9 GB of disk is free.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "movie_test.h"
#include "readers.h"

namespace {

bool enough_disk(const std::string &dir)
{
    struct statvfs st;
    return ::statvfs(dir.c_str(), &st) == 0 && double(st.f_bavail) * double(st.f_frsize) >= 9e9;
}

// A JPEG image of about 1 MiB: comment segments, then a small image.
bytes big_jpeg()
{
    bytes out = {0xFF, 0xD8};
    for (int k = 0; k < 16; ++k) {
        out.insert(out.end(), {0xFF, 0xFE, 0xFF, 0xFF});
        bytes comment = chunk_bytes(k, 65533);
        out.insert(out.end(), comment.begin(), comment.end());
    }
    bytes image = tiny_jpeg(0, 10);
    out.insert(out.end(), image.begin() + 2, image.end());
    return out;
}

int64_t file_size(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

// The chunks "00dc" of the frame's size whose data lies whole in the file,
// counted by reading it in blocks.
int whole_chunks(const std::string &path, const bytes &frame)
{
    bytes header = {'0', '0', 'd', 'c'};
    for (int i = 0; i < 4; ++i)
        header.push_back(uint8_t(frame.size() >> (8 * i)));
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return -1;
    int64_t size = file_size(path), base = 0;
    bytes block(64 << 20);
    int count = 0;
    for (;;) {
        size_t n = std::fread(block.data(), 1, block.size(), f);
        if (n < header.size())
            break;
        for (auto at = block.begin(); (at = std::search(at, block.begin() + int64_t(n), header.begin(),
                                                        header.end())) != block.begin() + int64_t(n);
             ++at)
            count += base + (at - block.begin()) + 8 + int64_t(frame.size()) <= size;
        base += int64_t(n) - int64_t(header.size() - 1); // a header across the blocks is found once
        std::fseek(f, long(base), SEEK_SET);
    }
    std::fclose(f);
    return count;
}

int ffprobe_packets(const std::string &path)
{
    std::string out = ffprobe_video(path);
    size_t at = out.find("packets=");
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 8);
}

const int64_t THIRD_SEGMENT = int64_t(2300) << 20; // a RIFF starts every 1 GiB

// stilvar's own movie: its header holds the super index of the segments
// ended before the kill, with no room for one more; the repair in place
// builds the header list again in its region.
TEST(large_repair, stilvar_movie_killed_in_its_third_segment)
{
    scratch_dir dir;
    if (!enough_disk(dir.path))
        GTEST_SKIP() << "less than 9 GB free in " << dir.path << "; the movie past 2 GiB is not written";
    bytes frame = big_jpeg();
    write_file(dir / "big.jpg", frame);
    std::string list;
    for (int i = 0; i < 2700; ++i)
        list += "big.jpg\n";
    write_file(dir / "frames.txt", bytes(list.begin(), list.end()));
    std::string broken = dir / "broken.avi";
    ASSERT_TRUE(kill_when("exec " + shell_quote(STILVAR_PROGRAM) + " --quiet --list " +
                              shell_quote(dir / "frames.txt") + " " + shell_quote(broken) + " 25 > /dev/null",
                          broken, THIRD_SEGMENT, 600000))
        << "stilvar ended before its third segment";
    int whole = whole_chunks(broken, padded(frame));
    ASSERT_GT(whole, 2100);
    run_result r = run_tool({"repair", "--in-place", broken});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.rfind("Kept " + std::to_string(whole) + " of ", 0), 0u) << r.out;
    if (have_tool("ffprobe")) {
        EXPECT_EQ(ffprobe_packets(broken), whole);
    }
    if (have_tool("mediainfo")) {
        EXPECT_EQ(mediainfo_video(broken).rfind("frames=" + std::to_string(whole) + " ", 0), 0u)
            << mediainfo_video(broken);
    }
    r = run_tool({"repair", "--in-place", broken});
    EXPECT_EQ(r.out, broken + " is whole: " + std::to_string(whole) + " frames; nothing to repair\n");
}

TEST(large_repair, ffmpeg_movie_killed_in_its_third_segment)
{
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("ffprobe");
    scratch_dir dir;
    if (!enough_disk(dir.path))
        GTEST_SKIP() << "less than 9 GB free in " << dir.path << "; the movie past 2 GiB is not written";
    bytes frame = big_jpeg();
    write_file(dir / "big.jpg", frame);
    std::string broken = dir / "broken.avi";
    std::string command = "exec ffmpeg -v error -loop 1 -framerate 30000/1001 -i " + shell_quote(dir / "big.jpg") +
                          " -frames:v 2700 -c:v copy -f avi -y " + shell_quote(broken);
    ASSERT_TRUE(kill_when(command, broken, THIRD_SEGMENT, 600000)) << "FFmpeg ended before its third segment";
    int whole = whole_chunks(broken, frame);
    ASSERT_GT(whole, 2100);

    run_result info = run_tool({"info", broken});
    EXPECT_NE(info.out.find("3 RIFF segments (OpenDML)"), std::string::npos) << info.out;

    std::string fixed = dir / "fixed.avi";
    run_result r = run_tool({"repair", broken, fixed});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.rfind("Kept " + std::to_string(whole) + " of ", 0), 0u) << r.out;
    EXPECT_EQ(ffprobe_packets(fixed), whole);
    EXPECT_EQ(whole_chunks(fixed, frame), whole); // each chunk as FFmpeg wrote it
    std::remove(fixed.c_str());

    r = run_tool({"repair", "--in-place", broken});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ffprobe_packets(broken), whole);
    if (have_tool("mediainfo")) {
        EXPECT_EQ(mediainfo_video(broken).rfind("frames=" + std::to_string(whole) + " ", 0), 0u)
            << mediainfo_video(broken);
    }
    r = run_tool({"repair", "--in-place", broken});
    EXPECT_EQ(r.out, broken + " is whole: " + std::to_string(whole) + " frames; nothing to repair\n");
}

} // namespace
