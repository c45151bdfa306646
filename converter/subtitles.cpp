// The capture times as a SubRip file beside the movie.
#include "subtitles.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#ifdef _WIN32
#  include <fcntl.h>
#  include <io.h>
#  include <sys/stat.h>

#  include "wide_names.h"
#else
#  include <fcntl.h>

#  include "syscalls.h"
#endif

#include "civil_time.h"
#include "exif_time.h"
#include "messages.h"
#include "report.h"

namespace {

// Rounds down where C++ division rounds toward zero, so times before 1970 fall in the earlier
// second or day: floor_div(-1, 1000000) is -1, not 0. The divisor must not be 0.
int64_t floor_div(int64_t a, int64_t b)
{
    return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0);
}

// The start of frame `frame` in milliseconds, to the nearest.
int64_t frame_ms(int64_t frame, int rate)
{
    // Adding half the divisor rounds to the nearest: frame 2 at rate 30 is 4030 / 60 = 67 ms. A
    // rate of 0 would divide by zero.
    return (frame * 2000 + rate) / (2 * int64_t(rate));
}

std::string srt_clock(int64_t ms)
{
    char text[40];
    // The hours are not wrapped at 24 and grow past two digits if need be; 3661001 ms gives
    // 01:01:01,001.
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld,%03lld", (long long)(ms / 3600000),
                  (long long)(ms / 60000 % 60), (long long)(ms / 1000 % 60), (long long)(ms % 1000));
    return text;
}

// The local zone's wall clock for a time since 1970 in UTC (the time as it
// is where no zone is known).
int64_t local_wall_clock(int64_t utc)
{
    std::time_t seconds = std::time_t(floor_div(utc, 1000000));
    std::tm local{};
#ifdef _WIN32
    bool known = localtime_s(&local, &seconds) == 0;
#else
    bool known = localtime_r(&seconds, &local) != nullptr;
#endif
    int64_t whole = 0;
    // The local fields are counted as a plain civil time, so the result is what the clock on the
    // wall shows, not an instant in UTC.
    if (!known || !rivlet::civil_microseconds(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                              local.tm_min, local.tm_sec, &whole))
        return utc;
    // std::tm holds whole seconds only, so the microseconds are put back; thanks to floor_div they
    // are never negative.
    return whole + (utc - int64_t(seconds) * 1000000);
}

// A new file of that name, for writing: a file or a symbolic link there is
// replaced, never written through (a link may lead out of the folder, or to
// the movie itself). Null with errno set where it cannot be made.
std::FILE *open_replacing(const std::string &name)
{
#ifdef _WIN32
    rivlet::platform::wide_name wide(name.c_str());
    if (wide.text == nullptr) {
        errno = ENOENT;
        return nullptr;
    }
    // The result is not looked at: if the name is still there, _O_EXCL makes the open fail.
    _wunlink(wide.text);
    int fd = _wopen(wide.text, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    std::FILE *file = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
    if (fd >= 0 && file == nullptr)
        _close(fd);
    return file;
#else
    using rivlet::platform::sys;
    // Kept because the open below would report only EEXIST, not why the old entry could not be
    // removed.
    const int gone = sys.unlink(name.c_str()) == 0 ? 0 : errno;
    // O_EXCL also refuses a symbolic link, so a name that reappears after the unlink is an error
    // and is not followed.
    int fd = sys.open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST && gone != 0 && gone != ENOENT)
            errno = gone; // a folder of that name, say: why it stays
        return nullptr;
    }
    std::FILE *file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        // The close may change errno, and callers report the reason of fdopen.
        const int reason = errno;
        sys.close(fd);
        errno = reason;
    }
    return file;
#endif
}

} // namespace

std::string subtitle_name(const std::string &movie)
{
    size_t n = movie.size();
    // Setting bit 0x20 folds ASCII capitals to small letters, so .AVI and .Avi match too.
    bool avi = n >= 4 && movie[n - 4] == '.' && (movie[n - 3] | 0x20) == 'a' && (movie[n - 2] | 0x20) == 'v' &&
               (movie[n - 1] | 0x20) == 'i';
    return (avi ? movie.substr(0, n - 4) : movie) + ".srt";
}

std::string capture_time_text(int64_t microseconds)
{
    const int64_t day_us = INT64_C(86400000000);
    // of_day stays within 0 and day_us - 1 before 1970 too: -1 gives day -1 and 86399999999.
    int64_t days = floor_div(microseconds, day_us), of_day = microseconds - days * day_us;
    // the civil date of a day count from 1970, in 400-year eras from March 1st
    int64_t z = days + 719468, era = floor_div(z, 146097), day_of_era = z - era * 146097;
    // The divisions take out the leap days before dividing by 365. For 1970-01-01 day_of_era is
    // 135080, which gives year 369 of era 4 and day_of_year 306.
    int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // mp counts months from March, so 10 and 11 are January and February of the next civil year.
    // Day 306 gives mp 10 and day 1, so January 1st of 369 + 1600 + 1 = 1970.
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
        // A fraction of 250000 is cut to .250 and 123400 to .1234.
        while (keep > 3 && digits[keep - 1] == '0')
            --keep; // milliseconds at least, more only where the time has them
        std::snprintf(text + n, sizeof text - size_t(n), ".%.*s", keep, digits);
    }
    return text;
}

