// The recorder and the list reader against a hostile world: signals while
// data flows, a full disk, inputs that never end or never come, broken
// images, stray numbers and names that hold control characters. Each row
// runs the real program in a child; an alarm of 30 s ends a run that would
// hang, so a row that fails shows as a run ended by SIGALRM.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <random>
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
    std::vector<std::pair<int, int>> signals;             // (ms after the start, signal)
    std::string folder;                                   // where it runs
    std::vector<std::pair<std::string, std::string>> env; // set in the child
    std::string program;                                  // run instead of stilvar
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
    o.env = h.env;
    for (const auto &setting : h.env)
        if (setting.first == "LD_PRELOAD") // a shim before the sanitizer's runtime
            o.env.emplace_back("ASAN_OPTIONS", "verify_asan_link_order=0");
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
            if (signal == SIGSTOP)
                c.wait_stopped(); // the signals after it are pending together, whatever the machine's load
        }
        c.wait();
        // the stream stays open until the recording has ended
        stop = true;
        if (producer.joinable())
            producer.join();
    };
    child_result r = run_child(h.program.empty() ? std::string(STILVAR_PROGRAM) : h.program, h.args, o);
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
        // the movie's subtitles would replace the stream being read
        {"the subtitles as standard input",
         [&](const scratch_dir &d) {
             write_file(d / "out.srt", join({image, image}));
             return reading(d / "out.srt", {"--subtitles", d / "out.avi", "-", "25"});
         },
         1, "/out.srt is the standard input\n", -1},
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

#ifdef RECORD_SHIM
namespace {

// Image n of a feed: the small JPEG with n in its comment, so that every
// image of a feed differs from the others.
bytes numbered_image(int n, int32_t comment_length = 8)
{
    bytes image = tiny_jpeg(1, comment_length);
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08d", n);
    std::copy(digits, digits + 8, image.begin() + 6);
    return image;
}

// count numbered images, one every pace_ms (0: all at once), then the end.
producer_fn feed(int count, int pace_ms, int32_t comment_length = 8)
{
    return [=](int fd, const std::atomic<bool> &stop) {
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < count && !stop; ++i) {
            if (!write_all(fd, numbered_image(i, comment_length)))
                return;
            next += std::chrono::milliseconds(pace_ms);
            std::this_thread::sleep_until(next);
        }
    };
}

