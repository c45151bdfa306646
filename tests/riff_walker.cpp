/*
 * Reads a whole AVI file into memory, walks its RIFF tree and gathers both the parsed parts and a
 * text for each fault found. The walk goes segment by segment and files headers, movie chunks and
 * indexes into one avi_file. Most cross-checks wait until the walk is over, because a header in
 * the first segment can describe chunks of later ones; idx1 is the exception and is compared as
 * soon as it is met. Faults are collected rather than thrown, so a caller judges the file by
 * whether errors is empty. With open_file set, the checks allow what a writer that was never
 * closed leaves behind: a RIFF or movi size of zero, a cut last chunk and counts that lag behind.
 */
#include "riff_walker.h"

#include <algorithm>
#include <cstring>
#include <functional>

// Little-endian, as RIFF stores its numbers: the bytes 40 01 00 00 give 320. A read that would
// pass the end of the file gives 0, so a field cut off by the end cannot be told from a stored
// zero.
uint32_t avi_file::u32(int64_t o) const
{
    if (o < 0 || o + 4 > int64_t(data.size()))
        return 0;
    return uint32_t(data[o]) | uint32_t(data[o + 1]) << 8 | uint32_t(data[o + 2]) << 16 | uint32_t(data[o + 3]) << 24;
}

uint16_t avi_file::u16(int64_t o) const
{
    if (o < 0 || o + 2 > int64_t(data.size()))
        return 0;
    return uint16_t(data[o] | data[o + 1] << 8);
}

// An empty string stands for a code that does not fit in the file; it equals no four-letter code,
// so the comparisons in the walker simply fail on it.
std::string avi_file::fcc(int64_t o) const
{
    if (o < 0 || o + 4 > int64_t(data.size()))
        return "";
    return std::string(reinterpret_cast<const char *>(&data[o]), 4);
}

// The end is clamped to the file, so a chunk that is cut short gives the bytes that are there. The
// start is not clamped: the chunk's eight header bytes must lie inside the file.
bytes avi_file::chunk_data(const avi_chunk &c) const
{
    int64_t from = c.offset + 8;
    int64_t to = std::min<int64_t>(from + c.size, int64_t(data.size()));
    return bytes(data.begin() + from, data.begin() + to);
}

// Gives the first match, and an empty list_type matches whatever the list type is. Only chunks of
// the first RIFF are in top. The pointer leads into that vector, so it is good only while the
// vector stays as it is.
const avi_chunk *avi_file::find_top(const std::string &code, const std::string &list_type) const
{
    for (const avi_chunk &c : top)
        if (c.fcc == code && (list_type.empty() || c.list_type == list_type))
            return &c;
    return nullptr;
}

// Counts over every segment together. Since movie_list files only 00dc and 01wb in chunks, another
// code, such as ix00, counts 0 even when the file has it.
int avi_file::count(const std::string &code) const
{
    int n = 0;
    for (const avi_chunk &c : chunks)
        n += c.fcc == code;
    return n;
}

namespace {

// The state of one walk. segment is the number of the RIFF being walked, from 0; it is stamped on
// each chunk, and the later checks use it to match chunks, movi lists and indexes that belong
// together.
struct walker {
    avi_file &avi;
    bool open_file;
    int segment = 0;

    // Only records the fault; whether to go on is left to the place that calls it. Faults of the
    // file as a whole are given offset 0.
    void error(const std::string &what, int64_t offset)
    {
        avi.errors.push_back(what + " at offset " + std::to_string(offset));
    }

    // Visits the chunks between from and to, which must tile the range.
    void each_chunk(int64_t from, int64_t to, const std::function<void(const avi_chunk &)> &visit)
    {
        int64_t o = from;
        while (o + 8 <= to) {
            avi_chunk c{avi.fcc(o), "", o, avi.u32(o + 4), segment};
            if (c.fcc == "LIST" || c.fcc == "RIFF")
                c.list_type = avi.fcc(o + 8);
            // An odd size is followed by a pad byte that the size does not count: size 5 takes 8 +
            // 5 + 1 = 14 bytes. Even a chunk of size 0 moves on by its 8 header bytes, so the loop
            // always ends.
            int64_t end = o + 8 + c.size + (c.size & 1);
            // Once a size is wrong, the place of the next chunk is unknown, so the rest of the
            // range is left unread and the chunk is not visited.
            if (end > to) {
                error("chunk " + c.fcc + " of size " + std::to_string(c.size) + " runs past its parent", o);
                return;
            }
            visit(c);
            o = end;
        }
        // One to seven bytes can be left here, too few for another chunk header.
        if (o != to)
            error(std::to_string(to - o) + " stray bytes at the end of a list", o);
    }

