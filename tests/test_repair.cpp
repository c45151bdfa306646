// rivlet repair over damaged movies made here by real writers (FFmpeg's AVI
// muxer, GStreamer's avimux, stilvar), killed, truncated or zeroed: every
// whole frame in the file is kept, in order and byte for byte, at least as
// many as FFmpeg's stream copy recovers, and the repaired movie is read by
// FFmpeg, GStreamer and MediaInfo with its frame count and length.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "movie_test.h"
#include "readers.h"

namespace {

constexpr int FRAMES = 300;

// The frames FFmpeg and stilvar are given: small JPEG files that differ.
// comment: their size, about: the writers' output buffers (FFmpeg's 256 KiB,
// stilvar's 1 MiB) must reach the file several times before the kill.
std::vector<bytes> write_frames(const scratch_dir &dir, int comment)
{
    std::vector<bytes> frames;
    for (int i = 0; i < FRAMES; ++i) {
        frames.push_back(tiny_jpeg(i, comment + i % 7));
        char name[32];
        std::snprintf(name, sizeof name, "/f%05d.jpg", i);
        write_file(dir.path + name, frames.back());
    }
    return frames;
}

// The chunks of a closed movie's list (no "rec " groups), data offset and
// size; the idx1 chunk's offset.
struct simple_chunk {
    std::string code;
    int64_t offset; // of the chunk header
    uint32_t size;
};
struct simple_movie {
    std::vector<simple_chunk> chunks;
    int64_t idx1 = -1;
};

uint32_t le32_at(const bytes &b, int64_t at)
{
    return uint32_t(b[size_t(at)]) | uint32_t(b[size_t(at + 1)]) << 8 | uint32_t(b[size_t(at + 2)]) << 16 |
           uint32_t(b[size_t(at + 3)]) << 24;
}

simple_movie walk_closed(const bytes &b)
{
    simple_movie m;
    int64_t at = 12;
    while (at + 8 <= int64_t(b.size())) {
        std::string code(b.begin() + at, b.begin() + at + 4);
        uint32_t size = le32_at(b, at + 4);
        if (code == "LIST" && std::string(b.begin() + at + 8, b.begin() + at + 12) == "movi") {
            int64_t end = at + 8 + size;
            for (int64_t c = at + 12; c + 8 <= end;) {
                uint32_t n = le32_at(b, c + 4);
                m.chunks.push_back({std::string(b.begin() + c, b.begin() + c + 4), c, n});
                c += 8 + n + (n & 1);
            }
        } else if (code == "idx1") {
            m.idx1 = at;
        }
        at += 8 + size + (size & 1);
    }
    return m;
}

// The video chunks' data.
std::vector<bytes> movie_frames(const bytes &b)
{
    std::vector<bytes> frames;
    for (const simple_chunk &c : walk_closed(b).chunks)
        if (c.code == "00dc" || c.code == "00db")
            frames.emplace_back(b.begin() + c.offset + 8, b.begin() + c.offset + 8 + c.size);
    return frames;
}

const char GST_SOURCE[] = "gst-launch-1.0 -q videotestsrc num-buffers=300 pattern=ball ! "
                          "video/x-raw,width=64,height=48,framerate=30000/1001 ! jpegenc ! ";

struct writer_kind {
    const char *name;
    const char *tool;
    // The command that writes OUT slowly (about three seconds), from the
    // frames in DIR.
    std::string (*command)(const std::string &dir, const std::string &out);
    int width, height;
    const char *rate;
    const char *code; // of its video chunks
};

std::string ffmpeg_command(const std::string &dir, const std::string &out)
{
    return "exec ffmpeg -v error -readrate 3 -framerate 30000/1001 -i " + shell_quote(dir + "/f%05d.jpg") +
           " -c:v copy -f avi -y " + shell_quote(out);
}

std::string gstreamer_command(const std::string &, const std::string &out)
{
    return std::string("exec ") + GST_SOURCE +
           "identity sleep-time=10000 ! avimux ! filesink location=" + shell_quote(out);
}

std::string stilvar_command(const std::string &dir, const std::string &out)
{
    return "for f in " + shell_quote(dir) + "/f*.jpg; do cat \"$f\"; sleep 0.01; done | exec " +
           shell_quote(STILVAR_PROGRAM) + " " + shell_quote(out) + " - 30 > /dev/null";
}

const writer_kind FFMPEG = {"FFmpeg", "ffmpeg", ffmpeg_command, 16, 16, "30000/1001", "00dc"};
const writer_kind GSTREAMER = {"GStreamer", "gst-launch-1.0", gstreamer_command, 64, 48, "30000/1001", "00db"};
const writer_kind STILVAR = {"stilvar", nullptr, stilvar_command, 16, 16, "30/1", "00dc"};

// The frames of `written` whose whole chunk ("00dc", its size word, its
// data) lies in the file, in order: the frames a repair must keep.
std::vector<bytes> whole_in_file(const bytes &file, const std::vector<bytes> &written, const char *code,
                                 bool padded_to_four)
{
    std::vector<bytes> found;
    auto from = file.begin();
    for (const bytes &frame : written) {
        bytes data = padded_to_four ? padded(frame) : frame;
        bytes chunk(code, code + 4);
        uint32_t size = uint32_t(data.size());
        for (int i = 0; i < 4; ++i)
            chunk.push_back(uint8_t(size >> (8 * i)));
        chunk.insert(chunk.end(), data.begin(), data.end());
        auto at = std::search(from, file.end(), chunk.begin(), chunk.end());
        if (at == file.end())
            continue;
        found.push_back(frame);
        from = at + int64_t(chunk.size());
    }
    return found;
}

// The whole frames that FFmpeg's stream copy recovers (it also hands out a
// torn last chunk).
int ffmpeg_copy_count(const std::string &broken, const scratch_dir &dir, const std::vector<bytes> &written);

struct damage_row {
    const char *name;
    const writer_kind *writer;
    // kill: at this share of the complete movie's size; otherwise the
    // complete movie is damaged by `damage`.
    double kill_at_share;
    std::function<void(bytes &file, const simple_movie &whole)> damage;
    const char *says; // in the repair's line, or null
    // The damage leaves every frame's data whole (a chunk header's size word
    // is damaged): every frame written is kept.
    bool every_frame = false;
};

// Cuts the file in the middle of chunk k.
void truncate_in_chunk(bytes &file, const simple_movie &whole, size_t k)
{
    const simple_chunk &c = whole.chunks[k];
    file.resize(size_t(c.offset + 8 + c.size / 2));
}

// Zeroes bytes across several chunks in the middle of the movie list.
void zero_middle(bytes &file, const simple_movie &whole)
{
    const simple_chunk &c = whole.chunks[whole.chunks.size() / 2];
    std::fill(file.begin() + c.offset + 100, file.begin() + c.offset + 9000, 0);
}

// Removes idx1: the file ends at its movie list, the RIFF size set to match.
void remove_idx1(bytes &file, const simple_movie &whole)
{
    ASSERT_GE(whole.idx1, 0);
    file.resize(size_t(whole.idx1));
    uint32_t riff = uint32_t(file.size() - 8);
    std::memcpy(file.data() + 4, &riff, 4);
}

// One bit of the first frame's size word: it runs 64 KiB past its chunk,
// over the next frames' headers.
void flip_a_size_bit(bytes &file, const simple_movie &whole)
{
    file[size_t(whole.chunks[0].offset + 4 + 2)] ^= 1;
}

// One set bit of a middle frame's size word cleared: it ends inside its
// own data, where no chunk follows; the idx1 still gives its size.
void clear_a_size_bit(bytes &file, const simple_movie &whole)
{
    const simple_chunk &c = whole.chunks[whole.chunks.size() / 2];
    for (int bit = 2; bit < 11; ++bit)
        if (c.size & (1u << bit)) {
            file[size_t(c.offset + 4 + bit / 8)] ^= uint8_t(1u << (bit % 8));
            return;
        }
    FAIL() << "a frame of fewer than 4 bytes";
}

// One bit of a middle frame's chunk code: "00dc" becomes "00$c", a chunk
// of no stream, with the size the idx1 gives.
void flip_a_code_bit(bytes &file, const simple_movie &whole)
{
    file[size_t(whole.chunks[whole.chunks.size() / 2].offset + 2)] ^= 0x40;
}

// The last frame's end of image marker lost: that frame is no whole image.
void last_frame_without_eoi(bytes &file, const simple_movie &whole)
{
    for (auto c = whole.chunks.rbegin(); c != whole.chunks.rend(); ++c)
        if (c->code == "00dc") {
            int64_t end = c->offset + 8 + c->size;
            ASSERT_EQ(file[size_t(end - 2)], 0xFF);
            file[size_t(end - 2)] = file[size_t(end - 1)] = 0;
            return;
        }
}

// One bit of the size word of the JUNK chunk before the movie list: it
// leads into the movie list, past its header.
void flip_a_header_junk_bit(bytes &file, const simple_movie &)
{
    for (int64_t at = 12; at + 8 <= int64_t(file.size()); at += 8 + le32_at(file, at + 4) + (le32_at(file, at + 4) & 1))
        if (std::string(file.begin() + at, file.begin() + at + 4) == "JUNK") {
            file[size_t(at + 4)] ^= 0x40;
            return;
        }
    FAIL() << "no JUNK before the movie list";
}

// The 512-byte sector that holds the movie list's header zeroed, with the
// first frames after it.
void zero_the_movie_list_sector(bytes &file, const simple_movie &whole)
{
    int64_t sector = (whole.chunks.front().offset - 12) / 512 * 512;
    std::fill(file.begin() + sector, file.begin() + sector + 512, 0);
}

// The main header (avih) counts one frame more than the movie holds.
void one_more_in_the_main_header(bytes &file, const simple_movie &)
{
    int64_t avih = std::search(file.begin(), file.end(), "avih", "avih" + 4) - file.begin();
    file[size_t(avih + 8 + 16)] += 1; // dwTotalFrames
}

const damage_row ROWS[] = {
    // The search for the end of a killed movie's list, each muxer's layout.
    {"ffmpeg_killed_early", &FFMPEG, 0.2, nullptr, nullptr},
    {"ffmpeg_killed_midway", &FFMPEG, 0.5, nullptr, nullptr},
    {"ffmpeg_killed_late", &FFMPEG, 0.75, nullptr, nullptr},
    {"gstreamer_killed_early", &GSTREAMER, 0.2, nullptr, nullptr},
    {"gstreamer_killed_midway", &GSTREAMER, 0.5, nullptr, nullptr},
    {"gstreamer_killed_late", &GSTREAMER, 0.75, nullptr, nullptr},
    {"stilvar_killed", &STILVAR, 0.6, nullptr, nullptr},
    // A torn last chunk is no frame.
    {"ffmpeg_truncated_in_a_chunk", &FFMPEG, 0,
     [](bytes &file, const simple_movie &whole) { truncate_in_chunk(file, whole, 200); }, "(the last one is torn)"},
    // The search past damaged chunk headers, and an index that disagrees.
    {"ffmpeg_zeroed_in_the_movie_list", &FFMPEG, 0, zero_middle, "damaged bytes were skipped"},
    {"gstreamer_zeroed_in_the_movie_list", &GSTREAMER, 0, zero_middle, "damaged bytes were skipped"},
    // A closed movie without its index.
    {"gstreamer_without_idx1", &GSTREAMER, 0, remove_idx1, "; the index was missing"},
    {"ffmpeg_without_idx1", &FFMPEG, 0, remove_idx1, "; the index was missing"},
    // A size word that runs past the next chunk header: the frame ends there.
    {"ffmpeg_one_bit_of_a_size_word", &FFMPEG, 0, flip_a_size_bit, "1 size word ran past the next chunk", true},
    // One that ends inside its own frame: the index's size is taken.
    {"ffmpeg_one_bit_less_in_a_size_word", &FFMPEG, 0, clear_a_size_bit, "1 chunk header was taken from the index",
     true},
    {"stilvar_one_bit_less_in_a_size_word", &STILVAR, 0, clear_a_size_bit, "1 chunk header was taken from the index",
     true},
    // A damaged chunk code: the index names the frame, its header is set again.
    {"ffmpeg_one_bit_of_a_chunk_code", &FFMPEG, 0, flip_a_code_bit, "1 chunk header was taken from the index", true},
    {"gstreamer_one_bit_of_a_chunk_code", &GSTREAMER, 0, flip_a_code_bit, "1 chunk header was taken from the index",
     true},
    // A closed movie whose last frame is no whole image: given up, and a
    // second repair in place finds it whole.
    {"ffmpeg_last_frame_without_eoi", &FFMPEG, 0, last_frame_without_eoi, "(1 is no whole JPEG image)"},
    {"stilvar_one_bit_of_the_header_junk_size", &STILVAR, 0, flip_a_header_junk_bit, "damaged bytes were skipped",
     true},
    // A sector that took the movie list's header: its chunks are still read.
    {"stilvar_zeroed_sector_over_the_movie_list_header", &STILVAR, 0, zero_the_movie_list_sector,
     "damaged bytes were skipped"},
    // A main header whose frame count is not the movie's: repaired, not whole.
    {"ffmpeg_main_header_one_frame_more", &FFMPEG, 0, one_more_in_the_main_header, "the main header said 301 frames"},
};

void PrintTo(const damage_row &row, std::ostream *out)
{
    *out << row.name;
}

class damaged_movie : public ::testing::TestWithParam<damage_row> {};

// The damaged movie of a row, made in dir: its path, the frames that were
// written and those whose chunks are whole in it.
struct damaged {
    std::string path;
    bytes before;
    std::vector<bytes> written, expected;
};

void make_damaged(const damage_row &row, const scratch_dir &dir, damaged *out)
{
    const writer_kind &writer = *row.writer;
    std::vector<bytes> written = write_frames(dir, &writer == &STILVAR ? 40000 : 6000);
    std::string complete = dir / "complete.avi";
    if (&writer == &GSTREAMER) {
        ASSERT_EQ(run_gstreamer(std::string(GST_SOURCE) + "avimux ! filesink location=" + shell_quote(complete)).status,
                  0);
        written = movie_frames(read_file(complete));
    } else if (&writer == &FFMPEG) {
        ASSERT_EQ(run("ffmpeg -v error -framerate 30000/1001 -i " + shell_quote(dir / "f%05d.jpg") +
                      " -c:v copy -f avi " + shell_quote(complete))
                      .status,
                  0);
    } else {
        ASSERT_EQ(run(shell_quote(STILVAR_PROGRAM) + " " + shell_quote(complete) + " " +
                      shell_quote(dir / "f%05d.jpg") + " 30 > /dev/null")
                      .status,
                  0);
    }
    bytes whole_bytes = read_file(complete);
    std::string broken = dir / "broken.avi";
    if (row.kill_at_share > 0) {
        int64_t target = int64_t(double(whole_bytes.size()) * row.kill_at_share);
        ASSERT_TRUE(kill_when(writer.command(dir.path, broken), broken, target))
            << writer.name << " ended before it was killed";
    } else {
        bytes damaged = whole_bytes;
        row.damage(damaged, walk_closed(whole_bytes));
        write_file(broken, damaged);
    }
    out->path = broken;
    out->before = read_file(broken);
    out->written = written;
    out->expected = row.every_frame ? written : whole_in_file(out->before, written, writer.code, &writer == &STILVAR);
    ASSERT_GT(out->expected.size(), 0u);
    ASSERT_LT(out->before.size(), whole_bytes.size() + (row.kill_at_share > 0 ? 0 : 1)) << "nothing was cut";
}

void require_tools(const writer_kind &writer)
{
    if (writer.tool != nullptr)
        REQUIRE_TOOL(writer.tool);
    REQUIRE_TOOL("ffprobe");
}

TEST_P(damaged_movie, repair_keeps_every_whole_frame)
{
    const damage_row &row = GetParam();
    require_tools(*row.writer);
    if (HasFatalFailure() || IsSkipped())
        return;
    scratch_dir dir;
    damaged d;
    make_damaged(row, dir, &d);
    if (HasFatalFailure())
        return;

    std::string fixed = dir / "fixed.avi";
    run_result r = run_tool({"repair", d.path, fixed});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Kept " + std::to_string(d.expected.size()) + " of "), std::string::npos) << r.out;
    EXPECT_EQ(read_file(d.path), d.before) << "the broken movie was written";
    if (row.says != nullptr) {
        EXPECT_NE(r.out.find(row.says), std::string::npos) << r.out;
    }

    // Byte for byte, in order, as FFmpeg hands the frames out: each chunk
    // as the broken movie holds it (stilvar's padded to four bytes).
    std::vector<bytes> packets = ffmpeg_video_packets(fixed, dir.path);
    ASSERT_EQ(packets.size(), d.expected.size());
    // A chunk that cannot go over whole as it lies (the last one, of an
    // odd size, whose pad byte was cut off; one whose size word was mended)
    // is written anew, padded as the writer pads every frame: one at most.
    bool padded_chunks = row.writer == &STILVAR;
    int anew = 0;
    for (size_t i = 0; i < d.expected.size(); ++i) {
        const bytes &e = d.expected[i];
        bool written_anew = !padded_chunks && e.size() % 4 != 0 && packets[i] == padded(e);
        anew += written_anew;
        ASSERT_EQ(packets[i], padded_chunks || written_anew ? padded(e) : e) << "frame " << i;
    }
    EXPECT_LE(anew, 1);
    EXPECT_GE(int(d.expected.size()), ffmpeg_copy_count(d.path, dir, d.written));
    expect_readers_agree(fixed, dir, row.writer->width, row.writer->height, int(d.expected.size()), row.writer->rate);

    // The video chunks keep the code their writer gave them ("00db" of
    // GStreamer's), and so does every idx1 entry of a frame.
    bytes data = read_file(fixed);
    simple_movie walked = walk_closed(data);
    int64_t video = 0;
    for (const simple_chunk &c : walked.chunks) {
        if (c.code.compare(2, 2, "dc") == 0 || c.code.compare(2, 2, "db") == 0) {
            EXPECT_EQ(c.code, row.writer->code) << "chunk at " << c.offset;
            video += 1;
        }
    }
    EXPECT_EQ(video, int64_t(d.expected.size()));
    ASSERT_GE(walked.idx1, 0);
    for (int64_t at = walked.idx1 + 8; at + 16 <= walked.idx1 + 8 + int64_t(le32_at(data, walked.idx1 + 4)); at += 16) {
        std::string code(data.begin() + at, data.begin() + at + 4);
        if (code != "01wb") {
            EXPECT_EQ(code, row.writer->code) << "idx1 entry at " << at;
        }
    }
}

TEST_P(damaged_movie, repair_in_place_keeps_every_whole_frame)
{
    const damage_row &row = GetParam();
    require_tools(*row.writer);
    if (HasFatalFailure() || IsSkipped())
        return;
    scratch_dir dir;
    damaged d;
    make_damaged(row, dir, &d);
    if (HasFatalFailure())
        return;

    run_result r = run_tool({"repair", "--in-place", d.path});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Kept " + std::to_string(d.expected.size()) + " of "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), d.path + " was repaired in place\n");

    // The frames stay where they were, as their writer wrote them.
    std::vector<bytes> packets = ffmpeg_video_packets(d.path, dir.path);
    ASSERT_EQ(packets.size(), d.expected.size());
    bool padded_chunks = row.writer == &STILVAR;
    for (size_t i = 0; i < d.expected.size(); ++i)
        ASSERT_EQ(packets[i], padded_chunks ? padded(d.expected[i]) : d.expected[i]) << "frame " << i;
    expect_readers_agree(d.path, dir, row.writer->width, row.writer->height, int(d.expected.size()), row.writer->rate);
    // Once repaired, it is whole.
    r = run_tool({"repair", "--in-place", d.path});
    EXPECT_EQ(r.out, d.path + " is whole: " + std::to_string(d.expected.size()) + " frames; nothing to repair\n");
    // OpenCV's own reader (it takes "00dc" movies only) wants the idx1
    // right after the movie list, and reads every frame through it.
    if (std::string(row.writer->code) != "00dc")
        return;
    int seen = opencv_frames(d.path);
    if (seen < 0) {
        if (under_ci())
            FAIL() << "Python's cv2 (python3-opencv) is required under CI";
        GTEST_SKIP() << "Python's cv2 is not installed; skipping the OpenCV check";
    }
    EXPECT_EQ(seen, int(d.expected.size())) << "OpenCV's count";
}

// Whether a frame a reader handed out is one of those written, whole.
struct written_set {
    std::vector<bytes> sorted;
    explicit written_set(const std::vector<bytes> &written)
    {
        for (const bytes &frame : written)
            sorted.push_back(padded(frame));
        std::sort(sorted.begin(), sorted.end());
    }
    bool has(const bytes &frame) const { return std::binary_search(sorted.begin(), sorted.end(), padded(frame)); }
};

// The whole frames each reader finds: FFmpeg's packets and GStreamer's
// buffers that are frames as they were written (both also hand out a torn
// or damaged chunk), and MediaInfo's count, taken at most as the whole
// frames in the file (it counts from the header or the index); -1 where it
// cannot read the movie.
std::vector<int> frames_seen(const std::string &path, const std::vector<bytes> &written, int whole)
{
    written_set frames(written);
    std::vector<int> seen;
    scratch_dir packets;
    int count = 0;
    for (const bytes &packet : ffmpeg_video_packets(path, packets.path))
        count += frames.has(packet);
    seen.push_back(count);
    if (have_tool("gst-launch-1.0")) {
        scratch_dir buffers;
        run_gstreamer("gst-launch-1.0 -q filesrc location=" + shell_quote(path) +
                      " ! avidemux name=d d.video_0 ! multifilesink location=" + shell_quote(buffers / "b%06d"));
        count = 0;
        for (int i = 0;; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "b%06d", i);
            if (!file_exists(buffers / name))
                break;
            count += frames.has(read_file(buffers / name));
        }
        seen.push_back(count);
    }
    if (have_tool("mediainfo")) {
        std::string out = mediainfo_video(path);
        seen.push_back(out.rfind("frames=", 0) == 0 ? std::min(std::atoi(out.c_str() + 7), whole) : -1);
    }
    return seen;
}

