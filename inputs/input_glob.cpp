// Frames from a glob: matching, natural order, the folder's files.
#include "input_glob.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "interrupt.h"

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
    for (; *p != '\0' && (*p != ']' || first); ++p, first = false) {
        char low = fold(*p, ignore_case), high = low;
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
    while (*glob == '*')
        ++glob;
    return *glob == '\0';
}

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
    if (i < a.size() || j < b.size())
        return j < b.size() && !(i < a.size());
    return a < b; // the same but for leading zeros
}

namespace {

bool is_separator(char c)
{
#ifdef _WIN32
    if (c == '\\')
        return true;
#endif
    return c == '/';
}

// A glob's walk down the folders: parts are its names after the folder
// that holds no wildcard, each matched in the folders the one before found.
struct glob_walk {
    std::vector<std::string> parts;
    bool ignore_case;
    char separator;
    file_id output;
    bool output_exists;
    bool other_case = false; // also the files that match the last part in another case of letters
    std::vector<std::string> found;
    std::vector<std::string> found_in_other_case;

    // The folder that prefix names, as read_folder takes it.
    static std::string folder(const std::string &prefix) { return prefix.empty() ? std::string(".") : prefix; }

    void files(const std::string &prefix, bool *read)
    {
        const std::string &last = parts.back();
        *read = read_folder(folder(prefix).c_str(), [&](const char *entry, entry_type type) {
            bool exact = glob_match(last.c_str(), entry, ignore_case);
            if (!exact && !(other_case && glob_match(last.c_str(), entry, true)))
                return;
            std::string path = prefix + entry;
            file_id id;
            if (type == entry_type::other || (type == entry_type::unknown && !regular_file_id(path.c_str(), &id)))
                return;
            if (output_exists && any_file_id(path.c_str(), &id) && same_file(id, output))
                return;
            (exact ? found : found_in_other_case).push_back(std::move(path));
        });
    }

    // Part k and those after it, in the folder prefix names; read says
    // whether that folder could be read.
    void walk(const std::string &prefix, size_t k, bool *read)
    {
        if (interrupted())
            return; // a deep tree ends at once
        if (k + 1 == parts.size())
            return files(prefix, read);
        const std::string &part = parts[k];
        if (!has_wildcards(part.c_str())) {
            bool ignored = false;
            walk(prefix + part + separator, k + 1, &ignored);
            *read = true;
            return;
        }
        const bool any_depth = part == "**";
        std::vector<std::string> below;
        *read = read_folder(folder(prefix).c_str(), [&](const char *entry, entry_type type) {
            if (type == entry_type::regular)
                return;
            bool match = any_depth ? entry[0] != '.' : glob_match(part.c_str(), entry, ignore_case);
            if (!match)
                return;
            std::string path = prefix + entry;
            // ** goes down real folders only, so a link can make no loop
            if (any_depth ? is_folder_itself(path.c_str()) : is_folder(path.c_str()))
                below.push_back(path + separator);
        });
        bool ignored = false;
        if (any_depth)
            walk(prefix, k + 1, &ignored); // ** stands for no folder too
        for (const std::string &next : below)
            walk(next, any_depth ? k : k + 1, &ignored);
    }
};

} // namespace

namespace {

// Walks w from the folder that fixed names (empty: the current one).
bool collect(glob_walk &w, const std::string &fixed, sort_order order, const char *exclude,
             std::vector<std::string> *files)
{
    if (w.parts.empty() || w.parts.back() == "**")
        w.parts.emplace_back("*"); // card/** is every file below card
    w.output_exists = exclude != nullptr && any_file_id(exclude, &w.output);
    bool read = false;
    w.walk(fixed, 0, &read);
    if (!read)
        return false;
    std::vector<std::string> &found = w.found;
    if (order == sort_order::name)
        std::sort(found.begin(), found.end());
    else
        std::sort(found.begin(), found.end(), natural_less); // by time later: natural order breaks ties
    found.erase(std::unique(found.begin(), found.end()), found.end());
    *files = std::move(found);
    return true;
}

// The JPEG files (in any case of letters, IMG_0001.JPG and img_0001.jpg
// alike) that parts names below folder, in order.
bool collect_in_folder(const char *folder, std::vector<std::string> parts, sort_order order, const char *exclude,
                       std::vector<std::string> *files)
{
    glob_walk w;
    w.ignore_case = true;
    w.parts = std::move(parts);
    std::string fixed = folder;
    w.separator = '/';
#ifdef _WIN32
    if (fixed.find('\\') != std::string::npos)
        w.separator = '\\';
#endif
    if (!is_separator(fixed.back()))
        fixed += w.separator;
    return collect(w, fixed, order, exclude, files);
}

} // namespace

