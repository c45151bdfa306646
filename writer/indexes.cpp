// The indexes: "idx1" after the first segment's movie list, and, in a movie
// of several segments, the standard index of each stream in every segment and
// the super index in the header region that points at them. Each is written
// whole, its size word first.
#include "latched_output.h"

namespace rivlet::detail {

namespace {

constexpr size_t INDEX_BLOCK_SIZE = 4096; // index entries are appended in blocks of this size

const char *chunk_code(const rivl_writer *w, int stream)
{
    return stream == 0 ? video_code(w) : "01wb";
}

// The segments that have ended and have their standard indexes: all of them
// once the movie is complete, all but the open one while it is written.
int32_t indexed_segments(const rivl_writer *w)
{
    int32_t n = w->segment_count;
    return n > 0 && w->segments[n - 1].end == 0 ? n - 1 : n;
}

// The "indx" chunk of a stream with the first entries segments, each
// pointing at that segment's standard index.
void put_super_index(byte_buffer &out, const rivl_writer *w, int stream, int32_t entries)
{
    size_t indx = begin_chunk(out, "indx");
    write_short(out, 4);                            // wLongsPerEntry
    put_byte(out, 0);                               // bIndexSubType
    put_byte(out, 0);                               // bIndexType: AVI_INDEX_OF_INDEXES
    write_int(out, entries);                        // nEntriesInUse
    write_chars_bin(out, chunk_code(w, stream), 4); // dwChunkId
    for (int i = 0; i < 3; ++i)
        write_int(out, 0); // dwReserved
    for (int32_t i = 0; i < entries; ++i) {
        const segment &s = w->segments[i];
        write_int(out, int32_t(uint64_t(s.ix_offset[stream]) & 0xffffffffu)); // qwOffset
        write_int(out, int32_t(uint64_t(s.ix_offset[stream]) >> 32));
        write_int(out, int32_t(s.ix_size[stream]));  // dwSize
        write_int(out, int32_t(s.duration[stream])); // dwDuration
    }
    end_chunk(out, indx);
}

// An empty frame (a held one, a gap) holds no picture to start from: it is
// no key frame, so that a seek into a gap lands on the picture before it.
// Every other chunk is one.
bool key_frame(uint32_t entry)
{
    return entry != 0; // a video entry of size 0; audio entries carry their mark
}

void put_idx1_entry(byte_buffer &out, const rivl_writer *w, uint32_t entry, uint32_t offset)
{
    write_chars(out, entry & INDEX_AUDIO_MARK ? "01wb" : video_code(w));
    write_int(out, key_frame(entry) ? AVIIF_KEYFRAME : 0);
    write_int(out, static_cast<int32_t>(offset));
    write_int(out, static_cast<int32_t>(entry_size(entry)));
}

// The fields of a standard index before its entries.
void put_standard_index_fields(byte_buffer &out, const rivl_writer *w, const segment &s, int stream, int32_t entries)
{
    write_short(out, 2);                                            // wLongsPerEntry
    put_byte(out, 0);                                               // bIndexSubType
    put_byte(out, 1);                                               // bIndexType: AVI_INDEX_OF_CHUNKS
    write_int(out, entries);                                        // nEntriesInUse
    write_chars_bin(out, chunk_code(w, stream), 4);                 // dwChunkId
    write_int(out, int32_t(uint64_t(s.movi_offset) & 0xffffffffu)); // qwBaseOffset
    write_int(out, int32_t(uint64_t(s.movi_offset) >> 32));
    write_int(out, 0); // dwReserved3
}

// offset: of the chunk, from the "movi" code.
void put_standard_index_entry(byte_buffer &out, int64_t offset, uint32_t entry)
{
    write_int(out, int32_t(offset + CHUNK_HEADER_SIZE)); // dwOffset of the data
    uint32_t delta = key_frame(entry) ? 0 : DELTA_FRAME_MARK;
    write_int(out, int32_t(entry_size(entry) | delta)); // dwSize; its top bit set: no key frame
}

// The bytes of the index parts, counted by the code that writes them.
struct index_sizes {
    int64_t idx1_entry;
    int64_t standard_fields;
    int64_t standard_entry;
};

index_sizes counted_sizes()
{
    byte_buffer idx1 = make_counter(), fields = make_counter(), entry = make_counter();
    put_idx1_entry(idx1, nullptr, 0, 0); // the codes are of one length
    put_standard_index_fields(fields, nullptr, segment{}, 0, 0);
    put_standard_index_entry(entry, 0, 0);
    return {int64_t(idx1.size), int64_t(fields.size), int64_t(entry.size)};
}

} // namespace

void write_super_index(byte_buffer &out, const rivl_writer *w, int stream)
{
    if (w->segment_count > 1)
        put_super_index(out, w, stream, indexed_segments(w));
}

int64_t super_index_bytes(const rivl_writer *w, int32_t entries)
{
    byte_buffer out = make_counter();
    put_super_index(out, w, 0, entries);
    return int64_t(out.size);
}

int64_t index_bytes(const rivl_writer *w, int32_t s, int32_t k)
{
    index_sizes size = counted_sizes();
    if (s == 0)
        return CHUNK_HEADER_SIZE + size.idx1_entry * k;
    return stream_count(w) * (CHUNK_HEADER_SIZE + size.standard_fields) +
           size.standard_entry * int64_t(k - w->segments[s].first_entry);
}

// Appends the "idx1" index of the first count chunks, its size word first.
void write_idx1(rivl_writer *w, int32_t count)
{
    int64_t entry_bytes = counted_sizes().idx1_entry;
    uint8_t storage[INDEX_BLOCK_SIZE];
    block_chunk out = begin_block_chunk(make_buffer(storage, sizeof storage), "idx1", entry_bytes * count);
    uint32_t offset = 4; // counted from the "movi" code
    for (int32_t i = 0; i < count; ++i) {
        make_room(w, out, size_t(entry_bytes));
        offset += uint32_t(filler_before(w, i));
        put_idx1_entry(out.block, w, w->index[i], offset);
        offset += uint32_t(chunk_span(w->index[i]));
    }
    end_block_chunk(w, out);
}

// Appends the standard index ("ix00", "ix01") of one stream's chunks in
// segment s, its size word first.
void write_standard_index(rivl_writer *w, segment &s, int stream)
{
    int32_t entries = 0;
    for (int32_t i = s.first_entry; i < s.end_entry; ++i)
        entries += in_stream(w->index[i], stream);
    index_sizes size = counted_sizes();
    int64_t chunk_size = size.standard_fields + size.standard_entry * entries;
    uint8_t storage[INDEX_BLOCK_SIZE];
    char code[5] = {'i', 'x', '0', char('0' + stream), 0};
    s.ix_offset[stream] = out_position(w->file);
    block_chunk out = begin_block_chunk(make_buffer(storage, sizeof storage), code, chunk_size);
    put_standard_index_fields(out.block, w, s, stream, entries);
    int64_t offset = 4; // of the chunk, from the "movi" code
    int64_t length = 0; // frames, or audio bytes
    for (int32_t i = s.first_entry; i < s.end_entry; ++i) {
        uint32_t entry = w->index[i];
        offset += filler_before(w, i);
        if (in_stream(entry, stream)) {
            make_room(w, out, size_t(size.standard_entry));
            put_standard_index_entry(out.block, offset, entry);
            length += stream == 0 ? 1 : entry_size(entry);
        }
        offset += chunk_span(entry);
    }
    end_block_chunk(w, out);
    s.ix_size[stream] = uint32_t(CHUNK_HEADER_SIZE + chunk_size);
    s.duration[stream] = stream == 0 ? uint32_t(length) : audio_blocks(w, length);
}

} // namespace rivlet::detail
