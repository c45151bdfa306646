// Frames from a glob ('IMG_*.JPG', 'DCIM/*/IMG_*.JPG', 'card/**/*.JPG') or
// a folder: the matching regular files, in natural or plain text order.
#ifndef INPUTS_INPUT_GLOB_H
#define INPUTS_INPUT_GLOB_H

#include <string>
#include <vector>

#include "frame_sequence.h"
#include "input_report.h"

// Whether text is a glob: it holds *, ? or [.
bool has_wildcards(const char *text);

enum class glob_result { ok, folder_unreadable };

// The regular files the glob matches, in the order given (natural or time:
// natural order by the whole path); never the file that `exclude` names
// (the output). Wildcards may stand in folder names too; a part "**" stands
// for any depth of folders (none included) and follows no symbolic link to
// a folder. Folder_unreadable: the folder before the first wildcard.
// other_case (where names are case-sensitive): the files that match the
// last part only in another case of letters.
glob_result expand_glob(const char *glob, sort_order order, const char *exclude, std::vector<std::string> *files,
                        std::vector<std::string> *other_case = nullptr);

// A folder's JPEG files: the glob *.jpg in any case of letters.
glob_result expand_folder(const char *folder, sort_order order, const char *exclude, std::vector<std::string> *files);

// Whether name matches the glob part (*, ?, [...] with ranges and ! or ^);
// a leading dot is matched only by a dot.
bool glob_match(const char *glob, const char *name, bool ignore_case);

// Natural order: runs of digits compare as numbers; ties by the plain text.
bool natural_less(const std::string &a, const std::string &b);

// The regular files a glob matches (or a folder's JPEG files), in order.
// Advice follows where files match in another case of letters, and where a
// folder has no JPEG file but its subfolders have. Returns 0, or the status.
int frames_from_glob(input_report &report, const char *glob, bool folder, sort_order order, const char *output,
                     frame_sequence *frames);

#endif
