// Every way the converter reads frames (at their turn, the read-ahead
// window, reads in flight, and reads in flight where io_uring is refused)
// makes the same movie, also when frames change or an interrupt comes.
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
