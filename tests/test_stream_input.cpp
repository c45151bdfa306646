// Recording a live Motion-JPEG stream: the program with `-` as its pattern,
// its standard input fed from a pipe by the test, in pieces and with pauses
// where a row asks for them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

#include "readers.h"
#include "riff_walker.h"
#include "test_util.h"

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

bytes fixture(const char *name)
{
    return read_file(std::string(RIVLET_STREAM_DATA) + "/" + name);
}

bytes text(const std::string &t)
{
    return bytes(t.begin(), t.end());
}

bytes join(const std::vector<bytes> &parts)
{
    bytes all;
    for (const bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// What one part of a multipart/x-mixed-replace body holds, as an IP camera
// sends it and curl passes it on.
bytes part(const bytes &jpeg)
{
    return join({text("--myboundary\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) +
                      "\r\n\r\n"),
                 jpeg, text("\r\n")});
}

struct feed {
    std::vector<bytes> pieces; // written in turn
    int pause_ms = 0;          // before each piece but the first
    int signal = 0;            // sent once every piece is written and the images are in
};

struct fed_run {
    int status = -1; // exit status, or -1
    int signal = 0;  // the signal that ended it
    std::string out;
};

// Runs the converter with args, standard output in log, standard input a
// pipe that receives the feed. An alarm of 60 s ends a run that hangs.
fed_run run_fed(const std::vector<std::string> &args, const feed &f, const std::string &log)
{
    child_options o;
    o.input_pipe = true;
    o.out_file = log;
    o.time_bound = 60;
    o.while_running = [&](child_process &c) {
        ::signal(SIGPIPE, SIG_IGN);
        for (size_t i = 0; i < f.pieces.size(); ++i) {
            if (i > 0 && f.pause_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(f.pause_ms));
            const bytes &p = f.pieces[i];
            if (!p.empty() && ::write(c.input(), p.data(), p.size()) != ssize_t(p.size()))
                break;
        }
        if (f.signal != 0) {
            // the stream stays open: the images given must be in before the signal
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            c.signal(f.signal);
        }
    };
    child_result r = run_child(STILVAR_PROGRAM, args, o);
    return {r.status, r.signal, r.out};
}

// Pieces of at most n bytes.
std::vector<bytes> in_pieces(const bytes &all, size_t n)
{
    std::vector<bytes> pieces;
    for (size_t at = 0; at < all.size(); at += n)
        pieces.emplace_back(all.begin() + long(at), all.begin() + long(std::min(all.size(), at + n)));
    return pieces;
}

TEST(stilvar_stream, images_from_standard_input)
{
    const bytes baseline = fixture("baseline.jpg"), progressive = fixture("progressive.jpg"),
                exif = fixture("exif.jpg"), restart = fixture("restart.jpg"), fill = fixture("fill.jpg");
    const bytes all_kinds = join({baseline, progressive, exif, restart, fill});
    bytes cut = baseline;
    cut.resize(cut.size() / 2);
    struct case_ {
        const char *name;
        feed input;
        std::vector<bytes> images; // the movie's frames; none: no movie
        std::string tail;          // the end of what is printed
        int status;
    };
    const std::string wrote = "Wrote 5 frames of 48x32 at 25 frames per second (0.20 seconds) to DIR/out.avi\n";
    const case_ cases[] = {
        {"images of every kind", {{all_kinds}}, {baseline, progressive, exif, restart, fill}, wrote, 0},
        {"a multipart body",
         {{join(
             {part(baseline), part(progressive), part(exif), part(restart), part(fill), text("--myboundary--\r\n")})}},
         {baseline, progressive, exif, restart, fill},
         wrote,
         0},
        {"garbage between images",
         {{join({text("HTTP junk\n"), baseline, bytes(300, 0xFF), text("x\r\n"), progressive, bytes(7, 0), exif,
                 text("\xFF\xD8 stray"), restart, fill, text("trailing")})}},
         {baseline, progressive, exif, restart, fill},
         wrote,
         0},
        {"an image broken off by the next SOI",
         {{join({baseline, cut, progressive})}},
         {baseline, progressive},
         "Image 2 of the stream is incomplete; " + std::to_string(cut.size()) +
             " bytes dropped\n"
             "Wrote 2 frames of 48x32 at 25 frames per second (0.08 seconds) to DIR/out.avi\n",
         0},
        {"the last image cut short",
         {{join({baseline, progressive, cut})}},
         {baseline, progressive},
         "The last image is incomplete; " + std::to_string(cut.size()) +
             " bytes dropped\n"
             "Wrote 2 frames of 48x32 at 25 frames per second (0.08 seconds) to DIR/out.avi\n",
         0},
        {"one image",
         {{baseline}},
         {baseline},
         "Wrote 1 frames of 48x32 at 25 frames per second (0.04 seconds) to DIR/out.avi\n",
         0},
        {"empty input", {{}}, {}, "No image in standard input\n", 1},
        {"no image at all", {{text("just some text\r\n")}}, {}, "No image in standard input\n", 1},
        // the same images however the pipe delivers them
        {"a slow writer", {in_pieces(all_kinds, 997), 2}, {baseline, progressive, exif, restart, fill}, wrote, 0},
        {"single bytes",
         {in_pieces(join({baseline, progressive}), 1)},
         {baseline, progressive},
         "Wrote 2 frames of 48x32 at 25 frames per second (0.08 seconds) to DIR/out.avi\n",
         0},
    };
    for (const case_ &c : cases) {
        scratch_dir dir;
        fed_run r = run_fed({dir / "out.avi", "-", "25"}, c.input, dir / "log.txt");
        std::string tail = std::regex_replace(c.tail, std::regex("DIR"), dir.path);
        EXPECT_THAT(r.out, EndsWith(tail)) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Found "))) << c.name << ": a count that a stream cannot know";
        if (c.images.empty()) {
            EXPECT_FALSE(file_exists(dir / "out.avi")) << c.name << ": a movie was left";
            continue;
        }
        avi_file avi = walk_avi(dir / "out.avi");
        EXPECT_THAT(avi.errors, IsEmpty()) << c.name;
        ASSERT_EQ(avi.chunks.size(), c.images.size()) << c.name;
        for (size_t i = 0; i < c.images.size(); ++i)
            EXPECT_TRUE(avi.chunk_data(avi.chunks[i]) == padded(c.images[i])) << c.name << ": frame " << i;
    }
}

// --frames ends a recording at the count of frames the movie took, each
// image counted once as it is added, and the closing line tells that count.
TEST(stilvar_stream, frames_bound_the_recording)
{
    const bytes baseline = fixture("baseline.jpg"), progressive = fixture("progressive.jpg"),
                exif = fixture("exif.jpg"), restart = fixture("restart.jpg"), fill = fixture("fill.jpg");
    const bytes all_kinds = join({baseline, progressive, exif, restart, fill});
    struct case_ {
        const char *frames;
        std::vector<bytes> images;
    };
    const case_ cases[] = {
        {"1", {baseline}},
        {"3", {baseline, progressive, exif}},
        {"5", {baseline, progressive, exif, restart, fill}},
        {"9", {baseline, progressive, exif, restart, fill}},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(std::string("--frames ") + c.frames);
        scratch_dir dir;
        fed_run r = run_fed({"--frames", c.frames, dir / "out.avi", "-", "25"}, {{all_kinds}}, dir / "log.txt");
        EXPECT_EQ(r.status, 0) << r.out;
        char closing[512];
        std::snprintf(closing, sizeof closing,
                      "Wrote %zu frames of 48x32 at 25 frames per second (%.2f seconds) to %s\n", c.images.size(),
                      double(c.images.size()) / 25, (dir / "out.avi").c_str());
        EXPECT_THAT(r.out, EndsWith(closing));
        avi_file avi = walk_avi(dir / "out.avi");
        EXPECT_THAT(avi.errors, IsEmpty());
        ASSERT_EQ(avi.chunks.size(), c.images.size());
        for (size_t i = 0; i < c.images.size(); ++i)
            EXPECT_TRUE(avi.chunk_data(avi.chunks[i]) == padded(c.images[i])) << "frame " << i;
    }
}

TEST(stilvar_stream, read_back_by_the_readers)
{
    REQUIRE_TOOL("ffprobe");
    REQUIRE_TOOL("gst-launch-1.0");
    scratch_dir dir;
    std::vector<bytes> frames;
    for (const std::string &f : sample_frames())
        frames.push_back(read_file(f));
    fed_run r = run_fed({dir / "out.avi", "-", "10"}, {{join(frames)}}, dir / "log.txt");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ffprobe_video(dir / "out.avi"), "mjpeg 320x240 10/1 packets=" + std::to_string(frames.size()));
    EXPECT_EQ(gstreamer_video(dir / "out.avi", dir.path), "320x240 10/1 buffers=" + std::to_string(frames.size()));
    std::vector<bytes> packets = ffmpeg_video_packets(dir / "out.avi", dir.path);
    ASSERT_EQ(packets.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_TRUE(packets[i] == padded(frames[i])) << "packet " << i;
}

// --clock: five images a frame time apart, a pause of ten frame times, then
// a burst of five: the pause is held as empty frames, the burst's images
// after its first are dropped, and the movie is as long as the recording.
TEST(stilvar_stream, wall_clock_timing)
{
    const bytes image = fixture("baseline.jpg");
    feed f;
    for (int i = 0; i < 5; ++i)
        f.pieces.push_back(image);
    f.pieces.push_back(join({image, image, image, image, image}));
    f.pause_ms = 100; // at 10 frames per second
    scratch_dir dir;
    // the pause: a sixth piece after ten frame times of nothing
    feed paused = f;
    paused.pieces.pop_back();
    paused.pieces.push_back({});
    for (int i = 0; i < 9; ++i)
        paused.pieces.push_back({});
    paused.pieces.push_back(f.pieces.back());
    auto began = std::chrono::steady_clock::now();
    fed_run r = run_fed({"--clock", dir / "out.avi", "-", "10"}, paused, dir / "log.txt");
    double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ASSERT_EQ(r.status, 0) << r.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        r.out, m, std::regex("Wrote ([0-9]+) frames .* \\(([0-9]+) empty frames, ([0-9]+) images dropped\\)\n$")))
        << r.out;
    int frames = std::stoi(m[1]), empty = std::stoi(m[2]), dropped = std::stoi(m[3]);
    EXPECT_EQ(dropped, 4) << "the burst's images after the first take no frame time";
    EXPECT_EQ(frames, 6 + empty);
    EXPECT_NEAR(frames, recorded * 10, 1.5) << "the movie is not as long as the recording";
    avi_file avi = walk_avi(dir / "out.avi");
    EXPECT_THAT(avi.errors, IsEmpty());
    ASSERT_EQ(avi.chunks.size(), size_t(frames));
    for (size_t i = 0; i < avi.chunks.size(); ++i) {
        bool held = i >= 5 && i + 1 < avi.chunks.size();
        EXPECT_EQ(avi.chunk_data(avi.chunks[i]).empty(), held) << "frame " << i;
    }
}

