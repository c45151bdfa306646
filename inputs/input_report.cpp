// The report's shared lines, and lines capped at ten.
#include "input_report.h"

#include <cerrno>
#include <cstring>

// Turns printf-style calls into the va_list form that a front end's line and advice take, words
// the reasons for failures, and caps lines of one kind at ten, where take counts the overflow that
// finish reports.
void input_report::say(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    line(format, args);
    va_end(args);
}

void input_report::advise(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    advice(format, args);
    va_end(args);
}

const char *reason_text(int error)
{
    return error == EBUSY ? "another writer has it open" : std::strerror(error);
}

void input_report::reason(const char *name, int error)
{
    say("%s: %s\n", name, reason_text(error));
}

const char *open_failure(open_result r, int error)
{
    // A missing file gets ENOENT's text whatever error holds; error matters only for the results
    // left.
    return r == open_result::not_regular ? "not a regular file"
                                         : std::strerror(r == open_result::missing ? ENOENT : error);
}

void say_too_large(input_report &report, const char *name, bool for_a_chunk, int64_t before)
{
    report.say("Frame %s is %s; the movie ends with the %lld frames before it\n", name,
               for_a_chunk ? "too large for one chunk" : "too large for memory", (long long)before);
}

bool capped_lines::take()
{
    if (printed == 10) {
        ++more;
        return false;
    }
    ++printed;
    return true;
}

bool capped_lines::take_follower()
{
    if (printed == 10)
        return false;
    // A follower uses up one of the ten: five lines with a follower each fill the cap, and a sixth
    // take goes to more.
    ++printed;
    return true;
}

void capped_lines::finish(input_report &report) const
{
    if (more > 0)
        report.say("... and %d more %s\n", more, what);
}
