// rivlet make: the frames of every input form joined unchanged and in order,
// the cuts, the exact rates, the WAV soundtracks decoded back exactly, and
// the refusals with their messages and statuses.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include "movie_test.h"
#include "readers.h"
#include "riff_walker.h"

namespace {

std::string frames_pattern()
{
    return std::string(RIVLET_SAMPLE_FRAMES) + "/frame%03d.jpg";
}

// The tool's run, which must succeed.
std::string make(const std::vector<std::string> &args)
{
    std::vector<std::string> all = {"make"};
    all.insert(all.end(), args.begin(), args.end());
    run_result r = run_tool(all);
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
}

// A movie of the sample frames first to first + count - 1, made by stilvar.
std::string stilvar_movie(const scratch_dir &dir, const std::string &name, int first, int count)
{
    std::string folder = dir / (name + ".in");
    run("mkdir -p " + shell_quote(folder));
    std::vector<std::string> frames = sample_frames();
    for (int i = 0; i < count; ++i) {
        char file[32];
        std::snprintf(file, sizeof file, "/f%03d.jpg", i);
        write_file(folder + file, read_file(frames[size_t(first + i)]));
    }
    run_result r = run_program(STILVAR_PROGRAM, {dir / name, folder + "/f%03d.jpg", "10"}, " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    return dir / name;
}

std::vector<bytes> frames_of(const std::vector<std::string> &files)
{
    std::vector<bytes> out;
    for (const std::string &f : files)
        out.push_back(read_file(f));
    return out;
}

std::vector<bytes> packets(const std::string &movie, const scratch_dir &dir)
{
    static int n = 0;
    std::string folder = dir / ("packets" + std::to_string(n++));
    run("mkdir -p " + shell_quote(folder));
    return ffmpeg_video_packets(movie, folder);
}

std::string ffprobe_field(const std::string &path, const std::string &entries)
{
    run_result r = run("ffprobe -v error -select_streams v:0 -show_entries " + entries +
                       " -of default=noprint_wrappers=1:nokey=1 " + shell_quote(path));
    return r.out.substr(0, r.out.find_first_of("\r\n"));
}

// The inputs table: each row's movie holds exactly the frames of its
// inputs, in order, and the readers agree on its count and length.
TEST(rivlet_make, joins_every_input_form_frame_for_frame)
{
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("gst-launch-1.0");
    scratch_dir dir;
    std::vector<std::string> samples = sample_frames();
    std::vector<bytes> all = frames_of(samples);
    std::string ours = stilvar_movie(dir, "ours.avi", 0, 20);
    std::string ffmpeg = dir / "ffmpeg.avi";
    ASSERT_EQ(run("ffmpeg -v error -framerate 30000/1001 -i " + shell_quote(frames_pattern()) +
                  " -frames:v 30 -c:v copy -f avi " + shell_quote(ffmpeg))
                  .status,
              0);
    std::string gst = dir / "gst.avi";
    ASSERT_EQ(run_gstreamer("gst-launch-1.0 -q videotestsrc num-buffers=12 ! video/x-raw,width=320,height=240,"
                            "framerate=25/1 ! jpegenc ! avimux ! filesink location=" +
                            shell_quote(gst))
                  .status,
              0);
    std::vector<bytes> gst_frames = packets(gst, dir);
    ASSERT_EQ(gst_frames.size(), 12u);
    // A movie with PCM audio beside its frames (FFmpeg's), whose audio is
    // left out when JPEG files join it.
    std::string with_audio = dir / "with_audio.avi";
    ASSERT_EQ(run("ffmpeg -v error -framerate 10 -i " + shell_quote(frames_pattern()) +
                  " -f lavfi -i sine=d=5 -frames:v 5 -c:v copy -c:a pcm_s16le -shortest -f avi " +
                  shell_quote(with_audio))
                  .status,
              0);
    std::string folder = dir / "folder";
    run("mkdir " + shell_quote(folder));
    for (int i = 40; i < 50; ++i)
        write_file(folder + "/IMG_" + std::to_string(i) + ".JPG", all[size_t(i)]);
    write_file(dir / "list.txt", {});
    std::string list;
    for (int i : {7, 3, 3})
        list += samples[size_t(i)] + "\n";
    write_file(dir / "list.txt", bytes(list.begin(), list.end()));
    // A movie named as no movie is: known by its header.
    run("cp " + shell_quote(ours) + " " + shell_quote(dir / "ours.jpg"));

    auto range = [&](int from, int to) { return std::vector<bytes>(all.begin() + from, all.begin() + to); };
    auto join = [](std::vector<std::vector<bytes>> parts) {
        std::vector<bytes> out;
        for (auto &p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // A frame the writer adds is padded to whole words; one of a movie's
    // chunks taken whole is as that movie holds it.
    auto pad = [](std::vector<bytes> frames) {
        for (bytes &f : frames)
            f = padded(f);
        return frames;
    };
    struct row {
        const char *what;
        std::vector<std::string> args;
        std::vector<bytes> expected;
        const char *rate;
        const char *line; // a line the run says; empty for none
    } rows[] = {
        // movies of ours and FFmpeg's and a folder: the frames of each in order, at the first movie's rate
        {"ours, FFmpeg's, a folder",
         {ours, ffmpeg, folder},
         join({pad(range(0, 20)), range(0, 30), pad(range(40, 50))}),
         "10/1",
         ""},
        {"FFmpeg's first gives its rate", {ffmpeg, ours}, join({range(0, 30), pad(range(0, 20))}), "30000/1001", ""},
        // GStreamer's movie ("00db" chunks)
        {"GStreamer's", {gst, gst}, pad(join({gst_frames, gst_frames})), "25/1", ""},
        // a pattern, a list (order and repeats kept), a glob and a movie known by its header only
        {"pattern, list, glob, movie by header",
         {"--rate", "12.5", frames_pattern(), "--list", dir / "list.txt", dir / "folder/IMG_4[0-2].JPG",
          dir / "ours.jpg"},
         pad(join({all, {all[7], all[3], all[3]}, range(40, 43), range(0, 20)})),
         "25/2",
         ""},
        // a movie with audio among JPEG files: the video, and a line for the audio left out
        {"audio left out",
         {with_audio, folder},
         join({range(0, 5), pad(range(40, 50))}),
         "10/1",
         "The audio is left out: only where every input is a movie carrying audio does it come along\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<std::string> args = {"--force", dir / "out.avi"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        std::string out = make(args);
        if (r.line[0] != '\0')
            EXPECT_NE(out.find(r.line), std::string::npos) << out;
        else
            EXPECT_EQ(out.find("left out"), std::string::npos) << out;
        std::vector<bytes> got = packets(dir / "out.avi", dir);
        ASSERT_EQ(got.size(), r.expected.size());
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], r.expected[i]) << "frame " << i;
        expect_readers_agree(dir / "out.avi", dir, 320, 240, int(r.expected.size()), r.rate);
    }
}

// One reading of an input name: a name that is there is that file, glob
// characters and all; a conversion makes a pattern; a movie, known by its
// header, stands for its frames wherever it comes from. Each input gets one
// line (files named one after another one line together), then the closing
// line, and nothing of a scan.
TEST(rivlet_make, reads_each_input_name_one_way)
{
    REQUIRE_TOOL("ffmpeg");
    scratch_dir dir;
    std::vector<std::string> samples = sample_frames();
    std::vector<bytes> all = frames_of(samples);
    std::string m1 = stilvar_movie(dir, "m1.avi", 0, 5), m2 = stilvar_movie(dir, "m2.avi", 5, 3);
    write_file(dir / "x[1].jpg", all[10]);
    write_file(dir / "x1.jpg", all[11]);
    write_file(dir / "p%d.jpg", all[12]);
    write_file(dir / "p0.jpg", all[13]);
    write_file(dir / "p1.jpg", all[14]);
    run("mkdir " + shell_quote(dir / "f"));
    write_file(dir / "f/0.jpg", read_file(m2)); // a movie named as a JPEG file
    write_file(dir / "f/1.jpg", all[15]);
    std::string list = m1 + "\n" + dir / "x1.jpg" + "\n" + m2 + "\n";
    write_file(dir / "list.txt", bytes(list.begin(), list.end()));

    std::vector<bytes> movie1(all.begin(), all.begin() + 5), movie2(all.begin() + 5, all.begin() + 8);
    auto join = [](std::vector<std::vector<bytes>> parts) {
        std::vector<bytes> out;
        for (auto &p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    struct row {
        const char *what;
        std::vector<std::string> args; // after the output; DIR/ for the folder
        std::vector<bytes> expected;
        std::string lines; // the lines before the closing one; DIR/ for the folder
    } rows[] = {
        // the file of that name, not the glob's match x1.jpg
        {"a name with glob characters that is there",
         {"--rate", "10", "DIR/x[1].jpg"},
         {all[10]},
         "DIR/x[1].jpg: 1 frame\n"},
        {"a glob that names no file", {"--rate", "10", "DIR/x[12].jpg"}, {all[11]}, "DIR/x[12].jpg: 1 frame\n"},
        // p%d.jpg itself is not taken: the conversion makes a pattern
        {"a pattern that is a file's name too",
         {"--rate", "10", "DIR/p%d.jpg"},
         {all[13], all[14]},
         "DIR/p%d.jpg: 2 frames\n"},
        // the first movie gives the rate
        {"movies and a file in a list",
         {"--list", "DIR/list.txt"},
         join({movie1, {all[11]}, movie2}),
         "DIR/list.txt: 9 frames\n"},
        {"movies that a glob matches, --rate same",
         {"--rate", "same", "DIR/m?.avi"},
         join({movie1, movie2}),
         "DIR/m?.avi: 8 frames\n"},
        {"a movie among a folder's entries", {"DIR/f"}, join({movie2, {all[15]}}), "DIR/f: 4 frames\n"},
        {"files named one by one, a movie between",
         {"--rate", "10", "DIR/x1.jpg", "DIR/p0.jpg", "DIR/p1.jpg", "DIR/m1.avi", "DIR/x1.jpg"},
         join({{all[11], all[13], all[14]}, movie1, {all[11]}}),
         "3 files: 3 frames\nDIR/m1.avi: 5 frames\nDIR/x1.jpg: 1 frame\n"},
    };
    auto with_dir = [&](const std::string &text) {
        std::string out = text;
        for (size_t at = out.find("DIR/"); at != std::string::npos; at = out.find("DIR/", at + dir.path.size()))
            out.replace(at, 3, dir.path);
        return out;
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::remove((dir / "out.avi").c_str()); // a refused run leaves none to read
        std::vector<std::string> args = {"--force", dir / "out.avi"};
        for (const std::string &a : r.args)
            args.push_back(with_dir(a));
        std::string out = make(args);
        char closing[512];
        std::snprintf(closing, sizeof closing,
                      "Wrote %zu frames of 320x240 at 10 frames per second (%.3f seconds) to %s\n", r.expected.size(),
                      double(r.expected.size()) / 10, (dir / "out.avi").c_str());
        EXPECT_EQ(out, with_dir(r.lines) + closing);
        std::vector<bytes> got = packets(dir / "out.avi", dir);
        EXPECT_EQ(got.size(), r.expected.size());
        for (size_t i = 0; i < got.size() && i < r.expected.size(); ++i)
            if (got[i] != padded(r.expected[i])) {
                ADD_FAILURE() << "frame " << i << " is not the one expected";
                break;
            }
    }
}

// Forty files named one by one are one input: its line and the closing one.
TEST(rivlet_make, forty_files_named_one_by_one_give_two_lines)
{
    scratch_dir dir;
    std::vector<std::string> args = {dir / "out.avi", "--rate", "10"};
    std::vector<std::string> samples = sample_frames();
    args.insert(args.end(), samples.begin(), samples.begin() + 40);
    std::string out = make(args);
    EXPECT_EQ(out, "40 files: 40 frames\nWrote 40 frames of 320x240 at 10 frames per second (4.000 seconds) to " +
                       dir / "out.avi" + "\n");
}

// A movie of the sample frames from first, count of them at 10 per second,
// with PCM of the channels and sample rate (FFmpeg's, audio chunks
// interleaved with the frames).
std::string movie_with_pcm(const scratch_dir &dir, const std::string &name, int first, int count, int channels,
                           int rate, int tone)
{
    std::string path = dir / name;
    run_result r = run("ffmpeg -v error -framerate 10 -start_number " + std::to_string(first) + " -i " +
                       shell_quote(frames_pattern()) + " -f lavfi -i sine=f=" + std::to_string(tone) +
                       ":r=" + std::to_string(rate) + ":d=10 -frames:v " + std::to_string(count) + " -ac " +
                       std::to_string(channels) + " -c:v copy -c:a pcm_s16le -shortest -f avi " + shell_quote(path));
    EXPECT_EQ(r.status, 0) << r.out;
    return path;
}

bytes decoded_pcm(const std::string &movie, const scratch_dir &dir)
{
    run("ffmpeg -v error -y -i " + shell_quote(movie) + " -map 0:a -f s16le " + shell_quote(dir / "pcm.raw"));
    return read_file(dir / "pcm.raw");
}

// Movies carrying PCM of one format: the joined PCM is theirs, exactly, in
// order; where formats differ it is left out with one line, and --no-audio
// leaves it out without one.
TEST(rivlet_make, carries_the_pcm_of_movies_of_one_format)
{
    REQUIRE_TOOL("ffmpeg");
    scratch_dir dir;
    std::string a = movie_with_pcm(dir, "a.avi", 0, 20, 2, 44100, 440);
    std::string b = movie_with_pcm(dir, "b.avi", 20, 15, 2, 44100, 660);
    std::string mono = movie_with_pcm(dir, "mono.avi", 0, 5, 1, 44100, 440);
    bytes pcm_a = decoded_pcm(a, dir), pcm_b = decoded_pcm(b, dir);
    ASSERT_FALSE(pcm_a.empty());
    ASSERT_FALSE(pcm_b.empty());
    bytes joined = pcm_a;
    joined.insert(joined.end(), pcm_b.begin(), pcm_b.end());
    // joined by arguments, and by a list as well
    const std::string list = a + "\n" + b + "\n";
    write_file(dir / "list.txt", bytes(list.begin(), list.end()));
    const std::vector<std::string> ways[] = {{a, b}, {"--list", dir / "list.txt"}};
    for (const std::vector<std::string> &inputs : ways) {
        SCOPED_TRACE(inputs[0]);
        std::vector<std::string> args = {"--force", dir / "out.avi"};
        args.insert(args.end(), inputs.begin(), inputs.end());
        std::string out = make(args);
        EXPECT_EQ(out.find("left out"), std::string::npos) << out;
        bytes got = decoded_pcm(dir / "out.avi", dir);
        EXPECT_EQ(got.size(), joined.size());
        EXPECT_TRUE(got == joined);
        EXPECT_EQ(packets(dir / "out.avi", dir).size(), 35u);
    }

    // movies whose PCM differs in channels, or in its rate alone
    std::string slow = movie_with_pcm(dir, "slow.avi", 0, 5, 2, 22050, 440);
    for (const std::string &other : {mono, slow}) {
        SCOPED_TRACE(other);
        std::string out = make({"--force", dir / "out.avi", a, other});
        EXPECT_NE(out.find("The audio is left out: the movies' PCM differs in channels, bits or rate\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(ffprobe_field(dir / "out.avi", "format=nb_streams"), "1");
    }
    std::string out = make({"--force", "--no-audio", dir / "out.avi", a, b});
    EXPECT_EQ(out.find("left out"), std::string::npos) << out;
    EXPECT_EQ(ffprobe_field(dir / "out.avi", "format=nb_streams"), "1");
}

// A damaged movie is read as a repair reads it: a frame whose image is not
// whole and the torn last chunk are left out, with a warning.
TEST(rivlet_make, reads_a_damaged_movie_as_the_repair_does)
{
    REQUIRE_TOOL("ffmpeg");
    scratch_dir dir;
    std::vector<bytes> all = frames_of(sample_frames());
    bytes movie = read_file(stilvar_movie(dir, "in.avi", 0, 20));
    // frame 3 loses its EOI; the file ends inside frame 15
    std::vector<size_t> at;
    for (int i = 0; i < 20; ++i)
        at.push_back(size_t(std::search(movie.begin(), movie.end(), all[size_t(i)].begin(), all[size_t(i)].end()) -
                            movie.begin()));
    movie[at[3] + all[3].size() - 1] = 0;
    movie[at[3] + all[3].size() - 2] = 0;
    movie.resize(at[15] + 100);
    write_file(dir / "damaged.avi", movie);
    std::string out = make({dir / "out.avi", dir / "damaged.avi"});
    EXPECT_NE(out.find(dir / "damaged.avi" +
                       " is damaged; read as a repair reads it: 14 whole frames, 1 that are no whole image left out\n"),
              std::string::npos)
        << out;
    std::vector<bytes> got = packets(dir / "out.avi", dir);
    ASSERT_EQ(got.size(), 14u);
    std::vector<size_t> kept = {0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    for (size_t k = 0; k < kept.size(); ++k)
        ASSERT_EQ(got[k], padded(all[kept[k]])) << "frame " << kept[k];
}

// Cuts at every frame position of a ten-frame movie at 30000/1001, by frame
// number and by time; frame 3 starts at exactly 0.1001 s.
TEST(rivlet_make, cuts_exactly_to_the_frame)
{
    REQUIRE_TOOL("ffmpeg");
    scratch_dir dir;
    std::vector<bytes> all = frames_of(sample_frames());
    std::string movie = dir / "ntsc.avi";
    make({movie, "--rate", "30000/1001", "--frames", "10", frames_pattern()});
    auto expect_frames = [&](std::vector<std::string> cut, std::vector<int> want) {
        std::vector<std::string> args = {"--force", dir / "cut.avi", movie};
        args.insert(args.end(), cut.begin(), cut.end());
        make(args);
        std::vector<bytes> got = packets(dir / "cut.avi", dir);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i)
            ASSERT_EQ(got[i], padded(all[size_t(want[i])])) << "frame " << i;
    };
    // A time in microseconds as seconds with six decimals.
    auto seconds = [](long long micro) {
        char text[32];
        std::snprintf(text, sizeof text, "%lld.%06lld", micro / 1000000, micro % 1000000);
        return std::string(text);
    };
    for (int from = 0; from < 10; ++from)
        for (int to = from; to < 10; ++to) {
            SCOPED_TRACE("frames " + std::to_string(from) + " to " + std::to_string(to));
            std::vector<int> want;
            for (int i = from; i <= to; ++i)
                want.push_back(i);
            expect_frames({"--from", std::to_string(from), "--to", std::to_string(to)}, want);
            // by time: from just before frame `from` starts (after the one before it) to just after `to` starts
            long long start_floor = (from * 1001000000LL) / 30000, to_ceil = (to * 1001000000LL + 29999) / 30000;
            if (from == to || to == 9)
                expect_frames({"--from", seconds(start_floor - (from * 1001000000LL % 30000 == 0 && from > 0)), "--to",
                               seconds(to_ceil)},
                              want);
        }
    // exact boundaries: frame 3 starts at 0.1001 s; --frames counts from --from, --every picks
    expect_frames({"--from", "0.1001", "--to", "0.1001"}, {3});
    expect_frames({"--to", "0.1000"}, {0, 1, 2});
    expect_frames({"--from", "0:00.1001", "--frames", "2"}, {3, 4});
    expect_frames({"--from", "1", "--every", "4"}, {1, 5, 9});
}

// Rates: FFmpeg's r_frame_rate exactly (its average rate for 119.88, whose
// r_frame_rate FFmpeg rounds to 120/1 from any writer); --duration as an
// exact fraction.
TEST(rivlet_make, gives_exact_rates)
{
    REQUIRE_TOOL("ffprobe");
    scratch_dir dir;
    std::string movie = stilvar_movie(dir, "in.avi", 0, 50);
    struct {
        const char *rate, *expected, *field;
    } rows[] = {{"29.97", "30000/1001", "r_frame_rate"},
                {"23.976", "24000/1001", "r_frame_rate"},
                {"30000/1001", "30000/1001", "r_frame_rate"},
                {"12.5", "25/2", "r_frame_rate"},
                {"59.94", "60000/1001", "r_frame_rate"},
                {"119.88", "120000/1001", "avg_frame_rate"},
                {"same", "10/1", "r_frame_rate"},
                {"60/2", "30/1", "r_frame_rate"}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.rate);
        make({"--force", dir / "out.avi", "--rate", r.rate, movie});
        EXPECT_EQ(ffprobe_field(dir / "out.avi", std::string("stream=") + r.field), r.expected);
    }
    // 1,000 frames in 60 s: 50/3
    std::vector<std::string> args = {"--force", dir / "out.avi", "--duration", "1:00"};
    for (int i = 0; i < 20; ++i)
        args.push_back(movie);
    make(args);
    EXPECT_EQ(ffprobe_field(dir / "out.avi", "stream=r_frame_rate"), "50/3");
    run_result r = run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + shell_quote(dir / "out.avi"));
    EXPECT_EQ(r.out, "60.000000\n");
}

void put16(bytes &b, uint32_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

void put32(bytes &b, uint32_t v)
{
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

void put_chunk(bytes &b, const char *code, const bytes &body, uint32_t size_word)
{
    b.insert(b.end(), code, code + 4);
    put32(b, size_word);
    b.insert(b.end(), body.begin(), body.end());
    if (body.size() % 2 == 1)
        b.push_back(0);
}

struct wav_kind {
    const char *what;
    uint16_t tag; // 1, 3 or 0xFFFE
    uint16_t channels, bits;
    uint32_t rate;
    double seconds;        // of samples in the file
    const char *decoded;   // FFmpeg's raw format of the same samples
    bool data_first;       // data before fmt, with a LIST between them (odd sized)
    uint32_t data_word;    // 0 or 0xFFFFFFFF as streaming writers leave it; 1 for the true size
    uint16_t written;      // the tag of the movie's audio format: EXTENSIBLE past 16 bits or 2 channels
    uint32_t mask = 0;     // the WAV's dwChannelMask, for EXTENSIBLE
    uint32_t speakers = 0; // the movie's dwChannelMask, for EXTENSIBLE: FFmpeg guesses none where it is set
};

// The format tag of the movie's audio stream: the second "strf" chunk's
// first two bytes.
uint16_t audio_format_tag(const bytes &movie)
{
    const char strf[] = "strf";
    auto at = std::search(movie.begin(), movie.end(), strf, strf + 4);
    at = std::search(at + 4, movie.end(), strf, strf + 4);
    if (movie.end() - at < 10)
        return 0;
    return uint16_t(at[8] | at[9] << 8);
}

// The dwChannelMask of the movie's extensible audio format, 0 without one.
uint32_t audio_channel_mask(const bytes &movie)
{
    const char strf[] = "strf";
    auto at = std::search(movie.begin(), movie.end(), strf, strf + 4);
    at = std::search(at + 4, movie.end(), strf, strf + 4);
    if (movie.end() - at < 32 || uint16_t(at[8] | at[9] << 8) != 0xFFFE)
        return 0;
    return uint32_t(at[28] | at[29] << 8 | at[30] << 16 | uint32_t(at[31]) << 24);
}

// A WAV file of the kind, its samples a counting pattern that the
// float kind keeps finite.
bytes make_wav(const wav_kind &k, bytes *samples)
{
    uint32_t block = k.channels * (k.bits / 8u);
    uint32_t blocks = uint32_t(k.seconds * k.rate);
    samples->clear();
    for (uint32_t i = 0; i < blocks * block; ++i)
        samples->push_back(k.tag == 3 && i % 4 == 3 ? uint8_t(0x3C + i / 4 % 3) : uint8_t(i * 7 + i / 251));
    bytes fmt;
    put16(fmt, k.tag);
    put16(fmt, k.channels);
    put32(fmt, k.rate);
    put32(fmt, k.rate * block);
    put16(fmt, block);
    put16(fmt, k.bits);
    if (k.tag == 0xFFFE) {
        put16(fmt, 22);
        put16(fmt, k.bits);
        put32(fmt, k.mask);
        static const uint8_t PCM_GUID[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
        fmt.insert(fmt.end(), PCM_GUID, PCM_GUID + 16);
    }
    bytes body = {'W', 'A', 'V', 'E'};
    bytes list = {'I', 'N', 'F', 'O', 'x'}; // odd: padded
    uint32_t data_word = k.data_word == 1 ? uint32_t(samples->size()) : k.data_word;
    if (k.data_first) {
        put_chunk(body, "LIST", list, uint32_t(list.size()));
        put_chunk(body, "data", *samples, data_word);
        put_chunk(body, "fmt ", fmt, uint32_t(fmt.size()));
    } else {
        put_chunk(body, "fmt ", fmt, uint32_t(fmt.size()));
        put_chunk(body, "LIST", list, uint32_t(list.size()));
        put_chunk(body, "data", *samples, data_word);
    }
    bytes wav = {'R', 'I', 'F', 'F'};
    put32(wav, uint32_t(body.size()));
    wav.insert(wav.end(), body.begin(), body.end());
    return wav;
}

bytes audio_bytes(const std::string &movie);

// Each WAV kind: the decoded soundtrack equals the WAV's samples up to the
// movie's end (50 frames at 30000/1001: 1.668333 s), or all of them when it
// is shorter.
TEST(rivlet_make, carries_a_wav_soundtrack_exactly)
{
    REQUIRE_TOOL("ffmpeg");
    scratch_dir dir;
    const wav_kind kinds[] = {
        {"8-bit mono", 1, 1, 8, 8000, 2.0, "u8", false, 1, 1},
        {"16-bit stereo", 1, 2, 16, 44100, 2.0, "s16le", false, 1, 1},
        {"24-bit five channels", 1, 5, 24, 48000, 2.0, "s24le", false, 1, 0xFFFE},
        {"32-bit stereo", 1, 2, 32, 22050, 2.0, "s32le", false, 1, 0xFFFE, 0, 0x3},
        {"24-bit mono", 1, 1, 24, 16000, 2.0, "s24le", false, 1, 0xFFFE, 0, 0x4},
        {"float stereo", 3, 2, 32, 44100, 2.0, "f32le", false, 1, 0xFFFE, 0, 0x3},
        {"float mono", 3, 1, 32, 22050, 2.0, "f32le", false, 1, 0xFFFE, 0, 0x4},
        {"float six channels", 3, 6, 32, 48000, 2.0, "f32le", false, 1, 0xFFFE},
        {"extensible 24-bit", 0xFFFE, 2, 24, 48000, 2.0, "s24le", false, 1, 0xFFFE, 0, 0x3},
        {"extensible 24-bit with its mask", 0xFFFE, 2, 24, 48000, 2.0, "s24le", false, 1, 0xFFFE, 0x3, 0x3},
        {"extensible 24-bit on side speakers", 0xFFFE, 2, 24, 48000, 2.0, "s24le", false, 1, 0xFFFE, 0x600, 0x600},
        {"extensible 16-bit on side speakers", 0xFFFE, 2, 16, 8000, 2.0, "s16le", false, 1, 0xFFFE, 0x600, 0x600},
        {"extensible 5.1", 0xFFFE, 6, 16, 8000, 2.0, "s16le", false, 1, 0xFFFE, 0x3F, 0x3F},
        // more speakers than channels: as if none were given
        {"extensible 24-bit, three speakers", 0xFFFE, 2, 24, 8000, 2.0, "s24le", false, 1, 0xFFFE, 0x7, 0x3},
        {"16-bit four channels", 1, 4, 16, 32000, 2.0, "s16le", false, 1, 0xFFFE},
        {"data first, then fmt", 1, 2, 16, 11025, 2.0, "s16le", true, 1, 1},
        {"data size 0", 1, 1, 16, 16000, 2.0, "s16le", false, 0, 1},
        {"data size 0xFFFFFFFF", 1, 2, 16, 16000, 2.0, "s16le", false, 0xFFFFFFFFu, 1},
        {"shorter than the movie", 1, 2, 16, 8000, 0.5, "s16le", false, 1, 1},
        {"odd rate, 8-bit stereo", 1, 2, 8, 7919, 2.0, "u8", false, 1, 1},
    };
    for (const wav_kind &k : kinds) {
        SCOPED_TRACE(k.what);
        bytes samples;
        write_file(dir / "in.wav", make_wav(k, &samples));
        make({"--force", dir / "out.avi", "--rate", "30000/1001", "--frames", "50", frames_pattern(), "--audio",
              dir / "in.wav"});
        run_result r = run("ffmpeg -v warning -y -i " + shell_quote(dir / "out.avi") + " -map 0:a -f " + k.decoded +
                               " " + shell_quote(dir / "out.raw") + " 2>&1",
                           true);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out.find("Guessed Channel Layout") == std::string::npos, k.speakers != 0) << r.out;
        uint64_t block = k.channels * (k.bits / 8u);
        uint64_t blocks = std::min<uint64_t>(50ull * 1001 * k.rate / 30000, samples.size() / block);
        bytes expected(samples.begin(), samples.begin() + long(blocks * block));
        bytes got = read_file(dir / "out.raw");
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
        EXPECT_EQ(audio_format_tag(read_file(dir / "out.avi")), k.written);
        EXPECT_EQ(audio_channel_mask(read_file(dir / "out.avi")), k.speakers);
        if (k.tag == 3)
            continue; // float is no PCM: the join and the repair leave it out
        // the movie's PCM goes on through a join and a repair with its format and speakers
        const bytes in_movie = audio_bytes(dir / "out.avi");
        make({"--force", dir / "joined.avi", dir / "out.avi"});
        bytes movie = read_file(dir / "out.avi");
        movie.resize(movie.size() - 200); // its index cut off
        write_file(dir / "cut.avi", movie);
        run_result repaired = run_tool({"repair", "--force", dir / "cut.avi", dir / "fixed.avi"});
        ASSERT_EQ(repaired.status, 0) << repaired.out;
        for (const char *name : {"joined.avi", "fixed.avi"}) {
            SCOPED_TRACE(name);
            const bytes got_movie = read_file(dir / name);
            EXPECT_EQ(audio_format_tag(got_movie), k.written);
            EXPECT_EQ(audio_channel_mask(got_movie), k.speakers);
            EXPECT_TRUE(audio_bytes(dir / name) == in_movie);
        }
    }
    // A still image under 20 s of 48 kHz stereo (3.84 MB): its samples in
    // chunks of at most 1 MiB, in order.
    bytes samples;
    write_file(dir / "long.wav", make_wav({"", 1, 2, 16, 48000, 20.0, "", false, 1, 0}, &samples));
    make({"--force", dir / "out.avi", "--duration", "20", sample_frames()[0], "--audio", dir / "long.wav"});
    avi_file f = walk_avi(dir / "out.avi");
    EXPECT_TRUE(f.errors.empty());
    bytes got;
    for (const avi_chunk &c : f.chunks)
        if (c.fcc == "01wb") {
            EXPECT_LE(c.size, 1024u * 1024u);
            bytes d = f.chunk_data(c);
            got.insert(got.end(), d.begin(), d.end());
        }
    EXPECT_TRUE(got == samples);
}

// The audio chunks' bytes of a movie, in file order.
bytes audio_bytes(const std::string &movie)
{
    avi_file f = walk_avi(movie);
    bytes out;
    for (const avi_chunk &c : f.chunks)
        if (c.fcc == "01wb") {
            bytes d = f.chunk_data(c);
            out.insert(out.end(), d.begin(), d.end());
        }
    return out;
}

// Movies of ours carrying 16-bit stereo, altered: a movie whose audio ends
// in half a sample block (its last audio chunk cut by 10 bytes, a JUNK
// chunk in their place), and one whose first audio chunk comes before its
// first frame. Joined, each keeps its audio in whole blocks, the next
// movie's starting on its first channel.
TEST(rivlet_make, carries_whole_sample_blocks_of_altered_movies)
{
    scratch_dir dir;
    bytes samples;
    write_file(dir / "in.wav", make_wav({"", 1, 2, 16, 8000, 2.0, "", false, 1, 0}, &samples));
    make({dir / "whole.avi", "--rate", "10", "--frames", "5", frames_pattern(), "--audio", dir / "in.wav"});
    bytes whole = read_file(dir / "whole.avi");
    avi_file f = walk_avi(dir / "whole.avi");
    ASSERT_TRUE(f.errors.empty());
    const int64_t movi = f.movis[0].offset + 8;

    bytes torn = whole;
    const avi_chunk *last = nullptr;
    for (const avi_chunk &c : f.chunks)
        if (c.fcc == "01wb")
            last = &c;
    ASSERT_NE(last, nullptr);
    ASSERT_EQ(last->size % 4, 0u);
    uint32_t cut = last->size - 10; // 2 bytes into a block of 4
    auto put = [](bytes &b, int64_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[size_t(at + i)] = uint8_t(v >> (8 * i));
    };
    put(torn, last->offset + 4, cut);
    std::memcpy(&torn[size_t(last->offset + 8 + cut)], "JUNK\2\0\0\0\0\0", 10);
    int64_t idx1 = f.find_top("idx1")->offset + 8;
    for (size_t i = 0; i < f.idx1.size(); ++i)
        if (int64_t(f.idx1[i].offset) + movi == last->offset)
            put(torn, idx1 + int64_t(i) * 16 + 12, cut);
    write_file(dir / "torn.avi", torn);

    // the first frame's chunk and the audio chunk after it trade places
    bytes early = whole;
    const avi_chunk &video = f.chunks[0], &audio = f.chunks[1];
    ASSERT_EQ(video.fcc, "00dc");
    ASSERT_EQ(audio.fcc, "01wb");
    bytes v(whole.begin() + video.offset, whole.begin() + audio.offset);
    bytes s(whole.begin() + audio.offset, whole.begin() + audio.offset + 8 + ((audio.size + 1) & ~1u));
    std::copy(s.begin(), s.end(), early.begin() + video.offset);
    std::copy(v.begin(), v.end(), early.begin() + video.offset + int64_t(s.size()));
    bytes e0(whole.begin() + idx1, whole.begin() + idx1 + 16), e1(whole.begin() + idx1 + 16, whole.begin() + idx1 + 32);
    std::copy(e1.begin(), e1.end(), early.begin() + idx1);
    std::copy(e0.begin(), e0.end(), early.begin() + idx1 + 16);
    put(early, idx1 + 8, uint32_t(video.offset - movi));
    put(early, idx1 + 16 + 8, uint32_t(video.offset - movi + int64_t(s.size())));
    write_file(dir / "early.avi", early);
    ASSERT_TRUE(walk_avi(dir / "early.avi").errors.empty());

    bytes all = audio_bytes(dir / "whole.avi");
    bytes kept = audio_bytes(dir / "torn.avi");
    ASSERT_EQ(kept.size() % 4, 2u);
    kept.resize(kept.size() - 2);
    struct {
        const char *what;
        std::vector<std::string> inputs;
        bytes expected;
    } rows[] = {
        {"part of a block at a movie's end", {dir / "torn.avi", dir / "whole.avi"}, kept},
        {"audio before the first frame", {dir / "early.avi", dir / "whole.avi"}, all},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        r.expected.insert(r.expected.end(), all.begin(), all.end());
        std::vector<std::string> args = {"--force", dir / "out.avi"};
        args.insert(args.end(), r.inputs.begin(), r.inputs.end());
        std::string out = make(args);
        EXPECT_EQ(out.find("left out"), std::string::npos) << out;
        bytes got = audio_bytes(dir / "out.avi");
        EXPECT_EQ(got.size(), r.expected.size());
        EXPECT_TRUE(got == r.expected);
    }
}

// A frame whose SOF0 header says another height: the bytes of a sample
// frame, the size word patched.
bytes with_height(bytes jpeg, int height)
{
    for (size_t i = 0; i + 9 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg[i + 5] = uint8_t(height >> 8);
            jpeg[i + 6] = uint8_t(height);
            break;
        }
    return jpeg;
}

// What an edit made of its inputs, said in one line each: the cut by bare
// numbers, a soundtrack longer or shorter than the frames, and the frames of
// another size than the movie's, said once an input on its line (and no
// line a frame on standard error).
TEST(rivlet_make, says_what_the_edit_did)
{
    scratch_dir dir;
    std::vector<bytes> all = frames_of(sample_frames());
    run("mkdir " + shell_quote(dir / "small") + " " + shell_quote(dir / "mixed"));
    for (int i = 0; i < 10; ++i)
        write_file(dir / ("small/" + std::to_string(i) + ".jpg"), tiny_jpeg(i, 0));
    write_file(dir / "mixed/0.jpg", all[0]);
    write_file(dir / "mixed/1.jpg", tiny_jpeg(0, 0));
    write_file(dir / "mixed/2.jpg", with_height(all[2], 200));
    write_file(dir / "lower.jpg", with_height(all[1], 200));
    bytes samples;
    write_file(dir / "long.wav", make_wav({"", 1, 2, 16, 8000, 12.0, "", false, 1, 0}, &samples));
    write_file(dir / "short.wav", make_wav({"", 1, 2, 16, 8000, 0.5, "", false, 1, 0}, &samples));
    const std::string pattern = frames_pattern();
    struct {
        const char *what;
        std::vector<std::string> args; // after the output
        std::string line;              // said on standard output
    } rows[] = {
        {"a cut by frame numbers",
         {"--rate", "25", "--from", "2", "--to", "5", pattern},
         "Frames 2 to 5 of 50 (0.080 s to 0.200 s); a time is written 2.0\n"},
        {"a cut by --to alone",
         {"--rate", "25", "--to", "9", pattern},
         "Frames 0 to 9 of 50 (0.000 s to 0.360 s); a time is written 9.0\n"},
        {"a longer soundtrack",
         {"--rate", "25", "--frames", "40", pattern, "--audio", dir / "long.wav"},
         "The soundtrack (12.00 s) is cut at 1.60 s\n"},
        {"a shorter soundtrack",
         {"--rate", "25", "--frames", "40", pattern, "--audio", dir / "short.wav"},
         "The soundtrack ends at 0.50 s, 1.10 s before the frames\n"},
        {"frames of another size",
         {"--rate", "5", pattern, dir / "small"},
         dir / "small" + ": 10 frames of 16x16, not 320x240\n"},
        {"the same width, another height",
         {"--rate", "5", pattern, dir / "lower.jpg"},
         dir / "lower.jpg" + ": 1 frame of 320x200, not 320x240\n"},
        {"some frames of other sizes",
         {"--rate", "5", pattern, dir / "mixed"},
         dir / "mixed" + ": 3 frames, 2 of other sizes, not 320x240\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<std::string> args = {"make", "--force", dir / "out.avi"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        streams_result got = run_tool_apart(args);
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_NE(got.out.find(r.line), std::string::npos) << got.out;
        EXPECT_EQ(got.err.find("Frame "), std::string::npos) << got.err;
    }
    // nothing said of a cut by times, nor of a soundtrack as long as the frames
    streams_result got = run_tool_apart({"make", "--force", dir / "out.avi", "--rate", "20", "--from", "0.0", "--to",
                                         "0.45", pattern, "--audio", dir / "short.wav"});
    EXPECT_EQ(got.out.find("Frames "), std::string::npos) << got.out;
    EXPECT_EQ(got.out.find("soundtrack"), std::string::npos) << got.out;
}

// The refusals: each says why and ends with status 1, leaving no movie
// (or the existing one untouched).
#ifndef _WIN32
// A movie whose chunks go over unread, changed between the walk that found
// them and the copy (the make stopped as it opens the next input's first
// frame): the run ends with status 1 and no output, never with another
// movie's bytes as frames.
TEST(rivlet_make, gives_up_a_movie_changed_while_it_is_read)
{
    struct {
        const char *name;
        std::function<void(const std::string &movie)> change;
    } rows[] = {
        {"rewritten where it lies",
         [](const std::string &movie) {
             bytes data = read_file(movie);
             std::fill(data.begin() + long(data.size() / 3), data.begin() + long(data.size() / 2), uint8_t(0));
             write_file(movie, data);
         }},
        {"cut short", [](const std::string &movie) { ASSERT_EQ(::truncate(movie.c_str(), 3000), 0); }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        scratch_dir dir;
        std::string movie = stilvar_movie(dir, "in.avi", 0, 10);
        std::string out = dir / "out.avi";
        run("touch -d '1 hour ago' " + shell_quote(movie)); // a change after it is seen as one
        child_options o;
        o.env = {{"LD_PRELOAD", FAULT_SHIM},
                 {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                 {"RIVLET_TEST_STOP_AT", "in.avi.in/f000.jpg"}};
        o.merge_stderr = true;
        o.time_bound = 120;
        bool stopped = false;
        o.while_running = [&](child_process &c) {
            if ((stopped = c.wait_stopped())) {
                row.change(movie);
                c.signal(SIGCONT);
            }
        };
        child_result r =
            run_child(RIVLET_TOOL_PROGRAM, {"make", "--rate", "10", out, movie, dir / "in.avi.in/f%03d.jpg"}, o);
        ASSERT_TRUE(stopped) << r.out;
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(movie + " changed while it was read, so the frames taken from it would not be its own; " +
                             out + " is removed\n"),
                  std::string::npos)
            << r.out;
        EXPECT_FALSE(file_exists(out));
    }
}
#endif

TEST(rivlet_make, refuses_with_its_reasons)
{
    REQUIRE_TOOL("ffmpeg");
    scratch_dir dir;
    std::string movie = stilvar_movie(dir, "in.avi", 0, 5);
    std::string mpeg4 = dir / "mpeg4.avi";
    ASSERT_EQ(
        run("ffmpeg -v error -f lavfi -i testsrc=d=0.2:s=64x48 -c:v mpeg4 -vtag FMP4 " + shell_quote(mpeg4)).status, 0);
    write_file(dir / "existing.avi", {'k', 'e', 'e', 'p'});
    bytes samples;
    bytes adpcm = make_wav({"", 2, 1, 16, 8000, 0.1, "", false, 1, 0}, &samples);
    write_file(dir / "adpcm.wav", adpcm);
    write_file(dir / "cut.wav", bytes(adpcm.begin(), adpcm.begin() + 30));
    bytes pcm = make_wav({"", 1, 1, 16, 8000, 0.1, "", false, 1, 0}, &samples);
    write_file(dir / "short.wav", bytes(pcm.begin(), pcm.end() - 10));
    bytes no_data = {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'};
    write_file(dir / "no_data.wav", no_data);
    // rates a movie cannot hold: 8-bit mono at 2^32 - 1 and 2^31 samples a
    // second, and 16-bit stereo at 2^30 (4 bytes a block)
    write_file(dir / "rate_2_32.wav", make_wav({"", 1, 1, 8, 0xFFFFFFFFu, 0, "", false, 1, 0}, &samples));
    write_file(dir / "rate_2_31.wav", make_wav({"", 1, 1, 8, 0x80000000u, 0, "", false, 1, 0}, &samples));
    write_file(dir / "bytes_2_32.wav", make_wav({"", 1, 2, 16, 0x40000000u, 0, "", false, 1, 0}, &samples));
    // the soundtrack named as the output; a FIFO as a soundtrack and as an input
    write_file(dir / "music.wav", pcm);
    run("mkfifo " + shell_quote(dir / "fifo"));
    // a first movie whose stream header's rate is 2^31
    bytes fast = read_file(movie);
    const char strh[] = "strh";
    auto at = size_t(std::search(fast.begin(), fast.end(), strh, strh + 4) - fast.begin());
    fast[at + 8 + 20] = 1;                                                                         // dwScale
    fast[at + 8 + 24] = 0, fast[at + 8 + 25] = 0, fast[at + 8 + 26] = 0, fast[at + 8 + 27] = 0x80; // dwRate
    write_file(dir / "fast.avi", fast);
    // a codec whose FOURCC holds a control byte
    bytes odd = read_file(mpeg4);
    at = size_t(std::search(odd.begin(), odd.end(), strh, strh + 4) - odd.begin());
    odd[at + 8 + 5] = 0x01;
    write_file(dir / "odd.avi", odd);
    // movies of other containers, named as JPEG files or as what they are
    for (const char *kind : {"mp4", "mov", "mkv"})
        ASSERT_EQ(run("ffmpeg -v error -f lavfi -i testsrc=d=0.2:s=64x48 -c:v mjpeg " +
                      shell_quote(dir / ("other." + std::string(kind))))
                      .status,
                  0);
    std::string out = dir / "out.avi";
    struct {
        std::vector<std::string> args;
        std::string message;
    } rows[] = {
        {{out, "--from", "1:60", movie}, "Illegal time for --from: 1:60\n"},
        {{out, "--from", "1", "--every", "9223372036854775807", movie},
         "Illegal value for --every: 9223372036854775807\n"},
        {{out, "--frames", "1000000000000001", movie}, "Illegal value for --frames: 1000000000000001\n"},
        {{"--force", "--audio", dir / "music.wav", dir / "music.wav", movie},
         dir / "music.wav" + " is also an input; the movie cannot be written over one of its inputs\n"},
        {{out, "--audio", dir / "fifo", movie}, dir / "fifo" + " cannot be the soundtrack: it is not a regular file\n"},
        {{out, "--rate", "5", dir / "fifo"}, dir / "fifo" + ": not a regular file\n"},
        {{out, dir / "fast.avi"},
         dir / "fast.avi" + " gives a rate of 2147483648/1 frames a second, past the largest a movie holds "
                            "(2147483647/1): give --rate R\n"},
        {{out, movie, dir / "odd.avi"},
         dir / "odd.avi" + " is F\\x01P4 video, not Motion-JPEG (MJPG); only Motion-JPEG movies are joined\n"},
        {{out, "--rate", "5", dir / "other.mp4"},
         dir / "other.mp4" + " is not an AVI movie: it is an MP4 movie (.mp4)\n"},
        {{out, "--rate", "5", dir / "other.mov"},
         dir / "other.mov" + " is not an AVI movie: it is a QuickTime movie (.mov)\n"},
        {{out, "--rate", "5", dir / "other.mkv"},
         dir / "other.mkv" + " is not an AVI movie: it is a Matroska movie (.mkv, .webm)\n"},
        {{dir / "existing.avi", movie}, dir / "existing.avi" + " exists; --force replaces it\n"},
        {{"--force", movie, movie}, movie + " is also an input; the movie cannot be written over one of its inputs\n"},
        {{"--force", dir / "in.avi.in/f002.jpg", "--rate", "5", dir / "in.avi.in/f%03d.jpg"},
         dir / "in.avi.in/f002.jpg is also an input; the movie cannot be written over one of its inputs\n"},
        {{out, movie, mpeg4}, mpeg4 + " is FMP4 video, not Motion-JPEG (MJPG); only Motion-JPEG movies are joined\n"},
        {{out, frames_pattern()},
         "No movie among the inputs gives a rate: give --rate R (25, 30000/1001, 29.97) or --duration D\n"},
        {{out, "--rate", "same", frames_pattern()},
         "--rate same takes the first movie's rate, and no movie among the inputs gives one\n"},
        {{out, "--rate", "29.97.1", movie},
         "Illegal value for the frame rate: 29.97.1 (25, 30000/1001, 29.97 or same)\n"},
        {{out, "--duration", "10", "--to", "1.5", movie},
         "--duration and a time for --from or --to cannot be given together\n"},
        {{out, "--from", "5", movie}, "No frame is chosen: the inputs hold 5 frames (0 to 4)\n"},
        {{out, "--from", "1:75", movie}, "Illegal time for --from: 1:75\n"},
        {{out, "--audio", dir / "adpcm.wav", movie},
         dir / "adpcm.wav" + " cannot be the soundtrack: its samples are of format 2, not PCM or IEEE float\n"},
        {{out, "--audio", dir / "cut.wav", movie},
         dir / "cut.wav" + " cannot be the soundtrack: its format chunk is cut short\n"},
        {{out, "--audio", dir / "short.wav", movie},
         dir / "short.wav" + " cannot be the soundtrack: its data chunk is cut short (1590 of 1600 bytes)\n"},
        {{out, "--audio", dir / "no_data.wav", movie},
         dir / "no_data.wav" + " cannot be the soundtrack: it has no format chunk\n"},
        {{out, "--audio", dir / "rate_2_32.wav", movie},
         dir / "rate_2_32.wav" +
             " cannot be the soundtrack: its rate of 4294967295 samples a second is past the largest a movie holds "
             "(2147483647)\n"},
        {{out, "--audio", dir / "rate_2_31.wav", movie},
         dir / "rate_2_31.wav" +
             " cannot be the soundtrack: its rate of 2147483648 samples a second is past the largest a movie holds "
             "(2147483647)\n"},
        {{out, "--audio", dir / "bytes_2_32.wav", movie},
         dir / "bytes_2_32.wav" +
             " cannot be the soundtrack: its rate of 4294967296 bytes a second is past the largest a movie holds "
             "(4294967295)\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.message);
        std::vector<std::string> args = {"make"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        run_result got = run_tool(args);
        EXPECT_EQ(got.status, 1);
        EXPECT_NE(got.out.find(r.message), std::string::npos) << got.out;
        EXPECT_FALSE(file_exists(out));
    }
    EXPECT_EQ(read_file(dir / "existing.avi"), (bytes{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(read_file(dir / "music.wav"), pcm);
    EXPECT_EQ(read_file(dir / "in.avi.in/f002.jpg"), read_file(sample_frames()[2]));
}

} // namespace
