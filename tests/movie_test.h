// Helpers of the rivlet tool's tests: running the tool, and the readers'
// view of a movie it wrote.
#ifndef RIVLET_MOVIE_TEST_H
#define RIVLET_MOVIE_TEST_H

#include <cstdint>
#include <string>
#include <vector>

#include "test_util.h"

// Runs the rivlet tool with args; standard output and error together.
run_result run_tool(const std::vector<std::string> &args);

// Runs the rivlet tool with args, in folder when one is given; standard
// output and error apart.
struct streams_result {
    int status;
    std::string out, err;
};
streams_result run_tool_apart(const std::vector<std::string> &args, const std::string &folder = "");

// FFmpeg, GStreamer and MediaInfo each read the movie with this size, rate
// ("30000/1001") and frame count, and MediaInfo its length.
void expect_readers_agree(const std::string &path, const scratch_dir &dir, int width, int height, int frames,
                          const std::string &rate);

// Runs the shell command in a process group of its own and kills the group
// (SIGKILL) once out has reached bytes; false when the command ended before
// that or max_wait_ms passed first.
bool kill_when(const std::string &command, const std::string &out, int64_t bytes, int max_wait_ms = 60000);

// The frames OpenCV's own Motion-JPEG reader counts, through Python in a
// child; -1 where Python has no cv2. For tests built with RIVLET_PYTHON.
int opencv_frames(const std::string &path);

#endif
