// The repair into a new movie: every whole frame and every whole PCM audio
// chunk the reader found, in order, through the writer, at the header's
// exact rate and size; and the texts that say what a movie holds.
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "jpeg_frame.h"
#include "jpeg_header.h"
#include "repair.h"
#include "rivlet.h"
#include "takeup.h"

namespace {

// Copies what can be kept of a movie into a new one, and puts what the reader found into words.
// repair_into first asks structure_whole and, where that holds, checks the frames too; a movie
// that passes both is reported whole and nothing is written. Otherwise it walks the chunks in
// order and opens the writer at the first whole frame, so empty frames and audio met earlier wait
// until then. kept_line then builds the closing summary from the counts and the reader's findings.
// The other text functions describe a movie that has already been read.
double frame_seconds(int64_t frames, uint32_t rate, uint32_t scale)
{
    return rate == 0 ? 0.0 : double(frames) * double(scale) / double(rate);
}

// Joins a count with the right form of its noun: 1 gives "1 frame", while 0 and 2 give "0 frames"
// and "2 frames".
std::string plural(int64_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Appends a formatted line to the text.
template <typename... Args>
void append_line(std::string *out, const char *format, Args... args)
{
    // The first call writes nothing and returns the length needed, so a line with long file names
    // is not cut off.
    int n = std::snprintf(nullptr, 0, format, args...);
    if (n <= 0)
        return;
    // snprintf also writes a closing zero byte, which its count leaves out. The extra place holds
    // it, and the resize below drops it again.
    std::string line(size_t(n) + 1, '\0');
    std::snprintf(&line[0], line.size(), format, args...);
    line.resize(size_t(n));
    *out += line;
}

} // namespace

// Reads a whole number, a fraction or a decimal into an exact rate in lowest terms. out is written
// only on success.
bool parse_rate(const char *text, rate_value *out)
{
    // These decimals are the usual short forms of rates over 1001, so 29.97 means 30000/1001 and
    // not 2997/100. The match is on the exact text: 29.970 misses the table and becomes 2997/100.
    static const struct {
        const char *text;
        uint32_t rate;
    } ntsc[] = {{"23.976", 24000}, {"29.97", 30000}, {"59.94", 60000}, {"119.88", 120000}};
    for (const auto &n : ntsc)
        if (std::strcmp(text, n.text) == 0) {
            *out = {n.rate, 1001};
            return true;
        }
    uint64_t num = 0, den = 1;
    const char *p = text;
    if (*p < '0' || *p > '9')
        return false;
    // Testing after each digit keeps the number far from the 64-bit limit however long the text
    // is, and makes the result fit a signed 32-bit field.
    for (; *p >= '0' && *p <= '9'; ++p)
        if ((num = num * 10 + uint64_t(*p - '0')) > INT32_MAX)
            return false;
    if (*p == '/') {
        ++p;
        if (*p < '0' || *p > '9')
            return false;
        // den starts at 1 for a plain number and has to be cleared before digits are added to it.
        den = 0;
        for (; *p >= '0' && *p <= '9'; ++p)
            if ((den = den * 10 + uint64_t(*p - '0')) > INT32_MAX)
                return false;
    } else if (*p == '.') {
        ++p;
        if (*p < '0' || *p > '9')
            return false;
        // Each decimal digit scales both parts: 12.5 becomes 125/10, and later 25/2.
        for (; *p >= '0' && *p <= '9'; ++p) {
            num = num * 10 + uint64_t(*p - '0');
            den *= 10;
            if (num > INT32_MAX || den > INT32_MAX)
                return false;
        }
    }
    // Refuses leftover characters, as in "25fps", and a zero on either side. A rate of 0 means
    // "none" elsewhere, and a scale of 0 could not be divided by.
    if (*p != '\0' || num == 0 || den == 0)
        return false;
    // Lowest terms give equal rates one form, so 50/2 comes out as 25/1.
    uint32_t g = std::gcd(uint32_t(num), uint32_t(den));
    *out = {uint32_t(num) / g, uint32_t(den) / g};
    return true;
}

// Writes seconds with two decimals, or with none where they would be zero: 12.5 gives "12.50" and
// 12.004 gives "12".
std::string seconds_text(double seconds)
{
    char text[64];
    // Rounding comes before the test for a whole number, so 9.999 becomes "10" and not "10.00".
    double rounded = std::round(seconds * 100) / 100;
    if (rounded == std::floor(rounded))
        std::snprintf(text, sizeof text, "%.0f", rounded);
    else
        std::snprintf(text, sizeof text, "%.2f", rounded);
    return text;
}

// Accepts a stream only if its header is plain packed PCM. The writer is given channels, bits and
// rate but no block size, so the block size must follow from these: stereo at 16 bits must have 4
// bytes, and at 24 bits 6.
bool writable_pcm(const movie_stream &s)
{
    return s.has_format && s.format_tag == 1 && s.channels >= 1 &&
           (s.bits == 8 || s.bits == 16 || s.bits == 24 || s.bits == 32) && s.samples_per_sec >= 1 &&
           s.block_align == uint32_t(s.channels) * (s.bits / 8u);
}

// Describes one stream in a line by its type. stream must be a valid index into m.streams.
std::string describe_stream(const movie &m, int stream)
{
    const movie_stream &s = m.streams[size_t(stream)];
    char text[512];
    if (std::memcmp(s.type, "vids", 4) == 0) {
        // Only the movie's chosen video stream is described through video_codec; another video
        // stream is named by the code in its header.
        std::string codec = stream == m.video ? video_codec(m) : fourcc_text(s.handler);
        std::snprintf(text, sizeof text,
                      "video %s %" PRId32 "x%" PRId32 ", %" PRIu32 "/%" PRIu32
                      " frames per second, %s, %s seconds, %" PRId64 " bytes",
                      codec.c_str(), s.width, s.height, s.rate, s.scale, plural(s.chunks, "frame", "frames").c_str(),
                      seconds_text(frame_seconds(s.chunks, s.rate, s.scale)).c_str(), s.bytes);
        std::string out = text;
        // The line counts the chunks found, and the header's own count is added only where it
        // differs.
        if (int64_t(s.length) != s.chunks)
            out += " (the header says " + std::to_string(s.length) + ")";
        return out;
    }
    if (std::memcmp(s.type, "auds", 4) == 0) {
        // The length of audio comes from its bytes, since chunks may differ in size: 4 bytes a
        // block at 48000 Hz is 192000 a second, so 384000 bytes last 2 seconds. A header with a
        // zero here gives 0 seconds instead of a division by zero.
        double per_second = double(s.block_align) * double(s.samples_per_sec);
        std::string format = s.format_tag == 1 ? "PCM" : "format " + std::to_string(s.format_tag);
        std::snprintf(text, sizeof text,
                      "audio %s, %u channels, %u bits, %" PRIu32 " Hz, %s, %s seconds, %" PRId64 " bytes",
                      format.c_str(), unsigned(s.channels), unsigned(s.bits), s.samples_per_sec,
                      plural(s.chunks, "chunk", "chunks").c_str(),
                      seconds_text(per_second > 0 ? double(s.bytes) / per_second : 0.0).c_str(), s.bytes);
        return text;
    }
    std::snprintf(text, sizeof text, "%s %s, not read (its chunks are skipped)", fourcc_text(s.type).c_str(),
                  fourcc_text(s.handler).c_str());
    return text;
}

// Lists what the reader met on its way, one text per kind of finding; a movie without any gives an
// empty list.
std::vector<std::string> reader_notes(const movie &m)
{
    std::vector<std::string> notes;
    char text[256];
    if (m.damaged_bytes > 0) {
        std::snprintf(text, sizeof text, "%s in %s, the first at offset %" PRId64 " (searched over for the next chunk)",
                      plural(m.damaged_bytes, "damaged byte", "damaged bytes").c_str(),
                      plural(m.damaged_regions, "place", "places").c_str(), m.first_damage);
        notes.push_back(text);
    }
    // The text counts only the torn bytes, so it does not say whether a picture or a sound was
    // lost; kept_line names torn frames.
    if (m.torn_video + m.torn_audio > 0 || m.torn_bytes > 0) {
        std::snprintf(text, sizeof text, "the last chunk is torn (%s at the end of the file)",
                      plural(m.torn_bytes, "byte", "bytes").c_str());
        notes.push_back(text);
    }
    if (m.unknown_chunks > 0)
        notes.push_back(plural(m.unknown_chunks, "chunk", "chunks") + " of streams or kinds not read");
    for (const movie_segment &s : m.segments)
        if (!s.sizes_whole) {
            notes.push_back("a RIFF or movie list size was not set or runs past the end of the file; the movie list "
                            "was scanned to its end");
            // One note speaks for the whole movie, however many segments have such a size.
            break;
        }
    return notes;
}

// Says which index the movie has and how far it matched. Where the index is missing, the kind
// worked out first is not used.
std::string index_text(const movie &m)
{
    std::string kind = m.opendml_index ? "the OpenDML index" : "idx1";
    switch (m.index) {
    case index_state::missing:
        return "missing; the movie list was scanned";
    case index_state::agrees:
        return kind + ", in agreement with the movie list";
    case index_state::short_:
        return kind + ", short of the movie list; the rest was scanned";
    case index_state::disagrees:
        return kind + ", not in agreement with the movie list; the movie list was scanned";
    }
    // Reached only by a value outside the four states, since each of those returns above.
    return "";
}

// Whether the structure needs no repair: every size set, nothing damaged or
// torn, the index in agreement, the header's frame count true.
bool structure_whole(const movie &m)
{
    // The test for no segments is needed because the loop below would pass an empty list. A
    // missing or short index also counts as needing repair, even if all frames are good.
    if (m.damaged_bytes > 0 || m.torn_bytes > 0 || m.torn_video > 0 || m.torn_audio > 0 ||
        m.index != index_state::agrees || m.segments.empty())
        return false;
    for (const movie_segment &s : m.segments)
        if (!s.sizes_whole)
            return false;
    // m.video must name a stream here; it is used as an index without a test.
    const movie_stream &v = m.streams[size_t(m.video)];
    return int64_t(v.length) == v.chunks;
}

namespace {

} // namespace

// Returns 0 when the new movie is written or the old one needs no repair, and 1 otherwise. The
// given rate is used only where the header has none.
int repair_into(const char *broken, const movie &m, const char *fixed, rate_value given, std::string *out)
{
    // Messages are gathered in out for the caller and not printed here.
    auto say = [out](const char *format, auto... args) { append_line(out, format, args...); };
    movie_file file;
    chunk_reader in(file);
    if (int error = file.open(broken)) {
        say("Cannot open %s: %s\n", broken, std::strerror(error));
        return 1;
    }
    const movie_stream &v = m.streams[size_t(m.video)];
    // The header's rate counts only if both its parts are above 0; otherwise the caller's rate
    // takes its place, and a 0 there means that none was given.
    rate_value rate = v.rate > 0 && v.scale > 0 ? rate_value{v.rate, v.scale} : given;
    if (rate.rate == 0) {
        say("The header of %s gives no frame rate; give it after %s, such as 25 or 30000/1001\n", broken, fixed);
        return 1;
    }

    // The cheap look at the structure comes first, and the frames are read only if it finds
    // nothing. Sound headers and indexes say nothing about the pictures themselves, so both tests
    // are needed before the movie is called whole.
    if (structure_whole(m)) {
        bool frames_whole = true;
        for (const movie_chunk &c : m.chunks) {
            // An empty frame stands for a repeat of the one before and has no image to test.
            if (c.kind != chunk_kind::video || c.stream != m.video || c.size == 0)
                continue;
            const uint8_t *data = in.read(c.offset, c.size);
            if (data == nullptr) {
                say("Cannot read %s: %s\n", broken, std::strerror(errno));
                return 1;
            }
            if (whole_jpeg(data, c.size) == 0) {
                frames_whole = false;
                // One bad frame is enough to need the repair, so the rest are not read in this
                // pass.
                break;
            }
        }
        if (frames_whole) {
            say("%s is whole: %s, %s seconds; %s is not written\n", broken, plural(v.chunks, "frame", "frames").c_str(),
                seconds_text(frame_seconds(v.chunks, rate.rate, rate.scale)).c_str(), fixed);
            // The new movie has not been opened at this point, so no file is made for a movie that
            // needs none.
            return 0;
        }
    }

    // Audio that cannot be written does not stop the repair: the frames are kept and the reason is
    // added to the text.
    bool with_audio = m.audio >= 0 && writable_pcm(m.streams[size_t(m.audio)]);
    if (m.audio >= 0 && !with_audio) {
        const movie_stream &a = m.streams[size_t(m.audio)];
        say("The audio is left out: only PCM of 8, 16, 24 or 32 bits is kept (its format is %u, %u bits)\n",
            unsigned(a.format_tag), unsigned(a.bits));
    }
    rivl_audio audio = {};
    if (with_audio) {
        const movie_stream &a = m.streams[size_t(m.audio)];
        audio = {int32_t(a.channels), int32_t(a.bits), int32_t(a.samples_per_sec)};
    }

    // The writer is opened at the first whole frame, whose size stands in
    // for a header that gives none; held frames and audio before it wait.
    rivl_writer *w = nullptr;
    int64_t kept = 0, held_waiting = 0, not_whole = 0, audio_kept = 0, audio_total = 0;
    std::vector<size_t> audio_waiting;
    // Opens the new movie at the header's size, or at the size in the given frame where the header
    // has none. A negative height is turned positive, as AVI uses the sign for the row order.
    auto open_writer = [&](const uint8_t *frame, size_t size) {
        int32_t width = v.width, height = v.height < 0 ? -v.height : v.height;
        if (width <= 0 || height <= 0) {
            jpeg_header h = probe_jpeg(frame, size);
            width = h.width;
            height = h.height;
        }
        if (width <= 0 || height <= 0) {
            // The writer is not asked for an empty picture: where neither source gives a size, 1
            // by 1 is used.
            width = 1;
            height = 1;
        }
        w = rivl_open(fixed, width, height, "MJPG", 1, with_audio ? &audio : nullptr);
        if (w == nullptr)
            return false;
        // The exact rate must be in place before the first frame, and each use of open_writer is
        // followed by adding frames.
        rivl_set_rate(w, int32_t(rate.rate), int32_t(rate.scale));
        return true;
    };
    for (size_t i = 0; i < m.chunks.size(); ++i) {
        const movie_chunk &c = m.chunks[i];
        bool video = c.kind == chunk_kind::video && c.stream == m.video;
        bool sound = with_audio && c.kind == chunk_kind::audio && c.stream == m.audio;
        if (!video && !sound)
            continue;
        // Adds 1 for a sound chunk and 0 for a frame. Where the audio is left out, sound is false
        // and the total stays 0.
        audio_total += sound;
        // Nothing can be written before the size is known. Audio is remembered by its place in
        // m.chunks and read again later, so long runs of it are not held in memory; empty frames
        // need only a count.
        if (w == nullptr && (sound || c.size == 0)) {
            if (sound)
                audio_waiting.push_back(i);
            else
                held_waiting += 1;
            continue;
        }
        const uint8_t *data = in.read(c.offset, c.size);
        if (data == nullptr) {
            say("Cannot read %s: %s\n", broken, std::strerror(errno));
            if (w != nullptr)
                rivl_close(w);
            return 1;
        }
        if (sound) {
            rivl_add_audio(w, data, int32_t(c.size));
            audio_kept += 1;
            continue;
        }
        // A damaged picture is dropped with nothing put in its place, so kept grows only for
        // frames that are written. An empty frame passes this test and is written as a repeat.
        if (c.size > 0 && whole_jpeg(data, c.size) == 0) {
            not_whole += 1;
            continue;
        }
        // Only a whole, non-empty frame gets this far with no writer open, so its data can supply
        // the size.
        if (w == nullptr) {
            if (!open_writer(data, c.size)) {
                say("Cannot create %s: %s\n", fixed, std::strerror(errno));
                return 1;
            }
            // What waited, in its order: held frames and audio chunks
            // before the first whole frame.
            std::vector<uint8_t> first(data, data + c.size);
            // The current frame has been copied into first, because the audio below is read
            // through the same reader and data may not outlast that. The empty frames go out
            // first, then the audio, then the copy.
            for (int64_t k = 0; k < held_waiting; ++k)
                rivl_add_frame(w, nullptr, 0);
            kept += held_waiting;
            for (size_t k : audio_waiting) {
                const uint8_t *sound_data = in.read(m.chunks[k].offset, m.chunks[k].size);
                if (sound_data == nullptr) {
                    say("Cannot read %s: %s\n", broken, std::strerror(errno));
                    rivl_close(w);
                    return 1;
                }
                rivl_add_audio(w, sound_data, int32_t(m.chunks[k].size));
                audio_kept += 1;
            }
            // The frame that opened the writer follows what waited, and the loop must not add it a
            // second time, hence the continue.
            rivl_add_frame(w, first.data(), int32_t(first.size()));
            kept += 1;
            continue;
        }
        rivl_add_frame(w, data, int32_t(c.size));
        kept += 1;
    }
    // Torn frames are counted apart from v.chunks, so they are added to give the number the movie
    // once held.
    int64_t total = v.chunks + m.torn_video;
    // Empty frames and audio alone do not open the writer, so a movie without one whole picture
    // leaves no file behind.
    if (w == nullptr) {
        say("No whole frame in %s (%s found); %s is not written\n", broken,
            plural(total, "video chunk", "video chunks").c_str(), fixed);
        return 1;
    }
    // Success is reported only after the close, as a full disk or a similar failure may show up
    // there.
    if (rivl_close(w) != 0) {
        say("Cannot write %s: %s\n", fixed, std::strerror(errno));
        return 1;
    }

    say("%s\n", kept_line(m, kept, not_whole, rate).c_str());
    if (with_audio)
        say("Kept %" PRId64 " of %s\n", audio_kept, plural(audio_total, "audio chunk", "audio chunks").c_str());
    return 0;
}

// Builds the summary in three parts: the count, the reasons for lost frames in brackets, and notes
// on the structure. With 99 chunks, 1 of them not whole, 1 more torn, no index and a rate of 25,
// it reads "Kept 98 of 100 frames (the last one is torn, 1 is no whole JPEG image), 3.92 seconds;
// the index was missing".
std::string kept_line(const movie &m, int64_t kept, int64_t not_whole, rate_value rate)
{
    const movie_stream &v = m.streams[size_t(m.video)];
    int64_t total = v.chunks + m.torn_video;
    std::string why;
    // The comma goes before each reason but the first, so any mix of reasons reads well.
    auto add_why = [&why](const std::string &text) { why += (why.empty() ? "" : ", ") + text; };
    if (m.torn_video == 1)
        add_why("the last one is torn");
    else if (m.torn_video > 1)
        add_why(std::to_string(m.torn_video) + " are torn");
    if (not_whole > 0)
        add_why(not_whole == 1 ? "1 is no whole JPEG image" : std::to_string(not_whole) + " are no whole JPEG images");
    std::string notes;
    // Notes bring their own separator in front, so they can be joined to the line whether or not
    // there are any.
    auto add_note = [&notes](const std::string &text) { notes += "; " + text; };
    if (m.index == index_state::missing)
        add_note("the index was missing");
    else if (m.index == index_state::short_)
        add_note("the index was short");
    else if (m.index == index_state::disagrees)
        add_note("the index did not agree with the file");
    if (m.damaged_bytes > 0)
        add_note(plural(m.damaged_bytes, "damaged byte was", "damaged bytes were") + " skipped");
    if (int64_t(v.length) != v.chunks)
        add_note("the header said " + plural(v.length, "frame", "frames"));
    std::string line = "Kept " + std::to_string(kept) + " of " + plural(total, "frame", "frames");
    if (!why.empty())
        line += " (" + why + ")";
    // The time is that of the kept frames, not of the broken movie, and is left out where no rate
    // is known.
    if (rate.rate > 0)
        line += ", " + seconds_text(frame_seconds(kept, rate.rate, rate.scale)) + " seconds";
    return line + notes;
}
