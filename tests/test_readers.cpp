// Files written through the library, read back by real readers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "readers.h"
#include "riff_walker.h"
#include "rivlet.h"
#include "test_util.h"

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

} // namespace
