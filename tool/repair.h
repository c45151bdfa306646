// The tool's commands over a movie read by the movie reader: the texts that
// describe it, the repair into a new file or in place, and the extract.
#ifndef RIVLET_REPAIR_H
#define RIVLET_REPAIR_H

#include <cstdint>
#include <string>
#include <vector>

#include "movie_file.h"
#include "movie_reader.h"
#include "takeup.h"

// A frame rate as a fraction: rate / scale frames per second.
struct rate_value {
    uint32_t rate;
    uint32_t scale;
};
// A whole number, P/Q or a decimal (12.5 is 25/2; 23.976, 29.97, 59.94 and
// 119.88 are the NTSC rates 24000/1001 ... 120000/1001); false otherwise.
bool parse_rate(const char *text, rate_value *out);

// "video MJPG 320x240, 10/1 frames per second, 50 frames, 5 seconds, ..."
std::string describe_stream(const movie &m, int stream);
// What the reader passed over, one text each.
std::vector<std::string> reader_notes(const movie &m);
std::string index_text(const movie &m);
// Seconds as the tool prints them: "180", "180.18".
std::string seconds_text(double seconds);

// PCM that the writer takes again.
bool writable_pcm(const movie_stream &s);

// Whether the movie's structure needs no repair (its frames aside).
bool structure_whole(const movie &m);
// "Kept 5400 of 5401 frames (the last one is torn), 180 seconds; the index
// was missing": what a repair kept and why.
std::string kept_line(const movie &m, int64_t kept, int64_t not_whole, rate_value rate);

// Repairs broken into a new movie at fixed; given: the RATE argument, 0/0
// when there is none. The status to end with; what it has to say, line by
// line, is appended to out.
int repair_into(const char *broken, const movie &m, const char *fixed, rate_value given, std::string *out);
// The chunks of a movie that a take-up keeps: places in m->chunks.
struct kept_chunks {
    const movie *m;
    std::vector<uint32_t> places;
};
// The movie as the writer takes it up, with those chunks kept (at least
// one) and those given up; kept is referred to until the take-up is done.
takeup_movie takeup_of(const movie &m, movie_file &in, const kept_chunks &kept,
                       std::vector<takeup_movie::junk> given_up);

// Takes up a whole movie (as structure_whole says) to append chunks past
// its last RIFF. Null with *error set on failure.
takeup_writer *take_up_to_append(const char *path, const movie &m, int *error);

// Reads the movie or says why it cannot; false then.
bool open_movie(const char *path, movie *m);
// A Motion-JPEG movie; otherwise says what it is and returns false.
bool motion_jpeg(const char *path, const movie &m);

// Repairs the movie where it lies.
int repair_in_place(const char *broken, const movie &m);

struct extract_args {
    bool force = false;
    int start = 0;
    const char *movie_path = nullptr;
    const char *pattern = nullptr;
};
int extract_frames(const extract_args &a, const movie &m);

#endif
