// rivlet check and rivlet info --json: what a movie is, for scripts.
#ifndef RIVLET_CHECK_H
#define RIVLET_CHECK_H

#include <string>

#include "movie_reader.h"

// rivlet info --json: the movie as one JSON object on one line, with its
// newline.
std::string info_json(const char *path, const avi_movie &m);

// What a repair would change in the movie, in words ("write the missing
// index, leave out the torn last frame"); "nothing" for a whole movie.
std::string repair_words(const avi_movie &m);

#endif
