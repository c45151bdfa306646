// The converter's lines and its live progress line.
#include "messages.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "frame_files.h"

namespace {

bool quiet_run = false;
line_sink sink = nullptr;

// A line to standard output, or to the sink that a program set.
void emit(const std::string &text, bool problem)
{
    if (sink != nullptr)
        sink(text, problem);
    else
        std::fwrite(text.data(), 1, text.size(), stdout);
}

struct live_line {
    bool on = false;     // standard error is a terminal, and the run is not quiet
    bool shares = false; // standard output goes to the same terminal
    size_t shown = 0;    // characters on the screen now
    int64_t total = -1;
    int rate = 0;
    std::chrono::steady_clock::time_point began, last;
    bool drawn_once = false;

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

void before_line()
{
    if (progress.shares)
        progress.clear();
}

} // namespace

std::string shown_name(const char *text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (const char *p = text; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
#ifndef _WIN32
        } else if (c == '\\') { // on Windows the separator, as it stands
            out += "\\\\";
#endif
        } else {
            out += char(c);
        }
    }
    return out;
}

std::string shown_text(const char *format, va_list args)
{
    std::string line;
    char piece[512];
    for (const char *p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            line += *p;
            continue;
        }
        const char *start = p++;
        if (*p == '%') {
            line += '%';
            continue;
        }
        int star = -1; // a width given as an argument
        while (std::strchr("-+ #0", *p) != nullptr && *p != '\0')
            ++p;
        if (*p == '*') {
            star = va_arg(args, int);
            ++p;
        }
        while ((*p >= '0' && *p <= '9') || *p == '.')
            ++p;
        int longs = 0;
        for (; *p == 'l'; ++p)
            ++longs;
        const bool size = *p == 'z';
        if (size)
            ++p;
        std::string spec(start, size_t(p - start) + 1);
        switch (*p) {
        case 's':
            line += shown_name(va_arg(args, const char *));
            continue;
        case 'd':
        case 'i':
            if (longs >= 2)
                std::snprintf(piece, sizeof piece, spec.c_str(), va_arg(args, long long));
            else if (longs == 1)
                std::snprintf(piece, sizeof piece, spec.c_str(), va_arg(args, long));
            else if (star >= 0)
                std::snprintf(piece, sizeof piece, spec.c_str(), star, va_arg(args, int));
            else
                std::snprintf(piece, sizeof piece, spec.c_str(), va_arg(args, int));
            break;
        case 'u':
        case 'x':
        case 'X':
            if (size)
                std::snprintf(piece, sizeof piece, spec.c_str(), va_arg(args, size_t));
            else if (longs >= 2)
                std::snprintf(piece, sizeof piece, spec.c_str(), va_arg(args, unsigned long long));
            else
                std::snprintf(piece, sizeof piece, spec.c_str(), va_arg(args, unsigned));
            break;
        case 'f':
            std::snprintf(piece, sizeof piece, spec.c_str(), va_arg(args, double));
            break;
        default: // no other conversion is written in the messages
            line += spec;
            continue;
        }
        line += piece;
    }
    return line;
}

void set_line_sink(line_sink to)
{
    sink = to;
}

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
    emit(shown_text(format, args), false);
    va_end(args);
}

void say(const char *format, ...)
{
    before_line();
    va_list args;
    va_start(args, format);
    emit(shown_text(format, args), true);
    va_end(args);
}

void note_line(const char *text)
{
    if (quiet_run)
        return;
    before_line();
    emit(std::string(text) + "\n", false);
}

void say_line(const char *text)
{
    before_line();
    emit(std::string(text) + "\n", true);
}

void progress_begin(int64_t total, int rate)
{
    progress.on = !quiet_run && stderr_is_terminal();
    progress.shares = progress.on && stdout_shares_stderr_terminal();
    progress.total = total;
    progress.rate = rate;
    progress.began = std::chrono::steady_clock::now();
    progress.drawn_once = false;
}

void progress_update(int64_t frames, int64_t bytes)
{
    if (!progress.on)
        return;
    auto now = std::chrono::steady_clock::now();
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
        double left = frames > 0 ? seconds * double(progress.total - frames) / double(frames) : 0;
        n = std::snprintf(text, sizeof text, "%lld of %lld frames (%d%%), %.1f MiB/s, %d:%02d left", (long long)frames,
                          (long long)progress.total, percent, mib_per_second, int(left) / 60, int(left) % 60);
    } else if (progress.rate > 0) {
        int64_t centiseconds = frames * 100 / progress.rate; // the movie's time so far
        n = std::snprintf(text, sizeof text, "%lld frames (%02lld:%02d:%02d.%02d), %.1f MiB/s", (long long)frames,
                          (long long)(centiseconds / 360000), int(centiseconds / 6000 % 60),
                          int(centiseconds / 100 % 60), int(centiseconds % 100), mib_per_second);
    } else {
        n = std::snprintf(text, sizeof text, "%lld frames, %.1f MiB/s", (long long)frames, mib_per_second);
    }
    size_t length = n > 0 ? std::strlen(text) : 0;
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
