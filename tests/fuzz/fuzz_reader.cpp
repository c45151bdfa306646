// Fuzz target: the movie reader over arbitrary bytes, as a file. It never
// crashes or hangs; every chunk it finds lies inside the file, after the one
// before it; and the frame checks (a whole image, the scan without tables)
// stay inside each chunk.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "jpeg_frame.h"
#include "movie_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int fd = memfd_create("movie", 0);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size))
        __builtin_trap();
    movie_file file;
    if (file.open(("/proc/self/fd/" + std::to_string(fd)).c_str()) != 0)
        __builtin_trap();
    movie m;
    std::string reason;
    if (read_movie(file, &m, &reason) != read_result::ok)
        return 0;
    int64_t end = 0;
    std::vector<uint8_t> chunk;
    for (const movie_chunk &c : m.chunks) {
        if (c.offset < end + 8 || c.offset + int64_t(c.size) > int64_t(size) || c.stream >= m.streams.size())
            __builtin_trap();
        end = c.offset + int64_t(c.size);
        chunk.assign(data + c.offset, data + end);
        if (whole_jpeg(chunk.data(), chunk.size()) > chunk.size() ||
            scan_without_tables(chunk.data(), chunk.size()) >= chunk.size() + (chunk.empty() ? 1 : 0))
            __builtin_trap();
    }
    for (const movie::damage &d : m.damages)
        if (d.from < 0 || d.to > int64_t(size) || d.to <= d.from)
            __builtin_trap();
    return 0;
}
