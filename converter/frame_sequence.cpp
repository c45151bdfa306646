// The frames of one run: numbered patterns, globs and lists of names.
#include "frame_sequence.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "frame_files.h"
#include "interrupt.h"
#include "messages.h"

namespace {

// A pattern taken apart once: the text around its one conversion ("%%" read
// as "%"), and for a plain decimal one (%d, %i or %u, with a width and 0
// padding at most) the width and the padding, so that each name is put
// together without printf. Names are made for one pattern, in one thread.
struct name_parts {
    // The pattern these parts were made from. frame_name compares it to know whether they still
    // apply.
    std::string pattern;
    // True when frame_name may put names together from the parts below; otherwise it falls back to
    // snprintf and the parts go unused.
    bool plain = false;
    std::string head, tail;
    int width = 0;
    char pad = ' ';
};

// IMG_%04d.JPG gives head "IMG_", pad '0', width 4 and tail ".JPG". text points at the part being
// filled and moves from head to tail at the conversion. A return inside the loop leaves plain
// false.
name_parts take_apart(const char *pattern)
{
    name_parts parts;
    parts.pattern = pattern;
    std::string *text = &parts.head;
    for (const char *p = pattern; *p != '\0'; ++p) {
        if (*p != '%') {
            *text += *p;
            continue;
        }
        if (p[1] == '%') {
            *text += '%';
            ++p;
            continue;
        }
        if (text == &parts.tail)
            return parts; // a second conversion: not plain
        ++p;
        if (*p == '0') {
            parts.pad = '0';
            ++p;
        }
        // Stops growing at three digits, so the number cannot overflow. %1000d stops at 100 with a
        // digit left over, which is no conversion letter, so that pattern is left to snprintf.
        for (; *p >= '0' && *p <= '9' && parts.width < 100; ++p)
            parts.width = parts.width * 10 + (*p - '0');
        if (*p != 'd' && *p != 'i' && *p != 'u')
            return parts; // other flags, a precision, another base, a wide width
        text = &parts.tail;
    }
    // A pattern without a conversion never moved on to the tail, so it is not plain either.
    parts.plain = text == &parts.tail;
    return parts;
}

} // namespace

bool frame_name(char (&name)[NAME_BUFFER_SIZE], const char *pattern, int n)
{
    // Kept between calls, so a run over one pattern takes it apart once. Being shared and without
    // a lock, it ties this function to one thread, and switching between patterns takes them apart
    // again at every switch.
    static name_parts parts;
    if (std::strcmp(parts.pattern.c_str(), pattern) != 0)
        parts = take_apart(pattern);
    // The sign of a negative number is not handled by the digit loop below, so snprintf does it. A
    // name cut short to fit the buffer counts as a failure.
    if (!parts.plain || n < 0) {
        int length = std::snprintf(name, sizeof name, pattern, n);
        return length >= 0 && size_t(length) < sizeof name;
    }
    char digits[16];
    int count = 0;
    // Digits come out last first. Testing count == 0 lets the number 0 still give one digit. 16
    // places are enough, as INT_MAX has 10 digits.
    for (unsigned v = unsigned(n); count == 0 || v > 0; v /= 10)
        digits[count++] = char('0' + v % 10);
    const size_t number = size_t(std::max(count, parts.width));
    // >= rather than > keeps a byte for the terminating zero, which the last memcpy brings along
    // with the tail.
    if (parts.head.size() + number + parts.tail.size() >= sizeof name)
        return false;
    char *at = name;
    std::memcpy(at, parts.head.data(), parts.head.size());
    at += parts.head.size();
    // For 7 with width 4 and pad '0', count is 1 and number is 4, so three zeros come first and
    // then the 7: 0007. A number wider than the width gets no padding and is not cut.
    for (size_t k = size_t(count); k < number; ++k)
        *at++ = parts.pad;
    while (count > 0)
        *at++ = digits[--count];
    std::memcpy(at, parts.tail.c_str(), parts.tail.size() + 1);
    return true;
}

