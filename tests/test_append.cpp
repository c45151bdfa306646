// rivlet append onto movies of real writers (stilvar, FFmpeg copying JPEG
// files or encoding, a recording killed part way): every old and new frame
// read back byte for byte by FFmpeg and GStreamer, and counted by MediaInfo;
// a kill at each write of an append loses no old frame; the refusals leave
// the movie as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "movie_test.h"
#include "readers.h"

namespace {

constexpr int OLD_FRAMES = 30;
constexpr int NEW_FRAMES = 5;

// Frames named PREFIX%05d.jpg in dir; from: the first tiny_jpeg number.
std::vector<bytes> write_frames(const std::string &dir, const char *prefix, int from, int count)
{
    std::vector<bytes> frames;
    ::mkdir(dir.c_str(), 0755);
    for (int i = 0; i < count; ++i) {
        frames.push_back(tiny_jpeg(from + i, 20 + (from + i) % 9));
        char name[64];
        std::snprintf(name, sizeof name, "/%s%05d.jpg", prefix, i);
        write_file(dir + name, frames.back());
    }
    return frames;
}

// GStreamer's avidemux: every video buffer's bytes.
std::vector<bytes> gstreamer_buffers(const std::string &path)
{
    scratch_dir buffers;
    run_gstreamer("gst-launch-1.0 -q filesrc location=" + shell_quote(path) +
                  " ! avidemux name=d d.video_0 ! multifilesink location=" + shell_quote(buffers / "b%06d"));
    std::vector<bytes> out;
    for (int i = 0;; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "b%06d", i);
        if (!file_exists(buffers / name))
            return out;
        out.push_back(read_file(buffers / name));
    }
}

// The movie appended to, made in dir/base.avi from the frames in dir/old.
struct base_kind {
    const char *name;
    const char *tool; // needed to make it
    void (*make)(const scratch_dir &dir, const std::string &out);
};

void make_ours(const scratch_dir &dir, const std::string &out)
{
    run(shell_quote(STILVAR_PROGRAM) + " " + shell_quote(out) + " " + shell_quote(dir / "old/f%05d.jpg") +
        " 10 > /dev/null");
}

void make_ffmpeg_copy(const scratch_dir &dir, const std::string &out)
{
    run("ffmpeg -v error -framerate 10 -i " + shell_quote(dir / "old/f%05d.jpg") + " -c:v copy -f avi -y " +
        shell_quote(out));
}

void make_ffmpeg_encoded(const scratch_dir &, const std::string &out)
{
    run("ffmpeg -v error -f lavfi -i testsrc=size=16x16:rate=10 -frames:v 30 -c:v mjpeg -f avi -y " + shell_quote(out));
}

// stilvar reading a pipe, killed half way; then its old frames are those
// its repair in place keeps.
void make_killed(const scratch_dir &dir, const std::string &out)
{
    std::string command = "for f in " + shell_quote(dir.path) + "/old/f*.jpg; do cat \"$f\"; sleep 0.05; done | exec " +
                          shell_quote(STILVAR_PROGRAM) + " " + shell_quote(out) + " - 10 > /dev/null";
    ASSERT_TRUE(kill_when(command, out, 4096 + 8 * 420)) << "stilvar ended before it was killed";
}

// Ours with bytes past its RIFF that hold no chunk (more than an append of
// the new frames writes over): the append's end comes before the file's.
void make_tailed(const scratch_dir &dir, const std::string &out)
{
    make_ours(dir, out);
    bytes b = read_file(out);
    b.insert(b.end(), 64 * 1024, 0xab);
    write_file(out, b);
}

const base_kind OURS = {"ours", nullptr, make_ours};
const base_kind TAILED = {"ours_with_a_tail", nullptr, make_tailed};
const base_kind FFMPEG_COPY = {"ffmpeg_copy", "ffmpeg", make_ffmpeg_copy};
const base_kind FFMPEG_ENCODED = {"ffmpeg_encoded", "ffmpeg", make_ffmpeg_encoded};
const base_kind KILLED = {"killed_recording", nullptr, make_killed};

struct made_base {
    std::string path;
    bytes before;             // the file
    std::vector<bytes> old;   // its frames, as FFmpeg reads them once whole
    std::vector<bytes> added; // the frames to append, in dir/new
};

