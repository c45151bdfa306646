// The lines the converter's ways of running share.
#include "report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "interrupt.h"
#include "messages.h"

void print_reason(const char *name, int error)
{
    say("%s: %s\n", name, error == EBUSY ? "another writer has it open" : std::strerror(error));
}

const char *open_failure(open_result r, int error)
{
    return r == open_result::not_regular ? "not a regular file"
                                         : std::strerror(r == open_result::missing ? ENOENT : error);
}

const char *probe_failure(jpeg_kind kind)
{
    return jpeg_failure(kind);
}

void end_interrupted()
{
    say_line("Interrupted");
    std::fflush(stdout);
    end_by_interrupt();
}

void say_too_large(const char *name, bool for_a_chunk, int64_t before)
{
    say("Frame %s is %s; the movie ends with the %lld frames before it\n", name,
        for_a_chunk ? "too large for one chunk" : "too large for memory", (long long)before);
}

bool capped_lines::take()
{
    if (printed == 10) {
        ++more;
        return false;
    }
    ++printed;
    return true;
}

bool capped_lines::take_follower()
{
    if (printed == 10)
        return false;
    ++printed;
    return true;
}

void capped_lines::finish() const
{
    if (more > 0)
        say("... and %d more %s\n", more, what);
}

void frame_warnings::check(const char *name, const unsigned char *data, size_t size, int32_t width, int32_t height)
{
    jpeg_header h = probe_jpeg(data, size);
    if (h.kind == jpeg_kind::ok && h.width == width && h.height == height)
        return;
    if (!lines.take())
        return;
    if (h.kind != jpeg_kind::ok) // without a frame header, it is no JPEG file to a player
        say("Frame %s is %s\n", name, jpeg_failure(h.kind == jpeg_kind::unsupported ? h.kind : jpeg_kind::not_jpeg));
    else
        say("Frame %s is %dx%d; the movie is %dx%d\n", name, int(h.width), int(h.height), int(width), int(height));
}
