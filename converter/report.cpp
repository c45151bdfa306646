// The lines the converter's ways of running share.
#include "report.h"

#include <cstdio>
#include <vector>

#include "interrupt.h"
#include "messages.h"

void print_reason(const char *name, int error)
{
    stilvar_report().reason(name, error);
}

namespace {

std::vector<std::string> advice_lines;

} // namespace

void keep_advice(std::string line)
{
    advice_lines.push_back(std::move(line));
}

void print_advice()
{
    for (std::string &line : advice_lines) {
        // Only one newline at the end is dropped, since say_line ends the line itself.
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        say_line(line.c_str()); // shown already
    }
    // Emptied so that a second call does not print the same advice again.
    advice_lines.clear();
}

void end_interrupted()
{
    say_line("Interrupted");
    // Flushed here because end_by_interrupt does not return.
    std::fflush(stdout);
    end_by_interrupt();
}
