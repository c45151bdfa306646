// The AVI writer. In file order: filling the record, the header region, the
// chunks, the "idx1" index, OpenDML segments, and then the API. The cut-back
// after a failed write is in cutback.cpp.
//
// Every structure whose size is known before it is written goes out whole,
// its size word first: the header region (one write at offset 0), chunk
// headers, and the indexes. Only the size words of the movie lists and of the
// RIFF segments are written later, each with a write of its own, and only
// once everything they cover has reached the file.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "rivlet_internal.h"

namespace {

constexpr char FILLER[] = "JUNK IN THE CHUNK! ";
constexpr int FILLER_LENGTH = sizeof FILLER - 1;
constexpr size_t INDEX_BLOCK_SIZE = 4096; // index entries are appended in blocks of this size

// ---------------------------------------------------------------------------
// Filling the record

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

int64_t block_align_of(const rivl_audio &audio)
{
    return int64_t(audio.channels) * (audio.bits / 8);
}

// An audio description that readers take: PCM of 8 to 32 bits, a channel
// count, block alignment and byte rate that fit their fields.
bool audio_accepted(const rivl_audio &audio)
{
    int64_t block_align = block_align_of(audio);
    return audio.channels >= 1 && audio.channels <= 65535 &&
           (audio.bits == 8 || audio.bits == 16 || audio.bits == 24 || audio.bits == 32) &&
           audio.samples_per_second >= 1 && block_align <= 65535 &&
           block_align * audio.samples_per_second <= int64_t(UINT32_MAX);
}

void fill_audio(rivl_writer *w, const rivl_audio &audio)
{
    int64_t block_align = block_align_of(audio);
    int32_t bytes_per_sec = int32_t(uint32_t(block_align * audio.samples_per_second));
    w->main_header[AVIH_STREAMS] = 2;

    stream_header &h = w->audio_stream_header;
    std::memcpy(h.fcc_type, "auds", 5);
    std::memcpy(h.fcc_handler, "\x01\0\0\0", 5);
    h.scale = 1;
    h.rate = audio.samples_per_second;
    h.suggested_buffer_size = bytes_per_sec;
    h.quality = -1;
    h.sample_size = int32_t(block_align);

    wave_format &a = w->audio_format;
    a.format_tag = 1; // PCM
    a.channels = static_cast<int16_t>(audio.channels);
    a.samples_per_sec = audio.samples_per_second;
    a.avg_bytes_per_sec = bytes_per_sec;
    a.block_align = static_cast<int16_t>(block_align);
    a.bits_per_sample = static_cast<int16_t>(audio.bits);
}

// Audio lengths count sample blocks, as readers take them.
uint32_t audio_blocks(const rivl_writer *w, int64_t bytes)
{
    int64_t block_align = uint16_t(w->audio_format.block_align);
    return uint32_t(bytes / std::max<int64_t>(block_align, 1));
}

void release(rivl_writer *w)
{
    std::free(w->index);
    std::free(w->video_format.palette);
    std::free(w->stream_buffer);
    std::free(w);
}

// ---------------------------------------------------------------------------
// The header region, built in memory

// Writes a chunk code and a zero size word; returns the size word's position.
size_t begin_chunk(byte_buffer &out, const char *fcc)
{
    write_chars_bin(out, fcc, 4);
    size_t size_pos = out.size;
    write_int(out, 0);
    return size_pos;
}

size_t begin_list(byte_buffer &out, const char *list_type)
{
    size_t size_pos = begin_chunk(out, "LIST");
    write_chars_bin(out, list_type, 4);
    return size_pos;
}

// Sets the size word at size_pos to cover everything written since.
void end_chunk(byte_buffer &out, size_t size_pos)
{
    patch_int(out, size_pos, static_cast<int32_t>(out.size - size_pos - 4));
}

void write_video_format(byte_buffer &out, const bitmap_info &v)
{
    write_int(out, v.size);
    write_int(out, v.width);
    write_int(out, v.height);
    write_short(out, v.planes);
    write_short(out, v.bit_count);
    write_int(out, v.compression);
    write_int(out, v.image_size);
    write_int(out, v.x_pels_per_meter);
    write_int(out, v.y_pels_per_meter);
    write_int(out, v.clr_used);
    write_int(out, v.clr_important);
    if (v.palette != nullptr) {
        uint32_t entries = static_cast<uint32_t>(v.clr_used);
        for (uint32_t i = 0; i < entries && !out.overflow; ++i) {
            put_byte(out, v.palette[i][0]); // blue
            put_byte(out, v.palette[i][1]); // green
            put_byte(out, v.palette[i][2]); // red
            put_byte(out, 0);               // reserved
        }
    }
}

void write_audio_format(byte_buffer &out, const wave_format &a)
{
    write_short(out, a.format_tag);
    write_short(out, a.channels);
    write_int(out, a.samples_per_sec);
    write_int(out, a.avg_bytes_per_sec);
    write_short(out, a.block_align);
    write_short(out, a.bits_per_sample);
    write_short(out, a.extra_size);
}

const char *chunk_code(int stream)
{
    return stream == 0 ? "00dc" : "01wb";
}

// The segments that have ended and have their standard indexes: all of them
// once the movie is complete, all but the open one while it is written.
int32_t indexed_segments(const rivl_writer *w)
{
    int32_t n = w->segment_count;
    return n > 0 && w->segments[n - 1].end == 0 ? n - 1 : n;
}

// The "indx" chunk of a stream: one entry per ended segment, pointing at its
// standard index. Only a movie of several segments has one.
void write_super_index(byte_buffer &out, const rivl_writer *w, int stream)
{
    if (w->segment_count <= 1)
        return;
    int32_t indexed = indexed_segments(w);
    size_t indx = begin_chunk(out, "indx");
    write_short(out, 4);                      // wLongsPerEntry
    put_byte(out, 0);                         // bIndexSubType
    put_byte(out, 0);                         // bIndexType: AVI_INDEX_OF_INDEXES
    write_int(out, indexed);                  // nEntriesInUse
    write_chars_bin(out, chunk_code(stream), 4); // dwChunkId
    for (int i = 0; i < 3; ++i)
        write_int(out, 0);                    // dwReserved
    for (int32_t i = 0; i < indexed; ++i) {
        const segment &s = w->segments[i];
        write_int(out, int32_t(uint64_t(s.ix_offset[stream]) & 0xffffffffu)); // qwOffset
        write_int(out, int32_t(uint64_t(s.ix_offset[stream]) >> 32));
        write_int(out, int32_t(s.ix_size[stream]));   // dwSize
        write_int(out, int32_t(s.duration[stream]));  // dwDuration
    }
    end_chunk(out, indx);
}

// The whole region up to HEADER_REGION_END into the record's header buffer:
// the RIFF header, the header list and the filler. Returns the offset of the
// "JUNK" code, or -1 when the lists leave no room for it.
int64_t build_header_region(rivl_writer *w)
{
    byte_buffer out = make_buffer(w->header, sizeof w->header);
    write_chars_bin(out, "RIFF", 4);
    const segment &first = w->segments[0];
    write_int(out, first.end > 0 ? int32_t(first.end - CHUNK_HEADER_SIZE) : 0); // RIFF size, once known
    write_chars_bin(out, "AVI ", 4);
    return write_avi_header_chunk(w, out);
}

// Sets the header's counts to the chunks so far: the main header counts the
// frames of the first segment only, the stream headers all of them.
void set_counts(rivl_writer *w)
{
    int32_t first_end = w->segment_count == 1 ? w->index_count : w->segments[0].end_entry;
    int32_t first_frames = 0;
    for (int32_t i = 0; i < first_end; ++i)
        first_frames += in_stream(w->index[i], 0);
    w->main_header[AVIH_TOTAL_FRAMES] = first_frames;
    w->audio_stream_header.length = int32_t(audio_blocks(w, w->audio_bytes));
}

// Writes the region built from the record at offset 0, with one write (after
// the buffered chunks, so that it counts only chunks in the file).
void write_header_region(rivl_writer *w)
{
    set_counts(w);
    if (build_header_region(w) < 0) {
        fail(w, EINVAL); // a header that does not fit is never written
        return;
    }
    if (int error = out_write_at(w->file, 0, w->header, sizeof w->header))
        fail(w, error);
}

} // namespace

