// Fuzz target: the JPEG size probe over arbitrary bytes.
#include <cstdint>
#include <cstdio>

#include "stilvar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::FILE *f = std::tmpfile();
    if (f == nullptr)
        return 0;
    if (size > 0)
        std::fwrite(data, 1, size, f);
    std::rewind(f);
    int32_t width = -1, height = -1;
    if (get_jpeg_dims(f, &width, &height) == 0 && (width < 0 || width > 65535 || height < 0 || height > 65535))
        __builtin_trap(); // sizes are two bytes each
    std::fclose(f);
    return 0;
}
