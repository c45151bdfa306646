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

// A movie of one RIFF past 4 GiB whose writer let its size words wrap: 10
// frames, a JUNK chunk of nearly 4 GiB (a hole in a sparse file: no disk),
// 10 frames, an idx1 whose offsets past 4 GiB wrap too. The repair into a
// new file keeps all 20; the one in place, whose size words cannot state
// the RIFF, writes nothing and says so, on every run.
TEST(large_repair, one_riff_past_4_gib_whose_sizes_wrapped)
{
    scratch_dir dir;
    std::vector<bytes> frames;
    for (int i = 0; i < 20; ++i) {
        frames.push_back(tiny_jpeg(i, 300 + 11 * i));
        char name[32];
        std::snprintf(name, sizeof name, "/f%05d.jpg", i);
        write_file(dir.path + name, frames.back());
    }
    std::string small = dir / "small.avi";
    ASSERT_EQ(run(shell_quote(STILVAR_PROGRAM) + " " + shell_quote(small) + " " + shell_quote(dir / "f%05d.jpg") +
                  " 25 > /dev/null")
                  .status,
              0);
    bytes header = read_file(small);
    header.resize(size_t(std::search(header.begin(), header.end(), "movi", "movi" + 4) - header.begin() - 8));

    const std::string path = dir / "wrapped.avi";
    std::FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    auto put = [f](const void *data, size_t size) { ASSERT_EQ(std::fwrite(data, 1, size, f), size); };
    auto word = [&put](uint32_t v) { put(&v, 4); };
    put(header.data(), header.size());
    const int64_t movi = int64_t(header.size()) + 8;
    put("LIST\0\0\0\0movi", 12);
    int64_t at = movi + 4;
    std::vector<std::pair<uint32_t, uint32_t>> entries; // offset from "movi", size
    auto frame = [&](const bytes &data) {
        put("00dc", 4);
        word(uint32_t(data.size()));
        put(data.data(), data.size());
        if (data.size() & 1)
            put("", 1);
        entries.push_back({uint32_t(at - movi), uint32_t(data.size())});
        at += 8 + int64_t(data.size() + (data.size() & 1));
    };
    for (int i = 0; i < 10; ++i)
        frame(frames[size_t(i)]);
    const uint32_t hole = 0xFFFFF000u;
    put("JUNK", 4);
    word(hole);
    ASSERT_EQ(::fseeko(f, off_t(hole), SEEK_CUR), 0);
    at += 8 + int64_t(hole);
    for (int i = 10; i < 20; ++i)
        frame(frames[size_t(i)]);
    const int64_t idx1 = at;
    ASSERT_GT(idx1, int64_t(1) << 32) << "the last frames are not past 4 GiB";
    put("idx1", 4);
    word(uint32_t(16 * entries.size()));
    for (const auto &e : entries) {
        put("00dc", 4);
        word(0x10);
        word(e.first);
        word(e.second);
    }
    at += 8 + 16 * int64_t(entries.size());
    ASSERT_EQ(::fseeko(f, 4, SEEK_SET), 0);
    word(uint32_t(at - 8)); // the RIFF's size, wrapped
    ASSERT_EQ(::fseeko(f, off_t(movi - 4), SEEK_SET), 0);
    word(uint32_t(idx1 - movi)); // the movie list's, wrapped
    ASSERT_EQ(std::fclose(f), 0);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_EQ(int64_t(st.st_size), at);
    if (int64_t(st.st_blocks) * 512 > (int64_t(256) << 20))
        GTEST_SKIP() << dir.path << " keeps no holes in files; the movie past 4 GiB is not kept";

    std::string fixed = dir / "fixed.avi";
    run_result r = run_tool({"repair", path, fixed});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.rfind("Kept 20 of 20 frames", 0), 0u) << r.out;
    if (have_tool("ffmpeg")) {
        std::vector<bytes> packets = ffmpeg_video_packets(fixed, dir.path);
        ASSERT_EQ(packets.size(), frames.size());
        for (size_t i = 0; i < frames.size(); ++i) // gone over whole, as the movie holds them
            EXPECT_EQ(packets[i], frames[i]) << "frame " << i;
    }

    bytes start(4096);
    auto first_bytes = [&path](bytes *out) {
        std::FILE *in = std::fopen(path.c_str(), "rb");
        ASSERT_NE(in, nullptr);
        out->resize(std::fread(out->data(), 1, out->size(), in));
        std::fclose(in);
    };
    first_bytes(&start);
    for (int run = 0; run < 2; ++run) {
        r = run_tool({"repair", "--in-place", path});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("has a RIFF of more than 4 GiB at offset 0"), std::string::npos) << r.out;
        bytes now(4096);
        first_bytes(&now);
        EXPECT_EQ(now, start) << "the refused repair wrote";
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(int64_t(st.st_size), at);
    }
}

} // namespace
