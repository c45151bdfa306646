// rivl_open_append onto movies of real writers (stilvar, FFmpeg, GStreamer)
// through the C example that uses rivlet.h alone: every old and new frame
// read back by FFmpeg; a kill at each write loses no old frame; the movies
// it refuses give null with the errno the header documents; the setters
// are refused on a taken-up movie, which keeps its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "readers.h"
#include "riff_walker.h"
#include "rivlet.h"
#include "rivlet_internal.h"
#include "test_util.h"

namespace {

constexpr int OLD_FRAMES = 12;
constexpr int NEW_FRAMES = 5;

std::vector<bytes> write_frames(const scratch_dir &dir, const char *folder, int from, int count)
{
    ::mkdir((dir / folder).c_str(), 0755);
    std::vector<bytes> frames;
    for (int i = 0; i < count; ++i) {
        frames.push_back(tiny_jpeg(from + i, 20 + i % 7));
        char name[32];
        std::snprintf(name, sizeof name, "/f%05d.jpg", i);
        write_file(dir / folder + name, frames.back());
    }
    return frames;
}

struct base_row {
    const char *name;
    const char *tool; // needed to make it; null: stilvar
    std::string (*command)(const scratch_dir &dir, const std::string &out);
};

std::string ours(const scratch_dir &dir, const std::string &out)
{
    return shell_quote(STILVAR_RELEASE_PROGRAM) + " " + shell_quote(out) + " " + shell_quote(dir / "old/f%05d.jpg") +
           " 10 > /dev/null";
}

std::string ffmpeg_copy(const scratch_dir &dir, const std::string &out)
{
    return "ffmpeg -v error -framerate 10 -i " + shell_quote(dir / "old/f%05d.jpg") + " -c:v copy -f avi -y " +
           shell_quote(out);
}

std::string gstreamer(const scratch_dir &, const std::string &out)
{
    return "gst-launch-1.0 -q videotestsrc num-buffers=12 ! video/x-raw,width=16,height=16,framerate=10/1 ! "
           "jpegenc ! avimux ! filesink location=" +
           shell_quote(out);
}

// Its video as the second stream, after an audio stream.
std::string ffmpeg_video_second(const scratch_dir &dir, const std::string &out)
{
    return "ffmpeg -v error -f lavfi -i anullsrc=r=8000:cl=mono -framerate 10 -i " +
           shell_quote(dir / "old/f%05d.jpg") + " -map 0:a -map 1:v -c:v copy -c:a pcm_s16le -shortest -f avi -y " +
           shell_quote(out);
}

const base_row BASES[] = {
    {"ours", nullptr, ours},
    {"ffmpeg_copy", "ffmpeg", ffmpeg_copy},
    {"gstreamer", "gst-launch-1.0", gstreamer},
    {"ffmpeg_video_second", "ffmpeg", ffmpeg_video_second},
};

struct made {
    std::string movie;
    std::vector<bytes> old;         // its frames, as FFmpeg reads them
    std::vector<std::string> added; // the files to append
    std::vector<bytes> added_frames;
};

void make_base(const base_row &row, const scratch_dir &dir, made *m)
{
    write_frames(dir, "old", 0, OLD_FRAMES);
    m->added_frames = write_frames(dir, "new", 100, NEW_FRAMES);
    for (int i = 0; i < NEW_FRAMES; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "new/f%05d.jpg", i);
        m->added.push_back(dir / name);
    }
    m->movie = dir / "base.avi";
    std::string command = row.command(dir, m->movie);
    if (row.tool != nullptr && std::string(row.tool) == "gst-launch-1.0")
        ASSERT_EQ(run_gstreamer(command).status, 0);
    else
        ASSERT_EQ(run(command).status, 0) << command;
    scratch_dir packets;
    m->old = ffmpeg_video_packets(m->movie, packets.path);
    ASSERT_EQ(m->old.size(), size_t(OLD_FRAMES));
}

std::string append_command(const made &m)
{
    std::string command = shell_quote(APPEND_EXAMPLE) + " " + shell_quote(m.movie);
    for (const std::string &f : m.added)
        command += " " + shell_quote(f);
    return command;
}

// The data chunks ("NNdc", "NNdb", "NNwb"): code and size, in every movie
// list (through "rec " groups), in file order.
struct data_chunk {
    std::string code;
    uint32_t size;
};
std::vector<data_chunk> data_chunks(const bytes &b)
{
    auto word = [&b](size_t at) {
        return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
    };
    std::vector<data_chunk> chunks;
    for (size_t at = 12; at + 12 <= b.size();) {
        std::string code(b.begin() + long(at), b.begin() + long(at) + 4);
        uint32_t size = word(at + 4);
        if (code == "RIFF" || code == "LIST") { // into it
            at += 12;
            continue;
        }
        if (std::isdigit(uint8_t(code[0])) && std::isdigit(uint8_t(code[1])) &&
            (code.compare(2, 2, "dc") == 0 || code.compare(2, 2, "db") == 0 || code.compare(2, 2, "wb") == 0))
            chunks.push_back({code, size});
        at += 8 + size + (size & 1);
    }
    return chunks;
}