int write_stream_header(byte_buffer &out, const stream_header &h)
{
    size_t strh = begin_chunk(out, "strh");
    write_chars_bin(out, h.fcc_type, 4);
    write_chars_bin(out, h.fcc_handler, 4);
    write_int(out, h.flags);
    write_int(out, h.priority_language);
    write_int(out, h.initial_frames);
    write_int(out, h.scale);
    write_int(out, h.rate);
    write_int(out, h.start);
    write_int(out, h.length);
    write_int(out, h.suggested_buffer_size);
    write_int(out, h.quality);
    write_int(out, h.sample_size);
    write_int(out, 0); // rcFrame: left, top
    write_int(out, 0); // rcFrame: right, bottom
    end_chunk(out, strh);
    return 0;
}

int write_avi_header_chunk(rivl_writer *w, byte_buffer &out)
{
    size_t hdrl = begin_list(out, "hdrl");

    size_t avih = begin_chunk(out, "avih");
    for (int32_t word : w->main_header)
        write_int(out, word);
    end_chunk(out, avih);

    size_t strl = begin_list(out, "strl");
    write_stream_header(out, w->video_stream_header);
    size_t strf = begin_chunk(out, "strf");
    write_video_format(out, w->video_format);
    end_chunk(out, strf);
    write_super_index(out, w, 0);
    end_chunk(out, strl);

    if (stream_count(w) == 2) {
        strl = begin_list(out, "strl");
        write_stream_header(out, w->audio_stream_header);
        strf = begin_chunk(out, "strf");
        write_audio_format(out, w->audio_format);
        end_chunk(out, strf);
        write_super_index(out, w, 1);
        end_chunk(out, strl);
    }
    if (w->segment_count > 1) {
        size_t odml = begin_list(out, "odml");
        size_t dmlh = begin_chunk(out, "dmlh");
        write_int(out, w->video_stream_header.length); // dwTotalFrames, all segments
        for (int i = 4; i < DMLH_SIZE; ++i)
            put_byte(out, 0);
        end_chunk(out, dmlh);
        end_chunk(out, odml);
    }
    end_chunk(out, hdrl);

    // The filler makes the region end at HEADER_REGION_END, however long the
    // lists above are; lists that leave no room for it are a failure.
    int64_t junk = int64_t(out.size);
    if (out.overflow || junk + CHUNK_HEADER_SIZE > HEADER_REGION_END)
        return -1;
    size_t junk_size = begin_chunk(out, "JUNK");
    for (int64_t i = 0; out.size < size_t(HEADER_REGION_END); ++i)
        put_byte(out, FILLER[i % FILLER_LENGTH]);
    end_chunk(out, junk_size);
    return junk;
}

