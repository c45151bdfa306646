// The AVI writer's API: filling the record, checking the arguments, and the
// close order. The file is written by the layers below it: the segments and
// their chunks (segments.cpp) on the header region (header_region.cpp) and
// the indexes (indexes.cpp), those on the latched output (latched_output.cpp: chunks
// built in memory, written to the file, a failure latched in the writer);
// the cut-back after a failed write is in cutback.cpp.
//
// Every structure whose size is known before it is written goes out whole,
// its size word first: the header region (one write at offset 0), chunk
// headers, and the indexes. Only the size words of the movie lists and of the
// RIFF segments are written later, each with a write of its own, and only
// once everything they cover has reached the file.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "rivlet_internal.h"

using namespace rivlet::detail;

namespace {

// ---------------------------------------------------------------------------
// Filling the record

// The first four characters of a codec text, stopping early at its end.
void copy_fourcc(char out[5], const char *codec)
{
    std::memset(out, 0, 5);
    for (int i = 0; i < 4 && codec[i] != '\0'; ++i)
        out[i] = codec[i];
}

int32_t fourcc_word(const char fcc[5])
{
    return static_cast<int32_t>(uint32_t(uint8_t(fcc[0])) | uint32_t(uint8_t(fcc[1])) << 8 |
                                uint32_t(uint8_t(fcc[2])) << 16 | uint32_t(uint8_t(fcc[3])) << 24);
}

// width x height x 3 taken modulo 2^32, never a signed overflow.
int32_t frame_bytes(int32_t width, int32_t height)
{
    return static_cast<int32_t>(uint32_t(width) * uint32_t(height) * 3u);
}

void set_frame_size(rivl_writer *w, int32_t width, int32_t height)
{
    int32_t s = frame_bytes(width, height);
    int32_t *avih = w->main_header;
    avih[AVIH_MAX_BYTES_PER_SEC] = s;
    avih[AVIH_SUGGESTED_BUFFER_SIZE] = s;
    avih[AVIH_WIDTH] = width;
    avih[AVIH_HEIGHT] = height;
    w->video_stream_header.suggested_buffer_size = s;
    w->video_format.width = width;
    w->video_format.height = height;
    w->video_format.image_size = s;
}

void set_codec(rivl_writer *w, const char *codec)
{
    copy_fourcc(w->video_stream_header.fcc_handler, codec);
    w->video_format.compression = fourcc_word(w->video_stream_header.fcc_handler);
}

// The fraction nearest to rate with a denominator of at most 1001, in lowest
// terms. The numerator is at least 1, so a tiny rate never gives rate 0.
void nearest_fraction(double rate, int32_t *numerator, int32_t *denominator)
{
    double best_error = INFINITY;
    for (int32_t d = 1; d <= 1001; ++d) {
        double n = std::max(1.0, std::round(rate * d));
        if (n > INT32_MAX)
            break;
        double error = std::fabs(n / d - rate);
        if (error < best_error) { // the smallest denominator wins a tie
            best_error = error;
            *numerator = int32_t(n);
            *denominator = d;
        }
    }
}

void fill_video(rivl_writer *w, int32_t width, int32_t height, const char *codec, int32_t rate)
{
    int32_t *avih = w->main_header;
    avih[AVIH_MICRO_SEC_PER_FRAME] = 1000000 / rate;
    avih[AVIH_FLAGS] = AVIF_HASINDEX;
    avih[AVIH_STREAMS] = 1;

    stream_header &h = w->video_stream_header;
    std::memcpy(h.fcc_type, "vids", 5);
    h.scale = 1;
    h.rate = rate;

    bitmap_info &v = w->video_format;
    v.size = 40;
    v.planes = 1;
    v.bit_count = 24;
    set_codec(w, codec);
    set_frame_size(w, width, height);
}

int64_t block_align_of(const rivl_audio &audio)
{
    return int64_t(audio.channels) * (audio.bits / 8);
}

// An audio description that readers take: PCM of 8 to 32 bits, a channel
// count, block alignment and byte rate that fit their fields.
bool audio_accepted(const rivl_audio &audio)
{
    int64_t block_align = block_align_of(audio);
    return audio.channels >= 1 && audio.channels <= 65535 &&
           (audio.bits == 8 || audio.bits == 16 || audio.bits == 24 || audio.bits == 32) &&
           audio.samples_per_second >= 1 && block_align <= 65535 &&
           block_align * audio.samples_per_second <= int64_t(UINT32_MAX);
}

void fill_audio(rivl_writer *w, const rivl_audio &audio)
{
    int64_t block_align = block_align_of(audio);
    int32_t bytes_per_sec = int32_t(uint32_t(block_align * audio.samples_per_second));
    w->main_header[AVIH_STREAMS] = 2;

    stream_header &h = w->audio_stream_header;
    std::memcpy(h.fcc_type, "auds", 5);
    std::memcpy(h.fcc_handler, "\x01\0\0\0", 5);
    h.scale = 1;
    h.rate = audio.samples_per_second;
    h.suggested_buffer_size = bytes_per_sec;
    h.quality = -1;
    h.sample_size = int32_t(block_align);

    wave_format &a = w->audio_format;
    a.format_tag = 1; // PCM
    a.channels = static_cast<int16_t>(audio.channels);
    a.samples_per_sec = audio.samples_per_second;
    a.avg_bytes_per_sec = bytes_per_sec;
    a.block_align = static_cast<int16_t>(block_align);
    a.bits_per_sample = static_cast<int16_t>(audio.bits);
}

void release(rivl_writer *w)
{
    std::free(w->index);
    std::free(w->filler);
    std::free(w->video_format.palette);
    std::free(w->stream_buffer);
    std::free(w);
}

// A negative length or null data with a length above 0 is misuse; a chunk
// larger than readers take back is refused.
bool usable(rivl_writer *w, const void *data, int32_t length)
{
    if (failed(w))
        return false;
    if (length < 0 || (length > 0 && data == nullptr))
        return fail(w, EINVAL);
    if (length > RIVL_MAX_FRAME_SIZE)
        return fail(w, EFBIG);
    return true;
}

bool has_audio(const rivl_writer *w)
{
    return w->main_header[AVIH_STREAMS] == 2;
}

int speakers(uint32_t mask)
{
    int n = 0;
    for (; mask != 0; mask &= mask - 1)
        ++n;
    return n;
}

// Declares the samples' kind (1 PCM, 3 IEEE float) and speakers as readers
// expect them: WAVE_FORMAT_EXTENSIBLE with that subformat for samples of more
// than 16 bits (float among them), for more than 2 channels and for speakers
// other than the standard ones; the plain tag otherwise. The extensible
// format's 22 more bytes must leave the header region room for the
// segments already begun: otherwise nothing changes and the writer fails.
void set_audio_format(rivl_writer *w, int16_t kind, uint32_t mask)
{
    const int16_t EXTENSIBLE = int16_t(0xFFFE);
    wave_format &a = w->audio_format;
    bool extensible =
        a.bits_per_sample > 16 || a.channels > 2 || (mask != 0 && mask != standard_channel_mask(a.channels));
    wave_format before = a;
    a.format_tag = extensible ? EXTENSIBLE : kind;
    a.extra_size = extensible ? 22 : 0;
    a.subformat = kind;
    a.channel_mask = mask;
    int32_t fit = segments_that_fit(w);
    if (fit < w->segment_count) {
        a = before;
        fail(w, EINVAL);
        return;
    }
    w->max_segments = std::min(w->max_segments, fit);
}

bool size_accepted(int32_t width, int32_t height)
{
    return width >= 1 && height >= 1;
}

// Four characters at least, read no further than the fourth.
bool codec_accepted(const char *codec)
{
    return codec != nullptr && strnlen(codec, 4) == 4;
}

// A taken-up movie keeps its own settings: a setter refuses to change them.
bool settable(rivl_writer *w)
{
    if (w == nullptr)
        return false;
    return w->taken_up == nullptr || fail(w, EINVAL);
}

} // namespace

