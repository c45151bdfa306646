// Audio chunks and the settings changed after opening.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "readers.h"
#include "riff_walker.h"
#include "rivlet.h"
#include "rivlet_internal.h"
#include "test_util.h"

// The library's internals, which these tests look into.
using namespace rivlet::detail;

using ::testing::IsEmpty;

namespace {

// Audio whose sample block is one byte: any length is whole blocks.
const rivl_audio mono8 = {1, 8, 8000};

// An audio chunk's size word is its length; an odd one is followed by one
// zero byte outside the size, which the next chunk's offset steps over.
TEST(audio, odd_chunk_is_padded_and_marked_in_the_index)
{
    scratch_dir dir;
    std::string path = dir / "m.avi";
    rivl_writer *w = rivl_open(path.c_str(), 32, 32, "MJPG", 10, &mono8);
    ASSERT_NE(w, nullptr);
    bytes a = chunk_bytes(1, 7);
    rivl_add_audio(w, a.data(), 7);
    bytes f = chunk_bytes(2, 5);
    rivl_add_frame(w, f.data(), 5);
    ASSERT_EQ(rivl_close(w), 0);
    avi_file avi = walk_avi(path); // checks the pad byte and every index offset
    EXPECT_THAT(avi.errors, IsEmpty());
    ASSERT_EQ(avi.chunks.size(), 2u);
    EXPECT_EQ(avi.chunks[0].fcc, "01wb");
    EXPECT_EQ(avi.chunks[0].size, 7u);
    EXPECT_EQ(avi.chunk_data(avi.chunks[0]), a);
    EXPECT_EQ(avi.chunks[1].offset, avi.chunks[0].offset + 8 + 8);
    EXPECT_EQ(avi.chunks[1].size, 8u); // video keeps its padding to four
    ASSERT_EQ(avi.idx1.size(), 2u);
    EXPECT_EQ(avi.idx1[0].fcc, "01wb");
    EXPECT_EQ(avi.idx1[0].flags, 16u);
    EXPECT_EQ(avi.idx1[0].size, 7u); // the marker bit never reaches the file
    EXPECT_EQ(avi.idx1[1].offset, 4u + 16u);
    ASSERT_EQ(avi.streams.size(), 2u);
    EXPECT_EQ(avi.streams[1].strh[6], 7); // blocks of one byte
    EXPECT_EQ(avi.streams[0].strh[6], 1);
}

TEST(audio, chunks_interleave_in_call_order)
{
    struct case_ {
        const char *name;
        const rivl_audio *audio;
        size_t streams;
    };
    // without an audio description the chunks are still written, and the
    // header keeps declaring one stream
    const case_ cases[] = {{"with audio stream", &mono8, 2}, {"video only", nullptr, 1}};
    for (const case_ &c : cases) {
        scratch_dir dir;
        std::string path = dir / "m.avi";
        rivl_writer *w = rivl_open(path.c_str(), 32, 32, "MJPG", 10, c.audio);
        ASSERT_NE(w, nullptr);
        const char *order = "vaavvaav";
        std::vector<bytes> sent;
        for (int i = 0; order[i]; ++i) {
            sent.push_back(chunk_bytes(i, 3 + 5 * i));
            if (order[i] == 'v')
                rivl_add_frame(w, sent.back().data(), int32_t(sent.back().size()));
            else
                rivl_add_audio(w, sent.back().data(), int32_t(sent.back().size()));
        }
        ASSERT_EQ(rivl_close(w), 0);
        avi_file avi = walk_avi(path);
        EXPECT_THAT(avi.errors, IsEmpty()) << c.name;
        EXPECT_EQ(avi.streams.size(), c.streams) << c.name;
        ASSERT_EQ(avi.chunks.size(), sent.size()) << c.name;
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(avi.chunks[i].fcc, order[i] == 'v' ? "00dc" : "01wb") << c.name << " chunk " << i;
            EXPECT_EQ(avi.chunk_data(avi.chunks[i]), order[i] == 'v' ? padded(sent[i]) : sent[i])
                << c.name << " chunk " << i;
        }
        EXPECT_EQ(avi.avih[dwTotalFrames], 4) << c.name;
    }
}

