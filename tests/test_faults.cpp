// Bad input and faults: the converter run against broken frames, outputs that
// cannot be written and files that change under it; the library cut short by
// a file-size limit. No input changes, and the output is absent or a valid
// movie of the frames added.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <map>
#include <regex>
#include <thread>

#include "riff_walker.h"
#include "rivlet.h"
#include "rivlet_internal.h"
#include "syscalls.h"
#include "test_util.h"
#include "write_gate.h"

// The library's internals, which these tests look into.
using namespace rivlet::detail;

using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

namespace {

constexpr int ABSENT = -1; // no output file expected

// The frames' contents; a file of more than 16 MiB (a sparse one) by its size
// and modification time, so that it is never read whole.
std::map<std::string, bytes> snapshot(const std::string &dir)
{
    std::map<std::string, bytes> files;
    for (const auto &e : fs::directory_iterator(dir)) {
        if (!e.is_regular_file() || e.path().extension() != ".jpg")
            continue;
        std::string name = e.path().filename().string();
        struct stat st;
        ::stat(e.path().c_str(), &st);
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

// Frames f0000.jpg ... in dir, copied from the sample frames in turn.
void copy_samples(const std::string &dir, int count)
{
    const std::vector<std::string> samples = sample_frames();
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/f%04d.jpg", i);
        write_file(dir + name, read_file(samples[size_t(i) % samples.size()]));
    }
}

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

struct spawn_result {
    int status; // exit status, or -1 when the program did not exit normally
    std::string out, err;
    int signal; // the signal that ended it, or 0
};

// Runs the converter with standard output and standard error in files. An
// alarm of 60 s ends a run that hangs.
spawn_result spawn_stilvar(const std::vector<std::string> &args, const std::string &log, const spawn_options &options)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        int err = ::open((log + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(err, 2);
        ::signal(SIGXFSZ, SIG_DFL); // the converter must ignore it itself
        if (options.file_size_limit != RLIM_INFINITY) {
            struct rlimit limit = {options.file_size_limit, options.file_size_limit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (options.open_files != RLIM_INFINITY) {
            struct rlimit limit = {options.open_files, options.open_files};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        if (!options.failing_read.empty() || !options.stop_at.empty() || !options.denied.empty() ||
            !options.emfile_log.empty()) {
            ::setenv("LD_PRELOAD", FAULT_SHIM, 1);
            ::setenv("RIVLET_TEST_READ_ERROR", options.failing_read.c_str(), 1);
            ::setenv("RIVLET_TEST_STOP_AT", options.stop_at.c_str(), 1);
            ::setenv("RIVLET_TEST_DENY", options.denied.c_str(), 1);
            if (options.denied_lookup)
                ::setenv("RIVLET_TEST_DENY_LOOKUP", "1", 1);
            ::setenv("RIVLET_TEST_HOLD_FILES", std::to_string(options.held_files).c_str(), 1);
            if (!options.emfile_log.empty())
                ::setenv("RIVLET_TEST_EMFILE_LOG", options.emfile_log.c_str(), 1);
            ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
        }
        for (const auto &setting : options.settings)
            ::setenv(setting.first.c_str(), setting.second.c_str(), 1);
        ::alarm(60);
        exec_program(STILVAR_PROGRAM, args);
    }
    if (options.while_converting) {
        for (int i = 0; i < 200000 && !file_exists(options.watch); ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        ::kill(pid, SIGSTOP);
        options.while_converting();
        ::kill(pid, SIGCONT);
    }
    int status = 0;
    bool ended = false;
    if (!options.stop_at.empty()) {
        ::waitpid(pid, &status, WUNTRACED);
        ended = !WIFSTOPPED(status); // it never opened that frame
        if (!ended) {
            if (options.while_stopped)
                options.while_stopped();
            if (options.signal_when_stopped != 0)
                ::kill(pid, options.signal_when_stopped);
            ::kill(pid, SIGCONT);
        }
    }
    if (!ended)
        ::waitpid(pid, &status, 0);
    bytes out = read_file(log), err = read_file(log + ".err");
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, std::string(out.begin(), out.end()),
            std::string(err.begin(), err.end()), WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

TEST(converter_faults, bad_input_and_outputs)
{
    struct case_ {
        const char *name;
        int frames_made; // f0000.jpg ... copied from the samples
        std::function<void(const std::string &dir)> setup;
        std::function<std::string(const std::string &dir)> output;
        spawn_options options;
        std::string message; // the last line printed; DIR stands for the folder
        int status;
        int frames_kept;        // or ABSENT
        bool on_stderr = false; // the message goes there, nothing to standard output
    };
    auto movie = [](const std::string &dir) { return dir + "/out.avi"; };
    auto replace = [](const char *name, bytes data) {
        return [=](const std::string &dir) { write_file(dir + "/" + name, data); };
    };
    auto fifo = [](const char *name) {
        return [=](const std::string &dir) {
            fs::remove(dir + "/" + name);
            ::mkfifo((dir + "/" + name).c_str(), 0644);
        };
    };
    auto sparse = [](const char *name, off_t size) {
        return [=](const std::string &dir) {
            int fd = ::open((dir + "/" + name).c_str(), O_WRONLY | O_TRUNC);
            ASSERT_EQ(::ftruncate(fd, size), 0);
            ::close(fd);
        };
    };
    spawn_options read_fails;
    read_fails.failing_read = "/f0002.jpg";
    spawn_options too_few_files; // the standard streams and one more
    too_few_files.open_files = 4;
    spawn_options deny_open;
    deny_open.denied = "/f0002.jpg";
    spawn_options deny_lookup = deny_open;
    deny_lookup.denied_lookup = true;
    const case_ cases[] = {
        {"frame 0 is a directory", 5, [](const std::string &d) { fs::remove(d + "/f0000.jpg"); fs::create_directory(d + "/f0000.jpg"); },
         movie, {}, "Cannot find width/height of jpeg\nDIR/f0000.jpg: not a regular file\n"
         "DIR/f0000.jpg is a folder; give a pattern of the files in it, such as DIR/f0000.jpg/IMG_%04d.JPG", 1, ABSENT},
        {"frame 0 is empty", 5, replace("f0000.jpg", {}), movie, {}, "Cannot find width/height of jpeg\nDIR/f0000.jpg: not a JPEG file", 1, ABSENT},
        {"frame 0 is not a JPEG", 5, replace("f0000.jpg", bytes(5000, 'x')), movie, {},
         "Cannot find width/height of jpeg\nDIR/f0000.jpg: not a JPEG file", 1, ABSENT},
        {"frame 0 is lossless", 5, replace("f0000.jpg", {0xFF, 0xD8, 0xFF, 0xC3, 0, 17, 8, 0, 16, 0, 16, 3, 0xFF, 0xD9}),
         movie, {}, "Cannot find width/height of jpeg\nDIR/f0000.jpg: a lossless or arithmetic-coded JPEG", 1, ABSENT},
        {"frame 0 cut short after FF C0", 5, replace("f0000.jpg", {0xFF, 0xD8, 0xFF, 0xC0, 0, 17, 8, 1}), movie, {},
         "Cannot find width/height of jpeg\nDIR/f0000.jpg: no frame header", 1, ABSENT},
        {"frame 0 of 65535x65535", 5, replace("f0000.jpg", {0xFF, 0xD8, 0xFF, 0xC0, 0, 17, 8, 0xFF, 0xFF, 0xFF, 0xFF, 3, 0xFF, 0xD9}),
         movie, {}, "Wrote 5 frames of 65535x65535 at 10 frames per second (0.50 seconds) to DIR/out.avi", 0, 5},
        // a size no reader takes is no size
        {"frame 0 of 16x0", 5, replace("f0000.jpg", {0xFF, 0xD8, 0xFF, 0xC0, 0, 17, 8, 0, 0, 0, 16, 3, 0xFF, 0xD9}),
         movie, {}, "Cannot find width/height of jpeg\nDIR/f0000.jpg: its frame header gives a size of 16x0", 1, ABSENT},
        {"frame 0 is progressive", 5, replace("f0000.jpg", {0xFF, 0xD8, 0xFF, 0xC2, 0, 17, 8, 0, 16, 0, 16, 3, 0xFF, 0xD9}),
         movie, {}, "Wrote 5 frames of 16x16 at 10 frames per second (0.50 seconds) to DIR/out.avi", 0, 5},
        // no open may block, and nothing may read forever
        {"frame 0 is a FIFO", 5, fifo("f0000.jpg"), movie, {}, "Cannot find width/height of jpeg\nDIR/f0000.jpg: not a regular file", 1, ABSENT},
        {"frame 3 is a FIFO", 5, fifo("f0003.jpg"), movie, {}, "Wrote 3 frames of 320x240 at 10 frames per second (0.30 seconds) to DIR/out.avi", 0, 3},
        {"frame 0 is /dev/zero", 5, [](const std::string &d) { fs::remove(d + "/f0000.jpg"); fs::create_symlink("/dev/zero", d + "/f0000.jpg"); },
         movie, {}, "Cannot find width/height of jpeg\nDIR/f0000.jpg: not a regular file", 1, ABSENT},
        {"frame 0 is 4 GiB of zeros", 5, sparse("f0000.jpg", off_t(4) << 30), movie, {},
         "Cannot find width/height of jpeg\nDIR/f0000.jpg: not a JPEG file", 1, ABSENT},
        {"frame 2 fails to read", 5, nullptr, movie, read_fails, "Cannot read jpeg DIR/f0002.jpg", 1, 2},
        // the largest chunk holds 2^31 - 4 bytes
        {"frame 1 of 2^31 - 2 bytes", 5, sparse("f0001.jpg", (off_t(1) << 31) - 2), movie, {},
         "Frame DIR/f0001.jpg is too large for one chunk; the movie ends with the 1 frames before it", 1, 1},
        {"frame 1 of the frame limit and one byte", 5, sparse("f0001.jpg", off_t(RIVL_MAX_FRAME_SIZE) + 1), movie, {},
         "Frame DIR/f0001.jpg is too large for one chunk; the movie ends with the 1 frames before it", 1, 1},
        {"frame 2 is a directory", 5, [](const std::string &d) { fs::remove(d + "/f0002.jpg"); fs::create_directory(d + "/f0002.jpg"); },
         movie, {}, "Wrote 2 frames of 320x240 at 10 frames per second (0.20 seconds) to DIR/out.avi", 0, 2},
        {"output folder missing", 5, nullptr, [](const std::string &d) { return d + "/no/such/out.avi"; }, {},
         "Couldn't open AVI for writing\nDIR/no/such/out.avi: No such file or directory", 1, ABSENT},
        {"output is a directory", 5, [](const std::string &d) { fs::create_directory(d + "/out.avi"); },
         [](const std::string &d) { return d + "/out.avi"; }, {}, "Couldn't open AVI for writing\nDIR/out.avi: Is a directory", 1, ABSENT},
        {"output is /dev/full", 5, nullptr, [](const std::string &) { return std::string("/dev/full"); }, {},
         "Couldn't open AVI for writing\n/dev/full: No space left on device", 1, ABSENT},
        {"output is a frame", 5, nullptr, [](const std::string &d) { return d + "/f0003.jpg"; }, {},
         "Output file is one of the input frames", 1, ABSENT},
        {"output is standard output", 5, nullptr, [](const std::string &d) { return d + "/log.txt"; }, {},
         "Output file is the standard output", 1, ABSENT, true},
        // a frame that exists but cannot be opened is an error, never the end of the frames
        {"too many open files", 5, nullptr, movie, too_few_files,
         "Cannot open jpeg DIR/f0000.jpg\nDIR/f0000.jpg: Too many open files", 1, 0},
        {"frame 2 may not be opened", 5, nullptr, movie, deny_open,
         "Cannot open jpeg DIR/f0002.jpg\nDIR/f0002.jpg: Permission denied", 1, 2},
        // the frames are counted from one reading of their folder, without a
        // look-up per name: the frame is found at its turn
        {"frame 2 may not be looked up", 5, nullptr, movie, deny_lookup,
         "Cannot open jpeg DIR/f0002.jpg\nDIR/f0002.jpg: Permission denied", 1, 2},
        // the writes past 40 KiB fail; the frames that fit stay a valid movie
        {"file-size limit", 20, nullptr, movie, {40 * 1024, nullptr, "", "", RLIM_INFINITY, "", nullptr, 0, "", false, 0, ""},
         "Error writing AVI file\nDIR/out.avi: File too large", 1, 6},
    };
    for (const case_ &c : cases) {
        scratch_dir dir;
        copy_samples(dir.path, c.frames_made);
        if (c.setup)
            c.setup(dir.path);
        std::map<std::string, bytes> before = snapshot(dir.path);
        std::string out = c.output(dir.path);
        bool output_is_input = before.count(fs::path(out).filename().string()) != 0;
        spawn_result r = spawn_stilvar({out, dir / "f%04d.jpg", "10"}, dir / "log.txt", c.options);
        std::string message = std::regex_replace(c.message, std::regex("DIR"), dir.path) + "\n";
        const std::string &printed = c.on_stderr ? r.err : r.out;
        EXPECT_EQ(printed.substr(printed.size() - std::min(printed.size(), message.size())), message)
            << c.name << ": not the last line\n"
            << printed;
        if (c.on_stderr) {
            EXPECT_EQ(r.out, "") << c.name << ": written to the movie";
        }
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(snapshot(dir.path), before) << c.name << ": an input file changed";
        if (c.frames_kept == ABSENT) {
            if (!output_is_input && out != "/dev/full" && !c.on_stderr) {
                EXPECT_FALSE(fs::is_regular_file(out)) << c.name << ": an output was left";
            }
            continue;
        }
        avi_file avi = walk_avi(out);
        EXPECT_THAT(avi.errors, IsEmpty()) << c.name;
        ASSERT_GE(avi.chunks.size(), c.frames_kept > 0 ? 1u : 0u) << c.name;
        ASSERT_LE(avi.chunks.size(), size_t(c.frames_kept)) << c.name;
        if (c.options.file_size_limit == RLIM_INFINITY) {
            EXPECT_EQ(avi.chunks.size(), size_t(c.frames_kept)) << c.name;
        }
        for (size_t i = 0; i < avi.chunks.size(); ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "f%04zu.jpg", i);
            EXPECT_EQ(avi.chunk_data(avi.chunks[i]), padded(before[name])) << c.name << " frame " << i;
        }
    }
}

// A frame that vanishes, or turns into a directory, while the converter runs
// ends the movie there: status 0 and a valid movie of the frames before it.
// A frame that vanishes or turns into a folder while the movie is written:
// a numbered sequence ends there as at its first missing number; a glob's or
// a list's frames were all checked, so there it is an error at that frame.
TEST(converter_faults, frames_change_while_converting)
{
    const std::string first = sample_frames()[0];
    struct case_ {
        const char *name;
        std::function<void(const std::string &)> change;
    };
    const case_ cases[] = {
        {"frame vanishes", [](const std::string &f) { fs::remove(f); }},
        {"frame becomes a directory",
         [](const std::string &f) {
             fs::remove(f);
             fs::create_directory(f);
         }},
    };
    enum class form { numbered, glob, list };
    for (form input : {form::numbered, form::glob, form::list}) {
        for (const case_ &c : cases) {
            scratch_dir dir;
            const int count = 3000;
            std::string list;
            for (int i = 0; i < count; ++i) {
                char name[32];
                std::snprintf(name, sizeof name, "f%04d.jpg", i);
                ASSERT_EQ(::link(first.c_str(), (dir / name).c_str()), 0);
                list += std::string(name) + "\n";
            }
            write_file(dir / "list.txt", bytes(list.begin(), list.end()));
            std::string changed = dir / "f2000.jpg";
            spawn_options options;
            options.watch = dir / "out.avi";
            options.while_converting = [&] { c.change(changed); };
            std::vector<std::string> args =
                input == form::list ? std::vector<std::string>{"--list", dir / "list.txt"} : std::vector<std::string>{};
            args.push_back(dir / "out.avi");
            if (input != form::list)
                args.push_back(dir / (input == form::glob ? "f*.jpg" : "f%04d.jpg"));
            args.push_back("10");
            spawn_result r = spawn_stilvar(args, dir / "log.txt", options);
            EXPECT_THAT(r.out, HasSubstr("Found 3000 frames\n")) << c.name;
            avi_file avi = walk_avi(dir / "out.avi");
            EXPECT_THAT(avi.errors, IsEmpty()) << c.name;
            // 2000 when the change came first; all 3000 when the converter had passed it
            EXPECT_TRUE(avi.chunks.size() == 2000 || avi.chunks.size() == 3000) << c.name << ": " << avi.chunks.size();
            if (input != form::numbered && avi.chunks.size() == 2000) {
                EXPECT_EQ(r.status, 1) << c.name << r.out;
                EXPECT_THAT(r.out, HasSubstr("Cannot open jpeg " + changed + "\n" + changed + ": ")) << c.name;
            } else {
                EXPECT_EQ(r.status, 0) << c.name << r.out;
            }
            bytes expected = padded(read_file(first));
            for (const avi_chunk &chunk : avi.chunks)
                ASSERT_EQ(avi.chunk_data(chunk), expected) << c.name;
        }
    }
}

// Hard links f0000.jpg ... to the first sample frame: many frames, little disk.
void link_frames(const std::string &dir, int count)
{
    const std::string first = sample_frames()[0];
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/f%04d.jpg", i);
        ASSERT_EQ(::link(first.c_str(), (dir + name).c_str()), 0);
    }
}

// Closed standard streams and a reader of the messages that goes away change
// nothing in the movie; the run ends as it would have.
TEST(converter_endings, standard_streams_closed_or_gone)
{
    scratch_dir top;
    // Long names and ten warnings: more than 4096 bytes of messages before the
    // close, so that messages written into the movie would reach its frames.
    const std::string dir = top / (std::string(200, 'a') + "/" + std::string(200, 'b'));
    fs::create_directories(dir);
    link_frames(dir, 3000);
    for (int i = 1; i <= 10; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/f%04d.jpg", i);
        fs::remove(dir + name);
        write_file(dir + name, tiny_jpeg(i, 10));
    }
    const std::string program = shell_quote(STILVAR_PROGRAM);
    const std::string args = " " + shell_quote(dir + "/f%04d.jpg") + " 10";
    run_result normal = run(program + " " + shell_quote(dir + "/normal.avi") + args);
    ASSERT_EQ(normal.status, 0) << normal.out;
    const bytes expected = read_file(dir + "/normal.avi");
    struct case_ {
        const char *name;
        std::string command; // OUT stands for the movie; prints the converter's status
    };
    const case_ cases[] = {
        // the movie would be opened as descriptor 1 and receive the messages
        {"standard output closed", program + " OUT" + args + " >&-; echo $?"},
        {"standard output and error closed", program + " OUT" + args + " >&- 2>&-; echo $?"},
        {"all three closed", program + " OUT" + args + " <&- >&- 2>&-; echo $?"},
        // the reader is gone before the progress lines: no SIGPIPE death
        {"reader goes away", "(" + program + " OUT" + args + "; echo $? >" + shell_quote(dir + "/status") +
                                 ") | true; cat " + shell_quote(dir + "/status")},
    };
    for (const case_ &c : cases) {
        fs::remove(dir + "/out.avi");
        std::string command = std::regex_replace(c.command, std::regex("OUT"), shell_quote(dir + "/out.avi"));
        run_result r = run("timeout 120 sh -c " + shell_quote(command));
        EXPECT_THAT(r.out, ::testing::EndsWith("0\n")) << c.name;
        EXPECT_TRUE(read_file(dir + "/out.avi") == expected) << c.name << ": not the movie of a normal run";
    }
}

// SIGINT, SIGTERM and SIGHUP: the frame being added is finished, the movie is
// closed with the frames so far, one line says so, and the process ends by
// the signal, so that a shell loop stops too. Before the movie is begun,
// nothing is created.
TEST(converter_endings, interrupted_runs_close_their_movie)
{
    struct case_ {
        const char *name;
        int signal;
        const char *stop_at; // the frame whose first open the signal follows
        std::string last_line;
        int frames; // in the movie, or ABSENT
    };
    const case_ cases[] = {
        {"SIGINT at frame 2", SIGINT, "/f0002.jpg", "Interrupted: DIR/out.avi holds the first 3 frames", 3},
        {"SIGTERM at frame 2", SIGTERM, "/f0002.jpg", "Interrupted: DIR/out.avi holds the first 3 frames", 3},
        {"SIGHUP at frame 0", SIGHUP, "/f0000.jpg", "Interrupted", ABSENT}, // frame 0 is opened first for its size
        {"SIGINT at the last frame", SIGINT, "/f0009.jpg", "Interrupted: DIR/out.avi holds the first 10 frames", 10},
    };
    for (const case_ &c : cases) {
        scratch_dir dir;
        copy_samples(dir.path, 10);
        spawn_options options;
        options.stop_at = c.stop_at;
        options.signal_when_stopped = c.signal;
        spawn_result r =
            spawn_stilvar({"--read-ahead", "0", dir / "out.avi", dir / "f%04d.jpg", "10"}, dir / "log.txt", options);
        EXPECT_EQ(r.signal, c.signal) << c.name << "\n" << r.out;
        std::string line = std::regex_replace(c.last_line, std::regex("DIR"), dir.path) + "\n";
        EXPECT_THAT(r.out, ::testing::EndsWith("\n" + line)) << c.name;
        if (c.frames == ABSENT) {
            EXPECT_FALSE(file_exists(dir / "out.avi")) << c.name;
            continue;
        }
        avi_file avi = walk_avi(dir / "out.avi");
        EXPECT_THAT(avi.errors, IsEmpty()) << c.name;
        ASSERT_EQ(avi.chunks.size(), size_t(c.frames)) << c.name;
        EXPECT_EQ(avi.avih[4], c.frames) << c.name << ": the header was not completed";
    }
}

// An output removed (with its folder) or renamed while it is written is an
// error: the movie that was made is nowhere to be found. Beside an old movie,
// the new one is watched, and the old one kept.
TEST(converter_endings, output_removed_while_written)
{
    struct case_ {
        const char *name;
        std::function<void(const std::string &dir)> change;
        const char *written; // the file written, in sub
        std::string tail;
    };
    const case_ cases[] = {
        {"folder removed", [](const std::string &d) { fs::remove_all(d + "/sub"); }, "out.avi", ""},
        {"output renamed", [](const std::string &d) { fs::rename(d + "/sub/out.avi", d + "/sub/other.avi"); },
         "out.avi", ""},
        {"the new movie beside the old one renamed",
         [](const std::string &d) { fs::rename(d + "/sub/.out.avi.partial", d + "/sub/other.avi"); },
         ".out.avi.partial", "DIR/sub/out.avi: kept as it was\n"},
    };
    for (const case_ &c : cases) {
        scratch_dir dir;
        link_frames(dir.path, 3000);
        fs::create_directory(dir / "sub");
        bytes old;
        if (!c.tail.empty()) {
            ASSERT_EQ(spawn_stilvar({"--frames", "5", dir / "sub/out.avi", dir / "f%04d.jpg", "5"}, dir / "log.txt", {})
                          .status,
                      0);
            old = read_file(dir / "sub/out.avi");
        }
        spawn_options options;
        options.watch = dir / ("sub/" + std::string(c.written));
        options.while_converting = [&] { c.change(dir.path); };
        spawn_result r = spawn_stilvar({dir / "sub/out.avi", dir / "f%04d.jpg", "10"}, dir / "log.txt", options);
        EXPECT_EQ(r.status, 1) << c.name << r.out;
        EXPECT_THAT(r.out, ::testing::EndsWith("\nError writing AVI file\n" + dir.path + "/sub/" + c.written +
                                               ": removed or renamed while it was written\n" +
                                               std::regex_replace(c.tail, std::regex("DIR"), dir.path)))
            << c.name;
        if (!c.tail.empty()) {
            EXPECT_TRUE(read_file(dir / "sub/out.avi") == old) << "the old movie changed";
        }
    }
}

// A conversion over an existing movie writes the new one beside it and
// renames it over the old one once it is whole: the old movie stays as it
// was after a failure or a kill, the new one takes its place (with the old
// one's mode) after a success or an interrupt.
TEST(converter_reruns, old_movie_kept_until_the_new_one_is_whole)
{
    enum class left { old_movie, new_movie };
    struct case_ {
        const char *name;
        spawn_options options;
        std::function<void(const std::string &dir)> setup;
        int status;             // or -1: ended by options.signal_when_stopped
        std::string last_lines; // DIR stands for the folder
        left movie;
        int frames; // in the new movie
        bool partial_left;
        bool mode_kept = true; // the new movie has the old one's mode
    };
    spawn_options failing_read, sigkill, sigint, rename_fails, no_room;
    failing_read.failing_read = "/f0003.jpg";
    sigkill.stop_at = sigint.stop_at = "/f0002.jpg";
    sigkill.signal_when_stopped = SIGKILL;
    sigint.signal_when_stopped = SIGINT;
    rename_fails.settings = {{"STILVAR_TEST_FAIL", "rename"}};
    no_room.settings = {{"STILVAR_TEST_FREE_BYTES", "1000"}};
    const std::string kept = "DIR/out.avi: kept as it was\n";
    const std::string wrote = "Wrote 10 frames of 320x240 at 10 frames per second (1.00 seconds) to DIR/out.avi\n";
    const case_ cases[] = {
        {"success", {}, nullptr, 0, wrote, left::new_movie, 10, false},
        {"a partial file that a killed run left",
         {},
         [](const std::string &d) { write_file(d + "/.out.avi.partial", bytes(5000, 0x11)); },
         0,
         wrote,
         left::new_movie,
         10,
         false},
        {"a frame's read fails", failing_read, nullptr, 1, "Cannot read jpeg DIR/f0003.jpg\n" + kept, left::old_movie,
         0, false},
        {"the rename fails", rename_fails, nullptr, 1,
         "Error writing AVI file\nDIR/out.avi: Input/output error\n" + kept, left::old_movie, 0, false},
        {"SIGKILL at frame 2", sigkill, nullptr, -1, "", left::old_movie, 0, true},
        {"SIGINT at frame 2", sigint, nullptr, -1, "Interrupted: DIR/out.avi holds the first 3 frames\n",
         left::new_movie, 3, false},
        {"no room on the disk for both", no_room, nullptr, 0,
         "DIR/out.avi: its disk has no room for a new movie beside it; the old one is removed first\n"
         "0 frames so far...\n" +
             wrote,
         left::new_movie, 10, false, false},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        copy_samples(dir.path, 10);
        ASSERT_EQ(spawn_stilvar({dir / "out.avi", dir / "f%04d.jpg", "5"}, dir / "log.txt", {}).status, 0);
        ASSERT_EQ(::chmod((dir / "out.avi").c_str(), 0604), 0);
        const bytes old = read_file(dir / "out.avi");
        if (c.setup)
            c.setup(dir.path);
        spawn_result r =
            spawn_stilvar({"--read-ahead", "0", dir / "out.avi", dir / "f%04d.jpg", "10"}, dir / "log.txt", c.options);
        if (c.status >= 0)
            EXPECT_EQ(r.status, c.status) << r.out;
        else
            EXPECT_EQ(r.signal, c.options.signal_when_stopped) << r.out;
        std::string lines = std::regex_replace(c.last_lines, std::regex("DIR"), dir.path);
        EXPECT_THAT(r.out, ::testing::EndsWith(lines));
        EXPECT_EQ(file_exists(dir / ".out.avi.partial"), c.partial_left);
        if (c.movie == left::old_movie) {
            EXPECT_TRUE(read_file(dir / "out.avi") == old) << "the old movie changed";
            continue;
        }
        avi_file avi = walk_avi(dir / "out.avi");
        EXPECT_THAT(avi.errors, IsEmpty());
        EXPECT_EQ(avi.chunks.size(), size_t(c.frames));
        struct stat st;
        ASSERT_EQ(::stat((dir / "out.avi").c_str(), &st), 0);
        if (c.mode_kept) {
            EXPECT_EQ(st.st_mode & 07777, 0604u) << "the old movie's mode";
        }
    }
}

// While one run writes beside the old movie, a second run on the same output
// is refused and changes nothing; the first then ends as it would have.
TEST(converter_reruns, two_runs_on_one_output)
{
    scratch_dir dir;
    copy_samples(dir.path, 10);
    ASSERT_EQ(spawn_stilvar({dir / "out.avi", dir / "f%04d.jpg", "5"}, dir / "log.txt", {}).status, 0);
    const bytes old = read_file(dir / "out.avi");
    spawn_options options;
    options.stop_at = "/f0002.jpg";
    spawn_result second{};
    options.while_stopped = [&] {
        second = spawn_stilvar({dir / "out.avi", dir / "f%04d.jpg", "25"}, dir / "second.txt", {});
        EXPECT_TRUE(read_file(dir / "out.avi") == old) << "the second run changed the old movie";
    };
    spawn_result first =
        spawn_stilvar({"--read-ahead", "0", dir / "out.avi", dir / "f%04d.jpg", "10"}, dir / "log.txt", options);
    EXPECT_EQ(second.status, 1) << second.out;
    EXPECT_THAT(second.out, ::testing::EndsWith("Couldn't open AVI for writing\n" + dir.path +
                                                "/out.avi: another writer has it open\n"));
    EXPECT_EQ(first.status, 0) << first.out;
    avi_file avi = walk_avi(dir / "out.avi");
    EXPECT_THAT(avi.errors, IsEmpty());
    EXPECT_EQ(avi.chunks.size(), 10u);
    EXPECT_EQ(avi.avih[0], 100000u) << "not the first run's movie";
}

// An output that is a symbolic link or has several links is written in place
// (the same file, every name of it the new movie); one that is a frame, by any
// of its names, is refused and the frame left as it was, also where no folder
// listing numbers the frames (a list, whose last frame is the old movie): it
// is found as that frame opens, or, where the new movie cannot be written
// beside the old one, before the old one is touched.
TEST(converter_reruns, links_written_in_place)
{
    struct case_ {
        const char *name;
        std::function<std::string(const std::string &dir)> setup; // gives the output
        bool list;
        bool refused; // the output is one of the frames
        std::vector<std::pair<std::string, std::string>> settings{};
    };
    auto movie = [](const std::string &d) { return d + "/movie.avi"; };
    const case_ cases[] = {
        {"a symbolic link to the movie",
         [&](const std::string &d) {
             ::symlink("movie.avi", (d + "/link.avi").c_str());
             return d + "/link.avi";
         },
         false, false},
        {"a hard link of the movie",
         [&](const std::string &d) {
             ::link(movie(d).c_str(), (d + "/link.avi").c_str());
             return d + "/link.avi";
         },
         false, false},
        {"a symbolic link to a frame",
         [](const std::string &d) {
             ::symlink("f0004.jpg", (d + "/link.avi").c_str());
             return d + "/link.avi";
         },
         false, true},
        {"the old movie, frames from a list", movie, true, true},
        {"the old movie, frames from a list, no room for both", movie, true, true, {{"STILVAR_TEST_FREE_BYTES", "0"}}},
        {"a frame, frames from a list", [](const std::string &d) { return d + "/f0004.jpg"; }, true, true},
        {"a hard link of a frame, frames from a list",
         [](const std::string &d) {
             ::link((d + "/f0004.jpg").c_str(), (d + "/link.avi").c_str());
             return d + "/link.avi";
         },
         true, true},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        copy_samples(dir.path, 10);
        std::string list;
        for (int i = 0; i < 10; ++i)
            list += dir.path + "/f000" + std::to_string(i) + ".jpg\n";
        list += movie(dir.path) + "\n";
        write_file(dir / "list.txt", bytes(list.begin(), list.end()));
        ASSERT_EQ(spawn_stilvar({movie(dir.path), dir / "f%04d.jpg", "5"}, dir / "log.txt", {}).status, 0);
        const std::string out = c.setup(dir.path);
        struct stat before;
        ASSERT_EQ(::stat(out.c_str(), &before), 0);
        const std::map<std::string, bytes> frames = snapshot(dir.path);
        const bytes old = read_file(movie(dir.path));
        std::vector<std::string> args = {out, dir / "f%04d.jpg", "10"};
        if (c.list)
            args = {"--force", "--list", dir / "list.txt", out, "10"}; // the frame is no movie
        spawn_options options;
        options.settings = c.settings;
        spawn_result r = spawn_stilvar(args, dir / "log.txt", options);
        EXPECT_TRUE(snapshot(dir.path) == frames) << "a frame changed";
        EXPECT_FALSE(file_exists(dir / ".link.avi.partial"));
        if (c.refused) {
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_THAT(r.out, HasSubstr("Output file is one of the input frames\n"));
            EXPECT_TRUE(read_file(movie(dir.path)) == old) << "the old movie changed";
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.out;
        struct stat after;
        ASSERT_EQ(::stat(out.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "not written in place";
        avi_file avi = walk_avi(movie(dir.path));
        EXPECT_THAT(avi.errors, IsEmpty());
        EXPECT_EQ(avi.avih[0], 100000u) << "the movie's other name holds the old movie";
    }
}

// Frames are opened ahead of their turn; each is still what its name holds
// when its turn comes. With the window at its largest, frame 10 is already
// open when it vanishes or is replaced; with no window, it is opened at its
// turn and the change comes after.
TEST(converter_faults, frames_opened_ahead)
{
    struct case_ {
        const char *name;
        int frames;
        std::function<void(const std::string &dir)> setup;  // before the run
        std::function<void(const std::string &dir)> change; // while frame 10 is open
        rlim_t open_files;
        int kept_ahead, kept_at_turn;      // frames in the movie
        int replaced_at_turn;              // frame 10 holds the new bytes: 1 with the window, 0 without
        const char *stop_at = "f0010.jpg"; // the change comes once this frame is opened
    };
    const std::string frame10 = "f0010.jpg";
    const bytes replacement = tiny_jpeg(7, 60000); // larger than any sample frame
    const case_ cases[] = {
        {"frame 10 vanishes", 30, nullptr, [&](const std::string &d) { fs::remove(d + "/" + frame10); }, RLIM_INFINITY,
         10, 30, 0},
        {"frame 10 is replaced", 30, nullptr,
         [&](const std::string &d) {
             write_file(d + "/new.tmp", replacement);
             fs::rename(d + "/new.tmp", d + "/" + frame10);
         },
         RLIM_INFINITY, 30, 30, 1},
        // the same file (inode) written anew while it is held open ahead (once
        // frame 11 is opened): its size is taken again, not kept from before
        {"frame 10 is rewritten in place", 30, nullptr,
         [&](const std::string &d) {
             int fd = ::open((d + "/" + frame10).c_str(), O_WRONLY | O_TRUNC);
             ASSERT_EQ(::write(fd, replacement.data(), replacement.size()), ssize_t(replacement.size()));
             ::close(fd);
         },
         RLIM_INFINITY, 30, 30, 1, "f0011.jpg"},
        {"frame 10 is a FIFO", 30,
         [&](const std::string &d) {
             fs::remove(d + "/" + frame10);
             ::mkfifo((d + "/" + frame10).c_str(), 0644);
         },
         nullptr, RLIM_INFINITY, 10, 10, 0},
        {"more frames than open files", 300, nullptr, nullptr, 32, 300, 300, 0},
    };
    for (const case_ &c : cases) {
        for (const char *window : {"64", "0"}) {
            SCOPED_TRACE(std::string(c.name) + ", window " + window);
            scratch_dir dir;
            copy_samples(dir.path, c.frames);
            if (c.setup)
                c.setup(dir.path);
            std::map<std::string, bytes> before = snapshot(dir.path);
            spawn_options options;
            options.open_files = c.open_files;
            if (c.change) {
                options.stop_at = std::string("/") + c.stop_at;
                options.while_stopped = [&] { c.change(dir.path); };
            }
            spawn_result r = spawn_stilvar({"--read-ahead", window, dir / "out.avi", dir / "f%04d.jpg", "10"},
                                           dir / "log.txt", options);
            bool ahead = std::strcmp(window, "0") != 0;
            int kept = ahead ? c.kept_ahead : c.kept_at_turn;
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_THAT(r.out, HasSubstr("Wrote " + std::to_string(kept) + " frames of 320x240"));
            avi_file avi = walk_avi(dir / "out.avi");
            EXPECT_THAT(avi.errors, IsEmpty());
            ASSERT_EQ(avi.chunks.size(), size_t(kept));
            for (int i = 0; i < kept; ++i) {
                char name[32];
                std::snprintf(name, sizeof name, "f%04d.jpg", i);
                bytes expected = i == 10 && ahead && c.replaced_at_turn ? replacement : before[name];
                ASSERT_EQ(avi.chunk_data(avi.chunks[size_t(i)]), padded(expected)) << "frame " << i;
            }
            if (!c.change) {
                EXPECT_EQ(snapshot(dir.path), before) << "an input file changed";
            }
        }
    }
}

// When the descriptors run out before the open-file limit says they should
// (a parent left some open), opening ahead stops at the first EMFILE rather
// than trying again at every frame; every frame is still converted.
TEST(converter_faults, opening_ahead_stops_when_descriptors_run_out)
{
    scratch_dir dir;
    copy_samples(dir.path, 300);
    spawn_options options;
    options.open_files = 32;
    options.held_files = 22; // a window of 20 would need more than the 6 left
    options.emfile_log = dir / "emfile.txt";
    spawn_result r =
        spawn_stilvar({"--read-ahead", "64", dir / "out.avi", dir / "f%04d.jpg", "10"}, dir / "log.txt", options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    avi_file avi = walk_avi(dir / "out.avi");
    EXPECT_THAT(avi.errors, IsEmpty());
    EXPECT_EQ(avi.chunks.size(), 300u);
    bytes count = read_file(dir / "emfile.txt");
    int failures = std::atoi(std::string(count.begin(), count.end()).c_str());
    EXPECT_GE(failures, 1) << "the descriptors never ran out: the row tests nothing";
    EXPECT_LT(failures, 10) << "opening ahead went on trying at every frame";
}

// A converter killed part way leaves a movie that is read up to its last
// whole frame, though its writer was never closed.
TEST(converter_faults, killed_run_is_readable)
{
    REQUIRE_TOOL("ffprobe");
    scratch_dir dir;
    const std::string first = sample_frames()[0];
    for (int i = 0; i < 5000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/f%04d.jpg", i);
        ASSERT_EQ(::link(first.c_str(), (dir.path + name).c_str()), 0);
    }
    std::string out = dir / "out.avi";
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execl(STILVAR_PROGRAM, STILVAR_PROGRAM, out.c_str(), (dir / "f%04d.jpg").c_str(), "10", nullptr);
        ::_exit(127);
    }
    struct stat st;
    for (int i = 0; i < 1000000 && (::stat(out.c_str(), &st) != 0 || st.st_size < 3000000); ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(10));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the converter finished before it was killed";

    avi_file avi = walk_avi(out, true);
    EXPECT_THAT(avi.errors, IsEmpty());
    ASSERT_GT(avi.chunks.size(), 100u);
    EXPECT_LT(avi.chunks.size(), 5000u);
    bytes expected = padded(read_file(first));
    for (const avi_chunk &chunk : avi.chunks)
        ASSERT_EQ(avi.chunk_data(chunk), expected);
    run_result probe =
        run("ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 " + shell_quote(out));
    EXPECT_EQ(probe.out, std::to_string(avi.chunks.size()) + "\n");
}

// A file-size limit hit in the middle of a movie: closing keeps the chunks
// that fit with room for their indexes, in one segment or in several.
TEST(writer_faults, file_size_limit_keeps_a_valid_movie)
{
    struct case_ {
        const char *name;
        int64_t segment_size;
        const rivl_audio *audio;
        rlim_t limit;
    };
    const case_ cases[] = {
        {"one segment", DEFAULT_SEGMENT_SIZE, nullptr, 60000},
        {"one segment, limit in the index", DEFAULT_SEGMENT_SIZE, nullptr, 4108 + 100 * 108 + 200},
        {"several segments", 9000, nullptr, 60000},
        {"several segments with audio", 9000, &stereo16, 60000},
        {"limit at the first segment's end", 9000, nullptr, 9000},
    };
    for (const case_ &c : cases) {
        scratch_dir dir;
        std::string path = dir / "m.avi";
        pid_t pid = ::fork();
        if (pid == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {c.limit, c.limit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            rivl_writer *w = rivl_open(path.c_str(), 32, 32, "MJPG", 10, c.audio);
            if (w == nullptr)
                ::_exit(3);
            w->segment_size = c.segment_size;
            bytes f(100, 0x44);
            for (int i = 0; i < 2000; ++i) {
                f[0] = uint8_t(i);
                rivl_add_frame(w, f.data(), 100);
                if (c.audio)
                    rivl_add_audio(w, f.data(), 30);
            }
            if (rivl_close(w) != -1)
                ::_exit(4);
            ::_exit(errno == EFBIG ? 0 : 5); // the system's reason
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << c.name;
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.name << ": rivl_close did not report the failure";
        avi_file avi = walk_avi(path);
        EXPECT_THAT(avi.errors, IsEmpty()) << c.name;
        EXPECT_LE(avi.data.size(), size_t(c.limit)) << c.name;
        EXPECT_GT(avi.count("00dc"), 0) << c.name;
        int frame = 0;
        for (const avi_chunk &chunk : avi.chunks) {
            if (chunk.fcc == "00dc") {
                ASSERT_EQ(avi.data[size_t(chunk.offset) + 8], uint8_t(frame++)) << c.name << ": frame lost";
            }
        }
    }
}

// Forces one way of reading frames (the converter's test hook) for the runs
// of a scope, and restores what the environment held.
struct forced_read_path {
    std::string before;
    bool was_set;
    explicit forced_read_path(const char *path)
    {
        const char *old = std::getenv("STILVAR_TEST_READ_PATH");
        was_set = old != nullptr;
        before = was_set ? old : "";
        ::setenv("STILVAR_TEST_READ_PATH", path, 1);
    }
    ~forced_read_path()
    {
        if (was_set)
            ::setenv("STILVAR_TEST_READ_PATH", before.c_str(), 1);
        else
            ::unsetenv("STILVAR_TEST_READ_PATH");
    }
};

const char *const read_paths[] = {"warm", "window", "uring", "refused"};

// Every way of reading frames makes the same movie, byte for byte: frames of
// many sizes, an empty one among them, more frames than reads in flight.
TEST(converter_read_paths, same_movie_through_every_path)
{
    scratch_dir dir;
    const std::vector<std::string> samples = sample_frames();
    const int count = 300;
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/f%04d.jpg", i);
        write_file(dir.path + name, i == 150     ? bytes()
                                    : i % 7 == 3 ? tiny_jpeg(i, 3000 + 97 * i)
                                                 : read_file(samples[size_t(i) % samples.size()]));
    }
    bytes first;
    for (const char *path : read_paths) {
        for (const char *window : {"", "64"}) {
            SCOPED_TRACE(std::string(path) + (*window != '\0' ? ", --read-ahead 64" : ""));
            forced_read_path forced(path);
            std::vector<std::string> args = {dir / "out.avi", dir / "f%04d.jpg", "10"};
            if (*window != '\0')
                args.insert(args.begin(), {"--read-ahead", window});
            fs::remove(dir / "out.avi");
            spawn_result r = spawn_stilvar(args, dir / "log.txt", {});
            ASSERT_EQ(r.status, 0) << r.out;
            EXPECT_THAT(r.out, HasSubstr("Wrote 300 frames"));
            bytes movie = read_file(dir / "out.avi");
            if (first.empty())
                first = movie;
            EXPECT_TRUE(movie == first) << "the movie differs from the one read at each frame's turn";
        }
    }
    avi_file avi = walk_avi(dir / "out.avi");
    ASSERT_EQ(avi.chunks.size(), size_t(count));
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/f%04d.jpg", i);
        ASSERT_EQ(avi.chunk_data(avi.chunks[size_t(i)]), padded(read_file(dir.path + name))) << "frame " << i;
    }
}

// A frame that shrinks, grows or vanishes after it was opened ahead (and,
// in flight, read) is taken as its name holds it at its turn.
TEST(converter_read_paths, frame_changes_while_read_ahead)
{
    const bytes longer = tiny_jpeg(9, 20000);
    struct case_ {
        const char *name;
        std::function<void(const std::string &frame)> change;
        int frames;     // in the movie
        bool new_bytes; // frame 10 holds what the change left
    };
    const case_ cases[] = {
        {"frame 10 shrinks", [](const std::string &f) { ::truncate(f.c_str(), 500); }, 30, true},
        {"frame 10 grows", [&](const std::string &f) { write_file(f, longer); }, 30, true},
        {"frame 10 vanishes", [](const std::string &f) { fs::remove(f); }, 10, false},
    };
    for (const case_ &c : cases) {
        for (const char *path : {"window", "uring"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + path);
            forced_read_path forced(path);
            scratch_dir dir;
            copy_samples(dir.path, 30);
            spawn_options options;
            options.stop_at = "/f0011.jpg"; // frame 10 is open, its size taken
            options.while_stopped = [&] { c.change(dir / "f0010.jpg"); };
            std::map<std::string, bytes> before = snapshot(dir.path);
            spawn_result r = spawn_stilvar({dir / "out.avi", dir / "f%04d.jpg", "10"}, dir / "log.txt", options);
            std::map<std::string, bytes> after = snapshot(dir.path);
            EXPECT_EQ(r.status, 0) << r.out;
            avi_file avi = walk_avi(dir / "out.avi");
            EXPECT_THAT(avi.errors, IsEmpty());
            ASSERT_EQ(avi.chunks.size(), size_t(c.frames));
            for (int i = 0; i < c.frames; ++i) {
                char name[32];
                std::snprintf(name, sizeof name, "f%04d.jpg", i);
                const bytes &expected = i == 10 && c.new_bytes ? after[name] : before[name];
                ASSERT_EQ(avi.chunk_data(avi.chunks[size_t(i)]), padded(expected)) << "frame " << i;
            }
        }
    }
}

// An interrupt while reads are in flight: they are cancelled or waited for,
// and the movie holds exactly the frames the last line says.
TEST(converter_read_paths, interrupt_with_reads_in_flight)
{
    for (const char *path : {"uring", "window"}) {
        SCOPED_TRACE(path);
        forced_read_path forced(path);
        scratch_dir dir;
        copy_samples(dir.path, 300);
        spawn_options options;
        options.stop_at = "/f0100.jpg"; // opened ahead, with reads in flight before it
        options.signal_when_stopped = SIGINT;
        spawn_result r = spawn_stilvar({dir / "out.avi", dir / "f%04d.jpg", "10"}, dir / "log.txt", options);
        EXPECT_EQ(r.signal, SIGINT) << r.out;
        std::smatch m;
        ASSERT_TRUE(
            std::regex_search(r.out, m, std::regex("\nInterrupted: .*out\\.avi holds the first ([0-9]+) frames\n$")))
            << r.out;
        size_t frames = std::stoul(m[1]);
        EXPECT_LT(frames, 300u);
        avi_file avi = walk_avi(dir / "out.avi");
        EXPECT_THAT(avi.errors, IsEmpty());
        ASSERT_EQ(avi.chunks.size(), frames);
        EXPECT_EQ(avi.avih[4], int32_t(frames)) << "the header was not completed";
    }
}

} // namespace

namespace {

// The movies of the close-fault tables: video only, with odd-sized audio
// chunks, and of two segments (the first ends after about 1500 bytes of
// chunks).
struct fault_movie {
    const char *name;
    const rivl_audio *audio;
    int64_t segment_size;
};
const rivl_audio mono8 = {1, 8, 8000};
const fault_movie fault_movies[] = {
    {"video only", nullptr, DEFAULT_SEGMENT_SIZE},
    {"with audio", &mono8, DEFAULT_SEGMENT_SIZE},
    {"two segments", &mono8, HEADER_REGION_END + 12 + 1500},
};

// What the write gate does: at the low-level write numbered target (from 0,
// counted after opening) nothing, let half of it through and fail, do the
// same after other bytes have reached the file over the whole write's length
// (a torn write: the file holds more than the system said it took), or kill
// the process; or, as a file-size limit does, fail every write at the byte
// limit and past it.
// Or: every write from target on writes nothing (fail_from) or half
// (half_from); or writes target and again (the second failure) fail with
// nothing written. The file as it was at the first failure is kept in
// at_failure.
struct write_plan {
    enum { count_only, fail_half, torn, kill, size_limit, fail_from, half_from, fail_twice } action = count_only;
    int target = -1;
    int again = -1;
    int64_t limit = INT64_MAX;
    int seen = 0;
    int close_from = -1; // the number of the first write of rivl_close
    std::string path;
    bytes at_failure;
};

int64_t planned_write(void *context, int64_t offset, size_t length)
{
    write_plan &plan = *static_cast<write_plan *>(context);
    if (plan.action == write_plan::size_limit)
        return std::max<int64_t>(0, plan.limit - offset);
    if (plan.action == write_plan::fail_from || plan.action == write_plan::half_from ||
        plan.action == write_plan::fail_twice) {
        int n = plan.seen++;
        if (n == plan.target)
            plan.at_failure = read_file(plan.path);
        if (plan.action == write_plan::fail_twice)
            return n == plan.target || n == plan.again ? 0 : int64_t(length);
        if (n >= plan.target)
            return plan.action == write_plan::fail_from ? 0 : int64_t(length / 2);
        return int64_t(length);
    }
    if (plan.seen++ == plan.target) {
        if (plan.action == write_plan::kill)
            ::raise(SIGKILL);
        if (plan.action == write_plan::torn) {
            int fd = ::open(plan.path.c_str(), O_WRONLY);
            bytes stray(length, 0xEE);
            EXPECT_EQ(::pwrite(fd, stray.data(), length, offset), ssize_t(length));
            ::close(fd);
            return int64_t(length / 2);
        }
        if (plan.action == write_plan::fail_half)
            return int64_t(length / 2);
    }
    return int64_t(length);
}

// Writes the movie through plan; returns rivl_close's result. sent receives
// every chunk as it is stored (video padded to four, audio as it is).
int write_fault_movie(const std::string &path, const fault_movie &m, write_plan *plan, std::vector<bytes> *sent)
{
    rivl_writer *w = rivl_open(path.c_str(), 16, 16, "MJPG", 10, m.audio);
    if (w == nullptr)
        return -2;
    w->segment_size = m.segment_size;
    w->refresh_interval = 0; // the same writes in every run, however slow
    std::optional<write_gate_scope> gate;
    if (plan != nullptr)
        gate.emplace([plan](int64_t offset, size_t length) { return planned_write(plan, offset, length); });
    for (int i = 0; i < 12; ++i) {
        bytes f = tiny_jpeg(i, 1 + 3 * i);
        rivl_add_frame(w, f.data(), int32_t(f.size()));
        if (sent)
            sent->push_back(padded(f));
        if (m.audio != nullptr) {
            bytes a = chunk_bytes(100 + i, 21 + 2 * i);
            rivl_add_audio(w, a.data(), int32_t(a.size()));
            if (sent)
                sent->push_back(a);
        }
    }
    if (plan != nullptr)
        plan->close_from = plan->seen;
    return rivl_close(w);
}

// Runs body in a child process and returns its wait status.
int in_child(const std::function<int()> &body)
{
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// Under a file-size limit of 100 bytes the provisional header cannot be
// written: rivl_open returns null with the system's reason (EFBIG) and
// removes the file it created; a file that was there stays, emptied.
TEST(writer_faults, header_that_cannot_be_written_fails_the_open)
{
    for (bool existed : {false, true}) {
        scratch_dir dir;
        std::string path = dir / "m.avi";
        if (existed)
            write_file(path, bytes(5000, 0x33));
        int status = in_child([&] {
            ::signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {100, 100};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            errno = 0;
            if (rivl_open(path.c_str(), 8, 8, "MJPG", 10, nullptr) != nullptr)
                return 3;
            return errno == EFBIG ? 0 : 4;
        });
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << (existed ? "existing file" : "new file") << ": 3 opened, 4 other errno";
        EXPECT_EQ(file_exists(path), existed);
        if (existed) {
            EXPECT_EQ(read_file(path).size(), 0u);
        }
    }
}

// The file is a valid movie, closed (or, when unclosed is allowed, an
// unclosed one), whose chunks are the first ones sent, whole and in order.
void expect_valid_prefix(const std::string &path, const std::vector<bytes> &sent, bool unclosed_allowed)
{
    avi_file avi = walk_avi(path);
    if (!avi.errors.empty() && unclosed_allowed)
        avi = walk_avi(path, true);
    EXPECT_THAT(avi.errors, IsEmpty());
    ASSERT_LE(avi.chunks.size(), sent.size());
    for (size_t i = 0; i < avi.chunks.size(); ++i)
        ASSERT_EQ(avi.chunk_data(avi.chunks[i]), sent[i]) << "chunk " << i;
}

// At least the first `kept` chunks sent are found, whole and in order, by a
// walk of the movie list; what follows them (a partial index over chunks
// given up) may not be.
void expect_readable_prefix(const std::string &path, const std::vector<bytes> &sent, size_t kept)
{
    avi_file avi = walk_avi(path);
    if (!avi.errors.empty())
        avi = walk_avi(path, true);
    ASSERT_GE(avi.chunks.size(), kept);
    ASSERT_LE(avi.chunks.size(), sent.size());
    for (size_t i = 0; i < avi.chunks.size(); ++i)
        ASSERT_EQ(avi.chunk_data(avi.chunks[i]), sent[i]) << "chunk " << i;
}

// A file-size limit at every byte of the movie, which all reaches the file
// while closing: -1 and a valid movie of the chunks that fit with their
// indexes, however far the limit cuts into the chunks, the standard indexes
// or "idx1". (The limit is the write gate's, with a real limit's effect; the
// test above uses the real one.)
TEST(writer_faults, size_limit_at_every_byte_of_the_close)
{
    for (const fault_movie &m : fault_movies) {
        scratch_dir dir;
        std::string path = dir / "m.avi";
        std::vector<bytes> sent;
        ASSERT_EQ(write_fault_movie(path, m, nullptr, &sent), 0) << m.name;
        const int64_t full = int64_t(read_file(path).size());
        for (int64_t limit = HEADER_REGION_END + 20; limit <= full; ++limit) {
            SCOPED_TRACE(std::string(m.name) + ", limit " + std::to_string(limit));
            write_plan plan;
            plan.action = write_plan::size_limit;
            plan.limit = limit;
            EXPECT_EQ(write_fault_movie(path, m, &plan, nullptr), limit < full ? -1 : 0);
            expect_valid_prefix(path, sent, false);
            EXPECT_LE(int64_t(read_file(path).size()), limit);
        }
    }
}

// The Nth low-level write lets half its bytes through and fails, for every
// write after opening: a chunk flush, a standard index, "idx1", a movie-list
// or RIFF size, the header region. Close says -1, cuts back, writes the
// indexes and the header again, and leaves a valid movie. So too when the
// file holds other bytes where the rest of the write would have gone: the
// cut-back keeps no chunk that the write did not wholly take.
TEST(writer_faults, failed_write_at_every_step_of_the_close)
{
    for (const fault_movie &m : fault_movies) {
        scratch_dir dir;
        std::string path = dir / "m.avi";
        std::vector<bytes> sent;
        write_plan count;
        ASSERT_EQ(write_fault_movie(path, m, &count, &sent), 0) << m.name;
        ASSERT_GE(count.seen, 4) << m.name;
        for (int n = 0; n < count.seen; ++n) {
            for (auto action : {write_plan::fail_half, write_plan::torn}) {
                SCOPED_TRACE(std::string(m.name) + ", write " + std::to_string(n) +
                             (action == write_plan::torn ? ", torn" : ""));
                write_plan plan;
                plan.action = action;
                plan.target = n;
                plan.path = path;
                EXPECT_EQ(write_fault_movie(path, m, &plan, nullptr), -1);
                expect_valid_prefix(path, sent, false);
            }
        }
    }
}

// Every write from the Nth of the close on fails, writing nothing or half its
// bytes; or the Nth fails and, once the cut-back has begun, one of its writes
// fails too. Nothing that reached the file is given back: when the cut-back
// can complete, the movie keeps every chunk that was whole at the first
// failure but those whose room the indexes took (one chunk more would not
// have fitted in the file as it was); when it cannot, the file is an unclosed
// movie of every chunk whole at the first failure (writing nothing) or at
// least of those the cut-back keeps (writing part).
TEST(writer_faults, later_writes_fail_too)
{
    for (const fault_movie &m : fault_movies) {
        scratch_dir dir;
        std::string path = dir / "m.avi";
        std::vector<bytes> sent;
        write_plan count;
        ASSERT_EQ(write_fault_movie(path, m, &count, &sent), 0) << m.name;
        for (int n = count.close_from; n < count.seen; ++n) {
            // the movie a single failure at n leaves
            write_plan once;
            once.action = write_plan::fail_twice;
            once.target = n;
            once.path = path;
            ASSERT_EQ(write_fault_movie(path, m, &once, nullptr), -1);
            avi_file cut = walk_avi(path);
            if (!cut.errors.empty()) // the file held no room for any index
                cut = walk_avi(path, true);
            EXPECT_THAT(cut.errors, IsEmpty()) << m.name << ", write " << n << " fails once";
            const std::string snap = dir / "at_failure.avi";
            write_file(snap, once.at_failure);
            avi_file before = walk_avi(snap, true);
            EXPECT_THAT(before.errors, IsEmpty()) << m.name << ", write " << n << ": the file at the failure";
            const size_t whole = before.chunks.size();
            const size_t kept = cut.chunks.size();
            ASSERT_LE(kept, whole);
            if (kept < whole) { // the next chunk and its index entry would not have fitted
                const avi_chunk &next = before.chunks[kept];
                int64_t span = 8 + next.size + (next.size & 1);
                int64_t entry = cut.riffs.size() > 1 ? 8 : 16;
                EXPECT_GT(int64_t(cut.data.size()) + span + entry, int64_t(once.at_failure.size()))
                    << m.name << ", write " << n << ": " << kept << " of " << whole << " whole chunks kept";
            }
            for (auto action : {write_plan::fail_from, write_plan::half_from}) {
                SCOPED_TRACE(std::string(m.name) + ", every write from " + std::to_string(n) +
                             (action == write_plan::fail_from ? " writes nothing" : " writes half"));
                write_plan plan;
                plan.action = action;
                plan.target = n;
                plan.path = path;
                EXPECT_EQ(write_fault_movie(path, m, &plan, nullptr), -1);
                if (action == write_plan::fail_from) { // the file as it was at the failure
                    expect_valid_prefix(path, sent, true);
                    EXPECT_EQ(walk_avi(path, true).chunks.size(), whole);
                } else {
                    expect_readable_prefix(path, sent, kept);
                }
            }
            for (int again = n + 1; again < n + 8; ++again) {
                SCOPED_TRACE(std::string(m.name) + ", writes " + std::to_string(n) + " and " + std::to_string(again) +
                             " fail");
                write_plan plan;
                plan.action = write_plan::fail_twice;
                plan.target = n;
                plan.again = again;
                plan.path = path;
                EXPECT_EQ(write_fault_movie(path, m, &plan, nullptr), -1);
                expect_readable_prefix(path, sent, kept);
            }
        }
    }
}

// The process dies at its Nth low-level write, for every write of the close
// and those before it. The file is then the complete movie or an unclosed
// one, and FFmpeg reads it without error and finds only whole frames, in
// order.
TEST(writer_faults, killed_at_every_step_of_the_close)
{
    REQUIRE_TOOL("ffmpeg");
    for (const fault_movie &m : fault_movies) {
        scratch_dir dir;
        std::string path = dir / "m.avi";
        std::vector<bytes> sent;
        write_plan count;
        ASSERT_EQ(write_fault_movie(path, m, &count, &sent), 0) << m.name;
        std::vector<bytes> frames;
        for (size_t i = 0; i < sent.size(); i += m.audio != nullptr ? 2 : 1)
            frames.push_back(sent[i]);
        for (int n = 0; n <= count.seen; ++n) { // the last row is killed by nothing
            SCOPED_TRACE(std::string(m.name) + ", killed at write " + std::to_string(n));
            int status = in_child([&] {
                write_plan plan;
                plan.action = write_plan::kill;
                plan.target = n;
                return write_fault_movie(path, m, &plan, nullptr) == 0 ? 0 : 1;
            });
            EXPECT_EQ(n < count.seen, WIFSIGNALED(status));
            expect_valid_prefix(path, sent, true);
            scratch_dir packets;
            run_result probe = run("ffmpeg -v error -i " + shell_quote(path) + " -map 0:v -c copy -f image2 " +
                                       shell_quote(packets / "p%04d.bin") + " 2>&1",
                                   true);
            EXPECT_EQ(probe.out, "") << "FFmpeg reported an error";
            for (int i = 1;; ++i) {
                char name[32];
                std::snprintf(name, sizeof name, "p%04d.bin", i);
                if (!file_exists(packets / name))
                    break;
                ASSERT_LE(size_t(i), frames.size());
                EXPECT_EQ(read_file(packets / name), frames[size_t(i - 1)]) << "packet " << i;
            }
        }
    }
}

} // namespace

namespace {

// The full-disk row on a real file system: a tmpfs of 8 MiB mounted in a
// scratch folder (which needs root), where another writer takes every byte
// that is freed once the disk is full. What the write gate does, before each
// low-level write: find out whether the previous append fell short (the
// first failure: the file then is kept in at_failure), and from then on fill
// the file system with the other file, so that a truncation gives nothing
// back to the movie.
struct full_disk_plan {
    std::string path;
    int other = -1;            // the other writer's file
    int64_t previous_end = -1; // where the previous append should have ended
    bool full = false;
    bytes at_failure;
};

void fill_up(int fd)
{
    static const uint8_t block[4096] = {};
    while (::write(fd, block, sizeof block) > 0) {
    }
}

int64_t full_disk_write(void *context, int64_t offset, size_t length)
{
    full_disk_plan &plan = *static_cast<full_disk_plan *>(context);
    struct stat st;
    if (!plan.full && plan.previous_end >= 0 && ::stat(plan.path.c_str(), &st) == 0 && st.st_size < plan.previous_end) {
        plan.full = true;
        plan.at_failure = read_file(plan.path);
    }
    if (plan.full)
        fill_up(plan.other);
    if (offset + int64_t(length) > plan.previous_end)
        plan.previous_end = offset + int64_t(length);
    return int64_t(length);
}

// A scratch folder with a tmpfs of size bytes mounted on it, unmounted at
// the end; mounted is false where mounting is not allowed.
struct scratch_tmpfs {
    scratch_dir dir;
    bool mounted = false;
    explicit scratch_tmpfs(const char *size)
    {
        std::string options = std::string("size=") + size;
        mounted = ::mount("tmpfs", dir.path.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~scratch_tmpfs()
    {
        if (mounted)
            ::umount2(dir.path.c_str(), MNT_DETACH);
    }
};

// The disk fills up while the movie is written, another writer holding 3 MiB
// of it and taking every byte freed afterwards. The movie keeps every chunk
// that was whole in the file at the first failure, less only those whose
// room its indexes took (one chunk more would not have fitted in the file as
// it was), and is a closed, valid movie; rivl_close says -1.
TEST(writer_faults, full_tmpfs_shared_with_another_writer)
{
    struct case_ {
        const char *name;
        const rivl_audio *audio;
        int64_t segment_size;
    };
    const case_ cases[] = {
        {"one segment", nullptr, DEFAULT_SEGMENT_SIZE},
        {"segments of 1 MiB with audio", &stereo16, 1 << 20},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_tmpfs disk("8m");
        if (!disk.mounted) {
            if (under_ci())
                FAIL() << "cannot mount a tmpfs (" << std::strerror(errno) << "), which CI must be able to";
            GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "; needs root)";
        }
        full_disk_plan plan;
        plan.path = disk.dir / "m.avi";
        plan.other = ::open((disk.dir / "other").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ASSERT_GE(plan.other, 0);
        bytes head(3 << 20, 0x55);
        ASSERT_EQ(::write(plan.other, head.data(), head.size()), ssize_t(head.size()));

        rivl_writer *w = rivl_open(plan.path.c_str(), 64, 64, "MJPG", 10, c.audio);
        ASSERT_NE(w, nullptr);
        w->segment_size = c.segment_size;
        write_gate_scope gate(
            [&plan](int64_t offset, size_t length) { return full_disk_write(&plan, offset, length); });
        std::vector<bytes> sent;
        for (int i = 0; i < 400; ++i) {
            bytes f = chunk_bytes(i, 20000 + 997 * (i % 5));
            rivl_add_frame(w, f.data(), int32_t(f.size()));
            sent.push_back(padded(f));
            if (c.audio != nullptr) {
                bytes a = chunk_bytes(i + 1000, 1764);
                rivl_add_audio(w, a.data(), int32_t(a.size()));
                sent.push_back(a);
            }
        }
        EXPECT_EQ(rivl_close(w), -1);
        ::close(plan.other);
        ASSERT_TRUE(plan.full) << "the disk never filled up";

        avi_file cut = walk_avi(plan.path);
        EXPECT_THAT(cut.errors, IsEmpty());
        scratch_dir elsewhere; // off the full disk
        const std::string snap = elsewhere / "at_failure.avi";
        write_file(snap, plan.at_failure);
        avi_file before = walk_avi(snap, true);
        EXPECT_THAT(before.errors, IsEmpty()) << "the file at the failure";
        const size_t whole = before.chunks.size();
        const size_t kept = cut.chunks.size();
        EXPECT_GT(kept, 100u);
        ASSERT_LE(kept, whole);
        ASSERT_LE(kept, sent.size());
        for (size_t i = 0; i < kept; ++i)
            ASSERT_EQ(cut.chunk_data(cut.chunks[i]), sent[i]) << "chunk " << i;
        if (kept < whole) { // the next chunk and its index entry would not have fitted
            const avi_chunk &next = before.chunks[kept];
            int64_t span = 8 + next.size + (next.size & 1);
            int64_t entry = cut.riffs.size() > 1 ? 8 : 16;
            EXPECT_GT(int64_t(cut.data.size()) + span + entry, int64_t(plan.at_failure.size()))
                << kept << " of " << whole << " whole chunks kept";
        }
    }
}

// A re-run on a disk with room for the old movie once more but not for the
// new one fails and leaves the old movie byte for byte, with no file beside.
TEST(converter_reruns, full_disk_keeps_the_old_movie)
{
    scratch_tmpfs disk("2m");
    if (!disk.mounted) {
        if (under_ci())
            FAIL() << "cannot mount a tmpfs (" << std::strerror(errno) << "), which CI must be able to";
        GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "; needs root)";
    }
    scratch_dir frames;
    link_frames(frames.path, 400); // about 2 MiB of frames
    const std::string out = disk.dir / "out.avi";
    ASSERT_EQ(spawn_stilvar({"--frames", "100", out, frames / "f%04d.jpg", "5"}, frames / "log.txt", {}).status, 0);
    const bytes old = read_file(out);
    spawn_result r = spawn_stilvar({out, frames / "f%04d.jpg", "10"}, frames / "log.txt", {});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_THAT(r.out, ::testing::EndsWith(out + ": kept as it was\n"));
    EXPECT_TRUE(read_file(out) == old) << "the old movie changed";
    EXPECT_FALSE(file_exists(disk.dir / ".out.avi.partial"));
}

} // namespace

namespace {

// In a host program that has closed its standard streams, the movie still
// gets a descriptor of 3 or above, so that a stray print never lands in it.
TEST(writer_faults, descriptor_is_never_a_standard_stream)
{
    scratch_dir dir;
    std::string path = dir / "m.avi";
    int status = in_child([&] {
        ::close(0);
        ::close(1);
        ::close(2);
        rivl_writer *w = rivl_open(path.c_str(), 8, 8, "MJPG", 10, nullptr);
        if (w == nullptr)
            return 3;
        int fd = int(w->file.fd);
        const char stray[] = "stray print";
        (void)!::write(1, stray, sizeof stray); // lands nowhere, or in a file other than the movie
        bytes f = chunk_bytes(0, 8);
        rivl_add_frame(w, f.data(), 8);
        return rivl_close(w) == 0 && fd >= 3 ? 0 : 4;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the movie got a standard stream's descriptor";
    avi_file avi = walk_avi(path);
    EXPECT_THAT(avi.errors, IsEmpty());
    EXPECT_EQ(avi.chunks.size(), 1u);
}

} // namespace

namespace {

// The output file's system calls, made to fail through their table.
int close_fails(int fd)
{
    ::close(fd);
    errno = EIO;
    return -1;
}

int truncate_fails(int, off_t)
{
    errno = EPERM;
    return -1;
}

int64_t limit_at_5000(int64_t offset, size_t)
{
    return std::max<int64_t>(0, 5000 - offset);
}

// A failed close or truncation is never passed over: a close that fails
// makes rivl_close say -1 with its reason; an existing file that cannot be
// emptied fails the open and stays as it was; a cut-back whose final cut
// fails still leaves a valid movie (the "JUNK" chunk covers the rest) and
// gives the first failure's reason.
TEST(writer_faults, system_calls_that_fail)
{
    struct case_ {
        const char *name;
        bool existing; // the file is there before the open
        rivlet::platform::syscall_table sys;
        write_gate gate;  // empty: none
        int open_reason;  // 0: the open succeeds
        int close_reason; // 0: the close succeeds
    };
    rivlet::platform::syscall_table close_failing = rivlet::platform::sys_default,
                                    truncate_failing = rivlet::platform::sys_default;
    close_failing.close = close_fails;
    truncate_failing.ftruncate = truncate_fails;
    const case_ cases[] = {
        {"close fails", false, close_failing, nullptr, 0, EIO},
        {"emptying the existing file fails", true, truncate_failing, nullptr, EPERM, 0},
        {"the cut-back's truncation fails", false, truncate_failing, limit_at_5000, 0, EIO},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        std::string path = dir / "m.avi";
        const bytes old(5000, 0x21);
        if (c.existing)
            write_file(path, old);
        rivlet::platform::sys = c.sys;
        errno = 0;
        rivl_writer *w = rivl_open(path.c_str(), 16, 16, "MJPG", 10, nullptr);
        if (c.open_reason != 0) {
            rivlet::platform::sys = rivlet::platform::sys_default;
            EXPECT_EQ(w, nullptr);
            EXPECT_EQ(errno, c.open_reason);
            EXPECT_EQ(read_file(path), old) << "the file changed";
            continue;
        }
        ASSERT_NE(w, nullptr);
        if (c.gate) {
            set_write_gate(c.gate);
            rivlet::platform::sys.pwritev = gated_write;
        }
        for (int i = 0; i < 40; ++i) {
            bytes f = tiny_jpeg(i, 100);
            rivl_add_frame(w, f.data(), int32_t(f.size()));
        }
        errno = 0;
        int closed = rivl_close(w);
        int reason = errno;
        rivlet::platform::sys = rivlet::platform::sys_default;
        set_write_gate(nullptr);
        EXPECT_EQ(closed, c.close_reason != 0 ? -1 : 0);
        EXPECT_EQ(reason, c.close_reason) << std::strerror(reason);
        bytes data = read_file(path);
        ASSERT_GE(data.size(), 8u);
        size_t riff_end = 8 + (data[4] | data[5] << 8 | data[6] << 16 | size_t(data[7]) << 24);
        EXPECT_EQ(riff_end < data.size(), bool(c.gate)) << "the file was cut, or not cut";
        if (riff_end < data.size()) { // not cut: one "JUNK" chunk covers the rest
            ASSERT_GE(data.size(), riff_end + 8);
            EXPECT_EQ(std::string(data.begin() + long(riff_end), data.begin() + long(riff_end) + 4), "JUNK");
            size_t junk = data[riff_end + 4] | data[riff_end + 5] << 8 | data[riff_end + 6] << 16 |
                          size_t(data[riff_end + 7]) << 24;
            EXPECT_EQ(riff_end + 8 + junk, data.size());
            std::string movie = dir / "movie.avi";
            write_file(movie, bytes(data.begin(), data.begin() + long(riff_end)));
            avi_file avi = walk_avi(movie);
            EXPECT_THAT(avi.errors, IsEmpty());
            if (have_tool("ffprobe")) { // and the file as it is reads the same
                run_result probe = run("ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of "
                                       "csv=p=0 " +
                                       shell_quote(path) + " 2>&1");
                EXPECT_EQ(probe.out, std::to_string(avi.count("00dc")) + "\n") << "FFmpeg";
            }
            continue;
        }
        avi_file avi = walk_avi(path);
        EXPECT_THAT(avi.errors, IsEmpty());
        EXPECT_GT(avi.count("00dc"), 0);
    }
}

} // namespace