void make_base(const base_kind &kind, const scratch_dir &dir, made_base *b)
{
    write_frames(dir / "old", "f", 0, OLD_FRAMES);
    b->added = write_frames(dir / "new", "n", 100, NEW_FRAMES);
    b->path = dir / "base.avi";
    kind.make(dir, b->path);
    ASSERT_TRUE(file_exists(b->path));
    b->before = read_file(b->path);
    std::string whole = dir / "whole.avi";
    write_file(whole, b->before);
    run_tool({"repair", "--in-place", whole});
    scratch_dir packets;
    b->old = ffmpeg_video_packets(whole, packets.path);
    ASSERT_GT(b->old.size(), 0u);
    if (&kind == &KILLED) {
        ASSERT_LT(b->old.size(), size_t(OLD_FRAMES)) << "the recording was not cut short";
    }
}

void require_readers(const base_kind &kind)
{
    if (kind.tool != nullptr)
        REQUIRE_TOOL(kind.tool);
    REQUIRE_TOOL("ffprobe");
}

// One append: the movie, the input form, the rate given.
struct append_row {
    const char *name;
    const base_kind *base;
    std::vector<std::string> (*inputs)(const scratch_dir &dir); // after MOVIE.avi
    bool from_a_movie = false; // the new frames are a stilvar movie's chunks: padded to four
};

std::vector<std::string> folder_input(const scratch_dir &dir)
{
    return {dir / "new"};
}

std::vector<std::string> glob_input(const scratch_dir &dir)
{
    return {"--rate", "same", dir / "new/n*.jpg"};
}

std::vector<std::string> pattern_input(const scratch_dir &dir)
{
    return {"--rate", "20/2", dir / "new/n%05d.jpg"};
}

std::vector<std::string> list_input(const scratch_dir &dir)
{
    std::string list;
    for (int i = 0; i < NEW_FRAMES; ++i)
        list += dir / ("new/n0000" + std::to_string(i) + ".jpg") + "\n";
    write_file(dir / "list.txt", bytes(list.begin(), list.end()));
    return {"--list", dir / "list.txt"};
}

// The new frames as a movie of their own, which stands for all its frames.
std::vector<std::string> movie_input(const scratch_dir &dir)
{
    run(shell_quote(STILVAR_PROGRAM) + " " + shell_quote(dir / "new.avi") + " " + shell_quote(dir / "new/n%05d.jpg") +
        " 10 > /dev/null");
    return {dir / "new.avi"};
}

const append_row APPENDS[] = {
    {"ours_folder", &OURS, folder_input},
    {"ours_list", &OURS, list_input},
    {"ffmpeg_copy_glob", &FFMPEG_COPY, glob_input},
    {"ffmpeg_encoded_pattern", &FFMPEG_ENCODED, pattern_input},
    {"killed_recording_folder", &KILLED, folder_input},
    {"ours_movie", &OURS, movie_input, true},
};

class append_onto : public ::testing::TestWithParam<append_row> {};

TEST_P(append_onto, keeps_every_old_frame_and_adds_the_new_ones)
{
    const append_row &row = GetParam();
    require_readers(*row.base);
    if (HasFatalFailure() || IsSkipped())
        return;
    scratch_dir dir;
    made_base b;
    make_base(*row.base, dir, &b);
    if (HasFatalFailure())
        return;
    std::vector<std::string> args = {"append", b.path};
    for (const std::string &a : row.inputs(dir))
        args.push_back(a);
    run_result r = run_tool(args);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Appended 5 frames"), std::string::npos) << r.out;
    std::vector<bytes> all = b.old;
    for (const bytes &frame : b.added)
        all.push_back(row.from_a_movie ? padded(frame) : frame);
    scratch_dir packets;
    EXPECT_TRUE(ffmpeg_video_packets(b.path, packets.path) == all) << "FFmpeg's packets";
    if (have_tool("gst-launch-1.0")) {
        EXPECT_TRUE(gstreamer_buffers(b.path) == all) << "GStreamer's buffers";
    }
    expect_readers_agree(b.path, dir, 16, 16, int(all.size()), "10/1");
    // The old movie's list stays where it was, byte for byte, but for its
    // idx1 code, now "JUNK".
    bytes after = read_file(b.path);
    if (row.base != &KILLED) {
        ASSERT_GT(after.size(), b.before.size());
        const std::string movi = "movi", idx1 = "idx1";
        size_t from =
            size_t(std::search(b.before.begin(), b.before.end(), movi.begin(), movi.end()) - b.before.begin());
        size_t index =
            size_t(std::find_end(b.before.begin(), b.before.end(), idx1.begin(), idx1.end()) - b.before.begin());
        for (size_t k = from + 4; k < b.before.size(); ++k)
            if (b.before[k] != after[k] && (k < index || k >= index + 4))
                FAIL() << "old byte at " << k << " changed";
        EXPECT_EQ(std::string(after.begin() + long(index), after.begin() + long(index) + 4), "JUNK");
    }
}