TEST(settings, size_and_codec_change_the_header_only)
{
    scratch_dir dir;
    std::string path = dir / "m.avi";
    rivl_writer *w = rivl_open(path.c_str(), 320, 240, "MJPG", 10, nullptr);
    ASSERT_NE(w, nullptr);
    bytes f = chunk_bytes(3, 13);
    rivl_add_frame(w, f.data(), 13);
    rivl_set_size(w, 640, 480);
    rivl_set_codec(w, "XVIDextra");
    rivl_add_frame(w, f.data(), 13);
    ASSERT_EQ(rivl_close(w), 0);
    avi_file avi = walk_avi(path);
    ASSERT_THAT(avi.errors, IsEmpty());
    const int32_t s = 640 * 480 * 3;
    EXPECT_EQ(avi.avih[dwMaxBytesPerSec], s);
    EXPECT_EQ(avi.avih[dwSuggestedBufferSize], s);
    EXPECT_EQ(avi.avih[dwWidth], 640);
    EXPECT_EQ(avi.avih[dwHeight], 480);
    const avi_stream &v = avi.streams.at(0);
    EXPECT_EQ(v.strh[7], s);
    EXPECT_EQ(v.handler, "XVID");
    EXPECT_EQ(avi.u32(172 + 4), 640u);         // biWidth
    EXPECT_EQ(avi.u32(172 + 8), 480u);         // biHeight
    EXPECT_EQ(avi.fcc(172 + 16), "XVID");      // biCompression, first character lowest
    EXPECT_EQ(avi.u32(172 + 20), uint32_t(s)); // biSizeImage
    for (const avi_chunk &c : avi.chunks)
        EXPECT_EQ(avi.chunk_data(c), padded(f));
}

TEST(settings, frame_rates)
{
    struct case_ {
        const char *name;
        float rate;
        int32_t dw_rate, dw_scale, micro_sec;
        bool refused = false; // a failure (EINVAL) that changes nothing
    };
    const case_ cases[] = {
        {"25", 25.0f, 25, 1, 40000},
        {"29.97", 29.97f, 2997, 100, 33366},
        {"30000/1001", float(30000.0 / 1001.0), 30000, 1001, 33366},
        {"0.5", 0.5f, 1, 2, 2000000},
        {"23.976", 23.976f, 2997, 125, 41708},
        // microseconds per frame clamped where it would not fit
        {"0.0001", 0.0001f, 1, 1001, 2147483647},
        // refused: the rate given at opening (10) stays
        {"0", 0.0f, 10, 1, 100000, true},
        {"-1", -1.0f, 10, 1, 100000, true},
        {"NaN", std::nanf(""), 10, 1, 100000, true},
        {"infinity", INFINITY, 10, 1, 100000, true},
        {"3e9", 3e9f, 10, 1, 100000, true},
    };
    for (const case_ &c : cases) {
        scratch_dir dir;
        std::string path = dir / "m.avi";
        rivl_writer *w = rivl_open(path.c_str(), 32, 32, "MJPG", 10, &stereo16);
        ASSERT_NE(w, nullptr);
        rivl_set_framerate(w, c.rate);
        ASSERT_EQ(rivl_close(w), c.refused ? -1 : 0) << c.name;
        avi_file avi = walk_avi(path);
        ASSERT_EQ(avi.streams.size(), 2u);
        EXPECT_EQ(avi.streams[0].strh[4], c.dw_rate) << c.name;
        EXPECT_EQ(avi.streams[0].strh[3], c.dw_scale) << c.name;
        EXPECT_EQ(avi.avih[dwMicroSecPerFrame], c.micro_sec) << c.name;
        EXPECT_EQ(avi.streams[1].strh[4], 44100) << c.name << ": audio rate touched";
        EXPECT_EQ(avi.streams[1].strh[3], 1) << c.name << ": audio scale touched";
    }
}

