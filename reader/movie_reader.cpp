// The movie reader (see movie_reader.h): the walk over the RIFF structure,
// the search past damaged chunk headers, and the index check.
#include "movie_reader.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "marker_walk.h"

namespace rivlet {

namespace {

constexpr int64_t CHUNK_HEADER = 8;
constexpr int64_t LIST_HEADER = 12;
constexpr size_t SEARCH_BLOCK = 64 * 1024;

uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t le16(const uint8_t *p)
{
    return uint16_t(p[0] | p[1] << 8);
}

bool code_is(const uint8_t *p, const char *code)
{
    return std::memcmp(p, code, 4) == 0;
}

bool printable_code(const uint8_t *p)
{
    for (int i = 0; i < 4; ++i)
        if (p[i] < 0x20 || p[i] > 0x7e)
            return false;
    return true;
}

// The stream number of a chunk code "NNxx" (or -1), and its two letters.
int stream_number(const uint8_t *p)
{
    if (!std::isdigit(p[0]) || !std::isdigit(p[1]))
        return -1;
    return (p[0] - '0') * 10 + (p[1] - '0');
}

int64_t padded(int64_t size)
{
    return size + (size & 1);
}

class walker {
  public:
    walker(movie_file &file, avi_movie &m) : f_(file), m_(m) {}
    read_result walk(std::string *reason);
    bool walk_on();
    bool follow_index();

  private:
    // What a chunk code at a chunk boundary in a movie list stands for.
    enum class found { video, audio, rec_list, next_segment, idx1, movi_list, other };
    found classify(const uint8_t *h, size_t have) const;
    int64_t index_base(int64_t entries, int64_t limit);
    bool plausible(int64_t at, int64_t end);
    int64_t search(int64_t from, int64_t end);
    void damaged(int64_t at, int64_t to);
    void read_header_list(int64_t start, int64_t end);
    void read_stream_list(int64_t start, int64_t end);
    bool movie_chunk_at(int64_t at);
    int64_t walk_riff(movie_segment &s, int64_t start, int64_t end, bool first, bool *placeholder);
    int64_t search_top(int64_t from, int64_t end);
    bool top_chunk_at(int64_t at, int64_t end);
    int64_t walk_movi(movie_segment &s, int64_t start, int64_t end, bool sized);

