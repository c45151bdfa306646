// The command line: options before the arguments, the frame rate, the
// usage text.
#ifndef STILVAR_OPTIONS_H
#define STILVAR_OPTIONS_H

#include <cstdint>
#include <string>

#include "capture_time.h"
#include "frame_sequence.h"
#include "input_settings.h"
#include "lossless_turn.h"
#include "read_ahead.h"
#include "time_of_day.h"

enum class rate_check { ok, illegal, not_whole };
rate_check parse_rate(const char *text, int *rate);

// Reads a whole decimal number with an optional leading + and nothing after
// its digits.
rate_check read_whole(const char *text, long *value);

// The options before the three arguments.
struct options {
    int start = 0;
    bool start_given = false;
    const char *list = nullptr; // --list FILE: the frames' names, and no pattern argument
    gap_mode gaps = gap_mode::stop;
    bool gaps_given = false;
    int hold_bound = DEFAULT_HOLD_BOUND; // the numbers a held gap may miss, at most
    sort_order sort = sort_order::natural;
    bool sort_given = false;
    int64_t frames = INT64_MAX; // --frames N: the movie ends after N frames
    bool quiet = false;         // only problems and the end
    bool clock = false;         // a stream's images placed by their arrival time
    bool force = false;         // replace an output that is no AVI movie
    bool no_overwrite = false;  // keep any existing output
    int read_ahead = DEFAULT_READ_AHEAD;
    bool read_ahead_given = false; // from the start, not once the disk is needed
    time_sources time;             // --time exif,file,name: where capture times come from
    double speed = 0;              // --speed X: the capture's timeline, X times faster; 0 for none
    int every = 1;                 // --every N: frames 0, N, 2N ... of those found
    bool netrc = false;            // a camera's user and password from ~/.netrc
    const char *cacert = nullptr;  // --cacert FILE: a camera's CA or certificate
    turn_setting rotate;           // --rotate auto|90|...: frames turned losslessly; --trim
    day_filter day;                // --between or --at: frames chosen by the time of day
    int day_filters = 0;           //   how many of the two are given
    bool subtitles = false;        // --subtitles: the capture times in a .srt beside the movie
    // A live recording's segments, their clean-up and its syncs.
    int64_t segment = 0;                // --segment: a slot's seconds, 0 for none
    uint64_t segment_size = 0;          // --segment-size: bytes, 0 for none
    int64_t keep = 0;                   // --keep: the newest segments left, 0 for no rule
    int64_t keep_for = 0;               // --keep-for: seconds, 0 for no rule
    uint64_t keep_free = 0;             // --keep-free: bytes, 0 for no rule
    const char *on_segment = nullptr;   // --on-segment PROGRAM
    const char *segment_rule = nullptr; // the first of --keep* and --on-segment given
    int64_t sync = 1;                   // --sync: seconds between syncs of a live recording, 0 off
    bool sync_given = false;
    bool help = false;
    bool version = false;
    const char *unknown = nullptr;    // the first option not known
    const char *bad_option = nullptr; // the option whose value is no whole number in its range
    const char *bad_value = nullptr;  //   and that value
    std::string bad_reason;           //   and why, when a sentence says more
    int first_argument = 1;           // argv index after the options

    // What the finders take of them.
    input_settings inputs() const { return {start, start_given, gaps, hold_bound, sort}; }
};

options parse_options(int argc, char **argv);
void print_usage();
void print_options();

#endif
