// The lines the converter's ways of running share.
#include "report.h"

#include <cstdio>

#include "interrupt.h"
#include "messages.h"

void print_reason(const char *name, int error)
{
    stilvar_report().reason(name, error);
}

void end_interrupted()
{
    say_line("Interrupted");
    std::fflush(stdout);
    end_by_interrupt();
}
