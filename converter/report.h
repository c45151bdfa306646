// The lines the converter's ways of running share: reasons after a failure,
// warnings about frames, and lists of lines capped at ten.
#ifndef STILVAR_REPORT_H
#define STILVAR_REPORT_H

#include <cstddef>
#include <cstdint>

#include "frame_files.h"
#include "jpeg_header.h"

// The line "NAME: REASON" after a failure.
void print_reason(const char *name, int error);

// The reason an open of a frame failed, for its reason line.
const char *open_failure(open_result r, int error);

// What the JPEG probe found instead of a frame header, for the reason line.
const char *probe_failure(jpeg_kind kind);

// Ends a run that an interrupt stopped before the movie was begun.
[[noreturn]] void end_interrupted();

// A frame that cannot be added for its size ends the movie before it.
void say_too_large(const char *name, bool for_a_chunk, int64_t before);

// Lines of one kind, at most ten, then "... and N more WHAT".
struct capped_lines {
    const char *what;
    int printed = 0;
    int more = 0;

    // Whether the next line is to be printed; counts it either way.
    bool take();
    void finish() const;
};

// Warnings about frames that are copied although players will not show them
// right: another size, or no JPEG of a kind they read.
struct frame_warnings {
    capped_lines lines{"frames with warnings"};

    void check(const char *name, const unsigned char *data, size_t size, int32_t width, int32_t height);
    void finish() const { lines.finish(); }
};

#endif
