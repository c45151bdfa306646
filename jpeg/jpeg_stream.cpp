// The splitter of a JPEG byte stream into its images (see jpeg_stream.h).
#include "jpeg_stream.h"

#include "jpeg_markers.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace rivlet {

namespace {

constexpr size_t FIRST_CAPACITY = 2 * 1024 * 1024;
constexpr size_t MIN_READ = 256 * 1024; // the buffer makes room for at least this much before a read

const unsigned char *find_ff(const unsigned char *from, const unsigned char *to)
{
    return static_cast<const unsigned char *>(std::memchr(from, M_PREFIX, size_t(to - from)));
}

// The first FF of an SOI followed by a marker (FF D8 FF) in [from, to), or
// of an FF too near the end to tell; null when there is none.
const unsigned char *find_soi(const unsigned char *from, const unsigned char *to)
{
    const unsigned char *at = from < to ? find_ff(from, to) : nullptr;
    while (at != nullptr && at + 3 <= to && !(at[1] == M_SOI && at[2] == M_PREFIX))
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
                state_ = state::image;
                walk_ = marker_walk{};
                ++number_;
                continue;
            }
            want = 3;
        } else {
            switch (walk_.to_end(jpeg_bytes{p, 0, held})) {
            case end_step::go_on:
                continue;
            case end_step::need:
                want = walk_.want;
                break;
            case end_step::end: {
                handed_ = walk_.at + 2;
                stream_item image = item(stream_event::image, handed_);
                state_ = state::between;
                return image;
            }
            case end_step::broken: {
                // The image breaks off here. The search for the next one
                // goes on from its last marker that proved real: the
                // segment before the break may have been cut short by the
                // next image, while an SOI inside a segment that a real
                // marker followed (an Exif thumbnail) is no image.
                handed_ = walk_.proved;
                stream_item dropped = item(stream_event::dropped, handed_);
                state_ = state::between;
                return dropped;
            }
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
            if (state_ != state::between && next_soi(walk_.proved) != nullptr) {
                // whole images may follow where the parse jumped past them
                handed_ = walk_.proved;
                stream_item dropped = item(stream_event::dropped, handed_);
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

} // namespace rivlet
