// The AVI writer: header region, chunk sequence, index.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "fileio.h"
#include "rivlet_internal.h"

namespace {

constexpr size_t STREAM_BUFFER_SIZE = 256 * 1024;
constexpr char FILLER[] = "JUNK IN THE CHUNK! ";
constexpr int FILLER_LENGTH = sizeof FILLER - 1;

// The first four characters of a codec text, stopping early at its end.
void copy_fourcc(char out[5], const char *codec)
{
    std::memset(out, 0, 5);
    for (int i = 0; i < 4 && codec[i] != '\0'; ++i)
        out[i] = codec[i];
}

int32_t fourcc_word(const char fcc[5])
{
    return static_cast<int32_t>(uint32_t(uint8_t(fcc[0])) | uint32_t(uint8_t(fcc[1])) << 8 |
                                uint32_t(uint8_t(fcc[2])) << 16 | uint32_t(uint8_t(fcc[3])) << 24);
}

// width x height x 3 taken modulo 2^32, never a signed overflow.
int32_t frame_bytes(int32_t width, int32_t height)
{
    return static_cast<int32_t>(uint32_t(width) * uint32_t(height) * 3u);
}

void io_failure(rivl_writer *w)
{
    w->failed = true;
    w->io_failed = true;
}

int64_t tell(rivl_writer *w)
{
    int64_t here = ftello(w->file);
    if (here < 0)
        io_failure(w);
    return here;
}

void seek(rivl_writer *w, int64_t offset)
{
    if (fseeko(w->file, offset, SEEK_SET) != 0)
        io_failure(w);
}

// Writes a chunk code and a zero size word; returns the size word's offset.
int64_t begin_chunk(rivl_writer *w, const char *fcc)
{
    write_chars_bin(w->file, fcc, 4);
    int64_t size_pos = tell(w);
    write_int(w->file, 0);
    return size_pos;
}

int64_t begin_list(rivl_writer *w, const char *list_type)
{
    int64_t size_pos = begin_chunk(w, "LIST");
    write_chars_bin(w->file, list_type, 4);
    return size_pos;
}

// Patches the size word at size_pos to cover everything written since, then
// returns to the end.
void end_chunk(rivl_writer *w, int64_t size_pos)
{
    int64_t here = tell(w);
    seek(w, size_pos);
    write_int(w->file, static_cast<int32_t>(here - size_pos - 4));
    seek(w, here);
}

void write_video_format(rivl_writer *w)
{
    std::FILE *f = w->file;
    const bitmap_info &v = w->video_format;
    write_int(f, v.size);
    write_int(f, v.width);
    write_int(f, v.height);
    write_short(f, v.planes);
    write_short(f, v.bit_count);
    write_int(f, v.compression);
    write_int(f, v.image_size);
    write_int(f, v.x_pels_per_meter);
    write_int(f, v.y_pels_per_meter);
    write_int(f, v.clr_used);
    write_int(f, v.clr_important);
    if (v.palette != nullptr) {
        uint32_t entries = static_cast<uint32_t>(v.clr_used);
        for (uint32_t i = 0; i < entries; ++i) {
            std::putc(v.palette[i][0], f); // blue
            std::putc(v.palette[i][1], f); // green
            std::putc(v.palette[i][2], f); // red
            std::putc(0, f);               // reserved
        }
    }
}

void write_audio_format(rivl_writer *w)
{
    std::FILE *f = w->file;
    const wave_format &a = w->audio_format;
    write_short(f, a.format_tag);
    write_short(f, a.channels);
    write_int(f, a.samples_per_sec);
    write_int(f, a.avg_bytes_per_sec);
    write_short(f, a.block_align);
    write_short(f, a.bits_per_sample);
    write_short(f, a.extra_size);
}

void set_frame_size(rivl_writer *w, int32_t width, int32_t height)
{
    int32_t s = frame_bytes(width, height);
    int32_t *avih = w->main_header;
    avih[AVIH_MAX_BYTES_PER_SEC] = s;
    avih[AVIH_SUGGESTED_BUFFER_SIZE] = s;
    avih[AVIH_WIDTH] = width;
    avih[AVIH_HEIGHT] = height;
    w->video_stream_header.suggested_buffer_size = s;
    w->video_format.width = width;
    w->video_format.height = height;
    w->video_format.image_size = s;
}

void set_codec(rivl_writer *w, const char *codec)
{
    copy_fourcc(w->video_stream_header.fcc_handler, codec);
    w->video_format.compression = fourcc_word(w->video_stream_header.fcc_handler);
}

// The fraction nearest to rate with a denominator of at most 1001, in lowest
// terms. The numerator is at least 1, so a tiny rate never gives rate 0.
void nearest_fraction(double rate, int32_t *numerator, int32_t *denominator)
{
    double best_error = INFINITY;
    for (int32_t d = 1; d <= 1001; ++d) {
        double n = std::max(1.0, std::round(rate * d));
        if (n > INT32_MAX)
            break;
        double error = std::fabs(n / d - rate);
        if (error < best_error) { // the smallest denominator wins a tie
            best_error = error;
            *numerator = int32_t(n);
            *denominator = d;
        }
    }
}

void fill_video(rivl_writer *w, int32_t width, int32_t height, const char *codec, int32_t rate)
{
    int32_t *avih = w->main_header;
    avih[AVIH_MICRO_SEC_PER_FRAME] = 1000000 / rate;
    avih[AVIH_FLAGS] = AVIF_HASINDEX;
    avih[AVIH_STREAMS] = 1;

    stream_header &h = w->video_stream_header;
    std::memcpy(h.fcc_type, "vids", 5);
    h.scale = 1;
    h.rate = rate;

    bitmap_info &v = w->video_format;
    v.size = 40;
    v.planes = 1;
    v.bit_count = 24;
    set_codec(w, codec);
    set_frame_size(w, width, height);
}

void fill_audio(rivl_writer *w, const rivl_audio &audio)
{
    int32_t block_align = static_cast<int32_t>(uint32_t(audio.channels) * uint32_t(audio.bits / 8));
    int32_t bytes_per_sec = static_cast<int32_t>(uint32_t(block_align) * uint32_t(audio.samples_per_second));
    w->main_header[AVIH_STREAMS] = 2;

    stream_header &h = w->audio_stream_header;
    std::memcpy(h.fcc_type, "auds", 5);
    std::memcpy(h.fcc_handler, "\x01\0\0\0", 5);
    h.scale = 1;
    h.rate = audio.samples_per_second;
    h.suggested_buffer_size = bytes_per_sec;
    h.quality = -1;
    h.sample_size = block_align;

    wave_format &a = w->audio_format;
    a.format_tag = 1; // PCM
    a.channels = static_cast<int16_t>(audio.channels);
    a.samples_per_sec = audio.samples_per_second;
    a.avg_bytes_per_sec = bytes_per_sec;
    a.block_align = static_cast<int16_t>(block_align);
    a.bits_per_sample = static_cast<int16_t>(audio.bits);
}

void release(rivl_writer *w)
{
    std::free(w->index);
    std::free(w->video_format.palette);
    std::free(w->stream_buffer);
    std::free(w);
}

// The "idx1" index of the first count chunks.
void write_index(rivl_writer *w, int32_t count)
{
    std::FILE *f = w->file;
    int64_t idx1 = begin_chunk(w, "idx1");
    uint32_t offset = 4; // counted from the "movi" code
    for (int32_t i = 0; i < count; ++i) {
        uint32_t entry = w->index[i];
        if (entry & INDEX_AUDIO_MARK) {
            entry &= ~INDEX_AUDIO_MARK;
            write_chars(f, "01wb");
        } else {
            write_chars(f, "00dc");
        }
        write_int(f, AVIIF_KEYFRAME);
        write_int(f, static_cast<int32_t>(offset));
        write_int(f, static_cast<int32_t>(entry));
        offset += entry + 8;
    }
    end_chunk(w, idx1);
}

int stream_count(const rivl_writer *w)
{
    return w->main_header[AVIH_STREAMS] == 2 ? 2 : 1;
}

const char *chunk_code(int stream)
{
    return stream == 0 ? "00dc" : "01wb";
}

bool in_stream(uint32_t entry, int stream)
{
    return ((entry & INDEX_AUDIO_MARK) != 0) == (stream == 1);
}

// How many segments the header region can index: each adds a super-index
// entry per stream, and a movie of several segments also carries the empty
// super indexes and the "odml" list.
int32_t segments_that_fit(const rivl_writer *w)
{
    int streams = stream_count(w);
    int64_t palette = w->video_format.palette != nullptr ? 4 * int64_t(uint32_t(w->video_format.clr_used)) : 0;
    int64_t junk = 212 + palette + (streams == 2 ? 102 : 0); // the "JUNK" code without OpenDML
    int64_t room = HEADER_REGION_END - 8 - junk - (12 + 8 + DMLH_SIZE) - streams * (8 + 24);
    int64_t n = room < 0 ? 0 : room / (16 * streams);
    return int32_t(std::min<int64_t>(n, SEGMENT_SLOTS));
}

// The "indx" chunk of a stream: one entry per segment, pointing at its
// standard index. Only a movie of several segments has one.
void write_super_index(rivl_writer *w, int stream)
{
    if (w->segment_count <= 1)
        return;
    std::FILE *f = w->file;
    int64_t indx = begin_chunk(w, "indx");
    write_short(f, 4);                      // wLongsPerEntry
    std::putc(0, f);                        // bIndexSubType
    std::putc(0, f);                        // bIndexType: AVI_INDEX_OF_INDEXES
    write_int(f, w->segment_count);         // nEntriesInUse
    write_chars_bin(f, chunk_code(stream), 4); // dwChunkId
    for (int i = 0; i < 3; ++i)
        write_int(f, 0);                    // dwReserved
    for (int32_t i = 0; i < w->segment_count; ++i) {
        const segment &s = w->segments[i];
        write_int(f, int32_t(uint64_t(s.ix_offset[stream]) & 0xffffffffu)); // qwOffset
        write_int(f, int32_t(uint64_t(s.ix_offset[stream]) >> 32));
        write_int(f, int32_t(s.ix_size[stream]));   // dwSize
        write_int(f, int32_t(s.duration[stream]));  // dwDuration
    }
    end_chunk(w, indx);
}

// The standard index ("ix00", "ix01") of one stream's chunks in segment s.
void write_standard_index(rivl_writer *w, segment &s, int stream)
{
    std::FILE *f = w->file;
    int32_t entries = 0;
    for (int32_t i = s.first_chunk; i < s.end_chunk; ++i)
        entries += in_stream(w->index[i], stream);
    char code[5] = {'i', 'x', '0', char('0' + stream), 0};
    s.ix_offset[stream] = tell(w);
    int64_t ix = begin_chunk(w, code);
    write_short(f, 2);                      // wLongsPerEntry
    std::putc(0, f);                        // bIndexSubType
    std::putc(1, f);                        // bIndexType: AVI_INDEX_OF_CHUNKS
    write_int(f, entries);                  // nEntriesInUse
    write_chars_bin(f, chunk_code(stream), 4); // dwChunkId
    write_int(f, int32_t(uint64_t(s.movi_offset) & 0xffffffffu)); // qwBaseOffset
    write_int(f, int32_t(uint64_t(s.movi_offset) >> 32));
    write_int(f, 0);                        // dwReserved3
    int64_t offset = 4;                     // of the chunk, from the "movi" code
    uint32_t duration = 0;
    for (int32_t i = s.first_chunk; i < s.end_chunk; ++i) {
        uint32_t size = w->index[i] & ~INDEX_AUDIO_MARK;
        if (in_stream(w->index[i], stream)) {
            write_int(f, int32_t(offset + 8)); // dwOffset of the data; top bit clear: key frame
            write_int(f, int32_t(size));       // dwSize
            duration += stream == 0 ? 1 : size;
        }
        offset += 8 + size;
    }
    end_chunk(w, ix);
    s.ix_size[stream] = uint32_t(tell(w) - s.ix_offset[stream]);
    s.duration[stream] = duration;
}

// Ends the current segment: its standard indexes (when the movie has several
// segments), the movie list size, the "idx1" index in the first segment, and
// the RIFF size.
void end_segment(rivl_writer *w, bool standard_indexes)
{
    segment &s = w->segments[w->segment_count - 1];
    s.end_chunk = w->index_count;
    seek(w, w->end);
    if (standard_indexes)
        for (int stream = 0; stream < stream_count(w); ++stream)
            write_standard_index(w, s, stream);
    end_chunk(w, w->movi_size_pos);
    if (w->segment_count == 1)
        write_index(w, s.end_chunk);
    end_chunk(w, w->riff_start + 4);
    w->end = tell(w);
}

// Starts a segment at the current end: "RIFF" "AVIX" and its movie list.
void start_segment(rivl_writer *w, const char *riff_type)
{
    std::FILE *f = w->file;
    w->riff_start = w->end;
    write_chars_bin(f, "RIFF", 4);
    write_int(f, 0);
    write_chars_bin(f, riff_type, 4);
    if (std::strcmp(riff_type, "AVI ") == 0)
        write_avi_header_chunk(w);
    write_chars_bin(f, "LIST", 4);
    w->movi_size_pos = tell(w);
    write_int(f, 0);
    write_chars_bin(f, "movi", 4);
    segment &s = w->segments[w->segment_count++];
    s = segment{};
    s.riff_offset = w->riff_start;
    s.movi_offset = w->movi_size_pos + 4;
    s.first_chunk = w->index_count;
    w->end = w->movi_size_pos + 8;
}

// Appends one padded chunk and its index entry. A failure drops this chunk
// and every later one, so the file stays a valid movie of what came before.
// Returns the padded size written, or -1 when the chunk was dropped.
int64_t add_chunk(rivl_writer *w, const char *fcc, const void *data, int32_t length, uint32_t mark)
{
    if (w == nullptr || w->failed)
        return -1;
    if (length < 0) {
        w->failed = true;
        return -1;
    }
    uint32_t pad = (4 - uint32_t(length) % 4) % 4;
    uint32_t padded = uint32_t(length) + pad;
    if (padded & INDEX_AUDIO_MARK) { // the size word's top bit is the index's marker
        w->failed = true;
        return -1;
    }
    const segment &current = w->segments[w->segment_count - 1];
    if (w->end + 8 + padded - w->riff_start > w->segment_size && w->index_count > current.first_chunk) {
        if (w->segment_count >= w->max_segments) {
            w->failed = true;
            return -1;
        }
        end_segment(w, true);
        start_segment(w, "AVIX");
    }
    int64_t end = w->end + 8 + padded;
    if (w->index_count + 1 >= w->index_capacity) {
        if (w->index_capacity > INT32_MAX - INDEX_STEP) { // as many chunks as an index can count
            w->failed = true;
            return -1;
        }
        int32_t capacity = w->index_capacity + INDEX_STEP;
        void *grown = std::realloc(w->index, size_t(capacity) * sizeof *w->index);
        if (grown == nullptr) {
            w->failed = true;
            return -1;
        }
        w->index = static_cast<uint32_t *>(grown);
        w->index_capacity = capacity;
    }
    w->index[w->index_count++] = padded | mark;

    std::FILE *f = w->file;
    write_chars_bin(f, fcc, 4);
    write_int(f, static_cast<int32_t>(padded));
    if (length > 0 && std::fwrite(data, 1, size_t(length), f) != size_t(length))
        io_failure(w);
    for (uint32_t i = 0; i < pad; ++i)
        std::putc(0, f);
    if (std::ferror(f))
        io_failure(w);
    w->end = end;
    return padded;
}

// The bytes the indexes of segment s need when it ends after chunk k.
int64_t index_bytes(const rivl_writer *w, int32_t s, int32_t k)
{
    if (s == 0)
        return 8 + 16 * int64_t(k); // idx1
    return stream_count(w) * int64_t(8 + 24) + 8 * int64_t(k - w->segments[s].first_chunk);
}

// Offset just past the chunks of segment s up to chunk k.
int64_t chunks_end(const rivl_writer *w, int32_t s, int32_t k)
{
    int64_t end = w->segments[s].movi_offset + 4;
    for (int32_t i = w->segments[s].first_chunk; i < k; ++i)
        end += 8 + (w->index[i] & ~INDEX_AUDIO_MARK);
    return end;
}

// After a write failure: keeps the chunks that reached the file whole, and
// as many as leave room for their indexes within what the file could hold,
// so that closing completes a valid movie of them. Only regular files can be
// cut back this way.
void salvage(rivl_writer *w)
{
    int fd = fileno(w->file);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    int64_t room = st.st_size;
    // A fresh stream on the same file, without the failed buffer.
    int copy = ::dup(fd);
    if (copy < 0)
        return;
    std::fclose(w->file);
    w->file = ::fdopen(copy, "rb+");
    if (w->file == nullptr) { // closing then has no stream left to complete
        ::close(copy);
        return;
    }
    std::setvbuf(w->file, w->stream_buffer, _IOFBF, STREAM_BUFFER_SIZE);

    int32_t s = w->segment_count - 1;
    int32_t k = w->index_count;
    while (s > 0 && chunks_end(w, s, w->segments[s].first_chunk) > room)
        --s, k = w->segments[s + 1].first_chunk;
    int64_t end = chunks_end(w, s, k);
    while (k > 0 && end + index_bytes(w, s, k) > room) {
        if (k == w->segments[s].first_chunk) { // nothing left in s: end at s - 1
            --s;
            end = chunks_end(w, s, k);
            continue;
        }
        --k;
        end -= 8 + (w->index[k] & ~INDEX_AUDIO_MARK);
    }
    if (end + index_bytes(w, s, k) > room || ::ftruncate(copy, end) != 0)
        return;

    w->index_count = k;
    w->segment_count = s + 1;
    w->riff_start = w->segments[s].riff_offset;
    w->movi_size_pos = w->segments[s].movi_offset - 4;
    w->end = end;
    w->video_stream_header.length = 0;
    w->audio_stream_header.length = 0;
    for (int32_t i = 0; i < k; ++i) {
        if (in_stream(w->index[i], 0))
            w->video_stream_header.length += 1;
        else
            w->audio_stream_header.length =
                int32_t(uint32_t(w->audio_stream_header.length) + (w->index[i] & ~INDEX_AUDIO_MARK));
    }
    w->io_failed = false; // the failure stays reported by failed
}

} // namespace

