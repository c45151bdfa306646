// The WAV reader: RIFF "WAVE", its chunks in any order, odd sizes padded.
#include "wav_input.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "frame_files.h"
#include "movie_file.h"

namespace {

uint16_t u16(const uint8_t *p)
{
    // Low byte first on any host: the bytes 0x44 0xAC give 0xAC44, 44100.
    return uint16_t(p[0] | p[1] << 8);
}

uint32_t u32(const uint8_t *p)
{
    // Each byte is widened before its shift, as a top byte of 0x80 or more shifted by 24 would not
    // fit a signed int.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

const uint16_t WAVE_FORMAT_PCM = 1, WAVE_FORMAT_IEEE_FLOAT = 3, WAVE_FORMAT_EXTENSIBLE = 0xFFFE;
// The GUID of a subformat, after its first two bytes (the format tag).
const uint8_t SUBFORMAT_TAIL[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

} // namespace

// Walks the chunks from offset 12, gathering the format and the place of the samples in a local
// record. The format's values are judged only after the walk, since the format chunk may follow
// the data. out is set on success alone, reason on failure alone.
bool parse_wav(const wav_read &read, int64_t file_size, wav_info *out, std::string *reason)
{
    uint8_t riff[12];
    if (file_size < 12 || !read(0, riff, 12) || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0) {
        *reason = "not a WAV file (no RIFF WAVE header)";
        return false;
    }
    bool have_format = false, have_data = false;
    wav_info w;
    int64_t at = 12;
    uint8_t h[8], f[40];
    // Fewer than 8 bytes left cannot hold a chunk header, so a short tail ends the walk without an
    // error.
    while (at + 8 <= file_size) {
        if (!read(at, h, 8)) {
            *reason = "it cannot be read";
            return false;
        }
        uint32_t size = u32(h + 4);
        int64_t body = at + 8;
        if (std::memcmp(h, "data", 4) == 0) {
            int64_t rest = file_size - body;
            w.data_offset = body;
            bool streamed = size == 0 || size == 0xFFFFFFFFu;
            if (!streamed && int64_t(size) > rest) {
                *reason =
                    "its data chunk is cut short (" + std::to_string(rest) + " of " + std::to_string(size) + " bytes)";
                return false;
            }
            w.data_size = streamed ? rest : int64_t(size);
            have_data = true;
            // With no real size there is no next chunk to step to, so a format chunk must have
            // come before this one.
            if (size == 0 || size == 0xFFFFFFFFu)
                break; // the samples run to the end of the file
        } else if (std::memcmp(h, "fmt ", 4) == 0) {
            // At most 40 bytes are kept of a longer chunk; a shorter one leaves the rest of f
            // unset, so offsets from 16 on are read only once size is known to reach 40.
            size_t wanted = size < sizeof f ? size : sizeof f;
            if (size < 16 || body + int64_t(size) > file_size || !read(body, f, wanted)) {
                *reason = "its format chunk is cut short";
                return false;
            }
            w.format_tag = u16(f);
            w.channels = u16(f + 2);
            w.samples_per_sec = u32(f + 4);
            w.block_align = u16(f + 12);
            w.bits = u16(f + 14);
            if (w.format_tag == WAVE_FORMAT_EXTENSIBLE) {
                // The extension's own length lies at offset 16, and its 22 bytes from 18 end at
                // 40.
                if (size < 40 || u16(f + 16) < 22) {
                    *reason = "its extensible format chunk is cut short";
                    return false;
                }
                if (std::memcmp(f + 26, SUBFORMAT_TAIL, sizeof SUBFORMAT_TAIL) != 0) {
                    *reason = "its extensible format names an unknown subformat";
                    return false;
                }
                // The subformat's tag takes the place of 0xFFFE, so the checks after the walk see
                // PCM or float directly.
                w.format_tag = u16(f + 24);
                w.channel_mask = u32(f + 20);
            }
            have_format = true;
        }
        if (have_data && have_format && w.data_offset + w.data_size >= file_size)
            break;
        // An odd size is followed by a pad byte: a body at 20 of 5 bytes puts the next header at
        // 26.
        at = body + int64_t(size) + (size & 1);
    }
    if (!have_format) {
        *reason = "it has no format chunk";
        return false;
    }
    if (!have_data) {
        *reason = "it has no data chunk";
        return false;
    }
    if (w.format_tag != WAVE_FORMAT_PCM && w.format_tag != WAVE_FORMAT_IEEE_FLOAT) {
        *reason = "its samples are of format " + std::to_string(w.format_tag) + ", not PCM or IEEE float";
        return false;
    }
    bool pcm_bits = w.bits == 8 || w.bits == 16 || w.bits == 24 || w.bits == 32;
    if ((w.format_tag == WAVE_FORMAT_PCM && !pcm_bits) || (w.format_tag == WAVE_FORMAT_IEEE_FLOAT && w.bits != 32)) {
        *reason = "its samples have " + std::to_string(w.bits) +
                  " bits; PCM of 8, 16, 24 or 32 bits or 32-bit float is taken";
        return false;
    }
    if (w.channels == 0 || w.samples_per_sec == 0) {
        *reason = "its format gives no channels or no sample rate";
        return false;
    }
    // Two channels of 24 bits need 2 * 3 = 6. Past this check block_align is not 0, which the
    // remainder taken below relies on.
    if (uint32_t(w.block_align) != uint32_t(w.channels) * (w.bits / 8u)) {
        *reason = "its block alignment does not match its channels and bits";
        return false;
    }
    if (w.samples_per_sec > uint32_t(INT32_MAX)) {
        *reason = "its rate of " + std::to_string(w.samples_per_sec) +
                  " samples a second is past the largest a movie holds (2147483647)";
        return false;
    }
    // Multiplied in 64 bits: 8 bytes * 600000000 is 4800000000 and is refused, where 32 bits would
    // wrap to 505032704.
    if (uint64_t(w.block_align) * w.samples_per_sec >= (uint64_t(1) << 32)) {
        *reason = "its rate of " + std::to_string(uint64_t(w.block_align) * w.samples_per_sec) +
                  " bytes a second is past the largest a movie holds (4294967295)";
        return false;
    }
    int speakers = 0;
    // Each step clears the lowest set bit, so a mask of 0x3F counts 6 speakers.
    for (uint32_t m = w.channel_mask; m != 0; m &= m - 1)
        ++speakers;
    if (speakers > w.channels)
        w.channel_mask = 0; // no speaker for some bits: as if none were given
    // A partial last block is dropped: 1003 bytes in blocks of 4 become 1000.
    w.data_size -= w.data_size % w.block_align;
    *out = w;
    return true;
}

bool read_wav(const char *path, wav_info *out, std::string *reason)
{
    // A FIFO or a device would hold the open, or the reads, for ever.
    file_id id;
    // A folder, or a path any_file_id finds nothing for, is not refused here but goes on to the
    // open.
    if (any_file_id(path, &id) && !regular_file_id(path, &id) && !is_folder(path)) {
        *reason = "it is not a regular file";
        return false;
    }
    movie_file f;
    if (int error = f.open(path)) {
        *reason = std::strerror(error);
        return false;
    }
    auto read = [&f](int64_t offset, uint8_t *data, size_t length) { return f.read_all(offset, data, length); };
    return parse_wav(read, f.size(), out, reason);
}

bool parse_wav(const uint8_t *data, size_t length, wav_info *out, std::string *reason)
{
    auto read = [data, length](int64_t offset, uint8_t *into, size_t count) {
        // The offset is checked first so that the subtraction cannot wrap; at offset 8 of 10
        // bytes, a count of 4 exceeds the 2 left and fails.
        if (offset < 0 || uint64_t(offset) > length || count > length - size_t(offset))
            return false;
        std::memcpy(into, data + offset, count);
        return true;
    };
    // The lambda converts to wav_read and not to a byte pointer, so this calls the overload that
    // walks the chunks, not itself.
    return parse_wav(read, int64_t(length), out, reason);
}
