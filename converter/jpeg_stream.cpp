// The splitter of a JPEG byte stream into its images (see jpeg_stream.h).
#include "jpeg_stream.h"

#include "jpeg_markers.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t FIRST_CAPACITY = 2 * 1024 * 1024;
constexpr size_t MIN_READ = 256 * 1024; // the buffer makes room for at least this much before a read

// Markers that no image holds in its marker structure: 00 (a stuffed zero)
// and the reserved codes 02..BF.
bool cannot_stand(unsigned char marker)
{
    return marker == 0x00 || (marker >= 0x02 && marker < 0xC0);
}

const unsigned char *find_ff(const unsigned char *from, const unsigned char *to)
{
    return static_cast<const unsigned char *>(std::memchr(from, 0xFF, size_t(to - from)));
}

// The first FF of an SOI followed by a marker (FF D8 FF) in [from, to), or
// of an FF too near the end to tell; null when there is none.
const unsigned char *find_soi(const unsigned char *from, const unsigned char *to)
{
    const unsigned char *at = from < to ? find_ff(from, to) : nullptr;
    while (at != nullptr && at + 3 <= to && !(at[1] == 0xD8 && at[2] == 0xFF))
        at = find_ff(at + 1, to);
    return at;
}

} // namespace

const unsigned char *jpeg_stream::next_soi(size_t from) const
{
    const unsigned char *at = find_soi(buffer_ + begin_ + from, buffer_ + end_);
    return at != nullptr && at + 3 <= buffer_ + end_ ? at : nullptr;
}

jpeg_stream::jpeg_stream(stream_read_fn read, void *context, size_t limit, stream_interrupted_fn interrupted)
    : read_(read), context_(context), interrupted_(interrupted), limit_(limit)
{
}

jpeg_stream::~jpeg_stream()
{
    std::free(buffer_);
}

stream_item jpeg_stream::item(stream_event event, size_t size) const
{
    bool in_image = state_ != state::between && event != stream_event::end;
    return {event,   event == stream_event::image ? buffer_ + begin_ : nullptr,
            size,    in_image ? number_ : 0,
            offset_, event == stream_event::read_error ? error_ : 0};
}