glob_result expand_glob(const char *glob, sort_order order, const char *exclude, std::vector<std::string> *files,
                        std::vector<std::string> *other_case)
{
    glob_walk w;
    w.ignore_case = !names_are_case_sensitive();
    w.other_case = other_case != nullptr && !w.ignore_case;
    // the folders before the first part with a wildcard are taken as they are
    size_t fixed = 0;
    const char *wild = std::strpbrk(glob, "*?[");
    for (const char *p = glob; *p != '\0'; ++p)
        if (is_separator(*p) && (wild == nullptr || p < wild))
            fixed = size_t(p - glob) + 1;
    w.separator = fixed > 0 ? glob[fixed - 1] : '/';
    for (const char *p = glob + fixed; *p != '\0';) {
        const char *e = p;
        while (*e != '\0' && !is_separator(*e))
            ++e;
        if (e > p)
            w.parts.emplace_back(p, e);
        p = *e != '\0' ? e + 1 : e;
    }
    bool read = collect(w, std::string(glob, fixed), order, exclude, files);
    if (other_case != nullptr) {
        std::vector<std::string> &others = w.found_in_other_case;
        std::sort(others.begin(), others.end(), natural_less);
        others.erase(std::unique(others.begin(), others.end()), others.end()); // two ** find a file twice
        *other_case = std::move(others);
    }
    return read ? glob_result::ok : glob_result::folder_unreadable;
}

glob_result expand_folder(const char *folder, sort_order order, const char *exclude, std::vector<std::string> *files)
{
    return collect_in_folder(folder, {"*.jpg"}, order, exclude, files) ? glob_result::ok
                                                                       : glob_result::folder_unreadable;
}