// Ctrl-C ends a recording as the end of the stream does; SIGTERM as it ends
// a conversion of files.
TEST(stilvar_stream, interrupted_while_the_stream_is_open)
{
    const bytes image = fixture("baseline.jpg");
    struct case_ {
        int signal;
        std::string tail;
        int status, ended_by;
    };
    const case_ cases[] = {
        {SIGINT, "Wrote 3 frames of 48x32 at 25 frames per second (0.12 seconds) to DIR/out.avi\n", 0, 0},
        {SIGTERM, "Interrupted: DIR/out.avi holds the first 3 frames\n", -1, SIGTERM},
    };
    for (const case_ &c : cases) {
        scratch_dir dir;
        feed f{{join({image, image, image})}, 0, c.signal};
        fed_run r = run_fed({dir / "out.avi", "-", "25"}, f, dir / "log.txt");
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(r.signal, c.ended_by);
        EXPECT_THAT(r.out, EndsWith(std::regex_replace(c.tail, std::regex("DIR"), dir.path)));
        avi_file avi = walk_avi(dir / "out.avi");
        EXPECT_THAT(avi.errors, IsEmpty());
        EXPECT_EQ(avi.chunks.size(), 3u);
        EXPECT_EQ(avi.avih[4], 3) << "the header was not completed";
    }
}