// The chunk codes of the video chunks ("NNdc", "NNdb"), in file order.
std::vector<std::string> video_codes(const bytes &b)
{
    std::vector<std::string> codes;
    for (const data_chunk &c : data_chunks(b))
        if (c.code[2] == 'd')
            codes.push_back(c.code);
    return codes;
}

class open_append : public ::testing::TestWithParam<base_row> {};

TEST_P(open_append, keeps_every_old_frame_and_adds_the_new_ones)
{
    const base_row &row = GetParam();
    if (row.tool != nullptr)
        REQUIRE_TOOL(row.tool);
    REQUIRE_TOOL("ffprobe");
    scratch_dir dir;
    made m;
    make_base(row, dir, &m);
    if (HasFatalFailure())
        return;
    run_result r = run(append_command(m), true);
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<bytes> all = m.old;
    all.insert(all.end(), m.added_frames.begin(), m.added_frames.end());
    scratch_dir packets;
    EXPECT_TRUE(ffmpeg_video_packets(m.movie, packets.path) == all) << "FFmpeg's packets";
    // One chunk code for the stream, as its writer chose it ("00db" of
    // GStreamer's stays so: readers take one code a stream); every frame
    // indexed as a key frame, and the main header says it has an index.
    avi_file f = walk_avi(m.movie);
    std::vector<std::string> codes = video_codes(f.data);
    ASSERT_EQ(codes.size(), all.size());
    for (const std::string &code : codes)
        ASSERT_EQ(code, codes.front());
    EXPECT_TRUE(f.has_idx1);
    for (const idx1_entry &e : f.idx1)
        if (e.fcc.compare(0, 3, "00d") == 0) {
            ASSERT_NE(e.flags & 0x10u, 0u) << "an index entry without AVIIF_KEYFRAME";
        }
    EXPECT_NE(uint32_t(f.avih[dwFlags]) & 0x10u, 0u) << "AVIF_HASINDEX";
    // Each stream's length counts its chunks: video frames, audio sample
    // blocks (nBlockAlign), not bytes.
    for (size_t st = 0; st < f.streams.size(); ++st) {
        const avi_stream &s = f.streams[st];
        char code[3] = {char('0' + st / 10), char('0' + st % 10), 0};
        int64_t chunks = 0, data = 0;
        for (const data_chunk &c : data_chunks(f.data))
            if (c.code.compare(0, 2, code) == 0) {
                chunks += 1;
                data += c.size;
            }
        if (s.type == "vids") {
            EXPECT_EQ(s.strh[6], chunks) << "stream " << st;
        } else if (s.type == "auds" && s.strf.size() >= 14) {
            int64_t block_align = int64_t(s.strf[12]) | int64_t(s.strf[13]) << 8;
            ASSERT_GT(block_align, 1) << "audio of one byte a block shows no difference";
            EXPECT_EQ(s.strh[6], data / block_align) << "stream " << st << ": its length in sample blocks";
        }
    }
}

// A kill at each write of the append, before it or half way through it:
// FFmpeg still reads every old frame.
TEST_P(open_append, killed_at_each_write_loses_no_old_frame)
{
    const base_row &row = GetParam();
    if (row.tool != nullptr)
        REQUIRE_TOOL(row.tool);
    REQUIRE_TOOL("ffprobe");
    scratch_dir dir;
    made m;
    make_base(row, dir, &m);
    if (HasFatalFailure())
        return;
    const bytes before = read_file(m.movie);
    bool completed = false;
    for (int n = 1; n < 40 && !completed; ++n)
        for (bool part : {false, true}) {
            write_file(m.movie, before);
            std::string env = "ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" + shell_quote(FAULT_SHIM) +
                              " RIVLET_TEST_KILL_AT_WRITE=" + std::to_string(n) +
                              (part ? " RIVLET_TEST_KILL_PART=1" : "");
            if (run(env + " " + append_command(m), true).status == 0) {
                completed = true;
                break;
            }
            scratch_dir packets;
            std::vector<bytes> read = ffmpeg_video_packets(m.movie, packets.path);
            ASSERT_GE(read.size(), m.old.size()) << "killed at write " << n << (part ? " (half written)" : "");
            EXPECT_TRUE(std::vector<bytes>(read.begin(), read.begin() + long(m.old.size())) == m.old)
                << "killed at write " << n;
        }
    EXPECT_TRUE(completed);
}

