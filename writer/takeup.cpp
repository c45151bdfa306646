// Settings for movies read back: the exact rate of a movie's header.
#include "takeup.h"

#include <algorithm>
#include <cerrno>

#include "rivlet_internal.h"

void rivl_set_exact_rate(rivl_writer *writer, uint32_t rate, uint32_t scale)
{
    if (writer == nullptr)
        return;
    if (rate < 1 || scale < 1 || rate > uint32_t(INT32_MAX) || scale > uint32_t(INT32_MAX)) {
        fail(writer, EINVAL);
        return;
    }
    writer->video_stream_header.rate = int32_t(rate);
    writer->video_stream_header.scale = int32_t(scale);
    double micro_sec = std::min(1e6 * double(scale) / double(rate), double(INT32_MAX));
    writer->main_header[AVIH_MICRO_SEC_PER_FRAME] = int32_t(micro_sec);
}
