// Fuzz target: the Exif walk over arbitrary bytes, and the same bytes read
// as a file name for the times in names.
#include <cstdint>
#include <string>

#include "exif_time.h"
#include "name_time.h"

namespace {

// Years 1 to 9999, give or take a day for an offset from UTC.
constexpr int64_t EARLIEST = INT64_C(-62135683200000000);
constexpr int64_t LATEST = INT64_C(253402387200000000);

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int64_t t = 0;
    if (exif_capture_time(data, size, &t) == exif_time::found && (t < EARLIEST || t > LATEST))
        __builtin_trap();
    std::string name(reinterpret_cast<const char *>(data), size);
    if (name_capture_time(name.c_str(), &t) && (t < EARLIEST || t > LATEST))
        __builtin_trap();
    return 0;
}
