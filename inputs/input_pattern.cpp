// Frames from a numbered pattern.
#include "input_pattern.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "interrupt.h"

namespace {

using listed_number = frame_sequence::listed_number;

// Whether two texts of length bytes differ in the case of ASCII letters at
// most, as names that differ by case alone compare.
bool same_but_case(const char *a, const char *b, size_t length)
{
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    for (size_t k = 0; k < length; ++k)
        if (lower(a[k]) != lower(b[k]))
            return false;
    return true;
}

// The numbers whose names the pattern gives in one reading of its folder,
// with what the listing says of each file, from start on, ascending. Where
// other_case is given, it gets the names that are a frame's name in another
// case of letters (IMG_0007.jpg for IMG_0007.JPG), ascending by number.
bool list_numbers(const pattern_parts &parts, int start, std::vector<listed_number> *numbers,
                  std::vector<other_case_name> *other_case = nullptr)
{
    const char *pattern = parts.text.c_str();
    size_t at = last_separator(pattern);
    if (!parts.has_conversion || (at != std::string::npos && parts.begin < at))
        return false; // no number, or the number is in a folder's name
    const std::string prefix = prefix_of(pattern);
    const std::string head = pattern_literal(pattern + prefix.size(), pattern + parts.begin),
                      tail = pattern_literal(pattern + parts.end, pattern + parts.text.size());
    const int base = parts.base();
    std::vector<listed_number> found;
    std::vector<other_case_name> other;
    char name[NAME_BUFFER_SIZE];
    bool read =
        read_folder_numbered(folder_of(pattern).c_str(), [&](const char *entry, entry_type type, uint64_t index) {
            size_t length = std::strlen(entry);
            if (length < head.size() + tail.size() + 1)
                return;
            const char *entry_tail = entry + length - tail.size();
            bool exact =
                std::strncmp(entry, head.c_str(), head.size()) == 0 && std::strcmp(entry_tail, tail.c_str()) == 0;
            if (!exact && (other_case == nullptr || !same_but_case(entry, head.c_str(), head.size()) ||
                           !same_but_case(entry_tail, tail.c_str(), tail.size())))
                return;
            const char *digits = entry + head.size() + std::strspn(entry + head.size(), " +");
            char *end = nullptr;
            errno = 0;
            long n = std::strtol(digits, &end, base);
            // the number's own formatted name must be the entry: widths, padding and case as the pattern gives them
            if (end == digits || errno == ERANGE || n < start || n > INT_MAX || !frame_name(name, parts, int(n)) ||
                std::strncmp(name, prefix.c_str(), prefix.size()) != 0)
                return;
            const char *file = name + prefix.size();
            if (std::strcmp(file, entry) == 0)
                found.push_back({int32_t(n), type, index});
            else if (other_case != nullptr && std::strlen(file) == length && same_but_case(file, entry, length))
                other.push_back({int32_t(n), prefix + entry});
        });
    if (!read)
        return false;
    std::sort(found.begin(), found.end(),
              [](const listed_number &a, const listed_number &b) { return a.number < b.number; });
    found.erase(std::unique(found.begin(), found.end(),
                            [](const listed_number &a, const listed_number &b) { return a.number == b.number; }),
                found.end());
    *numbers = std::move(found);
    if (other_case != nullptr) {
        std::sort(other.begin(), other.end(),
                  [](const other_case_name &a, const other_case_name &b) { return a.number < b.number; });
        *other_case = std::move(other);
    }
    return true;
}

// The first name in another case of letters for a number from a to b.
const other_case_name *other_case_in(const std::vector<other_case_name> &names, int64_t a, int64_t b)
{
    auto at = std::lower_bound(names.begin(), names.end(), a,
                               [](const other_case_name &o, int64_t n) { return o.number < n; });
    return at != names.end() && at->number <= b ? &*at : nullptr;
}

void say_case_differs(input_report &report, const other_case_name &o)
{
    report.say("%s is there: the pattern's case differs\n", o.name.c_str());
}

// The first number after from, up to from + span, that the sequence's
// listing holds, or that a look-up finds where there is none.
int64_t found_after(const frame_sequence &frames, int64_t from, int64_t span)
{
    if (!frames.listed)
        return next_frame_found(frames.pattern.text.c_str(), from, span);
    auto at = std::upper_bound(frames.listing.begin(), frames.listing.end(), from,
                               [](int64_t n, const listed_number &l) { return n < l.number; });
    return at != frames.listing.end() && at->number <= from + span ? at->number : -1;
}

// The numbers present from start on: one reading of the folder, or where
// that cannot be, a look-up of each name until LOOKUP_BOUND numbers in a row
// are missing.
// other_case gets the names there in another case of letters, where
// names differ by case.
std::vector<int32_t> numbers_present(const char *pattern, int start, std::vector<other_case_name> *other_case)
{
    std::vector<listed_number> listed;
    if (!list_numbers(parse_pattern(pattern), start, &listed, names_are_case_sensitive() ? other_case : nullptr))
        return numbers_by_lookup(pattern, start, LOOKUP_BOUND);
    std::vector<int32_t> numbers;
    numbers.reserve(listed.size());
    for (const listed_number &l : listed)
        numbers.push_back(l.number);
    return numbers;
}

// One line per gap in the numbers, each followed by a name of the gap that
// is there in another case of letters, at most ten lines, then a count of
// the gaps left out.
void print_gaps(input_report &report, const frame_sequence &frames, bool held,
                const std::vector<other_case_name> &other_case)
{
    const char *what = held ? "held as empty frames" : "skipped";
    capped_lines lines{"gaps"};
    char from[NAME_BUFFER_SIZE], to[NAME_BUFFER_SIZE];
    for (size_t k = 1; k < frames.present.size(); ++k) {
        int32_t a = frames.present[k - 1] + 1, b = frames.present[k] - 1;
        if (a > b || !lines.take())
            continue;
        if (!frame_name(from, frames.pattern, a) || !frame_name(to, frames.pattern, b))
            continue;
        if (a == b)
            report.say("Frame %s is missing; %s\n", from, what);
        else
            report.say("Frames %s to %s are missing; %s\n", from, to, what);
        if (const other_case_name *o = other_case_in(other_case, a, b); o != nullptr && lines.take_follower())
            say_case_differs(report, *o);
    }
    lines.finish(report);
}

// A held gap of bound numbers or more (a stray file numbered far past the
// frames) is not held: the numbers end before it, with a line that says so.
void end_before_long_gap(input_report &report, frame_sequence *frames, int bound)
{
    std::vector<int32_t> &present = frames->present;
    for (size_t k = 1; k < present.size(); ++k) {
        int64_t missing = int64_t(present[k]) - present[k - 1] - 1;
        if (missing < bound)
            continue;
        char stray[NAME_BUFFER_SIZE], last[NAME_BUFFER_SIZE];
        if (frame_name(stray, frames->pattern, present[k]) && frame_name(last, frames->pattern, present[k - 1]))
            report.say("Frame %s is %lld numbers past %s; the movie ends before it (--gaps hold=N holds longer gaps)\n",
                       stray, (long long)(missing + 1), last);
        present.resize(k);
        return;
    }
}

// The first number found after a missing first frame, however far.
void print_start_hint(input_report &report, const char *pattern, int start)
{
    std::vector<int32_t> numbers;
    int64_t found = -1;
    if (numbers_in_folder(pattern, start + 1, &numbers))
        found = numbers.empty() ? -1 : numbers.front();
    else
        found = next_frame_found(pattern, start, LOOKUP_BOUND);
    if (interrupted()) {
        report.interrupted_scan();
        return;
    }
    if (found >= 0)
        report.say("The first frame found is number %lld; use --start %lld\n", (long long)found, (long long)found);
}

// The pattern's text with its letters in the case of the name found:
// text, the literal part of a pattern ("%%" for a percent sign), stands for
// as many characters of found.
std::string in_case_of(const std::string &text, const char *found)
{
    std::string out;
    for (size_t k = 0; k < text.size(); ++k, ++found) {
        bool percent = text[k] == '%' && k + 1 < text.size() && text[k + 1] == '%';
        out += percent ? std::string("%%") : std::string(1, *found);
        k += percent ? 1 : 0;
    }
    return out;
}

// Another zero padding of the same name that would find frames (IMG_%d.JPG
// where the files are IMG_0001.JPG), or, where names differ by case, the
// same name in another case of letters (img_%04d.jpg for IMG_0001.JPG).
void print_padding_hint(input_report &report, const char *pattern, int start)
{
    pattern_parts parts = parse_pattern(pattern);
    if (!parts.has_conversion || !parts.decimal())
        return;
    const std::string head(pattern, parts.begin), tail(pattern + parts.end);
    auto with_width = [&](int width) {
        return head + (width == 1 ? std::string("%d") : "%0" + std::to_string(width) + "d") + tail;
    };
    char name[NAME_BUFFER_SIZE];
    for (int width = 1; width <= 9; ++width) {
        std::string other = with_width(width);
        if (other == pattern)
            continue;
        for (int n : {start, start + 1}) {
            if (frame_name(name, other.c_str(), n) && look_up_frame(name) != lookup_result::missing) {
                report.say("Did you mean %s?\n", other.c_str());
                return;
            }
        }
    }
    if (!names_are_case_sensitive() ||
        (last_separator(pattern) != std::string::npos && parts.begin < last_separator(pattern)))
        return; // the number is in a folder's name
    const size_t folder = prefix_of(pattern).size();
    for (int width = 1; width <= 9; ++width) {
        std::string other = with_width(width);
        std::vector<listed_number> exact;
        std::vector<other_case_name> found;
        if (!list_numbers(parse_pattern(other.c_str()), start, &exact, &found))
            return;
        if (const other_case_name *o = other_case_in(found, start, int64_t(start) + 1)) {
            // the name found, less the folder, gives the case of the text around the number
            const char *file = o->name.c_str() + folder;
            std::string head_text = head.substr(folder), tail_text(pattern + parts.end);
            size_t tail_length = pattern_literal(tail_text.data(), tail_text.data() + tail_text.size()).size();
            report.say("Did you mean %s?\n", (head.substr(0, folder) + in_case_of(head_text, file) +
                                              other.substr(head.size(), other.size() - head.size() - tail_text.size()) +
                                              in_case_of(tail_text, file + std::strlen(file) - tail_length))
                                                 .c_str());
            return;
        }
    }
}

} // namespace

