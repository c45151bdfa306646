// Helpers shared by the tests: scratch folders, whole-file reads, running
// external programs, and readers that must be present under CI.
#ifndef RIVLET_TEST_UTIL_H
#define RIVLET_TEST_UTIL_H

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "rivlet.h"

#ifndef _WIN32
#  include <sys/resource.h>
#  include <sys/types.h>
#endif

using bytes = std::vector<uint8_t>;

#ifdef STILVAR_RELEASE_PROGRAM
// The converter a test runs: the released one, or its test build (which
// reads the test settings) where a setting asks for it, in this process's
// environment or among those a child is given.
inline const char *stilvar_program(const std::vector<std::pair<std::string, std::string>> &child_env = {})
{
    for (const char *name : {"STILVAR_TEST_READ_PATH", "STILVAR_TEST_FAIL", "STILVAR_TEST_FREE_BYTES"}) {
        if (std::getenv(name) != nullptr)
            return STILVAR_TEST_PROGRAM;
        for (const auto &setting : child_env)
            if (setting.first == name)
                return STILVAR_TEST_PROGRAM;
    }
    return STILVAR_RELEASE_PROGRAM;
}
#  define STILVAR_PROGRAM stilvar_program()
#endif

// The audio most tests declare: CD-quality stereo.
constexpr rivl_audio stereo16 = {2, 16, 44100};

bytes read_file(const std::string &path);
void write_file(const std::string &path, const bytes &data);
bool file_exists(const std::string &path);

// A fresh folder under the system's temporary directory, removed with its
// contents when the object goes.
struct scratch_dir {
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
    std::string path;
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

struct run_result {
    int status; // exit status, or -1 when the program did not exit normally
    std::string out;
};
// Runs a shell command; collects standard output (and standard error when
// merge_stderr).
run_result run(const std::string &command, bool merge_stderr = false);
std::string shell_quote(const std::string &text);
// Runs program with args, each quoted, and the shell text after them (a
// redirection, say); collects standard output.
run_result run_program(const std::string &program, const std::vector<std::string> &args, const std::string &after = "");

#ifndef _WIN32
// In a child process: closes every descriptor but the standard three, then
// runs program with args in place of the child (status 127 if it cannot).
[[noreturn]] void exec_program(const std::string &program, const std::vector<std::string> &args);

// A child started by run_child, as the caller's while_running sees it.
class child_process {
  public:
    pid_t pid() const { return pid_; }
    // The writing end of standard input's pipe (with input_pipe), or -1.
    int input() const { return input_; }
    void close_input();
    // Sends sig to the child, or to its process group (with own_group).
    void signal(int sig);
    // Whether it has ended, without waiting.
    bool ended();
    // Waits until it stops (true) or ends (false).
    bool wait_stopped();
    // Waits until it ends.
    void wait();

  private:
    friend struct child_runner;
    pid_t pid_ = -1;
    int input_ = -1;
    bool own_group_ = false;
    bool ended_ = false;
    int status_ = 0;
};

// How run_child starts a child and what it does while the child runs.
struct child_options {
    std::vector<std::pair<std::string, std::string>> env; // set in the child
    std::string folder;                                   // where it runs
    // Standard input: the file named, or these bytes, or a pipe that
    // while_running fills, or a descriptor of the caller's (closed in the
    // caller once the child has it); else the caller's own.
    std::string input_file;
    const bytes *input_bytes = nullptr;
    bool input_pipe = false;
    int input_fd = -1;
    bool input_nonblocking = false; // O_NONBLOCK on the child's standard input
    // Standard output into the file named, or into a descriptor of the
    // caller's (closed in the caller once the child has it), else kept;
    // standard error likewise, or merged into standard output.
    std::string out_file, err_file;
    int out_fd = -1;
    bool merge_stderr = false;
    std::vector<std::pair<int, rlim_t>> limits; // (RLIMIT_..., soft and hard limit)
    std::vector<int> default_signals, ignored_signals;
    bool own_group = false; // a process group of its own
    // An alarm in the child ends one that hangs after this many seconds (none
    // when 0).
    unsigned time_bound = 60;
    // Run in the caller once the child has started; the child is waited for
    // after it returns.
    std::function<void(child_process &)> while_running;
};

struct child_result {
    int status = -1; // exit status, or -1 when it did not exit normally
    int signal = 0;  // the signal that ended it, or 0
    std::string out, err;
    int wait_status = 0; // as waitpid gives it
};

// A scratch folder with a tmpfs of size bytes mounted on it, unmounted at
// the end; mounted is false where mounting is not allowed (it needs root).
struct scratch_tmpfs {
    explicit scratch_tmpfs(const char *size);
    ~scratch_tmpfs();
    scratch_tmpfs(const scratch_tmpfs &) = delete;
    scratch_tmpfs &operator=(const scratch_tmpfs &) = delete;
    scratch_dir dir;
    bool mounted = false;
};

// Runs program with args in a child process.
child_result run_child(const std::string &program, const std::vector<std::string> &args,
                       const child_options &options = {});
// Runs body in a forked child process; its result is the exit status.
child_result run_in_child(const std::function<int()> &body, const child_options &options = {});
#endif

// The Python interpreter for checks with Python modules (PyAV): the system's
// own, which the distribution's python3- packages are installed for, before
// any python3 earlier on PATH (pyenv, a virtual environment).
std::string python_program();

// Whether a program is on PATH.
bool have_tool(const std::string &name);

// Skips the current test when a reader is missing, except under CI, where a
// missing reader fails it. The Windows build runs under Wine, where the
// readers (Linux programs) cannot be started: the Linux build checks them.
#ifdef _WIN32
#  define REQUIRE_TOOL(name) GTEST_SKIP() << (name) << ": the readers are checked by the Linux build"
#else
#  define REQUIRE_TOOL(name)                                                                                           \
    do {                                                                                                               \
      if (!have_tool(name)) {                                                                                          \
        if (under_ci())                                                                                                \
          FAIL() << (name) << " is required under CI but is not installed";                                            \
        GTEST_SKIP() << (name) << " is not installed; skipping this reader check";                                     \
      }                                                                                                                \
    } while (0)
#endif
bool under_ci();

// md5 of a file, as md5sum prints it (computed here).
std::string md5_of(const std::string &path);

// The bundled sample frames, in order.
std::vector<std::string> sample_frames();

bytes padded(const bytes &data);

// Chunk i of a test movie: length bytes (none when negative) that differ
// from chunk to chunk and are never zero, so lost padding or a shifted chunk
// shows.
bytes chunk_bytes(int i, int32_t length);

// A valid 16x16 colour JPEG file whose comment segment holds chunk_bytes(i,
// comment_length): small frames that decoders take and that differ.
bytes tiny_jpeg(int i, int32_t comment_length);

#endif
