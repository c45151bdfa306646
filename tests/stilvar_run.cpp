/*
 * Prepares numbered JPEG frames in a directory, records what a directory's frames hold, and runs
 * the converter as a child process under chosen faults. Resource limits and environment variables
 * are fixed before the child starts; a callback then stops and resumes it at chosen moments while
 * it runs. Snapshots taken before and after a run can be compared directly, since they are maps
 * keyed by file name.
 */
#include "stilvar_run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

std::map<std::string, bytes> snapshot(const std::string &dir)
{
    std::map<std::string, bytes> files;
    for (const auto &e : fs::directory_iterator(dir)) {
        if (!e.is_regular_file() || e.path().extension() != ".jpg")
            continue;
        std::string name = e.path().filename().string();
        struct stat st;
        ::stat(e.path().c_str(), &st);
        // Size and time stand in for the content here, so a 600 MiB file becomes a short text such
        // as "629145600 1700000000.5".
        if (st.st_size > 16 * 1024 * 1024) {
            std::string id = std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                             std::to_string(st.st_mtim.tv_nsec);
            files[name] = bytes(id.begin(), id.end());
        } else {
            files[name] = read_file(e.path().string());
        }
    }
    return files;
}

void copy_samples(const std::string &dir, int count)
{
    const std::vector<std::string> samples = sample_frames();
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/f%04d.jpg", i);
        // Wraps around the samples: with 3 of them, frame 4 is a copy of sample 1.
        write_file(dir + name, read_file(samples[size_t(i) % samples.size()]));
    }
}

void link_frames(const std::string &dir, int count)
{
    const std::string first = sample_frames()[0];
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/f%04d.jpg", i);
        // A hard link needs dir on the samples' file system and a name not yet taken. A failure
        // returns from this function only, so the caller goes on unless it checks for it.
        ASSERT_EQ(::link(first.c_str(), (dir + name).c_str()), 0);
    }
}

spawn_result spawn_stilvar(const std::vector<std::string> &args, const std::string &log, const spawn_options &options)
{
    child_options o;
    o.out_file = log;
    o.err_file = log + ".err";
    o.default_signals = {SIGXFSZ}; // the converter must ignore it itself
    if (options.file_size_limit != RLIM_INFINITY)
        o.limits.emplace_back(RLIMIT_FSIZE, options.file_size_limit);
    if (options.open_files != RLIM_INFINITY)
        o.limits.emplace_back(RLIMIT_NOFILE, options.open_files);
    // held_files and denied_lookup don't load the shim by themselves; they count only beside one
    // of these four.
    if (!options.failing_read.empty() || !options.stop_at.empty() || !options.denied.empty() ||
        !options.emfile_log.empty()) {
        o.env = {{"LD_PRELOAD", FAULT_SHIM},
                 {"RIVLET_TEST_READ_ERROR", options.failing_read},
                 {"RIVLET_TEST_STOP_AT", options.stop_at},
                 {"RIVLET_TEST_DENY", options.denied},
                 {"RIVLET_TEST_HOLD_FILES", std::to_string(options.held_files)},
                 {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
        if (options.denied_lookup)
            o.env.emplace_back("RIVLET_TEST_DENY_LOOKUP", "1");
        if (!options.emfile_log.empty())
            o.env.emplace_back("RIVLET_TEST_EMFILE_LOG", options.emfile_log);
    }
    // Must come before stilvar_program reads o.env below; the settings are added with or without
    // the shim.
    o.env.insert(o.env.end(), options.settings.begin(), options.settings.end());
    o.time_bound = 60;
    o.while_running = [&](child_process &c) {
        if (options.while_converting) {
            // Sleeps 200000 times 20 microseconds, at least 4 s, before giving up; the stop
            // follows either way.
            for (int i = 0; i < 200000 && !file_exists(options.watch); ++i)
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            c.signal(SIGSTOP);
            options.while_converting();
            c.signal(SIGCONT);
        }
        if (!options.stop_at.empty() && c.wait_stopped()) { // else it never opened that frame
            if (options.while_stopped)
                options.while_stopped();
            // Sent before SIGCONT, so a catchable signal is already pending when the converter
            // resumes.
            if (options.signal_when_stopped != 0)
                c.signal(options.signal_when_stopped);
            c.signal(SIGCONT);
        }
    };
    return run_child(stilvar_program(o.env), args, o);
}