// Reads until want bytes from begin_ are held. The buffer keeps [begin_,
// end_); before a read it is moved to the front or grown so that at least
// MIN_READ bytes are free, and the read asks for all that is free.
jpeg_stream::fill jpeg_stream::more(size_t want)
{
    while (end_ - begin_ < want) {
        if (input_ended_)
            return fill::end;
        if (capacity_ - end_ < MIN_READ && begin_ > 0) {
            std::memmove(buffer_, buffer_ + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (capacity_ - end_ < MIN_READ) {
            size_t grown = capacity_ == 0 ? FIRST_CAPACITY : capacity_ + capacity_ / 2;
            if (grown < end_ + MIN_READ)
                grown = end_ + MIN_READ;
            auto *bigger = static_cast<unsigned char *>(std::realloc(buffer_, grown));
            if (bigger == nullptr)
                return fill::no_memory;
            buffer_ = bigger;
            capacity_ = grown;
        }
        int64_t n = read_(context_, buffer_ + end_, capacity_ - end_);
        if (n < 0) {
            if (errno == EINTR) {
                if (interrupted_ != nullptr && interrupted_(context_))
                    return fill::interrupted;
                continue;
            }
            error_ = errno;
            return fill::error;
        }
        if (n == 0)
            input_ended_ = true;
        end_ += size_t(n);
    }
    return fill::ok;
}

stream_item jpeg_stream::next()
{
    if (finished_)
        return item(stream_event::end, 0);
    begin_ += handed_;
    offset_ += handed_;
    handed_ = 0;
    for (;;) {
        const unsigned char *p = buffer_ + begin_;
        // An image is parsed from its first limit_ bytes only, so that it is
        // too large (below) whatever the reads gave at once.
        size_t held = end_ - begin_;
        if (state_ != state::between && held > limit_)
            held = limit_;
        size_t want = 0; // the bytes from begin_ the parse needs next
        if (state_ == state::between) {
            // The next image begins at FF D8 FF: an SOI and the next marker.
            const unsigned char *at = find_soi(p, p + held);
            size_t skip = at != nullptr ? size_t(at - p) : held;
            begin_ += skip;
            offset_ += skip;
            skipped_ += skip;
            if (at != nullptr && held - skip >= 3) {
                state_ = state::markers;
                pos_ = 2;
                good_ = 2;
                ++number_;
                continue;
            }
            want = 3;
        } else if (state_ == state::markers) {
            if (pos_ + 2 <= held) {
                if (p[pos_] != 0xFF) {
                    want = 0; // no marker where one must stand
                } else {
                    unsigned char marker = p[pos_ + 1];
                    if (marker == 0xFF) { // a fill byte
                        ++pos_;
                        continue;
                    }
                    if (marker == 0xD9) {
                        handed_ = pos_ + 2;
                        stream_item image = item(stream_event::image, handed_);
                        state_ = state::between;
                        return image;
                    }
                    if (is_standalone_marker(marker)) {
                        good_ = pos_;
                        pos_ += 2;
                        continue;
                    }
                    if (marker == 0xD8)
                        good_ = pos_; // a new image begins where a marker stands
                    if (marker != 0xD8 && !cannot_stand(marker)) {
                        if (pos_ + 4 <= held) {
                            size_t length = size_t(p[pos_ + 2]) << 8 | p[pos_ + 3];
                            if (length >= 2) {
                                good_ = pos_;
                                pos_ += 2 + length;
                                if (marker == 0xDA)
                                    state_ = state::entropy;
                                continue;
                            }
                        } else {
                            want = pos_ + 4;
                        }
                    }
                }
                if (want == 0) {
                    // The image breaks off here. The search for the next
                    // one goes on from its last marker that proved real:
                    // the segment before the break may have been cut short
                    // by the next image, while an SOI inside a segment that
                    // a real marker followed (an Exif thumbnail) is no image.
                    handed_ = good_;
                    stream_item dropped = item(stream_event::dropped, good_);
                    state_ = state::between;
                    return dropped;
                }
            } else {
                want = pos_ + 2;
            }
        } else {
            // Entropy-coded data: FF 00 is a stuffed byte, FF D0..D7 a
            // restart marker, FF FF a fill byte before a marker; any other
            // FF xx is the marker that ends the scan.
            const unsigned char *end = p + held;
            const unsigned char *at = pos_ < held ? find_ff(p + pos_, end) : nullptr;
            while (at != nullptr && at + 1 < end && (at[1] == 0x00 || at[1] == 0xFF || is_restart_marker(at[1])))
                at = find_ff(at + (at[1] == 0xFF ? 1 : 2), end);
            if (at == nullptr) {
                pos_ = held > pos_ ? held : pos_;
                want = pos_ + 1;
            } else if (at + 1 == end) {
                pos_ = size_t(at - p);
                want = pos_ + 2;
            } else {
                pos_ = size_t(at - p);
                good_ = pos_; // the scan's data cannot hold an SOI: it ends at a marker
                state_ = state::markers;
                continue;
            }
        }
        if (state_ != state::between && want > limit_) {
            finished_ = true;
            return item(stream_event::too_large, held);
        }
        switch (more(want)) {
        case fill::ok:
            break;
        case fill::interrupted:
            return item(stream_event::interrupted, state_ == state::between ? 0 : end_ - begin_);
        case fill::end:
            if (state_ != state::between && next_soi(good_) != nullptr) {
                // whole images may follow where the parse jumped past them
                handed_ = good_;
                stream_item dropped = item(stream_event::dropped, good_);
                state_ = state::between;
                return dropped;
            }
            finished_ = true;
            if (state_ == state::between) {
                skipped_ += end_ - begin_;
                return item(stream_event::end, 0);
            }
            return item(stream_event::incomplete_last, end_ - begin_);
        case fill::error:
            finished_ = true;
            return item(stream_event::read_error, state_ == state::between ? 0 : end_ - begin_);
        case fill::no_memory:
            finished_ = true;
            return item(stream_event::no_memory, end_ - begin_);
        }
    }
}
