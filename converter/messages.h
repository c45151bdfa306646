// The converter's lines on standard output, and its live progress line on a
// terminal. note(): lines that only tell how a run goes (the banner, the
// scan, the size, progress), left out with --quiet. say(): problems and the
// end of a run, always. Both clear the progress line first when it shares
// the terminal, so that the screen never mixes the two.
#ifndef STILVAR_MESSAGES_H
#define STILVAR_MESSAGES_H

#include <cstdarg>
#include <cstdint>
#include <string>

#if defined(__GNUC__)
#  define STILVAR_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#  define STILVAR_PRINTF(f, a)
#endif

void set_quiet(bool quiet);

// A name as the lines show it: bytes below 0x20 and 0x7F as \xNN and (but
// on Windows, whose separator it is) a backslash as \\, so that a name can
// neither forge a line nor reach the terminal as a control sequence; UTF-8
// as it is. note() and say() show every %s argument so.
std::string shown_name(const char *text);

// format with its arguments as printf gives them, every %s argument shown so.
std::string shown_text(const char *format, va_list args);

// Where note() and say() send their text instead of standard output, for a
// program that prints them its own way; problem: a say() line.
using line_sink = void (*)(const std::string &text, bool problem);
void set_line_sink(line_sink sink);

void note(const char *format, ...) STILVAR_PRINTF(1, 2);
void say(const char *format, ...) STILVAR_PRINTF(1, 2);
// A whole line, as puts writes it.
void note_line(const char *text);
void say_line(const char *text);

// The progress line on standard error, shown only when standard error is a
// terminal and --quiet is not given, rewritten at most ten times a second:
// frames done of the total, percent, MiB/s and the time left; where the
// total is not known (below 0), the frames, the movie's time so far at rate
// frames a second (when given) and MiB/s.
void progress_begin(int64_t total, int rate = 0);
void progress_update(int64_t frames, int64_t bytes);
void progress_end();

// "N frames so far...", left out while the progress line carries the count
// on the terminal that standard output shares.
void note_frames_so_far(int64_t frames);

#endif
