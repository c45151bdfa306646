// Frames from a list file (--list FILE): one name per line, each opened and
// checked before the movie is begun.
#ifndef STILVAR_INPUT_LIST_H
#define STILVAR_INPUT_LIST_H

#include <string>
#include <vector>

#include "frame_sequence.h"

// A list of frame names, one per line; blank lines and lines that begin with
// # are skipped, CRLF accepted. Relative names are taken from the list's
// folder (from the current one for "-", standard input).
struct list_entry {
    std::string name;
    int line;
};
bool read_frame_list(const char *list, std::vector<list_entry> *entries, int *error);

// The frames of a list file. Returns 0, or the status to end with.
int frames_from_list(const char *list, frame_sequence *frames);

#endif
