/*
 * Helpers for the movie tests, which run programs in child processes and judge what they leave
 * behind. The tool's runs share one time bound and hand back exit status and output. A finished
 * movie is held against what independent readers report of it, and an unfinished one is made by
 * killing a command once its output file is large enough.
 */
#include "movie_test.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "readers.h"

// The tool's own time bound: generous, as it repairs movies past 4 GiB.
constexpr unsigned TOOL_TIME_BOUND = 900;

run_result run_tool(const std::vector<std::string> &args)
{
    child_options o;
    o.merge_stderr = true;
    o.time_bound = TOOL_TIME_BOUND;
    child_result r = run_child(RIVLET_TOOL_PROGRAM, args, o);
    return {r.status, r.out};
}

streams_result run_tool_apart(const std::vector<std::string> &args, const std::string &folder)
{
    child_options o;
    o.folder = folder;
    o.time_bound = TOOL_TIME_BOUND;
    child_result r = run_child(RIVLET_TOOL_PROGRAM, args, o);
    return {r.status, r.out, r.err};
}

// Readers that are not installed are skipped, so with none of them nothing is checked. The rate
// must be a fraction such as 25/1, as it is split at the slash below.
void expect_readers_agree(const std::string &path, const scratch_dir &dir, int width, int height, int frames,
                          const std::string &rate)
{
    std::string size = std::to_string(width) + "x" + std::to_string(height);
    std::string count = std::to_string(frames);
    if (have_tool("ffprobe")) {
        EXPECT_EQ(ffprobe_video(path), "mjpeg " + size + " " + rate + " packets=" + count);
    }
    if (have_tool("gst-launch-1.0")) {
        EXPECT_EQ(gstreamer_video(path, dir.path), size + " " + rate + " buffers=" + count);
    }
    if (have_tool("mediainfo")) {
        size_t slash = rate.find('/');
        double fps = std::stod(rate.substr(0, slash)) / std::stod(rate.substr(slash + 1));
        // For example, 100 frames at 30000/1001 last 3336.67 ms, rounded to 3337.
        long long ms = std::llround(frames * 1000.0 / fps);
        run_result r =
            run("mediainfo '--Inform=Video;%FrameCount% %Duration/String5%|%Duration%' " + shell_quote(path));
        std::string out = r.out.substr(0, r.out.find_last_not_of("\r\n") + 1);
        std::string frames_field = out.substr(0, out.find(' '));
        std::string duration = out.substr(out.find('|') + 1);
        EXPECT_EQ(frames_field, count) << out;
        // std::stod throws on an empty string, so a missing duration counts as 0 and shows up as a
        // mismatch.
        EXPECT_NEAR(std::stod(duration.empty() ? "0" : duration), double(ms), 1.0) << out;
    }
}

// Returns true if the file reached the size, false if the command ended first or the polls ran
// out; in that last case it is killed too.
bool kill_when(const std::string &command, const std::string &out, int64_t bytes, int max_wait_ms)
{
    child_options o;
    // The shell may run the command as a child, which killing the shell alone would leave running.
    o.own_group = true;
    o.time_bound = unsigned(max_wait_ms / 1000) + 60;
    bool reached = false;
    o.while_running = [&](child_process &c) {
        for (int waited = 0; waited < max_wait_ms && !reached; ++waited) {
            struct stat st;
            // The file may not exist yet; a failed stat just means another poll. The size is
            // tested before ended(), so a command that finishes with enough written still counts.
            reached = ::stat(out.c_str(), &st) == 0 && st.st_size >= bytes;
            if (!reached && c.ended())
                return;
            if (!reached)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        c.signal(SIGKILL);
    };
    run_child("/bin/sh", {"-c", command}, o);
    return reached;
}

#ifdef RIVLET_PYTHON
// The frames OpenCV's own Motion-JPEG reader counts, through Python in a
// child; -1 where Python has no cv2 (the test then skips, or fails under CI).
int opencv_frames(const std::string &path)
{
    run_result r = run(shell_quote(RIVLET_PYTHON) +
                           " -c 'import sys, cv2\n"
                           "v = cv2.VideoCapture(sys.argv[1], cv2.CAP_OPENCV_MJPEG)\n"
                           "n = 0\n"
                           "while v.isOpened() and v.grab(): n += 1\n"
                           "print(\"frames=%d\" % n)' " +
                           shell_quote(path) + " 2>/dev/null",
                       true);
    size_t at = r.out.rfind("frames="); // after what OpenCV says of the file
    // 7 is the length of "frames=", so "frames=50" gives 50. A failed import of cv2 makes Python
    // exit with a nonzero status, hence -1.
    return r.status == 0 && at != std::string::npos ? std::atoi(r.out.c_str() + at + 7) : -1;
}
#endif
