// The frames of one run, in order: from a numbered pattern, a glob or a list
// of names. A frame is a file name, or a missing number held as an empty
// frame (--gaps hold).
#ifndef INPUTS_FRAME_SEQUENCE_H
#define INPUTS_FRAME_SEQUENCE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "frame_files.h"
#include "pattern.h"

enum class gap_mode { stop, skip, hold };
enum class sort_order { natural, name, time };

struct frame_sequence {
    enum class kind { numbered, numbers, names };
    kind form = kind::numbered;
    pattern_parts pattern;          // numbered and numbers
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
        uint64_t index; // the file's number in the folder's volume; 0: not given
    };
    std::vector<listed_number> listing;
    bool listed = false;
    // When not empty, the frames of the run in order (--sort time, --every):
    // frame i is frame order[i] of those found.
    std::vector<int64_t> order;

    // The name of frame i; false when frame i is held (or its name does not fit).
    bool name(int64_t i, char (&buffer)[NAME_BUFFER_SIZE]) const;
    bool held(int64_t i) const;
    // What the folder listing said of frame i's file; unknown without one.
    entry_type type(int64_t i) const;
    // Frame i's entry in the folder listing; null without one.
    const listed_number *listed_entry(int64_t i) const;

    // Keeps the frames of the run that picks gives, in its order.
    void pick(std::vector<int64_t> picks);

  private:
    int64_t found(int64_t i) const { return order.empty() ? i : order[size_t(i)]; }
    bool name_found(int64_t i, char (&buffer)[NAME_BUFFER_SIZE]) const;
    bool held_found(int64_t i) const;
};

#endif