    movie_file &f_;
    avi_movie &m_;
    bool wrapped_ = false; // the RIFF walked has size words that wrapped past 4 GiB
};

void walker::damaged(int64_t at, int64_t to)
{
    if (to <= at)
        return;
    if (m_.first_damage < 0)
        m_.first_damage = at;
    m_.damaged_bytes += to - at;
    m_.damaged_regions += 1;
    m_.damages.push_back({at, to});
}

walker::found walker::classify(const uint8_t *h, size_t have) const
{
    int s = stream_number(h);
    if (s >= 0 && size_t(s) < m_.streams.size()) {
        const movie_stream &st = m_.streams[size_t(s)];
        bool video = std::memcmp(st.type, "vids", 4) == 0 && h[2] == 'd' && (h[3] == 'c' || h[3] == 'b');
        bool audio = std::memcmp(st.type, "auds", 4) == 0 && h[2] == 'w' && h[3] == 'b';
        if (video)
            return found::video;
        if (audio)
            return found::audio;
        return found::other;
    }
    if (have >= 12 && code_is(h, "LIST") && code_is(h + 8, "rec "))
        return found::rec_list;
    if (have >= 12 && code_is(h, "LIST") && code_is(h + 8, "movi"))
        return found::movi_list;
    if (have >= 12 && code_is(h, "RIFF") && code_is(h + 8, "AVIX"))
        return found::next_segment;
    if (code_is(h, "idx1"))
        return found::idx1;
    return found::other;
}

// A chunk header that a search may stop at: a chunk of a known stream of
// the right kind (a video chunk that is empty or starts with an SOI), a
// standard index of a known stream, a "rec " or movie list, an AVIX RIFF,
// an idx1 or a JUNK chunk, each of a size that fits before end.
bool walker::plausible(int64_t at, int64_t end)
{
    size_t have = size_t(std::min<int64_t>(12, end - at));
    if (have < 8)
        return false;
    const uint8_t *h = f_.peek(at, have);
    if (h == nullptr)
        return false;
    uint32_t size = le32(h + 4);
    bool fits = int64_t(size) <= end - at - CHUNK_HEADER;
    found kind = classify(h, have);
    switch (kind) {
    case found::video: {
        if (!fits)
            return false;
        if (size == 0)
            return true;
        const uint8_t *soi = size >= 2 ? f_.peek(at + CHUNK_HEADER, 2) : nullptr;
        return soi != nullptr && rivlet::starts_with_soi(soi, 2);
    }
    case found::audio:
        return fits && size > 0;
    case found::rec_list:
    case found::movi_list:
    case found::next_segment:
        return fits || size == 0;
    case found::idx1:
        return fits && size % 16 == 0;
    case found::other:
        break;
    }
    h = f_.peek(at, 8);
    if (h == nullptr)
        return false;
    int s = h[0] == 'i' && h[1] == 'x' ? stream_number(h + 2) : -1;
    if (s >= 0 && size_t(s) < m_.streams.size())
        return fits;
    return fits && code_is(h, "JUNK");
}

// The first plausible chunk header from `from` on, or end when there is none.
int64_t walker::search(int64_t from, int64_t end)
{
    int64_t at = from;
    while (at + CHUNK_HEADER <= end) {
        size_t block = size_t(std::min<int64_t>(int64_t(SEARCH_BLOCK), end - at));
        // Read ahead a whole window: the searches that go on from a
        // candidate that is not taken are served from it, not read again.
        const uint8_t *p = f_.peek(at, block, movie_file::WINDOW_SIZE);
        if (p == nullptr)
            return end;
        // Candidates by their first byte; each is checked through peek,
        // which may move the window, so the block is looked at again after.
        size_t i = 0;
        for (; i + CHUNK_HEADER <= block; ++i) {
            uint8_t c = p[i];
            if (!std::isdigit(c) && c != 'L' && c != 'R' && c != 'i' && c != 'J')
                continue;
            if (plausible(at + int64_t(i), end))
                return at + int64_t(i);
            p = f_.peek(at, block, movie_file::WINDOW_SIZE);
            if (p == nullptr)
                return end;
        }
        at += int64_t(i);
    }
    return end;
}

void walker::read_stream_list(int64_t start, int64_t end)
{
    movie_stream st;
    bool have_header = false;
    int64_t at = start;
    while (at + CHUNK_HEADER <= end) {
        const uint8_t *h = f_.peek(at, 8);
        if (h == nullptr)
            break;
        uint32_t size = le32(h + 4);
        int64_t data = at + CHUNK_HEADER;
        int64_t room = std::min<int64_t>(size, end - data);
        if (code_is(h, "strh") && room >= 36) {
            const uint8_t *d = f_.peek(data, size_t(std::min<int64_t>(room, 56)));
            if (d != nullptr) {
                std::memcpy(st.type, d, 4);
                std::memcpy(st.handler, d + 4, 4);
                st.scale = le32(d + 20);
                st.rate = le32(d + 24);
                st.start = le32(d + 28);
                st.length = le32(d + 32);
                st.length_offset = data + 32;
                if (room >= 48)
                    st.sample_size = le32(d + 44);
                have_header = true;
            }
        } else if (code_is(h, "strf") && have_header) {
            if (std::memcmp(st.type, "vids", 4) == 0 && room >= 20) {
                const uint8_t *d = f_.peek(data, 20);
                if (d != nullptr) {
                    st.width = int32_t(le32(d + 4));
                    st.height = int32_t(le32(d + 8));
                    std::memcpy(st.compression, d + 16, 4);
                    st.has_format = true;
                }
            } else if (std::memcmp(st.type, "auds", 4) == 0 && room >= 16) {
                const uint8_t *d = f_.peek(data, 16);
                if (d != nullptr) {
                    st.format_tag = le16(d);
                    st.channels = le16(d + 2);
                    st.samples_per_sec = le32(d + 4);
                    st.block_align = le16(d + 12);
                    st.bits = le16(d + 14);
                    st.sample_kind = st.format_tag;
                    st.has_format = true;
                }
                // WAVE_FORMAT_EXTENSIBLE: the speakers at 20, the subformat's first word at 24
                const uint8_t *x = st.format_tag == 0xFFFE && room >= 40 ? f_.peek(data, 40) : nullptr;
                if (x != nullptr) {
                    st.channel_mask = le32(x + 20);
                    st.sample_kind = le16(x + 24);
                }
            }
        } else if (code_is(h, "indx") || (code_is(h, "JUNK") && st.indx_offset < 0)) {
            st.indx_offset = at;
            st.indx_size = uint32_t(room);
            st.indx_is_junk = code_is(h, "JUNK");
        }
        if (int64_t(size) > end - data)
            break;
        at = data + padded(size);
    }
    if (have_header)
        m_.streams.push_back(st);
}

void walker::read_header_list(int64_t start, int64_t end)
{
    int64_t at = start;
    while (at + CHUNK_HEADER <= end) {
        const uint8_t *h = f_.peek(at, size_t(std::min<int64_t>(12, end - at)));
        if (h == nullptr)
            break;
        uint32_t size = le32(h + 4);
        int64_t data = at + CHUNK_HEADER;
        int64_t room = std::min<int64_t>(size, end - data);
        bool list = code_is(h, "LIST") && end - at >= LIST_HEADER;
        if (code_is(h, "avih") && room >= 40) {
            const uint8_t *d = f_.peek(data, size_t(std::min<int64_t>(room, 56)));
            if (d != nullptr) {
                for (int i = 0; i < 14 && 4 * (i + 1) <= room; ++i)
                    m_.avih[i] = le32(d + 4 * i);
                m_.avih_offset = data;
                m_.has_main_header = true;
            }
        } else if (list && code_is(h + 8, "strl")) {
            read_stream_list(at + LIST_HEADER, data + room);
        } else if (list && code_is(h + 8, "odml")) {
            const uint8_t *d = f_.peek(at + LIST_HEADER, 12);
            if (d != nullptr && code_is(d, "dmlh") && room >= 8) {
                m_.dmlh_offset = at + LIST_HEADER + CHUNK_HEADER;
                m_.dmlh_frames = le32(d + 8);
            }
        }
        if (int64_t(size) > end - data)
            break;
        at = data + padded(size);
    }
}

// The chunks of one movie list, from start up to end. sized: the list's size
// word gave end; otherwise end is that of the RIFF or the file, and the walk
// stops where a RIFF, an idx1 or another movie list begins, returning its
// offset. Returns where the walk stopped.
int64_t walker::walk_movi(movie_segment &s, int64_t start, int64_t end, bool sized)
{
    const int64_t file_end = m_.file_size;
    int64_t at = start;
    size_t read_size = 4096; // a window of several small chunks' headers, or one large chunk's
    while (at + CHUNK_HEADER <= end) {
        size_t have = size_t(std::min<int64_t>(12, end - at));
        const uint8_t *peeked = f_.peek(at, have, read_size);
        if (peeked == nullptr)
            break;
        uint8_t head[12] = {}; // kept: the checks below may move the window
        std::memcpy(head, peeked, have);
        const uint8_t *h = head;
        uint32_t size = le32(h + 4);
        int64_t data = at + CHUNK_HEADER;
        int64_t data_end = data + int64_t(size);
        found kind = classify(h, have);
        if (kind == found::rec_list && (int64_t(size) <= end - data || size == 0 || !sized)) {
            m_.rec_lists += 1;
            at += LIST_HEADER; // its chunks follow as those of the movie list
            continue;
        }
        if (!sized && (kind == found::next_segment || kind == found::idx1 || kind == found::movi_list) &&
            plausible(at, file_end))
            return at;
        if (kind == found::video && size > 0) {
            // A size word that runs past the next chunk header (where its
            // size says the next one is, there is none): the frame ends at
            // that header, not past it.
            int64_t next = data + padded(size);
            int64_t bound = std::min(std::min(next, end), file_end);
            bool past = next > end || (next + CHUNK_HEADER <= end && !plausible(next, end));
            const uint8_t *soi = past ? f_.peek(data, 2) : nullptr; // after plausible, which moves the window
            if (soi != nullptr && starts_with_soi(soi, 2)) {
                int64_t inside = search(data + 2, bound);
                if (inside < bound) {
                    int64_t taken = inside - data;
                    const uint8_t *tail = taken >= 3 ? f_.peek(inside - 3, 3) : nullptr;
                    if (tail != nullptr && tail[0] == 0xFF && tail[1] == 0xD9 && tail[2] == 0)
                        taken -= 1; // an odd size and its pad byte
                    size = uint32_t(taken);
                    data_end = data + taken;
                    m_.mended.push_back({at + 4, size});
                }
            }
        }
        if (kind == found::video || kind == found::audio) {
            if (data_end > file_end && !sized) { // cut off by the end of the file
                (kind == found::video ? m_.torn_video : m_.torn_audio) += 1;
                m_.torn_bytes += file_end - at;
                return file_end;
            }
            if (data_end <= end) {
                int stream = stream_number(h);
                movie_chunk c{data,
                              size,
                              uint8_t(stream),
                              kind == found::video ? chunk_kind::video : chunk_kind::audio,
                              {char(h[2]), char(h[3])}};
                m_.chunks.push_back(c);
                m_.streams[size_t(stream)].chunks += 1;
                m_.streams[size_t(stream)].bytes += size;
                s.chunk_count += 1;
                s.chunks_end = data_end;
                read_size = size < 8192 ? 64 * 1024 : 4096;
                at = std::min(end, data + padded(size));
                continue;
            }
        } else if (printable_code(h) && data_end <= end) {
            // an index, JUNK, or a chunk of a stream or kind not known
            if (stream_number(h) >= 0)
                m_.unknown_chunks += 1;
            at = std::min(end, data + padded(size));
            continue;
        } else if (printable_code(h) && !sized && data_end > file_end && plausible(at, file_end + int64_t(size))) {
            m_.torn_bytes += file_end - at; // the last chunk, of another kind, cut off
            return file_end;
        }
        // A damaged chunk header: on from the next one that is plausible.
        int64_t next = search(at + 1, end);
        damaged(at, next);
        at = next;
    }
    if (at < end && end == file_end) // a chunk header cut off by the end of the file
        m_.torn_bytes += end - at;
    return std::max(at, end);
}

// Whether a plausible chunk of a known stream begins at `at`.
bool walker::movie_chunk_at(int64_t at)
{
    const uint8_t *h = f_.peek(at, size_t(std::min<int64_t>(12, m_.file_size - at)));
    if (h == nullptr || at + CHUNK_HEADER > m_.file_size)
        return false;
    found kind = classify(h, 8);
    return (kind == found::video || kind == found::audio) && plausible(at, m_.file_size);
}

// The chunks directly inside one RIFF, from start up to end. Returns where
// the next RIFF may begin. A movie list whose size word is a placeholder
// (chunks of the movie follow past its end, as a writer killed before its
// close leaves it) is walked to the end of the file, and *placeholder set.
int64_t walker::walk_riff(movie_segment &s, int64_t start, int64_t end, bool first, bool *placeholder)
{
    int64_t at = start;
    while (at + CHUNK_HEADER <= end) {
        size_t have = size_t(std::min<int64_t>(12, end - at));
        const uint8_t *h = f_.peek(at, have);
        if (h == nullptr)
            break;
        uint32_t size = le32(h + 4);
        int64_t data = at + CHUNK_HEADER;
        bool fits = int64_t(size) <= end - data;
        bool list = code_is(h, "LIST") && have >= 12;
        if (code_is(h, "RIFF") && end == m_.file_size && at > start)
            return at; // the next segment, inside a RIFF whose size was not set
        if (list && code_is(h + 8, "movi") && s.movi_offset < 0) {
            if (first && m_.header_end == 0)
                m_.header_end = at;
            s.movi_offset = at + CHUNK_HEADER;
            s.movi_size = size;
            s.chunks_end = at + LIST_HEADER;
            bool sized = size >= 4 && fits && !wrapped_;
            if (sized && movie_chunk_at(data + padded(size))) {
                *placeholder = true;
                return walk_movi(s, at + LIST_HEADER, m_.file_size, false);
            }
            int64_t stop = walk_movi(s, at + LIST_HEADER, sized ? data + size : end, sized);
            at = sized ? data + padded(size) : stop;
            continue;
        }
        if (list && code_is(h + 8, "hdrl") && first) {
            read_header_list(at + LIST_HEADER, fits ? data + size : end);
        } else if (code_is(h, "idx1") && fits && m_.idx1_offset < 0 && first) {
            m_.idx1_offset = at;
            m_.idx1_size = size;
        } else if (!printable_code(h) || !fits) {
            // Damage at the top level: on from the next movie list, idx1 or RIFF.
            int64_t next = search_top(at + 1, end);
            if (s.movi_offset < 0 && m_.lost_movi_header < 0 && at + LIST_HEADER <= next) {
                // Chunks of the movie before it: the damage took the movie
                // list's header, which stood here. Its chunks are walked
                // from the first plausible one on.
                int64_t chunk = at + LIST_HEADER;
                while ((chunk = search(chunk, next)) < next && !movie_chunk_at(chunk))
                    chunk += 1;
                if (chunk < next) {
                    if (first && m_.header_end == 0)
                        m_.header_end = at;
                    m_.lost_movi_header = at;
                    s.movi_offset = at + CHUNK_HEADER;
                    s.chunks_end = at + LIST_HEADER;
                    damaged(at + LIST_HEADER, chunk);
                    at = walk_movi(s, chunk, end, false);
                    continue;
                }
            }
            damaged(at, next);
            at = next;
            continue;
        } else if (!list && s.movi_offset < 0 && !top_chunk_at(data + padded(size), end)) {
            // A chunk before the movie list (the header's JUNK) whose size
            // leads to no chunk: a damaged size word. On from the movie
            // list, idx1 or RIFF it passed over, if any.
            int64_t next = search_top(data, end);
            if (next < std::min(data + padded(size), end)) {
                damaged(at, next);
                at = next;
                continue;
            }
        }
        at = data + padded(size);
    }
    return std::max(at, end);
}

// The base of the idx1's offsets: the "movi" code, or 0 for offsets from
// the start of the file, whichever puts more of its first entries on a
// chunk header of their code.
int64_t walker::index_base(int64_t entries, int64_t limit)
{
    const movie_segment &s = m_.segments.front();
    int hits[2] = {0, 0};
    const int64_t bases[2] = {s.movi_offset, 0};
    for (int64_t e = 0, looked = 0; e < entries && looked < 16; ++e) {
        const uint8_t *d = f_.peek(m_.idx1_offset + CHUNK_HEADER + 16 * e, 16, 64 * 1024);
        if (d == nullptr)
            break;
        uint8_t entry[16];
        std::memcpy(entry, d, 16);
        if (stream_number(entry) < 0)
            continue;
        looked += 1;
        for (int b = 0; b < 2; ++b) {
            int64_t at = bases[b] + int64_t(le32(entry + 8));
            const uint8_t *h = at + CHUNK_HEADER <= limit ? f_.peek(at, 4) : nullptr;
            hits[b] += h != nullptr && std::memcmp(h, entry, 4) == 0;
        }
    }
    return hits[1] > hits[0] ? 0 : s.movi_offset;
}

// Where the walk and the idx1 disagree: the chunks the index points at
// where a chunk header of the entry's code lies (its size word the entry's,
// or one that leads to no chunk while the entry's size does) stand for
// those the walk took over the same bytes, so that one damaged size word
// or a damaged stretch loses no frame the index still finds. The walk's
// chunks that no such entry overlaps stay. False when nothing changed.
bool walker::follow_index()
{
    movie_segment &s = m_.segments.front();
    if (s.movi_offset < 0 || m_.idx1_offset < 0)
        return false;
    int64_t limit = m_.idx1_offset > s.movi_offset ? m_.idx1_offset : m_.file_size;
    if (s.movi_size >= 4)
        limit = std::max(limit, std::min(m_.file_size, s.movi_offset + int64_t(s.movi_size)));
    const int64_t first = s.movi_offset + 4;
    const int64_t entries = m_.idx1_size / 16;
    const int64_t base = index_base(entries, limit);
    std::vector<movie_chunk> found_by_index;
    std::vector<int64_t> set_right;            // size word offsets the index corrects
    std::vector<avi_movie::mended_size> codes; // chunk codes it gives again
    int64_t after = first;                     // the entries go forward, one chunk after another
    for (int64_t e = 0; e < entries; ++e) {
        const uint8_t *d = f_.peek(m_.idx1_offset + CHUNK_HEADER + 16 * e, 16, 64 * 1024);
        if (d == nullptr)
            break;
        uint8_t entry[16];
        std::memcpy(entry, d, 16);
        found kind = classify(entry, 8);
        if (kind != found::video && kind != found::audio)
            continue;
        int64_t at = base + int64_t(le32(entry + 8));
        uint32_t size = le32(entry + 12);
        int64_t next = at + CHUNK_HEADER + padded(size);
        if (at < after || next - (size & 1) > limit)
            continue;
        const uint8_t *h = f_.peek(at, 8);
        if (h == nullptr)
            continue;
        uint8_t header[8];
        std::memcpy(header, h, 8);
        uint32_t word = le32(header + 4);
        auto leads = [&](int64_t to) { return to == limit || (to + CHUNK_HEADER <= limit && plausible(to, limit)); };
        bool code_lost = std::memcmp(header, entry, 4) != 0, counted_as_unknown = false;
        if (code_lost) {
            // A frame's header whose code is damaged (the walk searched
            // over it, or passed it as a chunk of another kind with the
            // entry's size): taken where its data begins with an image and
            // the entry's size leads to the next chunk; its code and size
            // are written again.
            // The damages are in file order: the last one that begins at or before it.
            auto g = std::upper_bound(m_.damages.begin(), m_.damages.end(), at,
                                      [](int64_t x, const avi_movie::damage &d) { return x < d.from; });
            bool searched_over = g != m_.damages.begin() && at + CHUNK_HEADER <= std::prev(g)->to;
            found other = classify(header, 8);
            if ((!searched_over && word != size) || other == found::video || other == found::audio ||
                kind != found::video || size == 0 || !leads(next))
                continue;
            counted_as_unknown = !searched_over && stream_number(header) >= 0;
            word = ~size; // set again with the code
        } else if (word != size) {
            // The entry is taken over the size word only where the word
            // leads to no chunk and the entry's size does.
            int64_t by_word = at + CHUNK_HEADER + padded(word);
            if (leads(by_word) || !leads(next))
                continue;
        }
        if (kind == found::video && size > 0) {
            const uint8_t *soi = size >= 2 ? f_.peek(at + CHUNK_HEADER, 2) : nullptr;
            if (soi == nullptr || !starts_with_soi(soi, 2))
                continue;
        }
        int stream = stream_number(entry);
        found_by_index.push_back({at + CHUNK_HEADER,
                                  size,
                                  uint8_t(stream),
                                  kind == found::video ? chunk_kind::video : chunk_kind::audio,
                                  {char(entry[2]), char(entry[3])}});
        if (word != size)
            set_right.push_back(at + 4);
        if (code_lost)
            codes.push_back({at, le32(entry)});
        m_.unknown_chunks -= counted_as_unknown; // the walk counted it
        after = std::min(next, limit);
    }
    if (found_by_index.empty())
        return false;

    // The two lists merged by offset: a chunk of the walk that overlaps one
    // of the index is dropped, and its bytes that no chunk kept covers are
    // damaged ones.
    auto span_from = [](const movie_chunk &c) { return c.offset - CHUNK_HEADER; };
    auto span_to = [](const movie_chunk &c) { return c.offset + padded(c.size); };
    const size_t begin = size_t(s.first_chunk), end = begin + size_t(s.chunk_count);
    std::vector<movie_chunk> merged;
    std::vector<avi_movie::damage> loose; // bytes of the walk's dropped chunks and of its damages
    size_t k = 0;
    bool changed = false;
    for (size_t w = begin; w < end; ++w) {
        const movie_chunk &c = m_.chunks[w];
        while (k < found_by_index.size() && span_to(found_by_index[k]) <= span_from(c))
            merged.push_back(found_by_index[k++]);
        bool overlaps = false;
        for (size_t j = k; j < found_by_index.size() && span_from(found_by_index[j]) < span_to(c); ++j)
            overlaps = true;
        if (!overlaps) {
            merged.push_back(c);
            continue;
        }
        const movie_chunk &i = found_by_index[k];
        if (i.offset != c.offset || i.size != c.size)
            changed = true;
        loose.push_back({span_from(c), span_to(c)});
    }
    while (k < found_by_index.size()) {
        merged.push_back(found_by_index[k++]);
        changed = true;
    }
    if (!changed && merged.size() == end - begin)
        return false;

    // Damages of the first movie list, less what a chunk now covers.
    std::vector<avi_movie::damage> rest;
    for (const avi_movie::damage &d : m_.damages)
        (d.from >= first && d.from < limit ? loose : rest).push_back(d);
    std::sort(loose.begin(), loose.end(),
              [](const avi_movie::damage &a, const avi_movie::damage &b) { return a.from < b.from; });
    std::vector<avi_movie::damage> left;
    size_t c = 0;
    for (avi_movie::damage d : loose) {
        if (!left.empty() && d.from < left.back().to)
            d.from = left.back().to;
        while (c < merged.size() && span_to(merged[c]) <= d.from)
            ++c;
        for (size_t j = c; j < merged.size() && span_from(merged[j]) < d.to && d.from < d.to; ++j) {
            if (span_from(merged[j]) > d.from)
                left.push_back({d.from, span_from(merged[j])});
            d.from = std::max(d.from, span_to(merged[j]));
        }
        if (d.from < d.to)
            left.push_back(d);
    }
    rest.insert(rest.end(), left.begin(), left.end());
    std::sort(rest.begin(), rest.end(),
              [](const avi_movie::damage &a, const avi_movie::damage &b) { return a.from < b.from; });
    m_.damages = rest;
    m_.damaged_bytes = m_.damaged_regions = 0;
    m_.first_damage = -1;
    for (const avi_movie::damage &d : m_.damages) {
        m_.first_damage = m_.first_damage < 0 ? d.from : m_.first_damage;
        m_.damaged_bytes += d.to - d.from;
        m_.damaged_regions += 1;
    }

    // The size words set again: the walk's for the chunks it keeps, the
    // index's where it set a word right.
    std::vector<avi_movie::mended_size> mended;
    for (const avi_movie::mended_size &z : m_.mended) {
        bool kept = z.at < first || z.at >= limit;
        for (const movie_chunk &x : merged)
            kept = kept || (x.offset - 4 == z.at && x.size == z.size);
        if (kept && std::find(set_right.begin(), set_right.end(), z.at) == set_right.end())
            mended.push_back(z);
    }
    for (const movie_chunk &x : found_by_index)
        if (std::find(set_right.begin(), set_right.end(), x.offset - 4) != set_right.end())
            mended.push_back({x.offset - 4, x.size});
    m_.mended = mended;
    m_.sizes_from_index = int64_t(set_right.size());
    m_.codes_from_index = codes;

    // The chunk list with the first movie list's chunks replaced.
    std::deque<movie_chunk> chunks(merged.begin(), merged.end());
    chunks.insert(chunks.end(), m_.chunks.begin() + int64_t(end), m_.chunks.end());
    const int64_t delta = int64_t(merged.size()) - s.chunk_count;
    m_.chunks.swap(chunks);
    s.chunk_count = int64_t(merged.size());
    if (!merged.empty())
        s.chunks_end = std::max(s.chunks_end, merged.back().offset + int64_t(merged.back().size));
    for (size_t g = 1; g < m_.segments.size(); ++g)
        m_.segments[g].first_chunk += delta;
    for (movie_stream &st : m_.streams)
        st.chunks = st.bytes = 0;
    for (const movie_chunk &x : m_.chunks) {
        m_.streams[x.stream].chunks += 1;
        m_.streams[x.stream].bytes += x.size;
    }
    return true;
}

// The first movie list, idx1 or RIFF header from `from` on, or end.
int64_t walker::search_top(int64_t from, int64_t end)
{
    int64_t next = from;
    for (;;) {
        next = search(next, end);
        const uint8_t *n = next < end ? f_.peek(next, size_t(std::min<int64_t>(12, end - next))) : nullptr;
        if (n == nullptr || (end - next >= 12 && code_is(n, "LIST") && code_is(n + 8, "movi")) || code_is(n, "idx1") ||
            code_is(n, "RIFF"))
            return n == nullptr ? end : next;
        next += 1;
    }
}

// Whether a chunk of the top level may begin at `at`: the end, or a
// printable code whose size fits before end.
bool walker::top_chunk_at(int64_t at, int64_t end)
{
    if (at + CHUNK_HEADER > end)
        return true;
    const uint8_t *h = f_.peek(at, 8);
    return h != nullptr && printable_code(h) && int64_t(le32(h + 4)) <= end - at - CHUNK_HEADER;
}

read_result walker::walk(std::string *reason)
{
    m_.file_size = f_.size();
    m_.identity = f_.identity();
    const uint8_t *h = f_.peek(0, 12);
    if (h == nullptr || !code_is(h, "RIFF")) {
        const char *other = h != nullptr ? other_container(h) : nullptr;
        *reason = m_.file_size == 0  ? "it is empty"
                  : other != nullptr ? std::string("it is ") + other
                                     : "it is no RIFF file";
        return read_result::not_avi;
    }
    if (!code_is(h + 8, "AVI ")) {
        *reason = "it is a RIFF file of type '" + fourcc_text(reinterpret_cast<const char *>(h + 8)) + "', not AVI";
        return read_result::not_avi;
    }
    int64_t at = 0;
    while (at + LIST_HEADER <= m_.file_size) {
        h = f_.peek(at, 12);
        bool first = m_.segments.empty();
        if (h == nullptr || !code_is(h, "RIFF") || !code_is(h + 8, first ? "AVI " : "AVIX")) {
            // Bytes after a segment that are no RIFF: on from the next AVIX, if any.
            int64_t next = at;
            for (;;) {
                next = search(next, m_.file_size);
                const uint8_t *n = next < m_.file_size ? f_.peek(next, 12) : nullptr;
                if (n == nullptr || (code_is(n, "RIFF") && code_is(n + 8, "AVIX")))
                    break;
                next += 1;
            }
            if (next >= m_.file_size) // trailing bytes that hold no chunk are left as they are
                break;
            damaged(at, next);
            at = next;
            continue;
        }
        m_.segments.emplace_back();
        movie_segment &s = m_.segments.back();
        s.riff_offset = at;
        s.riff_size = le32(h + 4);
        s.first_chunk = int64_t(m_.chunks.size());
        int64_t declared = at + CHUNK_HEADER + int64_t(s.riff_size);
        bool sized = s.riff_size >= 4 && declared <= m_.file_size;
        // A RIFF past 4 GiB whose writer let its size words wrap: no RIFF
        // follows where its size ends, and the file goes on 4 GiB past
        // that. It and its movie list are walked as if their sizes were
        // not set.
        const uint8_t *after = sized ? f_.peek(declared + (declared & 1), 12) : nullptr;
        wrapped_ = sized && m_.file_size - declared >= (int64_t(1) << 32) &&
                   !(after != nullptr && code_is(after, "RIFF") && code_is(after + 8, "AVIX"));
        sized = sized && !wrapped_;
        bool placeholder = false;
        int64_t stop = walk_riff(s, at + LIST_HEADER, sized ? declared : m_.file_size, first, &placeholder);
        s.sizes_whole = sized && !placeholder && s.movi_offset >= 0 && s.movi_size >= 4 &&
                        s.movi_offset + int64_t(s.movi_size) <= declared;
        at = sized && !placeholder ? declared + (declared & 1) : stop;
        if (m_.segments.size() > 1000000) // no file of sense has that many
            break;
    }
    if (m_.video < 0)
        for (size_t i = 0; i < m_.streams.size(); ++i) {
            if (m_.video < 0 && std::memcmp(m_.streams[i].type, "vids", 4) == 0)
                m_.video = int(i);
            if (m_.audio < 0 && std::memcmp(m_.streams[i].type, "auds", 4) == 0)
                m_.audio = int(i);
        }
    return read_result::ok;
}

// On from the last whole chunk of a last movie list that was walked to the
// end of the file (a recording with no index yet), over what the file has
// gained since. False where it cannot go on so (the list or its RIFF closed,
// an index found): the movie is then read again from its start.
bool walker::walk_on()
{
    if (m_.segments.empty() || m_.idx1_offset >= 0 || m_.opendml_index || m_.segments.back().sizes_whole)
        return false;
    movie_segment &s = m_.segments.back();
    if (s.movi_offset < 0)
        return false;
    int64_t from = s.movi_offset + 4;
    if (s.chunk_count > 0) {
        const movie_chunk &last = m_.chunks.back();
        from = last.offset + padded(last.size);
    }
    while (!m_.damages.empty() && m_.damages.back().from >= from) { // searched again below
        m_.damaged_bytes -= m_.damages.back().to - m_.damages.back().from;
        m_.damaged_regions -= 1;
        m_.damages.pop_back();
    }
    if (m_.damages.empty())
        m_.first_damage = -1;
    m_.torn_video = m_.torn_audio = m_.torn_bytes = 0; // the end of the file has moved
    m_.file_size = f_.size();
    return walk_movi(s, from, m_.file_size, false) >= m_.file_size;
}

// The place in m.chunks of the next chunk of stream from place k on, or the count.
size_t next_of_stream(const avi_movie &m, size_t k, int stream)
{
    while (k < m.chunks.size() && m.chunks[k].stream != stream)
        ++k;
    return k;
}

// The OpenDML indexes of every stream against the chunks: false where an
// entry names no chunk found there (a stream's indx_nowhere set where its
// super index names no standard index); *all: every chunk is indexed.
bool check_opendml(movie_file &f, avi_movie &m, bool *all, int64_t *mismatch)
{
    *all = true;
    for (size_t st = 0; st < m.streams.size(); ++st) {
        const movie_stream &s = m.streams[st];
        if (s.indx_offset < 0 || s.indx_is_junk)
            continue;
        const uint8_t *h = f.peek(s.indx_offset, 32);
        if (h == nullptr)
            continue;
        uint32_t in_use = le32(h + 12);
        int64_t room = (int64_t(s.indx_size) - 24) / 16;
        in_use = uint32_t(std::max<int64_t>(0, std::min<int64_t>(in_use, room)));
        size_t k = next_of_stream(m, 0, int(st));
        for (uint32_t e = 0; e < in_use; ++e) {
            const uint8_t *d = f.peek(s.indx_offset + 32 + 16 * int64_t(e), 16);
            if (d == nullptr)
                return false;
            int64_t ix = int64_t(uint64_t(le32(d)) | uint64_t(le32(d + 4)) << 32);
            const uint8_t *x = f.peek(ix, 32);
            if (x == nullptr || le16(x + 8) != 2 || x[11] != 1) {
                m.streams[st].indx_nowhere = true;
                return false;
            }
            uint32_t entries = le32(x + 12);
            int64_t base = int64_t(uint64_t(le32(x + 20)) | uint64_t(le32(x + 24)) << 32);
            int64_t fits = (int64_t(le32(x + 4)) - 24) / 8;
            if (int64_t(entries) > fits || ix + 32 + 8 * int64_t(entries) > m.file_size) {
                m.streams[st].indx_nowhere = true;
                return false;
            }
            for (uint32_t i = 0; i < entries; ++i) {
                const uint8_t *y = f.peek(ix + 32 + 8 * int64_t(i), 8, 64 * 1024);
                if (y == nullptr)
                    return false;
                int64_t offset = base + int64_t(le32(y));
                uint32_t size = le32(y + 4) & 0x7fffffffu;
                if (k >= m.chunks.size() || m.chunks[k].offset != offset || m.chunks[k].size != size) {
                    *mismatch = int64_t(k);
                    return false;
                }
                k = next_of_stream(m, k + 1, int(st));
            }
        }
        if (k < m.chunks.size())
            *all = false;
    }
    return true;
}

// The idx1 index against the chunks of the first segment.
bool check_idx1(movie_file &f, const avi_movie &m, bool *all, int64_t *mismatch)
{
    *all = true;
    const movie_segment &s = m.segments.front();
    int64_t n = m.idx1_size / 16;
    int64_t k = s.first_chunk, end = s.first_chunk + s.chunk_count;
    int64_t base = -1; // movi_offset, or 0 for offsets from the start of the file
    for (int64_t e = 0; e < n; ++e) {
        const uint8_t *d = f.peek(m.idx1_offset + CHUNK_HEADER + 16 * e, 16, 64 * 1024);
        if (d == nullptr)
            return false;
        int stream = stream_number(d);
        if (stream < 0 || size_t(stream) >= m.streams.size() || code_is(d, "LIST"))
            continue;
        bool video = d[2] == 'd' && (d[3] == 'c' || d[3] == 'b');
        bool audio = d[2] == 'w' && d[3] == 'b';
        if (!video && !audio)
            continue;
        uint32_t offset = le32(d + 8), size = le32(d + 12);
        if (k >= end) {
            *mismatch = k;
            return false;
        }
        const movie_chunk &c = m.chunks[size_t(k)];
        if (base < 0)
            base = int64_t(offset) + CHUNK_HEADER == c.offset ? 0 : s.movi_offset;
        if (base + int64_t(offset) + CHUNK_HEADER != c.offset || size != c.size || c.stream != stream) {
            *mismatch = k;
            return false;
        }
        ++k;
    }
    if (k < end || m.segments.size() > 1)
        *all = false;
    return true;
}

} // namespace

read_result read_movie(movie_file &file, avi_movie *m, std::string *reason)
{
    *m = avi_movie{};
    walker w(file, *m);
    read_result r = w.walk(reason);
    if (file.failure() != 0) // a read that failed is no end of the file
        return read_result::cannot_open;
    if (r != read_result::ok)
        return r;
    for (const movie_stream &s : m->streams)
        if (s.indx_offset >= 0 && !s.indx_is_junk)
            m->opendml_index = true;
    bool all = false;
    if (m->opendml_index) {
        bool ok = check_opendml(file, *m, &all, &m->index_mismatch);
        m->index = !ok ? index_state::disagrees : all ? index_state::agrees : index_state::short_;
    } else if (m->idx1_offset >= 0 && !m->segments.empty()) {
        bool ok = check_idx1(file, *m, &all, &m->index_mismatch);
        if (!ok && w.follow_index()) { // checked again against what it found
            m->index_mismatch = -1;
            ok = check_idx1(file, *m, &all, &m->index_mismatch);
        }
        m->index = !ok ? index_state::disagrees : all ? index_state::agrees : index_state::short_;
    }
    return file.failure() != 0 ? read_result::cannot_open : read_result::ok;
}

bool walk_movie_on(movie_file &file, avi_movie *m)
{
    walker w(file, *m);
    return w.walk_on();
}

read_result read_movie(const char *path, avi_movie *m, int *error, std::string *reason)
{
    movie_file file;
    if (int e = file.open(path)) {
        *error = e;
        if (file.not_regular()) {
            *reason = "it is not a regular file";
            return read_result::not_avi;
        }
        return read_result::cannot_open;
    }
    read_result r = read_movie(file, m, reason);
    *error = file.failure();
    return r;
}

bool is_mjpg(const char *fcc)
{
    const char *mjpg = "MJPG";
    for (int i = 0; i < 4; ++i)
        if (std::toupper(static_cast<unsigned char>(fcc[i])) != mjpg[i])
            return false;
    return true;
}

std::string video_codec(const avi_movie &m)
{
    if (m.video < 0)
        return "";
    const movie_stream &s = m.streams[size_t(m.video)];
    if (is_mjpg(s.handler) || (s.has_format && is_mjpg(s.compression)))
        return "MJPG";
    bool empty = s.handler[0] == 0 && s.handler[1] == 0 && s.handler[2] == 0 && s.handler[3] == 0;
    return fourcc_text(empty && s.has_format ? s.compression : s.handler);
}

const char *other_container(const uint8_t *h)
{
    if (code_is(h + 4, "ftyp"))
        return code_is(h + 8, "qt  ") ? "a QuickTime movie (.mov)" : "an MP4 movie (.mp4)";
    if (code_is(h + 4, "moov") || code_is(h + 4, "mdat") || code_is(h + 4, "wide"))
        return "a QuickTime movie (.mov)";
    if (h[0] == 0x1A && h[1] == 0x45 && h[2] == 0xDF && h[3] == 0xA3)
        return "a Matroska movie (.mkv, .webm)";
    return nullptr;
}

std::string fourcc_text(const char *fcc)
{
    std::string out;
    for (int i = 0; i < 4; ++i) {
        unsigned char c = static_cast<unsigned char>(fcc[i]);
        if (c >= 0x20 && c <= 0x7e) {
            out += char(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

} // namespace rivlet