bool numbers_in_folder(const char *pattern, int start, std::vector<int32_t> *numbers)
{
    std::vector<listed_number> listed;
    if (!list_numbers(parse_pattern(pattern), start, &listed))
        return false;
    numbers->clear();
    numbers->reserve(listed.size());
    for (const listed_number &l : listed)
        numbers->push_back(l.number);
    return true;
}

std::vector<int32_t> numbers_by_lookup(const char *pattern, int start, int bound)
{
    const pattern_parts parts = parse_pattern(pattern);
    std::vector<int32_t> found;
    char name[NAME_BUFFER_SIZE];
    for (int64_t n = start, last = int64_t(start) - 1; n <= INT_MAX && n - last <= bound && !interrupted(); ++n)
        if (frame_name(name, parts, int(n)) && look_up_frame(name) != lookup_result::missing) {
            found.push_back(int32_t(n));
            last = n;
        }
    return found;
}

int count_frames(input_report &report, const char *pattern, bool numbered, int start, int *failure,
                 frame_sequence *frames, std::vector<other_case_name> *other_case)
{
    report.scanning();
    *failure = 0;
    const pattern_parts parts = parse_pattern(pattern);
    char name[NAME_BUFFER_SIZE];
    int n = 0;
    // One reading of the folder where names are told apart as they are
    // written; the names it cannot tell a regular file are looked up, and
    // every name where the folder is not read.
    const bool listed = frames != nullptr && numbered && names_are_case_sensitive() &&
                        list_numbers(parts, start, &frames->listing, other_case);
    if (listed)
        frames->listed = true;
    for (size_t k = 0; n < INT_MAX - start && !interrupted(); ++k) {
        if (listed && (k >= frames->listing.size() || frames->listing[k].number != int64_t(start) + n))
            break;
        if (!listed || frames->listing[k].type == entry_type::unknown) {
            if (!frame_name(name, parts, start + n))
                break;
            lookup_result r = look_up_frame(name);
            if (r != lookup_result::found) {
                if (r == lookup_result::failed)
                    *failure = errno;
                break;
            }
        }
        ++n;
        if (n % 1000 == 0)
            report.scanned_so_far(n);
        if (!numbered)
            break; // every number gives the same name
    }
    return n;
}

