// The frames of one run, in order: from a numbered pattern, a glob or a list
// of names. A frame is a file name, or a missing number held as an empty
// frame (--gaps hold).
#ifndef STILVAR_FRAME_SEQUENCE_H
#define STILVAR_FRAME_SEQUENCE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "frame_files.h"

constexpr size_t NAME_BUFFER_SIZE = 1024;

// Formats the name of frame n; false when it does not fit the buffer.
bool frame_name(char (&name)[NAME_BUFFER_SIZE], const char *pattern, int n);

// What a file-name pattern holds: only "%%" and at most one integer
// conversion are allowed. fits: the longest name it can give, for any frame
// number, fits the name buffer with its terminating zero.
struct pattern_check {
    bool valid;
    bool has_conversion;
    bool fits;
};
pattern_check check_pattern(const char *pattern);

struct frame_sequence;

// Counts the frame files that can be opened, from number start on. The count
// ends at a name that does not exist; a name that exists but cannot be
// opened ends it too, with *failure set to the reason (0 otherwise). An
// interrupt ends it at once. Where the frames' folder can be read, the count
// comes from one reading of it (names that the listing does not tell a
// regular file are still looked up), and frames keeps that listing: a frame
// that cannot be opened is then found at its turn.
int count_frames(const char *pattern, bool numbered, int start, int *failure, frame_sequence *frames = nullptr);

// The first number after from, up to from + span, whose frame file exists;
// -1 when there is none.
int64_t next_frame_found(const char *pattern, int64_t from, int64_t span);

enum class gap_mode { stop, skip, hold };
enum class sort_order { natural, name };

struct frame_sequence {
    enum class kind { numbered, numbers, names };
    kind form = kind::numbered;
    const char *pattern = nullptr;  // numbered and numbers
    int first = 0;                  // numbered: frame i is number first + i
    int64_t count = 0;              // frames, held ones included
    std::vector<int32_t> present;   // numbers: the numbers present, ascending
    bool hold = false;              //   with every number between them held
    std::vector<std::string> files; // names
    // numbered: what one reading of the folder found, by number, ascending;
    // listed is false where the folder was not read.
    struct listed_number {
        int32_t number;
        entry_type type;
    };
    std::vector<listed_number> listing;
    bool listed = false;

    // The name of frame i; false when frame i is held (or its name does not fit).
    bool name(int64_t i, char (&buffer)[NAME_BUFFER_SIZE]) const;
    bool held(int64_t i) const;
    // What the folder listing said of frame i's file; unknown without one.
    entry_type type(int64_t i) const;
    // The first number after from, up to from + span, whose frame file
    // exists; -1 when there is none. From the listing where there is one.
    int64_t found_after(int64_t from, int64_t span) const;
};

// The numbers whose names the pattern gives in one reading of its folder,
// from start on, ascending. False when the folder cannot be read or the
// number is in a folder part of the pattern: then the caller probes names.
bool numbers_in_folder(const char *pattern, int start, std::vector<int32_t> *numbers);

// The same by looking names up one by one, from start, up to `bound`
// numbers past the last one found.
std::vector<int32_t> numbers_by_lookup(const char *pattern, int start, int bound);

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

// A list of frame names, one per line; blank lines and lines that begin with
// # are skipped, CRLF accepted. Relative names are taken from the list's
// folder (from the current one for "-", standard input).
struct list_entry {
    std::string name;
    int line;
};
bool read_frame_list(const char *list, std::vector<list_entry> *entries, int *error);

#endif
