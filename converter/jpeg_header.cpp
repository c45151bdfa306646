// The JPEG marker parser: from SOI through the marker segments to the first
// frame header, as decoders read it.
#include "jpeg_header.h"

#include "jpeg_markers.h"

namespace rivlet {

namespace {

bool is_frame_header(int marker)
{
    return marker == 0xC0 || marker == 0xC1 || marker == 0xC2; // baseline, extended, progressive
}

// Lossless and arithmetic-coded frame headers, which MJPEG players do not decode.
bool is_unsupported_frame_header(int marker)
{
    return marker == 0xC3 || (marker >= 0xC5 && marker <= 0xC7) || (marker >= 0xC9 && marker <= 0xCB) ||
           (marker >= 0xCD && marker <= 0xCF);
}

// Reads the marker structure from SOI to the first frame header, as decoders
// do: every segment before it is skipped by its length, whatever it holds.
// next() gives the next byte, or -1 at the end (or on a failed read);
// skip(n) passes n bytes and says whether they were there. Reads nothing past
// the frame header.
template <typename Next, typename Skip>
jpeg_header parse_jpeg_header(Next next, Skip skip)
{
    auto be16 = [&next]() {
        int hi = next();
        int lo = hi < 0 ? -1 : next();
        return lo < 0 ? -1 : hi << 8 | lo;
    };
    if (next() != 0xFF || next() != 0xD8)
        return {jpeg_kind::not_jpeg, 0, 0};
    for (;;) {
        if (next() != 0xFF) // a marker must follow every segment
            return {jpeg_kind::no_frame_header, 0, 0};
        int marker = next();
        while (marker == 0xFF) // fill bytes
            marker = next();
        if (is_frame_header(marker)) {
            int length = be16();
            int precision = next();
            int height = be16();
            int width = be16();
            if (length < 8 || precision < 0 || height < 0 || width < 0)
                return {jpeg_kind::no_frame_header, 0, 0};
            return {jpeg_kind::ok, width, height};
        }
        if (is_unsupported_frame_header(marker))
            return {jpeg_kind::unsupported, 0, 0};
        if (is_standalone_marker(marker))
            continue;
        // SOS, EOI or a second SOI before any frame header, or the end
        if (marker < 0 || marker == 0x00 || marker == 0xD8 || marker == 0xD9 || marker == 0xDA)
            return {jpeg_kind::no_frame_header, 0, 0};
        int length = be16();
        if (length < 2 || !skip(size_t(length - 2)))
            return {jpeg_kind::no_frame_header, 0, 0};
    }
}

} // namespace

jpeg_header probe_jpeg(std::FILE *stream)
{
    auto next = [stream] {
        int c = std::getc(stream);
        return c == EOF ? -1 : c;
    };
    auto skip = [&next](size_t n) {
        for (size_t i = 0; i < n; ++i)
            if (next() < 0)
                return false;
        return true;
    };
    return parse_jpeg_header(next, skip);
}

jpeg_header probe_jpeg(const uint8_t *data, size_t size)
{
    size_t at = 0;
    auto next = [&] { return at < size ? int(data[at++]) : -1; };
    auto skip = [&](size_t n) {
        if (n > size - at)
            return false;
        at += n;
        return true;
    };
    return parse_jpeg_header(next, skip);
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

} // namespace rivlet
