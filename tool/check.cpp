// rivlet check: whether each movie is whole (closed, every size set, its
// index agreeing with its chunks, its header's frame count true), with
// statuses as cmp and diff give them; and info's JSON object.
#include "check.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "commands.h"
#include "json_text.h"
#include "movie_repair.h"
#include "output.h"
#include "repair.h"

namespace {

// The order of the values matters: check_command keeps the largest status over its movies, so a
// worse outcome needs a higher number.
constexpr int STATUS_WHOLE = 0, STATUS_DAMAGED = 1, STATUS_UNREADABLE = 2;

std::string number(int64_t n)
{
    return std::to_string(n);
}

// Fixed at three decimals, so 10.01 seconds reads 10.010.
std::string seconds_number(double seconds)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

// Video lasts chunks * scale / rate: 300 frames at 30000/1001 make 10.01 seconds. Audio goes by
// its bytes instead, since a chunk of it has no fixed length: 352800 bytes at a block of 4 and
// 44100 samples a second make 2 seconds. A zero rate or block size in the header gives 0, not a
// division by zero.
double stream_seconds(const movie_stream &s, bool video)
{
    if (video)
        return s.rate == 0 ? 0.0 : double(s.chunks) * double(s.scale) / double(s.rate);
    double per_second = double(s.block_align) * double(s.samples_per_sec);
    return per_second > 0 ? double(s.bytes) / per_second : 0.0;
}

std::string plural(int64_t n, const char *one, const char *many)
{
    return number(n) + " " + (n == 1 ? one : many);
}

// The movie's video frames and their length.
int64_t frames_of(const avi_movie &m)
{
    return m.video_frames();
}

// A negative m.video means no video stream, so it is tested before it serves as an index.
double seconds_of(const avi_movie &m)
{
    return m.video < 0 ? 0.0 : stream_seconds(m.streams[size_t(m.video)], true);
}

// The caller guarantees that i is a valid stream index. The keys depend on the stream's type: size
// for video, sample format for audio, seconds for these two alone. "frames" is the chunk count for
// every type, so for audio it counts chunks, not samples.
std::string stream_json(const avi_movie &m, int i)
{
    const movie_stream &s = m.streams[size_t(i)];
    bool video = std::memcmp(s.type, "vids", 4) == 0, audio = std::memcmp(s.type, "auds", 4) == 0;
    std::string type = video ? "video" : audio ? "audio" : fourcc_text(s.type);
    // video_codec() speaks for the movie's chosen video stream only; a further video stream shows
    // the FOURCC of its own header.
    std::string codec = video   ? (i == m.video ? video_codec(m) : fourcc_text(s.handler))
                        : audio ? (s.format_tag == 1   ? "PCM"
                                   : s.format_tag == 3 ? "float"
                                                       : "format " + number(s.format_tag))
                                : fourcc_text(s.handler);
    std::string out = "{\"type\":" + json_string(type) + ",\"codec\":" + json_string(codec) +
                      ",\"frames\":" + number(s.chunks) +
                      ",\"rate\":" + json_string(number(s.rate) + "/" + number(s.scale));
    if (video)
        out += ",\"width\":" + number(s.width) + ",\"height\":" + number(s.height);
    if (audio)
        out += ",\"channels\":" + number(s.channels) + ",\"bits\":" + number(s.bits) +
               ",\"samples_per_second\":" + number(s.samples_per_sec) + ",\"format\":" + number(s.format_tag);
    if (video || audio)
        out += ",\"seconds\":" + seconds_number(stream_seconds(s, video));
    return out + ",\"bytes\":" + number(s.bytes) + "}";
}

// The switch has no default, so a compiler that checks enum switches can point out a state added
// later.
const char *index_state_word(index_state state)
{
    switch (state) {
    case index_state::missing:
        return "missing";
    case index_state::agrees:
        return "agrees";
    case index_state::short_:
        return "short";
    case index_state::disagrees:
        return "disagrees";
    }
    return "";
}

// The movie read for a check, or why it cannot be checked.
bool read_for_check(const char *path, avi_movie *m, std::string *why)
{
    int error = 0;
    std::string reason;
    switch (read_movie(path, m, &error, &reason)) {
    case read_result::ok:
        break;
    case read_result::cannot_open:
        *why = "Cannot open " + std::string(path) + ": " + std::strerror(error);
        return false;
    case read_result::not_avi:
        *why = std::string(path) + " is not an AVI movie: " + reason;
        return false;
    }
    // A file that reads well but holds no video gets status 2 here, while info_json() still
    // describes it, with "whole" false.
    if (m->video < 0) {
        *why = std::string(path) + " has no video stream";
        return false;
    }
    return true;
}

// One movie checked: its line (or object) on standard output, its status.
int check_one(const char *path, bool json)
{
    avi_movie m;
    std::string why;
    if (!read_for_check(path, &m, &why)) {
        warn("%s\n", why.c_str());
        // A movie that cannot be read still gets its object, with the usual keys and an added
        // "error", so a script finds one line for each name it gave. The same reason goes out as a
        // warning too.
        if (json)
            out_text("{\"name\":" + json_string(path) +
                     ",\"whole\":false,\"frames\":0,\"seconds\":0.000,\"repair\":null,\"error\":" + json_string(why) +
                     "}\n");
        return STATUS_UNREADABLE;
    }
    bool whole = structure_whole(m);
    std::string repair = repair_words(m);
    if (json) {
        out_text("{\"name\":" + json_string(path) + ",\"whole\":" + (whole ? "true" : "false") +
                 ",\"frames\":" + number(frames_of(m)) + ",\"seconds\":" + seconds_number(seconds_of(m)) +
                 ",\"repair\":" + json_string(repair) + "}\n");
    } else {
        std::string counts = plural(frames_of(m), "frame", "frames") + ", " + seconds_text(seconds_of(m)) + " seconds";
        if (whole)
            out("%s: whole (%s)\n", path, counts.c_str());
        else
            out("%s: damaged (%s); a repair would %s\n", path, counts.c_str(), repair.c_str());
    }
    return whole ? STATUS_WHOLE : STATUS_DAMAGED;
}

} // namespace

