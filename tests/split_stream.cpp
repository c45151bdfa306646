// A command-line front of the stream splitter: reads standard input and
// prints one line per image or event ("image NUMBER OFFSET SIZE"), or with -q
// only the totals. Status 1 when the stream ends in an error.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "jpeg_stream.h"

namespace {

// The context pointer is unused. What read returns goes back unchanged: a short count from a pipe,
// 0 at end of input, or -1 with the reason in errno.
int64_t read_stdin(void *, unsigned char *buffer, size_t length)
{
    return ::read(STDIN_FILENO, buffer, length);
}

const char *event_name(stream_event e)
{
    switch (e) {
    case stream_event::image:
        return "image";
    case stream_event::dropped:
        return "dropped";
    case stream_event::too_large:
        return "too_large";
    case stream_event::incomplete_last:
        return "incomplete_last";
    case stream_event::interrupted:
        return "interrupted";
    case stream_event::read_error:
        return "read_error";
    case stream_event::no_memory:
        return "no_memory";
    default:
        return "end";
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Only the first argument is looked at, so -q in a later place has no effect.
    bool quiet = argc > 1 && std::strcmp(argv[1], "-q") == 0;
    // The cast makes the shift happen in size_t: a plain 1 << 31 does not fit in a 32-bit int. The
    // value is 2147483648.
    jpeg_stream stream(read_stdin, nullptr, size_t(1) << 31);
    long long images = 0, image_bytes = 0, dropped = 0;
    int status = 0;
    // Only the end event leaves the loop. After an error the status is kept and next() is called
    // again, so the totals line is printed for failed streams too.
    for (;;) {
        stream_item it = stream.next();
        if (it.event == stream_event::end)
            break;
        if (!quiet)
            std::printf("%s %lld %llu %zu\n", event_name(it.event), (long long)it.number, (unsigned long long)it.offset,
                        it.size);
        if (it.event == stream_event::image) {
            ++images;
            image_bytes += (long long)it.size;
        } else if (it.event == stream_event::dropped || it.event == stream_event::incomplete_last) {
            dropped += (long long)it.size;
        } else if (it.event != stream_event::interrupted) {
            // What reaches this test is too_large, read_error or no_memory, and each sets status
            // 1. Only read_error has its error number printed. An interrupted event changes
            // neither totals nor status, and an incomplete last image counts as dropped bytes
            // without failing the run.
            if (it.event == stream_event::read_error)
                std::fprintf(stderr, "split_stream: %s\n", std::strerror(it.error));
            status = 1;
        }
    }
    std::printf("%lld images, %lld bytes; %lld bytes dropped, %llu skipped\n", images, image_bytes, dropped,
                (unsigned long long)stream.skipped());
    return status;
}