// With hold, index i stands for the number present.front() + i, whether or not it was found. For
// present 3, 4, 7, index 2 is number 5 and is held; index 4 is 7 and is not. present must be
// sorted, and not empty when hold is set.
bool frame_sequence::held(int64_t i) const
{
    return form == kind::numbers && hold &&
           !std::binary_search(present.begin(), present.end(), int32_t(present.front() + i));
}

// False means no name: a held number, or one too long for the buffer. For kinds numbers without
// hold and names, i indexes the vector directly and is not checked, so the caller must keep it
// within the count.
bool frame_sequence::name(int64_t i, char (&buffer)[NAME_BUFFER_SIZE]) const
{
    switch (form) {
    case kind::numbered:
        return frame_name(buffer, pattern, int(first + i));
    case kind::numbers:
        if (held(i))
            return false;
        // With hold the numbers run on without gaps; without it, gaps are closed up and the i-th
        // number found is taken.
        return frame_name(buffer, pattern, hold ? int(present.front() + i) : present[size_t(i)]);
    case kind::names:
        if (files[size_t(i)].size() >= sizeof buffer)
            return false;
        std::memcpy(buffer, files[size_t(i)].c_str(), files[size_t(i)].size() + 1);
        return true;
    }
    return false;
}

namespace {

// The folder part of a path (with its last separator) and the rest.
size_t last_separator(const char *path)
{
    const char *slash = std::strrchr(path, '/');
#ifdef _WIN32
    // Windows takes both separators, so the later of the two ends the folder part.
    const char *back = std::strrchr(path, '\\');
    if (back != nullptr && (slash == nullptr || back > slash))
        slash = back;
#endif
    return slash == nullptr ? std::string::npos : size_t(slash - path);
}

// For pics/a.jpg this is "pics". For /a.jpg the separator is at 0 and is kept, as an empty string
// would not name the root folder.
std::string folder_of(const char *path)
{
    size_t at = last_separator(path);
    return at == std::string::npos ? std::string(".") : std::string(path, at == 0 ? 1 : at);
}

// The folder to put before a name found in folder_of(path): nothing for the
// current folder.
std::string prefix_of(const char *path)
{
    // Keeps the separator, "pics/", so that an entry's name can be appended as it is.
    size_t at = last_separator(path);
    return at == std::string::npos ? std::string() : std::string(path, at + 1);
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_flag(char c)
{
    return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0';
}

// Reads a run of digits as a number that stops growing past limit.
int64_t read_count(const char *&p, int64_t limit)
{
    int64_t n = 0;
    for (; is_digit(*p); ++p)
        n = std::min(limit, n * 10 + (*p - '0'));
    return n;
}

} // namespace

namespace {

// The literal text of a pattern part, with "%%" read as "%".
std::string literal(const char *begin, const char *end)
{
    std::string text;
    for (const char *p = begin; p < end; ++p) {
        // Adds the first '%' of a pair and then steps over the second, relying on the text holding
        // no conversion of its own.
        text += *p;
        if (*p == '%')
            ++p;
    }
    return text;
}

} // namespace

namespace {

using listed_number = frame_sequence::listed_number;

// The numbers whose names the pattern gives in one reading of its folder,
// with what the listing says of each file, from start on, ascending.
bool list_numbers(const char *pattern, int start, std::vector<listed_number> *numbers)
{
    // Finds the first '%' that starts a conversion, stepping over "%%" two characters at a time.
    const char *conversion = std::strchr(pattern, '%');
    while (conversion != nullptr && conversion[1] == '%')
        conversion = std::strchr(conversion + 2, '%');
    size_t at = last_separator(pattern);
    if (conversion == nullptr || (at != std::string::npos && size_t(conversion - pattern) < at))
        return false; // no number, or the number is in a folder's name
    // Skips flags, width and precision at once to reach the conversion letter, which decides the
    // base strtol reads in.
    const char *type = conversion + 1 + std::strspn(conversion + 1, "-+ #0123456789.");
    const int base = *type == 'o' ? 8 : (*type == 'x' || *type == 'X') ? 16 : 10;
    const std::string prefix = prefix_of(pattern);
    const std::string head = literal(pattern + prefix.size(), conversion),
                      tail = literal(type + 1, type + std::strlen(type));
    std::vector<listed_number> found;
    char name[NAME_BUFFER_SIZE];
    bool read = read_folder(folder_of(pattern).c_str(), [&](const char *entry, entry_type type) {
        size_t length = std::strlen(entry);
        // The entry must be longer than head and tail together. This leaves room for a digit and
        // keeps the two from matching the same characters.
        if (length < head.size() + tail.size() + 1 || std::strncmp(entry, head.c_str(), head.size()) != 0 ||
            std::strcmp(entry + length - tail.size(), tail.c_str()) != 0)
            return;
        const char *digits = entry + head.size() + std::strspn(entry + head.size(), " +");
        char *end = nullptr;
        // strtol sets errno on overflow but does not clear it, so an old ERANGE would otherwise
        // reject a good number.
        errno = 0;
        // The number read is only a candidate; formatting it again decides. With IMG_%04d.JPG the
        // entry IMG_7.JPG reads as 7, but 7 formats as IMG_0007.JPG, so it is left out. The same
        // comparison rejects stray characters between the digits and the tail.
        long n = std::strtol(digits, &end, base);
        // the number's own formatted name must be the entry: widths, padding and case as the pattern gives them
        if (end != digits && errno != ERANGE && n >= start && n <= INT_MAX && frame_name(name, pattern, int(n)) &&
            std::strncmp(name, prefix.c_str(), prefix.size()) == 0 && std::strcmp(name + prefix.size(), entry) == 0)
            found.push_back({int32_t(n), type});
    });
    if (!read)
        return false;
    // A folder is read in no promised order, while the binary searches in type and found_after
    // need ascending numbers without repeats.
    std::sort(found.begin(), found.end(),
              [](const listed_number &a, const listed_number &b) { return a.number < b.number; });
    found.erase(std::unique(found.begin(), found.end(),
                            [](const listed_number &a, const listed_number &b) { return a.number == b.number; }),
                found.end());
    *numbers = std::move(found);
    return true;
}

} // namespace

// The numbers of list_numbers without their types. On false the caller's vector is left as it was;
// true with an empty vector means the folder was read and nothing matched.
bool numbers_in_folder(const char *pattern, int start, std::vector<int32_t> *numbers)
{
    std::vector<listed_number> listed;
    if (!list_numbers(pattern, start, &listed))
        return false;
    numbers->clear();
    numbers->reserve(listed.size());
    for (const listed_number &l : listed)
        numbers->push_back(l.number);
    return true;
}

// Finds numbers by trying names, and gives up after bound numbers in a row without a find. With
// start 1 and bound 3 it tries 1, 2 and 3; finding 2 moves the end to 5. An interrupt ends it
// early with what was found so far.
std::vector<int32_t> numbers_by_lookup(const char *pattern, int start, int bound)
{
    std::vector<int32_t> found;
    char name[NAME_BUFFER_SIZE];
    // n is 64 bits wide, so that it can step past INT_MAX and end the loop instead of overflowing.
    for (int64_t n = start, last = int64_t(start) - 1; n <= INT_MAX && n - last <= bound && !interrupted(); ++n)
        if (frame_name(name, pattern, int(n)) && look_up_frame(name) != open_result::missing) {
            found.push_back(int32_t(n));
            last = n;
        }
    return found;
}

// Walks the pattern as printf would and adds up the longest name it can give, so that a bad one is
// refused before it is used as a format. The result says in turn whether it is valid, whether it
// has a conversion, and whether the name fits. A plain name without a conversion is valid.
pattern_check check_pattern(const char *pattern)
{
    constexpr int64_t too_long = int64_t(NAME_BUFFER_SIZE);
    int conversions = 0;
    int64_t longest = 0; // the literal text plus the widest number
    for (const char *p = pattern; *p != '\0'; ++p) {
        if (*p != '%') {
            ++longest;
            continue;
        }
        ++p;
        if (*p == '%') {
            ++longest;
            continue;
        }
        bool sign = false, alternate = false;
        for (; is_flag(*p); ++p) {
            sign = sign || *p == '+' || *p == ' ';
            alternate = alternate || *p == '#';
        }
        // Capped at the buffer size: a huge width cannot overflow the sum, yet is still large
        // enough to make the name too long.
        int64_t width = read_count(p, too_long);
        int64_t precision = 0;
        if (*p == '.') {
            ++p;
            precision = read_count(p, too_long);
        }
        // The end of the text is tested first, because strchr also finds the terminating zero and
        // would accept a pattern that ends inside its conversion.
        if (*p == '\0' || std::strchr("diouxX", *p) == nullptr)
            return {false, false, true};
        // the widest frame number, INT_MAX, in the conversion's base
        int64_t digits = *p == 'o' ? 11 : (*p == 'x' || *p == 'X') ? 8 : 10;
        // Only signed conversions print a '+' or a space, so %+x gets no extra place.
        int64_t prefix = (sign && (*p == 'd' || *p == 'i')) ? 1 : 0;
        if (alternate)
            prefix += (*p == 'x' || *p == 'X') ? 2 : 0; // octal's 0 fits in the digits
        // For IMG_%05d.JPG the width 5 is less than the 10 digits of INT_MAX, so the sum is 4 + 10
        // + 4 = 18.
        longest += std::max(width, std::max(digits, precision) + prefix);
        ++conversions;
    }
    // longest leaves out the terminating zero, so it must be less than the buffer size, not equal
    // to it.
    return {conversions <= 1, conversions == 1, longest < too_long};
}

// Counts the unbroken run of frames from start, by the folder's listing where one can be used and
// by looking up names otherwise. failure becomes an errno value when a lookup fails; a frame that
// is simply missing leaves it 0. The listing stays in frames for type and found_after.
int count_frames(const char *pattern, bool numbered, int start, int *failure, frame_sequence *frames)
{
    note_line("Scanning...");
    *failure = 0;
    char name[NAME_BUFFER_SIZE];
    int n = 0;
    // One reading of the folder where names are told apart as they are
    // written; the names it cannot tell a regular file are looked up, and
    // every name where the folder is not read.
    const bool listed =
        frames != nullptr && numbered && names_are_case_sensitive() && list_numbers(pattern, start, &frames->listing);
    if (listed)
        frames->listed = true;
    // k and n grow together. The limit keeps start + n within an int when it is handed to
    // frame_name.
    for (size_t k = 0; n < INT_MAX - start && !interrupted(); ++k) {
        // The listing is ascending and begins no lower than start, so the first entry that differs
        // from the expected number marks a gap. Numbers 1, 2, 4 from start 1 give 2 frames.
        if (listed && (k >= frames->listing.size() || frames->listing[k].number != int64_t(start) + n))
            break;
        // With a listing, only an entry of unknown type costs a lookup; without one, each name
        // does.
        if (!listed || frames->listing[k].type == entry_type::unknown) {
            if (!frame_name(name, pattern, start + n))
                break;
            open_result r = look_up_frame(name);
            if (r != open_result::opened) {
                if (r == open_result::failed)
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

// Gives what the listing said of frame i. unknown also covers a run without a listing and a number
// not in it, so callers must be ready to look the file up themselves.
entry_type frame_sequence::type(int64_t i) const
{
    if (form != kind::numbered || !listed)
        return entry_type::unknown;
    int64_t number = first + i;
    // The counted frames are the listing's first numbers, one after another.
    if (size_t(i) < listing.size() && listing[size_t(i)].number == number)
        return listing[size_t(i)].type;
    // Reached when i does not line up with the listing, as past a gap, so the number is searched
    // for.
    auto at = std::lower_bound(listing.begin(), listing.end(), number,
                               [](const listed_number &l, int64_t n) { return l.number < n; });
    return at != listing.end() && at->number == number ? at->type : entry_type::unknown;
}

// The lowest number above from and at most from + span, or -1. With from 10 and span 5, numbers 11
// to 15 qualify. The listing answers without touching the files; without it the names are tried
// one by one.
int64_t frame_sequence::found_after(int64_t from, int64_t span) const
{
    if (!listed)
        return next_frame_found(pattern, from, span);
    auto at = std::upper_bound(listing.begin(), listing.end(), from,
                               [](int64_t n, const listed_number &l) { return n < l.number; });
    return at != listing.end() && at->number <= from + span ? at->number : -1;
}

// The same answer by lookup, one try for each number, so the cost grows with span. An interrupt
// gives -1 just as finding nothing does.
int64_t next_frame_found(const char *pattern, int64_t from, int64_t span)
{
    char name[NAME_BUFFER_SIZE];
    for (int64_t k = from + 1; k <= from + span && k <= INT_MAX && !interrupted(); ++k)
        if (frame_name(name, pattern, int(k)) && look_up_frame(name) == open_result::opened)
            return k;
    return -1;
}

bool has_wildcards(const char *text)
{
    return std::strpbrk(text, "*?[") != nullptr;
}

namespace {

char fold(char c, bool ignore_case)
{
    // tolower is undefined for negative values, which a plain char above 127 can have, hence the
    // cast.
    return ignore_case ? char(std::tolower(static_cast<unsigned char>(c))) : c;
}

// Matches a bracket expression at glob (just past '['); *length is what it
// takes of the glob. False when it does not match c; a '[' without its ']'
// is taken as itself (*length 0).
bool bracket_match(const char *glob, char c, bool ignore_case, size_t *length)
{
    const char *p = glob;
    bool negate = *p == '!' || *p == '^';
    if (negate)
        ++p;
    bool matched = false;
    bool first = true;
    // first lets a ']' right after the opening or the negation stand for itself, so []a] matches
    // ']' or 'a'.
    for (; *p != '\0' && (*p != ']' || first); ++p, first = false) {
        char low = fold(*p, ignore_case), high = low;
        // A '-' is a range only with a character on both sides; before the closing ']' it is an
        // ordinary character.
        if (p[1] == '-' && p[2] != '\0' && p[2] != ']') {
            high = fold(p[2], ignore_case);
            p += 2;
        }
        char x = fold(c, ignore_case);
        // The loop goes on after a match, because the closing ']' must still be found to know the
        // length.
        matched = matched || (x >= low && x <= high);
    }
    if (*p != ']') {
        *length = 0;
        return c == '[';
    }
    *length = size_t(p - glob) + 1;
    return matched != negate;
}

} // namespace

bool glob_match(const char *glob, const char *name, bool ignore_case)
{
    if (*name == '.' && *glob != '.')
        return false; // dot files only where the glob asks for them
    // Iterative matching with one backtrack point for the last '*'.
    const char *star = nullptr, *resume = nullptr;
    while (*name != '\0') {
        size_t length = 1;
        // A star first matches nothing. The glob behind it and the place in the name are kept, so
        // that the match can be tried again with the star taking more.
        if (*glob == '*') {
            star = ++glob;
            resume = name;
            continue;
        }
        bool ok = false;
        if (*glob == '?') {
            ok = true;
        } else if (*glob == '[') {
            ok = bracket_match(glob + 1, *name, ignore_case, &length);
            // bracket_match counts from behind the '[', so one is added for it: in [a-c]x it
            // returns 4 and the glob moves on by 5. A '[' taken as itself moves it by 1.
            length = length == 0 ? 1 : length + 1;
        } else if (*glob != '\0') {
            ok = fold(*glob, ignore_case) == fold(*name, ignore_case);
        }
        if (ok) {
            glob += length;
            ++name;
        } else if (star != nullptr) {
            // On a mismatch the last star takes one more character and matching restarts behind
            // it. For *.JPG against a.b.JPG, the first dot matches but 'b' is not 'J', so the star
            // grows until it holds a.b. Earlier stars need no second try, since the last one can
            // take up whatever they would.
            glob = star;
            name = ++resume;
        } else {
            return false;
        }
    }
    // The name is used up, and stars left over may match nothing; anything else left in the glob
    // means no match.
    while (*glob == '*')
        ++glob;
    return *glob == '\0';
}

// Compares runs of digits by value and other characters by byte, so IMG_9 comes before IMG_10. No
// number is ever built, so digit runs of any length compare without overflow.
bool natural_less(const std::string &a, const std::string &b)
{
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_digit(a[i]) && is_digit(b[j])) {
            size_t si = i, sj = j;
            while (si < a.size() && a[si] == '0')
                ++si;
            while (sj < b.size() && b[sj] == '0')
                ++sj;
            size_t ei = si, ej = sj;
            while (ei < a.size() && is_digit(a[ei]))
                ++ei;
            while (ej < b.size() && is_digit(b[ej]))
                ++ej;
            // With leading zeros skipped, the longer run is the larger number; for equal lengths,
            // comparing the text gives the same order as comparing the values.
            if (ei - si != ej - sj)
                return ei - si < ej - sj;
            int c = a.compare(si, ei - si, b, sj, ej - sj);
            if (c != 0)
                return c < 0;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    // One name is the beginning of the other, and the shorter comes first.
    if (i < a.size() || j < b.size())
        return j < b.size() && !(i < a.size());
    // Keeps a01 and a1 in a fixed order, so that different names never count as equal in the sort.
    return a < b; // the same but for leading zeros
}

// Reads one folder and keeps the regular files whose names match. The caller's vector is replaced
// only on ok, and ok with an empty vector means that nothing matched.
glob_result expand_glob(const char *glob, sort_order order, const char *exclude, std::vector<std::string> *files)
{
    size_t at = last_separator(glob);
    if (at != std::string::npos && has_wildcards(std::string(glob, at).c_str()))
        return glob_result::wildcard_in_folder;
    const std::string prefix = prefix_of(glob);
    const char *last = glob + prefix.size();
    file_id output;
    // The output is known by its file identity, not its name, so an existing movie that matches
    // the glob is left out even when its path is spelled differently.
    bool output_exists = exclude != nullptr && any_file_id(exclude, &output);
    const bool ignore_case = !names_are_case_sensitive();
    std::vector<std::string> found;
    bool read = read_folder(folder_of(glob).c_str(), [&](const char *entry, entry_type type) {
        if (!glob_match(last, entry, ignore_case))
            return;
        std::string path = prefix + entry;
        file_id id;
        // The listing's type settles most entries; an unknown one costs a lookup to see whether it
        // is a regular file.
        if (type == entry_type::other || (type == entry_type::unknown && !regular_file_id(path.c_str(), &id)))
            return;
        if (output_exists && any_file_id(path.c_str(), &id) && same_file(id, output))
            return;
        found.push_back(std::move(path));
    });
    if (!read)
        return glob_result::folder_unreadable;
    // Any order but natural, time included, gives plain byte order here.
    if (order == sort_order::natural)
        std::sort(found.begin(), found.end(), natural_less);
    else
        std::sort(found.begin(), found.end());
    *files = std::move(found);
    return glob_result::ok;
}

// Reads the list one character at a time, so lines may have any length. On false, entries may
// already hold the lines read before the error.
bool read_frame_list(const char *list, std::vector<list_entry> *entries, int *error)
{
    const bool from_stdin = std::strcmp(list, "-") == 0;
    std::FILE *f = from_stdin ? stdin : open_text(list);
    if (f == nullptr) {
        *error = errno;
        return false;
    }
    // Relative names count from the list's own folder: b.jpg in pics/list.txt becomes pics/b.jpg.
    // From standard input there is no such folder, and they stay as they are.
    const std::string folder = from_stdin ? std::string() : prefix_of(list);
    std::string line;
    int number = 0;
    bool ok = true;
    for (;;) {
        int c = std::getc(f);
        if (c != EOF && c != '\n') {
            line += char(c);
            continue;
        }
        // A last line without a newline is still taken; an end of file right after a newline does
        // not count as one more line.
        if (c == EOF && line.empty())
            break;
        // Counted before blank lines and # lines are skipped, so the number kept with an entry is
        // its real line in the list.
        ++number;
        // Lists with CRLF line ends would otherwise leave a carriage return at the end of each
        // name.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty() && line[0] != '#') {
            bool absolute = line[0] == '/';
#ifdef _WIN32
            absolute = absolute || line[0] == '\\' || (line.size() > 1 && line[1] == ':');
#endif
            entries->push_back({absolute ? line : folder + line, number});
        }
        line.clear();
        if (c == EOF)
            break;
    }
    // getc gives EOF for an error as well as for the end, so the stream is asked which it was;
    // errno is saved before fclose can change it.
    if (std::ferror(f)) {
        *error = errno;
        ok = false;
    }
    // Standard input was not opened here, so it is not closed here.
    if (!from_stdin)
        std::fclose(f);
    return ok;
}