bool fail(rivl_writer *w, int reason)
{
    if (!w->failed)
        w->error = reason;
    w->failed = true;
    return false;
}

int stream_count(const rivl_writer *w)
{
    return w->main_header[AVIH_STREAMS] == 2 ? 2 : 1;
}

bool in_stream(uint32_t entry, int stream)
{
    return ((entry & INDEX_AUDIO_MARK) != 0) == (stream == 1);
}

int64_t index_bytes(const rivl_writer *w, int32_t s, int32_t k)
{
    if (s == 0)
        return CHUNK_HEADER_SIZE + IDX1_ENTRY_SIZE * int64_t(k);
    return stream_count(w) * INDEX_HEADER_SIZE + STD_INDEX_ENTRY_SIZE * int64_t(k - w->segments[s].first_entry);
}

int64_t chunks_end(const rivl_writer *w, int32_t s, int32_t k)
{
    int64_t end = w->segments[s].movi_offset + 4;
    for (int32_t i = w->segments[s].first_entry; i < k; ++i)
        end += chunk_span(w->index[i]);
    return end;
}

namespace {

// ---------------------------------------------------------------------------
// Chunks

void switch_segment(rivl_writer *w);

void append_block(rivl_writer *w, const void *data, size_t length)
{
    if (int error = out_append(w->file, data, length))
        fail(w, error);
}

void append(rivl_writer *w, byte_buffer &block)
{
    append_block(w, block.data, block.size);
    block.size = 0;
}

// Writes a 32-bit word at offset with a write of its own.
void write_word_at(rivl_writer *w, int64_t offset, int64_t value)
{
    uint8_t word[4];
    byte_buffer out = make_buffer(word, sizeof word);
    write_int(out, int32_t(value));
    if (int error = out_write_at(w->file, offset, word, sizeof word))
        fail(w, error);
}

void refresh_header(rivl_writer *w);

// Appends one chunk of length bytes, given in parts, and its index entry, as
// one whole append. A video chunk is padded to a multiple of four, its size
// word counting the padding; an audio chunk's size word is its length, and an
// odd length is followed by one zero byte. A failure drops this chunk and
// every later one, so the file stays a valid movie of what came before.
// Returns false when the chunk was dropped.
bool add_chunk(rivl_writer *w, const char *fcc, const out_part *data, int parts, int64_t length, uint32_t mark)
{
    if (w->failed)
        return false;
    int64_t padded = mark == 0 ? length + (4 - length % 4) % 4 : length;
    if (padded > int64_t(~INDEX_AUDIO_MARK)) // the size word's top bit is the index's marker
        return fail(w, EFBIG);
    uint32_t size = uint32_t(padded);
    uint32_t entry = size | mark;
    int64_t span = chunk_span(entry);
    const segment &current = w->segments[w->segment_count - 1];
    if (w->end + span - w->riff_start > w->segment_size && w->index_count > current.first_entry) {
        if (w->segment_count >= w->max_segments)
            return fail(w, EFBIG);
        switch_segment(w);
        if (w->failed)
            return false;
    }
    if (w->index_count + 1 >= w->index_capacity) {
        if (w->index_capacity > INT32_MAX - INDEX_STEP) // as many chunks as an index can count
            return fail(w, EFBIG);
        int32_t capacity = w->index_capacity + INDEX_STEP;
        void *grown = std::realloc(w->index, size_t(capacity) * sizeof *w->index);
        if (grown == nullptr)
            return fail(w, ENOMEM);
        w->index = static_cast<uint32_t *>(grown);
        w->index_capacity = capacity;
    }
    w->index[w->index_count++] = entry;

    uint8_t header[CHUNK_HEADER_SIZE];
    byte_buffer out = make_buffer(header, sizeof header);
    write_chars_bin(out, fcc, 4);
    write_int(out, int32_t(size));
    static const uint8_t zeros[4] = {0, 0, 0, 0};
    out_part all[OUT_MAX_PARTS];
    int n = 0;
    all[n++] = {header, sizeof header};
    for (int i = 0; i < parts; ++i)
        all[n++] = data[i];
    all[n++] = {zeros, size_t(span - CHUNK_HEADER_SIZE - length)};
    if (int error = out_append_parts(w->file, all, n))
        fail(w, error);
    w->end += span;
    if (w->segment_count == 1 && w->refresh_pace > 0 && w->end - w->refreshed_at >= w->refresh_pace)
        refresh_header(w);
    return true;
}

// ---------------------------------------------------------------------------
// The "idx1" index

// Appends the "idx1" index of the first count chunks, its size word first.
void write_idx1(rivl_writer *w, int32_t count)
{
    uint8_t storage[INDEX_BLOCK_SIZE];
    byte_buffer out = make_buffer(storage, sizeof storage);
    write_chars_bin(out, "idx1", 4);
    write_int(out, int32_t(IDX1_ENTRY_SIZE * count));
    uint32_t offset = 4; // counted from the "movi" code
    for (int32_t i = 0; i < count; ++i) {
        if (out.size + IDX1_ENTRY_SIZE > out.capacity)
            append(w, out);
        uint32_t entry = w->index[i];
        write_chars(out, entry & INDEX_AUDIO_MARK ? "01wb" : "00dc");
        write_int(out, AVIIF_KEYFRAME);
        write_int(out, static_cast<int32_t>(offset));
        write_int(out, static_cast<int32_t>(entry_size(entry)));
        offset += uint32_t(chunk_span(entry));
    }
    append(w, out);
}

// ---------------------------------------------------------------------------
// OpenDML segments

// How many segments the header region can index: each adds a super-index
// entry per stream, and a movie of several segments also carries the super
// index headers and the "odml" list. Measured on the region as built.
int32_t segments_that_fit(rivl_writer *w)
{
    int streams = stream_count(w);
    int64_t junk = build_header_region(w); // one segment: no OpenDML parts
    int64_t room = HEADER_REGION_END - CHUNK_HEADER_SIZE - junk - ODML_LIST_SIZE - streams * INDEX_HEADER_SIZE;
    int64_t n = junk < 0 || room < 0 ? 0 : room / (SUPER_INDEX_ENTRY_SIZE * streams);
    return int32_t(std::min<int64_t>(n, SEGMENT_SLOTS));
}

// Appends the standard index ("ix00", "ix01") of one stream's chunks in
// segment s, its size word first.
void write_standard_index(rivl_writer *w, segment &s, int stream)
{
    int32_t entries = 0;
    for (int32_t i = s.first_entry; i < s.end_entry; ++i)
        entries += in_stream(w->index[i], stream);
    uint8_t storage[INDEX_BLOCK_SIZE];
    byte_buffer out = make_buffer(storage, sizeof storage);
    char code[5] = {'i', 'x', '0', char('0' + stream), 0};
    s.ix_offset[stream] = out_position(w->file);
    write_chars_bin(out, code, 4);
    write_int(out, int32_t(INDEX_HEADER_SIZE - CHUNK_HEADER_SIZE + STD_INDEX_ENTRY_SIZE * entries));
    write_short(out, 2);                      // wLongsPerEntry
    put_byte(out, 0);                         // bIndexSubType
    put_byte(out, 1);                         // bIndexType: AVI_INDEX_OF_CHUNKS
    write_int(out, entries);                  // nEntriesInUse
    write_chars_bin(out, chunk_code(stream), 4); // dwChunkId
    write_int(out, int32_t(uint64_t(s.movi_offset) & 0xffffffffu)); // qwBaseOffset
    write_int(out, int32_t(uint64_t(s.movi_offset) >> 32));
    write_int(out, 0);                        // dwReserved3
    int64_t offset = 4;                       // of the chunk, from the "movi" code
    int64_t length = 0;                       // frames, or audio bytes
    for (int32_t i = s.first_entry; i < s.end_entry; ++i) {
        uint32_t entry = w->index[i];
        if (in_stream(entry, stream)) {
            if (out.size + STD_INDEX_ENTRY_SIZE > out.capacity)
                append(w, out);
            write_int(out, int32_t(offset + CHUNK_HEADER_SIZE)); // dwOffset of the data; top bit clear: key frame
            write_int(out, int32_t(entry_size(entry)));          // dwSize
            length += stream == 0 ? 1 : entry_size(entry);
        }
        offset += chunk_span(entry);
    }
    append(w, out);
    s.ix_size[stream] = uint32_t(INDEX_HEADER_SIZE + STD_INDEX_ENTRY_SIZE * entries);
    s.duration[stream] = stream == 0 ? uint32_t(length) : audio_blocks(w, length);
}

// Ends the current segment: its standard indexes (when the movie has several
// segments) inside its movie list, the "idx1" index after the first one, then
// the movie list's size and, for a later segment, the RIFF size. The sizes are
// written only once what they cover has reached the file.
void end_segment(rivl_writer *w, bool standard_indexes)
{
    segment &s = w->segments[w->segment_count - 1];
    s.end_entry = w->index_count;
    if (standard_indexes)
        for (int stream = 0; stream < stream_count(w); ++stream)
            write_standard_index(w, s, stream);
    int64_t movi_end = out_position(w->file);
    if (w->segment_count == 1)
        write_idx1(w, s.end_entry);
    s.end = out_position(w->file);
    if (int error = out_flush(w->file)) {
        fail(w, error);
        return;
    }
    // After a cut-back the indexes lie over chunks given up; until the file
    // is cut to s.end, one "JUNK" chunk covers what is left of those.
    if (w->held_end - s.end >= CHUNK_HEADER_SIZE) {
        uint8_t junk[CHUNK_HEADER_SIZE];
        byte_buffer out = make_buffer(junk, sizeof junk);
        write_chars_bin(out, "JUNK", 4);
        write_int(out, int32_t(std::min<int64_t>(w->held_end - s.end - CHUNK_HEADER_SIZE, INT32_MAX - 1)));
        if (int error = out_write_at(w->file, s.end, junk, sizeof junk))
            fail(w, error);
    }
    write_word_at(w, w->movi_size_pos, movi_end - w->movi_size_pos - 4);
    if (w->segment_count > 1)
        write_word_at(w, s.riff_offset + 4, s.end - s.riff_offset - CHUNK_HEADER_SIZE);
}

// Starts a segment at the current end of the file: "RIFF" "AVIX" and its
// movie list.
void start_segment(rivl_writer *w)
{
    uint8_t storage[2 * LIST_HEADER_SIZE];
    byte_buffer out = make_buffer(storage, sizeof storage);
    w->riff_start = out_position(w->file);
    begin_chunk(out, "RIFF"); // its size is written when it ends
    write_chars_bin(out, "AVIX", 4);
    size_t movi = begin_list(out, "movi");
    append(w, out);
    segment &s = w->segments[w->segment_count++];
    s = segment{};
    s.riff_offset = w->riff_start;
    s.movi_offset = w->riff_start + int64_t(movi) + 4;
    s.first_entry = w->index_count;
    w->movi_size_pos = w->riff_start + int64_t(movi);
    w->end = s.movi_offset + 4;
}

// Ends the segment, writes the header region again with the super indexes
// of the ended segments and the counts so far (the first RIFF's size sits in
// it), and only then starts the next segment: a reader never finds a segment
// that the header does not index before it.
void switch_segment(rivl_writer *w)
{
    end_segment(w, true);
    if (!w->failed)
        refresh_header(w);
    if (!w->failed)
        start_segment(w);
}

// The header region with the counts so far, so that a movie killed before
// its close shows its length. The open segment's movie list and RIFF keep
// the size 0, by which readers scan them to the end of the file.
void refresh_header(rivl_writer *w)
{
    write_header_region(w);
    w->refreshed_at = w->end;
}

} // namespace

