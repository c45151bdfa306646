// Helpers of the converter's fault tests: frames to convert, what they hold,
// and a run of the converter with faults set up around it.
#ifndef RIVLET_STILVAR_RUN_H
#define RIVLET_STILVAR_RUN_H

#include <sys/resource.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "test_util.h"

constexpr int ABSENT = -1; // no output file expected

// The frames' contents; a file of more than 16 MiB (a sparse one) by its size
// and modification time, so that it is never read whole.
std::map<std::string, bytes> snapshot(const std::string &dir);

// Frames f0000.jpg ... in dir, copied from the sample frames in turn.
void copy_samples(const std::string &dir, int count);

// Hard links f0000.jpg ... to the first sample frame: many frames, little disk.
void link_frames(const std::string &dir, int count);

struct spawn_options {
    rlim_t file_size_limit = RLIM_INFINITY;
    // Run once the output exists, with the converter stopped.
    std::function<void()> while_converting;
    std::string watch;
    std::string failing_read; // a frame whose reads fail part way
    rlim_t open_files = RLIM_INFINITY;
    // Run with the converter stopped once it has opened the frame stop_at.
    std::string stop_at;
    std::function<void()> while_stopped;
    int signal_when_stopped = 0; // sent to the converter stopped at stop_at
    std::string denied;          // a frame that may not be opened
    bool denied_lookup = false;  //   nor looked up
    int held_files = 0;          // descriptors the shim holds open from the start
    std::string emfile_log;      // where the shim writes how many opens failed with EMFILE
    // Settings of the converter's test build (STILVAR_TEST_...), which then runs.
    std::vector<std::pair<std::string, std::string>> settings{};
};

using spawn_result = child_result;

// Runs the converter with standard output in log and standard error in
// log.err; the preloaded shim makes the faults that options ask for. An
// alarm of 60 s ends a run that hangs.
spawn_result spawn_stilvar(const std::vector<std::string> &args, const std::string &log, const spawn_options &options);

#endif
