// The one walk over a JPEG image's marker structure that the size probe, the
// stream splitter, the whole-image check, the scan for missing tables and the
// Exif walk stand on. It reads from the bytes it is given and, where they end
// before it can go on, says how many it needs and stops; called again with
// more, it goes on where it stood.
#ifndef RIVLET_MARKER_WALK_H
#define RIVLET_MARKER_WALK_H

#include <cstddef>
#include <cstdint>

namespace rivlet {

// Bytes [from, to) of an image, counted from its first byte (its SOI);
// data holds byte from. Bytes before the walk's place may be let go.
struct jpeg_bytes {
    const uint8_t *data;
    size_t from;
    size_t to;

    uint8_t operator[](size_t at) const { return data[at - from]; }
};

// Whether the bytes begin with an SOI (FF D8).
bool starts_with_soi(const uint8_t *data, size_t size);

enum class walk_step {
    ok,         // found or passed
    need,       // the bytes end first: the walk needs `want` bytes from the SOI, then the same call again
    no_marker,  // no marker where one must stand
    bad_length, // a segment's length below 2 (its own two bytes)
};

// How an image ends, one step at a time (to_end).
enum class end_step {
    go_on,  // a marker passed; call again
    need,   // as walk_step::need
    end,    // the EOI is at `at`: the image is its first at + 2 bytes
    broken, // the image breaks off at `at`: no marker, or one that cannot stand there
};

struct marker_walk {
    size_t at = 2;        // where the walk stands: past the SOI, then at each marker's FF
    size_t want = 0;      // after need: the bytes it needs, from the SOI
    bool in_scan = false; // at is inside a scan's entropy-coded data
    uint8_t marker = 0;   // the marker found by next_marker, at `at`
    size_t proved = 2;    // to_end: the last marker that stood where one must (the SOI at first)

    // The next marker: in a scan, past its entropy-coded data (in which FF
    // 00 is a stuffed byte, FF D0..D7 a restart marker and FF FF a fill
    // byte, so that only another FF xx ends the scan); then past fill bytes
    // to its code. Leaves at on the marker's FF, so that calling it again
    // finds the same marker.
    walk_step next_marker(const jpeg_bytes &b);

    // Past the marker found, which has no length (TEM, RSTn, SOI, EOI).
    void pass() { at += 2; }

    // The length of the marker segment found (its two length bytes included).
    walk_step segment_length(const jpeg_bytes &b, size_t *length);

    // Past the marker segment found, by its length, whether its bytes are
    // held or not; after SOS, into the scan's data.
    walk_step skip_segment(const jpeg_bytes &b);

    // The one end-of-image rule: every segment before and between scans
    // passed by its length, and in a scan only a marker other than RSTn
    // ends its data. An image breaks off at a place without a marker, at a
    // second SOI, at a reserved code and at a segment too short for its own
    // length. proved follows the markers that stood where a marker must
    // (a segment with a length, a marker that stands alone, a marker after
    // a scan, a second SOI), where a search for the next image goes on from
    // when one breaks off.
    end_step to_end(const jpeg_bytes &b);
};

} // namespace rivlet

#endif
