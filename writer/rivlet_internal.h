// The writer record, for the library itself and for code built together with
// it (tests). Never installed: callers of the library see only rivlet.h.
#ifndef RIVLET_INTERNAL_H
#define RIVLET_INTERNAL_H

#include <cstdint>

#include "fileio.h"
#include "outfile.h"
#include "rivlet.h"

// Word positions in rivl_writer::main_header (AVIMAINHEADER order).
enum {
    AVIH_MICRO_SEC_PER_FRAME = 0,
    AVIH_MAX_BYTES_PER_SEC,
    AVIH_PADDING_GRANULARITY,
    AVIH_FLAGS,
    AVIH_TOTAL_FRAMES,
    AVIH_INITIAL_FRAMES,
    AVIH_STREAMS,
    AVIH_SUGGESTED_BUFFER_SIZE,
    AVIH_WIDTH,
    AVIH_HEIGHT,
    AVIH_WORDS = 14 // four reserved words follow the height
};

namespace rivlet::detail {

constexpr int32_t AVIF_HASINDEX = 0x10;
constexpr int32_t AVIIF_KEYFRAME = 0x10;
constexpr uint32_t INDEX_AUDIO_MARK = 0x80000000u;
constexpr uint32_t DELTA_FRAME_MARK = 0x80000000u; // in a standard index entry's size word
constexpr int32_t INDEX_STEP = 1024;
constexpr int64_t HEADER_REGION_END = 4096;
constexpr size_t STREAM_BUFFER_SIZE = 1024 * 1024;

// The sizes the layout is made of. The code that writes a structure and the
// code that computes room for it both use these.
constexpr int64_t CHUNK_HEADER_SIZE = 8; // code, size word
constexpr int64_t LIST_HEADER_SIZE = 12; // "LIST", size word, list type
// OpenDML: past this many bytes from its "RIFF" code a segment ends and an
// "AVIX" RIFF starts.
constexpr int64_t DEFAULT_SEGMENT_SIZE = 0x40000000;
// The header region is written again, with the counts of the chunks in the
// file, at each segment switch, at the first chunk added once this many
// nanoseconds of wall time have passed since the last time (in any segment),
// and inside the first segment each time this many bytes of chunks have
// followed the last time; 0: never. A build may choose another byte pace
// (RIVLET_REFRESH_PACE, for the benchmark that measures the refresh's cost);
// a build without it refreshes by time neither.
#ifdef RIVLET_REFRESH_PACE
constexpr int64_t DEFAULT_REFRESH_PACE = RIVLET_REFRESH_PACE;
constexpr int64_t DEFAULT_REFRESH_INTERVAL = RIVLET_REFRESH_PACE == 0 ? 0 : 250000000;
#else
constexpr int64_t DEFAULT_REFRESH_PACE = 8 * 1024 * 1024;
constexpr int64_t DEFAULT_REFRESH_INTERVAL = 250000000;
#endif
// More segments than any header region can index.
constexpr int32_t SEGMENT_SLOTS = 256;
constexpr int32_t DMLH_SIZE = 248;

// An index entry holds a chunk's size word, with INDEX_AUDIO_MARK on audio.
inline uint32_t entry_size(uint32_t entry)
{
    return entry & ~INDEX_AUDIO_MARK;
}

// The bytes a chunk takes in the file: its header, its data and, after an odd
// size, one pad byte (video sizes are already padded to a multiple of four).
inline int64_t chunk_span(uint32_t entry)
{
    uint32_t size = entry_size(entry);
    return CHUNK_HEADER_SIZE + size + (size & 1);
}

struct stream_header {
    char fcc_type[5];
    char fcc_handler[5];
    int32_t flags;                 // dwFlags
    int32_t priority_language;     // wPriority, wLanguage
    int32_t initial_frames;        // dwInitialFrames
    int32_t scale;                 // dwScale
    int32_t rate;                  // dwRate
    int32_t start;                 // dwStart
    int32_t length;                // dwLength
    int32_t suggested_buffer_size; // dwSuggestedBufferSize
    int32_t quality;               // dwQuality
    int32_t sample_size;           // dwSampleSize
};

// BITMAPINFOHEADER, then the palette that follows it on disk.
struct bitmap_info {
    int32_t size;
    int32_t width;
    int32_t height;
    int16_t planes;
    int16_t bit_count;
    int32_t compression;
    int32_t image_size;
    int32_t x_pels_per_meter;
    int32_t y_pels_per_meter;
    int32_t clr_used;
    int32_t clr_important;
    uint8_t (*palette)[4]; // clr_used entries, owned by the record, or null
};

// WAVEFORMATEX.
struct wave_format {
    int16_t format_tag;
    int16_t channels;
    int32_t samples_per_sec;
    int32_t avg_bytes_per_sec;
    int16_t block_align;
    int16_t bits_per_sample;
    int16_t extra_size;
    // WAVE_FORMAT_EXTENSIBLE (format_tag 0xFFFE, extra_size 22): the kind of
    // samples (1 PCM, 3 IEEE float) as the first two bytes of its GUID, and
    // the speakers of the channels (dwChannelMask; 0: the standard ones).
    int16_t subformat;
    uint32_t channel_mask;
};

// The speakers readers take for a count of channels without a mask:
// SPEAKER_FRONT_CENTER for mono, FRONT_LEFT | FRONT_RIGHT for stereo, none
// beyond.
inline uint32_t standard_channel_mask(int channels)
{
    return channels == 1 ? 0x4 : channels == 2 ? 0x3 : 0;
}

// One RIFF of the file and the chunks its movie list holds.
struct segment {
    int64_t riff_offset;  // file offset of its "RIFF" code
    int64_t movi_offset;  // file offset of its "movi" code, the base of its offsets
    int64_t end;          // offset just past it, once it has ended; 0 before
    int32_t first_entry;  // index position of its first chunk
    int32_t end_entry;    // one past its last chunk, once it has ended
    int64_t ix_offset[2]; // per stream: its standard index chunk
    uint32_t ix_size[2];  //   that chunk's size with the 8-byte header
    uint32_t duration[2]; //   frames (video) or sample blocks (audio)
};

// A movie that rivl_open_append took up, where it lies: the chunks added,
// the close and the abandon go to it instead of the writer's own sequence.
// Its record's error is the writer's latch, as for any other writer.
class taken_up_movie {
  public:
    virtual ~taken_up_movie() = default;
    // A frame (audio false) or PCM audio, the writer found usable.
    virtual void add(bool audio, const void *data, int32_t length) = 0;
    // Completes the movie and releases it, its record too: 0, or the errno
    // of the first failure.
    virtual int close() = 0;
    // Releases it and its record without writing a byte.
    virtual void abandon() = 0;
};

} // namespace rivlet::detail