// rivl_set_rate stores the fraction as given; microseconds per frame are
// counted in 64 bits, so that a large scale does not wrap.
TEST(settings, exact_rates)
{
    struct case_ {
        const char *name;
        int32_t num, den;
        int32_t dw_rate, dw_scale, micro_sec;
        bool refused = false; // a failure (EINVAL) that changes nothing
    };
    const case_ cases[] = {
        {"30000/1001", 30000, 1001, 30000, 1001, 33366},
        {"25/1", 25, 1, 25, 1, 40000},
        {"50/2, not reduced", 50, 2, 50, 2, 40000},
        {"2^31-1/1", INT32_MAX, 1, INT32_MAX, 1, 0},
        // microseconds per frame clamped where they would not fit
        {"1/3000", 1, 3000, 1, 3000, INT32_MAX},
        {"0/1", 0, 1, 10, 1, 100000, true},
        {"1/0", 1, 0, 10, 1, 100000, true},
        {"-25/1", -25, 1, 10, 1, 100000, true},
        {"25/-1", 25, -1, 10, 1, 100000, true},
    };
    for (const case_ &c : cases) {
        scratch_dir dir;
        std::string path = dir / "m.avi";
        rivl_writer *w = rivl_open(path.c_str(), 32, 32, "MJPG", 10, &stereo16);
        ASSERT_NE(w, nullptr);
        rivl_set_rate(w, c.num, c.den);
        EXPECT_EQ(rivl_error(w), c.refused ? EINVAL : 0) << c.name;
        ASSERT_EQ(rivl_close(w), c.refused ? -1 : 0) << c.name;
        avi_file avi = walk_avi(path);
        ASSERT_EQ(avi.streams.size(), 2u);
        EXPECT_EQ(avi.streams[0].strh[4], c.dw_rate) << c.name;
        EXPECT_EQ(avi.streams[0].strh[3], c.dw_scale) << c.name;
        EXPECT_EQ(avi.avih[dwMicroSecPerFrame], c.micro_sec) << c.name;
        EXPECT_EQ(avi.streams[1].strh[4], 44100) << c.name << ": audio rate touched";
    }
}

// The kind of the samples and their speakers: the format tag readers decode
// them by, the channel mask they take the layout from, and the calls that
// are refused and change nothing.
TEST(settings, audio_sample_kinds)
{
    const rivl_audio float_stereo = {2, 32, 48000}, float_mono = {1, 32, 48000}, pcm24 = {2, 24, 48000},
                     pcm24_mono = {1, 24, 48000}, surround = {6, 16, 48000};
    struct case_ {
        const char *name;
        const rivl_audio *audio;
        int32_t kind;
        int error;          // rivl_error after the calls
        uint16_t tag;       // wFormatTag written
        uint16_t sub = 0;   // the subformat's first word, for EXTENSIBLE
        uint32_t mask = 0;  // dwChannelMask written, for EXTENSIBLE
        uint32_t given = 0; // given to rivl_set_channel_mask, after the kind
    };
    const case_ cases[] = {
        {"PCM stays PCM", &stereo16, 1, 0, 1},
        {"float of 32 bits is extensible, front left and right", &float_stereo, 3, 0, 0xFFFE, 3, 0x3},
        {"mono float is front center", &float_mono, 3, 0, 0xFFFE, 3, 0x4},
        {"PCM of 24 bits is extensible, front left and right", &pcm24, 1, 0, 0xFFFE, 1, 0x3},
        {"mono PCM of 24 bits is front center", &pcm24_mono, 1, 0, 0xFFFE, 1, 0x4},
        {"six channels are extensible, with no standard speakers", &surround, 1, 0, 0xFFFE, 1, 0},
        {"six channels keep the speakers given", &surround, 1, 0, 0xFFFE, 1, 0x3F, 0x3F},
        {"24 bits keep the speakers given", &pcm24, 1, 0, 0xFFFE, 1, 0x600, 0x600},
        {"16-bit stereo on side speakers is extensible", &stereo16, 1, 0, 0xFFFE, 1, 0x600, 0x600},
        {"16-bit stereo on the standard speakers stays PCM", &stereo16, 1, 0, 1, 0, 0, 0x3},
        // refused: nothing changes
        {"float of 16 bits", &stereo16, 3, EINVAL, 1},
        {"another kind", &stereo16, 2, EINVAL, 1},
        {"no audio", nullptr, 1, EINVAL, 0},
        {"three speakers for two channels", &pcm24, 1, EINVAL, 0xFFFE, 1, 0x3, 0x7},
    };
    for (const case_ &c : cases) {
        scratch_dir dir;
        std::string path = dir / "m.avi";
        rivl_writer *w = rivl_open(path.c_str(), 32, 32, "MJPG", 10, c.audio);
        ASSERT_NE(w, nullptr) << c.name;
        rivl_set_audio_tag(w, c.kind);
        if (c.given != 0)
            rivl_set_channel_mask(w, c.given);
        EXPECT_EQ(rivl_error(w), c.error) << c.name;
        rivl_close(w);
        avi_file avi = walk_avi(path);
        EXPECT_THAT(avi.errors, IsEmpty()) << c.name;
        if (c.audio == nullptr) {
            EXPECT_EQ(avi.streams.size(), 1u) << c.name;
            continue;
        }
        ASSERT_EQ(avi.streams.size(), 2u) << c.name;
        const bytes &f = avi.streams[1].strf;
        ASSERT_GE(f.size(), 16u) << c.name;
        EXPECT_EQ(uint16_t(f[0] | f[1] << 8), c.tag) << c.name;
        if (c.tag == 0xFFFE) {
            ASSERT_GE(f.size(), 40u) << c.name;
            EXPECT_EQ(uint32_t(f[20] | f[21] << 8 | f[22] << 16 | uint32_t(f[23]) << 24), c.mask) << c.name;
            EXPECT_EQ(uint16_t(f[24] | f[25] << 8), c.sub) << c.name;
        }
    }
}

