// Fuzz target: the WAV reader over arbitrary bytes. It never crashes or
// hangs, and a WAV it takes has its samples inside the file, in whole
// blocks of a format the writer takes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "wav_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    wav_info w;
    std::string reason;
    if (!parse_wav(data, size, &w, &reason)) {
        if (reason.empty())
            std::abort();
        return 0;
    }
    if (w.data_offset < 0 || w.data_size < 0 || uint64_t(w.data_offset + w.data_size) > size)
        std::abort();
    if (w.block_align == 0 || w.data_size % w.block_align != 0 || w.channels == 0 || w.samples_per_sec == 0)
        std::abort();
    if (w.format_tag != 1 && !(w.format_tag == 3 && w.bits == 32))
        std::abort();
    return 0;
}
