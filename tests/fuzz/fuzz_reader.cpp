// Fuzz target: the movie reader over arbitrary bytes, as a file. It never
// crashes or hangs; every chunk it finds lies inside the file, after the one
// before it; and the frame checks (a whole image, the scan without tables)
// stay inside each chunk. On the file and on every chunk, the marker walk's
// users agree on where an image ends (image_end.h).
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "image_end.h"
#include "jpeg_frame.h"
#include "jpeg_stream.h"
#include "movie_reader.h"

namespace {

struct memory_input {
    const uint8_t *data;
    size_t size;
    size_t at;
};

int64_t read_memory(void *context, unsigned char *buffer, size_t length)
{
    auto *in = static_cast<memory_input *>(context);
    size_t n = std::min(length, in->size - in->at);
    std::copy(in->data + in->at, in->data + in->at + n, buffer);
    in->at += n;
    return int64_t(n);
}

// The image that starts the bytes, as the stream splitter finds it.
void one_end_of_image(const uint8_t *data, size_t size)
{
    memory_input in = {data, size, 0};
    jpeg_stream images(read_memory, &in, size + 1);
    stream_item first = images.next();
    size_t end =
        size >= 4 && data[0] == 0xFF && data[1] == 0xD8 && first.event == stream_event::image && first.offset == 0
            ? first.size
            : 0;
    check_image_end(data, size, end);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    one_end_of_image(data, size);
    static int fd = memfd_create("movie", 0);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size))
        __builtin_trap();
    movie_file file;
    if (file.open(("/proc/self/fd/" + std::to_string(fd)).c_str()) != 0)
        __builtin_trap();
    avi_movie m;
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
        one_end_of_image(chunk.data(), chunk.size());
        if (whole_jpeg(chunk.data(), chunk.size()) > chunk.size() ||
            scan_without_tables(chunk.data(), chunk.size()) >= chunk.size() + (chunk.empty() ? 1 : 0))
            __builtin_trap();
    }
    for (const avi_movie::damage &d : m.damages)
        if (d.from < 0 || d.to > int64_t(size) || d.to <= d.from)
            __builtin_trap();
    return 0;
}
