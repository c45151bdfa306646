#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#ifndef _WIN32
#  include <sys/wait.h>
#  include <unistd.h>
#endif

#include "riff_walker.h"
#include "rivlet.h"
#include "rivlet_internal.h"
#include "syscalls.h"
#include "test_util.h"
#include "write_gate.h"

// The library's internals, which these tests look into.
using namespace rivlet::detail;

using ::testing::IsEmpty;

namespace {

// Writes a movie of frames of the given lengths, each followed by an audio
// chunk of audio_lengths[i] bytes where there is one; returns rivl_close's
// result.
int write_movie(const std::string &path, const std::vector<int32_t> &lengths, const rivl_audio *audio = nullptr,
                int32_t width = 320, int32_t height = 240, const std::vector<int32_t> &audio_lengths = {})
{
    rivl_writer *w = rivl_open(path.c_str(), width, height, "MJPG", 10, audio);
    if (w == nullptr)
        return -2;
    for (size_t i = 0; i < lengths.size(); ++i) {
        bytes f = chunk_bytes(int(i), lengths[i]);
        rivl_add_frame(w, f.data(), lengths[i]);
        if (i < audio_lengths.size()) {
            bytes a = chunk_bytes(int(i) + 50, audio_lengths[i]);
            rivl_add_audio(w, a.data(), audio_lengths[i]);
        }
    }
    return rivl_close(w);
}

struct layout_case {
    const char *name;
    std::vector<int32_t> lengths;
    int64_t file_size;
    std::vector<int64_t> chunk_offsets;
    std::vector<uint32_t> index_offsets;
};

TEST(writer_layout, chunks_index_and_sizes)
{
    const layout_case cases[] = {
        // nothing added: movi of size 4 and an empty idx1 straight after it
        {"empty", {}, 4096 + 20, {}, {}},
        // odd sizes padded to 4, size words and index offsets including padding
        {"5 7 8", {5, 7, 8}, 4096 + 116, {4096 + 12, 4096 + 28, 4096 + 44}, {4, 20, 36}},
        // a 0-byte frame is a bare header and still advances the offsets by 8
        {"0-byte frame", {0, 3}, 4096 + 12 + 8 + 12 + 8 + 32, {4096 + 12, 4096 + 20}, {4, 12}},
    };
    for (const layout_case &c : cases) {
        scratch_dir dir;
        std::string path = dir / "m.avi";
        ASSERT_EQ(write_movie(path, c.lengths), 0) << c.name;
        avi_file avi = walk_avi(path);
        EXPECT_THAT(avi.errors, IsEmpty()) << c.name;
        EXPECT_EQ(int64_t(avi.data.size()), c.file_size) << c.name;
        EXPECT_EQ(avi.u32(4), c.file_size - 8) << c.name;
        ASSERT_EQ(avi.movis.size(), 1u) << c.name;
        int64_t movi_bytes = 0;
        ASSERT_EQ(avi.chunks.size(), c.lengths.size()) << c.name;
        for (size_t i = 0; i < avi.chunks.size(); ++i) {
            EXPECT_EQ(avi.chunks[i].offset, c.chunk_offsets[i]) << c.name << " chunk " << i;
            EXPECT_EQ(avi.idx1[i].offset, c.index_offsets[i]) << c.name << " chunk " << i;
            EXPECT_EQ(avi.chunk_data(avi.chunks[i]), padded(chunk_bytes(int(i), c.lengths[i])))
                << c.name << " chunk " << i;
            movi_bytes += 8 + avi.chunks[i].size;
        }
        EXPECT_EQ(avi.movis[0].size, 4 + movi_bytes) << c.name;
        EXPECT_EQ(avi.avih[dwTotalFrames], int32_t(c.lengths.size())) << c.name;
        const avi_chunk *idx1 = avi.find_top("idx1");
        ASSERT_NE(idx1, nullptr);
        EXPECT_EQ(idx1->offset, 4096 + 12 + movi_bytes) << c.name;
    }
}

struct region_case {
    const char *name;
    const rivl_audio *audio;
    uint32_t hdrl_size;
    int64_t junk_offset;
};

TEST(writer_layout, header_region_ends_at_4096)
{
    const region_case cases[] = {
        {"video only", nullptr, 192, 212},
        {"with audio", &stereo16, 294, 314},
    };
    for (const region_case &c : cases) {
        scratch_dir dir;
        std::string path = dir / "m.avi";
        ASSERT_EQ(write_movie(path, {5}, c.audio), 0);
        avi_file avi = walk_avi(path);
        EXPECT_THAT(avi.errors, IsEmpty()) << c.name;
        EXPECT_EQ(avi.u32(16), c.hdrl_size) << c.name;
        EXPECT_EQ(avi.fcc(88), "LIST") << c.name;
        EXPECT_EQ(avi.u32(92), 116u) << c.name;
        if (c.audio) {
            EXPECT_EQ(avi.fcc(212), "LIST") << c.name;
            EXPECT_EQ(avi.u32(216), 94u) << c.name;
        }
        EXPECT_EQ(avi.fcc(c.junk_offset), "JUNK") << c.name;
        EXPECT_EQ(avi.u32(c.junk_offset + 4), uint32_t(4096 - c.junk_offset - 8)) << c.name;
        std::string filler(avi.data.begin() + c.junk_offset + 8, avi.data.begin() + 4096);
        for (size_t i = 0; i < filler.size(); ++i)
            ASSERT_EQ(filler[i], "JUNK IN THE CHUNK! "[i % 19]) << c.name << " filler byte " << i;
        EXPECT_EQ(avi.fcc(4096), "LIST") << c.name;
        EXPECT_EQ(avi.fcc(4096 + 8), "movi") << c.name;
    }
}

TEST(writer_layout, header_values)
{
    scratch_dir dir;
    std::string path = dir / "m.avi";
    ASSERT_EQ(write_movie(path, {5, 7, 8}, &stereo16, 640, 480), 0);
    avi_file avi = walk_avi(path);
    ASSERT_THAT(avi.errors, IsEmpty());
    const int32_t s = 640 * 480 * 3;
    const int32_t avih[14] = {100000, s, 0, 16, 3, 0, 2, s, 640, 480, 0, 0, 0, 0};
    for (int i = 0; i < 14; ++i)
        EXPECT_EQ(avi.avih[i], avih[i]) << "avih word " << i;

    ASSERT_EQ(avi.streams.size(), 2u);
    const avi_stream &v = avi.streams[0];
    EXPECT_EQ(v.type, "vids");
    EXPECT_EQ(v.handler, "MJPG");
    const int32_t vstrh[10] = {0, 0, 0, 1, 10, 0, 3, s, 0, 0};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(v.strh[i], vstrh[i]) << "video strh word " << i;
    const uint8_t bih[40] = {40, 0,    0,    0, 0x80, 2, 0, 0, 0xE0, 1, 0, 0, 1, 0, 24, 0, 'M', 'J', 'P', 'G',
                             0,  0x10, 0x0E, 0, 0,    0, 0, 0, 0,    0, 0, 0, 0, 0, 0,  0, 0,   0,   0,   0};
    EXPECT_EQ(v.strf, bytes(bih, bih + 40));

    const avi_stream &a = avi.streams[1];
    EXPECT_EQ(a.type, "auds");
    EXPECT_EQ(a.handler, std::string("\x01\0\0\0", 4));
    const int32_t astrh[10] = {0, 0, 0, 1, 44100, 0, 0, 4 * 44100, -1, 4};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(a.strh[i], astrh[i]) << "audio strh word " << i;
    const uint8_t wfx[18] = {1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 2, 0, 4, 0, 16, 0, 0, 0};
    EXPECT_EQ(a.strf, bytes(wfx, wfx + 18));
}

TEST(writer_layout, close_rewrites_only_the_counts)
{
    scratch_dir dir;
    std::string path = dir / "m.avi";
    rivl_writer *w = rivl_open(path.c_str(), 320, 240, "MJPG", 25, nullptr);
    ASSERT_NE(w, nullptr);
    bytes f = chunk_bytes(0, 9);
    rivl_add_frame(w, f.data(), 9);
    rivl_add_frame(w, f.data(), 9);
    out_flush(w->file);
    bytes before = read_file(path);
    ASSERT_EQ(rivl_close(w), 0);
    bytes after = read_file(path);
    ASSERT_GE(after.size(), 4096u);
    for (size_t i = 12; i < 4096; ++i) {
        bool count_word = (i >= 48 && i < 52) || (i >= 140 && i < 144); // dwTotalFrames, dwLength
        if (!count_word) {
            ASSERT_EQ(before[i], after[i]) << "header byte " << i << " changed at close";
        }
    }
    EXPECT_EQ(walk_avi(path).avih[dwTotalFrames], 2);
    EXPECT_EQ(before[48], 0);
    EXPECT_EQ(after[140], 2);
}

TEST(writer_layout, index_grows_at_the_1024th_chunk)
{
    scratch_dir dir;
    std::string path = dir / "m.avi";
    rivl_writer *w = rivl_open(path.c_str(), 16, 16, "MJPG", 10, nullptr);
    ASSERT_NE(w, nullptr);
    uint8_t b[3] = {1, 2, 3};
    for (int i = 0; i < 1023; ++i)
        rivl_add_frame(w, b, 3);
    EXPECT_EQ(w->index_capacity, 1024);
    rivl_add_frame(w, b, 3);
    EXPECT_EQ(w->index_capacity, 2048);
    for (int i = 0; i < 1500; ++i)
        rivl_add_frame(w, b, 3);
    ASSERT_EQ(rivl_close(w), 0);
    avi_file avi = walk_avi(path);
    EXPECT_THAT(avi.errors, IsEmpty());
    EXPECT_EQ(avi.idx1.size(), 2524u);
}

TEST(writer_layout, palette_adds_four_bytes_an_entry)
{
    scratch_dir dir;
    std::string path = dir / "m.avi";
    rivl_writer *w = rivl_open(path.c_str(), 320, 240, "MJPG", 10, nullptr);
    ASSERT_NE(w, nullptr);
    w->video_format.clr_used = 256;
    w->video_format.palette = static_cast<uint8_t(*)[4]>(std::malloc(256 * 4));
    for (int i = 0; i < 256; ++i) {
        uint8_t entry[4] = {uint8_t(i), uint8_t(i + 1), uint8_t(i + 2), 0xEE};
        std::memcpy(w->video_format.palette[i], entry, 4);
    }
    ASSERT_EQ(rivl_close(w), 0);
    avi_file avi = walk_avi(path);
    EXPECT_THAT(avi.errors, IsEmpty());
    EXPECT_EQ(avi.u32(16), 192u + 1024);                    // hdrl
    EXPECT_EQ(avi.u32(92), 116u + 1024);                    // strl
    EXPECT_EQ(avi.u32(168), 40u + 1024);                    // strf
    EXPECT_EQ(avi.u32(212 + 1024 + 4), 4096u - 220 - 1024); // JUNK
    for (int i = 0; i < 256; ++i) {
        const uint8_t *e = &avi.data[212 + 4 * i];
        ASSERT_EQ(bytes(e, e + 4), bytes({uint8_t(i), uint8_t(i + 1), uint8_t(i + 2), 0})) << "entry " << i;
    }
}

// Layouts that must never drift: size and md5 of the whole file.
// A header region too long for 4096 bytes is a failure, never a "JUNK"
// chunk that runs into the movie list: the movie list stays at 4096.
TEST(writer_layout, header_past_4096_is_a_failure)
{
    scratch_dir dir;
    std::string path = dir / "m.avi";
    rivl_writer *w = rivl_open(path.c_str(), 320, 240, "MJPG", 10, nullptr);
    ASSERT_NE(w, nullptr);
    w->video_format.clr_used = 1000; // 4000 bytes of palette
    w->video_format.palette = static_cast<uint8_t(*)[4]>(std::calloc(1000, 4));
    bytes f = chunk_bytes(0, 9);
    rivl_add_frame(w, f.data(), 9);
    EXPECT_EQ(rivl_close(w), -1);
    avi_file avi = walk_avi(path, true);
    EXPECT_THAT(avi.errors, IsEmpty());
    EXPECT_EQ(avi.fcc(4096), "LIST");
    EXPECT_EQ(avi.fcc(4096 + 8), "movi");
    ASSERT_EQ(avi.chunks.size(), 1u);
    EXPECT_EQ(avi.chunk_data(avi.chunks[0]), padded(f));
}

TEST(writer_layout, golden_files)
{
    struct golden {
        const char *name;
        std::vector<int32_t> lengths;
        const rivl_audio *audio;
        std::vector<int32_t> audio_lengths;
        size_t size;
        const char *md5;
    };
    const golden cases[] = {
        {"empty", {}, nullptr, {}, 4116, "3f076f3d9825b78e478b4341f8a5b13a"},
        {"three odd frames", {5, 7, 8}, nullptr, {}, 4212, "7310e02aec39ae50c29de7744363f357"},
        {"audio declared", {5}, &stereo16, {}, 4148, "c6af041398383500e8ed768a6ce6a816"},
        // audio in whole blocks of four bytes: 7 give a chunk of 4, the 3 left
        // and the next 8 a chunk of 8, and the last 3 with a zero byte a chunk
        // of 4 at close
        {"audio chunks", {5, 6}, &stereo16, {7, 8}, 4268, "9ae625c8e2518aec9ea86246e4630ce6"},
    };
    for (const golden &g : cases) {
        scratch_dir dir;
        std::string path = dir / "m.avi";
        ASSERT_EQ(write_movie(path, g.lengths, g.audio, 320, 240, g.audio_lengths), 0);
        EXPECT_EQ(read_file(path).size(), g.size) << g.name;
        EXPECT_EQ(md5_of(path), g.md5) << g.name;
    }
}

TEST(writer_layout, size_figures_wrap_without_overflow)
{
    scratch_dir dir;
    std::string path = dir / "m.avi";
    ASSERT_EQ(write_movie(path, {}, nullptr, 65535, 65535), 0);
    avi_file avi = walk_avi(path);
    int32_t expected = int32_t(uint32_t(65535) * 65535u * 3u);
    EXPECT_EQ(avi.avih[dwMaxBytesPerSec], expected);
    EXPECT_EQ(avi.streams.at(0).strh[7], expected);
}

TEST(writer_failures, open_refuses)
{
    scratch_dir dir;
    struct open_case {
        const char *name;
        std::string path;
        const char *codec;
        int32_t rate;
        rivl_audio audio; // channels 0: no audio description
        int reason;       // errno
    };
    const rivl_audio none = {0, 0, 0};
    const open_case cases[] = {
        {"missing folder", dir / "no/such/dir/m.avi", "MJPG", 10, none, ENOENT},
#ifdef _WIN32
        {"path is a folder", dir.path, "MJPG", 10, none, EACCES}, // the system's access denied
#else
        {"path is a folder", dir.path, "MJPG", 10, none, EISDIR},
#endif
        {"rate 0", dir / "r0.avi", "MJPG", 0, none, EINVAL},
        {"rate -5", dir / "r5.avi", "MJPG", -5, none, EINVAL},
        {"null codec", dir / "nc.avi", nullptr, 10, none, EINVAL},
        // audio descriptions that readers reject, which would make the whole
        // movie unreadable
        {"negative channels", dir / "a1.avi", "MJPG", 10, {-1, 16, 44100}, EINVAL},
        {"65536 channels", dir / "a2.avi", "MJPG", 10, {65536, 16, 44100}, EINVAL},
        {"12 bits", dir / "a3.avi", "MJPG", 10, {2, 12, 44100}, EINVAL},
        {"0 bits", dir / "a4.avi", "MJPG", 10, {2, 0, 44100}, EINVAL},
        {"0 samples per second", dir / "a5.avi", "MJPG", 10, {2, 16, 0}, EINVAL},
        {"negative samples per second", dir / "a6.avi", "MJPG", 10, {2, 16, -8000}, EINVAL},
        // the block alignment must fit its 16-bit field
        {"block alignment past 65535", dir / "a7.avi", "MJPG", 10, {65535, 32, 8000}, EINVAL},
        // 4 bytes a block at 2^31 - 1 samples a second: past the 32-bit byte rate
        {"byte rate past 2^32", dir / "a8.avi", "MJPG", 10, {2, 16, INT32_MAX}, EINVAL},
    };
    for (const open_case &c : cases) {
        const rivl_audio *audio = c.audio.channels != 0 ? &c.audio : nullptr;
        errno = 0;
        EXPECT_EQ(rivl_open(c.path.c_str(), 8, 8, c.codec, c.rate, audio), nullptr) << c.name;
        EXPECT_EQ(errno, c.reason) << c.name << ": " << std::strerror(errno);
        if (c.path != dir.path) {
            EXPECT_FALSE(file_exists(c.path)) << c.name << " left a file";
        }
    }
    // sizes and codecs no reader takes: refused before anything is created
    struct shape_case {
        const char *name;
        int32_t width, height;
        const char *codec;
    };
    const shape_case shapes[] = {
        {"width 0", 0, 8, "MJPG"},
        {"width -640", -640, 480, "MJPG"},
        {"height 0", 8, 0, "MJPG"},
        {"codec of two characters", 8, 8, "MJ"},
        {"codec of three characters", 8, 8, "MJP"},
        {"empty codec", 8, 8, ""},
    };
    for (const shape_case &c : shapes) {
        errno = 0;
        EXPECT_EQ(rivl_open((dir / "s.avi").c_str(), c.width, c.height, c.codec, 10, nullptr), nullptr) << c.name;
        EXPECT_EQ(errno, EINVAL) << c.name;
        EXPECT_FALSE(file_exists(dir / "s.avi")) << c.name << " left a file";
    }
    const char unterminated[4] = {'M', 'J', 'P', 'G'}; // read no further than four
    rivl_writer *w = rivl_open((dir / "u.avi").c_str(), 8, 8, unterminated, 10, nullptr);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(rivl_close(w), 0);
    const rivl_audio zero_channels = {0, 16, 44100};
    EXPECT_EQ(rivl_open((dir / "z.avi").c_str(), 8, 8, "MJPG", 10, &zero_channels), nullptr);
    EXPECT_FALSE(file_exists(dir / "z.avi"));
    errno = 0;
    EXPECT_EQ(rivl_open(nullptr, 8, 8, "MJPG", 10, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(rivl_close(nullptr), -1);
}

// The audio descriptions at the edges of what readers take are accepted.
TEST(writer_failures, open_accepts_every_pcm_layout)
{
    const rivl_audio accepted[] = {{1, 8, 1}, {2, 16, 44100}, {6, 24, 48000}, {16383, 32, 8000}, {1, 32, 192000}};
    for (const rivl_audio &a : accepted) {
        scratch_dir dir;
        rivl_writer *w = rivl_open((dir / "m.avi").c_str(), 8, 8, "MJPG", 10, &a);
        ASSERT_NE(w, nullptr) << a.channels << " channels, " << a.bits << " bits";
        EXPECT_EQ(rivl_close(w), 0);
        EXPECT_THAT(walk_avi(dir / "m.avi").errors, IsEmpty());
    }
}

// While a writer has a file open, a second writer of the same path is
// refused and the first one's file stays as it was.
TEST(writer_failures, second_writer_on_an_open_path)
{
    scratch_dir dir;
    std::string path = dir / "m.avi";
    rivl_writer *first = rivl_open(path.c_str(), 8, 8, "MJPG", 10, nullptr);
    ASSERT_NE(first, nullptr);
    bytes f = chunk_bytes(0, int32_t(STREAM_BUFFER_SIZE) + 1000); // past the output buffer, so it is in the file
    rivl_add_frame(first, f.data(), int32_t(f.size()));
    bytes before = read_file(path);
    errno = 0;
    EXPECT_EQ(rivl_open(path.c_str(), 8, 8, "MJPG", 10, nullptr), nullptr);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(read_file(path), before);
    rivl_add_frame(first, f.data(), int32_t(f.size()));
    EXPECT_EQ(rivl_close(first), 0);
    avi_file avi = walk_avi(path);
    EXPECT_THAT(avi.errors, IsEmpty());
    EXPECT_EQ(avi.chunks.size(), 2u);
    // once it is closed, the path can be written again
    rivl_writer *again = rivl_open(path.c_str(), 8, 8, "MJPG", 10, nullptr);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(rivl_close(again), 0);
}

#ifndef _WIN32
// Only a regular file is kept to one writer: writers of one device share it.
TEST(writer_failures, two_writers_of_one_device)
{
    rivl_writer *first = rivl_open("/dev/null", 8, 8, "MJPG", 10, nullptr);
    ASSERT_NE(first, nullptr);
    rivl_writer *second = rivl_open("/dev/null", 8, 8, "MJPG", 10, nullptr);
    ASSERT_NE(second, nullptr) << std::strerror(errno);
    bytes f = tiny_jpeg(1, 500);
    rivl_add_frame(second, f.data(), int32_t(f.size()));
    EXPECT_EQ(rivl_close(second), 0);
    EXPECT_EQ(rivl_close(first), 0);
}
#endif

#ifndef _WIN32 // the write gate stands in for pwritev in the POSIX system-call table
// The offset and length of every low-level write, in order.
struct write_record {
    std::vector<std::pair<int64_t, int64_t>> writes; // offset, length
};

// Every low-level write that appends to the file ends where a chunk or list
// ends: a chunk that does not fit the buffer is preceded by a flush, and one
// larger than the buffer goes out alone, with one write. So a process killed
// between two writes never leaves a torn chunk. The movie crosses the buffer
// many times, with audio in odd sizes and a second segment; the rewrites of
// the header region and of size words land inside what is already written.
TEST(writer_layout, writes_end_on_chunk_boundaries)
{
    scratch_dir dir;
    std::string path = dir / "m.avi";
    rivl_writer *w = rivl_open(path.c_str(), 64, 64, "MJPG", 10, &stereo16);
    ASSERT_NE(w, nullptr);
    write_record record;
    write_gate_scope gate([&record](int64_t offset, size_t length) {
        record.writes.emplace_back(offset, int64_t(length));
        return int64_t(length);
    });
    w->segment_size = 3 * int64_t(STREAM_BUFFER_SIZE);
    const int32_t big = int32_t(STREAM_BUFFER_SIZE) + 40001; // larger than the buffer
    for (int i = 0; i < 120; ++i) {
        int32_t length = i == 17 ? big : 20000 + 3001 * (i % 7);
        bytes f = chunk_bytes(i, length);
        rivl_add_frame(w, f.data(), length);
        bytes a = chunk_bytes(i + 100, 999 + i);
        rivl_add_audio(w, a.data(), int32_t(a.size()));
    }
    ASSERT_EQ(rivl_close(w), 0);

    avi_file avi = walk_avi(path);
    ASSERT_THAT(avi.errors, IsEmpty());
    ASSERT_GE(avi.riffs.size(), 2u);
    std::set<int64_t> ends = {HEADER_REGION_END}; // where a chunk or list header ends
    auto add = [&](const avi_chunk &c) { ends.insert(c.offset + 8 + c.size + (c.size & 1)); };
    for (const auto *list : {&avi.chunks, &avi.std_indexes, &avi.riffs})
        for (const avi_chunk &c : *list)
            add(c);
    for (const avi_chunk &m : avi.movis)
        ends.insert(m.offset + LIST_HEADER_SIZE);
    ASSERT_NE(avi.find_top("idx1"), nullptr);
    add(*avi.find_top("idx1"));

    const avi_chunk *large = nullptr;
    for (const avi_chunk &c : avi.chunks)
        if (c.size > STREAM_BUFFER_SIZE)
            large = &c;
    ASSERT_NE(large, nullptr);
    int64_t appended = HEADER_REGION_END + LIST_HEADER_SIZE; // written by rivl_open
    bool large_whole = false;
    for (const auto &[offset, length] : record.writes) {
        if (offset + length <= appended)
            continue; // a rewrite of the header region or of a size word
        EXPECT_EQ(offset, appended) << "a write past the end of the file";
        EXPECT_EQ(ends.count(offset + length), 1u)
            << "the write of " << length << " bytes at " << offset << " ends inside a chunk";
        large_whole |= offset == large->offset && length == 8 + int64_t(large->size);
        appended = offset + length;
    }
    EXPECT_TRUE(large_whole) << "the chunk larger than the buffer was not written with one write";
    EXPECT_EQ(appended, int64_t(avi.data.size()));
}
#endif

TEST(writer_failures, full_disk_is_reported)
{
    if (!file_exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full on this system";
    // a disk full from the start: the provisional header fails the open,
    // and the device stays
    errno = 0;
    EXPECT_EQ(rivl_open("/dev/full", 8, 8, "MJPG", 10, nullptr), nullptr);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_TRUE(file_exists("/dev/full"));
}

#ifndef _WIN32
// A write that writes nothing fails with EIO.
int64_t refuse_write(int64_t, size_t)
{
    return 0;
}

// A close that closes the file and fails with EIO, once.
int close_fails_once(int fd)
{
    rivlet::platform::sys.close = rivlet::platform::sys_default.close;
    ::close(fd);
    errno = EIO;
    return -1;
}

// rivl_error gives 0 while the writer is sound and the first failure's reason
// from the call that met it on: a frame larger than the buffer is written at
// once, so its failure shows before the close.
TEST(writer_failures, error_is_known_before_the_close)
{
    scratch_dir dir;
    rivl_writer *w = rivl_open((dir / "m.avi").c_str(), 8, 8, "MJPG", 10, nullptr);
    ASSERT_NE(w, nullptr);
    bytes f = chunk_bytes(0, int32_t(STREAM_BUFFER_SIZE) + 44000); // written at once: larger than the buffer
    rivl_add_frame(w, f.data(), 100);
    EXPECT_EQ(rivl_error(w), 0);
    {
        write_gate_scope gate(refuse_write);
        rivl_add_frame(w, f.data(), int32_t(f.size()));
        EXPECT_EQ(rivl_error(w), EIO);
        rivl_add_frame(w, f.data(), -1); // a later failure keeps the first reason
        EXPECT_EQ(rivl_error(w), EIO);
    }
    errno = 0;
    EXPECT_EQ(rivl_close(w), -1);
    EXPECT_EQ(errno, EIO);
}

// The output file latches a failed write into its owner's errno and then
// refuses every append, flush and write at an offset, writing nothing; a
// rewind (the cut-back's) leaves the latch as it is.
TEST(writer_failures, output_latch_holds_across_a_rewind)
{
    scratch_dir dir;
    std::string path = dir / "o.bin";
    static uint8_t buffer[64];
    int latch = 0;
    out_file f;
    ASSERT_EQ(out_open(f, path.c_str(), buffer, sizeof buffer, &latch), 0);
    {
        write_gate_scope gate(refuse_write);
        EXPECT_EQ(out_write_at(f, 0, "abcd", 4), EIO);
    }
    EXPECT_EQ(latch, EIO);
    out_rewind(f, 0);
    EXPECT_EQ(latch, EIO) << "the rewind cleared the latch";
    EXPECT_EQ(out_append(f, "efgh", 4), EIO);
    EXPECT_EQ(out_flush(f), EIO);
    EXPECT_EQ(out_write_at(f, 0, "ijkl", 4), EIO);
    latch = 0; // its owner clears it: writes go through again
    EXPECT_EQ(out_write_at(f, 0, "mnop", 4), 0);
    EXPECT_EQ(out_close(f), 0);
    EXPECT_EQ(read_file(path), (bytes{'m', 'n', 'o', 'p'}));
}
#endif

// errno stays the caller's through a successful rivl_open (over a file that
// exists, whose first open attempt meets EEXIST) and through every add while
// the writer is sound, refreshes included; once it has failed, every add
// sets errno to the first failure's reason, so that a caller who clears
// errno, adds and looks learns of it at that frame. A null writer is EINVAL.
TEST(writer_failures, errno_is_the_callers_until_the_writer_fails)
{
    struct errno_case {
        const char *name;
        std::function<void(rivl_writer *)> fault; // null: the writer stays sound
        bool writes_fail;
        int reason;
    };
    const errno_case cases[] = {
        {"sound", nullptr, false, 0},
        {"refused length", [](rivl_writer *w) { rivl_add_frame(w, "x", -1); }, false, EINVAL},
#ifndef _WIN32
        {"failed write", nullptr, true, EIO},
#endif
        {"refused setting", [](rivl_writer *w) { rivl_set_size(w, 0, 0); }, false, EINVAL},
#ifndef _WIN32
        // a later failure keeps the first reason, at the frame and at the close
        {"failed write, then a refused setting",
         [](rivl_writer *w) {
             write_gate_scope gate(refuse_write);
             bytes big = chunk_bytes(1, int32_t(STREAM_BUFFER_SIZE) + 100); // written at once
             rivl_add_frame(w, big.data(), int32_t(big.size()));
             rivl_set_size(w, 0, 0);
         },
         false, EIO},
        {"refused setting, then the close fails",
         [](rivl_writer *w) {
             rivl_set_size(w, 0, 0);
             rivlet::platform::sys.close = close_fails_once;
         },
         false, EINVAL},
#endif
    };
    for (const errno_case &c : cases) {
        scratch_dir dir;
        std::string path = dir / "m.avi";
        write_file(path, bytes(100, 1)); // exists: the open meets EEXIST on its way
        errno = ERANGE;
        rivl_writer *w = rivl_open(path.c_str(), 8, 8, "MJPG", 10, &stereo16);
        ASSERT_NE(w, nullptr) << c.name;
        EXPECT_EQ(errno, ERANGE) << c.name << ": rivl_open changed errno";
        w->refresh_interval = 1; // a refresh after every chunk
        bytes f = chunk_bytes(0, 8);
        if (c.fault)
            c.fault(w);
#ifndef _WIN32
        std::optional<write_gate_scope> gate;
        if (c.writes_fail)
            gate.emplace(refuse_write);
#endif
        for (int i = 0; i < 3; ++i) {
            errno = c.reason == 0 ? ERANGE : 0;
            rivl_add_frame(w, f.data(), 8);
            EXPECT_EQ(errno, c.reason == 0 ? ERANGE : c.reason) << c.name << ", frame " << i;
            errno = c.reason == 0 ? ERANGE : 0;
            rivl_add_audio(w, f.data(), 6);
            EXPECT_EQ(errno, c.reason == 0 ? ERANGE : c.reason) << c.name << ", audio " << i;
        }
#ifndef _WIN32
        gate.reset();
#endif
        errno = 0;
        EXPECT_EQ(rivl_close(w), c.reason == 0 ? 0 : -1) << c.name;
        EXPECT_EQ(errno, c.reason) << c.name << ": " << std::strerror(errno);
    }
    errno = 0;
    rivl_add_frame(nullptr, "x", 1);
    EXPECT_EQ(errno, EINVAL) << "rivl_add_frame(NULL)";
    errno = 0;
    EXPECT_EQ(rivl_close(nullptr), -1);
    EXPECT_EQ(errno, EINVAL) << "rivl_close(NULL)";
    EXPECT_EQ(rivl_error(nullptr), EINVAL);
}

// A setter given a value rivl_open refuses keeps the writer's settings and
// fails it with EINVAL; the header still says what it said.
TEST(writer_failures, setters_refuse_what_open_refuses)
{
    struct setter_case {
        const char *name;
        std::function<void(rivl_writer *)> call;
    };
    const setter_case cases[] = {
        {"size 0 x 8", [](rivl_writer *w) { rivl_set_size(w, 0, 8); }},
        {"size 8 x -1", [](rivl_writer *w) { rivl_set_size(w, 8, -1); }},
        {"codec of two characters", [](rivl_writer *w) { rivl_set_codec(w, "MJ"); }},
        {"null codec", [](rivl_writer *w) { rivl_set_codec(w, nullptr); }},
        {"rate 0", [](rivl_writer *w) { rivl_set_framerate(w, 0.0f); }},
        {"rate NaN", [](rivl_writer *w) { rivl_set_framerate(w, NAN); }},
    };
    for (const setter_case &c : cases) {
        scratch_dir dir;
        std::string path = dir / "m.avi";
        rivl_writer *w = rivl_open(path.c_str(), 32, 24, "MJPG", 10, nullptr);
        ASSERT_NE(w, nullptr);
        bytes f = chunk_bytes(0, 8);
        rivl_add_frame(w, f.data(), 8);
        c.call(w);
        EXPECT_EQ(rivl_error(w), EINVAL) << c.name;
        errno = 0;
        EXPECT_EQ(rivl_close(w), -1) << c.name;
        EXPECT_EQ(errno, EINVAL) << c.name;
        avi_file avi = walk_avi(path);
        EXPECT_THAT(avi.errors, IsEmpty()) << c.name;
        EXPECT_EQ(avi.avih[dwWidth], 32) << c.name;
        EXPECT_EQ(avi.avih[dwHeight], 24) << c.name;
        ASSERT_EQ(avi.streams.size(), 1u) << c.name;
        EXPECT_EQ(avi.streams[0].handler, "MJPG") << c.name;
        EXPECT_EQ(avi.streams[0].strh[4], 10) << c.name; // dwRate
    }
}

// A failed chunk is dropped with every later one; the file holds a valid
// movie of the chunks before it and close says -1.
TEST(writer_failures, dropped_chunks_leave_a_valid_movie)
{
    struct drop_case {
        const char *name;
        std::vector<int32_t> lengths;
        const char *kinds; // per chunk: v for a frame, a for audio; upper case: null data
        int64_t segment_size;
        int32_t max_segments;
        size_t chunks_kept;
        int reason; // errno, also rivl_error's before the close
    };
    const drop_case cases[] = {
        {"negative length", {5, -1, 7}, "vvv", DEFAULT_SEGMENT_SIZE, 200, 1, EINVAL},
        {"negative audio length", {8, -8, 8}, "aav", DEFAULT_SEGMENT_SIZE, 200, 1, EINVAL},
        // no data behind a length: a failure, never a read through null
        {"null frame data", {8, 100, 8}, "vVv", DEFAULT_SEGMENT_SIZE, 200, 1, EINVAL},
        {"null audio data", {8, 100, 8}, "aAv", DEFAULT_SEGMENT_SIZE, 200, 1, EINVAL},
        // 2^31 - 1 bytes pad to 2^31, which no size word can hold; nothing is read
        {"chunk of 2 GiB", {5, INT32_MAX, 7}, "vvv", DEFAULT_SEGMENT_SIZE, 200, 1, EFBIG},
        // one byte more than readers take back
        {"frame above the largest", {5, RIVL_MAX_FRAME_SIZE + 1, 7}, "vvv", DEFAULT_SEGMENT_SIZE, 200, 1, EFBIG},
        // 4108 + 16 fits a segment of 4124 bytes; the next frame needs a second one
        {"no segment left", {5, 4, 4}, "vvv", 4124, 1, 1, EFBIG},
    };
    for (const drop_case &c : cases) {
        scratch_dir dir;
        std::string path = dir / "m.avi";
        rivl_writer *w = rivl_open(path.c_str(), 8, 8, "MJPG", 10, &stereo16);
        ASSERT_NE(w, nullptr);
        w->segment_size = c.segment_size;
        w->max_segments = c.max_segments;
        bytes f = chunk_bytes(0, 8);
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            const uint8_t *data = std::isupper(c.kinds[i]) ? nullptr : f.data();
            if (std::tolower(c.kinds[i]) == 'a')
                rivl_add_audio(w, data, c.lengths[i]);
            else
                rivl_add_frame(w, data, c.lengths[i]);
        }
        EXPECT_EQ(rivl_error(w), c.reason) << c.name;
        errno = 0;
        EXPECT_EQ(rivl_close(w), -1) << c.name;
        EXPECT_EQ(errno, c.reason) << c.name << ": " << std::strerror(errno);
        avi_file avi = walk_avi(path);
        EXPECT_THAT(avi.errors, IsEmpty()) << c.name;
        ASSERT_EQ(avi.chunks.size(), c.chunks_kept) << c.name;
        EXPECT_EQ(avi.riffs.size(), 1u) << c.name;
        for (size_t i = 0; i < c.chunks_kept; ++i) {
            bytes sent(f.begin(), f.begin() + c.lengths[i]);
            EXPECT_EQ(avi.chunk_data(avi.chunks[i]), c.kinds[i] == 'a' ? sent : padded(sent)) << c.name;
        }
    }
}

#ifndef _WIN32
// A child after fork() that abandons its copy of the writer writes none of
// what the copy holds; the parent's movie goes on whole.
TEST(writer_fork, abandoned_copy_writes_nothing)
{
    scratch_dir dir;
    std::string path = dir / "m.avi";
    rivl_writer *w = rivl_open(path.c_str(), 8, 8, "MJPG", 10, nullptr);
    ASSERT_NE(w, nullptr);
    bytes f = chunk_bytes(0, 100);
    rivl_add_frame(w, f.data(), 100); // buffered, not yet in the file
    size_t before = read_file(path).size();
    child_result child = run_in_child([w] {
        rivl_abandon(w);
        return 0;
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(read_file(path).size(), before);
    rivl_add_frame(w, f.data(), 100);
    ASSERT_EQ(rivl_close(w), 0);
    avi_file avi = walk_avi(path);
    EXPECT_THAT(avi.errors, IsEmpty());
    EXPECT_EQ(avi.chunks.size(), 2u);
}
#endif

} // namespace
