// Helpers of the rivlet tool's tests: running the tool, and the readers'
// view of a movie it wrote.
#ifndef RIVLET_MOVIE_TEST_H
#define RIVLET_MOVIE_TEST_H

#include <string>
#include <vector>

#include "test_util.h"

// Runs the rivlet tool with args; standard output and error together.
run_result run_tool(const std::vector<std::string> &args);

// FFmpeg, GStreamer and MediaInfo each read the movie with this size, rate
// ("30000/1001") and frame count, and MediaInfo its length.
void expect_readers_agree(const std::string &path, const scratch_dir &dir, int width, int height, int frames,
                          const std::string &rate);

#endif
