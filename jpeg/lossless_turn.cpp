// Lossless turns through libjpeg-turbo's transform (tjTransform). A turn
// is exact where the edges it moves are whole blocks (MCUs); otherwise the
// frame is refused, or, with trim, its partial edge blocks dropped.
#include "lossless_turn.h"

#include <algorithm>
#include <cstring>

#include "exif_time.h"
#include "jpeg_markers.h"
#include "marker_walk.h"

#ifdef RIVLET_HAVE_TURBOJPEG
#  include <turbojpeg.h>
#endif

namespace rivlet {

// Turns JPEG frames by rearranging their compressed blocks, either by one fixed turn or by the
// turn each frame's Exif Orientation calls for. The parsed setting goes into the turner, and both
// of its entry points pick the turn through the same needed() call. check_head answers from the
// frame's first bytes alone, before the rest is read, while apply takes the whole frame and makes
// the turned one. Neither depends on the other having run. In a build without the library
// check_head still answers, but apply fails on every frame.
bool parse_turn(const char *text, turn_setting *setting)
{
    static const struct {
        const char *name;
        turn t;
    } names[] = {
        {"90", turn::rot90},    {"180", turn::rot180},          {"270", turn::rot270},           {"hflip", turn::hflip},
        {"vflip", turn::vflip}, {"transpose", turn::transpose}, {"transverse", turn::transverse}};
    // Set before the text is known to be good, so it stands even when false is returned; by_exif
    // and fixed change only on a match.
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

// The cast relies on the enumerators of turn standing in the order of the Exif values 1 to 8:
// Orientation 6 becomes the enumerator with value 5. The 0 that stands for no usable Orientation
// gives none.
turn turn_for_orientation(int orientation)
{
    return orientation >= 1 && orientation <= 8 ? turn(orientation - 1) : turn::none;
}

turn frame_turner::needed(const uint8_t *data, size_t size) const
{
    return setting.by_exif ? turn_for_orientation(exif_orientation(data, size)) : setting.fixed;
}

namespace {

// Whether the turn moves only whole blocks (MCUs of block_width by
// block_height): the edge that ends up on the right or at the bottom must be
// whole, as the transform's perfect test says.
bool whole_blocks(turn t, int width, int height, int block_width, int block_height)
{
    // A partial block can only stand at the right or bottom edge. At 1920x1080 with 16x16 blocks,
    // 1920 is 120 whole blocks but 1080 leaves 8 rows over, so hflip passes while vflip and rot90
    // do not.
    const bool whole_width = width % block_width == 0;
    const bool whole_height = height % block_height == 0;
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
    // A transpose mirrors about the diagonal from the top left corner, so the right and bottom
    // edges only change places and partial blocks stay at an outer edge.
    case turn::none:
    case turn::transpose:
        break;
    }
    return true;
}

// A frame's first bytes, read as the walk asks for them.
struct head_bytes {
    // Only a reference, so the reader must outlive this object.
    const std::function<int64_t(uint8_t *, size_t)> &read;
    std::vector<uint8_t> held;

    // Made afresh for each use, because more() may move the held bytes when it grows them.
    jpeg_bytes bytes() const { return {held.data(), 0, held.size()}; }
    // At least want bytes held; false where the frame ends first.
    bool more(size_t want)
    {
        while (held.size() < want) {
            const size_t had = held.size();
            held.resize(std::max(want, had + 4096)); // a few reads for a head of common size
            const int64_t n = read(held.data() + had, held.size() - had);
            // Cut back to what really came, so held never counts unread bytes. If 4096 were asked
            // for and 1000 came, 1000 are kept and the loop reads again if want is not yet met.
            held.resize(had + size_t(n > 0 ? n : 0));
            if (n <= 0)
                return false;
        }
        return true;
    }
};

} // namespace

// Walks the markers from SOI until the size, the block size and, for auto, the Exif block are
// known. A fixed turn needs no more than the frame header. The result turned means that the frame
// is to be turned; nothing is turned here, and the size stored is the one before the turn.
turn_result frame_turner::check_head(const std::function<int64_t(uint8_t *, size_t)> &read, int32_t *width,
                                     int32_t *height) const
{
    head_bytes head{read, {}};
    if (!head.more(2) || !starts_with_soi(head.held.data(), head.held.size()))
        return turn_result::failed;
    marker_walk walk;
    bool exif_seen = false, have_frame = false;
    int w = 0, h = 0, block_width = 8, block_height = 8;
    for (;;) {
        walk_step s = walk.next_marker(head.bytes());
        if (s == walk_step::need) {
            if (!head.more(walk.want))
                return turn_result::failed;
            continue;
        }
        if (s != walk_step::ok)
            return turn_result::failed;
        const uint8_t marker = walk.marker;
        if (is_standalone_marker(marker)) {
            walk.pass();
            continue;
        }
        if (marker == M_SOS && have_frame)
            break; // auto with no Exif block before the frame header: none is there
        if (marker == M_STUFFED || marker == M_SOI || marker == M_EOI || marker == M_SOS ||
            is_unsupported_frame_header(marker))
            return turn_result::failed;
        size_t length = 0;
        // The length field counts its own two bytes but not the marker's, so a segment ends at at
        // + 2 + length and its contents begin at at + 4.
        if (!head.more(walk.at + 4) || walk.segment_length(head.bytes(), &length) != walk_step::ok)
            return turn_result::failed;
        const size_t at = walk.at;
        if (is_frame_header(marker)) {
            if (length < 8 || !head.more(at + 2 + length))
                return turn_result::failed;
            const uint8_t *f = head.held.data() + at + 4; // precision, height, width, components
            h = f[1] << 8 | f[2];
            w = f[3] << 8 | f[4];
            const int components = f[5];
            if (w == 0 || h == 0 || components == 0 || length < size_t(8 + 3 * components))
                return turn_result::failed;
            // The largest sampling factors give the block size: 0x22 for luminance and 0x11 for
            // chrominance make blocks of 16x16. Starting from 1 keeps the block size from being
            // zero, by which whole_blocks would divide.
            int most_across = 1, most_down = 1;
            for (int c = 0; c < components; ++c) {
                most_across = std::max(most_across, f[7 + 3 * c] >> 4);
                most_down = std::max(most_down, f[7 + 3 * c] & 15);
            }
            if (components > 1) { // one component alone is coded in single blocks
                block_width = 8 * most_across;
                block_height = 8 * most_down;
            }
            have_frame = true;
            // Auto goes on past the frame header when no Exif block has come yet, since one may
            // still follow before the scan.
            if (!setting.by_exif || exif_seen)
                break;
        } else if (marker == M_APP1 && setting.by_exif && !exif_seen) {
            // The whole segment must be held, as needed() later reads the Orientation from these
            // same bytes.
            if (!head.more(at + 2 + length))
                return turn_result::failed;
            // Other data may also come in APP1, so one without this identifier does not end the
            // search. The 8 is the length field and the six identifier bytes.
            exif_seen = length >= 8 && std::memcmp(head.held.data() + at + 4, "Exif\0\0", 6) == 0;
        }
        if (walk.skip_segment(head.bytes()) != walk_step::ok)
            return turn_result::failed;
    }
    *width = w;
    *height = h;
    const turn t = needed(head.held.data(), head.held.size());
    if (t == turn::none)
        return turn_result::unchanged;
    if (!setting.trim && !whole_blocks(t, w, h, block_width, block_height))
        return turn_result::not_whole;
    return turn_result::turned;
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

// The turn's test with the sampling the transform reads.
bool whole_blocks(turn t, int width, int height, int subsampling)
{
    // Guards the library's tables, which have TJ_NUMSAMP entries, against an index outside them.
    if (subsampling < 0 || subsampling >= TJ_NUMSAMP)
        return true; // a sampling the table does not know: the transform's own test decides
    return whole_blocks(t, width, height, tjMCUWidth[subsampling], tjMCUHeight[subsampling]);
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
    // Begun at the first frame and kept for the later ones; a failed start leaves it null, so the
    // next call tries again.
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
    // out is left untouched here, so the caller goes on with its own data.
    if (t == turn::none)
        return turn_result::unchanged;
    tjtransform x;
    // Leaves the crop region, the custom filter and the other fields not set below at zero, which
    // asks for none of them.
    std::memset(&x, 0, sizeof x);
    x.op = transform_op(t);
    if (setting.trim)
        x.options = TJXOPT_TRIM;
    else if (!whole_blocks(t, w, h, subsampling))
        return turn_result::not_whole;
    else
        x.options = TJXOPT_PERFECT;
    // Null with size 0 lets the library allocate the result, which must then go back through
    // tjFree on both paths below.
    unsigned char *turned = nullptr;
    unsigned long turned_size = 0;
    if (tjTransform(handle, source, (unsigned long)size, 1, &turned, &turned_size, &x, 0) != 0) {
        error = tjGetErrorStr2(handle);
        tjFree(turned);
        // With TJXOPT_PERFECT the library reports partial edge blocks as an error, so a failure
        // without trim counts as not_whole.
        return setting.trim ? turn_result::failed : turn_result::not_whole;
    }
    out->assign(turned, turned + turned_size);
    tjFree(turned);
    set_exif_orientation(out->data(), out->size(), 1); // so that a reader that honours it does not turn it again
    // Read again because a turn may swap the sides and trim may shorten them: 1920x1080 in 16x16
    // blocks, trimmed and turned by rot90, becomes 1072x1920.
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

// Stores nothing through its pointers, so only the result and error tell the caller what happened.
turn_result frame_turner::apply(const uint8_t *, size_t, std::vector<uint8_t> *, int32_t *, int32_t *)
{
    error = "this build cannot turn frames";
    return turn_result::failed;
}

#endif

} // namespace rivlet
