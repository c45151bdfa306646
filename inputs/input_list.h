// Frames from a list file (--list FILE): one name per line, each opened and
// checked before the movie is begun.
#ifndef INPUTS_INPUT_LIST_H
#define INPUTS_INPUT_LIST_H

#include <string>
#include <vector>

#include "frame_sequence.h"
#include "input_report.h"

// A list of frame names, one per line; blank lines and lines that begin with
// # are skipped, CRLF accepted. Relative names are taken from the list's
// folder (from the current one for "-", standard input).
struct list_entry {
    std::string name;
    int line;
};
// Why a list could not be read: a failed read (error), or at line, a line
// longer than any path (too_long) or a NUL byte (not_text).
struct list_failure {
    enum class kind { none, read_error, too_long, not_text } what = kind::none;
    int error = 0;
    int line = 0;
};
bool read_frame_list(const char *list, std::vector<list_entry> *entries, list_failure *failure);

// The frames of a list file. Returns 0, or the status to end with.
int frames_from_list(input_report &report, const char *list, frame_sequence *frames);

#endif