// The files of dir whose names match, in name order.
std::vector<std::string> names_in(const std::string &dir, const std::regex &pattern)
{
    std::vector<std::string> names;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (const dirent *e = ::readdir(d))
            if (std::regex_match(e->d_name, pattern))
                names.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The numbers of the images in the segments, in the segments' order; each
// segment must be a closed movie whose index lists its frames.
std::vector<int> images_of(const std::string &dir, const std::vector<std::string> &segments, int32_t comment_length,
                           const std::string &row)
{
    std::vector<int> numbers;
    for (const std::string &name : segments) {
        avi_file avi = walk_avi(dir + "/" + name);
        EXPECT_THAT(avi.errors, IsEmpty()) << row << ": " << name;
        EXPECT_TRUE(avi.has_idx1) << row << ": " << name;
        EXPECT_EQ(avi.idx1.size(), avi.chunks.size()) << row << ": " << name << ": the index is not whole";
        EXPECT_EQ(avi.avih[4], int32_t(avi.chunks.size())) << row << ": " << name;
        for (const avi_chunk &chunk : avi.chunks) {
            bytes data = avi.chunk_data(chunk);
            int n = std::atoi(std::string(data.begin() + 6, data.begin() + 14).c_str());
            EXPECT_EQ(padded(numbered_image(n, comment_length)), data) << row << ": " << name;
            numbers.push_back(n);
        }
    }
    return numbers;
}

std::vector<int> run_of(int first, int end)
{
    std::vector<int> all;
    for (int i = first; i < end; ++i)
        all.push_back(i);
    return all;
}

// The spans of a SubRip file's cues, in milliseconds of its movie.
std::vector<std::pair<int64_t, int64_t>> cue_spans(const std::string &path)
{
    bytes all = read_file(path);
    const std::string s(all.begin(), all.end());
    const std::regex span(
        "([0-9]{2}):([0-9]{2}):([0-9]{2}),([0-9]{3}) --> ([0-9]{2}):([0-9]{2}):([0-9]{2}),([0-9]{3})");
    auto ms = [](const std::smatch &m, int at) {
        return ((std::stoll(m[at]) * 60 + std::stoll(m[at + 1])) * 60 + std::stoll(m[at + 2])) * 1000 +
               std::stoll(m[at + 3]);
    };
    std::vector<std::pair<int64_t, int64_t>> spans;
    for (std::sregex_iterator it(s.begin(), s.end(), span), end; it != end; ++it)
        spans.push_back({ms(*it, 1), ms(*it, 5)});
    return spans;
}

// Each segment's .srt beside it, a cue for each of its frames from
// 00:00:00,000; no .srt without its movie.
void check_segment_subtitles(const std::string &dir, const std::vector<std::string> &segments, int rate,
                             const std::string &row)
{
    for (const std::string &name : segments) {
        const std::string srt = dir + "/" + name.substr(0, name.size() - 4) + ".srt";
        ASSERT_TRUE(file_exists(srt)) << row << ": " << name << " has no .srt";
        const std::vector<std::pair<int64_t, int64_t>> spans = cue_spans(srt);
        const size_t frames = walk_avi(dir + "/" + name).chunks.size();
        ASSERT_EQ(spans.size(), frames) << row << ": " << srt;
        EXPECT_EQ(spans.front().first, 0) << row << ": " << srt;
        EXPECT_EQ(spans.back().second, int64_t(frames) * 1000 / rate) << row << ": " << srt;
    }
    for (const std::string &srt : names_in(dir, std::regex(".*\\.srt")))
        EXPECT_TRUE(file_exists(dir + "/" + srt.substr(0, srt.size() - 4) + ".avi"))
            << row << ": " << srt << " without its movie";
}

// Live recordings in segments: cut on the clock or by size, named by their
// start, cleaned up, handed to a program; every image in one segment, in
// order.
TEST(recorder_segments, cut_named_cleaned_up_and_handed_on)
{
    struct row {
        const char *name;
        std::vector<std::string> args; // DIR: the folder
        int count, pace_ms;
        int32_t comment_length;
        std::function<void(const scratch_dir &, hostile &)> setup;
        std::function<void(const scratch_dir &, const ended &, const std::string &)> check;
    };
    const std::regex stamped("cam-[0-9]{8}-[0-9]{6}\\.avi");
    const std::vector<row> rows = {
        // every later segment begins on a multiple of 5 s; all 300 kept, in order
        {"--segment 5s over 12 s at 25 fps",
         {"--segment", "5s", "DIR/cam.avi", "-", "25"},
         300,
         40,
         8,
         nullptr,
         [&](const scratch_dir &d, const ended &, const std::string &row) {
             std::vector<std::string> segments = names_in(d.path, stamped);
             ASSERT_GE(segments.size(), 3u) << row;
             ASSERT_EQ(segments.size(), names_in(d.path, std::regex(".*\\.avi")).size()) << row;
             for (size_t i = 1; i < segments.size(); ++i)
                 EXPECT_EQ(std::atoi(segments[i].substr(17, 2).c_str()) % 5, 0) << row << ": " << segments[i];
             EXPECT_EQ(images_of(d.path, segments, 8, row), run_of(0, 300)) << row;
         }},
        // the newest two left, the end of the feed whole; foreign files kept
        {"--segment 2s --keep 2 over 10 s",
         {"--segment", "2s", "--keep", "2", "DIR/cam.avi", "-", "25"},
         250,
         40,
         8,
         [](const scratch_dir &d, hostile &) {
             write_file(d / "cam-20000101-000000.avi", text("a note named like a segment"));
             write_file(d / "note.txt", text("a note"));
             write_file(d / "picture.jpg", tiny_jpeg(1, 0));
             write_file(d / "frames.mjpeg", join({tiny_jpeg(1, 0), tiny_jpeg(2, 0)}));
             run_program(STILVAR_PROGRAM, {d / "other.avi", "-", "25"}, "< " + shell_quote(d / "frames.mjpeg"));
         },
         [&](const scratch_dir &d, const ended &e, const std::string &row) {
             std::vector<std::string> segments = names_in(d.path, stamped);
             segments.erase(std::remove(segments.begin(), segments.end(), "cam-20000101-000000.avi"), segments.end());
             EXPECT_LE(segments.size(), 2u) << row;
             ASSERT_FALSE(segments.empty()) << row;
             std::vector<int> kept = images_of(d.path, segments, 8, row);
             ASSERT_FALSE(kept.empty()) << row;
             EXPECT_EQ(kept, run_of(kept.front(), 250)) << row;
             EXPECT_GT(kept.front(), 0) << row << ": nothing was deleted";
             EXPECT_THAT(e.out, HasSubstr("(--keep 2)")) << row;
             EXPECT_EQ(read_file(d / "cam-20000101-000000.avi"), text("a note named like a segment")) << row;
             EXPECT_EQ(read_file(d / "note.txt"), text("a note")) << row;
             EXPECT_EQ(read_file(d / "picture.jpg"), tiny_jpeg(1, 0)) << row;
             EXPECT_EQ(walk_avi(d / "other.avi").chunks.size(), 2u) << row;
         }},
        // 24 MiB of disk, 10 MiB kept free: no segment past 4 MiB, the end kept
        {"--segment-size 4M --keep-free 10M on a 24 MiB disk",
         {"--segment-size", "4M", "--keep-free", "10M", "DIR/cam.avi", "-", "25"},
         600,
         0,
         60000,
         [](const scratch_dir &, hostile &h) {
             h.env.push_back({"RIVLET_TEST_DISK_BYTES", "25165824"});
         },
         [&](const scratch_dir &d, const ended &e, const std::string &row) {
             EXPECT_EQ(e.status, 0) << row << "\n" << e.out;
             std::vector<std::string> segments = names_in(d.path, std::regex("cam-[0-9]{8}-[0-9]{6}(-[0-9]+)?\\.avi"));
             // names of one second: the counter orders them
             std::sort(segments.begin(), segments.end(), [](const std::string &a, const std::string &b) {
                 auto counter = [](const std::string &n) {
                     // "cam-YYYYMMDD-HHMMSS-N.avi": the counter follows the stamp
                     return n.size() > 23 ? std::atoi(n.substr(20).c_str()) : 1;
                 };
                 return a.substr(0, 19) != b.substr(0, 19) ? a < b : counter(a) < counter(b);
             });
             ASSERT_FALSE(segments.empty()) << row;
             for (const std::string &name : segments)
                 EXPECT_LE(read_file(d / name).size(), size_t(4) << 20) << row << ": " << name;
             std::vector<int> kept = images_of(d.path, segments, 60000, row);
             ASSERT_FALSE(kept.empty()) << row;
             EXPECT_EQ(kept, run_of(kept.front(), 600)) << row;
             EXPECT_GT(kept.front(), 0) << row << ": nothing was deleted";
         }},
        // with --subtitles: each segment its .srt, the deleted ones' gone
        // with them, the program told of the movies only
        {"--segment 2s --keep 2 --subtitles --on-segment over 10 s",
         {"--segment", "2s", "--keep", "2", "--subtitles", "--on-segment", "DIR/hook.sh", "DIR/cam.avi", "-", "25"},
         250,
         40,
         8,
         [](const scratch_dir &d, hostile &) {
             write_file(d / "hook.sh", text("#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$(dirname \"$1\")/heard\"\n"));
             ::chmod((d / "hook.sh").c_str(), 0755);
         },
         [&](const scratch_dir &d, const ended &e, const std::string &row) {
             EXPECT_EQ(e.status, 0) << row << "\n" << e.out;
             std::vector<std::string> segments = names_in(d.path, stamped);
             EXPECT_LE(segments.size(), 2u) << row;
             ASSERT_FALSE(segments.empty()) << row;
             EXPECT_THAT(e.out, HasSubstr("(--keep 2)")) << row;
             check_segment_subtitles(d.path, segments, 25, row);
             const bytes heard = read_file(d / "heard");
             const std::string all(heard.begin(), heard.end());
             EXPECT_THAT(all, Not(HasSubstr(".srt"))) << row;
             EXPECT_GE(std::count(all.begin(), all.end(), '\n'), 3) << row;
         }},
        // the program hears of every segment once, and no shell reads the name
        {"--segment 2s --on-segment with shell characters in OUT",
         {"--segment", "2s", "--on-segment", "DIR/hook.sh", "DIR/h $(touch pwned) %H%M%S.avi", "-", "25"},
         125,
         40,
         8,
         [](const scratch_dir &d, hostile &h) {
             write_file(d / "hook.sh", text("#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$(dirname \"$1\")/heard\"\n"));
             ::chmod((d / "hook.sh").c_str(), 0755);
             h.folder = d.path;
         },
         [&](const scratch_dir &d, const ended &, const std::string &row) {
             std::vector<std::string> segments = names_in(d.path, std::regex("h \\$\\(touch pwned\\) [0-9]{6}\\.avi"));
             ASSERT_GE(segments.size(), 2u) << row;
             std::vector<std::string> heard;
             const bytes all = read_file(d / "heard");
             std::string line;
             for (char c : all)
                 if (c == '\n') {
                     heard.push_back(line.substr(line.rfind('/') + 1));
                     line.clear();
                 } else {
                     line += c;
                 }
             std::sort(heard.begin(), heard.end());
             EXPECT_EQ(heard, segments) << row;
             EXPECT_FALSE(file_exists(d / "pwned")) << row;
             EXPECT_EQ(images_of(d.path, segments, 8, row), run_of(0, 125)) << row;
         }},
    };
    for (const row &r : rows) {
        scratch_dir dir;
        hostile h = fed_by(feed(r.count, r.pace_ms, r.comment_length));
        for (const std::string &arg : r.args)
            h.args.push_back(with_dir(arg, dir.path));
        h.env.push_back({"LD_PRELOAD", RECORD_SHIM});
        if (r.setup)
            r.setup(dir, h);
        ended e = run_hostile(h, dir / "log.txt");
        EXPECT_EQ(e.signal, 0) << r.name << "\n" << e.out;
        r.check(dir, e, r.name);
    }
}

// A sync that takes 2 s (an SD card under load) holds no image up: a 6 s
// feed at 25 fps ends in time, all of it kept, the syncs made meanwhile.
TEST(recorder_sync, a_slow_sync_keeps_the_pace)
{
    scratch_dir dir;
    hostile h = fed_by(feed(150, 40));
    h.args = {dir / "out.avi", "-", "25"};
    h.env = {{"LD_PRELOAD", RECORD_SHIM},
             {"RIVLET_TEST_SYNC_MS", "2000"},
             {"RIVLET_TEST_IO_LOG", dir / "io.log"},
             {"RIVLET_TEST_IO_FILE", "/out.avi"}};
    const auto began = std::chrono::system_clock::now();
    ended e = run_hostile(h, dir / "log.txt");
    EXPECT_EQ(e.status, 0) << e.out;
    EXPECT_EQ(images_of(dir.path, {"out.avi"}, 8, "slow sync"), run_of(0, 150));
    // The writer's close of the movie, after its last image, in the log.
    bytes log = read_file(dir / "io.log");
    int syncs = 0;
    uint64_t closed_ms = 0;
    for (size_t at = 0; at + 17 <= log.size();) {
        uint64_t offset = 0, length = 0;
        for (int i = 0; i < 8; ++i) {
            offset |= uint64_t(log[at + 1 + i]) << (8 * i);
            length |= uint64_t(log[at + 9 + i]) << (8 * i);
        }
        syncs += log[at] == 'S';
        if (log[at] == 'W')
            closed_ms = 0;
        else if (log[at] == 'C' && closed_ms == 0)
            closed_ms = offset;
        at += 17 + (log[at] == 'W' ? length : 0);
    }
    EXPECT_GE(syncs, 2);
    ASSERT_GT(closed_ms, 0u) << "the movie's close is not in the log";
    const double seconds =
        double(int64_t(closed_ms) -
               std::chrono::duration_cast<std::chrono::milliseconds>(began.time_since_epoch()).count()) /
        1000;
    // the feed's own 6 s and a tenth, where each sync in the images' path
    // would add its 2 s
    EXPECT_LT(seconds, 6.6) << "the syncs held the images up";
}

} // namespace
#endif

