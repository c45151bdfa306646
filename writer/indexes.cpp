// The indexes: "idx1" after the first segment's movie list, and, in a movie
// of several segments, the standard index of each stream in every segment and
// the super index in the header region that points at them. Each is written
// whole, its size word first.
#include "riff_buffer.h"

namespace {

constexpr size_t INDEX_BLOCK_SIZE = 4096; // index entries are appended in blocks of this size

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

} // namespace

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

int64_t index_bytes(const rivl_writer *w, int32_t s, int32_t k)
{
    if (s == 0)
        return CHUNK_HEADER_SIZE + IDX1_ENTRY_SIZE * int64_t(k);
    return stream_count(w) * INDEX_HEADER_SIZE + STD_INDEX_ENTRY_SIZE * int64_t(k - w->segments[s].first_entry);
}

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