extern "C" {

RIVL_API rivl_writer *rivl_open(const char *path, int32_t width, int32_t height, const char *codec, int32_t rate,
                                const rivl_audio *audio)
{
    const int callers = errno; // given back on success (the open's own calls change it)
    if (path == nullptr || !size_accepted(width, height) || !codec_accepted(codec) || rate < 1 ||
        (audio != nullptr && !audio_accepted(*audio))) {
        errno = EINVAL;
        return nullptr;
    }

    // Everything that can run short is had before the file is created, so a
    // failure leaves nothing behind.
    rivl_writer *w = static_cast<rivl_writer *>(std::calloc(1, sizeof(rivl_writer)));
    if (w == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    w->index_capacity = INDEX_STEP;
    w->index = static_cast<uint32_t *>(std::malloc(size_t(INDEX_STEP) * sizeof *w->index));
    w->stream_buffer = static_cast<uint8_t *>(std::malloc(STREAM_BUFFER_SIZE));
    if (w->index == nullptr || w->stream_buffer == nullptr) {
        release(w);
        errno = ENOMEM;
        return nullptr;
    }
    fill_video(w, width, height, codec, rate);
    if (audio != nullptr)
        fill_audio(w, *audio);
    w->segment_size = DEFAULT_SEGMENT_SIZE;
    w->refresh_pace = DEFAULT_REFRESH_PACE;
    w->refresh_interval = DEFAULT_REFRESH_INTERVAL;
    w->refreshed_time = clock_now();
    w->max_segments = segments_that_fit(w);

    if (int reason = out_open(w->file, path, w->stream_buffer, STREAM_BUFFER_SIZE, &w->error)) {
        release(w);
        errno = reason; // the caller can say why
        return nullptr;
    }
    start_segment(w); // the provisional header region and the movie list
    out_flush(w->file);
    if (failed(w)) { // no reader opens a file without its header: none is left
        int reason = w->error;
        // Failing already, the first reason is the one to give: the results
        // below change nothing of it. A file that was there is left empty
        // rather than with part of a header.
        int64_t size = -1;
        if (!w->file.created && out_disk_size(w->file, &size) == 0 && size > 0)
            out_truncate(w->file, 0);
        out_close(w->file);
        out_remove(w->file, path);
        release(w);
        errno = reason;
        return nullptr;
    }
    errno = callers;
    return w;
}

// errno is the caller's while the writer is sound, the latched reason once
// it has failed: a caller clears errno, adds, and looks.
RIVL_API void rivl_add_frame(rivl_writer *writer, const void *data, int32_t length)
{
    if (writer == nullptr) {
        errno = EINVAL;
        return;
    }
    int callers = errno;
    out_part frame = {data, size_t(length)};
    if (usable(writer, data, length)) {
        if (writer->taken_up != nullptr)
            writer->taken_up->add(false, data, length);
        else
            add_chunk(writer, video_code(writer), &frame, 1, length, 0);
    }
    errno = failed(writer) ? writer->error : callers;
}

void rivl_add_audio(rivl_writer *writer, const void *data, int32_t length)
{
    if (writer == nullptr) {
        errno = EINVAL;
        return;
    }
    int callers = errno;
    if (usable(writer, data, length)) {
        if (writer->taken_up != nullptr)
            writer->taken_up->add(true, data, length);
        else
            add_audio(writer, data, length);
    }
    errno = failed(writer) ? writer->error : callers;
}

int rivl_error(const rivl_writer *writer)
{
    return writer == nullptr ? EINVAL : writer->error;
}

void rivl_set_framerate(rivl_writer *writer, float rate)
{
    if (!settable(writer))
        return;
    if (!(rate > 0) || !std::isfinite(rate) || rate >= 2147483648.0f) {
        fail(writer, EINVAL);
        return;
    }
    double r = rate;
    int32_t numerator = 0, denominator = 1;
    if (r == std::floor(r))
        numerator = int32_t(r);
    else
        nearest_fraction(r, &numerator, &denominator);
    writer->video_stream_header.rate = numerator;
    writer->video_stream_header.scale = denominator;
    double micro_sec = std::min(1000000.0 / r, double(INT32_MAX));
    writer->main_header[AVIH_MICRO_SEC_PER_FRAME] = int32_t(micro_sec);
}

void rivl_set_rate(rivl_writer *writer, int32_t num, int32_t den)
{
    if (!settable(writer))
        return;
    if (num < 1 || den < 1) {
        fail(writer, EINVAL);
        return;
    }
    writer->video_stream_header.rate = num;
    writer->video_stream_header.scale = den;
    int64_t micro_sec = int64_t(1000000) * den / num;
    writer->main_header[AVIH_MICRO_SEC_PER_FRAME] = int32_t(std::min(micro_sec, int64_t(INT32_MAX)));
}

void rivl_set_audio_tag(rivl_writer *writer, int32_t format_tag)
{
    if (!settable(writer))
        return;
    const int16_t PCM = 1, IEEE_FLOAT = 3;
    const wave_format &a = writer->audio_format;
    if (!has_audio(writer) || (format_tag != PCM && format_tag != IEEE_FLOAT) ||
        (format_tag == IEEE_FLOAT && a.bits_per_sample != 32)) {
        fail(writer, EINVAL);
        return;
    }
    set_audio_format(writer, int16_t(format_tag), a.channel_mask);
}

void rivl_set_channel_mask(rivl_writer *writer, uint32_t mask)
{
    if (!settable(writer))
        return;
    const wave_format &a = writer->audio_format;
    if (!has_audio(writer) || speakers(mask) > a.channels) {
        fail(writer, EINVAL);
        return;
    }
    bool extensible = uint16_t(a.format_tag) == 0xFFFE;
    set_audio_format(writer, extensible ? a.subformat : a.format_tag, mask);
}

void rivl_set_codec(rivl_writer *writer, const char *codec)
{
    if (!settable(writer))
        return;
    if (codec_accepted(codec))
        set_codec(writer, codec);
    else
        fail(writer, EINVAL);
}

void rivl_set_size(rivl_writer *writer, int32_t width, int32_t height)
{
    if (!settable(writer))
        return;
    if (size_accepted(width, height))
        set_frame_size(writer, width, height);
    else
        fail(writer, EINVAL);
}

void rivl_abandon(rivl_writer *writer)
{
    if (writer == nullptr)
        return;
    if (writer->taken_up != nullptr) {
        writer->taken_up->abandon();
        return;
    }
    system_close(writer->file); // the descriptor only: nothing buffered is written
    release(writer);
}

// Closing order: a partial audio block completed with zero bytes; the chunks
// still buffered reach the file; then the last segment's indexes, each
// written whole after its size word; then the movie list's size (and an AVIX
// RIFF size); then the header region, in one write. A kill between any two
// steps leaves a file whose readers find only whole frames. After a failed
// write the cut-back (cutback.cpp) completes a movie of what reached the file.
RIVL_API int rivl_close(rivl_writer *w)
{
    if (w == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (w->taken_up != nullptr) {
        if (int reason = w->taken_up->close()) { // releases w
            errno = reason;
            return -1;
        }
        return 0;
    }
    finish_audio(w);
    // The latch holds the first failure, the reason given at the end; the
    // movie is completed whatever came before. A writer that refused a chunk
    // (misuse, a size, memory) has every chunk it took in the file or in its
    // buffer, and completes as a sound one; after a failed write, whose
    // chunks did not all reach the file, and after a failure of the close's
    // own writes, the cut-back completes a movie of those that did.
    const int first = w->error;
    const bool all_in_file = first == 0 || chunks_end(w, w->segment_count - 1, w->index_count) == out_position(w->file);
    w->error = 0;
    if (all_in_file && out_flush(w->file) == 0)
        complete(w);
    if (!all_in_file || failed(w))
        cut_back(w);
    if (int error = out_close(w->file)) // the file's last data may fail only here
        fail(w, error);
    int reason = first != 0 ? first : w->error;
    release(w);
    if (reason == 0)
        return 0;
    errno = reason;
    return -1;
}

} // extern "C"
