// rivlet append past 1 GiB: the movie goes on in an OpenDML segment, read
// by FFmpeg and MediaInfo with every frame byte for byte; a header of
// another writer that holds no room for the super indexes is refused before
// anything is written. The frames are JPEG files of 600 MiB, mostly holes.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "movie_test.h"
#include "readers.h"

namespace {

constexpr off_t BIG = 600LL * 1024 * 1024;

void put32(bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}

void put_code(bytes &b, const char *code)
{
    b.insert(b.end(), code, code + 4);
}

// Patches the size word of the chunk whose code starts at `at`.
void end_chunk(bytes &b, size_t at)
{
    uint32_t size = uint32_t(b.size() - at - 8);
    for (int i = 0; i < 4; ++i)
        b[at + 4 + size_t(i)] = uint8_t(size >> (8 * i));
}

size_t begin(bytes &b, const char *code, const char *list = nullptr)
{
    size_t at = b.size();
    put_code(b, code);
    put32(b, 0);
    if (list != nullptr)
        put_code(b, list);
    return at;
}

// A movie as a plain AVI 1.0 writer makes it: its header lists and nothing
// else before the movie list, so no room for a super index.
bytes tight_movie(const std::vector<bytes> &frames)
{
    bytes b;
    size_t riff = begin(b, "RIFF", "AVI ");
    size_t hdrl = begin(b, "LIST", "hdrl");
    size_t avih = begin(b, "avih");
    for (uint32_t v : {100000u, 0u, 0u, 0x10u, uint32_t(frames.size()), 0u, 1u, 0u, 16u, 16u, 0u, 0u, 0u, 0u})
        put32(b, v);
    end_chunk(b, avih);
    size_t strl = begin(b, "LIST", "strl");
    size_t strh = begin(b, "strh");
    put_code(b, "vids");
    put_code(b, "MJPG");
    for (uint32_t v : {0u, 0u, 0u, 1u, 10u, 0u, uint32_t(frames.size()), 0u, 0xffffffffu, 0u, 0u, 16u | 16u << 16})
        put32(b, v);
    end_chunk(b, strh);
    size_t strf = begin(b, "strf");
    for (uint32_t v : {40u, 16u, 16u, 1u | 24u << 16})
        put32(b, v);
    put_code(b, "MJPG");
    for (uint32_t v : {768u, 0u, 0u, 0u, 0u})
        put32(b, v);
    end_chunk(b, strf);
    end_chunk(b, strl);
    end_chunk(b, hdrl);
    size_t movi = begin(b, "LIST", "movi");
    std::vector<uint32_t> offsets;
    for (const bytes &f : frames) {
        offsets.push_back(uint32_t(b.size() - movi - 8));
        size_t c = begin(b, "00dc");
        b.insert(b.end(), f.begin(), f.end());
        end_chunk(b, c);
        if (f.size() & 1)
            b.push_back(0);
    }
    end_chunk(b, movi);
    size_t idx1 = begin(b, "idx1");
    for (size_t i = 0; i < frames.size(); ++i) {
        put_code(b, "00dc");
        put32(b, 0x10);
        put32(b, offsets[i]);
        put32(b, uint32_t(frames[i].size()));
    }
    end_chunk(b, idx1);
    end_chunk(b, riff);
    return b;
}

// Two JPEG files of 600 MiB: a small image, then zero bytes (holes).
std::vector<std::string> big_frames(const scratch_dir &dir)
{
    std::vector<std::string> names;
    for (int i = 0; i < 2; ++i) {
        std::string name = dir / ("big" + std::to_string(i) + ".jpg");
        write_file(name, tiny_jpeg(50 + i, 10));
        EXPECT_EQ(::truncate(name.c_str(), BIG), 0);
        names.push_back(name);
    }
    return names;
}

bool disk_short(const scratch_dir &dir)
{
    struct statvfs st;
    return ::statvfs(dir.path.c_str(), &st) == 0 && uint64_t(st.f_bavail) * st.f_frsize < 4ULL * BIG;
}

// Every video packet's md5, as FFmpeg's demuxer hands them out.
std::vector<std::string> packet_md5s(const std::string &path)
{
    run_result r = run("ffmpeg -v error -i " + shell_quote(path) + " -map 0:v -c copy -f framemd5 -");
    std::vector<std::string> sums;
    size_t at = 0;
    while ((at = r.out.find('\n', at)) != std::string::npos) {
        size_t end = r.out.find('\n', at + 1);
        std::string line = r.out.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        if (!line.empty() && line[0] != '#')
            sums.push_back(line.substr(line.rfind(' ') + 1));
        at += 1;
    }
    return sums;
}

// The chunk headers directly inside the first RIFF: code, offset, size.
struct top_chunk {
    std::string code;
    int64_t offset;
    uint32_t size;
};
std::vector<top_chunk> first_riff_chunks(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    auto word = [&in](int64_t at) {
        uint8_t b[4] = {};
        in.seekg(at);
        in.read(reinterpret_cast<char *>(b), 4);
        return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    };
    std::vector<top_chunk> chunks;
    int64_t end = 8 + int64_t(word(4));
    for (int64_t at = 12; at + 8 <= end && in;) {
        char code[4] = {};
        in.seekg(at);
        in.read(code, 4);
        uint32_t size = word(at + 4);
        chunks.push_back({std::string(code, 4), at, size});
        at += 8 + int64_t(size) + (size & 1);
    }
    return chunks;
}

TEST(append_large, past_1_gib_goes_on_in_an_opendml_segment)
{
    REQUIRE_TOOL("ffprobe");
    scratch_dir dir;
    if (disk_short(dir))
        GTEST_SKIP() << "less than 2.4 GB free";
    for (int i = 0; i < 10; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/f%05d.jpg", i);
        write_file(dir.path + name, tiny_jpeg(i, 30));
    }
    std::string path = dir / "movie.avi";
    run(shell_quote(STILVAR_PROGRAM) + " " + shell_quote(path) + " " + shell_quote(dir / "f%05d.jpg") +
        " 10 > /dev/null");
    std::vector<std::string> sums = packet_md5s(path); // stilvar's chunks padded to four bytes
    ASSERT_EQ(sums.size(), 10u);
    std::vector<std::string> args = {"append", path};
    for (const std::string &name : big_frames(dir)) {
        args.push_back(name);
        sums.push_back(md5_of(name));
    }
    args.push_back(dir / "f00000.jpg");
    sums.push_back(md5_of(dir / "f00000.jpg"));
    run_result r = run_tool(args);
    ASSERT_EQ(r.status, 0) << r.out;
    std::string info = run_tool({"info", path}).out;
    EXPECT_NE(info.find("2 RIFF segments (OpenDML)"), std::string::npos) << info;
    EXPECT_NE(info.find("Skipped: nothing"), std::string::npos) << info; // every size word agrees with the file
    EXPECT_EQ(packet_md5s(path), sums);
    if (have_tool("mediainfo")) {
        EXPECT_EQ(mediainfo_video(path).substr(0, 9), "frames=13");
    }
    // The first RIFF closed as the writer closes it, for the readers that
    // read it alone: its movie list, then an idx1 of its frames (the ten
    // old ones and the first big one at least); the header's "odml" list
    // counts every frame.
    std::vector<top_chunk> top = first_riff_chunks(path);
    ASSERT_GE(top.size(), 2u);
    EXPECT_EQ(top.back().code, "idx1");
    EXPECT_GE(top.back().size / 16, 11u);
    bytes header(4096);
    std::ifstream(path, std::ios::binary).read(reinterpret_cast<char *>(header.data()), 4096);
    auto dmlh = std::search(header.begin(), header.end(), "dmlh", "dmlh" + 4);
    ASSERT_NE(dmlh, header.end()) << "no odml list";
    EXPECT_EQ(dmlh[8], 13);

    // OpenCV's own reader counts as many frames as of the same frames
    // written at once.
    int appended = opencv_frames(path);
    if (appended < 0) {
        if (under_ci())
            FAIL() << "Python's cv2 (python3-opencv) is required under CI";
        GTEST_SKIP() << "Python's cv2 is not installed; skipping the OpenCV check";
    }
    ASSERT_EQ(::unlink(path.c_str()), 0);
    scratch_dir once;
    std::vector<std::string> order;
    for (int i = 0; i < 10; ++i)
        order.push_back(dir / ("f0000" + std::to_string(i) + ".jpg"));
    for (const std::string &name : big_frames(dir))
        order.push_back(name);
    order.push_back(dir / "f00000.jpg");
    for (size_t i = 0; i < order.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/f%05zu.jpg", i);
        ASSERT_EQ(::link(order[i].c_str(), (once.path + name).c_str()), 0);
    }
    std::string at_once = once / "movie.avi";
    ASSERT_EQ(run(shell_quote(STILVAR_PROGRAM) + " " + shell_quote(at_once) + " " + shell_quote(once / "f%05d.jpg") +
                  " 10 > /dev/null")
                  .status,
              0);
    EXPECT_GE(appended, opencv_frames(at_once));
    EXPECT_GT(appended, 0);
}

// A header without room for the super indexes: an append that would pass
// 1 GiB is refused before anything is written. The room check counts what
// the append adds whole: its frames, their 8-byte chunk headers and their
// pad bytes; each row passes 1 GiB only with the part it is named for.
struct room_row {
    const char *name;
    // The sizes of the new frames, from the old movie's size.
    std::vector<off_t> (*sizes)(off_t movie);
};

constexpr off_t GIB = 1024LL * 1024 * 1024;

const room_row ROOM_ROWS[] = {
    {"frames_past_1_gib",
     [](off_t) {
         return std::vector<off_t>{BIG, BIG};
     }},
    // even frames that end 8 bytes below 1 GiB, and 8 past it with their headers
    {"past_it_by_the_chunk_headers",
     [](off_t movie) {
         return std::vector<off_t>{BIG, GIB - movie - BIG - 8};
     }},
    // odd frames whose chunks end at 1 GiB, and 2 bytes past it with their pad bytes
    {"past_it_by_the_pad_bytes",
     [](off_t movie) {
         return std::vector<off_t>{BIG + 1, GIB - movie - 16 - BIG - 1};
     }},
};

class append_large_room : public ::testing::TestWithParam<room_row> {};

TEST_P(append_large_room, a_header_without_room_for_super_indexes_is_refused)
{
    REQUIRE_TOOL("ffprobe");
    scratch_dir dir;
    if (disk_short(dir))
        GTEST_SKIP() << "less than 2.4 GB free";
    std::string path = dir / "tight.avi";
    bytes before = tight_movie({tiny_jpeg(0, 11), tiny_jpeg(1, 12), tiny_jpeg(2, 13)});
    write_file(path, before);
    ASSERT_EQ(ffprobe_video(path), "mjpeg 16x16 10/1 packets=3"); // a movie that readers take
    std::vector<std::string> args = {"append", path};
    std::vector<off_t> sizes = GetParam().sizes(off_t(before.size()));
    for (size_t i = 0; i < sizes.size(); ++i) {
        std::string name = dir / ("big" + std::to_string(i) + ".jpg");
        write_file(name, tiny_jpeg(50 + int(i), 10));
        ASSERT_EQ(::truncate(name.c_str(), sizes[i]), 0);
        args.push_back(name);
    }
    run_result r = run_tool(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.out.find("has no room for the super indexes past 1 GiB (another writer's); the movie is left as it was"),
        std::string::npos)
        << r.out;
    EXPECT_TRUE(read_file(path) == before);
}

INSTANTIATE_TEST_SUITE_P(rows, append_large_room, ::testing::ValuesIn(ROOM_ROWS),
                         [](const ::testing::TestParamInfo<room_row> &info) { return info.param.name; });

} // namespace
