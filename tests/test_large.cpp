// A real movie of about 4.5 GiB, through the library and through stilvar.
// Labelled "large": leave it out locally with ctest -LE large.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "readers.h"
#include "rivlet.h"
#include "test_util.h"

namespace {

constexpr int FRAMES = 4608; // of 1 MiB each: 4.5 GiB
constexpr size_t FRAME_SIZE = 1 << 20;

bool enough_disk(const std::string &dir)
{
    struct statvfs st;
    return ::statvfs(dir.c_str(), &st) == 0 && double(st.f_bavail) * double(st.f_frsize) >= 6e9;
}

// A real JPEG image, then the frame number and filler after its end marker,
// where decoders do not look: every frame is different.
bytes large_frame(const bytes &jpeg, int i)
{
    bytes f(FRAME_SIZE, 0);
    std::memcpy(f.data(), jpeg.data(), jpeg.size());
    std::memcpy(f.data() + jpeg.size(), &i, sizeof i);
    return f;
}

TEST(large_movie, several_gigabytes_read_completely)
{
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("ffprobe");
    REQUIRE_TOOL("mediainfo");
    REQUIRE_TOOL("gst-discoverer-1.0");
    REQUIRE_TOOL("gst-launch-1.0");
    scratch_dir dir;
    if (!enough_disk(dir.path))
        GTEST_SKIP() << "less than 6 GB free in " << dir.path << "; the 4.5 GiB movie is not written";
    bytes jpeg = read_file(sample_frames()[0]);
    std::string path = dir / "large.avi";

    rivl_writer *w = rivl_open(path.c_str(), 320, 240, "MJPG", 25, nullptr);
    ASSERT_NE(w, nullptr);
    for (int i = 0; i < FRAMES; ++i) {
        bytes f = large_frame(jpeg, i);
        rivl_add_frame(w, f.data(), int32_t(f.size()));
    }
    ASSERT_EQ(rivl_close(w), 0);
    ASSERT_GT(std::filesystem::file_size(path), uintmax_t(4) << 30);

    const std::string n = std::to_string(FRAMES);
    EXPECT_EQ(ffprobe_video(path), "mjpeg 320x240 25/1 packets=" + n);
    EXPECT_EQ(mediainfo_video(path), "frames=" + n + " 320x240 25.000");
    EXPECT_EQ(gstreamer_discover(path), "03:04.320000000 video 320x240 25/1");
    EXPECT_EQ(gstreamer_video(path, dir.path), "320x240 25/1 buffers=" + n);
    // Seeking near the end lands on the right frame's bytes.
    const int target = FRAMES - 8;
    std::string seek_out = dir / "seek.bin";
    run_result seek = run("ffmpeg -v error -ss " + std::to_string(target / 25.0) + " -i " + shell_quote(path) +
                              " -frames:v 1 -c copy -f image2 " + shell_quote(seek_out),
                          true);
    ASSERT_EQ(seek.status, 0) << seek.out;
    bytes found = read_file(seek_out);
    int number = -1;
    if (found.size() >= jpeg.size() + sizeof number)
        std::memcpy(&number, found.data() + jpeg.size(), sizeof number);
    EXPECT_EQ(number, target) << "the seek landed on another frame";
    EXPECT_TRUE(found == large_frame(jpeg, target)) << "the frame's bytes differ";
    std::filesystem::remove(path);

    // The same size through the converter: hard links to one 1 MiB frame.
    std::string frame = dir / "frame.jpg";
    write_file(frame, large_frame(jpeg, 7));
    for (int i = 0; i < FRAMES; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/f%05d.jpg", i);
        ASSERT_EQ(::link(frame.c_str(), (dir.path + name).c_str()), 0);
    }
    run_result r =
        run(shell_quote(STILVAR_PROGRAM) + " " + shell_quote(path) + " " + shell_quote(dir / "f%05d.jpg") + " 25");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ffprobe_video(path), "mjpeg 320x240 25/1 packets=" + n);
    EXPECT_EQ(mediainfo_video(path), "frames=" + n + " 320x240 25.000");
    EXPECT_EQ(gstreamer_video(path, dir.path), "320x240 25/1 buffers=" + n);
}

// The largest frame that FFmpeg reads back is the largest the converter
// takes; one byte more ends the movie before it.
TEST(large_movie, frames_at_the_chunk_limit)
{
    REQUIRE_TOOL("ffprobe");
    scratch_dir dir;
    if (!enough_disk(dir.path))
        GTEST_SKIP() << "less than 6 GB free in " << dir.path << "; the 2 GiB frame is not written";
    const bytes jpeg = read_file(sample_frames()[0]);
    struct case_ {
        int64_t size; // of frame 1: the JPEG, then zeros (a sparse file)
        std::string last_line;
        int status;
        int packets;
    };
    const std::string out = dir / "out.avi";
    const case_ cases[] = {
        {RIVL_MAX_FRAME_SIZE, "Wrote 3 frames of 320x240 at 10 frames per second (0.30 seconds) to " + out, 0, 3},
        {int64_t(RIVL_MAX_FRAME_SIZE) + 1,
         "Frame " + dir / "f1.jpg" + " is too large for one chunk; the movie ends with the 1 frames before it", 1, 1},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.size);
        for (int i = 0; i < 3; ++i)
            write_file(dir / ("f" + std::to_string(i) + ".jpg"), jpeg);
        std::filesystem::resize_file(dir / "f1.jpg", uintmax_t(c.size));
        run_result r =
            run(shell_quote(STILVAR_PROGRAM) + " " + shell_quote(out) + " " + shell_quote(dir / "f%d.jpg") + " 10");
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find("\n" + c.last_line + "\n"), std::string::npos) << r.out;
        run_result probe =
            run("ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 " + shell_quote(out));
        EXPECT_EQ(probe.out, std::to_string(c.packets) + "\n") << "FFmpeg does not read every frame back";
        std::filesystem::remove(out);
    }
}

} // namespace
