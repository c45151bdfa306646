// A movie on the capture's timeline (--speed X): one second of the movie
// stands for X seconds of the capture, and each frame goes to the output
// frame nearest its capture time, counted from the first frame.
#ifndef STILVAR_TIMELINE_H
#define STILVAR_TIMELINE_H

#include <cstdint>

#include "messages.h"
#include "report.h"

// A jump larger than this many frame times (a camera's clock set anew) is
// not held with empty frames: the timeline goes on from the frame after it.
constexpr int64_t TIMELINE_JUMP_BOUND = 10000;

struct timeline {
    int rate;
    double speed;
    int64_t origin = 0; // the capture time of output frame 0
    bool started = false;
    int64_t next_slot = 0; // the first output frame not yet written
    int64_t empty = 0;     // empty frames written for times no frame reached
    int64_t dropped = 0;   // frames whose output frame was taken
    capped_lines jumps{"time jumps"};
    int64_t backwards = 0; // frames taken before the frame before them
    int64_t last_taken = 0;
    bool any_taken = false;

    timeline(int rate, double speed) : rate(rate), speed(speed) {}

    // One output frame's time on the capture's clock, in microseconds.
    int64_t step() const;

    // Where the frame taken at time goes: the count of empty frames to
    // write before it, or -1 when its output frame is taken (it is dropped
    // and counted). A jump beyond the bound is named, and the frame goes
    // to the next output frame.
    int64_t place(const char *name, int64_t time);

    // A frame before the first one with a time: at the next output frame.
    void place_untimed();

    // A frame's capture time, in the order of the run: counts the times that
    // run backwards, which --sort time would put in order.
    void taken(int64_t time);

    // The capped lines' counts, and the advice on times that ran backwards.
    void finish() const;
};

#endif