// The record itself is the C interface's opaque type, at global scope; what
// it is made of is the library's.
struct rivl_writer {
    rivlet::detail::out_file file;
    int32_t main_header[AVIH_WORDS];
    rivlet::detail::stream_header video_stream_header;
    rivlet::detail::bitmap_info video_format;
    rivlet::detail::stream_header audio_stream_header;
    rivlet::detail::wave_format audio_format;
    int32_t index_count;
    int32_t index_capacity;
    uint32_t *index;  // chunk size words; audio entries carry INDEX_AUDIO_MARK
    uint16_t *filler; // per entry: the bytes of the JUNK chunk just before it; null while there is none

    int64_t audio_bytes;      // data bytes of the audio chunks added
    int64_t segment_size;     // a segment's chunks end within this many bytes of its "RIFF" code
    int64_t refresh_pace;     // bytes of chunks between two writes of the header region; 0: none
    int64_t refreshed_at;     // the output position at the last of those writes
    int64_t refresh_interval; // nanoseconds of wall time between two of them; 0: none
    int64_t refreshed_time;   // the monotonic clock at the last of them, in nanoseconds
    int64_t held_end;         // during a cut-back: the file's size, within which it writes
    int32_t max_segments;     // as many as the header region can index
    int32_t segment_count;
    rivlet::detail::segment segments[rivlet::detail::SEGMENT_SLOTS];
    int error;              // the one latch: 0 while all is well, else the errno of the first failure: EINVAL
                            // (misuse), EFBIG, ENOMEM, or the system's (file.latch points here)
    uint8_t *stream_buffer; // the output buffer of file
    uint8_t header[rivlet::detail::HEADER_REGION_END]; // the header region, built here and written whole
    int32_t carried;                          // audio bytes of an incomplete sample block, kept for the next call
    uint8_t carry[65535];                     //   those bytes (a block holds at most 65535)
    rivlet::detail::taken_up_movie *taken_up; // rivl_open_append's movie; null for rivl_open's
    bool video_db;                            // the video chunks' code is "00db" (a repaired movie's own), else "00dc"
};

