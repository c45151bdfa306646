// The make command: collects the inputs, chooses the frames and the rate,
// then copies every frame into a new movie unchanged, with the soundtrack
// interleaved one chunk per frame. Consecutive chunks of a closed movie go
// over whole, as runs the system copies (or shares the blocks of).
#include "make.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame_warnings.h"
#include "chunk_run.h"
#include "commands.h"
#include "frame_files.h"
#include "inputs.h"
#include "jpeg_header.h"
#include "lossless_turn.h"
#include "movie_file.h"
#include "output.h"
#include "rate_text.h"
#include "rivlet.h"
#include "wav_input.h"

namespace {

struct make_args {
    const char *out = nullptr;
    std::vector<input_arg> inputs;
    bool force = false;
    const char *rate = nullptr, *duration = nullptr, *from = nullptr, *to = nullptr, *audio = nullptr;
    int64_t frames = -1, every = 1;
    bool no_audio = false;
    turn_setting rotate; // --rotate, --trim
};

// Frame numbers and counts are bounded, so that no sum of them overflows.
const int64_t NUMBER_BOUND = 1000000000000000LL;

bool parse_whole(const char *text, int64_t *out)
{
    if (text[0] < '0' || text[0] > '9')
        return false;
    char *end = nullptr;
    errno = 0;
    long long value = std::strtoll(text, &end, 10);
    if (*end != '\0' || errno == ERANGE || value > NUMBER_BOUND)
        return false;
    *out = value;
    return true;
}

// Takes the options and names as read; 0, or the status to end with.
int parse_make_args(const command_line &args, make_args *a)
{
    for (const command_line::item &item : args.items) {
        const char *option = item.option != nullptr ? item.option->name : "";
        if (item.option == nullptr) {
            if (a->out == nullptr)
                a->out = item.text;
            else
                a->inputs.push_back({item.text, false});
        } else if (std::strcmp(option, "--list") == 0) {
            a->inputs.push_back({item.text, true});
        } else if (std::strcmp(option, "--frames") == 0 || std::strcmp(option, "--every") == 0) {
            int64_t n = 0;
            if (!parse_whole(item.text, &n) || n < 1)
                return fail("Illegal value for %s: %s\n", option, item.text);
            (option[2] == 'e' ? a->every : a->frames) = n;
        }
    }
    a->force = args.has("--force");
    a->no_audio = args.has("--no-audio");
    a->rate = args.value("--rate");
    a->duration = args.value("--duration");
    a->from = args.value("--from");
    a->to = args.value("--to");
    a->audio = args.value("--audio");
    if (const char *rotate = args.value("--rotate"); rotate != nullptr && !parse_turn(rotate, &a->rotate))
        return fail("Illegal value for --rotate: %s\n", rotate);
    a->rotate.trim = args.has("--trim");
    if (a->rotate.trim && !a->rotate.given)
        return fail("--trim goes with --rotate\n");
    if (a->rotate.given && !turns_available())
        return fail("--rotate needs libjpeg-turbo's lossless transform, which this build of rivlet has not\n");
    if (a->out == nullptr || a->inputs.empty())
        return refuse_usage(*find_command("make"), "");
    if (a->rate != nullptr && a->duration != nullptr) {
        warn("--rate and --duration cannot be given together\n");
        return 1;
    }
    if (a->duration != nullptr &&
        ((a->to != nullptr && looks_like_time(a->to)) || (a->from != nullptr && looks_like_time(a->from)))) {
        warn("--duration and a time for --from or --to cannot be given together\n");
        return 1;
    }
    if (a->audio != nullptr && a->no_audio) {
        warn("--audio and --no-audio cannot be given together\n");
        return 1;
    }
    return 0;
}

// A cut's end: a frame number, or the frame a time gives at rate.
bool cut_point(const char *option, const char *text, rate_value rate, bool from, int64_t *out)
{
    if (looks_like_time(text)) {
        time_value t;
        if (!parse_time(text, &t)) {
            warn("Illegal time for %s: %s\n", option, text);
            return false;
        }
        *out = from ? first_frame_at(t, rate) : last_frame_at(t, rate);
        return true;
    }
    if (!parse_whole(text, out)) {
        warn("Illegal value for %s: %s (a frame number, or a time such as 12.0 or 1:30)\n", option, text);
        return false;
    }
    return true;
}

// Writes a whole rate as "25" and a fraction as "30000/1001". The rate must be in lowest terms for
// 50/2 to show as 25.
std::string rate_text(rate_value r)
{
    return r.scale == 1 ? std::to_string(r.rate) : std::to_string(r.rate) + "/" + std::to_string(r.scale);
}

// The largest audio chunk written from a WAV: a frame's samples past it
// are split into chunks of whole sample blocks.
const int64_t AUDIO_CHUNK_BOUND = 1024 * 1024;

// The sources the frames are read from, opened as they are first needed.
// The soundtrack: the bytes of frame i's chunk lie between the sample
// blocks that frames i and i + 1 start at.
struct soundtrack {
    wav_info wav;
    movie_file file;
    std::vector<uint8_t> buffer;
    int64_t blocks = 0; // in the WAV

