// Files written through the library, read back by real readers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "readers.h"
#include "riff_walker.h"
#include "rivlet.h"
#include "rivlet_internal.h"
#include "test_util.h"

// The library's internals, which these tests look into.
using namespace rivlet::detail;

namespace {

TEST(readers, ffprobe_reads_every_frame_intact)
{
    REQUIRE_TOOL("ffprobe");
    REQUIRE_TOOL("ffmpeg");
    scratch_dir dir;
    std::string path = dir / "m.avi";
    std::vector<std::string> frames = sample_frames();
    ASSERT_GE(frames.size(), 10u);
    rivl_writer *w = rivl_open(path.c_str(), 320, 240, "MJPG", 10, nullptr);
    ASSERT_NE(w, nullptr);
    for (const std::string &name : frames) {
        bytes f = read_file(name);
        rivl_add_frame(w, f.data(), int32_t(f.size()));
    }
    ASSERT_EQ(rivl_close(w), 0);
    EXPECT_THAT(walk_avi(path).errors, ::testing::IsEmpty());

    EXPECT_EQ(ffprobe_video(path), "mjpeg 320x240 10/1 packets=" + std::to_string(frames.size()));
    std::vector<bytes> packets = ffmpeg_video_packets(path, dir.path);
    ASSERT_EQ(packets.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(packets[i], padded(read_file(frames[i]))) << "packet " << i;
}

// A movie of ten pictures, a gap of twenty empty frames (frames 10 to 29, as
// --gaps hold writes them) and ten more pictures, at 10 frames a second, in
// one segment and in several: a key-unit seek to 2 s, inside the gap, lands
// on the last picture before it (frame 9), in GStreamer (whose demuxer
// trusts the index's key-frame flags) and in FFmpeg; MediaInfo counts every
// frame.
TEST(readers, seek_into_a_gap_lands_on_the_picture_before)
{
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("mediainfo");
    if (run("/usr/bin/python3 -c 'import gi; gi.require_version(\"Gst\", \"1.0\")'").status != 0) {
        if (under_ci())
            FAIL() << "GStreamer's Python bindings (python3-gi, gir1.2-gstreamer-1.0) are required under CI";
        GTEST_SKIP() << "GStreamer's Python bindings are not installed; skipping this reader check";
    }
    std::vector<std::string> names = sample_frames();
    ASSERT_GE(names.size(), 20u);
    for (int64_t segment_size : {DEFAULT_SEGMENT_SIZE, int64_t(30000)}) {
        const std::string name = segment_size == DEFAULT_SEGMENT_SIZE ? "one segment" : "several segments";
        scratch_dir dir;
        std::string path = dir / "m.avi";
        rivl_writer *w = rivl_open(path.c_str(), 320, 240, "MJPG", 10, nullptr);
        ASSERT_NE(w, nullptr);
        w->segment_size = segment_size;
        std::vector<bytes> pictures;
        for (int n = 0; n < 40; ++n) {
            if (n >= 10 && n < 30) {
                rivl_add_frame(w, nullptr, 0);
                continue;
            }
            pictures.push_back(read_file(names[pictures.size()]));
            rivl_add_frame(w, pictures.back().data(), int32_t(pictures.back().size()));
        }
        ASSERT_EQ(rivl_close(w), 0);
        avi_file avi = walk_avi(path); // the flags of idx1 and of the standard indexes
        EXPECT_THAT(avi.errors, ::testing::IsEmpty()) << name;
        EXPECT_EQ(avi.riffs.size() > 1, segment_size != DEFAULT_SEGMENT_SIZE) << name;

        std::string gst = dir / "gst.bin";
        run_result seek = run("timeout -k 10 120 /usr/bin/python3 " + shell_quote(GST_SEEK_SCRIPT) + " " +
                                  shell_quote(path) + " 2.0 " + shell_quote(gst),
                              true);
        ASSERT_EQ(seek.status, 0) << name << ": " << seek.out;
        EXPECT_EQ(read_file(gst), padded(pictures[9])) << name << ": GStreamer's seek did not land on frame 9";

        ASSERT_EQ(run("ffmpeg -v error -ss 2.0 -i " + shell_quote(path) + " -map 0:v -c copy -frames:v 1 -f image2 " +
                      shell_quote(dir / "ff.bin"))
                      .status,
                  0)
            << name;
        EXPECT_EQ(read_file(dir / "ff.bin"), padded(pictures[9])) << name << ": FFmpeg's seek";
        EXPECT_EQ(mediainfo_video(path), "frames=40 320x240 10.000") << name;
    }
}

} // namespace
