// The writer record, for the library itself and for code built together with
// it (tests). Never installed: callers of the library see only rivlet.h.
#ifndef RIVLET_INTERNAL_H
#define RIVLET_INTERNAL_H

#include <cstdint>
#include <cstdio>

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

constexpr int32_t AVIF_HASINDEX = 0x10;
constexpr int32_t AVIIF_KEYFRAME = 0x10;
constexpr uint32_t INDEX_AUDIO_MARK = 0x80000000u;
constexpr int32_t INDEX_STEP = 1024;
constexpr int64_t HEADER_REGION_END = 4096;
// OpenDML: past this many bytes from its "RIFF" code a segment ends and an
// "AVIX" RIFF starts.
constexpr int64_t DEFAULT_SEGMENT_SIZE = 0x40000000;
// More segments than any header region can index.
constexpr int32_t SEGMENT_SLOTS = 256;
constexpr int32_t DMLH_SIZE = 248;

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
};

// One RIFF of the file and the chunks its movie list holds.
struct segment {
    int64_t riff_offset;   // file offset of its "RIFF" code
    int64_t movi_offset;   // file offset of its "movi" code, the base of its offsets
    int32_t first_chunk;   // index position of its first chunk
    int32_t end_chunk;     // one past its last chunk, once it has ended
    int64_t ix_offset[2];  // per stream: its standard index chunk
    uint32_t ix_size[2];   //   that chunk's size with the 8-byte header
    uint32_t duration[2];  //   frames (video) or padded bytes (audio)
};

struct rivl_writer {
    std::FILE *file;
    int32_t main_header[AVIH_WORDS];
    stream_header video_stream_header;
    bitmap_info video_format;
    stream_header audio_stream_header;
    wave_format audio_format;
    int64_t movi_size_pos; // offset of the movie list's size word
    int32_t index_count;
    int32_t index_capacity;
    uint32_t *index;       // padded chunk sizes; audio entries carry INDEX_AUDIO_MARK

    int64_t end;           // offset just past the last chunk written
    int64_t riff_start;    // offset of the current segment's "RIFF" code
    int64_t segment_size;  // a segment's chunks end within this many bytes of riff_start
    int32_t max_segments;  // as many as the header region can index
    int32_t segment_count;
    segment segments[SEGMENT_SLOTS];
    bool failed;           // a write, seek, size or memory failure happened
    bool io_failed;        // of which a write or seek failure
    char *stream_buffer;   // the stdio buffer of file
};

int write_stream_header(rivl_writer *writer, const stream_header &header);
int write_avi_header_chunk(rivl_writer *writer);

#endif