    // Gives the sample block at which a frame starts, rounded down. Each start is worked out from
    // frame 0, so rounding does not add up: at 30000/1001 and 48000 Hz, frames 1, 2 and 5 start at
    // blocks 1601, 3203 and 8008. One frame's end is the next one's start, which leaves no gap or
    // overlap.
    int64_t block_at(int64_t frame, rate_value rate) const
    {
        // The product of three factors can pass 64 bits, so it is taken in 128 and divided last.
        __int128 b = __int128(frame) * rate.scale * wav.samples_per_sec / rate.rate;
        // Past the end of the WAV both ends of a frame's slice become blocks, which makes the
        // slice empty.
        return b > blocks ? blocks : int64_t(b);
    }

    // Adds frame k's samples, read a bounded piece at a time, each piece a
    // chunk of its own: a frame that lasts an hour still takes little
    // memory and no chunk size wraps. False with the reason said.
    bool add(int64_t k, rate_value rate, rivl_writer *w, const char *path)
    {
        const int64_t piece = std::max<int64_t>(1, AUDIO_CHUNK_BOUND / wav.block_align);
        for (int64_t at = block_at(k, rate), to = block_at(k + 1, rate); at < to;) {
            int64_t count = std::min(piece, to - at);
            size_t bytes = size_t(count) * wav.block_align;
            buffer.resize(bytes);
            if (!file.read_all(wav.data_offset + at * wav.block_align, buffer.data(), bytes)) {
                warn("Cannot read %s: %s\n", path, std::strerror(errno != 0 ? errno : EIO));
                return false;
            }
            rivl_add_audio(w, buffer.data(), int32_t(bytes));
            at += count;
        }
        return true;
    }
};

// The PCM of movie inputs, carried beside their frames where every input is
// a movie with PCM of one format.
struct movie_audio {
    bool carry = false;
    rivl_audio format{};
    uint32_t channel_mask = 0;        // the speakers the movies name (0: none)
    std::vector<int64_t> first_video; // per movie: the place of its first frame's chunk
    // The bytes of a sample block begun but not ended, and the movie they are of.
    std::vector<uint8_t> pending;
    int32_t source = -1;
};

movie_audio audio_of_movies(const input_set &set, bool every)
{
    movie_audio out;
    bool any = false, all = !set.movies.empty() && set.sequences.empty(), same = true, pcm = true;
    const movie_stream *first = nullptr;
    for (const auto &in : set.movies) {
        const avi_movie &m = in->m;
        if (m.audio < 0) {
            all = false;
            continue;
        }
        any = true;
        const movie_stream &s = m.streams[size_t(m.audio)];
        if (!writable_pcm(s)) {
            pcm = false;
            continue;
        }
        if (first == nullptr)
            first = &s;
        else if (s.channels != first->channels || s.bits != first->bits ||
                 s.samples_per_sec != first->samples_per_sec || s.channel_mask != first->channel_mask)
            same = false;
    }
    if (!any)
        return out;
    if (!all)
        warn("The audio is left out: only where every input is a movie carrying audio does it come along\n");
    else if (!pcm)
        warn("The audio is left out: only PCM of 8, 16, 24 or 32 bits comes along\n");
    else if (!same)
        warn("The audio is left out: the movies' PCM differs in channels, bits or rate\n");
    else if (every)
        warn("The audio is left out: --every leaves frames out, which the audio would not follow\n");
    else {
        out.carry = true;
        out.format = {int32_t(first->channels), int32_t(first->bits), int32_t(first->samples_per_sec)};
        out.channel_mask = first->channel_mask;
        for (const auto &in : set.movies) {
            int64_t place = -1;
            for (size_t i = 0; i < in->m.chunks.size() && place < 0; ++i)
                if (in->m.chunks[i].kind == chunk_kind::video && in->m.chunks[i].stream == in->m.video)
                    place = int64_t(i);
            out.first_video.push_back(place);
        }
    }
    return out;
}

// Adds the audio chunks that follow the frame's chunk up to the next frame
// (and, for a movie's first frame, those before it), in whole sample
// blocks: a part of a block left at a movie's end is dropped, so that the
// next movie's samples start on their first channel. False with the reason
// said.
bool carry_audio(frame_reader &reader, movie_audio &carried, const input_frame &f, rivl_writer *w)
{
    if (!f.from_movie)
        return true;
    if (f.source != carried.source)
        carried.pending.clear();
    carried.source = f.source;
    const size_t block = size_t(carried.format.channels) * size_t(carried.format.bits / 8);
    const avi_movie &m = reader.set.movies[size_t(f.source)]->m;
    int64_t from = carried.first_video[size_t(f.source)] == f.place ? 0 : f.place + 1;
    for (int64_t i = from; i < int64_t(m.chunks.size()); ++i) {
        const movie_chunk &c = m.chunks[size_t(i)];
        if (i > f.place && c.kind == chunk_kind::video && c.stream == m.video)
            break;
        if (c.kind != chunk_kind::audio || c.stream != m.audio || c.size == 0)
            continue;
        const uint8_t *data = reader.chunks[size_t(f.source)]->read(c.offset, c.size);
        if (data == nullptr) {
            warn("Cannot read %s: %s\n", reader.set.movies[size_t(f.source)]->path.c_str(), std::strerror(errno));
            return false;
        }
        size_t size = c.size;
        if (!carried.pending.empty()) {
            carried.pending.insert(carried.pending.end(), data, data + size);
            data = carried.pending.data();
            size = carried.pending.size();
        }
        size_t whole = size - size % block;
        if (whole > 0)
            rivl_add_audio(w, data, int32_t(whole));
        std::vector<uint8_t> rest(data + whole, data + size);
        carried.pending.swap(rest);
    }
    return true;
}

// The writer's mark of an audio entry in a run.
const uint32_t AUDIO_ENTRY = 0x80000000u;
// Entries gathered before a run is handed over (a long run goes in pieces,
// which line up as the first did).
const size_t RUN_ENTRIES = 1 << 20;

// Consecutive chunks of one movie input, gathered until the next chunk does
// not follow the last where it lies (a cut's edge, a chunk left out,
// another input), then added whole.
// A movie that changed since its chunks were found gives none more: its
// bytes at those places need not be its frames now.
struct chunk_runs {
    int32_t source = -1;
    int64_t start = 0, end = 0; // the first chunk's header; just past the last chunk
    std::vector<uint32_t> entries;
    int32_t changed = -1; // the movie found changed

