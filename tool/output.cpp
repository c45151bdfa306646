// The tool's results on standard output and its diagnostics on standard
// error, line by line.
#include "output.h"

#include <cstdarg>
#include <cstdio>

#include "shown_text.h"

namespace {

// Writes results to standard output as they come and diagnostics to standard error by whole lines.
// Text from warn and fail gathers in pending until a newline ends it, so several calls may build
// one line that is prefixed once; a tail without a newline waits there for the next call.
std::string pending; // a diagnostic whose line has not ended yet

void diagnostic(const std::string &text)
{
    pending += text;
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
        // An empty line gets no prefix: "a\n\nb" prints "rivlet: a", then a bare line, and leaves
        // "b" pending.
        std::string line = end > start ? "rivlet: " + pending.substr(start, end + 1 - start) : "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    pending.erase(0, start);
}

void result(const std::string &text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
}

} // namespace

void start_output()
{
    // setvbuf has to come before the first write to stdout; line buffering then lets finished
    // lines out even into a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

void out(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    result(shown_text(format, args));
    va_end(args);
}

void warn(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    diagnostic(shown_text(format, args));
    va_end(args);
}

int fail(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    diagnostic(shown_text(format, args));
    va_end(args);
    return 1;
}

void out_text(const std::string &text)
{
    result(text);
}

void warn_text(const std::string &text)
{
    diagnostic(text);
}

void err_text(const std::string &text)
{
    std::fwrite(text.data(), 1, text.size(), stderr);
}
