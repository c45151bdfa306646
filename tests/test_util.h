// Helpers shared by the tests: scratch folders, whole-file reads, running
// external programs, and readers that must be present under CI.
#ifndef RIVLET_TEST_UTIL_H
#define RIVLET_TEST_UTIL_H

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "rivlet.h"

using bytes = std::vector<uint8_t>;

#ifdef STILVAR_RELEASE_PROGRAM
// The converter a test runs: the released one, or its test build (which
// reads the test settings) where a setting asks for it.
inline const char *stilvar_program()
{
    return std::getenv("STILVAR_TEST_READ_PATH") != nullptr || std::getenv("STILVAR_TEST_FAIL") != nullptr ||
                   std::getenv("STILVAR_TEST_FREE_BYTES") != nullptr
               ? STILVAR_TEST_PROGRAM
               : STILVAR_RELEASE_PROGRAM;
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
