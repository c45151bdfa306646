// Frames from a numbered pattern.
#include "input_pattern.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "interrupt.h"
#include "messages.h"
#include "report.h"

namespace {

using listed_number = frame_sequence::listed_number;

// The numbers whose names the pattern gives in one reading of its folder,
// with what the listing says of each file, from start on, ascending.
bool list_numbers(const pattern_parts &parts, int start, std::vector<listed_number> *numbers)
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
    char name[NAME_BUFFER_SIZE];
    bool read = read_folder(folder_of(pattern).c_str(), [&](const char *entry, entry_type type) {
        size_t length = std::strlen(entry);
        if (length < head.size() + tail.size() + 1 || std::strncmp(entry, head.c_str(), head.size()) != 0 ||
            std::strcmp(entry + length - tail.size(), tail.c_str()) != 0)
            return;
        const char *digits = entry + head.size() + std::strspn(entry + head.size(), " +");
        char *end = nullptr;
        errno = 0;
        long n = std::strtol(digits, &end, base);
        // the number's own formatted name must be the entry: widths, padding and case as the pattern gives them
        if (end != digits && errno != ERANGE && n >= start && n <= INT_MAX && frame_name(name, parts, int(n)) &&
            std::strncmp(name, prefix.c_str(), prefix.size()) == 0 && std::strcmp(name + prefix.size(), entry) == 0)
            found.push_back({int32_t(n), type});
    });
    if (!read)
        return false;
    std::sort(found.begin(), found.end(),
              [](const listed_number &a, const listed_number &b) { return a.number < b.number; });
    found.erase(std::unique(found.begin(), found.end(),
                            [](const listed_number &a, const listed_number &b) { return a.number == b.number; }),
                found.end());
    *numbers = std::move(found);
    return true;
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
std::vector<int32_t> numbers_present(const char *pattern, int start)
{
    std::vector<int32_t> numbers;
    if (!numbers_in_folder(pattern, start, &numbers))
        numbers = numbers_by_lookup(pattern, start, LOOKUP_BOUND);
    return numbers;
}

// One line per gap in the numbers, at most ten, then a count of the rest.
void print_gaps(const frame_sequence &frames, bool held)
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
            say("Frame %s is missing; %s\n", from, what);
        else
            say("Frames %s to %s are missing; %s\n", from, to, what);
    }
    lines.finish();
}

// A held gap of bound numbers or more (a stray file numbered far past the
// frames) is not held: the numbers end before it, with a line that says so.
void end_before_long_gap(frame_sequence *frames, int bound)
{
    std::vector<int32_t> &present = frames->present;
    for (size_t k = 1; k < present.size(); ++k) {
        int64_t missing = int64_t(present[k]) - present[k - 1] - 1;
        if (missing < bound)
            continue;
        char stray[NAME_BUFFER_SIZE], last[NAME_BUFFER_SIZE];
        if (frame_name(stray, frames->pattern, present[k]) && frame_name(last, frames->pattern, present[k - 1]))
            say("Frame %s is %lld numbers past %s; the movie ends before it (--gaps hold=N holds longer gaps)\n", stray,
                (long long)(missing + 1), last);
        present.resize(k);
        return;
    }
}

// The first number found after a missing first frame, however far.
void print_start_hint(const char *pattern, int start)
{
    std::vector<int32_t> numbers;
    int64_t found = -1;
    if (numbers_in_folder(pattern, start + 1, &numbers))
        found = numbers.empty() ? -1 : numbers.front();
    else
        found = next_frame_found(pattern, start, LOOKUP_BOUND);
    if (interrupted())
        end_interrupted();
    if (found >= 0)
        say("The first frame found is number %lld; use --start %lld\n", (long long)found, (long long)found);
}

// Another zero padding of the same name that would find frames (IMG_%d.JPG
// where the files are IMG_0001.JPG).
void print_padding_hint(const char *pattern, int start)
{
    pattern_parts parts = parse_pattern(pattern);
    if (!parts.has_conversion || !parts.decimal())
        return;
    const std::string head(pattern, parts.begin), tail(pattern + parts.end);
    char name[NAME_BUFFER_SIZE];
    for (int width = 1; width <= 9; ++width) {
        std::string other = head + (width == 1 ? std::string("%d") : "%0" + std::to_string(width) + "d") + tail;
        if (other == pattern)
            continue;
        for (int n : {start, start + 1}) {
            if (frame_name(name, other.c_str(), n) && look_up_frame(name) != lookup_result::missing) {
                say("Did you mean %s?\n", other.c_str());
                return;
            }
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

int count_frames(const char *pattern, bool numbered, int start, int *failure, frame_sequence *frames)
{
    note_line("Scanning...");
    *failure = 0;
    const pattern_parts parts = parse_pattern(pattern);
    char name[NAME_BUFFER_SIZE];
    int n = 0;
    // One reading of the folder where names are told apart as they are
    // written; the names it cannot tell a regular file are looked up, and
    // every name where the folder is not read.
    const bool listed =
        frames != nullptr && numbered && names_are_case_sensitive() && list_numbers(parts, start, &frames->listing);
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
            note("%d frames so far...\n", n);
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

int first_number(const char *pattern, bool numbered, const options &opt)
{
    char name[NAME_BUFFER_SIZE];
    if (opt.start_given || !numbered || !frame_name(name, pattern, 0) || look_up_frame(name) != lookup_result::missing)
        return opt.start;
    std::vector<int32_t> numbers;
    if (!numbers_in_folder(pattern, 1, &numbers) || numbers.empty() || numbers.front() > 4)
        return 0;
    note("Starting at frame %d (frame 0 was not found)\n", int(numbers.front()));
    return numbers.front();
}

int frames_from_pattern(const char *pattern, bool numbered, int start, gap_mode gaps, int hold_bound,
                        frame_sequence *frames)
{
    frames->pattern = parse_pattern(pattern);
    frames->first = start;
    char name[NAME_BUFFER_SIZE];
    if (gaps == gap_mode::stop || !numbered) {
        int failure = 0;
        int count = count_frames(pattern, numbered, start, &failure, frames);
        if (interrupted())
            end_interrupted();
        frames->count = count;
        note("Found %d frames\n", count);
        if (failure != 0 && frame_name(name, frames->pattern, start + count)) {
            say("Cannot open jpeg %s\n", name);
            print_reason(name, failure);
            return 1;
        }
        if (count > 0 && numbered && found_after(*frames, int64_t(start) + count, 1000) >= 0 &&
            frame_name(name, frames->pattern, start + count))
            say("Frame %s is missing; the movie ends before it\n", name);
        return 0;
    }
    note_line("Scanning...");
    frames->present = numbers_present(pattern, start);
    if (interrupted())
        end_interrupted();
    note("Found %lld frames\n", (long long)frames->present.size());
    if (frames->present.empty() || frames->present.front() != start)
        return 0; // frame start is missing: the caller says so
    frames->form = frame_sequence::kind::numbers;
    frames->hold = gaps == gap_mode::hold;
    if (frames->hold)
        end_before_long_gap(frames, hold_bound);
    frames->count = frames->hold ? int64_t(frames->present.back()) - start + 1 : int64_t(frames->present.size());
    print_gaps(*frames, frames->hold);
    return 0;
}

void print_first_frame_hints(const char *pattern, int start)
{
    print_start_hint(pattern, start);
    print_padding_hint(pattern, start);
}
