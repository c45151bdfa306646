// Taking up an existing movie where it lies to complete it (its indexes,
// its sizes and its header's fields).
#include "takeup.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "latched_output.h"

using namespace rivlet::detail;

namespace {

constexpr size_t BLOCK = 4096;

// A standard index chunk of one stream in one segment, once written.
struct written_index {
    int64_t offset = 0;
    uint32_t size = 0;     // with its 8-byte header
    uint32_t duration = 0; // frames, or sample blocks
};

int stream_of(const char code[4])
{
    return (code[0] - '0') * 10 + (code[1] - '0');
}

// The segment a chunk lies in: the last that starts before it.
size_t segment_of(const takeup_movie &m, int64_t offset)
{
    size_t s = 0;
    while (s + 1 < m.segments.size() && m.segments[s + 1].riff_offset < offset)
        ++s;
    return s;
}

// Appends the idx1 index of every chunk kept, from the first segment's movie list.
void append_idx1(rivl_writer *w, const takeup_movie &m, int64_t count)
{
    uint8_t storage[BLOCK];
    block_chunk out = begin_block_chunk(make_buffer(storage, sizeof storage), "idx1", 16 * count);
    for (int64_t i = 0; i < count; ++i) {
        takeup_chunk c = m.chunk(m.context, i);
        make_room(w, out, 16);
        write_chars_bin(out.block, c.code, 4);
        write_int(out.block, AVIIF_KEYFRAME);
        write_int(out.block, int32_t(c.offset - CHUNK_HEADER_SIZE - m.segments[0].movi_offset));
        write_int(out.block, int32_t(c.size));
    }
    end_block_chunk(w, out);
}

// Appends the standard index of one stream's chunks in segment s (chunks
// first..last of the kept ones).
written_index append_standard_index(rivl_writer *w, const takeup_movie &m, size_t s, int stream, int64_t first,
                                    int64_t last)
{
    int64_t entries = 0;
    char code[4] = {'0', '0', 'd', 'c'};
    int64_t blocks = 0;
    for (int64_t i = first; i < last; ++i) {
        takeup_chunk c = m.chunk(m.context, i);
        if (stream_of(c.code) == stream) {
            if (entries == 0)
                std::memcpy(code, c.code, 4);
            entries += 1;
            blocks += c.size;
        }
    }
    written_index ix;
    ix.offset = out_position(w->file);
    char ix_code[5] = {'i', 'x', char('0' + stream / 10), char('0' + stream % 10), 0};
    uint8_t storage[BLOCK];
    block_chunk out = begin_block_chunk(make_buffer(storage, sizeof storage), ix_code, 24 + 8 * entries);
    int64_t base = m.segments[s].movi_offset;
    write_short(out.block, 2); // wLongsPerEntry
    put_byte(out.block, 0);    // bIndexSubType
    put_byte(out.block, 1);    // bIndexType: AVI_INDEX_OF_CHUNKS
    write_int(out.block, int32_t(entries));
    write_chars_bin(out.block, code, 4);
    write_int(out.block, int32_t(uint64_t(base) & 0xffffffffu)); // qwBaseOffset
    write_int(out.block, int32_t(uint64_t(base) >> 32));
    write_int(out.block, 0);
    for (int64_t i = first; i < last; ++i) {
        takeup_chunk c = m.chunk(m.context, i);
        if (stream_of(c.code) != stream)
            continue;
        make_room(w, out, 8);
        write_int(out.block, int32_t(c.offset - base)); // dwOffset of the data
        write_int(out.block, int32_t(c.size));
    }
    end_block_chunk(w, out);
    ix.size = uint32_t(CHUNK_HEADER_SIZE + 24 + 8 * entries);
    const takeup_stream &st = m.streams[size_t(stream)];
    ix.duration = st.video ? uint32_t(entries) : uint32_t(blocks / std::max<uint32_t>(st.block_align, 1));
    return ix;
}

void write_at(rivl_writer *w, int64_t offset, const uint8_t *data, size_t length)
{
    if (failed(w))
        return;
    if (int error = out_write_at(w->file, offset, data, length))
        fail(w, error);
}

// The "indx" chunk of a stream in the room its header holds: its entries,
// zero bytes after them.
void write_super_index_at(rivl_writer *w, const takeup_stream &st, const char *code,
                          const std::vector<written_index> &entries)
{
    std::vector<uint8_t> storage(size_t(CHUNK_HEADER_SIZE) + st.indx_room);
    byte_buffer out = make_buffer(storage.data(), storage.size());
    write_chars_bin(out, "indx", 4);
    write_int(out, int32_t(st.indx_room));
    write_short(out, 4); // wLongsPerEntry
    put_byte(out, 0);    // bIndexSubType
    put_byte(out, 0);    // bIndexType: AVI_INDEX_OF_INDEXES
    write_int(out, int32_t(entries.size()));
    write_chars_bin(out, code, 4);
    for (int i = 0; i < 3; ++i)
        write_int(out, 0);
    for (const written_index &e : entries) {
        write_int(out, int32_t(uint64_t(e.offset) & 0xffffffffu));
        write_int(out, int32_t(uint64_t(e.offset) >> 32));
        write_int(out, int32_t(e.size));
        write_int(out, int32_t(e.duration));
    }
    while (out.size < storage.size())
        put_byte(out, 0);
    write_at(w, st.indx_offset, storage.data(), storage.size());
}

void write_word(rivl_writer *w, int64_t offset, uint32_t value)
{
    if (offset >= 0 && !failed(w))
        write_word_at(w, offset, int64_t(value));
}

uint32_t read_word(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void patch_word(std::vector<uint8_t> &out, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[at + size_t(i)] = uint8_t(value >> (8 * i));
}

// The counts that go into the header.
struct header_counts {
    uint32_t first_segment_frames;
    uint32_t frames;               // of every segment
    uint32_t flags;                // avih dwFlags
    std::vector<uint32_t> lengths; // each stream's strh dwLength
};

// The header region built again from the file's: its chunks copied in
// order, but each stream's "indx" (or the JUNK that held room for one)
// replaced by a super index of the entries given, the counts set, and one
// JUNK chunk filling the rest. False when it does not fit.
bool rebuild_region(const takeup_movie &m, const std::vector<std::vector<written_index>> &standard,
                    const std::vector<std::array<char, 4>> &codes, const header_counts &counts,
                    std::vector<uint8_t> *region)
{
    const std::vector<uint8_t> &r = m.header_region;
    const size_t size = r.size();
    if (size < 24 || std::memcmp(r.data(), "RIFF", 4) != 0)
        return false;
    std::vector<uint8_t> &o = *region;
    o.assign(size, 0);
    byte_buffer b = make_buffer(o.data(), size);
    write_chars_bin(b, r.data(), 12);
    // A chunk of r copied whole (with its pad byte); where it went.
    auto copy = [&](size_t at, size_t end) {
        size_t to = b.size;
        write_chars_bin(b, r.data() + at, int32_t(end - at));
        return to;
    };
    auto end_of = [&](size_t at, size_t limit) {
        uint32_t n = read_word(r.data() + at + 4);
        size_t end = at + 8 + size_t(n) + (n & 1);
        return end <= limit ? end : size_t(0);
    };
    size_t stream = 0;
    for (size_t at = 12; at + 8 <= size;) {
        size_t end = end_of(at, size);
        if (end == 0)
            return false;
        const uint8_t *c = r.data() + at;
        if (std::memcmp(c, "LIST", 4) == 0 && std::memcmp(c + 8, "hdrl", 4) == 0) {
            size_t hdrl = begin_list(b, "hdrl");
            for (size_t in = at + 12; in + 8 <= end;) {
                size_t next = end_of(in, end);
                if (next == 0)
                    return false;
                const uint8_t *h = r.data() + in;
                if (std::memcmp(h, "avih", 4) == 0 && next - in >= 8 + 20) {
                    size_t to = copy(in, next);
                    if (!b.overflow) {
                        patch_word(o, to + 8 + 4 * AVIH_FLAGS, counts.flags);
                        patch_word(o, to + 8 + 4 * AVIH_TOTAL_FRAMES, counts.first_segment_frames);
                    }
                } else if (std::memcmp(h, "LIST", 4) == 0 && std::memcmp(h + 8, "strl", 4) == 0) {
                    size_t strl = begin_list(b, "strl");
                    for (size_t k = in + 12; k + 8 <= next;) {
                        size_t after = end_of(k, next);
                        if (after == 0)
                            return false;
                        const uint8_t *x = r.data() + k;
                        if (std::memcmp(x, "strh", 4) == 0 && after - k >= 8 + 36) {
                            size_t to = copy(k, after);
                            if (!b.overflow && stream < counts.lengths.size())
                                patch_word(o, to + 8 + 32, counts.lengths[stream]);
                        } else if (std::memcmp(x, "strf", 4) == 0) {
                            copy(k, after);
                            if (stream < standard.size() && !standard[stream].empty()) {
                                size_t indx = begin_chunk(b, "indx");
                                write_short(b, 4); // wLongsPerEntry
                                put_byte(b, 0);    // bIndexSubType
                                put_byte(b, 0);    // bIndexType: AVI_INDEX_OF_INDEXES
                                write_int(b, int32_t(standard[stream].size()));
                                write_chars_bin(b, codes[stream].data(), 4);
                                for (int i = 0; i < 3; ++i)
                                    write_int(b, 0);
                                for (const written_index &e : standard[stream]) {
                                    write_int(b, int32_t(uint64_t(e.offset) & 0xffffffffu));
                                    write_int(b, int32_t(uint64_t(e.offset) >> 32));
                                    write_int(b, int32_t(e.size));
                                    write_int(b, int32_t(e.duration));
                                }
                                end_chunk(b, indx);
                            }
                        } else if (std::memcmp(x, "indx", 4) != 0 && std::memcmp(x, "JUNK", 4) != 0) {
                            copy(k, after);
                        }
                        k = after;
                    }
                    end_chunk(b, strl);
                    stream += 1;
                } else if (std::memcmp(h, "LIST", 4) == 0 && std::memcmp(h + 8, "odml", 4) == 0) {
                    size_t to = copy(in, next);
                    if (!b.overflow && next - in >= 12 + 12 && std::memcmp(h + 12, "dmlh", 4) == 0)
                        patch_word(o, to + 12 + 8, counts.frames);
                } else if (std::memcmp(h, "JUNK", 4) != 0) {
                    copy(in, next);
                }
                in = next;
            }
            end_chunk(b, hdrl);
        } else if (std::memcmp(c, "JUNK", 4) != 0) {
            copy(at, end);
        }
        at = end;
    }
    if (b.overflow || b.size + CHUNK_HEADER_SIZE > size)
        return false;
    size_t junk = begin_chunk(b, "JUNK");
    while (b.size < size)
        put_byte(b, 0);
    end_chunk(b, junk);
    return true;
}

} // namespace

takeup_result rivl_complete_in_place(const char *path, const takeup_movie &m, int *error)
{
    const size_t segments = m.segments.size();
    if (segments == 0) {
        *error = EINVAL;
        return takeup_result::failed;
    }
    // Where the chunks of each segment begin among those kept, and each
    // stream's counts.
    std::vector<int64_t> first(segments + 1, m.chunk_count);
    std::vector<int64_t> frames(m.streams.size(), 0), bytes(m.streams.size(), 0);
    int64_t first_segment_frames = 0;
    size_t next = 0; // the next segment whose first chunk is still to be found
    for (int64_t i = 0; i < m.chunk_count; ++i) {
        takeup_chunk c = m.chunk(m.context, i);
        size_t s = segment_of(m, c.offset);
        while (next <= s)
            first[next++] = i;
        int stream = stream_of(c.code);
        frames[size_t(stream)] += 1;
        bytes[size_t(stream)] += c.size;
        first_segment_frames += s == 0 && m.streams[size_t(stream)].video;
    }
    // Each stream's chunk code and the header's counts.
    std::vector<std::array<char, 4>> codes(m.streams.size());
    header_counts counts;
    counts.first_segment_frames = uint32_t(first_segment_frames);
    counts.frames = 0;
    counts.flags = m.avih_flags | uint32_t(AVIF_HASINDEX);
    for (size_t st = 0; st < m.streams.size(); ++st) {
        const takeup_stream &s = m.streams[st];
        codes[st] = {char('0' + st / 10), char('0' + st % 10), s.video ? 'd' : 'w', s.video ? 'c' : 'b'};
        counts.lengths.push_back(s.video ? uint32_t(frames[st])
                                         : uint32_t(bytes[st] / std::max<uint32_t>(s.block_align, 1)));
        counts.frames += s.video ? uint32_t(frames[st]) : 0;
    }
    for (int64_t i = m.chunk_count - 1; i >= 0; --i) {
        takeup_chunk c = m.chunk(m.context, i);
        std::memcpy(codes[size_t(stream_of(c.code))].data(), c.code, 4);
    }
    // Room for the super indexes: where they are, or in the header rebuilt.
    bool rebuild = false;
    if (segments > 1)
        for (size_t st = 0; st < m.streams.size(); ++st)
            if (frames[st] > 0 &&
                (m.streams[st].indx_offset < 0 || int64_t(m.streams[st].indx_room) < 24 + 16 * int64_t(segments)))
                rebuild = true;
    std::vector<uint8_t> region;
    if (rebuild) {
        std::vector<std::vector<written_index>> room(m.streams.size());
        for (size_t st = 0; st < m.streams.size(); ++st)
            if (frames[st] > 0)
                room[st].resize(segments);
        if (!rebuild_region(m, room, codes, counts, &region))
            return takeup_result::no_room;
    }

    // The writer's record over the file as it is, appending at the end of
    // the chunks kept.
    rivl_writer *w = static_cast<rivl_writer *>(std::calloc(1, sizeof(rivl_writer)));
    uint8_t *buffer = static_cast<uint8_t *>(std::malloc(STREAM_BUFFER_SIZE));
    if (w == nullptr || buffer == nullptr) {
        std::free(w);
        std::free(buffer);
        *error = ENOMEM;
        return takeup_result::failed;
    }
    w->stream_buffer = buffer;
    if (int reason = out_open_existing(w->file, path, buffer, STREAM_BUFFER_SIZE, &w->error)) {
        std::free(buffer);
        std::free(w);
        *error = reason;
        return takeup_result::failed;
    }
    int64_t disk = w->file.written;
    const bool after_old = segments == 1 && m.old_idx1 >= m.end && m.old_idx1_end <= disk;
    out_rewind(w->file, after_old ? m.old_idx1_end : m.end);

    // The indexes, after the last chunk kept.
    std::vector<std::vector<written_index>> standard(m.streams.size());
    if (segments == 1) {
        append_idx1(w, m, m.chunk_count);
    } else {
        for (size_t s = 0; s < segments; ++s)
            for (size_t st = 0; st < m.streams.size(); ++st)
                if (frames[st] > 0)
                    standard[st].push_back(append_standard_index(w, m, s, int(st), first[s], first[s + 1]));
    }
    int64_t end = out_position(w->file);
    if (int reason = out_flush(w->file))
        fail(w, reason);
    // What is left past the end, until the cut, is one "JUNK" chunk.
    if (disk - end >= CHUNK_HEADER_SIZE && !failed(w)) {
        uint8_t junk[CHUNK_HEADER_SIZE];
        byte_buffer out = make_buffer(junk, sizeof junk);
        write_chars_bin(out, "JUNK", 4);
        write_int(out, int32_t(std::min<int64_t>(disk - end - CHUNK_HEADER_SIZE, INT32_MAX - 1)));
        write_at(w, end, junk, sizeof junk);
    }
    for (const takeup_movie::junk &j : m.given_up) {
        if (j.offset >= m.end)
            continue;
        uint8_t junk[CHUNK_HEADER_SIZE];
        byte_buffer out = make_buffer(junk, sizeof junk);
        write_chars_bin(out, "JUNK", 4);
        write_int(out, int32_t(std::max<int64_t>(j.size, 0)));
        write_at(w, j.offset, junk, j.size < 0 ? 4 : sizeof junk);
    }
    // The sizes, once what they cover is in the file.
    const takeup_segment &last = m.segments.back();
    int64_t movi_end = segments > 1 ? end : after_old ? m.old_idx1 : m.end;
    write_word(w, last.movi_offset - 4, uint32_t(movi_end - last.movi_offset));
    write_word(w, last.riff_offset + 4, uint32_t(end - last.riff_offset - CHUNK_HEADER_SIZE));
    if (after_old)
        write_at(w, m.old_idx1, reinterpret_cast<const uint8_t *>("JUNK"), 4);
    // The header's fields, or the header rebuilt with them in one write.
    if (rebuild) {
        if (rebuild_region(m, standard, codes, counts, &region))
            write_at(w, 0, region.data(), region.size());
        else
            fail(w, EINVAL);
    } else {
        for (size_t st = 0; st < m.streams.size(); ++st) {
            const takeup_stream &s = m.streams[st];
            if (segments > 1 && frames[st] > 0)
                write_super_index_at(w, s, codes[st].data(), standard[st]);
            write_word(w, s.length_offset, counts.lengths[st]);
        }
        write_word(w, m.dmlh_offset, counts.frames);
        if (m.avih_offset >= 0) {
            write_word(w, m.avih_offset + 4 * AVIH_TOTAL_FRAMES, counts.first_segment_frames);
            write_word(w, m.avih_offset + 4 * AVIH_FLAGS, counts.flags);
        }
    }
    if (!failed(w) && disk > end)
        if (int reason = out_truncate(w->file, end))
            fail(w, reason);
    if (int reason = out_close(w->file))
        fail(w, reason);
    const bool broken = failed(w);
    *error = w->error;
    std::free(buffer);
    std::free(w);
    return broken ? takeup_result::failed : takeup_result::done;
}
