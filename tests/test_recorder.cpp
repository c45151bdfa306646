// The recorder and the list reader against a hostile world: signals while
// data flows, a full disk, inputs that never end or never come, broken
// images, stray numbers and names that hold control characters. Each row
// runs the real program in a child; an alarm of 30 s ends a run that would
// hang, so a row that fails shows as a run ended by SIGALRM.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "riff_walker.h"
#include "test_util.h"

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

bytes join(const std::vector<bytes> &parts)
{
    bytes all;
    for (const bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

bytes text(const std::string &t)
{
    return bytes(t.begin(), t.end());
}

bool under_sanitizer()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer)
    return true;
#  endif
#endif
    return false;
}

// Writes into a pipe until told to stop or the reader goes away.
using producer_fn = std::function<void(int fd, const std::atomic<bool> &stop)>;

// Writes all of data; false once the reader has gone.
bool write_all(int fd, const bytes &data)
{
    for (size_t at = 0; at < data.size();) {
        ssize_t n = ::write(fd, data.data() + at, data.size() - at);
        if (n <= 0)
            return false;
        at += size_t(n);
    }
    return true;
}

producer_fn endless(const bytes &first, const bytes &each, int pause_ms = 0)
{
    return [first, each, pause_ms](int fd, const std::atomic<bool> &stop) {
        if (!write_all(fd, first))
            return;
        while (!stop && write_all(fd, each))
            if (pause_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    };
}

struct hostile {
    std::vector<std::string> args;
    std::string input;          // standard input from this file, or
    producer_fn producer;       // from a pipe that this fills, or
    bool terminal = false;      // from a terminal, or else the null device
    bool nonblocking = false;   // the pipe's reading end set O_NONBLOCK
    bool ignore_hangup = false; // as nohup starts it
    rlim_t file_size_limit = RLIM_INFINITY;
    rlim_t memory_limit = RLIM_INFINITY;
    std::vector<std::pair<int, int>> signals; // (ms after the start, signal)
    std::string folder;                       // where it runs
};

struct ended {
    int status = -1; // exit status, or -1
    int signal = 0;  // the signal that ended it
    std::string out;
};

hostile reading(const std::string &input, std::vector<std::string> args = {})
{
    hostile h;
    h.args = std::move(args);
    h.input = input;
    return h;
}

hostile fed_by(producer_fn producer)
{
    hostile h;
    h.producer = std::move(producer);
    return h;
}

ended run_hostile(const hostile &h, const std::string &log)
{
    int terminal = -1;
    child_options o;
    o.input_pipe = bool(h.producer);
    if (h.terminal) {
        terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0)
            return {};
        o.input_fd = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY);
    } else if (!h.producer) {
        o.input_file = !h.input.empty() ? h.input : "/dev/null";
    }
    o.input_nonblocking = h.nonblocking;
    o.out_file = log;
    o.folder = h.folder;
    if (h.ignore_hangup)
        o.ignored_signals = {SIGHUP};
    o.default_signals = {SIGXFSZ}; // the converter must ignore it itself
    if (h.file_size_limit != RLIM_INFINITY)
        o.limits.emplace_back(RLIMIT_FSIZE, h.file_size_limit);
    if (h.memory_limit != RLIM_INFINITY && !under_sanitizer()) // its shadow memory needs more
        o.limits.emplace_back(RLIMIT_AS, h.memory_limit);
    o.time_bound = 30;
    o.while_running = [&](child_process &c) {
        std::atomic<bool> stop{false};
        std::thread producer;
        if (h.producer) {
            ::signal(SIGPIPE, SIG_IGN);
            producer = std::thread([&] {
                h.producer(c.input(), stop);
                c.close_input(); // the end of the stream, once the producer is done
            });
        }
        // The signals are timed from the banner, printed once the handlers are in.
        for (int i = 0; i < 1000 && !h.signals.empty(); ++i) {
            bytes out = read_file(log);
            if (std::string(out.begin(), out.end()).find("Version Date") != std::string::npos)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        auto began = std::chrono::steady_clock::now();
        for (const auto &[at_ms, signal] : h.signals) {
            std::this_thread::sleep_until(began + std::chrono::milliseconds(at_ms));
            c.signal(signal);
        }
        c.wait();
        // the stream stays open until the recording has ended
        stop = true;
        if (producer.joinable())
            producer.join();
    };
    child_result r = run_child(STILVAR_PROGRAM, h.args, o);
    if (terminal >= 0)
        ::close(terminal);
    return {r.status, r.signal, r.out};
}