    // The order of the strl lists numbers the streams: the later checks take stream 0 as the video
    // and stream 1 as the audio, without looking at the type read here.
    void stream_list(const avi_chunk &strl)
    {
        avi_stream s{};
        s.list_offset = strl.offset;
        s.list_size = strl.size;
        // A list's children start 12 bytes in, after its code, size and list type. The size counts
        // the list type too, so the end is offset + 8 + size.
        each_chunk(strl.offset + 12, strl.offset + 8 + strl.size, [&](const avi_chunk &c) {
            if (c.fcc == "strh") {
                if (c.size != 56)
                    error("strh size " + std::to_string(c.size), c.offset);
                s.type = avi.fcc(c.offset + 8);
                s.handler = avi.fcc(c.offset + 12);
                // Ten 32-bit fields follow the type and handler. Index 6 is the stream's length,
                // at 16 + 24 = 40 bytes from the chunk's start; it counts frames for video and
                // blocks for audio.
                for (int i = 0; i < 10; ++i)
                    s.strh[i] = int32_t(avi.u32(c.offset + 16 + 4 * i));
            } else if (c.fcc == "strf") {
                s.strf = avi.chunk_data(c);
            } else if (c.fcc == "indx") {
                s.indx_offset = c.offset;
            }
        });
        avi.streams.push_back(s);
    }

    void header_list(const avi_chunk &hdrl)
    {
        each_chunk(hdrl.offset + 12, hdrl.offset + 8 + hdrl.size, [&](const avi_chunk &c) {
            if (c.fcc == "avih") {
                if (c.size != 56)
                    error("avih size " + std::to_string(c.size), c.offset);
                for (int i = 0; i < 14; ++i)
                    avi.avih[i] = int32_t(avi.u32(c.offset + 8 + 4 * i));
            } else if (c.fcc == "LIST" && c.list_type == "strl") {
                stream_list(c);
            } else if (c.fcc == "LIST" && c.list_type == "odml") {
                each_chunk(c.offset + 12, c.offset + 8 + c.size, [&](const avi_chunk &d) {
                    if (d.fcc == "dmlh")
                        avi.dmlh_frames = avi.u32(d.offset + 8);
                });
            }
        });
    }

    // list_end comes separately from the chunk because the movi of an unclosed file may have size
    // 0, and walk_unsized then works out where its whole chunks end. The lists go into movis in
    // file order, and check_standard_index looks them up by segment number.
    void movie_list(const avi_chunk &movi, int64_t list_end)
    {
        avi.movis.push_back(movi);
        each_chunk(movi.offset + 12, list_end, [&](const avi_chunk &c) {
            if (c.fcc == "00dc" || c.fcc == "01wb") {
                // video is padded to four inside its size; audio's size is its
                // length, with one zero byte after an odd one
                if (c.fcc == "00dc" && c.size % 4 != 0)
                    error("video chunk size " + std::to_string(c.size) + " is not padded to 4", c.offset);
                // each_chunk counted the pad byte when it tested the chunk against list_end, so
                // the byte read here lies before that end.
                if ((c.size & 1) && avi.data[size_t(c.offset + 8 + c.size)] != 0)
                    error("pad byte is not zero", c.offset);
                avi.chunks.push_back(c);
            } else if (c.fcc == "ix00" || c.fcc == "ix01") {
                avi.std_indexes.push_back(c);
            } else if (c.fcc != "JUNK") { // filler that places a run of chunks on its blocks
                error("unexpected chunk " + c.fcc + " in movi", c.offset);
            }
        });
    }

