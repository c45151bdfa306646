#include "fileio.h"

int write_int(std::FILE *file, int32_t value)
{
    uint32_t v = static_cast<uint32_t>(value);
    std::putc(static_cast<int>(v & 0xff), file);
    std::putc(static_cast<int>((v >> 8) & 0xff), file);
    std::putc(static_cast<int>((v >> 16) & 0xff), file);
    std::putc(static_cast<int>((v >> 24) & 0xff), file);
    return 0;
}

int write_short(std::FILE *file, int32_t value)
{
    uint32_t v = static_cast<uint32_t>(value);
    std::putc(static_cast<int>(v & 0xff), file);
    std::putc(static_cast<int>((v >> 8) & 0xff), file);
    return 0;
}

// At most 255 characters, never the terminator.
int write_chars(std::FILE *file, const char *text)
{
    for (int i = 0; i < 255 && text[i] != '\0'; ++i)
        std::putc(static_cast<unsigned char>(text[i]), file);
    return 0;
}

int write_chars_bin(std::FILE *file, const void *bytes, int32_t count)
{
    const unsigned char *p = static_cast<const unsigned char *>(bytes);
    for (int32_t i = 0; i < count; ++i)
        std::putc(p[i], file);
    return 0;
}