int write_stream_header(rivl_writer *w, const stream_header &h)
{
    std::FILE *f = w->file;
    int64_t strh = begin_chunk(w, "strh");
    write_chars_bin(f, h.fcc_type, 4);
    write_chars_bin(f, h.fcc_handler, 4);
    write_int(f, h.flags);
    write_int(f, h.priority_language);
    write_int(f, h.initial_frames);
    write_int(f, h.scale);
    write_int(f, h.rate);
    write_int(f, h.start);
    write_int(f, h.length);
    write_int(f, h.suggested_buffer_size);
    write_int(f, h.quality);
    write_int(f, h.sample_size);
    write_int(f, 0); // rcFrame: left, top
    write_int(f, 0); // rcFrame: right, bottom
    end_chunk(w, strh);
    return 0;
}

int write_avi_header_chunk(rivl_writer *w)
{
    std::FILE *f = w->file;
    int64_t hdrl = begin_list(w, "hdrl");

    int64_t avih = begin_chunk(w, "avih");
    for (int32_t word : w->main_header)
        write_int(f, word);
    end_chunk(w, avih);

    int64_t strl = begin_list(w, "strl");
    write_stream_header(w, w->video_stream_header);
    int64_t strf = begin_chunk(w, "strf");
    write_video_format(w);
    end_chunk(w, strf);
    write_super_index(w, 0);
    end_chunk(w, strl);

    if (stream_count(w) == 2) {
        strl = begin_list(w, "strl");
        write_stream_header(w, w->audio_stream_header);
        strf = begin_chunk(w, "strf");
        write_audio_format(w);
        end_chunk(w, strf);
        write_super_index(w, 1);
        end_chunk(w, strl);
    }
    if (w->segment_count > 1) {
        int64_t odml = begin_list(w, "odml");
        int64_t dmlh = begin_chunk(w, "dmlh");
        write_int(f, w->video_stream_header.length); // dwTotalFrames, all segments
        for (int i = 4; i < DMLH_SIZE; ++i)
            std::putc(0, f);
        end_chunk(w, dmlh);
        end_chunk(w, odml);
    }
    end_chunk(w, hdrl);

    // The filler makes the region end at HEADER_REGION_END, however long the
    // lists above are.
    int64_t junk = begin_chunk(w, "JUNK");
    int64_t filler = HEADER_REGION_END - (junk + 4);
    for (int64_t i = 0; i < filler; ++i)
        std::putc(FILLER[i % FILLER_LENGTH], f);
    end_chunk(w, junk);
    return 0;
}

