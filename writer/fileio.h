// Little-endian output primitives: every number and four-character code of the
// AVI file goes through these. They write byte by byte and always return 0;
// write errors are picked up from the stream's error state by the caller.
#ifndef RIVLET_FILEIO_H
#define RIVLET_FILEIO_H

#include <cstdint>
#include <cstdio>

int write_int(std::FILE *file, int32_t value);
int write_short(std::FILE *file, int32_t value);
int write_chars(std::FILE *file, const char *text);
int write_chars_bin(std::FILE *file, const void *bytes, int32_t count);

#endif
