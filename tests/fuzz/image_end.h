// What the fuzz targets hold of an image the stream splitter found: the
// whole-image check ends it at the same byte, and the bytes after that end
// change nothing of what the size probe, the scan for missing tables and the
// Exif walk find in it (none of them reads past the image).
#ifndef RIVLET_FUZZ_IMAGE_END_H
#define RIVLET_FUZZ_IMAGE_END_H

#include <cstddef>
#include <cstdint>

#include "exif_time.h"
#include "jpeg_frame.h"
#include "jpeg_header.h"

// data: an image from its first byte, and what follows it; end: the image's
// length as the splitter gave it, 0 for none.
inline void check_image_end(const uint8_t *data, size_t size, size_t end)
{
    if (whole_jpeg(data, size) != end)
        __builtin_trap();
    if (end == 0)
        return;
    if (whole_jpeg(data, end) != end)
        __builtin_trap(); // the image alone is whole, to the same end
    jpeg_header all = probe_jpeg(data, size), image = probe_jpeg(data, end);
    if (all.kind != image.kind || all.width != image.width || all.height != image.height)
        __builtin_trap(); // the probe read past the image's end
    if (scan_without_tables(data, size) != scan_without_tables(data, end))
        __builtin_trap(); // so did the scan for missing tables
    int64_t time_all = 0, time_image = 0;
    if (exif_capture_time(data, size, &time_all) != exif_capture_time(data, end, &time_image) || time_all != time_image)
        __builtin_trap(); // or the Exif walk
}

#endif