TEST(audio_readers, mjpeg_with_pcm_read_by_every_reader)
{
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("ffprobe");
    REQUIRE_TOOL("gst-launch-1.0");
    scratch_dir dir;
    std::string path = dir / "m.avi";
    std::vector<std::string> frames = sample_frames();
    rivl_writer *w = rivl_open(path.c_str(), 320, 240, "MJPG", 10, &stereo16);
    ASSERT_NE(w, nullptr);
    // one second: ten frames, each followed by a tenth of a second of sound
    bytes pcm;
    for (int i = 0; i < 10; ++i) {
        bytes f = read_file(frames[size_t(i)]);
        rivl_add_frame(w, f.data(), int32_t(f.size()));
        bytes a(4410 * 4);
        for (size_t j = 0; j < a.size(); j += 2) {
            int16_t sample = int16_t(8000 * std::sin(double(i * 4410 + j / 4) * 0.0627));
            a[j] = uint8_t(sample & 0xff);
            a[j + 1] = uint8_t(uint16_t(sample) >> 8);
        }
        rivl_add_audio(w, a.data(), int32_t(a.size()));
        pcm.insert(pcm.end(), a.begin(), a.end());
    }
    ASSERT_EQ(rivl_close(w), 0);
    EXPECT_THAT(walk_avi(path).errors, IsEmpty());

    // Both streams, each one second long.
    run_result probe = run("ffprobe -v error -show_entries stream=codec_name,codec_type,sample_rate,channels:"
                           "format=duration -of compact=p=0:nk=1 " +
                           shell_quote(path));
    EXPECT_EQ(probe.out, "mjpeg|video\npcm_s16le|audio|44100|2\n1.000000\n");
    run_result last = run("ffprobe -v error -select_streams a -show_entries packet=pts_time,duration_time "
                          "-of csv=p=0 " +
                          shell_quote(path) + " | tail -n 1 | awk -F, '{printf \"%.6f\\n\", $1 + $2}'");
    EXPECT_EQ(last.out, "1.000000\n") << "the audio ends at one second";
    EXPECT_EQ(ffprobe_video(path), "mjpeg 320x240 10/1 packets=10");

    std::string raw = dir / "ffmpeg.raw";
    run_result extract =
        run("ffmpeg -v error -i " + shell_quote(path) + " -map 0:a -c copy -f s16le " + shell_quote(raw), true);
    ASSERT_EQ(extract.status, 0) << extract.out;
    EXPECT_EQ(read_file(raw), pcm);

    REQUIRE_TOOL("gst-discoverer-1.0");
    EXPECT_EQ(gstreamer_discover(path), "00:01.000000000 video 320x240 10/1 audio 2ch 44100Hz");
    std::string gst_raw = dir / "gst.raw";
    run_result gst = run_gstreamer("gst-launch-1.0 -q filesrc location=" + shell_quote(path) +
                                   " ! avidemux name=d d.video_0 ! queue ! fakesink d.audio_0 ! queue ! filesink "
                                   "location=" +
                                   shell_quote(gst_raw));
    ASSERT_EQ(gst.status, 0) << gst.out;
    EXPECT_EQ(read_file(gst_raw), pcm);
}

