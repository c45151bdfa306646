// The program run for each closed segment, one at a time, without a shell.
#include "recording.h"
#include "recording_sys.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Runs a program once for each submitted path, in the order of submission. submit queues a path,
// and poll collects the ended child and starts the next without blocking; no thread does this, so
// the owner must keep calling poll. running_ holds the child's pid, or -1 when none runs, and
// running_path_ its path. Problems come back as lines of text. finish comes last: it waits up to a
// limit and then empties the queue.
extern char **environ;

namespace rivlet::recording {

segment_hook::segment_hook(std::string program) : program_(std::move(program)) {}

segment_hook::~segment_hook() = default;

std::vector<std::string> segment_hook::submit(const std::string &path)
{
    queue_.push_back(path);
    return poll();
}

std::vector<std::string> segment_hook::reaped(int status)
{
    // Copied first, because the running state is cleared before the messages are built.
    std::string path = running_path_;
    running_ = -1;
    running_path_.clear();
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        return {program_ + " ended with status " + std::to_string(WEXITSTATUS(status)) + " for " + path};
    if (WIFSIGNALED(status))
        return {program_ + " was ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
                strsignal(WTERMSIG(status)) + ") for " + path};
    return {};
}

std::vector<std::string> segment_hook::start_next()
{
    std::vector<std::string> lines;
    // A failed start leaves running_ at -1, so the loop goes on to the next path; a successful one
    // ends it.
    while (running_ == -1 && !queue_.empty()) {
        std::string path = queue_.front();
        queue_.pop_front();
        // The program reads nothing of the recording's input, and starts with
        // the signals as a new program has them.
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        // Closes descriptors from 3 up in the child, so it cannot hold the recording's files open.
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
        posix_spawnattr_init(&attributes);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        // Without these flags the mask and the default signals set above would be ignored, and the
        // child would inherit blocked and ignored signals.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        std::string program = program_;
        // The path is one argument, so spaces or quotes in it need no escaping.
        char *argv[] = {program.data(), path.data(), nullptr};
        pid_t pid = -1;
        // posix_spawnp returns the error number instead of setting errno, and looks the program up
        // in PATH.
        int error = recording_sys.spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            lines.push_back("Cannot run " + program_ + " for " + path + ": " + std::strerror(error));
            continue;
        }
        running_ = pid;
        running_path_ = path;
    }
    return lines;
}

std::vector<std::string> segment_hook::poll()
{
    std::vector<std::string> lines;
    for (;;) {
        // After a start the loop comes round to check the new child at once, so quick programs can
        // empty the queue in one call. EINTR leaves running_ set and simply asks again.
        if (running_ != -1) {
            int status = 0;
            pid_t done = recording_sys.waitpid(running_, &status, WNOHANG);
            if (done == 0)
                break;
            if (done == running_) {
                for (std::string &line : reaped(status))
                    lines.push_back(std::move(line));
            } else if (errno != EINTR) {
                running_ = -1; // reaped elsewhere: nothing to report
                running_path_.clear();
            }
        }
        for (std::string &line : start_next())
            lines.push_back(std::move(line));
        if (running_ == -1)
            break;
    }
    return lines;
}

std::vector<std::string> segment_hook::finish(std::chrono::milliseconds limit)
{
    // The limit covers the whole queue, not each program; a limit of 0 still gives one poll.
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<std::string> lines = poll();
    while (!idle() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (std::string &line : poll())
            lines.push_back(std::move(line));
    }
    if (running_ != -1)
        lines.push_back(program_ + " still runs for " + running_path_ + ", and is left running");
    for (const std::string &path : queue_)
        lines.push_back(program_ + " was not run for " + path + ": the recording ended first");
    queue_.clear();
    // The child is not killed, only forgotten, so a later poll reports nothing about it.
    running_ = -1;
    running_path_.clear();
    return lines;
}

} // namespace rivlet::recording
