// The movie a run writes: the checks on the output before it is opened, and
// the writer from its open to the closing line.
#ifndef STILVAR_MOVIE_H
#define STILVAR_MOVIE_H

#include <cstdint>
#include <string>

#include "frame_files.h"
#include "frame_sequence.h"
#include "options.h"
#include "rivlet.h"

// Whether the existing output file is one of the first count frames, also
// through a hard or symbolic link.
bool output_is_a_frame(const char *output, const frame_sequence &frames, int64_t count);

// Whether output names the file that standard output, or standard input,
// is.
bool output_is_stdout(const char *output);
bool output_is_stdin(const char *output);

// Checks an existing output against --force and --no-overwrite: 0, or the
// status to end with.
int check_existing_output(const options &opt, const char *output);

// The movie being written: its writer, and what tells at the end whether
// its name still leads to it (removed or renamed while it was written).
struct movie {
    const char *output;
    int32_t width, height;
    int rate;
    rivl_writer *writer = nullptr;
    file_id written{};
    bool found = false;
    int64_t added = 0;
    int write_error = 0; // the writer's reason, once a frame could not be added

    // Creates the output; false after saying why.
    bool open();

    // Adds a frame (no bytes: an empty frame); false once the writer has
    // failed, which the library tells through errno, and the movie then
    // ends with the frames before.
    bool add(const void *data, int32_t size);
    bool failed() const { return write_error != 0; }

    // Closes the movie and says how the run ended: the status, unless an
    // interrupt ends the process here. more: added to the closing line.
    int close(int status, const std::string &more, bool interrupt_ends_process);
};

#endif