namespace rivlet::detail {

// The video chunks' code.
inline const char *video_code(const rivl_writer *w)
{
    return w != nullptr && w->video_db ? "00db" : "00dc";
}

// Latches a failure of the writer's own (a refused argument, a size, memory)
// when it is the first; returns false. The output file latches its write
// failures into the same errno.
inline bool fail(rivl_writer *w, int reason)
{
    if (w->error == 0)
        w->error = reason;
    return false;
}

inline bool failed(const rivl_writer *w)
{
    return w->error != 0;
}

inline int stream_count(const rivl_writer *w)
{
    return w->main_header[AVIH_STREAMS] == 2 ? 2 : 1;
}

// The bytes of filler before chunk i, and the bytes chunk i takes with them.
inline int64_t filler_before(const rivl_writer *w, int32_t i)
{
    return w->filler == nullptr ? 0 : w->filler[i];
}

inline int64_t entry_span(const rivl_writer *w, int32_t i)
{
    return filler_before(w, i) + chunk_span(w->index[i]);
}

inline bool in_stream(uint32_t entry, int stream)
{
    return ((entry & INDEX_AUDIO_MARK) != 0) == (stream == 1);
}

// The bytes of one sample block of the writer's audio, at least 1.
inline int64_t audio_block_align(const rivl_writer *w)
{
    int64_t block_align = uint16_t(w->audio_format.block_align);
    return block_align > 1 ? block_align : 1;
}

// Audio lengths count sample blocks, as readers take them.
inline uint32_t audio_blocks(const rivl_writer *w, int64_t bytes)
{
    return uint32_t(bytes / audio_block_align(w));
}

// The files of the writer, each leaning only on those listed before it:
// latched_output.cpp (declared in latched_output.h), indexes.cpp, header_region.cpp,
// segments.cpp, cutback.cpp, and rivlet.cpp with the API.

// indexes.cpp
// The "indx" chunk of a stream, in the header region.
void write_super_index(byte_buffer &out, const rivl_writer *w, int stream);
// Appends the "idx1" index of the first count chunks.
void write_idx1(rivl_writer *w, int32_t count);
// Appends the standard index of one stream's chunks in segment s.
void write_standard_index(rivl_writer *w, segment &s, int stream);
// The bytes of an "indx" chunk of that many entries.
int64_t super_index_bytes(const rivl_writer *w, int32_t entries);
// Bytes the indexes of segment s need when it ends before entry k, counted
// by the code that writes them.
int64_t index_bytes(const rivl_writer *w, int32_t s, int32_t k);

// header_region.cpp
// The whole region into the record's header buffer; the offset of its
// "JUNK" code, or -1 when the lists leave no room for it.
int64_t build_header_region(rivl_writer *w);
// The region with the counts so far, written at offset 0.
void write_header_region(rivl_writer *w);
// Writes out the buffered chunks, then the region with their counts.
void refresh_header(rivl_writer *w);
// The monotonic clock, in nanoseconds.
int64_t clock_now();
// How many segments the header region can index.
int32_t segments_that_fit(rivl_writer *w);

// segments.cpp
// Starts a segment at the output position: the first with the provisional
// header region, a later one with "RIFF" "AVIX"; then its movie list.
void start_segment(rivl_writer *w);
// Offset just past the chunks of segment s before entry k.
int64_t chunks_end(const rivl_writer *w, int32_t s, int32_t k);
// Room for n more index entries (and their filler); false when there is none.
bool room_for_entries(rivl_writer *w, int32_t n);
// Ends the current segment and starts the next.
void switch_segment(rivl_writer *w);
// Whether the header region is to be written again now.
bool refresh_due(const rivl_writer *w);
// Appends a chunk and its index entry; false when it was dropped.
bool add_chunk(rivl_writer *w, const char *fcc, const out_part *data, int parts, int64_t length, uint32_t mark);
// Appends the whole sample blocks of the carried bytes and data as one chunk
// and carries the rest into the next call.
void add_audio(rivl_writer *w, const void *data, int32_t length);
// The carried audio bytes, completed to a block with zero bytes.
void finish_audio(rivl_writer *w);
// The last segment's indexes and sizes, then the header region.
void complete(rivl_writer *w);

// cutback.cpp
// After a failed write: completes a movie of what reached the file.
void cut_back(rivl_writer *w);

} // namespace rivlet::detail

#endif
