// The repair in place: the frames that are whole and the audio chunks stay
// where they lie; the writer takes the movie up and writes its indexes
// after the last of them, then its sizes and its header's fields. And the
// take-up of a whole movie for an append, past its last RIFF.
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "jpeg_frame.h"
#include "movie_repair.h"
#include "report_text.h"
#include "takeup.h"

namespace rivlet {

namespace {

detail::takeup_chunk kept_chunk(const void *context, int64_t i)
{
    const kept_chunks &k = *static_cast<const kept_chunks *>(context);
    const movie_chunk &c = k.m->chunks[k.places[size_t(i)]];
    return {c.offset, c.size, {char('0' + c.stream / 10), char('0' + c.stream % 10), c.letters[0], c.letters[1]}};
}

} // namespace

detail::takeup_movie takeup_of(const avi_movie &m, movie_file &in, const kept_chunks &kept,
                               std::vector<detail::takeup_movie::junk> given_up)
{
    detail::takeup_movie t;
    t.avih_offset = m.avih_offset;
    t.avih_flags = m.avih[3];
    t.dmlh_offset = m.dmlh_offset;
    for (const movie_stream &s : m.streams)
        t.streams.push_back(
            {std::memcmp(s.type, "vids", 4) == 0, s.block_align, s.length_offset, s.indx_offset, s.indx_size});
    const movie_chunk &last = m.chunks[kept.places.back()];
    t.end = last.offset + int64_t(last.size) + (last.size & 1);
    for (size_t i = 0; i < m.segments.size(); ++i) {
        const movie_segment &s = m.segments[i];
        if (s.riff_offset >= t.end || s.movi_offset < 0)
            continue;
        int64_t movi_end = -1; // an idx1 after the movie list ends it
        if (i + 1 < m.segments.size() && m.idx1_offset > s.movi_offset && m.idx1_offset < m.segments[i + 1].riff_offset)
            movi_end = m.idx1_offset;
        if (!s.sizes_whole && t.open_from == SIZE_MAX)
            t.open_from = t.segments.size();
        t.segments.push_back({s.riff_offset, s.movi_offset, movi_end});
    }
    // Damaged bytes between chunks, where a JUNK chunk can cover them whole.
    for (const avi_movie::damage &d : m.damages)
        if (d.to - d.from >= 8 && (d.to - d.from) % 2 == 0 && d.to - d.from - 8 <= INT32_MAX)
            given_up.push_back({d.from, d.to - d.from - 8});
    t.given_up = given_up;
    if (m.lost_movi_header >= 0 && m.lost_movi_header < t.end) // its codes; the segment's sizes follow
        for (const char *code : {"LIST", "movi"}) {
            const uint8_t *c = reinterpret_cast<const uint8_t *>(code);
            t.sizes.push_back({m.lost_movi_header + (code[0] == 'L' ? 0 : 8),
                               uint32_t(c[0]) | uint32_t(c[1]) << 8 | uint32_t(c[2]) << 16 | uint32_t(c[3]) << 24});
        }
    for (const avi_movie::mended_size &z : m.mended)
        if (z.at < t.end)
            t.sizes.push_back({z.at, z.size});
    for (const avi_movie::mended_size &z : m.codes_from_index)
        if (z.at < t.end)
            t.sizes.push_back({z.at, z.size});
    if (m.idx1_offset >= t.end) {
        t.old_idx1 = m.idx1_offset;
        t.old_idx1_end = m.idx1_offset + 8 + int64_t(m.idx1_size) + (m.idx1_size & 1);
    }
    // The header region, for a header that has to be built again.
    if (m.header_end > 12 && m.header_end <= 1024 * 1024) {
        t.header_region.resize(size_t(m.header_end));
        if (!in.read_all(0, t.header_region.data(), t.header_region.size()))
            t.header_region.clear();
    }
    t.read_size = m.file_size;
    t.read_device = m.identity.device;
    t.read_inode = m.identity.inode;
    t.read_mtime = m.identity.mtime;
    t.chunk_count = int64_t(kept.places.size());
    t.chunk = kept_chunk;
    t.context = &kept;
    return t;
}

detail::takeup_writer *take_up_to_append(const char *path, const avi_movie &m, int *error)
{
    movie_file in;
    if ((*error = in.open(path)) != 0)
        return nullptr;
    kept_chunks kept{&m, {}};
    kept.places.reserve(m.chunks.size());
    for (size_t i = 0; i < m.chunks.size(); ++i)
        kept.places.push_back(uint32_t(i));
    if (kept.places.empty() || m.segments.empty()) {
        *error = EINVAL;
        return nullptr;
    }
    detail::takeup_movie t = takeup_of(m, in, kept, {});
    // The new chunks go past the last RIFF; an idx1 in that RIFF becomes
    // part of its movie list.
    const movie_segment &last = m.segments.back();
    t.append_at = last.riff_offset + 8 + int64_t(last.riff_size) + (last.riff_size & 1);
    t.old_idx1 = -1;
    if (m.segments.size() == 1 && m.idx1_offset > last.riff_offset) {
        t.old_idx1 = m.idx1_offset;
        t.old_idx1_end = m.idx1_offset + 8 + int64_t(m.idx1_size) + (m.idx1_size & 1);
    }
    return detail::take_up(path, t, error);
}

int repair_where_it_lies(const char *broken, const avi_movie &m, std::string *out)
{
    auto say = [out](const char *format, auto... args) { detail::append_text(out, format, args...); };
    movie_file in;
    if (int error = in.open(broken)) {
        say("Cannot open %s: %s\n", broken, std::strerror(error));
        return 1;
    }
    const movie_stream &v = m.streams[size_t(m.video)];
    rate_value rate = {v.rate > 0 && v.scale > 0 ? v.rate : 0, v.scale};

    // The chunks that stay: every whole or empty frame, every audio chunk.
    kept_chunks kept{&m, {}};
    kept.places.reserve(m.chunks.size());
    std::vector<detail::takeup_movie::junk> given_up;
    chunk_reader chunks_in(in);
    int64_t frames = 0, not_whole = 0;
    for (size_t i = 0; i < m.chunks.size(); ++i) {
        const movie_chunk &c = m.chunks[i];
        if (c.kind == chunk_kind::video && c.stream == m.video && c.size > 0) {
            const uint8_t *frame = chunks_in.read(c.offset, c.size);
            if (frame == nullptr) {
                say("Cannot read %s: %s\n", broken, std::strerror(errno));
                return 1;
            }
            if (whole_jpeg(frame, c.size) == 0) {
                not_whole += 1;
                given_up.push_back({c.offset - 8, -1});
                continue;
            }
        }
        frames += c.kind == chunk_kind::video && c.stream == m.video;
        kept.places.push_back(uint32_t(i));
    }
    if (not_whole == 0 && structure_whole(m)) {
        say("%s is whole: %" PRId64 " frame%s; nothing to repair\n", broken, frames, frames == 1 ? "" : "s");
        return 0;
    }
    if (frames == 0) {
        say("No whole frame in %s; it is left as it is\n", broken);
        return 1;
    }

    // A super index that names no standard index, in a movie of one RIFF
    // (whose index is the idx1 written): it becomes JUNK.
    if (m.segments.size() == 1)
        for (const movie_stream &s : m.streams)
            if (s.indx_nowhere && s.indx_offset >= 0 && !s.indx_is_junk)
                given_up.push_back({s.indx_offset, -1});
    detail::takeup_movie t = takeup_of(m, in, kept, given_up);
    // A RIFF that would span more than 4 GiB (its writer let its sizes
    // wrap): no size word can state it, nothing is written.
    for (size_t i = 0; i < t.segments.size(); ++i) {
        int64_t riff_end =
            i + 1 < t.segments.size() ? t.segments[i + 1].riff_offset : t.end + 8 + 16 * int64_t(kept.places.size());
        if (riff_end - t.segments[i].riff_offset - 8 > int64_t(UINT32_MAX)) {
            say("%s has a RIFF of more than 4 GiB at offset %" PRId64
                ", whose size no size word can state; it is left as it is: repair it into a new file\n",
                broken, t.segments[i].riff_offset);
            return 1;
        }
    }
    // Damaged bytes before the end that no JUNK chunk covers (fewer than a
    // chunk header, or an odd count) would stay: nothing is written.
    for (const avi_movie::damage &d : m.damages)
        if (d.from < t.end && (d.to - d.from < 8 || (d.to - d.from) % 2 != 0)) {
            say("%s has %" PRId64 " damaged bytes at offset %" PRId64
                " that no JUNK chunk can cover where they lie; it is left as it is: repair it into a new file\n",
                broken, d.to - d.from, d.from);
            return 1;
        }
    int error = 0;
    switch (detail::complete_in_place(broken, t, &error)) {
    case detail::takeup_result::done:
        break;
    case detail::takeup_result::no_room:
        say("The header of %s has no room for the super indexes of %d segments; repair into a new file\n", broken,
            int(t.segments.size()));
        return 1;
    case detail::takeup_result::failed:
        if (error == EAGAIN)
            say("%s changed while it was read; it is left as it is\n", broken);
        else
            say("Cannot repair %s in place: %s\n", broken, std::strerror(error));
        return 1;
    }
    say("%s\n%s was repaired in place\n", kept_line(m, frames, not_whole, rate).c_str(), broken);
    return 0;
}

} // namespace rivlet