TEST_P(damaged_movie, repair_in_place_killed_at_each_write_leaves_it_no_worse)
{
    const damage_row &row = GetParam();
    require_tools(*row.writer);
    if (HasFatalFailure() || IsSkipped())
        return;
    scratch_dir dir;
    damaged d;
    make_damaged(row, dir, &d);
    if (HasFatalFailure())
        return;
    int whole = int(d.expected.size());
    std::vector<int> before = frames_seen(d.path, d.written, whole);
    std::string copy = dir / "repaired.avi";
    bool completed = false;
    for (int n = 1; n < 100 && !completed; ++n)
        for (bool part : {false, true}) {
            write_file(copy, d.before);
            std::string env = "ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" + shell_quote(FAULT_SHIM) +
                              " RIVLET_TEST_KILL_AT_WRITE=" + std::to_string(n) +
                              (part ? " RIVLET_TEST_KILL_PART=1" : "");
            run_result r =
                run(env + " " + shell_quote(RIVLET_TOOL_PROGRAM) + " repair --in-place " + shell_quote(copy), true);
            if (r.status == 0) {
                completed = true;
                break;
            }
            std::vector<int> after = frames_seen(copy, d.written, whole);
            for (size_t k = 0; k < before.size(); ++k)
                EXPECT_GE(after[k], before[k]) << "killed at write " << n << (part ? " (half written)" : "")
                                               << ", reader " << k << " (FFmpeg, GStreamer, MediaInfo)";
            if (HasFailure())
                return;
        }
    EXPECT_TRUE(completed);
}

int ffmpeg_copy_count(const std::string &broken, const scratch_dir &dir, const std::vector<bytes> &written)
{
    std::string out = dir / "ffmpeg-copy.avi";
    run("ffmpeg -v quiet -y -i " + shell_quote(broken) + " -c copy " + shell_quote(out), true);
    return file_exists(out) ? frames_seen(out, written, 0).front() : 0;
}

INSTANTIATE_TEST_SUITE_P(rows, damaged_movie, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<damage_row> &info) { return info.param.name; });

} // namespace
