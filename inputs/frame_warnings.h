// Warnings about frames that are copied although players will not show them
// right: another size, or no JPEG of a kind they read.
#ifndef INPUTS_FRAME_WARNINGS_H
#define INPUTS_FRAME_WARNINGS_H

#include <cstddef>
#include <cstdint>

#include "input_report.h"
#include "jpeg_header.h"

struct frame_warnings {
    input_report &report;
    capped_lines lines{"frames with warnings"};

    explicit frame_warnings(input_report &r) : report(r) {}
    void check(const char *name, const unsigned char *data, size_t size, int32_t width, int32_t height);
    void finish() const { lines.finish(report); }
};

#endif
