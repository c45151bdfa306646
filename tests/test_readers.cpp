// Files written through the library, read back by real readers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

    run_result probe = run("ffprobe -v error -count_packets -select_streams v:0 -show_entries "
                           "stream=codec_name,width,height,r_frame_rate,nb_read_packets -of default=nw=1 " +
                           shell_quote(path));
    ASSERT_EQ(probe.status, 0) << probe.out;
    EXPECT_EQ(probe.out, "codec_name=mjpeg\nwidth=320\nheight=240\nr_frame_rate=10/1\nnb_read_packets=" +
                             std::to_string(frames.size()) + "\n");

    run_result copy = run("ffmpeg -v error -i " + shell_quote(path) + " -c copy -f image2 " +
                              shell_quote(dir / "p%03d.bin"), true);
    ASSERT_EQ(copy.status, 0) << copy.out;
    for (size_t i = 0; i < frames.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "p%03zu.bin", i + 1);
        EXPECT_EQ(read_file(dir / name), padded(read_file(frames[i]))) << "packet " << i;
    }
}

} // namespace
