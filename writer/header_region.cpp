// The header region: the RIFF header, the header list ("hdrl": the main
// header, a stream list per stream with its super index, the "odml" list)
// and the "JUNK" filler up to HEADER_REGION_END, built in memory and written
// whole at offset 0, provisionally at the open, again at each refresh and
// last with the final counts.
#include <algorithm>
#include <cerrno>
#include <chrono>

#include "latched_output.h"

namespace rivlet::detail {

namespace {

constexpr char FILLER[] = "JUNK IN THE CHUNK! ";
constexpr int FILLER_LENGTH = sizeof FILLER - 1;

void write_video_format(byte_buffer &out, const bitmap_info &v)
{
    write_int(out, v.size);
    write_int(out, v.width);
    write_int(out, v.height);
    write_short(out, v.planes);
    write_short(out, v.bit_count);
    write_int(out, v.compression);
    write_int(out, v.image_size);
    write_int(out, v.x_pels_per_meter);
    write_int(out, v.y_pels_per_meter);
    write_int(out, v.clr_used);
    write_int(out, v.clr_important);
    if (v.palette != nullptr) {
        uint32_t entries = static_cast<uint32_t>(v.clr_used);
        for (uint32_t i = 0; i < entries && !out.overflow; ++i) {
            put_byte(out, v.palette[i][0]); // blue
            put_byte(out, v.palette[i][1]); // green
            put_byte(out, v.palette[i][2]); // red
            put_byte(out, 0);               // reserved
        }
    }
}

void write_audio_format(byte_buffer &out, const wave_format &a)
{
    write_short(out, a.format_tag);
    write_short(out, a.channels);
    write_int(out, a.samples_per_sec);
    write_int(out, a.avg_bytes_per_sec);
    write_short(out, a.block_align);
    write_short(out, a.bits_per_sample);
    write_short(out, a.extra_size);
    if (uint16_t(a.format_tag) == 0xFFFE) {
        // WAVEFORMATEXTENSIBLE: valid bits, the speakers, the subformat's
        // GUID (its tag, then the fixed tail of every such GUID)
        static const uint8_t GUID_TAIL[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                              0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        write_short(out, a.bits_per_sample);
        write_int(out, int32_t(a.channel_mask != 0 ? a.channel_mask : standard_channel_mask(a.channels)));
        write_short(out, a.subformat);
        for (uint8_t b : GUID_TAIL)
            put_byte(out, b);
    }
}

// The "odml" list of a movie of several segments.
void put_odml_list(byte_buffer &out, const rivl_writer *w)
{
    size_t odml = begin_list(out, "odml");
    size_t dmlh = begin_chunk(out, "dmlh");
    write_int(out, w->video_stream_header.length); // dwTotalFrames, all segments
    for (int i = 4; i < DMLH_SIZE; ++i)
        put_byte(out, 0);
    end_chunk(out, dmlh);
    end_chunk(out, odml);
}

int write_stream_header(byte_buffer &out, const stream_header &h)
{
    size_t strh = begin_chunk(out, "strh");
    write_chars_bin(out, h.fcc_type, 4);
    write_chars_bin(out, h.fcc_handler, 4);
    write_int(out, h.flags);
    write_int(out, h.priority_language);
    write_int(out, h.initial_frames);
    write_int(out, h.scale);
    write_int(out, h.rate);
    write_int(out, h.start);
    write_int(out, h.length);
    write_int(out, h.suggested_buffer_size);
    write_int(out, h.quality);
    write_int(out, h.sample_size);
    write_int(out, 0); // rcFrame: left, top
    write_int(out, 0); // rcFrame: right, bottom
    end_chunk(out, strh);
    return 0;
}

// The header list and the "JUNK" filler up to HEADER_REGION_END, appended to
// out (which holds the RIFF header before it). -1 when they do not fit.
int write_avi_header_chunk(rivl_writer *w, byte_buffer &out)
{
    size_t hdrl = begin_list(out, "hdrl");

    size_t avih = begin_chunk(out, "avih");
    for (int32_t word : w->main_header)
        write_int(out, word);
    end_chunk(out, avih);

    size_t strl = begin_list(out, "strl");
    write_stream_header(out, w->video_stream_header);
    size_t strf = begin_chunk(out, "strf");
    write_video_format(out, w->video_format);
    end_chunk(out, strf);
    write_super_index(out, w, 0);
    end_chunk(out, strl);

    if (stream_count(w) == 2) {
        strl = begin_list(out, "strl");
        write_stream_header(out, w->audio_stream_header);
        strf = begin_chunk(out, "strf");
        write_audio_format(out, w->audio_format);
        end_chunk(out, strf);
        write_super_index(out, w, 1);
        end_chunk(out, strl);
    }
    if (w->segment_count > 1)
        put_odml_list(out, w);
    end_chunk(out, hdrl);

    // The filler makes the region end at HEADER_REGION_END, however long the
    // lists above are; lists that leave no room for it are a failure.
    int64_t junk = int64_t(out.size);
    if (out.overflow || junk + CHUNK_HEADER_SIZE > HEADER_REGION_END)
        return -1;
    size_t junk_size = begin_chunk(out, "JUNK");
    for (int64_t i = 0; out.size < size_t(HEADER_REGION_END); ++i)
        put_byte(out, FILLER[i % FILLER_LENGTH]);
    end_chunk(out, junk_size);
    return junk;
}

} // namespace

// The whole region up to HEADER_REGION_END into the record's header buffer:
// the RIFF header, the header list and the filler. Returns the offset of the
// "JUNK" code, or -1 when the lists leave no room for it.
int64_t build_header_region(rivl_writer *w)
{
    byte_buffer out = make_buffer(w->header, sizeof w->header);
    write_chars_bin(out, "RIFF", 4);
    const segment &first = w->segments[0];
    write_int(out, first.end > 0 ? int32_t(first.end - CHUNK_HEADER_SIZE) : 0); // RIFF size, once known
    write_chars_bin(out, "AVI ", 4);
    return write_avi_header_chunk(w, out);
}

namespace {

// Sets the header's counts to the chunks so far: the main header counts the
// frames of the first segment only, the stream headers all of them.
void set_counts(rivl_writer *w)
{
    int32_t first_end = w->segment_count == 1 ? w->index_count : w->segments[0].end_entry;
    int32_t first_frames = 0;
    for (int32_t i = 0; i < first_end; ++i)
        first_frames += in_stream(w->index[i], 0);
    w->main_header[AVIH_TOTAL_FRAMES] = first_frames;
    w->audio_stream_header.length = int32_t(audio_blocks(w, w->audio_bytes));
}

} // namespace

// Writes the region built from the record at offset 0, with one write (after
// the buffered chunks, so that it counts only chunks in the file).
void write_header_region(rivl_writer *w)
{
    set_counts(w);
    if (build_header_region(w) < 0) {
        fail(w, EINVAL); // a header that does not fit is never written
        return;
    }
    out_write_at(w->file, 0, w->header, sizeof w->header);
}

// How many segments the header region can index: each adds a super-index
// entry per stream, and a movie of several segments also carries the super
// index headers and the "odml" list. Measured on the region as built, the
// OpenDML parts counted by the code that writes them.
int32_t segments_that_fit(rivl_writer *w)
{
    int streams = stream_count(w);
    int64_t junk = build_header_region(w); // one segment: no OpenDML parts
    byte_buffer odml = make_counter();
    put_odml_list(odml, w);
    int64_t super_header = super_index_bytes(w, 0);
    int64_t super_entry = super_index_bytes(w, 1) - super_header;
    int64_t room = HEADER_REGION_END - CHUNK_HEADER_SIZE - junk - int64_t(odml.size) - streams * super_header;
    int64_t n = junk < 0 || room < 0 ? 0 : room / (super_entry * streams);
    return int32_t(std::min<int64_t>(n, SEGMENT_SLOTS));
}

int64_t clock_now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The header region with the counts so far, so that a movie killed before
// its close shows its length. The buffered chunks go first: the counts are
// then of chunks in the file, and a kill loses only what came after. The
// open segment's movie list and RIFF keep the size 0, by which readers scan
// them to the end of the file.
void refresh_header(rivl_writer *w)
{
    if (out_flush(w->file) != 0)
        return;
    write_header_region(w);
    w->refreshed_at = out_position(w->file);
    w->refreshed_time = clock_now();
}

} // namespace rivlet::detail
