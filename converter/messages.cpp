// The converter's lines and its live progress line.
#include "messages.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "frame_files.h"
#include "report.h"

namespace {

// Read afresh by each note, but sampled once by progress_begin, so a change after that call does
// not switch a progress line already begun on or off.
bool quiet_run = false;

struct live_line {
    bool on = false;     // standard error is a terminal, and the run is not quiet
    bool shares = false; // standard output goes to the same terminal
    size_t shown = 0;    // characters on the screen now
    int64_t total = -1;
    int rate = 0;
    std::chrono::steady_clock::time_point began, last;
    bool drawn_once = false;

    // Overwrites the line with as many spaces as it has characters, between two carriage returns,
    // so the cursor ends in column one. With shown at 0 nothing is written, which makes repeated
    // calls harmless.
    void clear()
    {
        if (shown == 0)
            return;
        std::fprintf(stderr, "\r%*s\r", int(shown), "");
        std::fflush(stderr);
        shown = 0;
    }
};

live_line progress;

// When standard output goes elsewhere, such as to a file, the progress line stays on the screen,
// as the two cannot mix.
void before_line()
{
    if (progress.shares)
        progress.clear();
}

} // namespace

namespace {

// Prints format with its arguments as printf does, every %s argument as
// shown_name gives it.
void print_shown(const char *format, va_list args)
{
    // The text is complete before it is written by length, so a percent sign that came in through
    // an argument is never read as a conversion.
    std::string line = shown_text(format, args);
    std::fwrite(line.data(), 1, line.size(), stdout);
}

} // namespace

void set_quiet(bool quiet)
{
    quiet_run = quiet;
}

void note(const char *format, ...)
{
    if (quiet_run)
        return;
    before_line();
    va_list args;
    va_start(args, format);
    print_shown(format, args);
    va_end(args);
}

void say(const char *format, ...)
{
    before_line();
    va_list args;
    va_start(args, format);
    print_shown(format, args);
    va_end(args);
}

void note_line(const char *text)
{
    if (quiet_run)
        return;
    before_line();
    std::puts(text);
}

void say_line(const char *text)
{
    before_line();
    std::puts(text);
}

void progress_begin(int64_t total, int rate)
{
    progress.on = !quiet_run && stderr_is_terminal();
    progress.shares = progress.on && stdout_shares_stderr_terminal();
    progress.total = total;
    progress.rate = rate;
    progress.began = std::chrono::steady_clock::now();
    // Lets the first update draw at once, whatever time last holds from an earlier progress line.
    progress.drawn_once = false;
}

void progress_update(int64_t frames, int64_t bytes)
{
    if (!progress.on)
        return;
    auto now = std::chrono::steady_clock::now();
    // Updates that come too soon are dropped, not kept for later, so the last counts of a run may
    // never be drawn.
    if (progress.drawn_once && now - progress.last < std::chrono::milliseconds(100))
        return;
    progress.last = now;
    progress.drawn_once = true;
    double seconds = std::chrono::duration<double>(now - progress.began).count();
    double mib_per_second = seconds > 0 ? double(bytes) / (1024.0 * 1024.0) / seconds : 0;
    char text[160];
    int n;
    if (progress.total > 0) {
        int percent = int(frames * 100 / progress.total);
        // The time left assumes the average pace so far: 50 of 200 frames in 10 seconds gives 10 *
        // 150 / 50, shown as 0:30. With no frames done it is 0, which avoids a division by zero.
        double left = frames > 0 ? seconds * double(progress.total - frames) / double(frames) : 0;
        n = std::snprintf(text, sizeof text, "%lld of %lld frames (%d%%), %.1f MiB/s, %d:%02d left", (long long)frames,
                          (long long)progress.total, percent, mib_per_second, int(left) / 60, int(left) % 60);
    } else if (progress.rate > 0) {
        // 1000 frames at rate 24 give 4166 centiseconds, shown as 00:00:41.66.
        int64_t centiseconds = frames * 100 / progress.rate; // the movie's time so far
        n = std::snprintf(text, sizeof text, "%lld frames (%02lld:%02d:%02d.%02d), %.1f MiB/s", (long long)frames,
                          (long long)(centiseconds / 360000), int(centiseconds / 6000 % 60),
                          int(centiseconds / 100 % 60), int(centiseconds % 100), mib_per_second);
    } else {
        n = std::snprintf(text, sizeof text, "%lld frames, %.1f MiB/s", (long long)frames, mib_per_second);
    }
    // snprintf returns the length the whole text would have had, so the length is measured on what
    // the buffer really holds.
    size_t length = n > 0 ? std::strlen(text) : 0;
    // Blanks after the text cover the tail of a longer line drawn before.
    std::fprintf(stderr, "\r%s%*s", text, int(progress.shown > length ? progress.shown - length : 0), "");
    std::fflush(stderr);
    progress.shown = std::max(length, progress.shown);
}

void progress_end()
{
    progress.clear();
    progress.on = false;
}

void note_frames_so_far(int64_t frames)
{
    if (!(progress.on && progress.shares))
        note("%lld frames so far...\n", (long long)frames);
}

namespace {

// Lines that describe the scan go through note and vanish in a quiet run, while line() prints
// regardless. Advice is not printed here but handed to keep_advice.
struct printed_report : input_report {
    void scanning() override { note_line("Scanning..."); }
    void scanned_so_far(int64_t frames) override { note("%lld frames so far...\n", (long long)frames); }
    void found(int64_t frames) override { note("Found %lld frames\n", (long long)frames); }
    void starting_at(int number) override { note("Starting at frame %d (frame 0 was not found)\n", number); }
    void interrupted_scan() override { end_interrupted(); }
    void line(const char *format, va_list args) override
    {
        before_line();
        print_shown(format, args);
    }
    void advice(const char *format, va_list args) override
    {
        if (!quiet_run)
            keep_advice(shown_text(format, args));
    }
};

} // namespace

input_report &stilvar_report()
{
    static printed_report report;
    return report;
}
