// Capture times from their sources, in the order the sources are given.
#include "capture_time.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "exif_time.h"
#include "frame_files.h"
#include "name_time.h"

namespace {

// Enough of a frame's first bytes for its Exif block: the block is at most
// 64 KiB, after SOI and at most a JFIF segment.
constexpr size_t FIRST_BYTES = 128 * 1024;

} // namespace

// Fills a local copy first, so sources stays untouched when the text is refused. Empty entries are
// refused as well: "exif," leaves a last entry of length 0, which matches no name.
bool parse_time_sources(const char *text, time_sources *sources)
{
    time_sources s;
    const char *p = text;
    while (true) {
        const char *e = std::strchr(p, ',');
        size_t n = e != nullptr ? size_t(e - p) : std::strlen(p);
        time_source source;
        if (n == 4 && std::strncmp(p, "exif", 4) == 0)
            source = time_source::exif;
        else if (n == 4 && std::strncmp(p, "file", 4) == 0)
            source = time_source::file;
        else if (n == 4 && std::strncmp(p, "name", 4) == 0)
            source = time_source::name;
        else
            return false;
        for (int k = 0; k < s.count; ++k)
            if (s.order[k] == source)
                return false;
        // Cannot run past the three places of order, since there are three names and a repeated
        // one has returned above.
        s.order[s.count++] = source;
        if (e == nullptr)
            break;
        p = e + 1;
    }
    *sources = s;
    return true;
}

bool capture_time(const time_sources &sources, const char *name, const uint8_t *data, size_t size,
                  int64_t *microseconds, untimed_frames &lines)
{
    for (int k = 0; k < sources.count; ++k) {
        switch (sources.order[k]) {
        case time_source::exif:
            switch (exif_capture_time(data, size, microseconds)) {
            case exif_time::found:
                return true;
            // A damaged block costs the frame only this source: the loop goes on to the next one,
            // as it does where there is no block.
            case exif_time::damaged:
                if (lines.damaged.take())
                    lines.report.say("Frame %s has a damaged Exif block; no time is taken from it\n", name);
                break;
            case exif_time::none:
                break;
            }
            break;
        case time_source::file:
            if (modification_time(name, microseconds))
                return true;
            break;
        case time_source::name:
            if (name_capture_time(name, microseconds))
                return true;
            break;
        }
    }
    return false;
}

bool wants_exif(const time_sources &sources)
{
    for (int k = 0; k < sources.count; ++k)
        if (sources.order[k] == time_source::exif)
            return true;
    return false;
}

size_t read_frame_head(const char *name, std::vector<uint8_t> &buffer)
{
    size_t got = 0;
    int fd = -1;
    int64_t size = 0;
    file_id id;
    if (open_frame(name, &fd, &size, &id) == open_result::opened) {
        while (got < buffer.size()) {
            // One read may bring less than asked for, so the loop goes on until the buffer is
            // full, the file ends or a read fails; what came before a failure still counts.
            int64_t n = read_frame(fd, buffer.data() + got, buffer.size() - got);
            if (n <= 0)
                break;
            got += size_t(n);
        }
        close_frame(fd);
    }
    return got;
}

bool capture_time_of_file(const time_sources &sources, const char *name, int64_t *microseconds, untimed_frames &lines)
{
    // One buffer serves all calls, which saves an allocation per frame but means that two threads
    // must not call this at once. Only the first got bytes belong to this frame; the rest may be
    // left from an earlier one.
    static std::vector<uint8_t> first(FIRST_BYTES);
    size_t got = wants_exif(sources) ? read_frame_head(name, first) : 0;
    return capture_time(sources, name, first.data(), got, microseconds, lines);
}

void untimed_frames::finish() const
{
    damaged.finish(report);
    lines.finish(report);
}

void untimed_frames::say(const char *name)
{
    if (lines.take())
        report.say("Frame %s has no capture time; it is placed one frame after the frame before it\n", name);
}

void fill_missing_times(std::vector<int64_t> &times, const std::vector<bool> &known, int64_t step)
{
    size_t first = 0;
    while (first < times.size() && !known[first])
        ++first;
    if (first == times.size())
        return;
    // With a step of 10, the times (none, none, 100, none, 200) become 80, 90, 100, 110, 200.
    // Going forward, each filled time serves as the base for the next, so a run of missing ones
    // keeps rising by step.
    for (size_t i = 0; i < first; ++i)
        times[i] = times[first] - int64_t(first - i) * step;
    for (size_t i = first + 1; i < times.size(); ++i)
        if (!known[i])
            times[i] = times[i - 1] + step;
}

void sort_by_time(frame_sequence &frames, const time_sources &sources, int64_t step, untimed_frames &untimed,
                  std::vector<int64_t> *times)
{
    std::vector<int64_t> found, when;
    std::vector<bool> known;
    char name[NAME_BUFFER_SIZE];
    for (int64_t i = 0; i < frames.count; ++i) {
        if (!frames.name(i, name))
            continue; // held
        int64_t t = 0;
        bool has = capture_time_of_file(sources, name, &t, untimed);
        if (!has)
            untimed.say(name);
        found.push_back(i);
        when.push_back(t);
        known.push_back(has);
    }
    // Has to come before the sort: a missing time is derived from the neighbours in the order
    // found, and sorting would change who they are.
    fill_missing_times(when, known, step);
    std::vector<size_t> by(found.size());
    std::iota(by.begin(), by.end(), size_t(0));
    // Sorts positions instead of times, so that both lists can follow the same order. Being
    // stable, it keeps the order found where times are equal, and so for the whole run when no
    // frame has a time.
    std::stable_sort(by.begin(), by.end(), [&](size_t x, size_t y) { return when[x] < when[y]; });
    std::vector<int64_t> picks(by.size());
    times->resize(by.size());
    for (size_t k = 0; k < by.size(); ++k) {
        // by counts only the frames that were not held, so found leads back to the sequence's own
        // indices. With frame 1 held and times 30, 10, 20 for frames 0, 2, 3, by is 1, 2, 0 and
        // the picks are 2, 3, 0.
        picks[k] = found[by[k]];
        (*times)[k] = when[by[k]];
    }
    frames.pick(std::move(picks));
}
