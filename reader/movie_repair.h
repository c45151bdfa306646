// The repairs of a movie the reader read: into a new file through the
// writer, or in place through the writer's take-up. Each returns what it
// has to say as text, line by line; none prints.
#ifndef RIVLET_MOVIE_REPAIR_H
#define RIVLET_MOVIE_REPAIR_H

#include <cstdint>
#include <string>
#include <vector>

#include "exact_rate.h"
#include "movie_file.h"
#include "movie_reader.h"
#include "takeup.h"

namespace rivlet {

// Seconds as the repair says them: "180", "180.18".
std::string seconds_text(double seconds);

// PCM that the writer takes again.
bool writable_pcm(const movie_stream &s);

// Whether the movie's structure needs no repair (its frames aside): every
// size set, nothing damaged or torn, the index in agreement, the header's
// frame count true.
bool structure_whole(const avi_movie &m);
// Whether the main header's frame count is true: that of the first RIFF,
// or of every RIFF.
bool main_header_true(const avi_movie &m);
// "Kept 5400 of 5401 frames (the last one is torn), 180 seconds; the index
// was missing": what a repair kept and why.
std::string kept_line(const avi_movie &m, int64_t kept, int64_t not_whole, rate_value rate);

// Repairs broken into a new movie at fixed; given: the rate to use where
// the header gives none, 0/0 for none. The status to end with (0 done, or
// nothing to do; 1 refused or failed); what it has to say, line by line,
// is appended to out.
int repair_into(const char *broken, const avi_movie &m, const char *fixed, rate_value given, std::string *out);

// Repairs broken where it lies: the whole frames and the audio chunks stay
// where they are, given up frames become JUNK, the indexes, sizes and
// header's fields are written after them. Status and text as repair_into.
int repair_where_it_lies(const char *broken, const avi_movie &m, std::string *out);

// The chunks of a movie that a take-up keeps: places in m->chunks.
struct kept_chunks {
    const avi_movie *m;
    std::vector<uint32_t> places;
};
// The movie as the writer takes it up, with those chunks kept (at least
// one) and those given up; kept is referred to until the take-up is done.
detail::takeup_movie takeup_of(const avi_movie &m, movie_file &in, const kept_chunks &kept,
                               std::vector<detail::takeup_movie::junk> given_up);

// Takes up a whole movie (as structure_whole says) to append chunks past
// its last RIFF. Null with *error set on failure.
detail::takeup_writer *take_up_to_append(const char *path, const avi_movie &m, int *error);

// Whether a writer that rivl_open_append gave has room in its movie's
// header for the super indexes that bytes more of chunks (none longer than
// largest) need; a movie of another writer may hold none past 1 GiB.
bool append_room(rivl_writer *w, int64_t bytes, uint32_t largest);

} // namespace rivlet

// The front ends and the tests name these unqualified.
using rivlet::append_room;
using rivlet::kept_line;
using rivlet::repair_into;
using rivlet::repair_where_it_lies;
using rivlet::seconds_text;
using rivlet::structure_whole;
using rivlet::writable_pcm;

#endif
