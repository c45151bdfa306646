// The converter run against broken frames and outputs that cannot be
// written, frames that change under it or are opened ahead of their turn,
// descriptors that run out, and a kill part way. No input changes, and the
// output is absent or a valid movie of the frames added.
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
    child_options o;
    o.out_file = "/dev/null";
    o.time_bound = 0;
    o.while_running = [&](child_process &c) {
        struct stat st;
        for (int i = 0; i < 1000000 && (::stat(out.c_str(), &st) != 0 || st.st_size < 3000000); ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(10));
        c.signal(SIGKILL);
    };
    child_result r = run_child(STILVAR_PROGRAM, {out, dir / "f%04d.jpg", "10"}, o);
    ASSERT_NE(r.signal, 0) << "the converter finished before it was killed";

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

} // namespace
