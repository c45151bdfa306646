// The inputs of the make command, every form in one ordered list of frames:
// numbered patterns, globs, folders, list files and movies (a file that
// begins as a RIFF AVI does, whatever its name), in the order given.
#ifndef RIVLET_INPUTS_H
#define RIVLET_INPUTS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frame_sequence.h"
#include "input_name.h"
#include "input_report.h"
#include "movie_file.h"
#include "movie_reader.h"
#include "repair.h"

// One input as given: a list file (--list FILE) or a name.
struct input_arg {
    const char *text;
    bool list;
};

// A movie among the inputs, read once.
struct input_movie {
    std::string path;
    avi_movie m;
};

// One frame of the joined input: a chunk of a movie, a JPEG file of a
// sequence, or a held (empty) frame.
struct input_frame {
    int32_t source; // index in input_set::movies (movie) or input_set::sequences
    bool from_movie;
    int64_t place;     // the chunk's place in avi_movie::chunks, or the frame's in its sequence
    int32_t given = 0; // the input it came from: its index in input_set::given
};

// What an input gave, for its line: a name (a movie, a pattern, a glob, a
// folder, a list), or a run of files named one by one.
struct input_summary {
    std::string name;  // empty for a run of files
    int64_t files = 0; // a run: its files
    int64_t frames = 0;
};

struct input_set {
    std::vector<std::unique_ptr<input_movie>> movies;
    std::vector<frame_sequence> sequences;
    std::vector<input_frame> frames;
    // The rate of the first movie among the inputs (0/0 when none), and its name.
    rate_value first_movie_rate{0, 0};
    std::string first_movie_path;
    std::vector<input_summary> given; // one an input, in order
};

// The tool's lines of the inputs, on standard output, every name shown as
// the lines show names.

// The finders' reports as the tool takes them: their problems said, their
// scan left out.
input_report &tool_report();

// An input's line: "a.avi: 40 frames", "40 files: 40 frames" (the name as it is).
std::string summary_line(const input_summary &s);

// Whether the name holds something that is no regular file nor a folder (a
// FIFO, a device), which would hold a read for ever.
bool is_other_file(const char *name);

// Collects the frames of every input, each read as read_input_name reads
// it; a file that is a RIFF AVI movie stands for its frames wherever it
// comes from (a name, a list's line, a glob's match, a folder's entry).
// output: the movie to be written, never read as an input (nor a list). Returns 0, or the status to end with (the reason
// said).
int collect_inputs(const std::vector<input_arg> &args, const char *output, input_set *set);

// Reads the frames of an input set in turn: a movie's chunk through its own
// reader, a JPEG file whole.
struct frame_reader {
    input_set &set;
    std::vector<std::unique_ptr<movie_file>> files;
    std::vector<std::unique_ptr<chunk_reader>> chunks;
    std::vector<uint8_t> buffer;
    char name[NAME_BUFFER_SIZE] = {};

    explicit frame_reader(input_set &s) : set(s), files(s.movies.size()), chunks(s.movies.size()) {}

    // The frame's bytes into *data, *size (valid until the next read); its
    // name for the lines. False with the reason said.
    bool read(const input_frame &f, const uint8_t **data, uint32_t *size, std::string *shown);
    // The movie's file, opened at the first call; null with the reason said.
    movie_file *movie(int32_t source);
    // Whether the movie's file is still the one its chunks were found in,
    // as it was then (its size and last change): chunks taken from it
    // unread are its own only while it is. True before it is opened.
    bool unchanged(int32_t source);
};

#endif