    // Runs during the walk, so the movi list must come before idx1 in the file: the entries are
    // compared with the chunks gathered so far.
    void check_idx1(const avi_chunk &idx1)
    {
        avi.has_idx1 = true;
        if (idx1.size % 16 != 0)
            error("idx1 size not a multiple of 16", idx1.offset);
        for (uint32_t i = 0; i + 16 <= idx1.size; i += 16) {
            int64_t e = idx1.offset + 8 + i;
            avi.idx1.push_back({avi.fcc(e), avi.u32(e + 4), avi.u32(e + 8), avi.u32(e + 12)});
        }
        // idx1 covers the chunks of the first movi list, offsets from its "movi" code.
        std::vector<const avi_chunk *> first;
        for (const avi_chunk &c : avi.chunks)
            if (c.segment == 0)
                first.push_back(&c);
        // Entries and chunks are paired by position, so with unequal numbers one missing entry
        // would make those after it look wrong; a single fault is given instead.
        if (first.size() != avi.idx1.size()) {
            error("idx1 has " + std::to_string(avi.idx1.size()) + " entries for " + std::to_string(first.size()) +
                      " chunks",
                  idx1.offset);
            return;
        }
        // With the movi list at 4096 its code is at 4104 and the first chunk at 4108, so that
        // chunk's entry must hold offset 4. The offset leads to the chunk's header, not to its
        // data.
        int64_t base = avi.movis.empty() ? 0 : avi.movis[0].offset + 8;
        for (size_t i = 0; i < first.size(); ++i) {
            const idx1_entry &x = avi.idx1[i];
            const avi_chunk &c = *first[i];
            // an empty frame is no key frame; every other chunk is one
            uint32_t flags = c.fcc == "00dc" && c.size == 0 ? 0 : 16;
            if (x.fcc != c.fcc || x.flags != flags || int64_t(x.offset) != c.offset - base || x.size != c.size)
                error("idx1 entry " + std::to_string(i) + " does not match its chunk", c.offset);
        }
    }

    // nBlockAlign of the audio stream: its lengths count blocks of this size.
    int64_t block_align() const
    {
        // The field is at bytes 12 and 13 of the format, so a shorter strf cannot hold it.
        if (avi.streams.size() < 2 || avi.streams[1].strf.size() < 14)
            return 1;
        const bytes &f = avi.streams[1].strf;
        // At least 1, because callers divide by it. The bytes 04 00 give 4, and 176400 bytes of
        // such audio are then 44100 blocks.
        return std::max(1, f[12] | f[13] << 8);
    }

    // Compares the headers' counts with the chunks found. With segments of 100 and 50 frames, the
    // video stream's length must be 150 but the main header's total 100, as that one covers the
    // first segment alone.
    void check_counts()
    {
        // The checks below read streams[0], so they need at least one stream.
        if (avi.streams.empty()) {
            error("no stream list", 0);
            return;
        }
        int64_t video = avi.count("00dc");
        int64_t audio_bytes = 0;
        for (const avi_chunk &c : avi.chunks)
            if (c.fcc == "01wb")
                audio_bytes += c.size;
        if (avi.avih[dwStreams] != int32_t(avi.streams.size()))
            error("avih declares " + std::to_string(avi.avih[dwStreams]) + " streams", 0);
        if (open_file) {
            check_unclosed_counts(video, audio_bytes);
            return;
        }
        if (avi.streams[0].strh[6] != video)
            error("video length " + std::to_string(avi.streams[0].strh[6]) + " for " + std::to_string(video) +
                      " frames",
                  0);
        int64_t first_segment_frames = 0;
        for (const avi_chunk &c : avi.chunks)
            first_segment_frames += c.segment == 0 && c.fcc == "00dc";
        if (avi.avih[dwTotalFrames] != first_segment_frames)
            error("avih total frames " + std::to_string(avi.avih[dwTotalFrames]), 0);
        if (avi.streams.size() > 1 && avi.streams[1].strh[6] != audio_bytes / block_align())
            error("audio length " + std::to_string(avi.streams[1].strh[6]) + " for " + std::to_string(audio_bytes) +
                      " bytes",
                  0);
    }