std::string with_dir(const std::string &text, const std::string &dir)
{
    return std::regex_replace(text, std::regex("DIR"), dir);
}

// An image cut inside an APP1 segment that claims 60,000 bytes.
const bytes claims_60000 = text("\xff\xd8\xff\xe1\xea\x60"
                                "Exif\0\0 cut");

TEST(recorder_hostile, stops_when_told_and_when_the_disk_is_full)
{
    const bytes image = tiny_jpeg(1, 0);
    const bytes zeros(1 << 20, 0);
    struct row {
        const char *name;
        hostile h;
        int status, signal;  // how the run ends
        const char *out;     // what the output holds (DIR: the folder)
        bool movie;          // a closed movie is left, of image frames only
        int64_t frames = -1; // that many, when known
    };
    const std::vector<row> rows = {
        // reads never wait: the flag must be looked at between reads
        {"/dev/zero, SIGINT", reading("/dev/zero"), 1, 0, "No image in standard input\n", false},
        {"/dev/zero, SIGTERM", reading("/dev/zero"), -1, SIGTERM, "Interrupted\n", false},
        {"images, then zeros, SIGINT", fed_by(endless(join({image, image, image}), zeros)), 0, 0,
         "Wrote 3 frames of 16x16 at 25 frames per second (0.12 seconds) to DIR/out.avi\n", true, 3},
        // images flow without a pause: the flag must be looked at between images
        {"endless images, SIGINT", fed_by(endless(image, image)), 0, 0, "frames per second", true},
        {"endless images, SIGTERM", fed_by(endless(image, image)), -1, SIGTERM, "Interrupted: DIR/out.avi", true},
        {"endless images, SIGINT then SIGTERM", fed_by(endless(image, image)), 0, 0, "frames per second", true},
        // an image every 40 ms: the signal comes while the recorder waits
        {"a camera at 25 fps, SIGTERM", fed_by(endless(image, image, 40)), -1, SIGTERM, "Interrupted: DIR/out.avi",
         true},
        // nohup: a hang-up stays ignored, Ctrl-C ends the recording
        {"nohup, a hang-up, then SIGINT", fed_by(endless(image, image, 5)), 0, 0, "frames per second", true},
        // the write that fails ends the recording at once
        {"a file-size limit of 5 MiB, endless images", fed_by(endless(image, image)), 1, 0,
         "Error writing AVI file\nDIR/out.avi: File too large\n", true},
        // a non-blocking input is waited for, not taken as an error
        {"a non-blocking input", fed_by([&](int fd, const std::atomic<bool> &) {
             for (int i = 0; i < 5; ++i) {
                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
                 write_all(fd, image);
             }
         }),
         0, 0, "Wrote 5 frames", true, 5},
        {"a terminal as the input, SIGINT", reading(""), 1, 0,
         "Reading JPEG images from the terminal; Ctrl-D ends\nNo image in standard input\n", false},
    };
    for (const row &r : rows) {
        scratch_dir dir;
        hostile h = r.h;
        h.args = {dir / "out.avi", "-", "25"};
        const std::string name = r.name;
        if (name.find("SIGINT then SIGTERM") != std::string::npos)
            h.signals = {{500, SIGSTOP}, {500, SIGINT}, {500, SIGTERM}, {500, SIGCONT}}; // both pending at once
        else if (name.find("nohup") != std::string::npos)
            h.signals = {{400, SIGHUP}, {900, SIGINT}};
        else if (name.find("SIGINT") != std::string::npos)
            h.signals = {{500, SIGINT}};
        else if (name.find("SIGTERM") != std::string::npos)
            h.signals = {{500, SIGTERM}};
        h.ignore_hangup = name.find("nohup") != std::string::npos;
        h.nonblocking = name.find("non-blocking") != std::string::npos;
        h.terminal = name.find("terminal") != std::string::npos;
        if (name.find("file-size limit") != std::string::npos)
            h.file_size_limit = 5 << 20;
        ended e = run_hostile(h, dir / "log.txt");
        EXPECT_EQ(e.status, r.status) << r.name << "\n" << e.out;
        EXPECT_EQ(e.signal, r.signal) << r.name << " (SIGALRM: it did not stop)\n" << e.out;
        EXPECT_THAT(e.out, HasSubstr(with_dir(r.out, dir.path))) << r.name;
        if (!r.movie) {
            EXPECT_FALSE(file_exists(dir / "out.avi")) << r.name;
            continue;
        }
        avi_file avi = walk_avi(dir / "out.avi");
        EXPECT_THAT(avi.errors, IsEmpty()) << r.name;
        EXPECT_GT(avi.chunks.size(), 0u) << r.name;
        EXPECT_EQ(avi.avih[4], int32_t(avi.chunks.size())) << r.name << ": the header was not completed";
        if (r.frames >= 0) {
            EXPECT_EQ(int64_t(avi.chunks.size()), r.frames) << r.name;
        }
        for (const avi_chunk &chunk : avi.chunks)
            ASSERT_EQ(avi.chunk_data(chunk), padded(image)) << r.name;
    }
}

