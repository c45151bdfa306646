// The marker walk (see marker_walk.h): one step at a time over the bytes
// held, each step either done or asking for the bytes it lacks.
#include "marker_walk.h"

#include <cstring>

#include "jpeg_markers.h"

namespace rivlet {

namespace {

const uint8_t *find_prefix(const uint8_t *from, const uint8_t *to)
{
    return static_cast<const uint8_t *>(std::memchr(from, M_PREFIX, size_t(to - from)));
}

} // namespace

bool starts_with_soi(const uint8_t *data, size_t size)
{
    return size >= 2 && data[0] == M_PREFIX && data[1] == M_SOI;
}

walk_step marker_walk::next_marker(const jpeg_bytes &b)
{
    if (in_scan) {
        const uint8_t *end = b.data + (b.to - b.from);
        const uint8_t *ff = at < b.to ? find_prefix(b.data + (at - b.from), end) : nullptr;
        while (ff != nullptr && ff + 1 < end && (ff[1] == M_STUFFED || ff[1] == M_PREFIX || is_restart_marker(ff[1])))
            ff = find_prefix(ff + (ff[1] == M_PREFIX ? 1 : 2), end);
        if (ff == nullptr) { // all of the data held is the scan's
            at = at > b.to ? at : b.to;
            want = at + 1;
            return walk_step::need;
        }
        at = b.from + size_t(ff - b.data);
        if (ff + 1 == end) { // an FF whose next byte is still to come
            want = at + 2;
            return walk_step::need;
        }
        in_scan = false;
    }
    for (;;) {
        if (at + 2 > b.to) {
            want = at + 2;
            return walk_step::need;
        }
        if (b[at] != M_PREFIX)
            return walk_step::no_marker;
        if (b[at + 1] != M_PREFIX)
            break;
        ++at; // a fill byte
    }
    marker = b[at + 1];
    return walk_step::ok;
}

walk_step marker_walk::segment_length(const jpeg_bytes &b, size_t *length)
{
    if (at + 4 > b.to) {
        want = at + 4;
        return walk_step::need;
    }
    *length = size_t(b[at + 2]) << 8 | b[at + 3];
    return walk_step::ok;
}

walk_step marker_walk::skip_segment(const jpeg_bytes &b)
{
    size_t length = 0;
    walk_step s = segment_length(b, &length);
    if (s != walk_step::ok)
        return s;
    if (length < 2)
        return walk_step::bad_length;
    at += 2 + length;
    in_scan = marker == M_SOS;
    return walk_step::ok;
}

end_step marker_walk::to_end(const jpeg_bytes &b)
{
    const bool after_scan = in_scan;
    switch (next_marker(b)) {
    case walk_step::ok:
        break;
    case walk_step::need:
        return end_step::need;
    default:
        return end_step::broken;
    }
    if (after_scan)
        proved = at; // a scan's data cannot hold an SOI: it ends at a marker
    if (marker == M_EOI)
        return end_step::end;
    if (is_standalone_marker(marker)) {
        proved = at;
        pass();
        return end_step::go_on;
    }
    if (marker == M_SOI) {
        proved = at; // a new image begins where a marker stands
        return end_step::broken;
    }
    if (is_reserved_marker(marker))
        return end_step::broken;
    const size_t here = at;
    switch (skip_segment(b)) {
    case walk_step::ok:
        proved = here;
        return end_step::go_on;
    case walk_step::need:
        return end_step::need;
    default:
        return end_step::broken;
    }
}

} // namespace rivlet