INSTANTIATE_TEST_SUITE_P(rows, append_onto, ::testing::ValuesIn(APPENDS),
                         [](const ::testing::TestParamInfo<append_row> &info) { return info.param.name; });

// How many of the old frames each reader reads first, in order, from the
// file: FFmpeg, GStreamer (where installed), and MediaInfo's count (at most
// the old count; where installed).
std::vector<int> old_frames_read(const std::string &path, const std::vector<bytes> &old)
{
    auto leading = [&](const std::vector<bytes> &seen) {
        size_t k = 0;
        while (k < seen.size() && k < old.size() && seen[k] == old[k])
            ++k;
        return int(k);
    };
    scratch_dir packets;
    std::vector<int> read = {leading(ffmpeg_video_packets(path, packets.path))};
    if (have_tool("gst-launch-1.0"))
        read.push_back(leading(gstreamer_buffers(path)));
    if (have_tool("mediainfo")) {
        std::string out = mediainfo_video(path);
        read.push_back(out.rfind("frames=", 0) == 0 ? std::min(std::atoi(out.c_str() + 7), int(old.size())) : -1);
    }
    return read;
}

// Whether the file is RIFFs and JUNK chunks, one after another, to its end.
bool riffs_and_junk_to_the_end(const bytes &b)
{
    size_t at = 0;
    while (at + 8 <= b.size()) {
        std::string code(b.begin() + long(at), b.begin() + long(at) + 4);
        if (code != "RIFF" && code != "JUNK")
            return false;
        uint64_t size =
            uint64_t(b[at + 4]) | uint64_t(b[at + 5]) << 8 | uint64_t(b[at + 6]) << 16 | uint64_t(b[at + 7]) << 24;
        at += size_t(8 + size + (size & 1));
    }
    return at == b.size();
}

// A kill at each write of an append (of the repair before it, for a movie
// cut short), before it or half way through it: every reader still reads
// at least the old frames it read before. Killed at its last write (the cut
// to the new end, where the file was longer), the movie reads whole with
// the new frames: what lies past its end is one JUNK chunk.
class append_killed : public ::testing::TestWithParam<const base_kind *> {};

TEST_P(append_killed, at_each_write_loses_no_old_frame)
{
    const base_kind &kind = *GetParam();
    require_readers(kind);
    if (HasFatalFailure() || IsSkipped())
        return;
    scratch_dir dir;
    made_base b;
    make_base(kind, dir, &b);
    if (HasFatalFailure())
        return;
    std::vector<int> before = old_frames_read(b.path, b.old);
    if (&kind != &KILLED) {
        EXPECT_EQ(before.front(), int(b.old.size())) << "a whole movie's frames, all read by FFmpeg";
    }
    std::string copy = dir / "copy.avi";
    bool completed = false;
    bytes last_killed;
    for (int n = 1; n < 80 && !completed; ++n)
        for (bool part : {false, true}) {
            write_file(copy, b.before);
            std::string env = "ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" + shell_quote(FAULT_SHIM) +
                              " RIVLET_TEST_KILL_AT_WRITE=" + std::to_string(n) +
                              (part ? " RIVLET_TEST_KILL_PART=1" : "");
            run_result r = run(env + " " + shell_quote(RIVLET_TOOL_PROGRAM) + " append " + shell_quote(copy) + " " +
                                   shell_quote(dir / "new"),
                               true);
            if (r.status == 0) {
                completed = true;
                ASSERT_FALSE(last_killed.empty());
                write_file(copy, last_killed);
                EXPECT_TRUE(riffs_and_junk_to_the_end(last_killed)) << "killed at its last write, at " << n - 1;
                scratch_dir packets;
                EXPECT_EQ(ffmpeg_video_packets(copy, packets.path).size(), b.old.size() + b.added.size())
                    << "killed at its last write, at " << n - 1;
                break;
            }
            last_killed = read_file(copy);
            std::vector<int> after = old_frames_read(copy, b.old);
            for (size_t k = 0; k < before.size(); ++k)
                EXPECT_GE(after[k], before[k]) << "killed at write " << n << (part ? " (half written)" : "")
                                               << ", reader " << k << " (FFmpeg, GStreamer, MediaInfo)";
            if (HasFailure())
                return;
        }
    EXPECT_TRUE(completed);
}

