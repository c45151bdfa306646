// Runs of chunks from another file: split where a segment ends, placed on
// the source's block offsets behind a "JUNK" chunk when long enough, their
// bytes handed to the output file's range copy.
#include "chunk_run.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "latched_output.h"

namespace rivlet::detail {

namespace {

// The bytes of the "JUNK" chunk that puts a chunk appended at position on
// the offset source has in its block: 0 where it lies so already, else at
// least a chunk header.
int64_t filler_for(int64_t position, int64_t source)
{
    int64_t d = ((source - position) % SHARE_BLOCK + SHARE_BLOCK) % SHARE_BLOCK;
    return d == 0 ? 0 : d >= CHUNK_HEADER_SIZE ? d : d + SHARE_BLOCK;
}

// How many of the entries from first fit the current segment after lead
// bytes, and their bytes: at least one in a segment that holds no chunk.
int32_t fitting(const rivl_writer *w, const uint32_t *entries, int32_t first, int32_t count, int64_t lead,
                int64_t *bytes)
{
    const segment &s = w->segments[w->segment_count - 1];
    const int64_t room = s.riff_offset + w->segment_size - out_position(w->file) - lead;
    bool empty = w->index_count == s.first_entry;
    int32_t j = first;
    *bytes = 0;
    for (; j < count; ++j) {
        int64_t span = chunk_span(entries[j]);
        if (*bytes + span > room && !(empty && j == first))
            break;
        *bytes += span;
    }
    return j;
}

// Adds entries first..end as index entries, the first after filler bytes.
void take_entries(rivl_writer *w, const uint32_t *entries, int32_t first, int32_t end, int64_t filler)
{
    for (int32_t i = first; i < end; ++i) {
        uint32_t entry = entries[i];
        if (w->filler != nullptr)
            w->filler[w->index_count] = uint16_t(i == first ? filler : 0);
        w->index[w->index_count++] = entry;
        if (in_stream(entry, 0))
            w->video_stream_header.length += 1;
        else
            w->audio_bytes += entry_size(entry);
    }
}

// The filler array, made at the first run that needs one.
bool have_filler(rivl_writer *w)
{
    if (w->filler != nullptr)
        return true;
    w->filler = static_cast<uint16_t *>(std::calloc(size_t(w->index_capacity), sizeof *w->filler));
    return w->filler != nullptr || fail(w, ENOMEM);
}

} // namespace

void set_video_db(rivl_writer *w, bool db)
{
    if (w != nullptr)
        w->video_db = db;
}

bool add_chunk_run(rivl_writer *w, intptr_t source, int64_t offset, const uint32_t *entries, int32_t count)
{
    if (w == nullptr || failed(w))
        return false;
    if (w->taken_up != nullptr || count < 0 || (count > 0 && entries == nullptr) || offset < 0)
        return fail(w, EINVAL);
    int32_t i = 0;
    while (i < count && !failed(w)) {
        // A run long enough goes behind its filler; one too short, or
        // shortened by the segment's end, is copied where it falls.
        int64_t filler = filler_for(out_position(w->file), offset);
        int64_t bytes = 0;
        int32_t end = fitting(w, entries, i, count, filler, &bytes);
        if (bytes < RUN_SHARE_SIZE) {
            filler = 0;
            end = fitting(w, entries, i, count, 0, &bytes);
        }
        if (end == i) { // the segment is full
            if (w->segment_count >= w->max_segments)
                return fail(w, EFBIG);
            switch_segment(w);
            continue;
        }
        if (!room_for_entries(w, end - i) || (filler > 0 && !have_filler(w)))
            return false;
        take_entries(w, entries, i, end, filler);
        if (filler > 0) {
            uint8_t junk[SHARE_BLOCK + CHUNK_HEADER_SIZE] = {};
            byte_buffer out = make_buffer(junk, sizeof junk);
            write_chars_bin(out, "JUNK", 4);
            write_int(out, int32_t(filler - CHUNK_HEADER_SIZE));
            append_block(w, junk, size_t(filler));
        }
        if (out_append_from(w->file, source, offset, bytes) == 0 && refresh_due(w))
            refresh_header(w);
        offset += bytes;
        i = end;
    }
    return !failed(w);
}

} // namespace rivlet::detail
