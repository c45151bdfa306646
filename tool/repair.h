// The tool's commands over a movie read by the movie reader: the texts that
// describe it, the repair into a new file or in place, and the extract.
#ifndef RIVLET_REPAIR_H
#define RIVLET_REPAIR_H

#include <cstdint>
#include <string>
#include <vector>

#include "movie_file.h"
#include "movie_reader.h"
#include "movie_repair.h"

// "video MJPG 320x240, 10/1 frames per second, 50 frames, 5 seconds, ..."
std::string describe_stream(const avi_movie &m, int stream);
// What the reader passed over, one text each.
std::vector<std::string> reader_notes(const avi_movie &m);
std::string index_text(const avi_movie &m);
// Reads the movie or says why it cannot; false then.
bool open_movie(const char *path, avi_movie *m);
// A Motion-JPEG movie; otherwise says what it is and returns false.
bool motion_jpeg(const char *path, const avi_movie &m);

// Repairs the movie where it lies, as the reader does, and prints what it did.
int repair_in_place(const char *broken, const avi_movie &m);

struct extract_args {
    bool force = false;
    int start = 0;
    const char *movie_path = nullptr;
    const char *pattern = nullptr;
};
int extract_frames(const extract_args &a, const avi_movie &m);

#endif