INSTANTIATE_TEST_SUITE_P(rows, open_append, ::testing::ValuesIn(BASES),
                         [](const ::testing::TestParamInfo<base_row> &info) { return info.param.name; });

// A movie of ours, of OLD_FRAMES frames, at dir/movie.avi.
std::string our_movie(const scratch_dir &dir)
{
    write_frames(dir, "old", 0, OLD_FRAMES);
    EXPECT_EQ(run(ours(dir, dir / "movie.avi")).status, 0);
    return dir / "movie.avi";
}

// The movies rivl_open_append refuses, and the errno of each.
struct refusal_row {
    const char *name;
    std::string (*make)(const scratch_dir &dir);
    int error;
};

std::string cut_short(const scratch_dir &dir)
{
    std::string path = our_movie(dir);
    bytes data = read_file(path);
    data.resize(data.size() - 200); // into its idx1
    write_file(path, data);
    return path;
}

std::string not_avi(const scratch_dir &dir)
{
    write_file(dir / "text.avi", bytes(100, 'x'));
    return dir / "text.avi";
}

std::string other_codec(const scratch_dir &dir)
{
    run("ffmpeg -v error -f lavfi -i testsrc=size=16x16:rate=10 -frames:v 3 -c:v mpeg4 -f avi -y " +
        shell_quote(dir / "mpeg4.avi"));
    return dir / "mpeg4.avi";
}

std::string missing(const scratch_dir &dir)
{
    return dir / "none.avi";
}

const refusal_row REFUSALS[] = {
    {"cut_short", cut_short, EBADMSG},
    {"not_an_avi", not_avi, EILSEQ},
    {"not_motion_jpeg", other_codec, ENOTSUP},
    {"missing", missing, ENOENT},
};

class open_append_refused : public ::testing::TestWithParam<refusal_row> {};

TEST_P(open_append_refused, gives_null_with_its_errno_and_leaves_the_file)
{
    const refusal_row &row = GetParam();
    if (row.make == other_codec)
        REQUIRE_TOOL("ffmpeg");
    scratch_dir dir;
    std::string path = row.make(dir);
    bool exists = row.make != missing;
    bytes before = exists ? read_file(path) : bytes{};
    errno = 0;
    rivl_writer *w = rivl_open_append(path.c_str());
    int error = errno;
    EXPECT_EQ(w, nullptr);
    if (w != nullptr)
        rivl_close(w);
    EXPECT_EQ(error, row.error) << std::strerror(error);
    if (exists) {
        EXPECT_TRUE(read_file(path) == before) << "the movie was changed";
    }
}

INSTANTIATE_TEST_SUITE_P(rows, open_append_refused, ::testing::ValuesIn(REFUSALS),
                         [](const ::testing::TestParamInfo<refusal_row> &info) { return info.param.name; });

// Each setter on a taken-up movie: refused (EINVAL), remembered, and the
// movie left with its own settings; the frames added before it are kept.
struct setter_row {
    const char *name;
    void (*set)(rivl_writer *w);
};

const setter_row SETTERS[] = {
    {"framerate", [](rivl_writer *w) { rivl_set_framerate(w, 25.0f); }},
    {"rate", [](rivl_writer *w) { rivl_set_rate(w, 30000, 1001); }},
    {"size", [](rivl_writer *w) { rivl_set_size(w, 64, 48); }},
    {"codec", [](rivl_writer *w) { rivl_set_codec(w, "XVID"); }},
    {"audio_tag", [](rivl_writer *w) { rivl_set_audio_tag(w, 3); }},
};

class open_append_setter : public ::testing::TestWithParam<setter_row> {};

