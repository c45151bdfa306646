// Frames from a numbered pattern (IMG_%04d.JPG): the count from the first
// number, the numbers present where gaps are skipped or held, and the hints
// for a first frame that is not there.
#ifndef INPUTS_INPUT_PATTERN_H
#define INPUTS_INPUT_PATTERN_H

#include <cstdint>
#include <string>
#include <vector>

#include "frame_sequence.h"
#include "input_report.h"
#include "input_settings.h"

// Names are looked up one by one until this many numbers in a row are
// missing, where the folder cannot be read.
constexpr int LOOKUP_BOUND = 10000;

// A name in the frames' folder that is frame number's name in another case
// of letters (IMG_0007.jpg where the pattern gives IMG_0007.JPG), with the
// pattern's folder part.
struct other_case_name {
    int32_t number;
    std::string name;
};

// Counts the frame files that can be opened, from number start on. The count
// ends at a name that does not exist; a name that exists but cannot be
// opened ends it too, with *failure set to the reason (0 otherwise). An
// interrupt ends it at once. Where the frames' folder can be read, the count
// comes from one reading of it (names that the listing does not tell a
// regular file are still looked up), and frames keeps that listing: a frame
// that cannot be opened is then found at its turn. other_case gets the names
// of that listing that are a frame's name in another case of letters.
int count_frames(input_report &report, const char *pattern, bool numbered, int start, int *failure,
                 frame_sequence *frames = nullptr, std::vector<other_case_name> *other_case = nullptr);

// The first number after from, up to from + span, whose frame file exists;
// -1 when there is none.
int64_t next_frame_found(const char *pattern, int64_t from, int64_t span);

// The numbers whose names the pattern gives in one reading of its folder,
// from start on, ascending. False when the folder cannot be read or the
// number is in a folder part of the pattern: then the caller probes names.
bool numbers_in_folder(const char *pattern, int start, std::vector<int32_t> *numbers);

// The same by looking names up one by one, from start, up to `bound`
// numbers past the last one found.
std::vector<int32_t> numbers_by_lookup(const char *pattern, int start, int bound);

// The number of the first frame: start when given; otherwise 0, or the
// smallest number present when frame 0 is missing and that is 1 to 4.
int first_number(input_report &report, const char *pattern, bool numbered, const input_settings &opt);

// The frames of a numbered pattern from frame start on. Held gaps end the
// movie before one of hold_bound numbers or more. Returns 0, or the status
// to end with.
int frames_from_pattern(input_report &report, const char *pattern, bool numbered, int start, gap_mode gaps,
                        int hold_bound, frame_sequence *frames);

// After "Cannot open jpeg" for a missing first frame: where frames are.
void print_first_frame_hints(input_report &report, const char *pattern, int start);

#endif