// Completes the movie: the last segment's indexes and sizes, then the header
// region with the final counts.
void complete(rivl_writer *w)
{
    end_segment(w, w->segment_count > 1);
    if (w->file.error == 0)
        write_header_region(w);
}

namespace {

int64_t audio_block_align(const rivl_writer *w)
{
    return std::max<int64_t>(uint16_t(w->audio_format.block_align), 1);
}

// The audio bytes carried over that make no whole block, completed with
// zero bytes, as the last audio chunk.
void finish_audio(rivl_writer *w)
{
    if (w->carried == 0)
        return;
    int64_t block_align = audio_block_align(w);
    std::memset(w->carry + w->carried, 0, size_t(block_align - w->carried));
    out_part block = {w->carry, size_t(block_align)};
    if (add_chunk(w, "01wb", &block, 1, block_align, INDEX_AUDIO_MARK))
        w->audio_bytes += block_align;
    w->carried = 0;
}

// A negative length or null data with a length above 0 is misuse; a chunk
// larger than readers take back is refused.
bool usable(rivl_writer *w, const void *data, int32_t length)
{
    if (w == nullptr || w->failed)
        return false;
    if (length < 0 || (length > 0 && data == nullptr))
        return fail(w, EINVAL);
    if (length > RIVL_MAX_FRAME_SIZE)
        return fail(w, EFBIG);
    return true;
}

bool size_accepted(int32_t width, int32_t height)
{
    return width >= 1 && height >= 1;
}

// Four characters at least, read no further than the fourth.
bool codec_accepted(const char *codec)
{
    return codec != nullptr && strnlen(codec, 4) == 4;
}

} // namespace

