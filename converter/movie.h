// The movie a run writes: the checks on the output before it is opened, and
// the writer from its open to the closing line.
#ifndef STILVAR_MOVIE_H
#define STILVAR_MOVIE_H

#include <cstdint>
#include <functional>
#include <string>

#include "frame_files.h"
#include "frame_sequence.h"
#include "options.h"
#include "rivlet.h"

// Whether the existing output file is one of the first count frames, also
// through a hard or symbolic link. listed_only: only the frames whose file
// the folder listing numbers and those it cannot tell are looked at, the
// rest left to the check at each frame's open (check_frames_at_open).
bool output_is_a_frame(const char *output, const frame_sequence &frames, int64_t count, bool listed_only = false);

// Whether a conversion writes output beside the old movie there (an AVI
// movie in a regular file of one link), so that the output is never
// truncated and the frames can be checked against it as they are opened.
bool check_frames_at_open(const char *output);

// Whether output names the file that standard output, or standard input,
// is.
bool output_is_stdout(const char *output);
bool output_is_stdin(const char *output);

// Checks an existing output against --force and --no-overwrite: 0, or the
// status to end with.
int check_existing_output(const options &opt, const char *output);

// The movie being written: its writer, and what tells at the end whether
// its name still leads to it (removed or renamed while it was written).
// beside: a conversion, which keeps an existing movie (a regular file of
// one link) until the new one is whole: the new one is written under a
// hidden name beside it (partial) and renamed over it when closed; where its
// disk has no room for both, the old one is removed first. Otherwise, and
// for a link, the output is written in place; a recording removes an old
// file and makes a new one.
struct movie {
    const char *output;
    int32_t width, height;
    int rate;
    rivl_writer *writer = nullptr;
    file_id written{};
    bool found = false;
    int64_t added = 0;
    int write_error = 0; // the writer's reason, once a frame could not be added
    bool beside = false;
    // beside: the frames to check against the output where it is written in
    // place after all, as check_frames_at_open left them.
    const frame_sequence *frames = nullptr;
    int64_t frame_count = 0;
    std::string partial{};
    old_output old{};
    // Called once rivl_close has returned, before the closing lines (a
    // recording syncs the file's last data there).
    std::function<void()> closed{};

    // Creates the output; false after saying why.
    bool open();

    // Adds a frame (no bytes: an empty frame) and counts it in added: the
    // one way a frame goes into the movie. False once the writer has failed,
    // which the library tells through errno (kept in write_error), and the
    // movie then ends with the frames before.
    bool add(const void *data, int32_t size);
    bool failed() const { return write_error != 0; }

    // Closes the movie and says how the run ended: the status, unless an
    // interrupt ends the process here. more: added to the closing line.
    int close(int status, const std::string &more, bool interrupt_ends_process);
};

#endif
