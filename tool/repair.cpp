// The texts that say what a movie holds, for rivlet info and repair.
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
#include "report_text.h"
#include "rivlet.h"
#include "takeup.h"

namespace {

// Puts a movie's streams, its damage and the state of its index into English, from fields of an
// avi_movie that is already filled in. Nothing here opens the file or prints: the three public
// functions return strings for their callers to show. A zero rate in the headers gives 0 seconds
// and not a division by zero.
double frame_seconds(int64_t frames, uint32_t rate, uint32_t scale)
{
    return rate == 0 ? 0.0 : double(frames) * double(scale) / double(rate);
}

std::string plural(int64_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

} // namespace

std::string describe_stream(const avi_movie &m, int stream)
{
    // stream has to be a valid index into m.streams; it is not checked here.
    const movie_stream &s = m.streams[size_t(stream)];
    char text[512];
    if (std::memcmp(s.type, "vids", 4) == 0) {
        // The stream the movie counts as its video is named by video_codec, another video stream
        // by its own handler code.
        std::string codec = stream == m.video ? video_codec(m) : fourcc_text(s.handler);
        std::snprintf(text, sizeof text,
                      "video %s %" PRId32 "x%" PRId32 ", %" PRIu32 "/%" PRIu32
                      " frames per second, %s, %s seconds, %" PRId64 " bytes",
                      codec.c_str(), s.width, s.height, s.rate, s.scale, plural(s.chunks, "frame", "frames").c_str(),
                      seconds_text(frame_seconds(s.chunks, s.rate, s.scale)).c_str(), s.bytes);
        // The line reports s.chunks, and the header's count is added only where it differs: 48
        // chunks under a length of 50 end with "(the header says 50)".
        std::string out = text;
        if (int64_t(s.length) != s.chunks)
            out += " (the header says " + std::to_string(s.length) + ")";
        return out;
    }
    if (std::memcmp(s.type, "auds", 4) == 0) {
        // Bytes of sound per second: a block_align of 4 at 44100 Hz makes 176400, so 352800 bytes
        // last 2 seconds. A zero in either field gives 0 seconds.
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

std::vector<std::string> reader_notes(const avi_movie &m)
{
    std::vector<std::string> notes;
    char text[256];
    if (m.damaged_bytes > 0) {
        std::snprintf(text, sizeof text, "%s in %s, the first at offset %" PRId64 " (searched over for the next chunk)",
                      plural(m.damaged_bytes, "damaged byte", "damaged bytes").c_str(),
                      plural(m.damaged_regions, "place", "places").c_str(), m.first_damage);
        notes.push_back(text);
    }
    if (m.torn_video + m.torn_audio > 0 || m.torn_bytes > 0) {
        std::snprintf(text, sizeof text, "the last chunk is torn (%s at the end of the file)",
                      plural(m.torn_bytes, "byte", "bytes").c_str());
        notes.push_back(text);
    }
    // Chunks whose header came from the index have a note of their own below, so they are taken
    // off here: 5 mended with 2 from the index give a note for 3 and one for 2.
    if (int64_t past = int64_t(m.mended.size()) - m.sizes_from_index; past > 0)
        notes.push_back(plural(past, "video chunk", "video chunks") +
                        " whose size ran past the next chunk header, taken up to it");
    if (m.sizes_from_index > 0)
        notes.push_back(plural(m.sizes_from_index, "chunk header", "chunk headers") + " taken from the index");
    if (m.unknown_chunks > 0)
        notes.push_back(plural(m.unknown_chunks, "chunk", "chunks") + " of streams or kinds not read");
    // One segment without whole sizes is enough for the note, which is given once however many
    // there are.
    for (const movie_segment &s : m.segments)
        if (!s.sizes_whole) {
            notes.push_back("a RIFF or movie list size was not set or runs past the end of the file; the movie list "
                            "was scanned to its end");
            break;
        }
    return notes;
}

std::string index_text(const avi_movie &m)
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
    // Reached only if m.index holds none of the four states. The switch has no default, so a
    // compiler can warn when a state is added.
    return "";
}