extern "C" {

RIVL_API rivl_writer *rivl_open(const char *path, int32_t width, int32_t height,
                                const char *codec, int32_t rate, const rivl_audio *audio)
{
    if (path == nullptr || !size_accepted(width, height) || !codec_accepted(codec) || rate < 1 ||
        (audio != nullptr && !audio_accepted(*audio))) {
        errno = EINVAL;
        return nullptr;
    }

    // Everything that can run short is had before the file is created, so a
    // failure leaves nothing behind.
    rivl_writer *w = static_cast<rivl_writer *>(std::calloc(1, sizeof(rivl_writer)));
    if (w == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    w->index_capacity = INDEX_STEP;
    w->index = static_cast<uint32_t *>(std::malloc(size_t(INDEX_STEP) * sizeof *w->index));
    w->stream_buffer = static_cast<uint8_t *>(std::malloc(STREAM_BUFFER_SIZE));
    if (w->index == nullptr || w->stream_buffer == nullptr) {
        release(w);
        errno = ENOMEM;
        return nullptr;
    }
    fill_video(w, width, height, codec, rate);
    if (audio != nullptr)
        fill_audio(w, *audio);
    w->segment_size = DEFAULT_SEGMENT_SIZE;
    w->refresh_pace = DEFAULT_REFRESH_PACE;
    w->max_segments = segments_that_fit(w);

    if (int reason = out_open(w->file, path, w->stream_buffer, STREAM_BUFFER_SIZE)) {
        release(w);
        errno = reason; // the caller can say why
        return nullptr;
    }
    // The provisional header region and the start of the movie list, written
    // with one write.
    segment &first = w->segments[w->segment_count++];
    first.movi_offset = HEADER_REGION_END + 8;
    w->movi_size_pos = HEADER_REGION_END + 4;
    w->end = HEADER_REGION_END + LIST_HEADER_SIZE;
    if (build_header_region(w) < 0)
        fail(w, EINVAL);
    append_block(w, w->header, sizeof w->header);
    uint8_t storage[LIST_HEADER_SIZE];
    byte_buffer movi = make_buffer(storage, sizeof storage);
    begin_list(movi, "movi");
    append(w, movi);
    if (int error = out_flush(w->file))
        fail(w, error);
    if (w->failed) { // no reader opens a file without its header: none is left
        int reason = w->error;
        // Failing already, the first reason is the one to give: the results
        // below change nothing of it. A file that was there is left empty
        // rather than with part of a header.
        int64_t size = -1;
        if (!w->file.created && out_disk_size(w->file, &size) == 0 && size > 0)
            out_truncate(w->file, 0);
        out_close(w->file);
        out_remove(w->file, path);
        release(w);
        errno = reason;
        return nullptr;
    }
    return w;
}

RIVL_API void rivl_add_frame(rivl_writer *writer, const void *data, int32_t length)
{
    out_part frame = {data, size_t(length)};
    if (usable(writer, data, length) && add_chunk(writer, "00dc", &frame, 1, length, 0))
        writer->video_stream_header.length += 1;
}

// Writes the whole sample blocks of the carried bytes and data as one chunk
// and carries the rest into the next call.
void rivl_add_audio(rivl_writer *writer, const void *data, int32_t length)
{
    if (!usable(writer, data, length))
        return;
    rivl_writer *w = writer;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    int64_t total = w->carried + int64_t(length);
    int64_t whole = total - total % audio_block_align(w);
    if (whole > 0) {
        size_t taken = size_t(whole - w->carried);
        out_part chunk[2] = {{w->carry, size_t(w->carried)}, {p, taken}};
        if (!add_chunk(w, "01wb", chunk, 2, whole, INDEX_AUDIO_MARK))
            return;
        w->audio_bytes += whole;
        w->carried = 0;
        p += taken;
        length -= int32_t(taken);
    }
    if (length > 0)
        std::memcpy(w->carry + w->carried, p, size_t(length));
    w->carried += length;
}

int rivl_error(const rivl_writer *writer)
{
    return writer == nullptr ? EINVAL : writer->error;
}

void rivl_set_framerate(rivl_writer *writer, float rate)
{
    if (writer == nullptr)
        return;
    if (!(rate > 0) || !std::isfinite(rate) || rate >= 2147483648.0f) {
        fail(writer, EINVAL);
        return;
    }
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
    if (writer == nullptr)
        return;
    if (codec_accepted(codec))
        set_codec(writer, codec);
    else
        fail(writer, EINVAL);
}

void rivl_set_size(rivl_writer *writer, int32_t width, int32_t height)
{
    if (writer == nullptr)
        return;
    if (size_accepted(width, height))
        set_frame_size(writer, width, height);
    else
        fail(writer, EINVAL);
}

// Closing order: a partial audio block completed with zero bytes; the chunks
// still buffered reach the file; then the last segment's indexes, each
// written whole after its size word; then the movie list's size (and an AVIX
// RIFF size); then the header region, in one write. A kill between any two
// steps leaves a file whose readers find only whole frames. After a failed
// write the cut-back (cutback.cpp) completes a movie of what reached the file.
RIVL_API int rivl_close(rivl_writer *w)
{
    if (w == nullptr)
        return -1;
    finish_audio(w);
    if (out_flush(w->file) == 0)
        complete(w);
    if (w->file.error != 0) {
        fail(w, w->file.error);
        cut_back(w);
    }
    if (int error = out_close(w->file)) // the file's last data may fail only here
        fail(w, error);
    bool failed = w->failed;
    int reason = w->error;
    release(w);
    if (!failed)
        return 0;
    errno = reason;
    return -1;
}

} // extern "C"
