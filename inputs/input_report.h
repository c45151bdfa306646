// What the finders and the recording loop report as they go, for a front
// end to print: the scan's course (typed, so that a front end may leave it
// out) and the lines of problems and hints, in printf's style, every %s
// argument a name or a reason that the front end shows as it shows names.
#ifndef INPUTS_INPUT_REPORT_H
#define INPUTS_INPUT_REPORT_H

#include <cstdarg>
#include <cstdint>

#include "frame_files.h"

#if defined(__GNUC__)
#  define INPUTS_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#  define INPUTS_PRINTF(f, a)
#endif

class input_report {
  public:
    virtual ~input_report() = default;
    // A scan begins (of a pattern's numbers, a glob, a list).
    virtual void scanning() {}
    // A numbered scan has found this many frames so far (every thousand).
    virtual void scanned_so_far(int64_t) {}
    // The scan found this many frames.
    virtual void found(int64_t) {}
    // Frame 0 is missing: the frames start at this number.
    virtual void starting_at(int) {}
    // An interrupt came during a scan; a front end may end the process
    // here. Where it returns, the finder ends with status 1.
    virtual void interrupted_scan() {}
    // A line of a problem, a warning or a hint, with its newline.
    virtual void line(const char *format, va_list args) = 0;
    // A line of advice on what the run may have missed, with its newline: a
    // front end may keep it for the end of the run, or leave it out.
    virtual void advice(const char *format, va_list args) { line(format, args); }

    void say(const char *format, ...) INPUTS_PRINTF(2, 3);
    void advise(const char *format, ...) INPUTS_PRINTF(2, 3);
    // "NAME: REASON" after a failure of a system call.
    void reason(const char *name, int error);
};

// The reason for an errno as the lines give it.
const char *reason_text(int error);

// The reason an open of a frame failed, for its reason line.
const char *open_failure(open_result r, int error);

// A frame that cannot be added for its size ends the movie before it.
void say_too_large(input_report &report, const char *name, bool for_a_chunk, int64_t before);

// Lines of one kind, at most ten, then "... and N more WHAT".
struct capped_lines {
    const char *what;
    int printed = 0;
    int more = 0;

    // Whether the next line is to be printed; counts it either way.
    bool take();
    // Whether a line that goes with the one before is to be printed: while
    // the ten leave room; never counted among the more.
    bool take_follower();
    void finish(input_report &report) const;
};

#endif