TEST(recorder_hostile, inputs_checked_like_files)
{
    const bytes image = tiny_jpeg(1, 0);
    const bytes exif = read_file(std::string(RIVLET_STREAM_DATA) + "/exif.jpg");
    bytes whole;
    for (int i = 0; i < 29; ++i)
        whole.insert(whole.end(), exif.begin(), exif.end());
    struct row {
        const char *name;
        std::function<hostile(const scratch_dir &)> setup;
        int status;
        const char *out;
        int64_t frames; // in DIR/out.avi; -1: none written by this run
    };
    const std::vector<row> rows = {
        // every whole image after the cut one is kept, no thumbnail is a frame
        {"an image cut inside its APP1, then 29 whole images",
         [&](const scratch_dir &d) {
             write_file(d / "in.mjpeg", join({claims_60000, whole}));
             return reading(d / "in.mjpeg", {d / "out.avi", "-", "25"});
         },
         0, "Image 1 of the stream is incomplete; 2 bytes dropped\n", 29},
        // the movie being recorded would be read while it is written
        {"the output as standard input",
         [&](const scratch_dir &d) {
             write_file(d / "in.mjpeg", join({image, image}));
             run_program(STILVAR_PROGRAM, {d / "out.avi", "-", "25"}, "< " + shell_quote(d / "in.mjpeg"));
             return reading(d / "out.avi", {d / "out.avi", "-", "25"});
         },
         1, "Output file is the standard input\n", 2},
        {"- as the output",
         [&](const scratch_dir &d) {
             write_file(d / "in.mjpeg", image);
             hostile h = reading(d / "in.mjpeg", {"-", "-", "25"});
             h.folder = d.path;
             return h;
         },
         1, "The movie cannot be written to standard output\n", -1},
    };
    for (const row &r : rows) {
        scratch_dir dir;
        hostile h = r.setup(dir);
        const std::string before = file_exists(dir / "out.avi") ? md5_of(dir / "out.avi") : "";
        ended e = run_hostile(h, dir / "log.txt");
        EXPECT_EQ(e.status, r.status) << r.name << "\n" << e.out;
        EXPECT_THAT(e.out, HasSubstr(r.out)) << r.name;
        EXPECT_FALSE(file_exists(dir / "-")) << r.name;
        if (r.frames < 0)
            continue;
        if (!before.empty()) {
            EXPECT_EQ(md5_of(dir / "out.avi"), before) << r.name << ": the movie was changed";
        }
        avi_file avi = walk_avi(dir / "out.avi");
        EXPECT_THAT(avi.errors, IsEmpty()) << r.name;
        EXPECT_EQ(int64_t(avi.chunks.size()), r.frames) << r.name;
    }
}