    // The header of an unclosed movie counts what the file held at its last
    // refresh: never more than it holds, its main and stream headers from
    // the same state. Once a second segment has begun, the main header
    // counts the first segment's frames.
    void check_unclosed_counts(int64_t video, int64_t audio_bytes)
    {
        // A length behind the file is fine: 50 frames in the file and 40 in the header pass,
        // provided the main header says 40 too.
        int64_t length = avi.streams[0].strh[6];
        if (length > video)
            error("video length " + std::to_string(length) + " ahead of the " + std::to_string(video) +
                      " frames in the file",
                  0);
        if (avi.streams.size() > 1 && avi.streams[1].strh[6] > audio_bytes / block_align())
            error("audio length " + std::to_string(avi.streams[1].strh[6]) + " ahead of the " +
                      std::to_string(audio_bytes) + " bytes in the file",
                  0);
        int64_t first_segment_frames = 0;
        for (const avi_chunk &c : avi.chunks)
            first_segment_frames += c.segment == 0 && c.fcc == "00dc";
        // With one RIFF the two headers must agree. With a first segment of 100 frames, 20 more in
        // the second and a stream length of 110, the main header must say 100.
        if (avi.riffs.size() > 1 ? avi.avih[dwTotalFrames] != first_segment_frames : avi.avih[dwTotalFrames] != length)
            error("avih total frames " + std::to_string(avi.avih[dwTotalFrames]) + " against the video length " +
                      std::to_string(length) + " and " + std::to_string(first_segment_frames) +
                      " frames in the first segment",
                  0);
    }

    // Segments follow one another without a gap: the first must be an "AVI " RIFF and later ones
    // "AVIX". A wrong or overlong RIFF ends the walk before the final checks, which would
    // otherwise report faults that only follow from the chunks left unread.
    void walk()
    {
        int64_t file_size = int64_t(avi.data.size());
        int64_t o = 0;
        while (o + 12 <= file_size) {
            avi_chunk riff{avi.fcc(o), avi.fcc(o + 8), o, avi.u32(o + 4), segment};
            if (riff.fcc != "RIFF" || riff.list_type != (segment == 0 ? "AVI " : "AVIX")) {
                error("expected a RIFF " + std::string(segment == 0 ? "AVI " : "AVIX"), o);
                return;
            }
            avi.riffs.push_back(riff);
            int64_t end = o + 8 + riff.size;
            // A size of 0 means that the writer had not yet filled it in. Such a RIFF is taken to
            // reach the end of the file, so it is also the last one walked.
            bool unsized = open_file && riff.size == 0;
            if (unsized)
                end = file_size;
            else if (end > file_size) {
                error("RIFF size runs past the end of the file", o);
                return;
            }
            walk_riff(riff, end, unsized);
            o = end;
            ++segment;
        }
        if (o != file_size)
            error(std::to_string(file_size - o) + " stray bytes after the last RIFF", o);
        if (!open_file && !avi.has_idx1)
            error("no idx1 index", 0);
        // These two need the chunks and standard indexes of every segment, so they come after the
        // loop.
        check_counts();
        check_opendml();
    }