#if defined(RECORD_SHIM) && defined(RIVLET_TOOL_PROGRAM)
namespace {

// rivlet append MOVIE -: a live stream after the movie's frames, with the
// recording loop's endings and interrupts, onto a movie repaired first when
// it is cut short.
TEST(recorder_append, a_stream_continues_a_movie)
{
    const bytes image = tiny_jpeg(1, 0);
    std::vector<bytes> forty;
    for (int i = 0; i < 40; ++i)
        forty.push_back(numbered_image(1000 + i));
    struct row {
        const char *name;
        producer_fn producer;
        bool cut_base;            // the base movie's last 100 bytes cut off
        std::vector<int> signals; // SIGINT or SIGTERM at 500 ms
        int status, signal;
        const char *out;
        int64_t frames; // in the movie after; -1: more than 40
    };
    const std::vector<row> rows = {
        {"40 images",
         [&](int fd, const std::atomic<bool> &) { write_all(fd, join(forty)); },
         false,
         {},
         0,
         0,
         "Appended 40 frames to DIR/base.avi: 80 frames\n",
         80},
        {"40 images and a cut one",
         [&](int fd, const std::atomic<bool> &) {
             write_all(fd, join({join(forty), claims_60000}));
         },
         false,
         {},
         0,
         0,
         "Appended 40 frames to DIR/base.avi: 80 frames\n",
         80},
        {"40 images onto a movie cut short",
         [&](int fd, const std::atomic<bool> &) { write_all(fd, join(forty)); },
         true,
         {},
         0,
         0,
         "Appended 40 frames to DIR/base.avi: ",
         -1},
        {"an endless stream, SIGINT", endless(image, image, 5), false, {SIGINT}, 0, 0, "Appended ", -1},
        {"an endless stream, SIGTERM", endless(image, image, 5), false, {SIGTERM}, -1, SIGTERM, "Appended ", -1},
    };
    for (const row &r : rows) {
        scratch_dir dir;
        std::vector<bytes> base;
        for (int i = 0; i < 40; ++i)
            base.push_back(numbered_image(i));
        write_file(dir / "base.mjpeg", join(base));
        run_program(STILVAR_PROGRAM, {dir / "base.avi", "-", "25"}, "< " + shell_quote(dir / "base.mjpeg"));
        if (r.cut_base) {
            bytes whole = read_file(dir / "base.avi");
            whole.resize(whole.size() - 100);
            write_file(dir / "base.avi", whole);
        }
        hostile h = fed_by(r.producer);
        h.program = RIVLET_TOOL_PROGRAM;
        h.args = {"append", dir / "base.avi", "-"};
        for (int signal : r.signals)
            h.signals.push_back({500, signal});
        ended e = run_hostile(h, dir / "log.txt");
        EXPECT_EQ(e.status, r.status) << r.name << "\n" << e.out;
        EXPECT_EQ(e.signal, r.signal) << r.name << "\n" << e.out;
        EXPECT_THAT(e.out, HasSubstr(with_dir(r.out, dir.path))) << r.name;
        // an append pads its chunks to two bytes, as AVI asks: the walk's
        // complaints of that are no fault here
        avi_file avi = walk_avi(dir / "base.avi");
        EXPECT_TRUE(avi.has_idx1) << r.name;
        EXPECT_EQ(avi.idx1.size(), avi.chunks.size()) << r.name;
        auto frame = [&](size_t i, size_t size) {
            bytes data = avi.chunk_data(avi.chunks[i]);
            data.resize(std::min(data.size(), size));
            return data;
        };
        if (r.frames >= 0) {
            EXPECT_EQ(int64_t(avi.chunks.size()), r.frames) << r.name;
        } else {
            EXPECT_GT(avi.chunks.size(), 40u) << r.name;
        }
        // the old frames first, as they were (a cut movie loses its torn last one)
        for (size_t i = 0; i < avi.chunks.size() && i < 39; ++i)
            EXPECT_EQ(frame(i, base[i].size()), base[i]) << r.name << ": frame " << i;
        if (r.frames == 80) {
            for (size_t i = 40; i < 80; ++i)
                EXPECT_EQ(frame(i, forty[i - 40].size()), forty[i - 40]) << r.name << ": frame " << i;
        }
    }
}

} // namespace
#endif

