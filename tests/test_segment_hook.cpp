// The recording's work beside its loop: the program run for each closed
// segment, and the sync thread.
#include "recording.h"
#include "recording_sys.h"
#include "test_util.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace rivlet::recording;
using namespace std::chrono_literals;

namespace {

// A shell script at path (the hook runs it without a shell of its own).
void write_script(const std::string &path, const std::string &body)
{
    std::string text = "#!/bin/sh\n" + body + "\n";
    write_file(path, bytes(text.begin(), text.end()));
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

std::vector<std::string> lines_of(const std::string &path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Waits, with a bound, until a file exists.
bool appears(const std::string &path)
{
    for (int i = 0; i < 2000 && !file_exists(path); ++i)
        std::this_thread::sleep_for(5ms);
    return file_exists(path);
}

// Runs in the given folder for the test, then back.
struct working_folder {
    explicit working_folder(const std::string &path)
    {
        char here[4096];
        if (getcwd(here, sizeof here))
            old = here;
        EXPECT_EQ(chdir(path.c_str()), 0);
    }
    ~working_folder() { EXPECT_EQ(chdir(old.c_str()), 0); }
    std::string old;
};

} // namespace

// ---- The program for each closed segment --------------------------------

struct hook_row {
    const char *what;
    const char *body; // the script's text, after the line that logs $# and $1; "" for no script
    const char *line; // what the one line of each segment begins with, "" for none
};

class SegmentHook : public ::testing::TestWithParam<hook_row> {};

TEST_P(SegmentHook, EachPathAloneAndInOrderWithoutAShell)
{
    const hook_row &row = GetParam();
    scratch_dir dir;
    working_folder here(dir.path);
    std::string log = dir / "log";
    std::string program = dir / "on segment";
    if (*row.body != '\0' || *row.line == '\0')
        write_script(program, "printf '%s|%s\\n' \"$#\" \"$1\" >> '" + log + "'\n" + row.body);
    else
        program = dir / "no-such-program";
    std::vector<std::string> paths = {dir / "h $(touch pwned) 120000.avi", dir / "h `touch pwned` 120002.avi",
                                      dir / "h ; touch pwned; 120004.avi", dir / "h *'\" 120006.avi"};
    segment_hook hook(program);
    std::vector<std::string> lines;
    for (const std::string &path : paths)
        for (std::string &line : hook.submit(path))
            lines.push_back(line);
    for (std::string &line : hook.finish(60s))
        lines.push_back(line);
    EXPECT_TRUE(hook.idle());
    EXPECT_FALSE(file_exists(dir / "pwned")) << "a shell read a segment's name";
    if (*row.line == '\0') {
        EXPECT_TRUE(lines.empty()) << lines[0];
    } else {
        ASSERT_EQ(lines.size(), paths.size());
        for (size_t i = 0; i < paths.size(); ++i) {
            EXPECT_EQ(lines[i].rfind(row.line, 0), 0u) << lines[i];
            EXPECT_NE(lines[i].find(" for " + paths[i]), std::string::npos) << lines[i];
        }
    }
    if (file_exists(program)) {
        std::vector<std::string> heard;
        for (const std::string &path : paths)
            heard.push_back("1|" + path);
        EXPECT_EQ(lines_of(log), heard) << "each segment once, in order, as the one argument";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, SegmentHook,
                         ::testing::Values(hook_row{"succeeds", "exit 0", ""},
                                           hook_row{"fails", "exit 3", "/"}, // checked below
                                           hook_row{"missing", "", "Cannot run "},
                                           hook_row{"killed", "kill -9 $$", "/"}),
                         [](const ::testing::TestParamInfo<hook_row> &info) { return std::string(info.param.what); });

TEST(SegmentHook, TheLinesSayWhatWentWrong)
{
    scratch_dir dir;
    struct {
        const char *body;
        std::string line;
    } rows[] = {{"exit 3", " ended with status 3 for "}, {"kill -9 $$", " was ended by signal 9 (Killed) for "}};
    for (auto &row : rows) {
        std::string program = dir / "hook";
        write_script(program, row.body);
        segment_hook hook(program);
        std::vector<std::string> lines = hook.submit(dir / "a.avi");
        for (std::string &line : hook.finish(60s))
            lines.push_back(line);
        ASSERT_EQ(lines.size(), 1u) << row.body;
        EXPECT_EQ(lines[0], program + row.line + (dir / "a.avi"));
    }
    segment_hook missing(dir / "none");
    std::vector<std::string> lines = missing.submit(dir / "a.avi");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Cannot run " + (dir / "none") + " for " + (dir / "a.avi") + ": " + std::strerror(ENOENT));
}

// One at a time, and the recording does not wait: the program runs until the
// test lets it go, which it could not if submit waited for it.
TEST(SegmentHook, OneRunsAtATimeAndNoOneWaitsForIt)
{
    scratch_dir dir;
    std::string log = dir / "log";
    std::string program = dir / "hook";
    write_script(program, "echo \"start $1\" >> '" + log + "'\n" +
                              "i=0; while [ ! -e \"$1.go\" ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done\n" +
                              "echo \"end $1\" >> '" + log + "'");
    segment_hook hook(program);
    std::vector<std::string> paths = {dir / "1", dir / "2", dir / "3"};
    for (const std::string &path : paths)
        EXPECT_TRUE(hook.submit(path).empty());
    ASSERT_TRUE(appears(log));
    // The second waits its turn while the first runs.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(hook.poll().empty());
    EXPECT_EQ(lines_of(log), std::vector<std::string>{"start " + paths[0]});
    for (const std::string &path : paths)
        write_file(path + ".go", {});
    EXPECT_TRUE(hook.finish(60s).empty());
    std::vector<std::string> expected;
    for (const std::string &path : paths)
        expected.insert(expected.end(), {"start " + path, "end " + path});
    EXPECT_EQ(lines_of(log), expected);
    // Reaped: no child of this process is left.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(SegmentHook, TheEndWaitsABoundedTime)
{
    scratch_dir dir;
    std::string program = dir / "hook";
    write_script(program, "i=0; while [ ! -e \"$1.go\" ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done");
    segment_hook hook(program);
    hook.submit(dir / "1");
    hook.submit(dir / "2");
    std::vector<std::string> lines = hook.finish(100ms);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], program + " still runs for " + (dir / "1") + ", and is left running");
    EXPECT_EQ(lines[1], program + " was not run for " + (dir / "2") + ": the recording ended first");
    write_file(dir / "1.go", {});
    int status = 0;
    EXPECT_GT(wait(&status), 0); // the one left running ends, and is reaped here
}

// ---- The sync thread ----------------------------------------------------

namespace {

// An fdatasync that waits at a gate the test opens, and records each call.
struct slow_sync {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = true;
    int entered = 0;
    int failure = 0; // the errno value each call fails with, 0 for none
    std::vector<std::chrono::steady_clock::time_point> starts;
    std::vector<ino_t> inodes;
};
slow_sync *gate = nullptr;

int gated_fdatasync(int fd)
{
    std::unique_lock<std::mutex> lock(gate->mutex);
    struct stat st;
    fstat(fd, &st);
    gate->inodes.push_back(st.st_ino);
    gate->starts.push_back(std::chrono::steady_clock::now());
    ++gate->entered;
    gate->changed.notify_all();
    gate->changed.wait(lock, [] { return gate->open; });
    if (gate->failure != 0) {
        errno = gate->failure;
        return -1;
    }
    return 0;
}

struct gated_syncs {
    gated_syncs()
    {
        gate = &state;
        recording_sys.fdatasync = gated_fdatasync;
    }
    ~gated_syncs()
    {
        recording_sys = recording_sys_default;
        gate = nullptr;
    }
    // Waits, with a bound, for the count of calls entered.
    bool wait_entered(int count)
    {
        std::unique_lock<std::mutex> lock(state.mutex);
        return state.changed.wait_for(lock, 20s, [&] { return state.entered >= count; });
    }
    void set_open(bool open)
    {
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            state.open = open;
        }
        state.changed.notify_all();
    }
    slow_sync state;
};

ino_t inode_of(const std::string &path)
{
    struct stat st;
    stat(path.c_str(), &st);
    return st.st_ino;
}

} // namespace

// While a sync hangs, the caller's calls return: were any to wait for it,
// the test would hang there, and the harness's time bound would end it.
TEST(SyncThread, ASlowSyncHoldsNoCallerUp)
{
    gated_syncs syncs;
    scratch_dir dir;
    write_file(dir / "1.avi", {1});
    write_file(dir / "2.avi", {2});
    syncs.set_open(false);
    {
        sync_thread thread(10ms);
        ASSERT_EQ(thread.follow(dir / "1.avi"), 0);
        thread.written();
        ASSERT_TRUE(syncs.wait_entered(1));
        for (int i = 0; i < 1000; ++i)
            thread.written();
        ASSERT_EQ(thread.follow(dir / "2.avi"), 0);
        thread.written();
        EXPECT_EQ(thread.syncs(), 0);
        syncs.set_open(true);
        // The next sync is of the new segment's file.
        ASSERT_TRUE(syncs.wait_entered(2));
        EXPECT_EQ(thread.final_sync(), 0);
        EXPECT_GE(thread.syncs(), 3);
    }
    ASSERT_GE(syncs.state.inodes.size(), 3u);
    EXPECT_EQ(syncs.state.inodes[0], inode_of(dir / "1.avi"));
    for (size_t i = 1; i < syncs.state.inodes.size(); ++i)
        EXPECT_EQ(syncs.state.inodes[i], inode_of(dir / "2.avi")) << i;
}

TEST(SyncThread, AtMostEveryIntervalWhileDataComes)
{
    gated_syncs syncs;
    scratch_dir dir;
    write_file(dir / "1.avi", {1});
    constexpr auto interval = 30ms;
    sync_thread thread(interval);
    ASSERT_EQ(thread.follow(dir / "1.avi"), 0);
    for (int i = 0; i < 20000 && thread.syncs() < 5; ++i) {
        thread.written();
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_GE(thread.syncs(), 5) << "syncs are made while data come";
    std::lock_guard<std::mutex> lock(syncs.state.mutex);
    for (size_t i = 1; i < syncs.state.starts.size(); ++i)
        EXPECT_GE(syncs.state.starts[i] - syncs.state.starts[i - 1], interval - 2ms) << i;
}

TEST(SyncThread, NoDataNoSync)
{
    gated_syncs syncs;
    scratch_dir dir;
    write_file(dir / "1.avi", {1});
    sync_thread thread(5ms);
    ASSERT_EQ(thread.follow(dir / "1.avi"), 0);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(thread.syncs(), 0);
    thread.written();
    EXPECT_TRUE(syncs.wait_entered(1));
}

TEST(SyncThread, OffMakesNoSync)
{
    gated_syncs syncs;
    scratch_dir dir;
    write_file(dir / "1.avi", {1});
    sync_thread thread(0ms);
    EXPECT_EQ(thread.follow(dir / "1.avi"), 0);
    thread.written();
    EXPECT_EQ(thread.final_sync(), 0);
    EXPECT_EQ(syncs.state.entered, 0);
}

TEST(SyncThread, TheFinalSyncSaysWhatFailed)
{
    gated_syncs syncs;
    syncs.state.failure = EIO;
    scratch_dir dir;
    write_file(dir / "1.avi", {1});
    sync_thread thread(1h);
    ASSERT_EQ(thread.follow(dir / "1.avi"), 0);
    EXPECT_EQ(thread.final_sync(), EIO);
    EXPECT_EQ(thread.error(), EIO);
    EXPECT_EQ(thread.follow(dir / "missing.avi"), ENOENT);
}
