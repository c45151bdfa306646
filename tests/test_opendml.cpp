// Movies of several RIFF segments (OpenDML), crossed with a small segment size.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#  include <signal.h>
#  include <sys/wait.h>
#  include <unistd.h>
#endif

#include <chrono>
#include <regex>
#include <thread>

#include "readers.h"
#include "riff_walker.h"
#include "rivlet.h"
#include "rivlet_internal.h"
#include "test_util.h"
#include "write_gate.h"

// The library's internals, which these tests look into.
using namespace rivlet::detail;

using ::testing::IsEmpty;

namespace {

struct movie {
    std::vector<bytes> frames;
    bytes pcm;
};

// The sample frames, each followed by a tenth of a second of sound when
// with_audio; segment_size 0 keeps the default.
movie write_sample_movie(const std::string &path, int64_t segment_size, bool with_audio)
{
    movie m;
    rivl_writer *w = rivl_open(path.c_str(), 320, 240, "MJPG", 10, with_audio ? &stereo16 : nullptr);
    EXPECT_NE(w, nullptr);
    if (segment_size > 0)
        w->segment_size = segment_size;
    std::vector<std::string> names = sample_frames();
    for (size_t i = 0; i < names.size(); ++i) {
        m.frames.push_back(read_file(names[i]));
        rivl_add_frame(w, m.frames.back().data(), int32_t(m.frames.back().size()));
        if (with_audio) {
            bytes a(4410 * 4);
            for (size_t j = 0; j < a.size(); ++j)
                a[j] = uint8_t((i * 7 + j * 13) % 256);
            rivl_add_audio(w, a.data(), int32_t(a.size()));
            m.pcm.insert(m.pcm.end(), a.begin(), a.end());
        }
    }
    EXPECT_EQ(rivl_close(w), 0);
    return m;
}

TEST(opendml, segments_and_their_indexes)
{
    for (bool with_audio : {false, true}) {
        scratch_dir dir;
        std::string path = dir / "m.avi";
        movie m = write_sample_movie(path, 20000, with_audio);
        avi_file avi = walk_avi(path);
        EXPECT_THAT(avi.errors, IsEmpty()) << "audio " << with_audio;
        EXPECT_GT(avi.riffs.size(), 5u) << "audio " << with_audio;
        for (const avi_chunk &riff : avi.riffs)
            EXPECT_LE(riff.size, 20000u + 1000u) << "a segment far past its size";
        EXPECT_EQ(avi.count("00dc"), int(m.frames.size()));
        EXPECT_EQ(avi.std_indexes.size(), avi.riffs.size() * (with_audio ? 2 : 1));
        // the main header counts the first segment; the stream and dmlh all frames
        EXPECT_LT(avi.avih[dwTotalFrames], int32_t(m.frames.size()));
        EXPECT_EQ(avi.streams.at(0).strh[6], int32_t(m.frames.size()));
        EXPECT_EQ(avi.dmlh_frames, int64_t(m.frames.size()));
    }
}

TEST(opendml, readers_see_every_frame_of_every_segment)
{
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("ffprobe");
    REQUIRE_TOOL("gst-launch-1.0");
    REQUIRE_TOOL("mediainfo");
    for (bool with_audio : {false, true}) {
        scratch_dir dir;
        std::string path = dir / "m.avi";
        movie m = write_sample_movie(path, 20000, with_audio);
        std::string n = std::to_string(m.frames.size());
        EXPECT_EQ(ffprobe_video(path), "mjpeg 320x240 10/1 packets=" + n) << "audio " << with_audio;
        EXPECT_EQ(gstreamer_video(path, dir.path), "320x240 10/1 buffers=" + n) << "audio " << with_audio;
        EXPECT_EQ(mediainfo_video(path), "frames=" + n + " 320x240 10.000") << "audio " << with_audio;
        std::vector<bytes> packets = ffmpeg_video_packets(path, dir.path);
        ASSERT_EQ(packets.size(), m.frames.size());
        for (size_t i = 0; i < packets.size(); ++i)
            EXPECT_EQ(packets[i], padded(m.frames[i])) << "packet " << i;
        if (with_audio) {
            std::string raw = dir / "a.raw";
            ASSERT_EQ(run("ffmpeg -v error -i " + shell_quote(path) + " -map 0:a -c copy -f s16le " + shell_quote(raw))
                          .status,
                      0);
            EXPECT_EQ(read_file(raw), m.pcm);
        }
    }
}

// Where the last chunk ends exactly at or one byte below the segment size,
// the file is the plain one byte for byte; a byte less starts a segment.
TEST(opendml, threshold_is_exact)
{
    scratch_dir dir;
    std::string plain_path = dir / "plain.avi";
    write_sample_movie(plain_path, 0, false);
    avi_file plain = walk_avi(plain_path);
    const avi_chunk &last = plain.chunks.back();
    int64_t end = last.offset + 8 + last.size; // counted from the RIFF code at 0
    struct case_ {
        const char *name;
        int64_t segment_size;
        size_t riffs;
    };
    const case_ cases[] = {
        {"one byte below", end + 1, 1},
        {"exactly at", end, 1},
        {"one byte past", end - 1, 2},
    };
    for (const case_ &c : cases) {
        std::string path = dir / "m.avi";
        write_sample_movie(path, c.segment_size, false);
        avi_file avi = walk_avi(path);
        EXPECT_THAT(avi.errors, IsEmpty()) << c.name;
        EXPECT_EQ(avi.riffs.size(), c.riffs) << c.name;
        if (c.riffs == 1) {
            EXPECT_EQ(avi.data, plain.data) << c.name;
        }
    }
}

// The header region indexes a limited number of segments; the chunk that
// needs one more is dropped, and the file stays complete and readable.
TEST(opendml, chunk_past_the_last_segment_fails)
{
    struct case_ {
        const char *name;
        bool with_audio;
        size_t segments;
    };
    const case_ cases[] = {{"video only", false, 223}, {"with audio", true, 107}};
    for (const case_ &c : cases) {
        scratch_dir dir;
        std::string path = dir / "m.avi";
        rivl_writer *w = rivl_open(path.c_str(), 64, 48, "MJPG", 10, c.with_audio ? &stereo16 : nullptr);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->max_segments, int32_t(c.segments)) << c.name;
        w->segment_size = 300; // every chunk gets a segment of its own
        bytes f = read_file(sample_frames()[0]);
        for (int i = 0; i < 300; ++i) {
            rivl_add_frame(w, f.data(), int32_t(f.size()));
            if (c.with_audio)
                rivl_add_audio(w, f.data(), 40);
        }
        EXPECT_EQ(rivl_close(w), -1) << c.name;
        avi_file avi = walk_avi(path);
        EXPECT_THAT(avi.errors, IsEmpty()) << c.name;
        EXPECT_EQ(avi.riffs.size(), c.segments) << c.name;
        // a chunk larger than a segment starts none while its own is empty:
        // the first frame is in the first segment, and no segment is empty
        std::vector<int> per_segment(avi.riffs.size(), 0);
        for (const avi_chunk &chunk : avi.chunks)
            per_segment[size_t(chunk.segment)] += 1;
        for (size_t s = 0; s < per_segment.size(); ++s)
            ASSERT_GT(per_segment[s], 0) << c.name << ": segment " << s << " is empty";
        if (have_tool("ffprobe") || under_ci()) {
            REQUIRE_TOOL("ffprobe");
            EXPECT_EQ(ffprobe_video(path), "mjpeg 320x240 10/1 packets=" + std::to_string(avi.count("00dc"))) << c.name;
        }
    }
}

} // namespace