extern "C" {

RIVL_API rivl_writer *rivl_open(const char *path, int32_t width, int32_t height,
                                const char *codec, int32_t rate, const rivl_audio *audio)
{
    if (path == nullptr || codec == nullptr || rate < 1)
        return nullptr;

    // Everything that can run short is had before the file is created, so a
    // failure leaves nothing behind.
    rivl_writer *w = static_cast<rivl_writer *>(std::calloc(1, sizeof(rivl_writer)));
    if (w == nullptr)
        return nullptr;
    w->index_capacity = INDEX_STEP;
    w->index = static_cast<uint32_t *>(std::malloc(size_t(INDEX_STEP) * sizeof *w->index));
    w->stream_buffer = static_cast<char *>(std::malloc(STREAM_BUFFER_SIZE));
    if (w->index == nullptr || w->stream_buffer == nullptr) {
        release(w);
        return nullptr;
    }
    w->file = std::fopen(path, "wb+");
    if (w->file == nullptr) {
        release(w);
        return nullptr;
    }
    std::setvbuf(w->file, w->stream_buffer, _IOFBF, STREAM_BUFFER_SIZE);
    w->segment_size = DEFAULT_SEGMENT_SIZE;

    fill_video(w, width, height, codec, rate);
    if (audio != nullptr)
        fill_audio(w, *audio);

    w->max_segments = segments_that_fit(w);
    start_segment(w, "AVI ");
    return w;
}

RIVL_API void rivl_add_frame(rivl_writer *writer, const void *data, int32_t length)
{
    if (add_chunk(writer, "00dc", data, length, 0) >= 0)
        writer->video_stream_header.length += 1;
}

void rivl_add_audio(rivl_writer *writer, const void *data, int32_t length)
{
    int64_t padded = add_chunk(writer, "01wb", data, length, INDEX_AUDIO_MARK);
    if (padded >= 0) // dwLength counts padded bytes
        writer->audio_stream_header.length =
            static_cast<int32_t>(uint32_t(writer->audio_stream_header.length) + uint32_t(padded));
}

void rivl_set_framerate(rivl_writer *writer, float rate)
{
    if (writer == nullptr || !(rate > 0) || !std::isfinite(rate) || rate >= 2147483648.0f)
        return;
    double r = rate;
    int32_t numerator = 0, denominator = 1;
    if (r == std::floor(r))
        numerator = int32_t(r);
    else
        nearest_fraction(r, &numerator, &denominator);
    writer->video_stream_header.rate = numerator;
    writer->video_stream_header.scale = denominator;
    double micro_sec = std::min(1000000.0 / r, double(INT32_MAX));
    writer->main_header[AVIH_MICRO_SEC_PER_FRAME] = int32_t(micro_sec);
}

void rivl_set_codec(rivl_writer *writer, const char *codec)
{
    if (writer != nullptr && codec != nullptr)
        set_codec(writer, codec);
}

void rivl_set_size(rivl_writer *writer, int32_t width, int32_t height)
{
    if (writer != nullptr)
        set_frame_size(writer, width, height);
}

RIVL_API int rivl_close(rivl_writer *w)
{
    if (w == nullptr)
        return -1;

    // Chunks still in the stream's buffer reach the file first, so that a
    // failure among them is known before the indexes are written.
    if (std::fflush(w->file) != 0 || std::ferror(w->file))
        io_failure(w);
    if (w->io_failed)
        salvage(w);
    if (w->file == nullptr) {
        release(w);
        return -1;
    }

    // The last segment's indexes and sizes, then the header with the final
    // counts. The main header counts the frames of the first segment only.
    bool several = w->segment_count > 1;
    end_segment(w, several);
    int32_t first_frames = 0;
    for (int32_t i = 0; i < w->segments[0].end_chunk; ++i)
        first_frames += in_stream(w->index[i], 0);
    w->main_header[AVIH_TOTAL_FRAMES] = first_frames;

    seek(w, 12);
    write_avi_header_chunk(w);
    seek(w, w->end);

    if (std::fflush(w->file) != 0 || std::ferror(w->file))
        w->failed = true;
    if (std::fclose(w->file) != 0) // the file's last data may fail only here
        w->failed = true;
    bool failed = w->failed;
    release(w);
    return failed ? -1 : 0;
}

} // extern "C"
