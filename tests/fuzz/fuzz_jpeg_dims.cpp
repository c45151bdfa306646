// Fuzz target: the JPEG size probe over arbitrary bytes, from a file and
// from memory.
#include <cstdint>
#include <cstdio>

#include "jpeg_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::FILE *f = std::tmpfile();
    if (f == nullptr)
        return 0;
    if (size > 0)
        std::fwrite(data, 1, size, f);
    std::rewind(f);
    int32_t width = -1, height = -1;
    int found = get_jpeg_dims(f, &width, &height);
    if (found == 0 && (width < 0 || width > 65535 || height < 0 || height > 65535))
        __builtin_trap(); // sizes are two bytes each
    std::fclose(f);
    // the probe of a frame in memory agrees with the probe of the file
    jpeg_header h = probe_jpeg(data, size);
    if ((h.kind == jpeg_kind::ok) != (found == 0) || (found == 0 && (h.width != width || h.height != height)))
        __builtin_trap();
    return 0;
}
