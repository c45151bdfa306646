// The capture time and the orientation that a JPEG's Exif block gives.
#ifndef RIVLET_EXIF_TIME_H
#define RIVLET_EXIF_TIME_H

#include <cstddef>
#include <cstdint>

namespace rivlet {

// Finds the Exif block (APP1 "Exif") among the JPEG's segments before its
// first scan and walks its TIFF structure, in either byte order:
// DateTimeOriginal with SubSecTimeOriginal and OffsetTimeOriginal where
// present, DateTime with SubSecTime and OffsetTime where the first is
// missing. Every offset and count is checked against the block: a block
// that is damaged or points outside itself gives no time (damaged). The
// time is in microseconds since 1970, UTC where an offset is given.
enum class exif_time { found, none, damaged };
exif_time exif_capture_time(const uint8_t *data, size_t size, int64_t *microseconds);
// The same, and the offset from UTC that the block gave (0 for none): the
// time on the camera's own clock is *microseconds + *utc_offset_used.
exif_time exif_capture_time(const uint8_t *data, size_t size, int64_t *microseconds, int64_t *utc_offset_used);

// IFD0's Orientation (1 to 8: how the picture is to be turned to stand as
// the camera saw it); 0 where the frame has none, or one out of that range.
int exif_orientation(const uint8_t *data, size_t size);
// Sets the Orientation in place where the frame has one; false where not.
bool set_exif_orientation(uint8_t *data, size_t size, int value);

} // namespace rivlet

// The callers' names.
using rivlet::exif_capture_time;
using rivlet::exif_orientation;
using rivlet::exif_time;
using rivlet::set_exif_orientation;

#endif