namespace {

#ifndef _WIN32 // the kill table forks and signals
// What the write gate does in the kill table: count the writes, or end the process
// at the one numbered target (from 0, counted after opening).
struct kill_plan {
    int target = -1;
    int seen = 0;
};

int64_t kill_at(void *context, int64_t, size_t length)
{
    kill_plan &plan = *static_cast<kill_plan *>(context);
    if (plan.seen++ == plan.target)
        ::raise(SIGKILL);
    return int64_t(length);
}

// The sample frames in segments of about 60 KiB (with a tenth of a second of
// 16-bit mono sound after each, in chunks of 803 bytes), the header region
// refreshed every 40 KiB inside the first segment and not by time.
movie write_kill_movie(const std::string &path, bool with_audio, kill_plan *plan)
{
    static const rivl_audio mono16 = {1, 16, 8000};
    movie m;
    rivl_writer *w = rivl_open(path.c_str(), 320, 240, "MJPG", 10, with_audio ? &mono16 : nullptr);
    EXPECT_NE(w, nullptr);
    w->segment_size = 60000;
    w->refresh_pace = 40000;
    w->refresh_interval = 0; // the same writes in every run, however slow
    write_gate_scope gate([plan](int64_t offset, size_t length) { return kill_at(plan, offset, length); });
    std::vector<std::string> names = sample_frames();
    for (size_t i = 0; i < names.size(); ++i) {
        m.frames.push_back(read_file(names[i]));
        rivl_add_frame(w, m.frames.back().data(), int32_t(m.frames.back().size()));
        if (with_audio) {
            bytes a = chunk_bytes(int(i), 1600);
            for (size_t at = 0; at < a.size(); at += 803)
                rivl_add_audio(w, a.data() + at, int32_t(std::min<size_t>(803, a.size() - at)));
            m.pcm.insert(m.pcm.end(), a.begin(), a.end());
        }
    }
    EXPECT_EQ(rivl_close(w), 0);
    return m;
}

int count_in(const std::string &summary, const std::string &key)
{
    std::smatch match;
    if (!std::regex_search(summary, match, std::regex(key + "=(\\d+)")))
        return 0; // no frame found
    return std::stoi(match[1]);
}

// Killed at every write of the movie (each segment switch, each refresh, the
// close), FFmpeg, GStreamer and MediaInfo see at least every frame of every
// ended segment, and every packet FFmpeg hands out is a whole frame, in
// order. Without a refresh the header says 0 frames and GStreamer and
// MediaInfo stop at the first segment.
TEST(opendml_killed, readers_see_every_ended_segment)
{
    REQUIRE_TOOL("ffprobe");
    REQUIRE_TOOL("gst-launch-1.0");
    REQUIRE_TOOL("mediainfo");
    for (bool with_audio : {false, true}) {
        scratch_dir dir;
        std::string path = dir / "m.avi";
        kill_plan count;
        movie m = write_kill_movie(path, with_audio, &count);
        ASSERT_GT(walk_avi(path).riffs.size(), 3u);
        for (int n = 0; n <= count.seen; ++n) {
            SCOPED_TRACE(std::string(with_audio ? "with audio" : "video only") + ", killed at write " +
                         std::to_string(n));
            run_in_child([&] {
                kill_plan plan;
                plan.target = n;
                write_kill_movie(path, with_audio, &plan);
                return 0;
            });
            avi_file avi = walk_avi(path, true);
            ASSERT_THAT(avi.errors, IsEmpty());
            int ended = 0; // frames of the segments before the last RIFF in the file
            for (const avi_chunk &c : avi.chunks)
                ended += c.fcc == "00dc" && c.segment + 1 < int(avi.riffs.size());
            if (n == count.seen)
                ended = int(m.frames.size());
            EXPECT_GE(count_in(ffprobe_video(path), "packets"), ended) << "FFmpeg";
            EXPECT_GE(count_in(gstreamer_video(path, dir.path), "buffers"), ended) << "GStreamer";
            EXPECT_GE(count_in(mediainfo_video(path), "frames"), ended) << "MediaInfo";
            std::vector<bytes> packets = ffmpeg_video_packets(path, dir.path);
            ASSERT_LE(packets.size(), m.frames.size());
            for (size_t i = 0; i < packets.size(); ++i)
                ASSERT_EQ(packets[i], padded(m.frames[i])) << "packet " << i;
        }
    }
}

// A live recording of small frames at 25 a second, each followed by a byte on
// a pipe once rivl_add_frame has returned, killed by SIGKILL after about
// 2.8 s, between two refreshes, with the header refreshed by time only: in
// its first segment, and 18 frames into its third (a segment every 30,000
// bytes, 28 frames), where the last switch's header lags by more. At 25
// frames a second (a pause of 40 ms after each frame, so that no burst
// follows a stall), 0.25 s holds at most 7 frames, and a refresh comes at
// the first frame after it is due: the file keeps all but at most the last 8
// frames added, and its header, whose counts agree (the walker checks that,
// that they are never ahead of the file, and that a header of several
// segments indexes the ended ones and holds "odml"), lags the frames in the
// file by at most 8. FFmpeg shows that length and hands out every frame
// but at most the last 8, whole and in order; GStreamer and MediaInfo show
// that length too, or with several segments every frame of the ended ones.
TEST(opendml_killed, paced_recording_killed_between_refreshes)
{
    REQUIRE_TOOL("ffprobe");
    REQUIRE_TOOL("gst-launch-1.0");
    REQUIRE_TOOL("mediainfo");
    const int lag = 8; // frames
    for (int64_t segment_size : {DEFAULT_SEGMENT_SIZE, int64_t(30000)}) {
        const std::string name = segment_size == DEFAULT_SEGMENT_SIZE ? "first segment" : "third segment";
        scratch_dir dir;
        std::string path = dir / "m.avi";
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        int added = 0;
        child_options o;
        o.while_running = [&](child_process &c) {
            ::close(ends[1]);
            char byte;
            while (added < 70 && ::read(ends[0], &byte, 1) == 1)
                ++added;
            std::this_thread::sleep_for(std::chrono::milliseconds(17)); // between two frames
            c.signal(SIGKILL);
            c.wait();
            while (::read(ends[0], &byte, 1) == 1)
                ++added;
            ::close(ends[0]);
        };
        child_result r = run_in_child(
            [&] {
                ::close(ends[0]);
                rivl_writer *w = rivl_open(path.c_str(), 16, 16, "MJPG", 25, nullptr);
                if (w == nullptr)
                    return 3;
                w->segment_size = segment_size;
                w->refresh_pace = 0;             // by time only
                for (int i = 0; i < 1000; ++i) { // 40 s at most, never reached
                    bytes f = tiny_jpeg(i, 700);
                    rivl_add_frame(w, f.data(), int32_t(f.size()));
                    if (::write(ends[1], "f", 1) != 1)
                        return 4;
                    std::this_thread::sleep_for(std::chrono::milliseconds(40));
                }
                return 5;
            },
            o);
        ASSERT_NE(r.signal, 0) << name << ": the recording ended before it was killed";

        avi_file avi = walk_avi(path, true);
        EXPECT_THAT(avi.errors, IsEmpty()) << name;
        EXPECT_EQ(avi.riffs.size(), segment_size == DEFAULT_SEGMENT_SIZE ? 1u : 3u) << name;
        const int in_file = avi.count("00dc");
        EXPECT_GE(in_file, added - lag) << name << ": the buffer was not written out by time";
        EXPECT_LE(in_file, added + 1) << name;
        const int length = avi.streams.at(0).strh[6];
        EXPECT_GE(length, in_file - lag) << name << ": the header was not refreshed by time";
        run_result probe = run("ffprobe -v error -show_entries stream=duration -of csv=p=0 " + shell_quote(path));
        EXPECT_GE(std::atof(probe.out.c_str()), (in_file - lag) / 25.0) << name << ": ffprobe says " << probe.out;
        std::vector<bytes> packets = ffmpeg_video_packets(path, dir.path);
        EXPECT_GE(int(packets.size()), in_file - lag) << name;
        for (size_t i = 0; i < packets.size(); ++i)
            ASSERT_EQ(packets[i], padded(tiny_jpeg(int(i), 700))) << name << ": packet " << i;
        // GStreamer and MediaInfo go by the index: of several segments, that
        // of the ended ones
        int indexed = in_file - lag;
        if (avi.riffs.size() > 1) {
            indexed = 0;
            for (const avi_chunk &c : avi.chunks)
                indexed += c.segment + 1 < int(avi.riffs.size());
        }
        EXPECT_GE(count_in(mediainfo_video(path), "frames"), indexed) << name;
        EXPECT_GE(count_in(gstreamer_video(path, dir.path), "buffers"), indexed) << name;
    }
}
#endif

// A movie killed in its first segment shows a length within the refresh
// pace: its header counts the frames in the file up to the last refresh. The
// file is copied as a kill would leave it, with what is buffered lost.
TEST(opendml_killed, first_segment_shows_its_length)
{
    REQUIRE_TOOL("ffprobe");
    scratch_dir dir;
    std::string path = dir / "m.avi";
    rivl_writer *w = rivl_open(path.c_str(), 16, 16, "MJPG", 10, nullptr);
    ASSERT_NE(w, nullptr);
    w->refresh_pace = 20000;
    bytes f = tiny_jpeg(1, 1000);
    for (int i = 0; i < 1000; ++i)
        rivl_add_frame(w, f.data(), int32_t(f.size()));
    std::string killed = dir / "killed.avi";
    write_file(killed, read_file(path));
    ASSERT_EQ(rivl_close(w), 0);
    const int in_file = walk_avi(killed, true).count("00dc");
    ASSERT_GT(in_file, 500);
    const int per_frame = int(padded(f).size()) + 8;
    run_result probe =
        run("ffprobe -v error -select_streams v:0 -show_entries stream=nb_frames -of csv=p=0 " + shell_quote(killed));
    int shown = std::atoi(probe.out.c_str());
    EXPECT_LE(shown, in_file);
    EXPECT_GE(shown, in_file - 20000 / per_frame - 1) << probe.out;
}

} // namespace