int64_t next_frame_found(const char *pattern, int64_t from, int64_t span)
{
    const pattern_parts parts = parse_pattern(pattern);
    char name[NAME_BUFFER_SIZE];
    for (int64_t k = from + 1; k <= from + span && k <= INT_MAX && !interrupted(); ++k)
        if (frame_name(name, parts, int(k)) && look_up_frame(name) == lookup_result::found)
            return k;
    return -1;
}

int first_number(input_report &report, const char *pattern, bool numbered, const input_settings &opt)
{
    char name[NAME_BUFFER_SIZE];
    if (opt.start_given || !numbered || !frame_name(name, pattern, 0) || look_up_frame(name) != lookup_result::missing)
        return opt.start;
    std::vector<int32_t> numbers;
    if (!numbers_in_folder(pattern, 1, &numbers) || numbers.empty() || numbers.front() > 4)
        return 0;
    report.starting_at(int(numbers.front()));
    return numbers.front();
}

int frames_from_pattern(input_report &report, const char *pattern, bool numbered, int start, gap_mode gaps,
                        int hold_bound, frame_sequence *frames)
{
    frames->pattern = parse_pattern(pattern);
    frames->first = start;
    char name[NAME_BUFFER_SIZE];
    if (gaps == gap_mode::stop || !numbered) {
        int failure = 0;
        std::vector<other_case_name> other_case;
        int count = count_frames(report, pattern, numbered, start, &failure, frames, &other_case);
        if (interrupted()) {
            report.interrupted_scan();
            return 1;
        }
        frames->count = count;
        report.found(count);
        if (failure != 0 && frame_name(name, frames->pattern, start + count)) {
            report.say("Cannot open jpeg %s\n", name);
            report.reason(name, failure);
            return 1;
        }
        // a missing frame that is there in another case of letters is a gap too
        const int64_t next = int64_t(start) + count;
        const other_case_name *o = other_case_in(other_case, next, next);
        if (count > 0 && numbered && (o != nullptr || found_after(*frames, next, 1000) >= 0) &&
            frame_name(name, frames->pattern, start + count)) {
            report.say("Frame %s is missing; the movie ends before it\n", name);
            if (o != nullptr)
                say_case_differs(report, *o);
        }
        return 0;
    }
    report.scanning();
    std::vector<other_case_name> other_case;
    frames->present = numbers_present(pattern, start, &other_case);
    if (interrupted()) {
        report.interrupted_scan();
        return 1;
    }
    report.found(int64_t(frames->present.size()));
    if (frames->present.empty() || frames->present.front() != start)
        return 0; // frame start is missing: the caller says so
    frames->form = frame_sequence::kind::numbers;
    frames->hold = gaps == gap_mode::hold;
    if (frames->hold)
        end_before_long_gap(report, frames, hold_bound);
    frames->count = frames->hold ? int64_t(frames->present.back()) - start + 1 : int64_t(frames->present.size());
    print_gaps(report, *frames, frames->hold, other_case);
    return 0;
}

void print_first_frame_hints(input_report &report, const char *pattern, int start)
{
    print_start_hint(report, pattern, start);
    if (!interrupted())
        print_padding_hint(report, pattern, start);
}
