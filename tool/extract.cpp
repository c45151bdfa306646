// The extract: every frame of a movie back out as a file, byte for byte
// without the chunk's padding, named by its place in the movie.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "frame_sequence.h"
#include "jpeg_frame.h"
#include "movie_file.h"
#include "new_file.h"
#include "output.h"
#include "repair.h"

namespace {

// Folds neighbouring empty frames into one message. A first of -1 means no run is open. The names
// are copied because the caller reuses its name buffer for each frame. Places 4, 5 and 6 added in
// turn give one line, from the name of 4 to the name of 6.
struct gap_lines {
    int64_t first = -1, last = -1;
    char first_name[NAME_BUFFER_SIZE] = {}, last_name[NAME_BUFFER_SIZE] = {};
    void add(int64_t place, const char *name)
    {
        // Only the place right after the last one extends the run; any other place prints the open
        // run and starts a new one.
        if (first >= 0 && place == last + 1) {
            last = place;
            std::snprintf(last_name, sizeof last_name, "%s", name);
            return;
        }
        flush();
        first = last = place;
        std::snprintf(first_name, sizeof first_name, "%s", name);
        std::snprintf(last_name, sizeof last_name, "%s", name);
    }
    void flush()
    {
        // With no open run this does nothing, so the caller can flush before every frame that has
        // bytes and once more at the end.
        if (first < 0)
            return;
        if (first == last)
            out("Frame %s is empty (a held frame); no file written\n", first_name);
        else
            out("Frames %s to %s are empty (held frames); no files written\n", first_name, last_name);
        first = -1;
    }
};

} // namespace

// Works in two passes over the same chunks: the first checks the names, the second writes. A frame
// that is no whole JPEG is passed over with a warning, while a read or write failure ends the run
// and leaves the files already finished. Returns 0 only when at least one frame was written.
int extract_frames(const extract_args &a, const avi_movie &m)
{
    movie_file in;
    if (int error = in.open(a.movie_path)) {
        warn("Cannot open %s: %s\n", a.movie_path, std::strerror(error));
        return 1;
    }
    char name[NAME_BUFFER_SIZE];
    // Every name to be written is looked at before the first is written.
    int64_t place = 0;
    for (const movie_chunk &c : m.chunks) {
        if (c.kind != chunk_kind::video || c.stream != m.video)
            continue;
        // Summed in 64 bits and compared with INT32_MAX before the cast to int, so a large start
        // cannot wrap. Empty frames take a number too: with a start of 1, the third video chunk is
        // 3 even if the second is empty.
        int64_t number = int64_t(a.start) + place++;
        if (number > INT32_MAX || !frame_name(name, a.pattern, int(number))) {
            warn("Frame number %" PRId64 " does not fit the pattern %s\n", number, a.pattern);
            return 1;
        }
        // Tested whether or not --force is given, since the movie is still to be read. An empty
        // frame writes no file, so its name may belong to anything.
        if (c.size > 0 && names_one_file(name, a.movie_path)) {
            warn("%s is the movie being extracted; no file written\n", name);
            return 1;
        }
        if (c.size > 0 && !a.force && name_exists(name)) {
            warn("%s exists; --force replaces it\n", name);
            return 1;
        }
    }

    chunk_reader frames(in);
    const std::vector<uint8_t> &tables = standard_huffman_tables();
    int64_t written = 0, without_tables = 0;
    char first_name[NAME_BUFFER_SIZE] = {}, last_name[NAME_BUFFER_SIZE] = {};
    gap_lines gaps;
    place = 0;
    for (const movie_chunk &c : m.chunks) {
        if (c.kind != chunk_kind::video || c.stream != m.video)
            continue;
        // Numbers exactly as the first pass did, so this name is already known to fit the pattern.
        frame_name(name, a.pattern, int(int64_t(a.start) + place++));
        if (c.size == 0) {
            gaps.add(place - 1, name);
            continue;
        }
        // Printed before anything is said of this frame, which keeps the messages in frame order.
        gaps.flush();
        const uint8_t *frame = frames.read(c.offset, c.size);
        if (frame == nullptr) {
            warn("Cannot read %s: %s\n", a.movie_path, std::strerror(errno));
            return 1;
        }
        size_t jpeg_end = whole_jpeg(frame, c.size);
        if (jpeg_end == 0) {
            warn("Frame %s is no whole JPEG image; no file written\n", name);
            continue;
        }
        size_t length = without_padding(frame, c.size, jpeg_end);
        size_t scan = scan_without_tables(frame, length);
        // Written beside its name and put in its place once whole: a
        // failure leaves no part of a frame, and a symbolic link is
        // replaced, not written through.
        new_file file;
        std::FILE *out = file.open(name);
        bool ok = out != nullptr;
        if (ok && scan > 0) {
            // The tables go in between the bytes before the scan and the rest: with scan at 600
            // and a length of 5000, 600 bytes, the tables, then 4400 bytes.
            ok = std::fwrite(frame, 1, scan, out) == scan &&
                 std::fwrite(tables.data(), 1, tables.size(), out) == tables.size() &&
                 std::fwrite(frame + scan, 1, length - scan, out) == length - scan;
            without_tables += 1;
        } else if (ok) {
            ok = std::fwrite(frame, 1, length, out) == length;
        }
        // Saved before finish or the cleanup can change errno. When the writes succeeded, the
        // result of finish takes its place.
        int error = errno;
        if (ok && (error = file.finish()) != 0)
            ok = false;
        if (!ok) {
            warn("Cannot write %s: %s\n", name, std::strerror(error != 0 ? error : EIO));
            return 1;
        }
        if (written++ == 0)
            std::snprintf(first_name, sizeof first_name, "%s", name);
        std::snprintf(last_name, sizeof last_name, "%s", name);
    }
    gaps.flush();
    if (without_tables > 0)
        out("%" PRId64 " frame%s carried no Huffman tables; the standard tables were put before %s first "
            "scan\n",
            without_tables, without_tables == 1 ? "" : "s", without_tables == 1 ? "its" : "their");
    // A movie of nothing but held or broken frames ends with the failure status, even though each
    // frame was reported.
    if (written == 0) {
        warn("No frame written: %s holds no whole frame\n", a.movie_path);
        return 1;
    }
    if (written == 1)
        out("Wrote 1 frame to %s\n", first_name);
    else
        out("Wrote %" PRId64 " frames, %s to %s\n", written, first_name, last_name);
    return 0;
}