// Turns what the reader recorded in m into phrases joined by commas; it neither reads nor changes
// the file. One torn frame and no index give "leave out the torn last frame, write the missing
// index".
std::string repair_words(const avi_movie &m)
{
    if (structure_whole(m))
        return "nothing";
    std::vector<std::string> changes;
    if (m.damaged_bytes > 0)
        changes.push_back("skip " + plural(m.damaged_bytes, "damaged byte", "damaged bytes") + " in " +
                          plural(m.damaged_regions, "place", "places"));
    if (m.torn_video == 1)
        changes.push_back("leave out the torn last frame");
    else if (m.torn_video > 1)
        changes.push_back("leave out " + number(m.torn_video) + " torn frames");
    if (m.torn_audio > 0)
        changes.push_back("leave out the torn audio");
    // Loose torn bytes are named only when no torn frame or audio was named above.
    if (m.torn_video + m.torn_audio == 0 && m.torn_bytes > 0)
        changes.push_back("cut off " + plural(m.torn_bytes, "torn byte", "torn bytes") + " at the end");
    if (m.index == index_state::missing)
        changes.push_back("write the missing index");
    else if (m.index == index_state::short_)
        changes.push_back("complete the short index");
    else if (m.index == index_state::disagrees)
        changes.push_back("write the index anew (it disagrees with the chunks)");
    for (const movie_segment &s : m.segments)
        if (!s.sizes_whole) {
            // One phrase covers the whole file, so the first segment with wrong sizes ends the
            // search.
            changes.push_back("set the RIFF and movie list sizes");
            break;
        }
    if (m.video >= 0) {
        const movie_stream &v = m.streams[size_t(m.video)];
        // The header's count is held against the chunks found: a header saying 0 over 120 chunks
        // gives "set the header's frame count to 120 (it says 0)".
        if (int64_t(v.length) != v.chunks)
            changes.push_back("set the header's frame count to " + number(v.chunks) + " (it says " + number(v.length) +
                              ")");
    }
    // structure_whole() may refuse a movie for a reason none of the tests above names. The list
    // must not stay empty then, because check_one ends its sentence "a repair would" with this
    // text.
    if (changes.empty())
        changes.push_back("write the movie's structure anew");
    std::string out;
    for (const std::string &c : changes)
        out += (out.empty() ? "" : ", ") + c;
    return out;
}

std::string info_json(const char *path, const avi_movie &m)
{
    std::string streams;
    for (size_t i = 0; i < m.streams.size(); ++i)
        streams += (i == 0 ? "" : ",") + stream_json(m, int(i));
    std::string skipped;
    for (const std::string &note : reader_notes(m))
        skipped += (skipped.empty() ? "" : ",") + json_string(note);
    // The missing state is tested first, so the OpenDML flag counts only where there is an index.
    const char *kind = m.index == index_state::missing ? "none" : m.opendml_index ? "OpenDML" : "idx1";
    // The video test comes before structure_whole(), so a movie without a video stream is reported
    // as not whole. The object ends in its own newline, and callers add none.
    return "{\"name\":" + json_string(path) + ",\"bytes\":" + number(m.file_size) +
           ",\"segments\":" + number(int64_t(m.segments.size())) + ",\"streams\":[" + streams +
           "],\"index\":{\"kind\":\"" + kind + "\",\"state\":\"" + index_state_word(m.index) +
           "\"},\"whole\":" + (m.video >= 0 && structure_whole(m) ? "true" : "false") + ",\"skipped\":[" + skipped +
           "]}\n";
}

// Every name is checked even after a bad one, and the worst status is returned: movies giving 0, 2
// and 1 end in 2.
int check_command(const command_line &args)
{
    std::vector<const char *> names = args.operands();
    if (names.empty())
        return refuse_usage(*find_command("check"), "");
    bool json = args.has("--json");
    int status = STATUS_WHOLE;
    for (const char *name : names) {
        int one = check_one(name, json);
        status = one > status ? one : status;
    }
    return status;
}
