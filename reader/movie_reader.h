// The movie reader: a RIFF AVI as this library and other writers leave it,
// closed or cut short. It reads the headers (avih, strh, strf, odml/dmlh),
// walks every movie list chunk by chunk (the first RIFF and every AVIX,
// through "LIST rec " groups, past JUNK and chunks of streams it does not
// know), searches forward past a damaged chunk header, and checks the legacy
// index (idx1) and the OpenDML indexes (indx, ix##) against what it found.
//
// Memory: the chunk entries (16 bytes each) and one read window; the file is
// never held whole. Every size is checked against the file before it is
// followed, so no size, zero or lying, makes it loop or read out of bounds.
#ifndef RIVLET_MOVIE_READER_H
#define RIVLET_MOVIE_READER_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "movie_file.h"

namespace rivlet {

enum class chunk_kind : uint8_t { video, audio };

// A chunk of a known stream, whole in the file.
struct movie_chunk {
    int64_t offset; // of its data (just past the chunk header)
    uint32_t size;  // its size word
    uint8_t stream; // its stream number, from the chunk code
    chunk_kind kind;
    char letters[2]; // the chunk code's last two: "dc", "db", "wb"
};

struct movie_stream {
    char type[5] = {};    // fccType: "vids", "auds", ...
    char handler[5] = {}; // fccHandler
    uint32_t scale = 0, rate = 0, start = 0, length = 0, sample_size = 0;
    int64_t length_offset = -1; // file offset of dwLength, for a repair in place
    bool has_format = false;
    // strf of a video stream (BITMAPINFOHEADER)
    int32_t width = 0, height = 0;
    char compression[5] = {};
    // strf of an audio stream (WAVEFORMATEX)
    uint16_t format_tag = 0, channels = 0, block_align = 0, bits = 0;
    uint32_t samples_per_sec = 0;
    // The samples' kind (1 PCM, 3 float): the tag, or the extensible
    // format's subformat; and its speakers (0: none given).
    uint16_t sample_kind = 0;
    uint32_t channel_mask = 0;
    // The "indx" chunk in its stream list, or the "JUNK" chunk that holds room
    // for one: offset of the chunk header and its size word; -1 when none.
    int64_t indx_offset = -1;
    uint32_t indx_size = 0;
    bool indx_is_junk = false;
    bool indx_nowhere = false; // its super index names no standard index
    // What the walk found.
    int64_t chunks = 0;
    int64_t bytes = 0;
};

// One RIFF of the file and its movie list.
struct movie_segment {
    int64_t riff_offset = 0;
    uint32_t riff_size = 0;   // its size word
    int64_t movi_offset = -1; // of the "movi" code (the base of idx1 offsets)
    uint32_t movi_size = 0;   // the movie list's size word
    int64_t chunks_end = 0;   // just past the last whole chunk found in it
    bool sizes_whole = false; // both size words are set and agree with the file
    int64_t first_chunk = 0;  // place of its first chunk in avi_movie::chunks
    int64_t chunk_count = 0;
};

enum class index_state {
    missing,   // no idx1 and no OpenDML index
    agrees,    // every chunk found is indexed where it lies
    short_,    // the index names the first chunks only
    disagrees, // an entry names a chunk that is not there
};

struct avi_movie {
    int64_t file_size = 0;
    file_identity identity; // of the file read
    bool has_main_header = false;
    uint32_t avih[14] = {}; // AVIMAINHEADER, in file order
    int64_t avih_offset = -1;
    std::vector<movie_stream> streams;
    int video = -1; // the first video stream, or -1
    int audio = -1; // the first audio stream, or -1
    std::vector<movie_segment> segments;
    std::deque<movie_chunk> chunks; // in blocks: no copy of them all as they grow
    int64_t header_end = 0;         // offset of the first movie list's "LIST" (the header region before it)
    int64_t lost_movi_header = -1;  // where a movie list's header was damaged and its chunks follow
    int64_t dmlh_offset = -1;       // of dwTotalFrames in "odml"/"dmlh", when there is one
    uint32_t dmlh_frames = 0;
    int64_t idx1_offset = -1; // of the "idx1" chunk header
    uint32_t idx1_size = 0;
    bool opendml_index = false; // some stream has an "indx" with entries
    index_state index = index_state::missing;
    int64_t index_mismatch = -1; // the place of the first chunk the index gets wrong
    // What the walk passed over.
    int64_t damaged_bytes = 0; // searched over after damaged chunk headers
    int64_t damaged_regions = 0;
    int64_t first_damage = -1; // offset of the first damaged header
    struct damage {
        int64_t from, to; // searched over: from the damaged header to the next plausible one
    };
    std::vector<damage> damages;
    // Video chunks whose size word ran past the next chunk header (a damaged
    // size): each taken up to that header, its size word's offset and the
    // size it takes.
    struct mended_size {
        int64_t at;
        uint32_t size;
    };
    std::vector<mended_size> mended;
    // Of those, the size words the idx1 set right (where the walk and the
    // index disagreed, the chunks the index points at were taken).
    int64_t sizes_from_index = 0;
    // Chunk codes the idx1 gave again, where a frame's header was damaged:
    // the code's offset and the code as a little-endian word (its size
    // word is among the mended ones).
    std::vector<mended_size> codes_from_index;
    int64_t torn_video = 0; // chunks cut off by the end of the file
    int64_t torn_audio = 0;
    int64_t torn_bytes = 0;     // bytes of those chunks in the file
    int64_t unknown_chunks = 0; // chunks of streams not declared, or of other kinds
    int64_t rec_lists = 0;
    int64_t video_frames() const { return video < 0 ? 0 : streams[size_t(video)].chunks; }
    int64_t end_of_chunks() const { return segments.empty() ? 0 : segments.back().chunks_end; }
};

enum class read_result {
    ok,
    cannot_open, // cannot be opened, or a read failed: error (or the file's failure()) holds the errno
    not_avi,     // no "RIFF" ... "AVI " at the start, or no regular file
};

// Reads the movie at path: its headers, every chunk of its movie lists, and
// its indexes checked against those. reason: for not_avi, why.
read_result read_movie(const char *path, avi_movie *m, int *error, std::string *reason);
// The same on a file already open.
read_result read_movie(movie_file &file, avi_movie *m, std::string *reason);

// Walks on over the chunks a growing file (a recording with no index yet)
// has gained since *m was read from it. False when the walk cannot resume
// (the movie closed, or it is not one that grows): read it again.
bool walk_movie_on(movie_file &file, avi_movie *m);

// Whether a FOURCC names Motion-JPEG: "MJPG" in any case of letters.
bool is_mjpg(const char *fcc);

// The video stream's codec, from its handler or its format's compression:
// "MJPG" when either is Motion-JPEG in any case, else the handler (the
// compression where the handler is empty).
std::string video_codec(const avi_movie &m);

// A FOURCC as text: its printable characters, others as \xNN.
std::string fourcc_text(const char *fcc);
// What movie of another container the first 12 bytes of a file begin, as
// "an MP4 movie (.mp4)"; null when none known.
const char *other_container(const uint8_t *head);

} // namespace rivlet

// The front ends and the tests name these unqualified.
using rivlet::avi_movie;
using rivlet::chunk_kind;
using rivlet::fourcc_text;
using rivlet::index_state;
using rivlet::is_mjpg;
using rivlet::movie_chunk;
using rivlet::movie_segment;
using rivlet::movie_stream;
using rivlet::other_container;
using rivlet::read_movie;
using rivlet::read_result;
using rivlet::video_codec;
using rivlet::walk_movie_on;

#endif
