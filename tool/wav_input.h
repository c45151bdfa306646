// A WAV file read for a soundtrack: its format and where its samples lie,
// every size checked against the file, so that a damaged file is refused
// with its reason and never read out of bounds.
#ifndef RIVLET_WAV_INPUT_H
#define RIVLET_WAV_INPUT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct wav_info {
    uint16_t format_tag = 0; // 1 PCM, 3 IEEE float (EXTENSIBLE read through to its subformat)
    uint16_t channels = 0;
    uint32_t samples_per_sec = 0;
    uint16_t bits = 0;
    uint16_t block_align = 0;
    uint32_t channel_mask = 0; // EXTENSIBLE's speakers; 0 when not given, or more speakers than channels
    int64_t data_offset = 0;   // of the samples
    int64_t data_size = 0;     // in whole sample blocks' bytes
};

// Reads size bytes at offset into data; false when they are not all there.
using wav_read = std::function<bool(int64_t offset, uint8_t *data, size_t size)>;

// Reads the header of a WAV file of file_size bytes through read. False with reason set when it is not a
// WAV file of PCM (8, 16, 24, 32 bits) or 32-bit float at a rate a movie
// holds (below 2^31 samples and 2^32 bytes a second), or is damaged. A
// data size of 0 or 0xFFFFFFFF (left by a writer that streamed) stands for
// the rest of the file.
bool parse_wav(const wav_read &read, int64_t file_size, wav_info *out, std::string *reason);
// The same on a whole file held in memory.
bool parse_wav(const uint8_t *data, size_t length, wav_info *out, std::string *reason);

// The same from a file by name; reason also says why it cannot be read.
bool read_wav(const char *path, wav_info *out, std::string *reason);

#endif