// A recording over an old movie removes it and makes a new file, so that a
// program still reading the old one reads it whole; a symbolic link is
// written in place, through the link.
TEST(stilvar_stream, recording_over_an_old_movie)
{
    const bytes image = fixture("baseline.jpg");
    for (bool link : {false, true}) {
        SCOPED_TRACE(link ? "a symbolic link" : "the old movie");
        scratch_dir dir;
        const bytes old = join({text("RIFF"), bytes(4, 0), text("AVI "), bytes(500, 0x33)});
        write_file(dir / "movie.avi", old);
        int reader = ::open((dir / "movie.avi").c_str(), O_RDONLY);
        ASSERT_GE(reader, 0);
        std::string out = dir / "movie.avi";
        if (link) {
            ASSERT_EQ(::symlink("movie.avi", (dir / "link.avi").c_str()), 0);
            out = dir / "link.avi";
        }
        fed_run r = run_fed({out, "-", "25"}, feed{{join({image, image})}, 0, 0}, dir / "log.txt");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(walk_avi(dir / "movie.avi").chunks.size(), 2u);
        bytes seen(old.size() + 1);
        ssize_t n = ::pread(reader, seen.data(), seen.size(), 0);
        ::close(reader);
        seen.resize(size_t(std::max<ssize_t>(n, 0)));
        if (link)
            EXPECT_FALSE(seen == old) << "not written in place";
        else
            EXPECT_TRUE(seen == old) << "the old file was written over, not removed";
        EXPECT_FALSE(file_exists(dir / ".movie.avi.partial"));
    }
}

} // namespace
