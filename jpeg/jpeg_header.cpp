// The JPEG size probe: from SOI through the marker segments to the first
// frame header, as decoders read it, on the marker walk.
#include "jpeg_header.h"

#include <cstring>

#include "jpeg_markers.h"
#include "marker_walk.h"

namespace rivlet {

namespace {

// A frame header's length, precision, height and width: 7 bytes after its code.
constexpr size_t FRAME_HEADER_FIELDS = 2 + 7;

// The image in memory: all of it held from the start.
struct memory_source {
    jpeg_bytes held;

    const jpeg_bytes &bytes() const { return held; }
    bool more(size_t, size_t want) const { return want <= held.to; }
};

// A stream read a byte at a time, as far as the walk asks and no further:
// the few bytes from the walk's place on are held, the bytes it passes are
// read and let go.
struct stream_source {
    std::FILE *stream;
    uint8_t window[16] = {};
    jpeg_bytes held{window, 0, 0};

    const jpeg_bytes &bytes() const { return held; }
    bool more(size_t at, size_t want)
    {
        if (at > held.to) {
            for (; held.to < at; ++held.to)
                if (std::getc(stream) == EOF)
                    return false;
            held.from = at;
        } else if (at > held.from) {
            std::memmove(window, window + (at - held.from), held.to - at);
            held.from = at;
        }
        if (want - held.from > sizeof window)
            return false;
        while (held.to < want) {
            int c = std::getc(stream);
            if (c == EOF)
                return false;
            window[held.to++ - held.from] = uint8_t(c);
        }
        return true;
    }
};

// Walks the marker structure from SOI to the first frame header, as
// decoders do: every segment before it is passed by its length, whatever it
// holds. Reads nothing past the frame header.
template <typename Source>
jpeg_header parse_jpeg_header(Source &source)
{
    const jpeg_header none = {jpeg_kind::no_frame_header, 0, 0};
    if (!source.more(0, 2) || source.bytes()[0] != M_PREFIX || source.bytes()[1] != M_SOI)
        return {jpeg_kind::not_jpeg, 0, 0};
    marker_walk walk;
    for (;;) {
        walk_step s = walk.next_marker(source.bytes());
        if (s == walk_step::need) {
            if (!source.more(walk.at, walk.want))
                return none;
            continue;
        }
        if (s != walk_step::ok)
            return none; // a marker must follow every segment
        const uint8_t marker = walk.marker;
        if (is_frame_header(marker)) {
            if (!source.more(walk.at, walk.at + FRAME_HEADER_FIELDS))
                return none;
            const jpeg_bytes &b = source.bytes();
            const size_t at = walk.at;
            int length = b[at + 2] << 8 | b[at + 3];
            int height = b[at + 5] << 8 | b[at + 6];
            int width = b[at + 7] << 8 | b[at + 8];
            if (length < 8)
                return none;
            return {jpeg_kind::ok, width, height};
        }
        if (is_unsupported_frame_header(marker))
            return {jpeg_kind::unsupported, 0, 0};
        if (is_standalone_marker(marker)) {
            walk.pass();
            continue;
        }
        // SOS, EOI or a second SOI before any frame header
        if (marker == M_STUFFED || marker == M_SOI || marker == M_EOI || marker == M_SOS)
            return none;
        s = walk.skip_segment(source.bytes());
        if (s == walk_step::need) {
            if (!source.more(walk.at, walk.want))
                return none;
            continue; // the same marker again, with its length held
        }
        if (s != walk_step::ok)
            return none;
    }
}

} // namespace

jpeg_header probe_jpeg(std::FILE *stream)
{
    stream_source source{stream};
    return parse_jpeg_header(source);
}

jpeg_header probe_jpeg(const uint8_t *data, size_t size)
{
    memory_source source{{data, 0, size}};
    return parse_jpeg_header(source);
}

int get_jpeg_dims(std::FILE *stream, int32_t *width, int32_t *height)
{
    jpeg_header h = probe_jpeg(stream);
    if (h.kind != jpeg_kind::ok)
        return -1;
    *width = h.width;
    *height = h.height;
    return 0;
}

const char *jpeg_failure(jpeg_kind kind)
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

} // namespace rivlet
