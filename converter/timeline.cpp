// Frames placed on the capture's timeline.
#include "timeline.h"

#include <cmath>

#include "messages.h"

// Maps capture times to output frames, with origin and next_slot as the state that carries over
// from frame to frame. place turns a time into a slot counted from origin and returns the gap
// before it, while taken only compares neighbouring times. finish reports the counts that both
// leave behind.
int64_t timeline::step() const
{
    return std::llround(speed * 1e6 / rate);
}

int64_t timeline::place(const char *name, int64_t time)
{
    if (!started) { // frames before with no time stand one frame apart
        // At rate 25 and speed 1, three untimed frames put origin 120000 microseconds before time,
        // so this frame lands in slot 3.
        origin = time - std::llround(double(next_slot) * speed * 1e6 / rate);
        started = true;
    }
    int64_t slot = std::llround(double(time - origin) * rate / (speed * 1e6));
    const int64_t previous = next_slot - 1;
    if (next_slot > 0 && (slot - previous > TIMELINE_JUMP_BOUND || previous - slot > TIMELINE_JUMP_BOUND)) {
        double seconds = double(time) / 1e6 - (double(origin) / 1e6 + double(previous) * speed / rate);
        if (jumps.take())
            say("The capture's time jumps by %.3f seconds at frame %s; the movie goes on from it\n", seconds, name);
        // Moving origin makes this frame's time fall on next_slot, so no gap is written.
        origin = time - std::llround(double(next_slot) * speed * 1e6 / rate);
        slot = next_slot;
    }
    if (slot < next_slot) {
        ++dropped;
        return -1;
    }
    int64_t before = slot - next_slot;
    empty += before;
    next_slot = slot + 1;
    return before;
}

void timeline::taken(int64_t time)
{
    if (any_taken && time < last_taken)
        ++backwards;
    last_taken = time;
    any_taken = true;
}

void timeline::finish() const
{
    jumps.finish(stilvar_report());
    if (backwards > 0)
        stilvar_report().advise("The capture times run backwards at %lld %s; add --sort time to take the frames in "
                                "the order they were taken\n",
                                (long long)backwards, backwards == 1 ? "frame" : "frames");
}

void timeline::place_untimed()
{
    ++next_slot;
}
