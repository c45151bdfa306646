#include "movie_test.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "readers.h"

run_result run_tool(const std::vector<std::string> &args)
{
    std::string command = shell_quote(RIVLET_TOOL_PROGRAM);
    for (const std::string &a : args)
        command += " " + shell_quote(a);
    return run(command, true);
}

streams_result run_tool_apart(const std::vector<std::string> &args, const std::string &folder)
{
    scratch_dir dir;
    std::string command =
        (folder.empty() ? "" : "cd " + shell_quote(folder) + " && ") + shell_quote(RIVLET_TOOL_PROGRAM);
    for (const std::string &a : args)
        command += " " + shell_quote(a);
    run_result r = run(command + " 2>" + shell_quote(dir / "err"));
    bytes err = read_file(dir / "err");
    return {r.status, r.out, std::string(err.begin(), err.end())};
}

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
        long long ms = std::llround(frames * 1000.0 / fps);
        run_result r =
            run("mediainfo '--Inform=Video;%FrameCount% %Duration/String5%|%Duration%' " + shell_quote(path));
        std::string out = r.out.substr(0, r.out.find_last_not_of("\r\n") + 1);
        std::string frames_field = out.substr(0, out.find(' '));
        std::string duration = out.substr(out.find('|') + 1);
        EXPECT_EQ(frames_field, count) << out;
        EXPECT_NEAR(std::stod(duration.empty() ? "0" : duration), double(ms), 1.0) << out;
    }
}

bool kill_when(const std::string &command, const std::string &out, int64_t bytes, int max_wait_ms)
{
    pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        exec_program("/bin/sh", {"-c", command});
    }
    ::setpgid(child, child);
    bool reached = false;
    for (int waited = 0; waited < max_wait_ms && !reached; ++waited) {
        struct stat st;
        reached = ::stat(out.c_str(), &st) == 0 && st.st_size >= bytes;
        int status;
        if (!reached && ::waitpid(child, &status, WNOHANG) == child)
            return false;
        if (!reached)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(-child, SIGKILL);
    int status;
    ::waitpid(child, &status, 0);
    return reached;
}