    // The standard index of one stream in one segment against its chunks.
    void check_standard_index(const avi_chunk &ix, int stream)
    {
        int64_t o = ix.offset + 8;
        std::string code = stream == 0 ? "00dc" : "01wb";
        uint32_t entries = avi.u32(o + 4);
        // Two 32-bit words per entry, subtype 0 and type 1, which in OpenDML marks an index of
        // chunks.
        if (avi.u16(o) != 2 || avi.data[o + 2] != 0 || avi.data[o + 3] != 1 || avi.fcc(o + 8) != code)
            error(ix.fcc + " header is wrong", ix.offset);
        // The header takes 24 bytes and each entry 8, so three entries make a size of 48.
        if (ix.size != 24 + 8 * entries)
            error(ix.fcc + " size does not fit its entries", ix.offset);
        int64_t base = int64_t(avi.u32(o + 12)) | int64_t(avi.u32(o + 16)) << 32;
        if (size_t(ix.segment) >= avi.movis.size() || base != avi.movis[size_t(ix.segment)].offset + 8)
            error(ix.fcc + " base offset is not its movi code", ix.offset);
        uint32_t k = 0;
        for (const avi_chunk &c : avi.chunks) {
            if (c.segment != ix.segment || c.fcc != code)
                continue;
            // Checked before the entry is read, since what follows the last entry is not part of
            // the index.
            if (k >= entries) {
                error(ix.fcc + " misses chunks", ix.offset);
                return;
            }
            int64_t e = o + 24 + 8 * k++;
            // the size word's top bit marks a delta frame: an empty frame
            uint32_t size = c.size | (stream == 0 && c.size == 0 ? 0x80000000u : 0);
            // Unlike idx1, an entry here leads to the chunk's data: with the base at 4104 and the
            // first chunk at 4108, it must hold 12, where idx1 holds 4.
            if (base + avi.u32(e) != c.offset + 8 || avi.u32(e + 4) != size)
                error(ix.fcc + " entry " + std::to_string(k - 1) + " does not match its chunk", c.offset);
        }
        if (k != entries)
            error(ix.fcc + " has more entries than chunks", ix.offset);
    }

    // Expects either no OpenDML parts in the header or a complete set. In a complete set each
    // stream's super index leads to one standard index per segment, and each of those is then
    // checked against its chunks.
    void check_opendml()
    {
        bool several = avi.riffs.size() > 1;
        // Killed at a segment switch, an unclosed movie may have a header
        // that indexes its ended first segment before the next RIFF is in
        // the file.
        bool switching = open_file && avi.riffs.size() == 1 && avi.riffs[0].size != 0 && avi.dmlh_frames >= 0;
        if (!several && !switching) {
            // an unclosed movie may have ended its first segment and not yet
            // started the next
            if ((!avi.std_indexes.empty() && !open_file) || avi.dmlh_frames >= 0)
                error("OpenDML indexes in a movie of one segment", 0);
            for (const avi_stream &s : avi.streams)
                if (s.indx_offset >= 0)
                    error("super index in a movie of one segment", s.indx_offset);
            return;
        }
        // An unclosed movie's header indexes every segment before the last
        // RIFF in the file, and the last one too once it has ended.
        if (avi.dmlh_frames != (open_file ? avi.streams[0].strh[6] : avi.count("00dc")))
            error("dmlh frames " + std::to_string(avi.dmlh_frames), 0);
        // An unclosed file of three RIFFs may have two or three entries, and one caught at a
        // segment switch must have exactly one. A closed file needs one for each RIFF.
        const uint32_t least = open_file ? uint32_t(std::max<size_t>(avi.riffs.size() - 1, 1)) : avi.riffs.size();
        for (size_t stream = 0; stream < avi.streams.size(); ++stream) {
            const avi_stream &s = avi.streams[stream];
            std::string code = stream == 0 ? "00dc" : "01wb";
            std::string ix_code = stream == 0 ? "ix00" : "ix01";
            if (s.indx_offset < 0) {
                error("stream " + std::to_string(stream) + " has no super index", 0);
                continue;
            }
            int64_t o = s.indx_offset + 8;
            uint32_t entries = avi.u32(o + 4);
            // Four 32-bit words per entry: a 64-bit file offset, the size and the duration. Type 0
            // marks an index of indexes.
            if (avi.u16(o) != 4 || avi.data[o + 2] != 0 || avi.data[o + 3] != 0 || avi.fcc(o + 8) != code)
                error("super index header is wrong", s.indx_offset);
            if (entries < least || entries > avi.riffs.size())
                error("super index has " + std::to_string(entries) + " entries for " +
                          std::to_string(avi.riffs.size()) + " segments",
                      s.indx_offset);
            for (uint32_t k = 0; k < entries; ++k) {
                int64_t e = o + 24 + 16 * int64_t(k);
                int64_t at = int64_t(avi.u32(e)) | int64_t(avi.u32(e + 4)) << 32;
                // The offset must be exactly where a standard index chunk begins, and entry k must
                // lead to the one in segment k, so entries in the wrong order are faults.
                const avi_chunk *ix = nullptr;
                for (const avi_chunk &c : avi.std_indexes)
                    if (c.offset == at)
                        ix = &c;
                if (ix == nullptr || ix->fcc != ix_code || ix->segment != int(k)) {
                    error("super index entry " + std::to_string(k) + " points at no " + ix_code, s.indx_offset);
                    continue;
                }
                // The entry's size includes the chunk's 8 header bytes, which the chunk's own size
                // leaves out.
                if (avi.u32(e + 8) != ix->size + 8)
                    error("super index entry " + std::to_string(k) + " has the wrong size", s.indx_offset);
                // Frames for video. For audio the bytes are summed first and divided once, so
                // chunks that end inside a block do not lose a part each.
                int64_t duration = 0;
                for (const avi_chunk &c : avi.chunks)
                    if (c.segment == int(k) && c.fcc == code)
                        duration += stream == 0 ? 1 : c.size;
                if (stream == 1)
                    duration /= block_align();
                if (avi.u32(e + 12) != duration)
                    error("super index entry " + std::to_string(k) + " has the wrong duration", s.indx_offset);
                check_standard_index(*ix, int(stream));
            }
        }
    }

