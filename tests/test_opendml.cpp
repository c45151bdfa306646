// Movies of several RIFF segments (OpenDML), crossed with a small segment size.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "readers.h"
#include "riff_walker.h"
#include "rivlet.h"
#include "rivlet_internal.h"
#include "test_util.h"

using ::testing::IsEmpty;

namespace {

struct movie {
    std::vector<bytes> frames;
    bytes pcm;
};

// The sample frames, each followed by a tenth of a second of sound when
// with_audio; segment_size 0 keeps the default.
movie write_sample_movie(const std::string &path, int64_t segment_size, bool with_audio)
{
    movie m;
    rivl_writer *w = rivl_open(path.c_str(), 320, 240, "MJPG", 10, with_audio ? &stereo16 : nullptr);
    EXPECT_NE(w, nullptr);
    if (segment_size > 0)
        w->segment_size = segment_size;
    std::vector<std::string> names = sample_frames();
    for (size_t i = 0; i < names.size(); ++i) {
        m.frames.push_back(read_file(names[i]));
        rivl_add_frame(w, m.frames.back().data(), int32_t(m.frames.back().size()));
        if (with_audio) {
            bytes a(4410 * 4);
            for (size_t j = 0; j < a.size(); ++j)
                a[j] = uint8_t((i * 7 + j * 13) % 256);
            rivl_add_audio(w, a.data(), int32_t(a.size()));
            m.pcm.insert(m.pcm.end(), a.begin(), a.end());
        }
    }
    EXPECT_EQ(rivl_close(w), 0);
    return m;
}

TEST(opendml, segments_and_their_indexes)
{
    for (bool with_audio : {false, true}) {
        scratch_dir dir;
        std::string path = dir / "m.avi";
        movie m = write_sample_movie(path, 20000, with_audio);
        avi_file avi = walk_avi(path);
        EXPECT_THAT(avi.errors, IsEmpty()) << "audio " << with_audio;
        EXPECT_GT(avi.riffs.size(), 5u) << "audio " << with_audio;
        for (const avi_chunk &riff : avi.riffs)
            EXPECT_LE(riff.size, 20000u + 1000u) << "a segment far past its size";
        EXPECT_EQ(avi.count("00dc"), int(m.frames.size()));
        EXPECT_EQ(avi.std_indexes.size(), avi.riffs.size() * (with_audio ? 2 : 1));
        // the main header counts the first segment; the stream and dmlh all frames
        EXPECT_LT(avi.avih[dwTotalFrames], int32_t(m.frames.size()));
        EXPECT_EQ(avi.streams.at(0).strh[6], int32_t(m.frames.size()));
        EXPECT_EQ(avi.dmlh_frames, int64_t(m.frames.size()));
    }
}

TEST(opendml, readers_see_every_frame_of_every_segment)
{
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("ffprobe");
    REQUIRE_TOOL("gst-launch-1.0");
    REQUIRE_TOOL("mediainfo");
    for (bool with_audio : {false, true}) {
        scratch_dir dir;
        std::string path = dir / "m.avi";
        movie m = write_sample_movie(path, 20000, with_audio);
        std::string n = std::to_string(m.frames.size());
        EXPECT_EQ(ffprobe_video(path), "mjpeg 320x240 10/1 packets=" + n) << "audio " << with_audio;
        EXPECT_EQ(gstreamer_video(path, dir.path), "320x240 10/1 buffers=" + n) << "audio " << with_audio;
        EXPECT_EQ(mediainfo_video(path), "frames=" + n + " 320x240 10.000") << "audio " << with_audio;
        std::vector<bytes> packets = ffmpeg_video_packets(path, dir.path);
        ASSERT_EQ(packets.size(), m.frames.size());
        for (size_t i = 0; i < packets.size(); ++i)
            EXPECT_EQ(packets[i], padded(m.frames[i])) << "packet " << i;
        if (with_audio) {
            std::string raw = dir / "a.raw";
            ASSERT_EQ(run("ffmpeg -v error -i " + shell_quote(path) + " -map 0:a -c copy -f s16le " +
                          shell_quote(raw)).status, 0);
            EXPECT_EQ(read_file(raw), m.pcm);
        }
    }
}

// Where the last chunk ends exactly at or one byte below the segment size,
// the file is the plain one byte for byte; a byte less starts a segment.
TEST(opendml, threshold_is_exact)
{
    scratch_dir dir;
    std::string plain_path = dir / "plain.avi";
    write_sample_movie(plain_path, 0, false);
    avi_file plain = walk_avi(plain_path);
    const avi_chunk &last = plain.chunks.back();
    int64_t end = last.offset + 8 + last.size; // counted from the RIFF code at 0
    struct case_ {
        const char *name;
        int64_t segment_size;
        size_t riffs;
    };
    const case_ cases[] = {
        {"one byte below", end + 1, 1},
        {"exactly at", end, 1},
        {"one byte past", end - 1, 2},
    };
    for (const case_ &c : cases) {
        std::string path = dir / "m.avi";
        write_sample_movie(path, c.segment_size, false);
        avi_file avi = walk_avi(path);
        EXPECT_THAT(avi.errors, IsEmpty()) << c.name;
        EXPECT_EQ(avi.riffs.size(), c.riffs) << c.name;
        if (c.riffs == 1) {
            EXPECT_EQ(avi.data, plain.data) << c.name;
        }
    }
}

// The header region indexes a limited number of segments; the chunk that
// needs one more is dropped, and the file stays complete and readable.
TEST(opendml, chunk_past_the_last_segment_fails)
{
    struct case_ {
        const char *name;
        bool with_audio;
        size_t segments;
    };
    const case_ cases[] = {{"video only", false, 223}, {"with audio", true, 107}};
    for (const case_ &c : cases) {
        scratch_dir dir;
        std::string path = dir / "m.avi";
        rivl_writer *w = rivl_open(path.c_str(), 64, 48, "MJPG", 10, c.with_audio ? &stereo16 : nullptr);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->max_segments, int32_t(c.segments)) << c.name;
        w->segment_size = 300; // every chunk gets a segment of its own
        bytes f = read_file(sample_frames()[0]);
        for (int i = 0; i < 300; ++i) {
            rivl_add_frame(w, f.data(), int32_t(f.size()));
            if (c.with_audio)
                rivl_add_audio(w, f.data(), 40);
        }
        EXPECT_EQ(rivl_close(w), -1) << c.name;
        avi_file avi = walk_avi(path);
        EXPECT_THAT(avi.errors, IsEmpty()) << c.name;
        EXPECT_EQ(avi.riffs.size(), c.segments) << c.name;
        if (have_tool("ffprobe") || under_ci()) {
            REQUIRE_TOOL("ffprobe");
            EXPECT_EQ(ffprobe_video(path), "mjpeg 320x240 10/1 packets=" + std::to_string(avi.count("00dc")))
                << c.name;
        }
    }
}

} // namespace