TEST(audio_readers, fractional_rate_reported_by_ffprobe)
{
    REQUIRE_TOOL("ffprobe");
    scratch_dir dir;
    std::string path = dir / "m.avi";
    rivl_writer *w = rivl_open(path.c_str(), 320, 240, "MJPG", 10, nullptr);
    ASSERT_NE(w, nullptr);
    rivl_set_framerate(w, 29.97f);
    for (const std::string &name : sample_frames()) {
        bytes f = read_file(name);
        rivl_add_frame(w, f.data(), int32_t(f.size()));
    }
    ASSERT_EQ(rivl_close(w), 0);
    EXPECT_EQ(ffprobe_video(path), "mjpeg 320x240 2997/100 packets=" + std::to_string(sample_frames().size()));
}

} // namespace

namespace {

// Every reader decodes exactly the audio sent and counts its length in
// samples: odd chunk lengths, odd sample counts per chunk, several channels
// and sample sizes, in one segment and in two.
TEST(audio_readers, pcm_formats_decode_exactly)
{
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("ffprobe");
    REQUIRE_TOOL("mediainfo");
    REQUIRE_TOOL("gst-discoverer-1.0");
    struct format {
        const char *name;
        rivl_audio audio;
        int32_t chunk_bytes; // every chunk but the last
        const char *raw;     // FFmpeg's raw format of the same samples
    };
    const format formats[] = {
        {"8-bit mono, odd chunks", {1, 8, 8000}, 321, "u8"},
        {"16-bit mono, odd samples per chunk", {1, 16, 8000}, 802, "s16le"},
        {"16-bit stereo", {2, 16, 44100}, 17640, "s16le"},
        {"24-bit stereo", {2, 24, 48000}, 4801 * 6, "s24le"},
    };
    for (const format &f : formats) {
        for (bool two_segments : {false, true}) {
            SCOPED_TRACE(std::string(f.name) + (two_segments ? ", two segments" : ", one segment"));
            const int32_t block_align = f.audio.channels * f.audio.bits / 8;
            const int64_t samples = f.audio.samples_per_second; // one second
            bytes pcm(size_t(samples * block_align));
            for (size_t i = 0; i < pcm.size(); ++i)
                pcm[i] = uint8_t(128 + 100 * std::sin(double(i) * 0.01)) | 1; // never the pad value
            scratch_dir dir;
            std::string path = dir / "m.avi";
            rivl_writer *w = rivl_open(path.c_str(), 16, 16, "MJPG", 10, &f.audio);
            ASSERT_NE(w, nullptr);
            if (two_segments)
                w->segment_size = HEADER_REGION_END + 12 + int64_t(pcm.size() + 10 * 350) / 2; // two or three
            // ten frames of a tenth of a second, each followed by the audio up to its end
            size_t sent = 0;
            for (int frame = 0; frame < 10; ++frame) {
                bytes jpeg = tiny_jpeg(frame, 4);
                rivl_add_frame(w, jpeg.data(), int32_t(jpeg.size()));
                size_t until = pcm.size() * size_t(frame + 1) / 10;
                while (sent < until) {
                    size_t n = std::min(size_t(f.chunk_bytes), pcm.size() - sent);
                    rivl_add_audio(w, pcm.data() + sent, int32_t(n));
                    sent += n;
                }
            }
            ASSERT_EQ(rivl_close(w), 0);
            avi_file avi = walk_avi(path);
            EXPECT_THAT(avi.errors, IsEmpty());
            EXPECT_EQ(avi.riffs.size() > 1, two_segments);

            std::string raw = dir / "a.raw";
            run_result decode =
                run("ffmpeg -v error -i " + shell_quote(path) + " -map 0:a -f " + f.raw + " " + shell_quote(raw), true);
            ASSERT_EQ(decode.status, 0) << decode.out;
            EXPECT_TRUE(read_file(raw) == pcm) << "FFmpeg decodes other samples than were sent";
            EXPECT_EQ(run("ffprobe -v error -select_streams a -show_entries stream=nb_frames -of csv=p=0 " +
                          shell_quote(path))
                          .out,
                      std::to_string(samples) + "\n");
            EXPECT_EQ(run("mediainfo '--Inform=Audio;%SamplingCount% %Duration%' " + shell_quote(path)).out,
                      std::to_string(samples) + " 1000\n");
            EXPECT_THAT(gstreamer_discover(path), ::testing::StartsWith("00:01.000000000 "));
        }
    }
}

} // namespace

