// Lossless turns through libjpeg-turbo's transform (tjTransform). A turn
// is exact where the edges it moves are whole blocks (MCUs); otherwise the
// frame is refused, or, with trim, its partial edge blocks dropped.
#include "lossless_turn.h"

#include <cstring>

#include "exif_time.h"

#ifdef RIVLET_HAVE_TURBOJPEG
#  include <turbojpeg.h>
#endif

namespace rivlet {

bool parse_turn(const char *text, turn_setting *setting)
{
    static const struct {
        const char *name;
        turn t;
    } names[] = {
        {"90", turn::rot90},    {"180", turn::rot180},          {"270", turn::rot270},           {"hflip", turn::hflip},
        {"vflip", turn::vflip}, {"transpose", turn::transpose}, {"transverse", turn::transverse}};
    setting->given = true;
    if (std::strcmp(text, "auto") == 0) {
        setting->by_exif = true;
        return true;
    }
    for (const auto &n : names)
        if (std::strcmp(text, n.name) == 0) {
            setting->by_exif = false;
            setting->fixed = n.t;
            return true;
        }
    return false;
}

turn turn_for_orientation(int orientation)
{
    return orientation >= 1 && orientation <= 8 ? turn(orientation - 1) : turn::none;
}

turn frame_turner::needed(const uint8_t *data, size_t size) const
{
    return setting.by_exif ? turn_for_orientation(exif_orientation(data, size)) : setting.fixed;
}

#ifdef RIVLET_HAVE_TURBOJPEG

namespace {

int transform_op(turn t)
{
    switch (t) {
    case turn::hflip:
        return TJXOP_HFLIP;
    case turn::vflip:
        return TJXOP_VFLIP;
    case turn::transpose:
        return TJXOP_TRANSPOSE;
    case turn::transverse:
        return TJXOP_TRANSVERSE;
    case turn::rot90:
        return TJXOP_ROT90;
    case turn::rot180:
        return TJXOP_ROT180;
    case turn::rot270:
        return TJXOP_ROT270;
    case turn::none:
        break;
    }
    return TJXOP_NONE;
}

// Whether the turn moves only whole blocks: the edge that ends up on the
// right or at the bottom must be whole, as the transform's perfect test says.
bool whole_blocks(turn t, int width, int height, int subsampling)
{
    if (subsampling < 0 || subsampling >= TJ_NUMSAMP)
        return true; // a sampling the table does not know: the transform's own test decides
    const bool whole_width = width % tjMCUWidth[subsampling] == 0;
    const bool whole_height = height % tjMCUHeight[subsampling] == 0;
    switch (t) {
    case turn::hflip:
    case turn::rot270:
        return whole_width;
    case turn::vflip:
    case turn::rot90:
        return whole_height;
    case turn::rot180:
    case turn::transverse:
        return whole_width && whole_height;
    case turn::none:
    case turn::transpose:
        break;
    }
    return true;
}

} // namespace

bool turns_available()
{
    return true;
}

frame_turner::frame_turner(const turn_setting &s) : setting(s) {}

frame_turner::~frame_turner()
{
    if (handle != nullptr)
        tjDestroy(handle);
}

turn_result frame_turner::apply(const uint8_t *data, size_t size, std::vector<uint8_t> *out, int32_t *width,
                                int32_t *height)
{
    const turn t = needed(data, size);
    if (handle == nullptr && (handle = tjInitTransform()) == nullptr) {
        error = "the transform cannot be begun";
        return turn_result::failed;
    }
    int w = 0, h = 0, subsampling = -1, colours = 0;
    unsigned char *source = const_cast<unsigned char *>(data); // the 2.x interface is not const
    if (tjDecompressHeader3(handle, source, (unsigned long)size, &w, &h, &subsampling, &colours) != 0) {
        error = tjGetErrorStr2(handle);
        return turn_result::failed;
    }
    *width = w;
    *height = h;
    if (t == turn::none)
        return turn_result::unchanged;
    tjtransform x;
    std::memset(&x, 0, sizeof x);
    x.op = transform_op(t);
    if (setting.trim)
        x.options = TJXOPT_TRIM;
    else if (!whole_blocks(t, w, h, subsampling))
        return turn_result::not_whole;
    else
        x.options = TJXOPT_PERFECT;
    unsigned char *turned = nullptr;
    unsigned long turned_size = 0;
    if (tjTransform(handle, source, (unsigned long)size, 1, &turned, &turned_size, &x, 0) != 0) {
        error = tjGetErrorStr2(handle);
        tjFree(turned);
        return setting.trim ? turn_result::failed : turn_result::not_whole;
    }
    out->assign(turned, turned + turned_size);
    tjFree(turned);
    set_exif_orientation(out->data(), out->size(), 1); // so that a reader that honours it does not turn it again
    if (tjDecompressHeader3(handle, out->data(), (unsigned long)out->size(), &w, &h, &subsampling, &colours) != 0) {
        error = tjGetErrorStr2(handle);
        return turn_result::failed;
    }
    *width = w;
    *height = h;
    return turn_result::turned;
}

#else

bool turns_available()
{
    return false;
}

frame_turner::frame_turner(const turn_setting &s) : setting(s) {}

frame_turner::~frame_turner() = default;

turn_result frame_turner::apply(const uint8_t *, size_t, std::vector<uint8_t> *, int32_t *, int32_t *)
{
    error = "this build cannot turn frames";
    return turn_result::failed;
}

#endif

} // namespace rivlet
