// Warnings about frames that players will not show right.
#include "frame_warnings.h"

const char *probe_failure(jpeg_kind kind)
{
    switch (kind) {
    case jpeg_kind::not_jpeg:
        return "not a JPEG file";
    case jpeg_kind::unsupported:
        return "a lossless or arithmetic-coded JPEG";
    default:
        return "no frame header";
    }
}

void frame_warnings::check(const char *name, const unsigned char *data, size_t size, int32_t width, int32_t height)
{
    jpeg_header h = probe_jpeg(data, size);
    if (h.kind == jpeg_kind::ok && h.width == width && h.height == height)
        return;
    if (!lines.take())
        return;
    if (h.kind == jpeg_kind::unsupported)
        report.say("Frame %s is a lossless or arithmetic-coded JPEG\n", name);
    else if (h.kind != jpeg_kind::ok)
        report.say("Frame %s is not a JPEG file\n", name);
    else
        report.say("Frame %s is %dx%d; the movie is %dx%d\n", name, int(h.width), int(h.height), int(width),
                   int(height));
}
