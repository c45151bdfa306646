// The tool's one way to print. Results (a report, a command's closing line)
// go to standard output; warnings and errors to standard error, every line
// as "rivlet: ...", so that a pipe gets the data alone. Every %s argument is
// shown as the converter shows names (control bytes as \xNN).
#ifndef RIVLET_OUTPUT_H
#define RIVLET_OUTPUT_H

#include <string>

#if defined(__GNUC__)
#  define RIVLET_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#  define RIVLET_PRINTF(f, a)
#endif

// Sends the lines of the converter's finders and checks the same ways:
// their problems as diagnostics, the rest as results. Once, before a command.
void start_output();

void out(const char *format, ...) RIVLET_PRINTF(1, 2);
void warn(const char *format, ...) RIVLET_PRINTF(1, 2);
// warn(), then the status of a failed command (1).
int fail(const char *format, ...) RIVLET_PRINTF(1, 2);

// Whole lines made elsewhere (a repair's report), printed as they are.
void out_text(const std::string &text);
void warn_text(const std::string &text);
// Lines on standard error without the program's name: a usage after a refusal.
void err_text(const std::string &text);

#endif