    void flush(frame_reader &reader, rivl_writer *w)
    {
        if (entries.empty())
            return;
        if (changed < 0 && !reader.unchanged(source))
            changed = source;
        if (changed < 0)
            rivlet::detail::add_chunk_run(w, reader.files[size_t(source)]->handle(), start, entries.data(),
                                          int32_t(entries.size()));
        entries.clear();
    }

    void add(frame_reader &reader, rivl_writer *w, int32_t from, const movie_chunk &c, bool audio)
    {
        const int64_t head = c.offset - 8;
        if (from != source || head != end || entries.size() >= RUN_ENTRIES)
            flush(reader, w);
        if (entries.empty()) {
            source = from;
            start = head;
        }
        entries.push_back(audio ? c.size | AUDIO_ENTRY : c.size);
        end = c.offset + c.size + (c.size & 1);
    }
};

// Whether a movie's chunks are what the writer would write for its frames
// (and carried audio), so that they can be taken whole: a closed movie
// whose index agrees, its video stream 0 in chunks "00dc", its audio (where
// it comes along) stream 1 in chunks of whole sample blocks.
bool chunks_as_written(const avi_movie &m, const movie_audio &carried)
{
    if (!structure_whole(m) || m.video != 0 || (carried.carry && m.audio != 1) || m.chunks.empty())
        return false;
    const movie_chunk &last = m.chunks.back(); // its pad byte in the file too
    if (last.offset + last.size + (last.size & 1) > m.file_size)
        return false;
    const size_t block = size_t(carried.format.channels) * size_t(carried.format.bits / 8);
    for (const movie_chunk &c : m.chunks) {
        if (c.kind == chunk_kind::video && c.stream == m.video &&
            (std::memcmp(c.letters, "dc", 2) != 0 || c.size > uint32_t(RIVL_MAX_FRAME_SIZE)))
            return false;
        if (carried.carry && c.kind == chunk_kind::audio && c.stream == m.audio &&
            (c.size == 0 || c.size % block != 0 || c.size > uint32_t(INT32_MAX)))
            return false;
    }
    return true;
}

// The frame's chunk and the audio chunks carry_audio would add for it, as
// they lie, into the runs.
void run_of_frame(frame_reader &reader, movie_audio &carried, chunk_runs &runs, const input_frame &f, rivl_writer *w)
{
    const avi_movie &m = reader.set.movies[size_t(f.source)]->m;
    if (!carried.carry) {
        runs.add(reader, w, f.source, m.chunks[size_t(f.place)], false);
        return;
    }
    if (f.source != carried.source)
        carried.pending.clear();
    carried.source = f.source;
    int64_t from = carried.first_video[size_t(f.source)] == f.place ? 0 : f.place;
    for (int64_t i = from; i < int64_t(m.chunks.size()); ++i) {
        const movie_chunk &c = m.chunks[size_t(i)];
        if (i == f.place)
            runs.add(reader, w, f.source, c, false);
        else if (i > f.place && c.kind == chunk_kind::video && c.stream == m.video)
            break;
        else if (c.kind == chunk_kind::audio && c.stream == m.audio)
            runs.add(reader, w, f.source, c, true);
    }
}

// Whether the first movie's rate fits the signed 32-bit words a movie's
// header holds; the reason said where it does not.
bool movie_rate_fits(const input_set &set)
{
    rate_value r = set.first_movie_rate;
    if (r.rate <= uint32_t(INT32_MAX) && r.scale <= uint32_t(INT32_MAX))
        return true;
    warn("%s gives a rate of %lu/%lu frames a second, past the largest a movie holds (2147483647/1): give --rate "
         "R\n",
         set.first_movie_path.c_str(), (unsigned long)r.rate, (unsigned long)r.scale);
    return false;
}

// What frames of another size than the movie's an input gave.
struct other_size {
    int64_t frames = 0;
    int32_t width = 0, height = 0; // of the first of them
    bool mixed = false;            // of more than one size
};

// An input's line, with the frames of another size said once.
std::string input_line(const input_summary &given, const other_size &o, int32_t width, int32_t height)
{
    std::string line = summary_line(given);
    if (o.frames == 0)
        return line;
    std::string size = o.mixed ? "other sizes" : std::to_string(o.width) + "x" + std::to_string(o.height);
    std::string movie = ", not " + std::to_string(width) + "x" + std::to_string(height);
    if (o.frames == given.frames)
        return line + " of " + size + movie;
    return line + ", " + std::to_string(o.frames) + " of " + size + movie;
}

// Every chosen file's head, before the movie is begun: the first whose turn
// would not be exact ends the run, naming --trim. A movie's frames and a
// file that cannot be read are left to the run, which says why.
bool turns_are_exact(const frame_turner &turner, const input_set &set, const std::vector<input_frame> &chosen)
{
    char name[NAME_BUFFER_SIZE];
    for (const input_frame &f : chosen) {
        movie_file file;
        if (f.from_movie || !set.sequences[size_t(f.source)].name(f.place, name) || is_other_file(name) ||
            file.open(name) != 0)
            continue;
        int64_t at = 0;
        auto read = [&](uint8_t *buffer, size_t length) -> int64_t {
            const size_t n = size_t(std::min<int64_t>(int64_t(length), file.size() - at));
            if (n > 0 && !file.read_all(at, buffer, n))
                return -1;
            at += int64_t(n);
            return int64_t(n);
        };
        int32_t width = 0, height = 0;
        if (turner.check_head(read, &width, &height) == turn_result::not_whole) {
            warn("%s: %dx%d is not whole blocks for its turn, which would not be exact; --trim drops the partial edge "
                 "blocks\n",
                 name, int(width), int(height));
            return false;
        }
    }
    return true;
}

double seconds_at(int64_t frame, rate_value rate)
{
    return double(frame) * rate.scale / rate.rate;
}

} // namespace

