// Fuzz target: the stream splitter over arbitrary bytes, read whole and in
// small pieces with interrupted reads. Every image is a byte range of the
// input from an SOI to an EOI, the events come in stream order without
// overlapping, every byte is accounted for once (images, dropped, skipped),
// the pieces give the same events as the whole, and the marker walk's other
// users agree with the splitter on where each image ends (image_end.h).
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "image_end.h"
#include "jpeg_stream.h"

namespace {

struct feeder {
    const uint8_t *data;
    size_t size;
    size_t piece;
    bool eintr;
    size_t at = 0;
    unsigned calls = 0;
};

int64_t feed(void *context, unsigned char *buffer, size_t length)
{
    auto *f = static_cast<feeder *>(context);
    if (length == 0)
        __builtin_trap(); // a read with no room
    if (f->eintr && ++f->calls % 3 == 0) {
        errno = EINTR;
        return -1;
    }
    size_t n = std::min({length, f->piece, f->size - f->at});
    if (n > 0)
        std::memcpy(buffer, f->data + f->at, n);
    f->at += n;
    return int64_t(n);
}

bool stop_every_other(void *context)
{
    return static_cast<feeder *>(context)->calls % 2 == 0;
}

struct event {
    stream_event kind;
    size_t size;
    uint64_t offset;
    int64_t number;
};

std::vector<event> split(const uint8_t *data, size_t size, size_t piece, bool eintr, size_t limit)
{
    feeder f{data, size, piece, eintr};
    jpeg_stream stream(feed, &f, limit, stop_every_other);
    std::vector<event> events;
    uint64_t next_offset = 0; // where the bytes not yet given out begin
    uint64_t given = 0;       // bytes in images and dropped
    int64_t number = 0;
    for (;;) {
        stream_item it = stream.next();
        if (it.event == stream_event::interrupted)
            continue;
        if (it.event == stream_event::end)
            break;
        if (it.offset < next_offset || it.number != ++number)
            __builtin_trap(); // out of order or overlapping
        if (it.event == stream_event::image) {
            if (it.size < 4 || it.size > limit || it.offset + it.size > size ||
                std::memcmp(it.data, data + it.offset, it.size) != 0 || it.data[0] != 0xFF || it.data[1] != 0xD8 ||
                it.data[2] != 0xFF || it.data[it.size - 2] != 0xFF || it.data[it.size - 1] != 0xD9)
                __builtin_trap(); // not the input's own bytes from an SOI to an EOI
        }
        if (it.event == stream_event::image || it.event == stream_event::dropped ||
            it.event == stream_event::incomplete_last) {
            if (it.offset + it.size > size || data[it.offset] != 0xFF || data[it.offset + 1] != 0xD8)
                __builtin_trap();
            next_offset = it.offset + it.size;
            given += it.size;
        }
        if (it.event == stream_event::incomplete_last && next_offset != size)
            __builtin_trap(); // the last image runs to the end
        events.push_back({it.event, it.size, it.offset, it.number});
        if (it.event != stream_event::image && it.event != stream_event::dropped) {
            if (stream.next().event != stream_event::end)
                __builtin_trap(); // the stream has ended
            break;
        }
    }
    bool read_all = events.empty() || events.back().kind == stream_event::image ||
                    events.back().kind == stream_event::dropped || events.back().kind == stream_event::incomplete_last;
    if (read_all && (f.at != size || given + stream.skipped() != size))
        __builtin_trap(); // a byte unread, or counted twice or never
    return events;
}

bool same(const std::vector<event> &a, const std::vector<event> &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // how much of a too large image was read depends on the pieces
        bool sized = a[i].kind != stream_event::too_large;
        if (a[i].kind != b[i].kind || a[i].offset != b[i].offset || a[i].number != b[i].number ||
            (sized && a[i].size != b[i].size))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // the first byte chooses the pieces and a limit on the image size
    size_t piece = size > 0 ? 1 + data[0] % 16 : 1;
    size_t limit = size > 0 && data[0] >= 0x80 ? 4 + data[0] * 4 : SIZE_MAX;
    std::vector<event> whole = split(data, size, SIZE_MAX, false, limit);
    for (const event &e : whole)
        if (e.kind == stream_event::image)
            check_image_end(data + e.offset, size - e.offset, e.size);
    std::vector<event> pieces = split(data, size, piece, true, limit);
    if (!same(whole, pieces))
        __builtin_trap();
    return 0;
}