TEST_P(open_append_setter, is_refused_and_the_movie_keeps_its_own)
{
    scratch_dir dir;
    std::string path = our_movie(dir);
    const bytes before = read_file(path);
    // Nothing added: the file stays as it was, byte for byte.
    rivl_writer *w = rivl_open_append(path.c_str());
    ASSERT_NE(w, nullptr) << std::strerror(errno);
    GetParam().set(w);
    EXPECT_EQ(rivl_error(w), EINVAL);
    errno = 0;
    EXPECT_EQ(rivl_close(w), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(read_file(path) == before) << "the movie was changed";

    // Two frames, the setter, one frame more: the two are kept, the third
    // dropped, and the header's settings are the movie's own.
    w = rivl_open_append(path.c_str());
    ASSERT_NE(w, nullptr) << std::strerror(errno);
    const bytes frame = tiny_jpeg(200, 30);
    rivl_add_frame(w, frame.data(), int32_t(frame.size()));
    rivl_add_frame(w, frame.data(), int32_t(frame.size()));
    GetParam().set(w);
    rivl_add_frame(w, frame.data(), int32_t(frame.size()));
    EXPECT_EQ(rivl_close(w), -1);
    bytes after = read_file(path);
    ASSERT_GT(after.size(), before.size());
    run_result info = run(shell_quote(RIVLET_TOOL_PROGRAM) + " info " + shell_quote(path));
    EXPECT_NE(info.out.find("video MJPG 16x16, 10/1 frames per second, " + std::to_string(OLD_FRAMES + 2) + " frames"),
              std::string::npos)
        << info.out;
}

INSTANTIATE_TEST_SUITE_P(rows, open_append_setter, ::testing::ValuesIn(SETTERS),
                         [](const ::testing::TestParamInfo<setter_row> &info) { return info.param.name; });

// A movie of several RIFF segments whose chain of RIFFs is crafted to turn
// back on itself: rivlet append (which repairs it in place first) ends by
// itself with status 0 or 1, and where it appended, the movie reads whole.
std::vector<size_t> riff_offsets(const bytes &b)
{
    std::vector<size_t> riffs;
    for (size_t at = 0; at + 12 <= b.size(); ++at)
        if (std::memcmp(b.data() + at, "RIFF", 4) == 0 &&
            (std::memcmp(b.data() + at + 8, "AVI ", 4) == 0 || std::memcmp(b.data() + at + 8, "AVIX", 4) == 0))
            riffs.push_back(at);
    return riffs;
}

void set_word(bytes &b, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = uint8_t(value >> (8 * i));
}

struct chain_row {
    const char *name;
    void (*craft)(bytes &b, const std::vector<size_t> &riffs);
};

const chain_row CHAINS[] = {
    // the last RIFF's size ends it inside itself, before its movie list
    {"riff_ending_inside_itself", [](bytes &b, const std::vector<size_t> &r) { set_word(b, r.back() + 4, 4); }},
    // the size of a RIFF that points back at its own start, wrapped
    {"riff_size_wrapped_back", [](bytes &b, const std::vector<size_t> &r) { set_word(b, r[2] + 4, uint32_t(0) - 8); }},
    // an earlier segment again after the last one: the chain visits its bytes twice
    {"segment_repeated",
     [](bytes &b, const std::vector<size_t> &r) {
         bytes again(b.begin() + long(r[1]), b.begin() + long(r[2]));
         b.insert(b.end(), again.begin(), again.end());
     }},
};

class open_append_chain : public ::testing::TestWithParam<chain_row> {};

TEST_P(open_append_chain, ends_by_itself_and_reads_whole)
{
    REQUIRE_TOOL("ffprobe");
    scratch_dir dir;
    std::string path = dir / "chain.avi";
    rivl_writer *w = rivl_open(path.c_str(), 16, 16, "MJPG", 10, nullptr);
    ASSERT_NE(w, nullptr);
    w->segment_size = 2000; // a segment every few frames
    for (int i = 0; i < 20; ++i) {
        bytes f = tiny_jpeg(i, 300 + i);
        rivl_add_frame(w, f.data(), int32_t(f.size()));
    }
    ASSERT_EQ(rivl_close(w), 0);
    bytes b = read_file(path);
    std::vector<size_t> riffs = riff_offsets(b);
    ASSERT_GE(riffs.size(), 4u);
    GetParam().craft(b, riffs);
    write_file(path, b);
    bytes frame = tiny_jpeg(99, 40);
    write_file(dir / "new.jpg", frame);
    child_options o;
    o.merge_stderr = true;
    o.time_bound = 120;
    child_result r = run_child(RIVLET_TOOL_PROGRAM, {"append", path, dir / "new.jpg"}, o);
    ASSERT_TRUE(r.status == 0 || r.status == 1) << r.out;
    if (r.status != 0)
        return;
    run_result info = run(shell_quote(RIVLET_TOOL_PROGRAM) + " info " + shell_quote(path));
    EXPECT_NE(info.out.find("Skipped: nothing"), std::string::npos) << info.out;
    size_t at = r.out.find(": ", r.out.find("Appended 1 frame to "));
    ASSERT_NE(at, std::string::npos) << r.out;
    int frames = std::atoi(r.out.c_str() + at + 2);
    scratch_dir packets;
    std::vector<bytes> read = ffmpeg_video_packets(path, packets.path);
    EXPECT_EQ(int(read.size()), frames) << r.out;
    ASSERT_FALSE(read.empty());
    EXPECT_TRUE(read.back() == frame) << "the frame appended, last";
}

INSTANTIATE_TEST_SUITE_P(rows, open_append_chain, ::testing::ValuesIn(CHAINS),
                         [](const ::testing::TestParamInfo<chain_row> &info) { return info.param.name; });

} // namespace