int make_command(const command_line &args)
{
    make_args a;
    if (int status = parse_make_args(args, &a); status != 0)
        return status;

    input_set set;
    if (int status = collect_inputs(a.inputs, a.out, &set); status != 0)
        return status;
    if (name_exists(a.out)) {
        if (a.audio != nullptr && names_one_file(a.audio, a.out)) {
            warn("%s is also an input; the movie cannot be written over one of its inputs\n", a.out);
            return 1;
        }
        for (const frame_sequence &s : set.sequences)
            for (int64_t i = 0; i < s.count; ++i) {
                char name[NAME_BUFFER_SIZE];
                if (s.name(i, name) && names_one_file(name, a.out)) {
                    warn("%s is also an input; the movie cannot be written over one of its inputs\n", a.out);
                    return 1;
                }
            }
        if (!a.force) {
            warn("%s exists; --force replaces it\n", a.out);
            return 1;
        }
    }

    // The rate, where it does not come from --duration.
    rate_value rate{0, 0};
    if (a.rate != nullptr && std::strcmp(a.rate, "same") == 0) {
        if (set.first_movie_rate.rate == 0) {
            warn("--rate same takes the first movie's rate, and no movie among the inputs gives one\n");
            return 1;
        }
        rate = set.first_movie_rate;
        if (!movie_rate_fits(set))
            return 1;
    } else if (a.rate != nullptr) {
        if (!parse_exact_rate(a.rate, &rate)) {
            warn("Illegal value for the frame rate: %s (25, 30000/1001, 29.97 or same)\n", a.rate);
            return 1;
        }
    } else if (a.duration == nullptr) {
        rate = set.first_movie_rate;
        if (rate.rate == 0) {
            warn("No movie among the inputs gives a rate: give --rate R (25, 30000/1001, 29.97) or --duration D\n");
            return 1;
        }
        if (!movie_rate_fits(set))
            return 1;
    }

    // The frames chosen: from --from to --to, both included, at most
    // --frames of them, every --every'th.
    int64_t total = int64_t(set.frames.size());
    int64_t first = 0, last = total - 1;
    if (a.from != nullptr && !cut_point("--from", a.from, rate, true, &first))
        return 1;
    if (a.to != nullptr && !cut_point("--to", a.to, rate, false, &last))
        return 1;
    if (a.frames > 0 && a.frames - 1 < last - first)
        last = first + a.frames - 1;
    last = std::min(last, total - 1);
    if (first > last) {
        warn("No frame is chosen: the inputs hold %lld frames (0 to %lld)\n", (long long)total, (long long)(total - 1));
        return 1;
    }
    std::vector<input_frame> chosen;
    for (int64_t i = first; i <= last; i += a.every) // every and last are bounded: no overflow
        chosen.push_back(set.frames[size_t(i)]);
    if (a.duration != nullptr) {
        time_value d;
        if (!parse_time(a.duration, &d) || !rate_for_duration(int64_t(chosen.size()), d, &rate)) {
            warn("Illegal value for --duration: %s (seconds, MM:SS or HH:MM:SS, above 0)\n", a.duration);
            return 1;
        }
    }

    // The soundtrack, checked before the movie is begun.
    std::unique_ptr<soundtrack> sound;
    if (a.audio != nullptr) {
        sound = std::make_unique<soundtrack>();
        std::string reason;
        if (!read_wav(a.audio, &sound->wav, &reason) || sound->file.open(a.audio) != 0) {
            warn("%s cannot be the soundtrack: %s\n", a.audio, reason.c_str());
            return 1;
        }
        sound->blocks = sound->wav.data_size / sound->wav.block_align;
    }
    movie_audio carried;
    if (sound == nullptr && !a.no_audio)
        carried = audio_of_movies(set, a.every > 1);

    // Every check passed: the frames, and each input's line once its frames
    // are written (with what of them is of another size than the movie).
    frame_reader reader(set);
    frame_warnings warnings{tool_report()};
    frame_turner turner(a.rotate);
    if (a.rotate.given && !a.rotate.trim && !turns_are_exact(turner, set, chosen))
        return 1;
    std::vector<uint8_t> turned;
    capped_lines not_turned{"frames left out"};
    rivl_writer *w = nullptr;
    int32_t width = 0, height = 0;
    int64_t written = 0;
    std::vector<other_size> sizes(set.given.size());
    size_t lines = 0;
    auto lines_before = [&](size_t given) {
        for (; lines < given; ++lines)
            out("%s\n", input_line(set.given[lines], sizes[lines], width, height).c_str());
    };
    // A movie's frames go as runs (--every and --rotate give frames that
    // are no run of an input) where its chunks are as the writer writes
    // them and its first frame has the size its header gives: that size
    // then stands for every frame of it, none of which is read.
    enum class share { unknown, yes, no };
    const bool share_runs = a.every == 1 && !a.rotate.given;
    std::vector<share> shares(set.movies.size(), share::unknown);
    std::vector<jpeg_header> movie_frame(set.movies.size());
    chunk_runs runs;
    // Frames of a movie that changed under the copy are no copy of it: the
    // output goes.
    auto changed_input = [&]() {
        rivl_close(w);
        remove_file(a.out);
        warn("%s changed while it was read, so the frames taken from it would not be its own; %s is removed\n",
             set.movies[size_t(runs.changed)]->path.c_str(), a.out);
        return 1;
    };
    for (size_t k = 0; k < chosen.size(); ++k) {
        const input_frame &f = chosen[k];
        const uint8_t *data = nullptr;
        uint32_t size = 0;
        std::string shown;
        jpeg_header h{};
        lines_before(size_t(f.given));
        bool run = share_runs && f.from_movie && shares[size_t(f.source)] != share::no;
        if (run && shares[size_t(f.source)] == share::unknown &&
            !chunks_as_written(set.movies[size_t(f.source)]->m, carried)) {
            shares[size_t(f.source)] = share::no;
            run = false;
        }
        if (run && shares[size_t(f.source)] == share::yes) {
            const input_movie &in = *set.movies[size_t(f.source)];
            size = in.m.chunks[size_t(f.place)].size;
            shown = std::to_string(f.place) + " of " + in.path;
            if (size > 0)
                h = movie_frame[size_t(f.source)];
        } else if (!reader.read(f, &data, &size, &shown)) {
            if (w != nullptr) {
                runs.flush(reader, w);
                rivl_close(w);
            }
            return 1;
        }
        if (a.rotate.given && size > 0) {
            int32_t tw = 0, th = 0;
            turn_result t = turner.apply(data, size, &turned, &tw, &th);
            if (t == turn_result::not_whole && w == nullptr) {
                warn("%s: %dx%d is not whole blocks for its turn, which would not be exact; --trim drops the partial "
                     "edge blocks\n",
                     shown.c_str(), int(tw), int(th));
                return 1;
            }
            if (t == turn_result::not_whole) {
                if (not_turned.take())
                    warn("Frame %s cannot be turned exactly (%dx%d is not whole blocks for its turn); left out\n",
                         shown.c_str(), int(tw), int(th));
                continue;
            }
            if (t == turn_result::turned) {
                data = turned.data();
                size = uint32_t(turned.size());
            } else if (t == turn_result::failed && not_turned.take()) {
                warn("Frame %s cannot be turned (%s); stored as it is\n", shown.c_str(), turner.error.c_str());
            }
        }
        if (data != nullptr)
            h = probe_jpeg(data, size);
        if (run && shares[size_t(f.source)] == share::unknown && size > 0) {
            const movie_stream &v = set.movies[size_t(f.source)]->m.streams[0];
            bool as_said = h.kind == jpeg_kind::ok && h.width == v.width && h.height == std::abs(v.height);
            shares[size_t(f.source)] = as_said ? share::yes : share::no;
            movie_frame[size_t(f.source)] = h;
            run = as_said;
        }
        if (w == nullptr) {
            width = h.kind == jpeg_kind::ok ? h.width : 0;
            height = h.kind == jpeg_kind::ok ? h.height : 0;
            if ((width <= 0 || height <= 0) && chosen[k].from_movie) {
                const avi_movie &m = set.movies[size_t(chosen[k].source)]->m;
                width = m.streams[size_t(m.video)].width;
                height = std::abs(m.streams[size_t(m.video)].height);
            }
            if (width <= 0 || height <= 0) {
                warn("Frame %s is %s; the movie's size cannot be taken from it\n", shown.c_str(),
                     jpeg_failure(jpeg_kind::not_jpeg));
                return 1;
            }
            rivl_audio audio{};
            if (sound != nullptr)
                audio = {sound->wav.channels, sound->wav.bits, int32_t(sound->wav.samples_per_sec)};
            else if (carried.carry)
                audio = carried.format;
            bool with_audio = sound != nullptr || carried.carry;
            w = rivl_open(a.out, width, height, "MJPG", 1, with_audio ? &audio : nullptr);
            if (w == nullptr) {
                warn("Cannot create %s: %s\n", a.out, std::strerror(errno));
                return 1;
            }
            rivl_set_rate(w, int32_t(rate.rate), int32_t(rate.scale));
            if (sound != nullptr) {
                rivl_set_audio_tag(w, sound->wav.format_tag);
                rivl_set_channel_mask(w, sound->wav.channel_mask);
            } else if (carried.carry) { // the PCM declared as the writer declares a WAV's
                rivl_set_audio_tag(w, 1);
                if (carried.channel_mask != 0)
                    rivl_set_channel_mask(w, carried.channel_mask);
            }
        }
        if (h.kind == jpeg_kind::ok && (h.width != width || h.height != height)) {
            other_size &o = sizes[size_t(chosen[k].given)];
            if (o.frames == 0) {
                o.width = h.width;
                o.height = h.height;
            } else if (o.width != h.width || o.height != h.height) {
                o.mixed = true;
            }
            o.frames += 1;
        } else if (data != nullptr) {
            warnings.check(shown.c_str(), data, size, width, height);
        }
        ++written;
        if (run) {
            if (reader.movie(f.source) == nullptr) {
                runs.flush(reader, w);
                rivl_close(w);
                return 1;
            }
            run_of_frame(reader, carried, runs, f, w);
        } else {
            runs.flush(reader, w);
            rivl_add_frame(w, data, int32_t(size));
            if (carried.carry && !carry_audio(reader, carried, f, w)) {
                rivl_close(w);
                return 1;
            }
        }
        if (sound != nullptr) {
            runs.flush(reader, w);
            if (!sound->add(int64_t(k), rate, w, a.audio)) {
                rivl_close(w);
                return 1;
            }
        }
        if (runs.changed >= 0)
            return changed_input();
    }
    if (w != nullptr)
        runs.flush(reader, w);
    for (size_t s = 0; s < shares.size() && runs.changed < 0; ++s)
        if (shares[s] == share::yes && !reader.unchanged(int32_t(s)))
            runs.changed = int32_t(s);
    if (runs.changed >= 0)
        return changed_input();
    lines_before(set.given.size());
    warnings.finish();

    // What the cut and the soundtrack made of the inputs, in words.
    const char *number = a.from != nullptr && !looks_like_time(a.from) ? a.from
                         : a.to != nullptr && !looks_like_time(a.to)   ? a.to
                                                                       : nullptr;
    if (number != nullptr)
        out("Frames %lld to %lld of %lld (%.3f s to %.3f s); a time is written %s.0\n", (long long)first,
            (long long)last, (long long)total, seconds_at(first, rate), seconds_at(last, rate), number);
    double seconds = seconds_at(written, rate);
    if (sound != nullptr) {
        double track = double(sound->blocks) / sound->wav.samples_per_sec;
        if (track - seconds >= 0.005)
            out("The soundtrack (%.2f s) is cut at %.2f s\n", track, seconds);
        else if (seconds - track >= 0.005)
            out("The soundtrack ends at %.2f s, %.2f s before the frames\n", track, seconds - track);
    }
    not_turned.finish(tool_report());
    if (rivl_close(w) != 0) {
        warn("Cannot write %s: %s\n", a.out, std::strerror(errno));
        return 1;
    }
    out("Wrote %lld frames of %dx%d at %s frames per second (%.3f seconds) to %s\n", (long long)written, int(width),
        int(height), rate_text(rate).c_str(), seconds, a.out);
    return 0;
}
