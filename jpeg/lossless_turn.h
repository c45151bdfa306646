// Lossless turns of a JPEG frame (--rotate): its coefficients moved by
// libjpeg-turbo's transform, nothing decoded, the Exif Orientation set to 1.
#ifndef RIVLET_LOSSLESS_TURN_H
#define RIVLET_LOSSLESS_TURN_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace rivlet {

// The eight ways a picture can stand, named as the transform names them; in
// the order of the Exif Orientation that each one mends (1 to 8).
enum class turn { none, hflip, rot180, vflip, transpose, rot90, transverse, rot270 };

// --rotate: auto (each frame as its Exif Orientation says) or one turn for
// every frame; trim: the partial edge blocks that a turn cannot move exactly
// are dropped.
struct turn_setting {
    bool given = false;
    bool by_exif = false;
    turn fixed = turn::none;
    bool trim = false;
};

// Reads auto, 90, 180, 270, hflip, vflip, transpose or transverse.
bool parse_turn(const char *text, turn_setting *setting);

// The turn that mends Exif Orientation 1 to 8; none for any other value.
turn turn_for_orientation(int orientation);

// Whether this build can turn frames (the Windows build has no turbojpeg).
bool turns_available();

enum class turn_result {
    unchanged, // the frame needs no turn: use its own bytes
    turned,    // the turned frame is in out
    not_whole, // its size is not whole blocks for the turn, and no trim
    failed,    // not a JPEG the transform takes (error says why)
};

// Turns frames as a setting says, reusing one transform handle.
class frame_turner {
  public:
    explicit frame_turner(const turn_setting &setting);
    ~frame_turner();
    frame_turner(const frame_turner &) = delete;
    frame_turner &operator=(const frame_turner &) = delete;

    // The turn this frame needs.
    turn needed(const uint8_t *data, size_t size) const;

    // Turns the frame into out, its width and height the turned size (the
    // frame's own where unchanged).
    turn_result apply(const uint8_t *data, size_t size, std::vector<uint8_t> *out, int32_t *width, int32_t *height);

    // Whether the turn a frame needs is exact, from its first bytes only:
    // read up to its frame header and, for auto, its Exif block (to the
    // first scan where none stands before the header). unchanged: it needs
    // no turn; turned: the turn is exact, or trimmed; not_whole as apply
    // says; failed: no frame header in them (apply says why). width and
    // height are the frame's own size. read gives the next bytes: how many,
    // 0 at the end, below 0 where they cannot be read.
    turn_result check_head(const std::function<int64_t(uint8_t *, size_t)> &read, int32_t *width,
                           int32_t *height) const;

    const turn_setting setting;
    std::string error; // why the last frame failed

  private:
    void *handle = nullptr;
};

} // namespace rivlet

using rivlet::frame_turner;
using rivlet::parse_turn;
using rivlet::turn;
using rivlet::turn_result;
using rivlet::turn_setting;
using rivlet::turns_available;

#endif
