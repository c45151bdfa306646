// The lines the converter's ways of running share: reasons after a failure,
// the end of an interrupted run.
#ifndef STILVAR_REPORT_H
#define STILVAR_REPORT_H

#include <cstdint>
#include <string>

#include "frame_warnings.h"
#include "input_report.h"

// The line "NAME: REASON" after a failure.
void print_reason(const char *name, int error);

// Lines of advice (a glob's other case, frames out of their capture order),
// kept for the end of the run, after its own lines.
void keep_advice(std::string line);
void print_advice();

// Ends a run that an interrupt stopped before the movie was begun.
[[noreturn]] void end_interrupted();

#endif
