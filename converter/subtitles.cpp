// The capture times as a SubRip file beside the movie.
#include "subtitles.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "messages.h"
#include "report.h"

namespace {

int64_t floor_div(int64_t a, int64_t b)
{
    return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0);
}

// The start of frame `frame` in milliseconds, to the nearest.
int64_t frame_ms(int64_t frame, int rate)
{
    return (frame * 2000 + rate) / (2 * int64_t(rate));
}

std::string srt_clock(int64_t ms)
{
    char text[40];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld,%03lld", (long long)(ms / 3600000),
                  (long long)(ms / 60000 % 60), (long long)(ms / 1000 % 60), (long long)(ms % 1000));
    return text;
}

} // namespace

std::string subtitle_name(const std::string &movie)
{
    size_t n = movie.size();
    bool avi = n >= 4 && movie[n - 4] == '.' && (movie[n - 3] | 0x20) == 'a' && (movie[n - 2] | 0x20) == 'v' &&
               (movie[n - 1] | 0x20) == 'i';
    return (avi ? movie.substr(0, n - 4) : movie) + ".srt";
}

std::string capture_time_text(int64_t microseconds)
{
    const int64_t day_us = INT64_C(86400000000);
    int64_t days = floor_div(microseconds, day_us), of_day = microseconds - days * day_us;
    // the civil date of a day count from 1970, in 400-year eras from March 1st
    int64_t z = days + 719468, era = floor_div(z, 146097), day_of_era = z - era * 146097;
    int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    int64_t mp = (5 * day_of_year + 2) / 153, day = day_of_year - (153 * mp + 2) / 5 + 1;
    int64_t month = mp < 10 ? mp + 3 : mp - 9, year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    int64_t seconds = of_day / 1000000, fraction = of_day % 1000000;
    char text[64];
    int n = std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", (long long)year,
                          (long long)month, (long long)day, (long long)(seconds / 3600), (long long)(seconds / 60 % 60),
                          (long long)(seconds % 60));
    if (fraction != 0) {
        char digits[8];
        std::snprintf(digits, sizeof digits, "%06lld", (long long)fraction);
        int keep = 6;
        while (keep > 3 && digits[keep - 1] == '0')
            --keep; // milliseconds at least, more only where the time has them
        std::snprintf(text + n, sizeof text - size_t(n), ".%.*s", keep, digits);
    }
    return text;
}

std::string srt_text(const std::vector<subtitle_cue> &cues, int rate, int64_t frames)
{
    std::string text;
    for (size_t k = 0; k < cues.size(); ++k) {
        int64_t end = k + 1 < cues.size() ? cues[k + 1].frame : frames;
        text += std::to_string(k + 1) + "\n" + srt_clock(frame_ms(cues[k].frame, rate)) + " --> " +
                srt_clock(frame_ms(end, rate)) + "\n" + capture_time_text(cues[k].time) + "\n\n";
    }
    return text;
}

bool write_subtitles(const char *movie, const std::vector<subtitle_cue> &cues, int rate, int64_t frames)
{
    if (cues.empty()) {
        say_line("No frame has a capture time: no subtitles are written");
        return true;
    }
    const std::string name = subtitle_name(movie), text = srt_text(cues, rate, frames);
    errno = 0;
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::fopen(name.c_str(), "wb"), std::fclose);
    bool written = file != nullptr && std::fwrite(text.data(), 1, text.size(), file.get()) == text.size();
    if (file != nullptr && std::fclose(file.release()) != 0)
        written = false;
    if (!written) {
        int reason = errno;
        say("Cannot write the subtitles %s\n", name.c_str());
        print_reason(name.c_str(), reason != 0 ? reason : EIO);
        return false;
    }
    say("Wrote %lld subtitles to %s\n", (long long)cues.size(), name.c_str());
    return true;
}