INSTANTIATE_TEST_SUITE_P(rows, append_killed, ::testing::Values(&OURS, &TAILED, &FFMPEG_COPY, &KILLED),
                         [](const ::testing::TestParamInfo<const base_kind *> &info) { return info.param->name; });

// The refusals: the message, status 1, and the movie as it was.
struct refusal_row {
    const char *name;
    // Makes the movie (dir/movie) and returns the arguments after "append".
    std::vector<std::string> (*setup)(const scratch_dir &dir);
    const char *message;
};

std::vector<std::string> other_rate(const scratch_dir &dir)
{
    write_frames(dir / "old", "f", 0, 3);
    make_ours(dir, dir / "movie");
    return {"--rate", "25", dir / "movie", dir / "old"};
}

std::vector<std::string> close_rate(const scratch_dir &dir)
{
    write_frames(dir / "old", "f", 0, 3);
    make_ours(dir, dir / "movie");
    return {"--rate", "10.01", dir / "movie", dir / "old"};
}

std::vector<std::string> not_avi(const scratch_dir &dir)
{
    write_frames(dir / "old", "f", 0, 3);
    write_file(dir / "movie", bytes(100, 'x'));
    return {dir / "movie", dir / "old"};
}

std::vector<std::string> other_codec(const scratch_dir &dir)
{
    write_frames(dir / "old", "f", 0, 3);
    run("ffmpeg -v error -f lavfi -i testsrc=size=16x16:rate=10 -frames:v 3 -c:v mpeg4 -f avi -y " +
        shell_quote(dir / "movie"));
    return {dir / "movie", dir / "old"};
}

std::vector<std::string> not_jpeg(const scratch_dir &dir)
{
    write_frames(dir / "old", "f", 0, 3);
    make_ours(dir, dir / "movie");
    write_file(dir / "old/f00003.jpg", bytes(50, 'x'));
    return {dir / "movie", dir / "old"};
}

const refusal_row REFUSALS[] = {
    {"another_rate", other_rate, "is at 10/1 frames per second; an append keeps that rate (--rate same)"},
    {"a_close_rate", close_rate, "is at 10/1 frames per second; an append keeps that rate (--rate same)"},
    {"not_an_avi", not_avi, "is not an AVI movie: it is no RIFF file"},
    {"another_codec", other_codec, "is FMP4 video, not Motion-JPEG (MJPG)"},
    {"a_frame_not_jpeg", not_jpeg, "f00003.jpg is not a JPEG image; nothing was appended"},
};

class append_refused : public ::testing::TestWithParam<refusal_row> {};

TEST_P(append_refused, leaves_the_movie_as_it_was)
{
    const refusal_row &row = GetParam();
    if (std::string(row.name) == "another_codec")
        REQUIRE_TOOL("ffmpeg");
    scratch_dir dir;
    std::vector<std::string> args = row.setup(dir);
    bytes before = read_file(dir / "movie");
    args.insert(args.begin(), "append");
    run_result r = run_tool(args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(row.message), std::string::npos) << r.out;
    EXPECT_TRUE(read_file(dir / "movie") == before) << "the movie was changed";
}

INSTANTIATE_TEST_SUITE_P(rows, append_refused, ::testing::ValuesIn(REFUSALS),
                         [](const ::testing::TestParamInfo<refusal_row> &info) { return info.param.name; });

