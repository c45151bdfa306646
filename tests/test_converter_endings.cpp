// How a conversion ends when its standard streams are closed or gone, when a
// signal interrupts it, and when its output is removed while it is written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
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
#include <map>
#include <regex>
#include <thread>

#include "riff_walker.h"
#include "stilvar_run.h"
#include "test_util.h"

using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

namespace {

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

} // namespace
