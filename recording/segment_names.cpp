// The names of segments: OUT's pattern, filled with a time, and matched back.
#include "local_time.h"
#include "recording.h"

namespace rivlet::recording {

namespace {

// Turns the output path into a pattern, expands that pattern into a file name for a time and
// counter, and reads both back from a name. make_pattern checks the conversions and splits the
// path; fill_name and match_name then walk the same stem. These two must stay mirror images, in
// widths, in %% and in the counter's suffix, or segments written by one are not recognised by the
// other.
constexpr const char *time_conversions = "YmdHMSj";
constexpr const char *stamp = "-%Y%m%d-%H%M%S";

// The digits a conversion gives, always this many.
int width_of(char conversion)
{
    // Fixed widths let match_name cut digits that have no separator between them: 20300102 under
    // %Y%m%d reads as 2030, 01 and 02.
    switch (conversion) {
    case 'Y':
        return 4;
    case 'j':
        return 3;
    default:
        return 2;
    }
}

bool is_separator(char c)
{
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

void append_digits(std::string &to, long value, int width)
{
    // Pads on the left and does not cut: 7 at width 3 gives 007. A negative value is written as 0.
    std::string digits = std::to_string(value < 0 ? 0 : value);
    if (int(digits.size()) < width)
        to.append(size_t(width) - digits.size(), '0');
    to += digits;
}

} // namespace

bool make_pattern(const std::string &out, name_pattern &pattern, std::string &reason)
{
    size_t slash = out.size();
    while (slash > 0 && !is_separator(out[slash - 1]))
        --slash;
    std::string name = out.substr(slash);
    if (name.empty() || name == "." || name == "..") {
        reason = "'" + out + "' names a folder, not a movie";
        return false;
    }
    name_pattern made;
    made.prefix = out.substr(0, slash);
    // Without a separator the folder is the current one, and a leading separator alone is kept as
    // the root: /clip.avi gives / and a/clip.avi gives a. The prefix keeps its separator, so a
    // name can be appended directly.
    made.folder = slash == 0 ? "." : slash == 1 ? out.substr(0, 1) : out.substr(0, slash - 1);
    if (made.prefix.find('%') != std::string::npos) {
        reason = "The folder of '" + out + "' holds a %: conversions go in the file's name only";
        return false;
    }
    bool has_time = false;
    size_t last_conversion = 0;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '%')
            continue;
        char c = i + 1 < name.size() ? name[i + 1] : '\0';
        if (c != '%' && (c == '\0' || std::string(time_conversions).find(c) == std::string::npos)) {
            reason = "'" + out + "' holds " + (c == '\0' ? std::string("a lone %") : "%" + std::string(1, c)) +
                     ": a segment's name takes only %Y %m %d %H %M %S %j and %%";
            return false;
        }
        // %% stands for a plain percent sign, so it does not count as a time.
        has_time = has_time || c != '%';
        last_conversion = i + 2;
        ++i;
    }
    size_t dot = name.rfind('.');
    // The extension is copied and compared literally, so it may start only after the last
    // conversion: in clip.%Y the dot at 4 lies before 7, and the whole name becomes the stem. A
    // leading dot, as in .avi, starts no extension either.
    if (dot != std::string::npos && dot > 0 && dot >= last_conversion) {
        made.stem = name.substr(0, dot);
        made.extension = name.substr(dot);
    } else {
        made.stem = name;
    }
    // Without a time, names would differ by their counter alone, so the stamp is added before the
    // extension: clip.avi gives names like clip-20300102-030405.avi.
    if (!has_time)
        made.stem += stamp;
    // Assigned only on success, so a refused path leaves the caller's pattern as it was.
    pattern = made;
    return true;
}

