// A conversion over an existing movie: the old one kept until the new one is
// whole, two runs on one output, outputs that are links, and a full disk.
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