#if defined(RECORD_SHIM) && defined(RIVLET_TOOL_PROGRAM)
namespace {

// One write or sync of the movie, as the shim recorded it.
struct io_op {
    char type; // 'W', 'T', 'B', 'S', 'C'
    uint64_t offset, length;
    bytes data;
};

std::vector<io_op> read_io_log(const std::string &path)
{
    const bytes log = read_file(path);
    std::vector<io_op> ops;
    for (size_t at = 0; at + 17 <= log.size();) {
        io_op op{char(log[at]), 0, 0, {}};
        for (int i = 0; i < 8; ++i) {
            op.offset |= uint64_t(log[at + 1 + i]) << (8 * i);
            op.length |= uint64_t(log[at + 9 + i]) << (8 * i);
        }
        at += 17;
        if (op.type == 'W') {
            op.data.assign(log.begin() + long(at), log.begin() + long(at + op.length));
            at += op.length;
        }
        ops.push_back(std::move(op));
    }
    return ops;
}

// A file as a power loss leaves it: its bytes, and which of them were
// ever written.
struct disk_file {
    bytes data;
    std::vector<bool> written;
    void write(uint64_t offset, const uint8_t *from, uint64_t length)
    {
        if (data.size() < offset + length) {
            data.resize(offset + length, 0);
            written.resize(offset + length, false);
        }
        std::copy(from, from + length, data.begin() + long(offset));
        std::fill(written.begin() + long(offset), written.begin() + long(offset + length), true);
    }
    void truncate(uint64_t length)
    {
        data.resize(length, 0);
        written.resize(length, false);
    }
};

constexpr uint64_t PAGE = 4096;

// A power loss at every completed sync of a recording, at several later
// moments, with any subset (sampled) of the later writes' pages on the disk:
// rivlet repair keeps every image whose chunk was written before the sync.
TEST(recorder_power_loss, every_image_written_before_a_sync_is_kept)
{
    scratch_dir dir;
    hostile h = fed_by(feed(90, 40));
    h.args = {dir / "out.avi", "-", "25"};
    h.env = {{"LD_PRELOAD", RECORD_SHIM}, {"RIVLET_TEST_IO_LOG", dir / "io.log"}, {"RIVLET_TEST_IO_FILE", "/out.avi"}};
    ended e = run_hostile(h, dir / "log.txt");
    ASSERT_EQ(e.status, 0) << e.out;
    const avi_file final_movie = walk_avi(dir / "out.avi");
    ASSERT_EQ(final_movie.chunks.size(), 90u);
    const std::vector<io_op> ops = read_io_log(dir / "io.log");

    std::mt19937 random(12345);
    int states = 0, sync_points = 0;
    for (size_t s = 0; s < ops.size(); ++s) {
        if (ops[s].type != 'S')
            continue;
        size_t began = s;
        while (began > 0 && ops[began].type != 'B')
            --began;
        // what the sync made lasting: every write before it began
        disk_file lasting;
        for (size_t i = 0; i < began; ++i)
            if (ops[i].type == 'W')
                lasting.write(ops[i].offset, ops[i].data.data(), ops[i].length);
            else if (ops[i].type == 'T')
                lasting.truncate(ops[i].length);
        // the frames whose chunk (header and data) reached the disk then
        size_t kept = 0;
        for (const avi_chunk &c : final_movie.chunks) {
            const uint64_t end = uint64_t(c.offset) + 8 + c.size;
            bool whole = end <= lasting.data.size();
            for (uint64_t at = uint64_t(c.offset); whole && at < end; ++at)
                whole = lasting.written[at] && lasting.data[at] == final_movie.data[at];
            if (!whole)
                break;
            ++kept;
        }
        ++sync_points;
        if (kept == 0)
            continue; // nothing to keep yet
        // the later writes, as pages, up to a few moments of the power loss
        std::vector<size_t> moments = {s + 1, ops.size()};
        for (int i = 0; i < 2 && s + 1 < ops.size(); ++i)
            moments.push_back(s + 1 + random() % (ops.size() - s - 1));
        for (size_t moment : moments) {
            for (int subset = 0; subset < 16; ++subset) {
                disk_file left = lasting;
                for (size_t i = began; i < moment && i < ops.size(); ++i) {
                    const io_op &op = ops[i];
                    if (op.type == 'T') {
                        if (subset == 1 || (subset > 1 && random() % 2))
                            left.truncate(op.length);
                        continue;
                    }
                    if (op.type != 'W')
                        continue;
                    for (uint64_t page = op.offset / PAGE * PAGE; page < op.offset + op.length; page += PAGE) {
                        // none, all, or each page at random
                        if (subset == 0 || (subset > 1 && random() % 2 == 0))
                            continue;
                        const uint64_t from = std::max(page, op.offset);
                        const uint64_t to = std::min(page + PAGE, op.offset + op.length);
                        left.write(from, op.data.data() + (from - op.offset), to - from);
                    }
                }
                write_file(dir / "state.avi", left.data);
                ::unlink((dir / "fixed.avi").c_str());
                run_result r = run_program(RIVLET_TOOL_PROGRAM,
                                           {"repair", "--force", dir / "state.avi", dir / "fixed.avi"}, " 2>&1");
                ++states;
                const std::string where = "sync " + std::to_string(sync_points) + ", moment " + std::to_string(moment) +
                                          ", subset " + std::to_string(subset) + ": " + std::to_string(kept) +
                                          " frames lasting\n" + r.out;
                // a state that is whole already is left as it is
                const bool whole = r.out.find(" is whole: ") != std::string::npos;
                ASSERT_TRUE(whole || file_exists(dir / "fixed.avi")) << where;
                avi_file fixed = walk_avi(dir / (whole ? "state.avi" : "fixed.avi"));
                ASSERT_GE(fixed.chunks.size(), kept) << where;
                for (size_t i = 0; i < kept; ++i)
                    ASSERT_EQ(fixed.chunk_data(fixed.chunks[i]), final_movie.chunk_data(final_movie.chunks[i]))
                        << where << "frame " << i;
            }
        }
    }
    EXPECT_GE(sync_points, 2) << "the recording made too few syncs";
    std::printf("Power-loss states tried: %d, at %d syncs\n", states, sync_points);
}

} // namespace
#endif

