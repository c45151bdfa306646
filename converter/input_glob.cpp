// Frames from a glob: matching, natural order, the folder's files.
#include "input_glob.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "messages.h"
#include "report.h"

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

bool has_wildcards(const char *text)
{
    return std::strpbrk(text, "*?[") != nullptr;
}

namespace {

char fold(char c, bool ignore_case)
{
    // The cast keeps bytes above 127 from reaching tolower as negative values, for which its
    // behavior is undefined.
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
    // A ']' in first place is a member, not the end: "[]a]" matches ']' or 'a'.
    for (; *p != '\0' && (*p != ']' || first); ++p, first = false) {
        char low = fold(*p, ignore_case), high = low;
        // A '-' just before the closing ']' is no range and stands for itself, as in "[a-]". After
        // a range p rests on its upper end, and the loop steps past it.
        if (p[1] == '-' && p[2] != '\0' && p[2] != ']') {
            high = fold(p[2], ignore_case);
            p += 2;
        }
        char x = fold(c, ignore_case);
        matched = matched || (x >= low && x <= high);
    }
    if (*p != ']') {
        *length = 0;
        return c == '[';
    }
    *length = size_t(p - glob) + 1;
    // For "[0-9]" p stops 3 past the start, so *length is 4; glob_match adds 1 for the '['.
    return matched != negate;
}

} // namespace

bool glob_match(const char *glob, const char *name, bool ignore_case)
{
    if (*name == '.' && *glob != '.')
        return false; // dot files only where the glob asks for them
    // Iterative matching with one backtrack point for the last '*'.
    const char *star = nullptr, *resume = nullptr;
    // For "a*b" and "aXbYb", the first 'b' matches but the glob is then used up with "Yb" left.
    // The star takes one more character at a time until the last 'b' matches. Going back to the
    // last star alone is enough, since an earlier one taking more could not help.
    while (*name != '\0') {
        size_t length = 1;
        if (*glob == '*') {
            // The star first takes nothing; resume marks where its share ends and moves on with
            // each retry.
            star = ++glob;
            resume = name;
            continue;
        }
        bool ok = false;
        if (*glob == '?') {
            ok = true;
        } else if (*glob == '[') {
            ok = bracket_match(glob + 1, *name, ignore_case, &length);
            length = length == 0 ? 1 : length + 1;
        } else if (*glob != '\0') {
            ok = fold(*glob, ignore_case) == fold(*name, ignore_case);
        }
        if (ok) {
            glob += length;
            ++name;
        } else if (star != nullptr) {
            glob = star;
            name = ++resume;
        } else {
            return false;
        }
    }
    // Stars left over match the empty rest of the name.
    while (*glob == '*')
        ++glob;
    return *glob == '\0';
}

// Runs of digits compare by value, so "f2" comes before "f10". They are never converted to
// integers, so no length of number overflows.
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
            // With leading zeros skipped, the longer run is the larger number; runs of equal
            // length compare digit by digit. A run of zeros has length 0 and sorts before any
            // other number.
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
    // When one name is the beginning of the other, the shorter comes first.
    if (i < a.size() || j < b.size())
        return j < b.size() && !(i < a.size());
    // "f02" and "f2" get here; the plain comparison puts "f02" first, so different names never
    // count as equal and the sorted order is fixed.
    return a < b; // the same but for leading zeros
}

// Collects the matching regular files of one folder. exclude names the output, which a glob could
// match from an earlier run and would then take as a frame. *files is replaced only when the
// result is ok.
glob_result expand_glob(const char *glob, sort_order order, const char *exclude, std::vector<std::string> *files)
{
    size_t at = last_separator(glob);
    if (at != std::string::npos && has_wildcards(std::string(glob, at).c_str()))
        return glob_result::wildcard_in_folder;
    const std::string prefix = prefix_of(glob);
    const char *last = glob + prefix.size();
    file_id output;
    bool output_exists = exclude != nullptr && any_file_id(exclude, &output);
    const bool ignore_case = !names_are_case_sensitive();
    std::vector<std::string> found;
    bool read = read_folder(folder_of(glob).c_str(), [&](const char *entry, entry_type type) {
        if (!glob_match(last, entry, ignore_case))
            return;
        std::string path = prefix + entry;
        file_id id;
        // A type known from the listing saves a look at the file; only an unknown one, such as a
        // link, is looked up.
        if (type == entry_type::other || (type == entry_type::unknown && !regular_file_id(path.c_str(), &id)))
            return;
        // The identity is compared rather than the name, so the output is also found under another
        // spelling or through a link.
        if (output_exists && any_file_id(path.c_str(), &id) && same_file(id, output))
            return;
        found.push_back(std::move(path));
    });
    if (!read)
        return glob_result::folder_unreadable;
    if (order == sort_order::natural)
        std::sort(found.begin(), found.end(), natural_less);
    else
        std::sort(found.begin(), found.end());
    *files = std::move(found);
    return glob_result::ok;
}

int frames_from_glob(const char *glob, sort_order order, const char *output, frame_sequence *frames)
{
    note_line("Scanning...");
    frames->form = frame_sequence::kind::names;
    switch (expand_glob(glob, order, output, &frames->files)) {
    case glob_result::wildcard_in_folder:
        say("Wildcards may stand only in the last part of a glob: %s\n", glob);
        return 1;
    case glob_result::folder_unreadable: {
        // Saved first, since the printing in say may change errno before print_reason uses it.
        int error = errno;
        say("Cannot open jpeg %s\n", glob);
        print_reason(glob, error);
        return 1;
    }
    case glob_result::ok:
        break;
    }
    frames->count = int64_t(frames->files.size());
    note("Found %lld frames\n", (long long)frames->count);
    // A folder that was read but holds no match is an error too, so a return of 0 means at least
    // one frame.
    if (frames->count == 0) {
        say("Cannot open jpeg %s\n", glob);
        say("%s: no file matches it\n", glob);
        return 1;
    }
    return 0;
}