namespace {

// Chunks that are no whole sample blocks: the bytes left over are carried
// into the next call and a partial block at close is completed with zero
// bytes. FFmpeg decodes exactly the bytes sent (and the completion) without a
// warning, and PyAV decodes every packet.
TEST(audio_readers, partial_blocks_are_carried)
{
    REQUIRE_TOOL("ffmpeg");
    struct case_ {
        const char *name;
        rivl_audio audio;
        std::vector<int32_t> chunks; // repeated until 20000 bytes are sent
        const char *raw;
    };
    const case_ cases[] = {
        {"16-bit mono, chunks of 803 bytes", {1, 16, 8000}, {803}, "s16le"},
        {"24-bit stereo, chunks of 1000 bytes", {2, 24, 48000}, {1000}, "s24le"},
        {"16-bit stereo, irregular chunks", {2, 16, 44100}, {1, 2, 0, 5, 4093, 7, 3, 1}, "s16le"},
    };
    const std::string python = python_program();
    bool have_pyav = run(python + " -c 'import av' 2>&1").status == 0;
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        std::string path = dir / "m.avi";
        rivl_writer *w = rivl_open(path.c_str(), 16, 16, "MJPG", 10, &c.audio);
        ASSERT_NE(w, nullptr);
        bytes pcm;
        for (size_t i = 0; pcm.size() < 20000; ++i) {
            if (i % 4 == 0) {
                bytes f = tiny_jpeg(int(i), 4);
                rivl_add_frame(w, f.data(), int32_t(f.size()));
            }
            bytes a = chunk_bytes(int(i), c.chunks[i % c.chunks.size()]);
            rivl_add_audio(w, a.data(), int32_t(a.size()));
            pcm.insert(pcm.end(), a.begin(), a.end());
        }
        ASSERT_EQ(rivl_close(w), 0);
        size_t block = size_t(c.audio.channels * c.audio.bits / 8);
        pcm.resize((pcm.size() + block - 1) / block * block, 0); // the zero completion
        avi_file avi = walk_avi(path);
        EXPECT_THAT(avi.errors, IsEmpty());
        for (const avi_chunk &chunk : avi.chunks) {
            if (chunk.fcc == "01wb") {
                EXPECT_EQ(chunk.size % block, 0u) << "a chunk of no whole blocks";
            }
        }
        std::string raw = dir / "a.raw";
        run_result decode =
            run("ffmpeg -v warning -i " + shell_quote(path) + " -map 0:a -f " + c.raw + " " + shell_quote(raw), true);
        EXPECT_THAT(decode.out, ::testing::Not(::testing::HasSubstr("PCM"))) << "FFmpeg warned of the audio";
        EXPECT_TRUE(read_file(raw) == pcm) << "FFmpeg decodes other samples than were sent";
        if (!have_pyav) {
            if (under_ci())
                ADD_FAILURE() << "PyAV (python3-av) is required under CI but is not installed";
            continue;
        }
        // Only its count on stdout: FFmpeg's notes on the video go to stderr.
        run_result pyav = run(python +
                              " -c 'import av, sys\n"
                              "c = av.open(sys.argv[1])\n"
                              "n = sum(f.samples > 0 for p in c.demux(audio=0) for f in p.decode())\n"
                              "print(n)' " +
                              shell_quote(path));
        EXPECT_EQ(pyav.status, 0) << pyav.out;
        EXPECT_EQ(pyav.out, std::to_string(avi.count("01wb")) + "\n") << "PyAV did not decode every packet";
    }
    if (!have_pyav && !under_ci())
        GTEST_SKIP() << "PyAV (python3-av) is not installed; its check was skipped";
}

} // namespace