#ifdef RECORD_SHIM
namespace {

// --clock: the frame times that no image can take any more are held while
// the input is idle, so the writer's quarter-second flush goes on, and a
// segment's frames are its slot's time, held frames included.
TEST(recorder_clock, held_frames_while_idle_and_to_a_slots_end)
{
    struct row {
        const char *name;
        std::vector<std::string> args;
        producer_fn producer;
        int kill_at_ms; // SIGKILL then; 0: the stream ends
        std::function<void(const scratch_dir &, const std::string &)> check;
    };
    const std::vector<row> rows = {
        // images, then a stall: they reach the file before a kill
        {"5 images, a stall, SIGKILL",
         {"--clock", "DIR/out.avi", "-", "25"},
         [](int fd, const std::atomic<bool> &stop) {
             for (int i = 0; i < 5; ++i) {
                 write_all(fd, numbered_image(i));
                 std::this_thread::sleep_for(std::chrono::milliseconds(40));
             }
             while (!stop)
                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
         },
         2500,
         [](const scratch_dir &d, const std::string &row) {
             avi_file avi = walk_avi(d / "out.avi", true);
             EXPECT_THAT(avi.errors, IsEmpty()) << row;
             int images = 0;
             for (const avi_chunk &c : avi.chunks)
                 images += c.size > 0;
             EXPECT_GE(images, 4) << row << ": the images were left in the writer's buffer";
         }},
        // held frames stay under the cue before them: each cue from its
        // image's frame to the next image's, the last to the movie's end
        {"--clock --subtitles, images around a stall",
         {"--clock", "--subtitles", "DIR/out.avi", "-", "25"},
         [](int fd, const std::atomic<bool> &) {
             for (int i = 0; i < 10; ++i) {
                 if (i == 5)
                     std::this_thread::sleep_for(std::chrono::milliseconds(1000));
                 write_all(fd, numbered_image(i));
                 std::this_thread::sleep_for(std::chrono::milliseconds(80));
             }
         },
         0,
         [](const scratch_dir &d, const std::string &row) {
             avi_file avi = walk_avi(d / "out.avi");
             EXPECT_THAT(avi.errors, IsEmpty()) << row;
             std::vector<int64_t> image_frames;
             for (size_t k = 0; k < avi.chunks.size(); ++k)
                 if (avi.chunks[k].size > 0)
                     image_frames.push_back(int64_t(k));
             EXPECT_GT(avi.chunks.size(), image_frames.size() + 20) << row << ": no stall was held";
             const std::vector<std::pair<int64_t, int64_t>> spans = cue_spans(d / "out.srt");
             ASSERT_EQ(spans.size(), image_frames.size()) << row;
             for (size_t k = 0; k < spans.size(); ++k) {
                 EXPECT_EQ(spans[k].first, image_frames[k] * 40) << row << ": cue " << k + 1;
                 const int64_t end = k + 1 < spans.size() ? image_frames[k + 1] : int64_t(avi.chunks.size());
                 EXPECT_EQ(spans[k].second, end * 40) << row << ": cue " << k + 1;
             }
         }},
        // a kill keeps the cues flushed: all but the last image's, whose end
        // no later image told
        {"--clock --subtitles, a stall, SIGKILL",
         {"--clock", "--subtitles", "DIR/out.avi", "-", "25"},
         [](int fd, const std::atomic<bool> &stop) {
             for (int i = 0; i < 5; ++i) {
                 write_all(fd, numbered_image(i));
                 std::this_thread::sleep_for(std::chrono::milliseconds(80));
             }
             while (!stop)
                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
         },
         2500,
         [](const scratch_dir &d, const std::string &row) {
             avi_file avi = walk_avi(d / "out.avi", true);
             std::vector<int64_t> image_frames;
             for (size_t k = 0; k < avi.chunks.size(); ++k)
                 if (avi.chunks[k].size > 0)
                     image_frames.push_back(int64_t(k));
             const std::vector<std::pair<int64_t, int64_t>> spans = cue_spans(d / "out.srt");
             EXPECT_GE(spans.size() + 1, image_frames.size()) << row << ": cues left in a buffer";
             ASSERT_LE(spans.size(), image_frames.size()) << row;
             for (size_t k = 0; k < spans.size(); ++k)
                 EXPECT_EQ(spans[k].first, image_frames[k] * 40) << row << ": cue " << k + 1;
         }},
        // a second of images, a silence of two slots, a second of images:
        // no segment of the silence, none longer than its slot
        {"--clock --segment 2s with a silence",
         {"--clock", "--segment", "2s", "DIR/cam.avi", "-", "25"},
         [](int fd, const std::atomic<bool> &) {
             for (int i = 0; i < 20; ++i) {
                 if (i == 10)
                     std::this_thread::sleep_for(std::chrono::milliseconds(4500));
                 write_all(fd, numbered_image(i));
                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
             }
         },
         0,
         [](const scratch_dir &d, const std::string &row) {
             std::vector<std::string> segments = names_in(d.path, std::regex("cam-[0-9]{8}-[0-9]{6}\\.avi"));
             EXPECT_GE(segments.size(), 2u) << row;
             EXPECT_LE(segments.size(), 4u) << row << ": a segment of the silence"; // each burst may span two slots
             std::vector<int> images;
             for (const std::string &name : segments) {
                 avi_file avi = walk_avi(d / name);
                 EXPECT_THAT(avi.errors, IsEmpty()) << row;
                 EXPECT_LE(avi.chunks.size(), 51u) << row << ": " << name << " holds more than its slot's time";
                 int in_this = 0;
                 for (const avi_chunk &c : avi.chunks)
                     if (c.size > 0) {
                         bytes data = avi.chunk_data(c);
                         images.push_back(std::atoi(std::string(data.begin() + 6, data.begin() + 14).c_str()));
                         ++in_this;
                     }
                 EXPECT_GT(in_this, 0) << row << ": " << name << " holds held frames only";
             }
             std::string files;
             for (const std::string &name : names_in(d.path, std::regex(".*")))
                 files += " " + name;
             const bytes log_bytes = read_file(d / "log.txt");
             const std::string log(log_bytes.begin(), log_bytes.end());
             // every image kept, in order, but those said dropped: a recorder
             // held up on a loaded machine reads images that came apart at
             // once, and the second finds its frame time taken
             std::smatch said;
             ASSERT_TRUE(std::regex_search(log, said, std::regex("empty frames, ([0-9]+) images dropped\\)")))
                 << row << "\n"
                 << log;
             const size_t dropped = size_t(std::stoul(said[1].str()));
             EXPECT_EQ(images.size() + dropped, 20u) << row << "\nfiles:" << files << "\n" << log;
             EXPECT_TRUE(std::is_sorted(images.begin(), images.end()) &&
                         std::adjacent_find(images.begin(), images.end()) == images.end())
                 << row;
             if (dropped == 0) {
                 EXPECT_EQ(images, run_of(0, 20)) << row << "\nfiles:" << files << "\n" << log;
             }
         }},
    };
    for (const row &r : rows) {
        scratch_dir dir;
        hostile h = fed_by(r.producer);
        for (const std::string &arg : r.args)
            h.args.push_back(with_dir(arg, dir.path));
        if (r.kill_at_ms > 0)
            h.signals = {{r.kill_at_ms, SIGKILL}};
        ended e = run_hostile(h, dir / "log.txt");
        EXPECT_EQ(e.signal, r.kill_at_ms > 0 ? SIGKILL : 0) << r.name << "\n" << e.out;
        r.check(dir, r.name);
    }
}

} // namespace
#endif