namespace {

// A glob part cut into its wildcards and its letters.
struct glob_token {
    char kind; // '*', '?', '[' or 'c' (a character as it is)
    std::string text;
};

std::vector<glob_token> glob_tokens(const std::string &part)
{
    std::vector<glob_token> tokens;
    for (size_t i = 0; i < part.size();) {
        size_t length = 0;
        if (part[i] == '*' || part[i] == '?') {
            tokens.push_back({part[i], part.substr(i, 1)});
            ++i;
        } else if (part[i] == '[' && (bracket_match(part.c_str() + i + 1, 'a', false, &length), length > 0)) {
            tokens.push_back({'[', part.substr(i, length + 1)});
            i += length + 1;
        } else {
            tokens.push_back({'c', part.substr(i, 1)});
            ++i;
        }
    }
    return tokens;
}

// The character of name that each token of a glob takes, where name matches
// it in another case: for each letter token, name's letter; empty when the
// two do not match.
std::vector<char> letters_taken(const std::vector<glob_token> &tokens, const std::string &name)
{
    // can[t][n]: tokens t.. match name n.. (letters in any case)
    const size_t nt = tokens.size(), nn = name.size();
    std::vector<std::vector<char>> can(nt + 1, std::vector<char>(nn + 1, 0));
    can[nt][nn] = 1;
    auto one = [&](const glob_token &t, char c) {
        size_t length = 0;
        return t.kind == '?' || (t.kind == '[' ? bracket_match(t.text.c_str() + 1, c, true, &length)
                                               : std::tolower(static_cast<unsigned char>(t.text[0])) ==
                                                     std::tolower(static_cast<unsigned char>(c)));
    };
    for (size_t t = nt; t-- > 0;)
        for (size_t n = nn + 1; n-- > 0;)
            can[t][n] = tokens[t].kind == '*' ? can[t + 1][n] || (n < nn && can[t][n + 1])
                                              : n < nn && one(tokens[t], name[n]) && can[t + 1][n + 1];
    std::vector<char> taken(nt, '\0');
    if (!can[0][0])
        return {};
    for (size_t t = 0, n = 0; t < nt; ++t) {
        if (tokens[t].kind == '*') {
            while (!can[t + 1][n])
                ++n;
            continue;
        }
        taken[t] = name[n++];
    }
    return taken;
}

bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// "N more files match in another case (*.jpg); the glob's case is exact:
// 'DIR/*.[jJ][pP][gG]'": the forms the names take, and the glob with the
// letters that differ in any case.
void advise_other_case(input_report &report, const char *glob, const std::vector<std::string> &names)
{
    std::string text = glob;
    size_t last = 0;
    for (size_t i = 0; i < text.size(); ++i)
        if (is_separator(text[i]))
            last = i + 1;
    const std::vector<glob_token> tokens = glob_tokens(text.substr(last));
    std::vector<bool> differs(tokens.size(), false);
    std::vector<std::string> forms;
    for (const std::string &path : names) {
        size_t slash = 0;
        for (size_t i = 0; i < path.size(); ++i)
            if (is_separator(path[i]))
                slash = i + 1;
        std::vector<char> taken = letters_taken(tokens, path.substr(slash));
        if (taken.empty())
            continue;
        std::string form;
        for (size_t t = 0; t < tokens.size(); ++t) {
            bool letter = tokens[t].kind == 'c';
            form += letter ? std::string(1, taken[t]) : tokens[t].text;
            if (letter && taken[t] != tokens[t].text[0])
                differs[t] = true;
        }
        if (forms.size() < 3 && std::find(forms.begin(), forms.end(), form) == forms.end())
            forms.push_back(std::move(form));
    }
    std::string suggestion = text.substr(0, last);
    for (size_t t = 0; t < tokens.size(); ++t) {
        char c = tokens[t].text[0];
        if (differs[t] && is_letter(c))
            suggestion += std::string("[") + char(std::tolower(c)) + char(std::toupper(c)) + "]";
        else
            suggestion += tokens[t].text;
    }
    std::string shown;
    for (const std::string &form : forms)
        shown += (shown.empty() ? "" : ", ") + form;
    report.advise("%lld more %s in another case (%s); the glob's case is exact: '%s'\n", (long long)names.size(),
                  names.size() == 1 ? "file matches" : "files match", shown.c_str(), suggestion.c_str());
}

// The JPEG files in the folders below folder (any case of letters).
size_t jpegs_below(const char *folder)
{
    std::vector<std::string> files;
    return collect_in_folder(folder, {"**", "*.jpg"}, sort_order::name, nullptr, &files) ? files.size() : 0;
}

} // namespace

int frames_from_glob(input_report &report, const char *glob, bool folder, sort_order order, const char *output,
                     frame_sequence *frames)
{
    report.scanning();
    frames->form = frame_sequence::kind::names;
    std::vector<std::string> other_case;
    glob_result found = folder ? expand_folder(glob, order, output, &frames->files)
                               : expand_glob(glob, order, output, &frames->files, &other_case);
    if (interrupted()) {
        report.interrupted_scan();
        return 1;
    }
    if (found == glob_result::folder_unreadable) {
        int error = errno;
        report.say("Cannot open jpeg %s\n", glob);
        report.reason(glob, error);
        return 1;
    }
    frames->count = int64_t(frames->files.size());
    report.found(frames->count);
    if (!other_case.empty() && !interrupted())
        advise_other_case(report, glob, other_case);
    if (frames->count == 0) {
        report.say("Cannot open jpeg %s\n", glob);
        report.say(folder ? "%s: no JPEG file in the folder\n" : "%s: no file matches it\n", glob);
        if (folder) {
            if (size_t below = jpegs_below(glob); below > 0 && !interrupted()) {
                std::string all = glob;
                if (!is_separator(all.back()))
                    all += '/';
                report.advise("%lld JPEG %s in its subfolders; for all of them: '%s**/*.[jJ][pP][gG]'\n",
                              (long long)below, below == 1 ? "file is" : "files are", all.c_str());
            }
        }
        return 1;
    }
    return 0;
}