std::string srt_cue(int64_t number, int64_t start, int64_t end, int rate, int64_t time)
{
    return std::to_string(number) + "\n" + srt_clock(frame_ms(start, rate)) + " --> " + srt_clock(frame_ms(end, rate)) +
           "\n" + capture_time_text(time) + "\n\n";
}

std::string srt_text(const std::vector<subtitle_cue> &cues, int rate, int64_t frames)
{
    std::string text;
    // Cues at frames 0 and 3 of a 5-frame movie span 0 to 3 and 3 to 5.
    for (size_t k = 0; k < cues.size(); ++k)
        text += srt_cue(int64_t(k + 1), cues[k].frame, k + 1 < cues.size() ? cues[k + 1].frame : frames, rate,
                        cues[k].time);
    return text;
}

int64_t live_capture_time(const unsigned char *data, size_t size, int64_t arrived)
{
    int64_t t = 0, offset = 0;
    if (data != nullptr && exif_capture_time(data, size, &t, &offset) == exif_time::found)
        return t + offset; // back on the camera's clock
    return local_wall_clock(arrived);
}

// Closes a file that finish() never reached; a cue still pending is not written.
subtitle_stream::~subtitle_stream()
{
    if (file_ != nullptr)
        std::fclose(file_);
}

// Makes the object ready for another movie, but opens nothing: the first write() does that. A cue
// still pending is dropped, so finish() has to come first. The rate is kept.
void subtitle_stream::begin(const std::string &movie)
{
    if (file_ != nullptr)
        std::fclose(file_);
    file_ = nullptr;
    name_ = subtitle_name(movie);
    failed_ = pending_ = false;
    written_ = 0;
}

// Opens the file at the first text. After a failure each call returns false at once, so the
// failure is said once and the file is not opened again, which would replace what was already
// written.
bool subtitle_stream::write(const std::string &text)
{
    if (failed_)
        return false;
    // Cleared so that a short write that sets no errno is reported as EIO, not with a stale
    // reason.
    errno = 0;
    if (file_ == nullptr)
        file_ = open_replacing(name_);
    if (file_ != nullptr && std::fwrite(text.data(), 1, text.size(), file_) == text.size())
        return true;
    fail(errno);
    return false;
}

// The reason is a parameter because fclose and say may change errno before it is printed.
void subtitle_stream::fail(int reason)
{
    if (file_ != nullptr)
        std::fclose(file_);
    file_ = nullptr;
    failed_ = true;
    say("Cannot write the subtitles %s\n", name_.c_str());
    print_reason(name_.c_str(), reason != 0 ? reason : EIO);
}

void subtitle_stream::cue(int64_t frame, int64_t time)
{
    // A cue's end is known only when the next image comes: cue(0, a) just creates the empty file,
    // and cue(3, b) writes a with the span 0 to 3.
    if (pending_ && write(srt_cue(written_ + 1, last_.frame, frame, rate, last_.time)))
        ++written_;
    else if (!pending_ && file_ == nullptr)
        write(""); // the file is there from the first image on
    last_ = {frame, time};
    pending_ = true;
}

// The pending cue is not in the file yet, so a flush does not save it.
void subtitle_stream::flush()
{
    errno = 0;
    if (file_ != nullptr && std::fflush(file_) != 0)
        fail(errno);
}

bool subtitle_stream::finish(int64_t frames)
{
    if (pending_ && write(srt_cue(written_ + 1, last_.frame, frames, rate, last_.time)))
        ++written_;
    pending_ = false;
    if (file_ != nullptr) {
        errno = 0;
        std::FILE *file = file_;
        // Cleared before the close, so that fail() does not close the same file twice.
        file_ = nullptr;
        // Buffered text may reach the disk only here, so a full disk can first show in this
        // result.
        if (std::fclose(file) != 0)
            fail(errno);
    }
    return !failed_;
}

void subtitle_stream::say_written() const
{
    if (!failed_ && written_ > 0)
        say("Wrote %lld subtitles to %s\n", (long long)written_, name_.c_str());
}

bool write_subtitles(const char *movie, const std::vector<subtitle_cue> &cues, int rate, int64_t frames)
{
    // No cue is no failure, and a subtitle file already there is left alone.
    if (cues.empty()) {
        say_line("No frame has a capture time: no subtitles are written");
        return true;
    }
    const std::string name = subtitle_name(movie), text = srt_text(cues, rate, frames);
    errno = 0;
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(open_replacing(name), std::fclose);
    bool written = file != nullptr && std::fwrite(text.data(), 1, text.size(), file.get()) == text.size();
    // release() hands the file over, so that the result of the close is seen and the pointer does
    // not close it again.
    if (file != nullptr && std::fclose(file.release()) != 0)
        written = false;
    if (!written) {
        // Read before say(), which may change errno.
        int reason = errno;
        say("Cannot write the subtitles %s\n", name.c_str());
        print_reason(name.c_str(), reason != 0 ? reason : EIO);
        return false;
    }
    say("Wrote %lld subtitles to %s\n", (long long)cues.size(), name.c_str());
    return true;
}
