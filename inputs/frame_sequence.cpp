// The frames of one run: each frame's name and what is known of its file.
#include "frame_sequence.h"

#include <algorithm>
#include <cstring>

// Answers by position in the run: a frame's name, whether it is held, its entry in the folder
// listing. The public calls first map the position through found, so that order applies, and the
// result indexes the files, numbers or listing. held_found and name_found take a position already
// mapped; mapping it twice could give another frame.
bool frame_sequence::held_found(int64_t i) const
{
    // With present 3, 5, 6, position 1 is number 4, which the search does not find, so it is held.
    return form == kind::numbers && hold &&
           !std::binary_search(present.begin(), present.end(), int32_t(present.front() + i));
}

bool frame_sequence::name_found(int64_t i, char (&buffer)[NAME_BUFFER_SIZE]) const
{
    switch (form) {
    case kind::numbered:
        return frame_name(buffer, pattern, int(first + i));
    case kind::numbers:
        if (held_found(i))
            return false;
        return frame_name(buffer, pattern, hold ? int(present.front() + i) : present[size_t(i)]);
    case kind::names:
        // The terminating null needs a byte too, so a name exactly as long as the buffer is
        // refused.
        if (files[size_t(i)].size() >= sizeof buffer)
            return false;
        std::memcpy(buffer, files[size_t(i)].c_str(), files[size_t(i)].size() + 1);
        return true;
    }
    return false;
}

bool frame_sequence::held(int64_t i) const
{
    return held_found(found(i));
}

bool frame_sequence::name(int64_t i, char (&buffer)[NAME_BUFFER_SIZE]) const
{
    return name_found(found(i), buffer);
}

void frame_sequence::pick(std::vector<int64_t> picks)
{
    // Picks are positions in the current order, so they are mapped before order is replaced; a
    // second pick then narrows the first.
    for (int64_t &p : picks)
        p = found(p);
    order = std::move(picks);
    count = int64_t(order.size());
}

const frame_sequence::listed_number *frame_sequence::listed_entry(int64_t i) const
{
    i = found(i);
    if (form != kind::numbered || !listed)
        return nullptr;
    int64_t number = first + i;
    // The counted frames are the listing's first numbers, one after another.
    if (size_t(i) < listing.size() && listing[size_t(i)].number == number)
        return &listing[size_t(i)];
    // With first 5 and a listing of 3, 5, 6, frame 0 misses the direct look at entry 0 and is
    // found here.
    auto at = std::lower_bound(listing.begin(), listing.end(), number,
                               [](const listed_number &l, int64_t n) { return l.number < n; });
    return at != listing.end() && at->number == number ? &*at : nullptr;
}

entry_type frame_sequence::type(int64_t i) const
{
    const listed_number *entry = listed_entry(i);
    return entry != nullptr ? entry->type : entry_type::unknown;
}
