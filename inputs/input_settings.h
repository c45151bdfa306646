// What the finders take of a front end's options: where a numbered pattern
// starts, how its gaps are taken, the order of a glob's files.
#ifndef INPUTS_INPUT_SETTINGS_H
#define INPUTS_INPUT_SETTINGS_H

#include "frame_sequence.h"

// --gaps hold holds a gap of fewer numbers than this (a stray number far past
// the frames would otherwise fill the disk); --gaps hold=N another bound.
constexpr int DEFAULT_HOLD_BOUND = 10000;

struct input_settings {
    int start = 0; // the first number, where start_given
    bool start_given = false;
    gap_mode gaps = gap_mode::stop;
    int hold_bound = DEFAULT_HOLD_BOUND; // the numbers a held gap may miss, at most
    sort_order sort = sort_order::natural;
};

#endif
