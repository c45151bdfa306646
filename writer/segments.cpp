// OpenDML segments and the chunks in their movie lists: appending a chunk
// (and switching to a new segment when the current one is full), the audio
// bytes carried over to make whole sample blocks, and ending a segment with
// its indexes and sizes.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "latched_output.h"

namespace rivlet::detail {

int64_t chunks_end(const rivl_writer *w, int32_t s, int32_t k)
{
    int64_t end = w->segments[s].movi_offset + 4;
    for (int32_t i = w->segments[s].first_entry; i < k; ++i)
        end += entry_span(w, i);
    return end;
}

// Starts a segment at the current end of the file: its RIFF header (for the
// first, the header region, which holds it) and its movie list. Before a
// later segment's RIFF, the header region is written again with the super
// indexes of the ended segments, the "odml" list and the counts so far (the
// first RIFF's size sits in it): a reader never finds a segment that the
// header does not index before it, and a movie killed in the new segment
// has a header that indexes the ended ones.
void start_segment(rivl_writer *w)
{
    segment &s = w->segments[w->segment_count++];
    s = segment{};
    s.riff_offset = out_position(w->file);
    s.first_entry = w->index_count;
    int64_t lists = s.riff_offset; // where the block with the movie list goes
    uint8_t storage[2 * LIST_HEADER_SIZE];
    byte_buffer out = make_buffer(storage, sizeof storage);
    if (w->segment_count == 1) {
        if (build_header_region(w) < 0)
            fail(w, EINVAL);
        append_block(w, w->header, sizeof w->header);
        lists += sizeof w->header;
    } else {
        refresh_header(w); // counting the new segment, which holds no chunk yet
        if (failed(w)) {   // never started: the movie ends with the segment before
            --w->segment_count;
            return;
        }
        begin_chunk(out, "RIFF"); // its size is written when it ends
        write_chars_bin(out, "AVIX", 4);
    }
    size_t movi = begin_list(out, "movi");
    s.movi_offset = lists + int64_t(movi) + 4;
    append(w, out);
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
    if (out_flush(w->file) != 0)
        return;
    // After a cut-back the indexes lie over chunks given up; until the file
    // is cut to s.end, one "JUNK" chunk covers what is left of those.
    if (w->held_end - s.end >= CHUNK_HEADER_SIZE) {
        uint8_t junk[CHUNK_HEADER_SIZE];
        byte_buffer out = make_buffer(junk, sizeof junk);
        write_chars_bin(out, "JUNK", 4);
        write_int(out, int32_t(std::min<int64_t>(w->held_end - s.end - CHUNK_HEADER_SIZE, INT32_MAX - 1)));
        out_write_at(w->file, s.end, junk, sizeof junk);
    }
    write_word_at(w, s.movi_offset - 4, movi_end - s.movi_offset);
    if (w->segment_count > 1)
        write_word_at(w, s.riff_offset + 4, s.end - s.riff_offset - CHUNK_HEADER_SIZE);
}

// Ends the segment and starts the next one, which writes the header region
// first.
void switch_segment(rivl_writer *w)
{
    end_segment(w, true);
    if (!failed(w))
        start_segment(w);
}

// A refresh is due once refresh_interval of wall time has passed since the
// last one, or inside the first segment once refresh_pace bytes of chunks
// have followed it.
bool refresh_due(const rivl_writer *w)
{
    if (w->segment_count == 1 && w->refresh_pace > 0 && out_position(w->file) - w->refreshed_at >= w->refresh_pace)
        return true;
    return w->refresh_interval > 0 && clock_now() - w->refreshed_time >= w->refresh_interval;
}

bool room_for_entries(rivl_writer *w, int32_t n)
{
    if (w->index_count + n < w->index_capacity)
        return true;
    if (n > INT32_MAX - INDEX_STEP || w->index_count > INT32_MAX - INDEX_STEP - n) // as many as an index counts
        return fail(w, EFBIG);
    int32_t capacity = std::max(w->index_capacity + INDEX_STEP, w->index_count + n + 1);
    void *grown = std::realloc(w->index, size_t(capacity) * sizeof *w->index);
    if (grown == nullptr)
        return fail(w, ENOMEM);
    w->index = static_cast<uint32_t *>(grown);
    if (w->filler != nullptr) {
        void *more = std::realloc(w->filler, size_t(capacity) * sizeof *w->filler);
        if (more == nullptr)
            return fail(w, ENOMEM); // the index stays as large: its capacity still holds for both
        w->filler = static_cast<uint16_t *>(more);
    }
    w->index_capacity = capacity;
    return true;
}

// Appends one chunk of length bytes, given in parts, and its index entry, as
// one whole append, and counts it in its stream's length. A video chunk is padded to a multiple of four, its size
// word counting the padding; an audio chunk's size word is its length, and an
// odd length is followed by one zero byte. A failure drops this chunk and
// every later one, so the file stays a valid movie of what came before.
// Returns false when the chunk was dropped.
bool add_chunk(rivl_writer *w, const char *fcc, const out_part *data, int parts, int64_t length, uint32_t mark)
{
    if (failed(w))
        return false;
    int64_t padded = mark == 0 ? length + (4 - length % 4) % 4 : length;
    if (padded > int64_t(~INDEX_AUDIO_MARK)) // the size word's top bit is the index's marker
        return fail(w, EFBIG);
    uint32_t size = uint32_t(padded);
    uint32_t entry = size | mark;
    int64_t span = chunk_span(entry);
    const segment &current = w->segments[w->segment_count - 1];
    if (out_position(w->file) + span - current.riff_offset > w->segment_size && w->index_count > current.first_entry) {
        if (w->segment_count >= w->max_segments)
            return fail(w, EFBIG);
        switch_segment(w);
        if (failed(w))
            return false;
    }
    if (!room_for_entries(w, 1))
        return false;
    if (w->filler != nullptr)
        w->filler[w->index_count] = 0;
    w->index[w->index_count++] = entry;
    if (mark == 0)
        w->video_stream_header.length += 1;
    else
        w->audio_bytes += length;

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
    if (out_append_parts(w->file, all, n) == 0 && refresh_due(w)) // with the counts that include this chunk
        refresh_header(w);
    return true;
}

// Completes the movie: the last segment's indexes and sizes, then the header
// region with the final counts.
void complete(rivl_writer *w)
{
    end_segment(w, w->segment_count > 1);
    if (!failed(w))
        write_header_region(w);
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
    add_chunk(w, "01wb", &block, 1, block_align, INDEX_AUDIO_MARK);
    w->carried = 0;
}

// Writes the whole sample blocks of the carried bytes and data as one chunk
// and carries the rest into the next call.
void add_audio(rivl_writer *w, const void *data, int32_t length)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    int64_t total = w->carried + int64_t(length);
    int64_t whole = total - total % audio_block_align(w);
    if (whole > 0) {
        size_t taken = size_t(whole - w->carried);
        out_part chunk[2] = {{w->carry, size_t(w->carried)}, {p, taken}};
        if (!add_chunk(w, "01wb", chunk, 2, whole, INDEX_AUDIO_MARK))
            return;
        w->carried = 0;
        p += taken;
        length -= int32_t(taken);
    }
    if (length > 0)
        std::memcpy(w->carry + w->carried, p, size_t(length));
    w->carried += length;
}

} // namespace rivlet::detail