std::string fill_name(const name_pattern &pattern, time_t t, int counter)
{
    struct tm calendar = {};
    local_calendar(t, calendar);
    std::string name;
    const std::string &stem = pattern.stem;
    for (size_t i = 0; i < stem.size(); ++i) {
        if (stem[i] != '%' || i + 1 == stem.size()) {
            name += stem[i];
            continue;
        }
        char c = stem[++i];
        int width = width_of(c);
        switch (c) {
        case 'Y':
            append_digits(name, calendar.tm_year + 1900L, width);
            break;
        case 'm':
            append_digits(name, calendar.tm_mon + 1L, width);
            break;
        case 'd':
            append_digits(name, calendar.tm_mday, width);
            break;
        case 'H':
            append_digits(name, calendar.tm_hour, width);
            break;
        case 'M':
            append_digits(name, calendar.tm_min, width);
            break;
        case 'S':
            append_digits(name, calendar.tm_sec, width);
            break;
        case 'j':
            append_digits(name, calendar.tm_yday + 1L, width);
            break;
        default:
            name += c; // %%
        }
    }
    // Counter 1 adds nothing; from 2 on the suffix stands before the extension, as in clip-2.avi.
    if (counter > 1)
        name += "-" + std::to_string(counter);
    return name + pattern.extension;
}

// Walks the stem and the name side by side, then reads the suffix and extension. match is written
// only when the whole name fits.
bool match_name(const name_pattern &pattern, const std::string &name, name_match &match)
{
    struct field {
        bool seen = false;
        long value = 0;
    };
    field year, month, day, hour, minute, second, yday;
    const std::string &stem = pattern.stem;
    size_t at = 0;
    for (size_t i = 0; i < stem.size(); ++i) {
        if (stem[i] != '%' || i + 1 == stem.size() || stem[i + 1] == '%') {
            if (at == name.size() || name[at] != stem[i])
                return false;
            ++at;
            // The name holds one % where the stem holds %%, so the stem's second one is skipped.
            i += stem[i] == '%' ? 1 : 0;
            continue;
        }
        char c = stem[++i];
        int width = width_of(c);
        long value = 0;
        for (int k = 0; k < width; ++k, ++at) {
            if (at == name.size() || name[at] < '0' || name[at] > '9')
                return false;
            value = value * 10 + (name[at] - '0');
        }
        field *f = c == 'Y'   ? &year
                   : c == 'm' ? &month
                   : c == 'd' ? &day
                   : c == 'H' ? &hour
                   : c == 'M' ? &minute
                   : c == 'S' ? &second
                              : &yday;
        *f = {true, value};
    }
    // An optional -N (N from 2, without leading zeros), then the extension.
    int counter = 1;
    std::string rest = name.substr(at);
    if (rest != pattern.extension) {
        size_t digits_end = 1;
        // Takes at most nine digits, which keeps stoi within an int. For -12.avi digits_end stops
        // at 3, the rest equals .avi and the counter is 12.
        while (digits_end < rest.size() && digits_end < 10 && rest[digits_end] >= '0' && rest[digits_end] <= '9')
            ++digits_end;
        // The size test must come first: substr would throw on an empty rest. A leading zero is
        // refused because fill_name writes none.
        if (rest.size() < 2 || rest[0] != '-' || rest[1] == '0' || digits_end == 1 ||
            rest.substr(digits_end) != pattern.extension)
            return false;
        counter = std::stoi(rest.substr(1, digits_end - 1));
        if (counter < 2)
            return false;
    }
    auto out_of = [](const field &f, long lowest, long highest) {
        return f.seen && (f.value < lowest || f.value > highest);
    };
    // Fields absent from the pattern pass unchecked; a second of 60 allows for a leap second.
    if (out_of(month, 1, 12) || out_of(day, 1, 31) || out_of(hour, 0, 23) || out_of(minute, 0, 59) ||
        out_of(second, 0, 60) || out_of(yday, 1, 366))
        return false;
    match.counter = counter;
    match.has_date = year.seen && ((month.seen && day.seen) || yday.seen);
    match.start = 0;
    if (match.has_date) {
        struct tm calendar = {};
        calendar.tm_year = int(year.value - 1900);
        calendar.tm_mon = month.seen && day.seen ? int(month.value - 1) : 0;
        // With only a day of the year, it is given as a day of January and mktime carries it over:
        // day 60 becomes March 1, or February 29 in a leap year. Month and day take precedence
        // when both are there.
        calendar.tm_mday = month.seen && day.seen ? int(day.value) : int(yday.value);
        calendar.tm_hour = int(hour.value);
        calendar.tm_min = int(minute.value);
        calendar.tm_sec = int(second.value);
        // Lets mktime decide whether daylight saving applies at that local time.
        calendar.tm_isdst = -1;
        match.start = mktime(&calendar);
    }
    return true;
}

} // namespace rivlet::recording