namespace {

// The live recording's options: refused where they do not apply, or with a
// value they do not take, before anything is written.
TEST(recorder_options, refused_with_the_reason)
{
    struct row {
        std::vector<std::string> args; // DIR: the folder
        const char *out;
    };
    const std::vector<row> rows = {
        {{"--keep", "2", "DIR/cam.avi", "-", "25"}, "--keep needs --segment or --segment-size\n"},
        {{"--keep-for", "7d", "DIR/cam.avi", "-", "25"}, "--keep-for needs --segment or --segment-size\n"},
        {{"--keep-free", "1G", "DIR/cam.avi", "-", "25"}, "--keep-free needs --segment or --segment-size\n"},
        {{"--on-segment", "/bin/true", "DIR/cam.avi", "-", "25"}, "--on-segment needs --segment or --segment-size\n"},
        {{"--segment", "5s", "DIR/cam.avi", "DIR/f%d.jpg", "25"}, "--segment does not apply to a numbered pattern\n"},
        {{"--segment-size", "4M", "DIR/cam.avi", "DIR/*.jpg", "25"}, "--segment-size does not apply to a glob\n"},
        {{"--sync", "1", "DIR/cam.avi", "DIR/f%d.jpg", "25"}, "--sync does not apply to a numbered pattern\n"},
        {{"--segment", "0s", "DIR/cam.avi", "-", "25"},
         "Illegal value for --segment: 0s\n'0s' is out of range: a duration runs from 1s to 1d\n"},
        {{"--segment-size", "4Q", "DIR/cam.avi", "-", "25"}, "Illegal value for --segment-size: 4Q\n"},
        {{"--sync", "-1", "DIR/cam.avi", "-", "25"}, "Illegal value for --sync: -1\n"},
        {{"--segment", "1h", "--on-segment=", "DIR/cam.avi", "-", "25"},
         "Illegal value for --on-segment: \n--on-segment needs a program\n"},
    };
    for (const row &r : rows) {
        scratch_dir dir;
        hostile h = reading("");
        for (const std::string &arg : r.args)
            h.args.push_back(with_dir(arg, dir.path));
        ended e = run_hostile(h, dir / "log.txt");
        EXPECT_EQ(e.status, 1) << r.args[0] << "\n" << e.out;
        EXPECT_THAT(e.out, HasSubstr(r.out)) << r.args[0];
        EXPECT_FALSE(file_exists(dir / "cam.avi")) << r.args[0];
    }
}

} // namespace