    void walk_riff(const avi_chunk &riff, int64_t end, bool unsized)
    {
        if (unsized) {
            // An unclosed file: everything after the movi code is chunks up to
            // the last whole one.
            walk_unsized(riff, end);
            return;
        }
        each_chunk(riff.offset + 12, end, [&](const avi_chunk &c) { top_chunk(c, c.offset + 8 + c.size); });
    }

    // Handles one direct child of a RIFF. end matters only for the movi list; the other kinds go
    // by their own size.
    void top_chunk(const avi_chunk &c, int64_t end)
    {
        // Kept for the first RIFF only, which is where find_top looks.
        if (segment == 0)
            avi.top.push_back(c);
        if (c.fcc == "LIST" && c.list_type == "hdrl")
            header_list(c);
        else if (c.fcc == "LIST" && c.list_type == "movi") {
            if (segment == 0 && c.offset != 4096)
                error("movi list not at 4096", c.offset);
            movie_list(c, end);
        } else if (c.fcc == "idx1")
            check_idx1(c);
    }

    // Chunks before the movi list are handled by their own sizes. The walk stops after that list,
    // so an idx1 behind it is not compared.
    void walk_unsized(const avi_chunk &riff, int64_t end)
    {
        int64_t o = riff.offset + 12;
        while (o + 8 <= end) {
            avi_chunk c{avi.fcc(o), avi.fcc(o + 8), o, avi.u32(o + 4), segment};
            if (c.fcc == "LIST" && c.list_type == "movi") {
                int64_t list_end = c.size == 0 ? end : o + 8 + c.size;
                if (c.size == 0) {
                    // Keep only the whole chunks of the movie list; an index
                    // written after them ends it.
                    int64_t p = o + 12;
                    // Finds the end before anything is filed. If the last chunk claims 8000 bytes
                    // and the file ends after 3000 of them, p stays at that chunk's header;
                    // movie_list then gets a range that its chunks fill exactly and reports no cut
                    // chunk.
                    while (p + 8 <= end) {
                        std::string code = avi.fcc(p);
                        uint32_t size = avi.u32(p + 4);
                        bool movie_chunk = code == "00dc" || code == "01wb" || code == "ix00" || code == "ix01";
                        if (!movie_chunk || p + 8 + size + (size & 1) > end)
                            break;
                        p += 8 + size + (size & 1);
                    }
                    list_end = p;
                }
                top_chunk(c, list_end);
                return;
            }
            top_chunk(c, o + 8 + c.size);
            o += 8 + c.size + (c.size & 1);
        }
    }
};

} // namespace

// The walker holds a reference to avi, so the data must be loaded before the walk starts. Data
// with no bytes still yields a fault, as no stream list is found.
avi_file walk_avi(const std::string &path, bool open_file)
{
    avi_file avi;
    avi.data = read_file(path);
    walker w{avi, open_file};
    w.walk();
    return avi;
}