TEST(recorder_hostile, lists_gaps_and_names)
{
    const bytes image = tiny_jpeg(1, 0);
    struct row {
        const char *name;
        std::function<hostile(const scratch_dir &)> setup;
        int status, signal;
        const char *out;
        int64_t frames; // in DIR/out.avi; -1: no movie
    };
    const std::vector<row> rows = {
        // one unbounded line would take all memory
        {"--list /dev/zero under a 500 MB limit",
         [](const scratch_dir &d) {
             hostile h = reading("", {"--list", "/dev/zero", d / "out.avi", "25"});
             h.memory_limit = 500u << 20;
             return h;
         },
         1, 0, "Cannot read the list /dev/zero\n/dev/zero:1: not a text file\n", -1},
        {"a list line longer than any path",
         [](const scratch_dir &d) {
             write_file(d / "list.txt", text("f.jpg\n" + std::string(5000, 'a') + "\n"));
             return reading("", {"--list", d / "list.txt", d / "out.avi", "25"});
         },
         1, 0, "DIR/list.txt:2: line too long\n", -1},
        // an interrupt while a FIFO list is read ends the run as an interrupt
        {"a FIFO list, SIGINT",
         [](const scratch_dir &d) {
             ::mkfifo((d / "list").c_str(), 0600);
             std::string fifo = d / "list";
             std::thread([fifo] {
                 int fd = ::open(fifo.c_str(), O_WRONLY);
                 if (fd >= 0) {
                     write_all(fd, text("f"));
                     std::this_thread::sleep_for(std::chrono::seconds(2));
                     ::close(fd);
                 }
             }).detach();
             hostile h = reading("", {"--list", d / "list", d / "out.avi", "25"});
             h.signals = {{500, SIGINT}};
             return h;
         },
         -1, SIGINT, "Interrupted\n", -1},
        // a stray number far past the frames is no gap to hold
        {"--gaps hold and a stray number 10^7 past the last frame",
         [&](const scratch_dir &d) {
             for (const char *n : {"f0.jpg", "f1.jpg", "f2.jpg", "f10000002.jpg"})
                 write_file(d / n, image);
             return reading("", {"--gaps", "hold", d / "out.avi", d / "f%d.jpg", "25"});
         },
         0, 0,
         "Frame DIR/f10000002.jpg is 10000000 numbers past DIR/f2.jpg; the movie ends before it "
         "(--gaps hold=N holds longer gaps)\n",
         3},
        {"--gaps hold=20 and a gap of 22",
         [&](const scratch_dir &d) {
             for (const char *n : {"f0.jpg", "f1.jpg", "f24.jpg"})
                 write_file(d / n, image);
             return reading("", {"--gaps", "hold=20", d / "out.avi", d / "f%d.jpg", "25"});
         },
         0, 0, "Frame DIR/f24.jpg is 23 numbers past DIR/f1.jpg", 2},
        {"--gaps hold and a gap of 22",
         [&](const scratch_dir &d) {
             for (const char *n : {"f0.jpg", "f1.jpg", "f24.jpg"})
                 write_file(d / n, image);
             return reading("", {"--gaps", "hold", d / "out.avi", d / "f%d.jpg", "25"});
         },
         0, 0, "(22 missing frames held)", 25},
        // a newline in a name cannot forge a line, nor an escape reach the terminal
        {"names with control characters",
         [&](const scratch_dir &d) {
             write_file(d / "0.jpg", image);
             write_file(d / "z\nWrote 99 frames\x1b[2J.jpg", text("not a picture"));
             return reading("", {d / "out.avi", d / "*.jpg", "25"});
         },
         0, 0, "Frame DIR/z\\x0aWrote 99 frames\\x1b[2J.jpg is not a JPEG file\n", 2},
    };
    for (const row &r : rows) {
        scratch_dir dir;
        hostile h = r.setup(dir);
        ended e = run_hostile(h, dir / "log.txt");
        EXPECT_EQ(e.status, r.status) << r.name << "\n" << e.out;
        EXPECT_EQ(e.signal, r.signal) << r.name << " (SIGALRM: it did not stop)\n" << e.out;
        EXPECT_THAT(e.out, HasSubstr(with_dir(r.out, dir.path))) << r.name;
        EXPECT_THAT(e.out, Not(HasSubstr("\nWrote 99"))) << r.name;
        if (r.frames < 0) {
            EXPECT_FALSE(file_exists(dir / "out.avi")) << r.name;
            continue;
        }
        avi_file avi = walk_avi(dir / "out.avi");
        EXPECT_THAT(avi.errors, IsEmpty()) << r.name;
        EXPECT_EQ(int64_t(avi.chunks.size()), r.frames) << r.name;
    }
}

} // namespace

namespace {

// A slow camera's recording killed after 5 s: the writer writes its buffer
// out at least every quarter second, so at most that much is lost, and the
// header's counts are never ahead of the chunks in the file.
TEST(recorder_hostile, a_kill_loses_little)
{
    const bytes image = tiny_jpeg(3, 600); // about 768 bytes, an image every 40 ms
    scratch_dir dir;
    hostile h = fed_by(endless(image, image, 40));
    h.args = {dir / "out.avi", "-", "25"};
    h.signals = {{5000, SIGKILL}};
    ended e = run_hostile(h, dir / "log.txt");
    EXPECT_EQ(e.signal, SIGKILL) << e.out;
    avi_file avi = walk_avi(dir / "out.avi", true);
    EXPECT_THAT(avi.errors, IsEmpty());
    EXPECT_GE(avi.chunks.size(), 100u) << "more than a second of the recording was lost";
    for (const avi_chunk &chunk : avi.chunks)
        ASSERT_EQ(avi.chunk_data(chunk), padded(image));
    ASSERT_FALSE(avi.streams.empty());
    EXPECT_GT(avi.avih[4], 0) << "the header shows no length";
    EXPECT_LE(avi.avih[4], int32_t(avi.chunks.size())) << "the header is ahead of the chunks";
}

} // namespace
