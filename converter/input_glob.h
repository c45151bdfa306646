// Frames from a glob ('IMG_*.JPG'): the matching regular files of one
// folder, in natural or plain text order.
#ifndef STILVAR_INPUT_GLOB_H
#define STILVAR_INPUT_GLOB_H

#include <string>
#include <vector>

#include "frame_sequence.h"

// Whether text is a glob: it holds *, ? or [.
bool has_wildcards(const char *text);

enum class glob_result { ok, wildcard_in_folder, folder_unreadable };

// The regular files of one folder whose names match the glob's last part,
// in the order given; never the file that `exclude` names (the output).
glob_result expand_glob(const char *glob, sort_order order, const char *exclude, std::vector<std::string> *files);

// Whether name matches the glob part (*, ?, [...] with ranges and ! or ^);
// a leading dot is matched only by a dot.
bool glob_match(const char *glob, const char *name, bool ignore_case);

// Natural order: runs of digits compare as numbers; ties by the plain text.
bool natural_less(const std::string &a, const std::string &b);

// The regular files a glob matches, in order. Returns 0, or the status.
int frames_from_glob(const char *glob, sort_order order, const char *output, frame_sequence *frames);

#endif
