// Taking up an existing movie where it lies to complete it (its indexes,
// its sizes and its header's fields).
#include "takeup.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "latched_output.h"

#ifdef _WIN32
#  include <windows.h>
#else
#  include <sys/stat.h>

#  include "syscalls.h"
#endif

namespace rivlet::detail {

// A movie taken up: the writer's output over its file, the chunks it holds
// (those kept, then those added, each with its offset), and its segments.
struct takeup_writer {
    rivl_writer *w = nullptr;
    uint8_t *buffer = nullptr;
    takeup_movie m; // as given, its chunks copied into chunks
    std::vector<takeup_chunk> chunks;
    size_t open_segment = 0; // the first segment whose sizes are written again (the old last one)
    int64_t disk = 0;        // the file's size when taken up
    bool after_old = false;  // a repair's index goes after the old idx1
    bool appending = false;  // new chunks go at m.append_at
    int64_t movi_end = 0;    // one segment: where its movie list ends
    int64_t index_at = 0;    // where the indexes go
    int64_t segment_size = DEFAULT_SEGMENT_SIZE;
    size_t taken_up = 0; // the chunks of the movie as it was taken up
    // A write failed, rather than a chunk or a setting being refused: the
    // chunks added are then not all in the file.
    bool output_failed = false;
};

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
void append_idx1(rivl_writer *w, const takeup_writer &t, int64_t count)
{
    const takeup_movie &m = t.m;
    uint8_t storage[BLOCK];
    block_chunk out = begin_block_chunk(make_buffer(storage, sizeof storage), "idx1", 16 * count);
    for (int64_t i = 0; i < count; ++i) {
        const takeup_chunk &c = t.chunks[size_t(i)];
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
written_index append_standard_index(rivl_writer *w, const takeup_writer &t, size_t s, int stream, int64_t first,
                                    int64_t last)
{
    const takeup_movie &m = t.m;
    int64_t entries = 0;
    char code[4] = {'0', '0', 'd', 'c'};
    int64_t blocks = 0;
    for (int64_t i = first; i < last; ++i) {
        const takeup_chunk &c = t.chunks[size_t(i)];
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
        const takeup_chunk &c = t.chunks[size_t(i)];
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
    bool odml = false;             // several segments: the header has an "odml" list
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
    bool has_odml = false;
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
                    has_odml = true;
                    if (!b.overflow && next - in >= 12 + 12 && std::memcmp(h + 12, "dmlh", 4) == 0)
                        patch_word(o, to + 12 + 8, counts.frames);
                } else if (std::memcmp(h, "JUNK", 4) != 0) {
                    copy(in, next);
                }
                in = next;
            }
            if (counts.odml && !has_odml) { // as the writer's header of several segments has it
                size_t odml = begin_list(b, "odml");
                size_t dmlh = begin_chunk(b, "dmlh");
                write_int(b, int32_t(counts.frames)); // dwTotalFrames, all segments
                for (int i = 4; i < DMLH_SIZE; ++i)
                    put_byte(b, 0);
                end_chunk(b, dmlh);
                end_chunk(b, odml);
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

// The header's counts, the streams' chunk codes and where each segment's
// chunks begin, from the chunks held.
struct movie_counts {
    std::vector<int64_t> first; // per segment, and the count at the end
    std::vector<int64_t> frames;
    std::vector<std::array<char, 4>> codes;
    header_counts header;
};

movie_counts count_chunks(const takeup_writer &t)
{
    const takeup_movie &m = t.m;
    const size_t segments = m.segments.size();
    const int64_t count = int64_t(t.chunks.size());
    movie_counts n;
    n.first.assign(segments + 1, count);
    n.frames.assign(m.streams.size(), 0);
    std::vector<int64_t> bytes(m.streams.size(), 0);
    int64_t first_segment_frames = 0;
    for (int64_t i = 0, s = -1; i < count; ++i) {
        const takeup_chunk &c = t.chunks[size_t(i)];
        int64_t in = int64_t(segment_of(m, c.offset));
        while (s < in)
            n.first[size_t(++s)] = i;
        int stream = stream_of(c.code);
        n.frames[size_t(stream)] += 1;
        bytes[size_t(stream)] += c.size;
        first_segment_frames += in == 0 && m.streams[size_t(stream)].video;
    }
    n.codes.resize(m.streams.size());
    n.header.first_segment_frames = uint32_t(first_segment_frames);
    n.header.frames = 0;
    n.header.flags = m.avih_flags | uint32_t(AVIF_HASINDEX);
    n.header.odml = segments > 1;
    for (size_t st = 0; st < m.streams.size(); ++st) {
        const takeup_stream &s = m.streams[st];
        n.codes[st] = {char('0' + st / 10), char('0' + st % 10), s.video ? 'd' : 'w', s.video ? 'c' : 'b'};
        n.header.lengths.push_back(s.video ? uint32_t(n.frames[st])
                                           : uint32_t(bytes[st] / std::max<uint32_t>(s.block_align, 1)));
        n.header.frames += s.video ? uint32_t(n.frames[st]) : 0;
    }
    for (int64_t i = count - 1; i >= 0; --i) {
        const takeup_chunk &c = t.chunks[size_t(i)];
        std::memcpy(n.codes[size_t(stream_of(c.code))].data(), c.code, 4);
    }
    return n;
}

// Whether the header is built again for the super indexes, and whether it
// fits then (region: that header, with room for the entries).
bool needs_rebuild(const takeup_writer &t, const movie_counts &n, size_t segments)
{
    if (segments > 1 && t.m.dmlh_offset < 0) // the header gets its "odml" list
        return true;
    if (segments > 1)
        for (size_t st = 0; st < t.m.streams.size(); ++st)
            if (n.frames[st] > 0 &&
                (t.m.streams[st].indx_offset < 0 || int64_t(t.m.streams[st].indx_room) < 24 + 16 * int64_t(segments)))
                return true;
    return false;
}

bool region_fits(const takeup_writer &t, const movie_counts &n, size_t segments)
{
    std::vector<std::vector<written_index>> room(t.m.streams.size());
    for (size_t st = 0; st < t.m.streams.size(); ++st)
        if (n.frames[st] > 0)
            room[st].resize(segments);
    header_counts header = n.header;
    header.odml = segments > 1;
    std::vector<uint8_t> region;
    return rebuild_region(t.m, room, n.codes, header, &region);
}

// Whether the file locked is the one the movie was read from, as it was.
bool same_as_read(const takeup_movie &m, const out_file &f)
{
    if (m.read_size < 0)
        return true;
    if (f.written != m.read_size)
        return false;
#ifdef _WIN32
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(HANDLE(f.fd), &info))
        return false;
    uint64_t inode = uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    int64_t mtime = int64_t(uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32 | info.ftLastWriteTime.dwLowDateTime);
    return info.dwVolumeSerialNumber == m.read_device && inode == m.read_inode && mtime == m.read_mtime;
#else
    struct stat st;
    if (rivlet::platform::sys.fstat(int(f.fd), &st) != 0)
        return false;
    int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return uint64_t(st.st_dev) == m.read_device && uint64_t(st.st_ino) == m.read_inode && mtime == m.read_mtime;
#endif
}

void free_takeup(takeup_writer *t)
{
    std::free(t->buffer);
    std::free(t->w);
    delete t;
}

} // namespace

takeup_writer *take_up(const char *path, const takeup_movie &movie, int *error)
{
    if (movie.segments.empty()) {
        *error = EINVAL;
        return nullptr;
    }
    takeup_writer *t = new takeup_writer;
    t->m = movie;
    t->m.chunk = nullptr;
    t->m.context = nullptr;
    t->chunks.reserve(size_t(movie.chunk_count));
    for (int64_t i = 0; i < movie.chunk_count; ++i)
        t->chunks.push_back(movie.chunk(movie.context, i));
    t->open_segment = std::min(movie.open_from, movie.segments.size() - 1);
    t->taken_up = t->chunks.size();
    t->w = static_cast<rivl_writer *>(std::calloc(1, sizeof(rivl_writer)));
    t->buffer = static_cast<uint8_t *>(std::malloc(STREAM_BUFFER_SIZE));
    if (t->w == nullptr || t->buffer == nullptr) {
        free_takeup(t);
        *error = ENOMEM;
        return nullptr;
    }
    rivl_writer *w = t->w;
    w->stream_buffer = t->buffer;
    if (int reason = out_open_existing(w->file, path, t->buffer, STREAM_BUFFER_SIZE, &w->error)) {
        free_takeup(t);
        *error = reason;
        return nullptr;
    }
    const takeup_movie &m = t->m;
    if (!same_as_read(m, w->file)) {
        out_close(w->file);
        free_takeup(t);
        *error = EAGAIN;
        return nullptr;
    }
    t->disk = w->file.written;
    t->appending = m.append_at >= 0;
    if (t->appending) {
        t->movi_end = t->index_at = m.append_at;
    } else {
        t->after_old = m.segments.size() == 1 && m.old_idx1 >= m.end && m.old_idx1_end <= t->disk;
        // The movie list grows over the old idx1 (JUNK once the new one is
        // in), so that the new idx1 follows the list directly.
        t->movi_end = t->after_old ? m.old_idx1_end : m.end;
        t->index_at = t->after_old ? m.old_idx1_end : m.end;
    }
    out_rewind(w->file, t->index_at);
    return t;
}

bool takeup_add(takeup_writer *t, const char code[4], const void *data, uint32_t size)
{
    rivl_writer *w = t->w;
    if (failed(w) || !t->appending)
        return fail(w, EINVAL);
    if (size > ~INDEX_AUDIO_MARK)
        return fail(w, EFBIG);
    int64_t span = CHUNK_HEADER_SIZE + int64_t(size) + (size & 1);
    int64_t at = out_position(w->file);
    const takeup_segment &last = t->m.segments.back();
    bool holds_chunk = !t->chunks.empty() && t->chunks.back().offset > last.riff_offset;
    if (at + span - last.riff_offset > t->segment_size && holds_chunk) {
        // A new "AVIX" RIFF, its sizes written at the close.
        if (t->m.segments.size() >= size_t(SEGMENT_SLOTS))
            return fail(w, EFBIG);
        // A header without room for one more super index entry refuses the
        // chunk, and the movie completes with those before it.
        movie_counts n = count_chunks(*t);
        if (needs_rebuild(*t, n, t->m.segments.size() + 1) && !region_fits(*t, n, t->m.segments.size() + 1))
            return fail(w, EFBIG);
        if (t->m.segments.size() == 1) {
            // The first RIFF is closed as the writer closes it: an idx1 of
            // its chunks after its movie list, for readers of the first RIFF only.
            t->m.segments[0].movi_end = at;
            append_idx1(w, *t, int64_t(t->chunks.size()));
            if (failed(w))
                return !(t->output_failed = true);
            at = out_position(w->file);
        }
        uint8_t storage[2 * LIST_HEADER_SIZE];
        byte_buffer out = make_buffer(storage, sizeof storage);
        write_chars_bin(out, "RIFF", 4);
        write_int(out, 0);
        write_chars_bin(out, "AVIX", 4);
        write_chars_bin(out, "LIST", 4);
        write_int(out, 0);
        write_chars_bin(out, "movi", 4);
        out_part header = {storage, sizeof storage};
        if (out_append_parts(w->file, &header, 1) != 0)
            return !(t->output_failed = true);
        t->m.segments.push_back({at, at + 2 * LIST_HEADER_SIZE - 4, -1});
        at += 2 * LIST_HEADER_SIZE;
    }
    uint8_t header[CHUNK_HEADER_SIZE];
    byte_buffer out = make_buffer(header, sizeof header);
    write_chars_bin(out, code, 4);
    write_int(out, int32_t(size));
    static const uint8_t zero = 0;
    out_part parts[3] = {{header, sizeof header}, {static_cast<const uint8_t *>(data), size}, {&zero, size & 1}};
    if (out_append_parts(w->file, parts, 3) != 0)
        return !(t->output_failed = true);
    takeup_chunk c;
    c.offset = at + CHUNK_HEADER_SIZE;
    c.size = size;
    std::memcpy(c.code, code, 4);
    t->chunks.push_back(c);
    t->movi_end = t->index_at = out_position(w->file);
    return true;
}

int takeup_error(const takeup_writer *t)
{
    return t->w->error;
}

void takeup_abandon(takeup_writer *t)
{
    out_close(t->w->file);
    free_takeup(t);
}

void takeup_drop(takeup_writer *t)
{
    system_close(t->w->file);
    free_takeup(t);
}

rivl_writer *takeup_record(takeup_writer *t)
{
    return t->w;
}

takeup_result takeup_check(takeup_writer *t, int64_t bytes, uint32_t largest)
{
    movie_counts n = count_chunks(*t);
    // The segments the chunks to come start, as takeup_add starts
    // them: a segment ends before the chunk that would pass its bound.
    size_t segments = t->m.segments.size();
    int64_t at = out_position(t->w->file), riff = t->m.segments.back().riff_offset;
    const int64_t span = CHUNK_HEADER_SIZE + int64_t(largest) + 1;
    while (bytes > 0 && at + bytes - riff > t->segment_size) {
        int64_t taken = std::max(riff + t->segment_size - span - at, span);
        bytes -= taken;
        riff = at + taken;
        at = riff + 2 * LIST_HEADER_SIZE;
        segments += 1;
    }
    if (bytes > 0 && n.frames[0] == 0 && !t->m.streams.empty())
        n.frames[0] = 1; // the chunks to come make it a stream with frames
    return needs_rebuild(*t, n, segments) && !region_fits(*t, n, segments) ? takeup_result::no_room
                                                                           : takeup_result::done;
}

takeup_result takeup_complete(takeup_writer *t, int *error)
{
    rivl_writer *w = t->w;
    // A refusal leaves every chunk added before it in the file or in its
    // buffer: the movie is completed with them, and the refusal reported.
    const int refused = failed(w) && !t->output_failed ? w->error : 0;
    if (refused != 0)
        w->error = 0;
    if (t->appending && t->chunks.size() == t->taken_up && !failed(w)) {
        takeup_abandon(t); // nothing appended: the movie stays as it was
        *error = refused;
        return refused != 0 ? takeup_result::failed : takeup_result::done;
    }
    const takeup_movie &m = t->m;
    const size_t segments = m.segments.size();
    movie_counts n = count_chunks(*t);
    const bool rebuild = needs_rebuild(*t, n, segments);
    if (!failed(w) && rebuild && !region_fits(*t, n, segments)) {
        // Nothing it covers was written: the chunks added are cut off again.
        if (t->appending && out_flush(w->file) == 0)
            out_truncate(w->file, std::max(t->disk, m.append_at));
        takeup_abandon(t);
        return takeup_result::no_room;
    }

    // The indexes, after the last chunk.
    std::vector<std::vector<written_index>> standard(m.streams.size());
    if (segments == 1) {
        append_idx1(w, *t, int64_t(t->chunks.size()));
    } else {
        for (size_t s = 0; s < segments; ++s)
            for (size_t st = 0; st < m.streams.size(); ++st)
                if (n.frames[st] > 0)
                    standard[st].push_back(append_standard_index(w, *t, s, int(st), n.first[s], n.first[s + 1]));
    }
    int64_t end = out_position(w->file);
    if (int reason = out_flush(w->file))
        fail(w, reason);
    const int64_t disk = t->disk;
    // What is left past the end, until the cut, is one "JUNK" chunk.
    if (disk - end >= CHUNK_HEADER_SIZE && !failed(w)) {
        uint8_t junk[CHUNK_HEADER_SIZE];
        byte_buffer out = make_buffer(junk, sizeof junk);
        write_chars_bin(out, "JUNK", 4);
        write_int(out, int32_t(std::min<int64_t>(disk - end - CHUNK_HEADER_SIZE, INT32_MAX - 1)));
        write_at(w, end, junk, sizeof junk);
    }
    for (const takeup_movie::size_word &z : m.sizes)
        if (z.offset < m.end)
            write_word(w, z.offset, z.value);
    for (const takeup_movie::junk &j : m.given_up) {
        // Past the end the indexes go over them; but the index going after
        // the old idx1 leaves those before it in the movie list.
        if (j.offset >= m.end && !(t->after_old && j.offset < m.old_idx1))
            continue;
        uint8_t junk[CHUNK_HEADER_SIZE];
        byte_buffer out = make_buffer(junk, sizeof junk);
        write_chars_bin(out, "JUNK", 4);
        write_int(out, int32_t(std::max<int64_t>(j.size, 0)));
        write_at(w, j.offset, junk, j.size < 0 ? 4 : sizeof junk);
    }
    // The sizes, once what they cover is in the file: of the old last
    // segment and of each one after it, the last one's first.
    for (size_t s = segments; s-- > t->open_segment;) {
        const takeup_segment &g = m.segments[s];
        bool last = s + 1 == segments;
        int64_t movi_end = !last          ? (g.movi_end >= 0 ? g.movi_end : m.segments[s + 1].riff_offset)
                           : segments > 1 ? end
                                          : t->movi_end;
        int64_t riff_end = last ? end : m.segments[s + 1].riff_offset;
        write_word(w, g.movi_offset - 4, uint32_t(movi_end - g.movi_offset));
        write_word(w, g.riff_offset + 4, uint32_t(riff_end - g.riff_offset - CHUNK_HEADER_SIZE));
    }
    // The old index: behind the new one, or inside the movie list now.
    if (m.old_idx1 >= 0 && (t->after_old || (t->appending && m.old_idx1 > m.segments[t->open_segment].riff_offset)))
        write_at(w, m.old_idx1, reinterpret_cast<const uint8_t *>("JUNK"), 4);
    // The header's fields, or the header rebuilt with them in one write.
    if (rebuild) {
        std::vector<uint8_t> region;
        if (rebuild_region(m, standard, n.codes, n.header, &region)) {
            if (t->open_segment == 0) // the first RIFF's size, just written, is in the region too
                patch_word(region, 4, uint32_t((segments > 1 ? m.segments[1].riff_offset : end) - CHUNK_HEADER_SIZE));
            write_at(w, 0, region.data(), region.size());
        } else
            fail(w, EINVAL);
    } else {
        for (size_t st = 0; st < m.streams.size(); ++st) {
            const takeup_stream &s = m.streams[st];
            if (segments > 1 && n.frames[st] > 0)
                write_super_index_at(w, s, n.codes[st].data(), standard[st]);
            write_word(w, s.length_offset, n.header.lengths[st]);
        }
        write_word(w, m.dmlh_offset, n.header.frames);
        if (m.avih_offset >= 0) {
            write_word(w, m.avih_offset + 4 * AVIH_TOTAL_FRAMES, n.header.first_segment_frames);
            write_word(w, m.avih_offset + 4 * AVIH_FLAGS, n.header.flags);
        }
    }
    if (!failed(w) && disk > end)
        if (int reason = out_truncate(w->file, end))
            fail(w, reason);
    if (int reason = out_close(w->file))
        fail(w, reason);
    const bool broken = failed(w) || refused != 0;
    *error = refused != 0 ? refused : w->error;
    free_takeup(t);
    return broken ? takeup_result::failed : takeup_result::done;
}

takeup_result complete_in_place(const char *path, const takeup_movie &movie, int *error)
{
    takeup_writer *t = take_up(path, movie, error);
    if (t == nullptr)
        return takeup_result::failed;
    if (takeup_check(t, 0, 0) == takeup_result::no_room) {
        takeup_abandon(t);
        return takeup_result::no_room;
    }
    return takeup_complete(t, error);
}

} // namespace rivlet::detail
