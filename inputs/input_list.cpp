// Frames from a list file, one name per line.
#include "input_list.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "interrupt.h"

namespace {

// The longest line a list may hold: the longest path the system takes.
#ifdef _WIN32
constexpr size_t LONGEST_LINE = 32767;
#else
// Reads frame names from a list file or standard input and makes them the frames of a run.
// read_frame_list gathers the names with their line numbers; frames_from_list then opens and
// closes them in turn, so that one that does not open is reported with its line in the list.
// frames is filled only after the whole list has passed.
constexpr size_t LONGEST_LINE = 4096;
#endif

} // namespace

// failure->what must come in as none: it is set only on failure, and the result is read from it.
// Entries gathered before a failure stay in *entries.
bool read_frame_list(const char *list, std::vector<list_entry> *entries, list_failure *failure)
{
    const bool from_stdin = std::strcmp(list, "-") == 0;
    std::FILE *f = from_stdin ? stdin : open_text(list);
    if (f == nullptr) {
        *failure = {list_failure::kind::read_error, errno, 0};
        return false;
    }
    const std::string folder = from_stdin ? std::string() : prefix_of(list);
    std::string line;
    int number = 0;
    for (;;) {
        int c = std::getc(f);
        if (c == EOF && std::ferror(f) && errno == EINTR && !interrupted()) {
            std::clearerr(f); // another signal cut the read short: read on
            continue;
        }
        // A carriage return before the newline counts towards the limit, as it is taken off only
        // later. The line in hand is not counted yet, hence number + 1.
        if (c == '\0' || (c != EOF && c != '\n' && line.size() == LONGEST_LINE)) {
            failure->what = c == '\0' ? list_failure::kind::not_text : list_failure::kind::too_long;
            failure->line = number + 1;
            break;
        }
        if (c != EOF && c != '\n') {
            line += char(c);
            continue;
        }
        // A last line without a newline still counts: "a\nb" gives two entries, and "a\n" gives
        // one.
        if (c == EOF && line.empty())
            break;
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Blank lines and # lines give no entry but have already been counted, so later messages
        // name the right line.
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
    if (failure->what == list_failure::kind::none && std::ferror(f))
        *failure = {list_failure::kind::read_error, errno, 0};
    // Standard input is not this function's to close.
    if (!from_stdin)
        std::fclose(f);
    return failure->what == list_failure::kind::none;
}

int frames_from_list(input_report &report, const char *list, frame_sequence *frames)
{
    report.scanning();
    std::vector<list_entry> entries;
    list_failure failure;
    if (!read_frame_list(list, &entries, &failure)) {
        if (interrupted()) {
            report.interrupted_scan();
            return 1;
        }
        report.say("Cannot read the list %s\n", list);
        if (failure.what == list_failure::kind::read_error)
            report.reason(list, failure.error);
        else
            report.say("%s:%d: %s\n", list, failure.line,
                       failure.what == list_failure::kind::too_long ? "line too long" : "not a text file");
        return 1;
    }
    for (const list_entry &e : entries) {
        if (interrupted()) {
            report.interrupted_scan();
            return 1;
        }
        int fd = -1;
        int64_t size = 0;
        file_id id;
        open_result r = open_frame(e.name.c_str(), &fd, &size, &id);
        if (r == open_result::opened) {
            close_frame(fd);
            continue;
        }
        // errno is kept before the first message, since printing may change it.
        int error = errno;
        report.say("Cannot open jpeg %s\n", e.name.c_str());
        report.say("%s:%d: %s\n", list, e.line, open_failure(r, error));
        return 1;
    }
    if (entries.empty()) {
        report.found(0);
        report.say("No frame names in the list %s\n", list);
        return 1;
    }
    frames->form = frame_sequence::kind::names;
    // The names are moved out, so entries must not be read for them after this loop.
    for (list_entry &e : entries)
        frames->files.push_back(std::move(e.name));
    frames->count = int64_t(frames->files.size());
    report.found(frames->count);
    return 0;
}
