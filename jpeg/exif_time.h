// The capture time that a JPEG's Exif block gives.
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

} // namespace rivlet

// The callers' names.
using rivlet::exif_capture_time;
using rivlet::exif_time;

#endif