// A frame gone between the check of the new frames and the append (the
// append stopped at its first read of the last one while one before it is removed): the
// movie is completed with the frames before it, and the append fails,
// saying how many it added.
TEST(append_fewer_than_given, fails_and_says_how_many_it_added)
{
    REQUIRE_TOOL("ffprobe");
    scratch_dir dir;
    made_base b;
    make_base(OURS, dir, &b);
    if (HasFatalFailure())
        return;
    child_options o;
    o.env = {{"LD_PRELOAD", FAULT_SHIM},
             {"ASAN_OPTIONS", "verify_asan_link_order=0"},
             {"RIVLET_TEST_STOP_AT", "new/n00004.jpg"}};
    o.merge_stderr = true;
    o.time_bound = 120;
    bool stopped = false;
    o.while_running = [&](child_process &c) {
        if ((stopped = c.wait_stopped())) {
            ::unlink((dir / "new/n00002.jpg").c_str());
            c.signal(SIGCONT);
        }
    };
    child_result r = run_child(RIVLET_TOOL_PROGRAM, {"append", b.path, dir / "new/n%05d.jpg"}, o);
    ASSERT_TRUE(stopped) << r.out;
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Appended 2 of 5 frames to " + b.path + ": " + std::to_string(b.old.size() + 2) + " frames"),
              std::string::npos)
        << r.out;
    std::vector<bytes> all = b.old;
    all.insert(all.end(), b.added.begin(), b.added.begin() + 2);
    scratch_dir packets;
    EXPECT_TRUE(ffmpeg_video_packets(b.path, packets.path) == all) << "FFmpeg's packets";
}

// Two appends onto one movie at once, in two processes: the frames of each
// that ended with status 0 are all there, each append's in one piece, and
// no others; the movie reads whole.
TEST(append_twice_at_once, keeps_the_frames_of_each_that_succeeded)
{
    REQUIRE_TOOL("ffprobe");
    scratch_dir dir;
    made_base b;
    make_base(OURS, dir, &b);
    if (HasFatalFailure())
        return;
    const std::vector<bytes> first = write_frames(dir / "a", "a", 200, NEW_FRAMES);
    const std::vector<bytes> second = write_frames(dir / "b", "b", 300, NEW_FRAMES);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        write_file(b.path, b.before);
        const std::string tool = shell_quote(RIVLET_TOOL_PROGRAM), movie = shell_quote(b.path);
        std::string script = "(" + tool + " append " + movie + " " + shell_quote(dir / "a") + " > " +
                             shell_quote(dir / "a.out") + " 2>&1; echo $? > " + shell_quote(dir / "a.status") +
                             ") & (" + tool + " append " + movie + " " + shell_quote(dir / "b") + " > " +
                             shell_quote(dir / "b.out") + " 2>&1; echo $? > " + shell_quote(dir / "b.status") +
                             ") & wait";
        child_options o;
        o.time_bound = 120;
        child_result r = run_child("/bin/sh", {"-c", script}, o);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        scratch_dir packets;
        std::vector<bytes> read = ffmpeg_video_packets(b.path, packets.path);
        ASSERT_GE(read.size(), b.old.size());
        EXPECT_TRUE(std::vector<bytes>(read.begin(), read.begin() + long(b.old.size())) == b.old);
        size_t expected = b.old.size();
        for (const auto &[name, frames] : {std::pair<std::string, const std::vector<bytes> &>{"a", first},
                                           std::pair<std::string, const std::vector<bytes> &>{"b", second}}) {
            bytes status = read_file(dir / (name + ".status"));
            bytes said = read_file(dir / (name + ".out"));
            if (std::string(status.begin(), status.end()) != "0\n")
                continue;
            expected += frames.size();
            auto at = std::search(read.begin(), read.end(), frames.begin(), frames.end());
            EXPECT_TRUE(at != read.end())
                << "the frames of append " << name << ", which said " << std::string(said.begin(), said.end());
        }
        EXPECT_EQ(read.size(), expected);
        EXPECT_EQ(ffprobe_video(b.path), "mjpeg 16x16 10/1 packets=" + std::to_string(expected));
        EXPECT_NE(run_tool({"info", b.path}).out.find("Skipped: nothing"), std::string::npos);
        if (HasFailure())
            return;
    }
}

} // namespace
