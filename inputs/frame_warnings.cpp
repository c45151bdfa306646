// Warnings about frames that players will not show right.
#include "frame_warnings.h"

void frame_warnings::check(const char *name, const unsigned char *data, size_t size, int32_t width, int32_t height)
{
    jpeg_header h = probe_jpeg(data, size);
    if (h.kind == jpeg_kind::ok && h.width == width && h.height == height)
        return;
    if (!lines.take())
        return;
    if (h.kind != jpeg_kind::ok) // without a frame header, it is no JPEG file to a player
        report.say("Frame %s is %s\n", name,
                   jpeg_failure(h.kind == jpeg_kind::unsupported ? h.kind : jpeg_kind::not_jpeg));
    else
        report.say("Frame %s is %dx%d; the movie is %dx%d\n", name, int(h.width), int(h.height), int(width),
                   int(height));
}
