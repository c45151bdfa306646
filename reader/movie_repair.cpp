// The repair into a new movie: every whole frame and every whole PCM audio
// chunk the reader found, in order, through the writer, at the header's
// exact rate and size; runs of kept chunks go over whole, copied (or their
// blocks shared) by the system. What it has to say comes back as text; it
// prints nothing.
#include "movie_repair.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "chunk_run.h"
#include "jpeg_frame.h"
#include "jpeg_header.h"
#include "report_text.h"
#include "rivlet.h"

namespace rivlet {

namespace {

double frame_seconds(int64_t frames, uint32_t rate, uint32_t scale)
{
    return rate == 0 ? 0.0 : double(frames) * double(scale) / double(rate);
}

std::string plural(int64_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The writer's mark of an audio entry in a run.
const uint32_t AUDIO_ENTRY = 0x80000000u;

// Consecutive kept chunks, gathered until the next does not follow the last
// where it lies (a chunk given up, damaged bytes between), then added whole.
struct kept_run {
    intptr_t source;
    int64_t start = 0, end = -1; // the first chunk's header; just past the last chunk
    std::vector<uint32_t> entries;

    void flush(rivl_writer *w)
    {
        if (!entries.empty())
            detail::add_chunk_run(w, source, start, entries.data(), int32_t(entries.size()));
        entries.clear();
    }

    void add(rivl_writer *w, const movie_chunk &c, bool audio)
    {
        const int64_t head = c.offset - 8;
        if (head != end || entries.size() >= (1u << 20))
            flush(w);
        if (entries.empty())
            start = head;
        entries.push_back(audio ? c.size | AUDIO_ENTRY : c.size);
        end = c.offset + c.size + (c.size & 1);
    }
};

// The letters of the code the movie's video chunks have ("dc", or "db" of
// some writers), which the repaired movie keeps: the last chunk's.
const char *video_letters(const avi_movie &m)
{
    for (size_t i = m.chunks.size(); i-- > 0;)
        if (m.chunks[i].kind == chunk_kind::video && m.chunks[i].stream == m.video)
            return std::memcmp(m.chunks[i].letters, "db", 2) == 0 ? "db" : "dc";
    return "dc";
}

// Whether the kept chunks can go over whole: the writer's stream numbers
// (video 0, audio 1), every audio chunk whole sample blocks.
bool runs_allowed(const avi_movie &m, bool with_audio)
{
    if (m.video != 0 || (with_audio && m.audio != 1))
        return false;
    for (const movie_chunk &c : m.chunks) {
        if (c.kind == chunk_kind::video && c.stream == m.video && c.size > uint32_t(RIVL_MAX_FRAME_SIZE))
            return false;
        if (with_audio && c.kind == chunk_kind::audio && c.stream == m.audio &&
            (c.size == 0 || c.size > uint32_t(INT32_MAX) || c.size % m.streams[size_t(m.audio)].block_align != 0))
            return false;
    }
    return true;
}

} // namespace

std::string seconds_text(double seconds)
{
    char text[64];
    double rounded = std::round(seconds * 100) / 100;
    if (rounded == std::floor(rounded))
        std::snprintf(text, sizeof text, "%.0f", rounded);
    else
        std::snprintf(text, sizeof text, "%.2f", rounded);
    return text;
}

bool writable_pcm(const movie_stream &s)
{
    return s.has_format && s.sample_kind == 1 && (s.format_tag == 1 || s.format_tag == 0xFFFE) && s.channels >= 1 &&
           (s.bits == 8 || s.bits == 16 || s.bits == 24 || s.bits == 32) && s.samples_per_sec >= 1 &&
           s.block_align == uint32_t(s.channels) * (s.bits / 8u);
}

// Whether the structure needs no repair: every size set, nothing damaged or
// torn, the index in agreement, the header's frame count true.
bool structure_whole(const avi_movie &m)
{
    if (m.damaged_bytes > 0 || m.torn_bytes > 0 || m.torn_video > 0 || m.torn_audio > 0 || !m.mended.empty() ||
        m.index != index_state::agrees || m.segments.empty())
        return false;
    for (const movie_segment &s : m.segments)
        if (!s.sizes_whole)
            return false;
    const movie_stream &v = m.streams[size_t(m.video)];
    return int64_t(v.length) == v.chunks && main_header_true(m);
}

static int64_t first_segment_frames(const avi_movie &m)
{
    int64_t n = 0;
    if (m.segments.empty() || m.video < 0)
        return 0;
    const movie_segment &s = m.segments.front();
    for (int64_t i = s.first_chunk; i < s.first_chunk + s.chunk_count; ++i)
        n += m.chunks[size_t(i)].kind == chunk_kind::video && m.chunks[size_t(i)].stream == m.video;
    return n;
}

// The main header's frame count (dwTotalFrames): the frames of the first
// RIFF, or of them all (writers differ past the first RIFF).
bool main_header_true(const avi_movie &m)
{
    if (!m.has_main_header)
        return true;
    int64_t said = m.avih[4];
    return said == first_segment_frames(m) || said == m.video_frames();
}

int repair_into(const char *broken, const avi_movie &m, const char *fixed, rate_value given, std::string *out)
{
    auto say = [out](const char *format, auto... args) { detail::append_text(out, format, args...); };
    movie_file file;
    chunk_reader in(file);
    if (int error = file.open(broken)) {
        say("Cannot open %s: %s\n", broken, std::strerror(error));
        return 1;
    }
    const movie_stream &v = m.streams[size_t(m.video)];
    rate_value rate = v.rate > 0 && v.scale > 0 ? rate_value{v.rate, v.scale} : given;
    if (rate.rate == 0) {
        say("The header of %s gives no frame rate; give it after %s, such as 25 or 30000/1001\n", broken, fixed);
        return 1;
    }

    if (structure_whole(m)) {
        bool frames_whole = true;
        for (const movie_chunk &c : m.chunks) {
            if (c.kind != chunk_kind::video || c.stream != m.video || c.size == 0)
                continue;
            const uint8_t *data = in.read(c.offset, c.size);
            if (data == nullptr) {
                say("Cannot read %s: %s\n", broken, std::strerror(errno));
                return 1;
            }
            if (whole_jpeg(data, c.size) == 0) {
                frames_whole = false;
                break;
            }
        }
        if (frames_whole) {
            say("%s is whole: %s, %s seconds; %s is not written\n", broken, plural(v.chunks, "frame", "frames").c_str(),
                seconds_text(frame_seconds(v.chunks, rate.rate, rate.scale)).c_str(), fixed);
            return 0;
        }
    }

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
    const char *letters = video_letters(m);
    int64_t kept = 0, held_waiting = 0, not_whole = 0, audio_kept = 0, audio_total = 0;
    std::vector<size_t> audio_waiting;
    auto open_writer = [&](const uint8_t *frame, size_t size) {
        int32_t width = v.width, height = v.height < 0 ? -v.height : v.height;
        if (width <= 0 || height <= 0) {
            jpeg_header h = probe_jpeg(frame, size);
            width = h.width;
            height = h.height;
        }
        if (width <= 0 || height <= 0) {
            width = 1;
            height = 1;
        }
        w = rivl_open(fixed, width, height, "MJPG", 1, with_audio ? &audio : nullptr);
        if (w == nullptr)
            return false;
        rivl_set_rate(w, int32_t(rate.rate), int32_t(rate.scale));
        if (with_audio) { // the PCM declared as the writer declares a WAV's, with the speakers the movie names
            rivl_set_audio_tag(w, 1);
            if (m.streams[size_t(m.audio)].channel_mask != 0)
                rivl_set_channel_mask(w, m.streams[size_t(m.audio)].channel_mask);
        }
        detail::set_video_db(w, std::strcmp(letters, "db") == 0);
        return true;
    };
    const bool runs = runs_allowed(m, with_audio);
    std::vector<int64_t> mended; // the data offsets of chunks whose size word was mended
    for (const avi_movie::mended_size &c : m.mended)
        mended.push_back(c.at + 4);
    std::sort(mended.begin(), mended.end());
    kept_run run{file.handle(), 0, -1, {}};
    auto add_kept = [&](const movie_chunk &c, bool sound, const uint8_t *data) {
        // A last chunk whose pad byte never came, and one whose size word
        // was mended, are written anew.
        const bool lies_whole = c.offset + c.size + (c.size & 1) <= file.size();
        const bool size_as_said = !std::binary_search(mended.begin(), mended.end(), c.offset);
        if (runs && lies_whole && size_as_said && (sound || std::memcmp(c.letters, letters, 2) == 0)) {
            run.add(w, c, sound);
            return;
        }
        run.flush(w);
        if (sound)
            rivl_add_audio(w, data, int32_t(c.size));
        else
            rivl_add_frame(w, data, int32_t(c.size));
    };
    for (size_t i = 0; i < m.chunks.size(); ++i) {
        const movie_chunk &c = m.chunks[i];
        bool video = c.kind == chunk_kind::video && c.stream == m.video;
        bool sound = with_audio && c.kind == chunk_kind::audio && c.stream == m.audio;
        if (!video && !sound)
            continue;
        audio_total += sound;
        if (w == nullptr && (sound || c.size == 0)) {
            if (sound)
                audio_waiting.push_back(i);
            else
                held_waiting += 1;
            continue;
        }
        if (sound && runs && c.offset + c.size + (c.size & 1) <= file.size()) { // goes over whole: not read
            add_kept(c, true, nullptr);
            audio_kept += 1;
            continue;
        }
        const uint8_t *data = in.read(c.offset, c.size);
        if (data == nullptr) {
            say("Cannot read %s: %s\n", broken, std::strerror(errno));
            if (w != nullptr) {
                run.flush(w);
                rivl_close(w);
            }
            return 1;
        }
        if (sound) {
            add_kept(c, true, data);
            audio_kept += 1;
            continue;
        }
        if (c.size > 0 && whole_jpeg(data, c.size) == 0) {
            not_whole += 1;
            continue;
        }
        if (w == nullptr) {
            if (!open_writer(data, c.size)) {
                say("Cannot create %s: %s\n", fixed, std::strerror(errno));
                return 1;
            }
            // What waited, in its order: held frames and audio chunks
            // before the first whole frame.
            std::vector<uint8_t> first(data, data + c.size);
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
            add_kept(c, false, first.data());
            kept += 1;
            continue;
        }
        add_kept(c, false, data);
        kept += 1;
    }
    if (w != nullptr)
        run.flush(w);
    int64_t total = v.chunks + m.torn_video;
    if (w == nullptr) {
        say("No whole frame in %s (%s found); %s is not written\n", broken,
            plural(total, "video chunk", "video chunks").c_str(), fixed);
        return 1;
    }
    if (rivl_close(w) != 0) {
        say("Cannot write %s: %s\n", fixed, std::strerror(errno));
        return 1;
    }

    say("%s\n", kept_line(m, kept, not_whole, rate).c_str());
    if (with_audio)
        say("Kept %" PRId64 " of %s\n", audio_kept, plural(audio_total, "audio chunk", "audio chunks").c_str());
    return 0;
}

std::string kept_line(const avi_movie &m, int64_t kept, int64_t not_whole, rate_value rate)
{
    const movie_stream &v = m.streams[size_t(m.video)];
    int64_t total = v.chunks + m.torn_video;
    std::string why;
    auto add_why = [&why](const std::string &text) { why += (why.empty() ? "" : ", ") + text; };
    if (m.torn_video == 1)
        add_why("the last one is torn");
    else if (m.torn_video > 1)
        add_why(std::to_string(m.torn_video) + " are torn");
    if (not_whole > 0)
        add_why(not_whole == 1 ? "1 is no whole JPEG image" : std::to_string(not_whole) + " are no whole JPEG images");
    std::string notes;
    auto add_note = [&notes](const std::string &text) { notes += "; " + text; };
    if (m.index == index_state::missing)
        add_note("the index was missing");
    else if (m.index == index_state::short_)
        add_note("the index was short");
    else if (m.index == index_state::disagrees)
        add_note("the index did not agree with the file");
    if (m.damaged_bytes > 0)
        add_note(plural(m.damaged_bytes, "damaged byte was", "damaged bytes were") + " skipped");
    if (int64_t past = int64_t(m.mended.size()) - m.sizes_from_index; past > 0)
        add_note(plural(past, "size word ran", "size words ran") + " past the next chunk");
    if (m.sizes_from_index > 0)
        add_note(plural(m.sizes_from_index, "chunk header was", "chunk headers were") + " taken from the index");
    if (int64_t(v.length) != v.chunks)
        add_note("the header said " + plural(v.length, "frame", "frames"));
    else if (!main_header_true(m))
        add_note("the main header said " + plural(m.avih[4], "frame", "frames"));
    std::string line = "Kept " + std::to_string(kept) + " of " + plural(total, "frame", "frames");
    if (!why.empty())
        line += " (" + why + ")";
    if (rate.rate > 0)
        line += ", " + seconds_text(frame_seconds(kept, rate.rate, rate.scale)) + " seconds";
    return line + notes;
}

} // namespace rivlet
