// The capture times as subtitles beside the movie (--subtitles): a SubRip
// file of the movie's name with .srt for .avi, a cue for each frame with a
// time, on the movie's timeline, so that players show the time and no pixel
// of the picture changes.
#ifndef STILVAR_SUBTITLES_H
#define STILVAR_SUBTITLES_H

#include <cstdint>
#include <string>
#include <vector>

struct subtitle_cue {
    int64_t frame; // the movie's frame that shows it first
    int64_t time;  // the capture time on the camera's clock, microseconds since 1970
};

// s.avi gives s.srt (.AVI too); a name without .avi gets .srt added.
std::string subtitle_name(const std::string &movie);

// "2026-06-01 06:00:00", with ".250" where the time has a fraction of a
// second.
std::string capture_time_text(int64_t microseconds);

// The SubRip text: each cue from its frame's start to the next cue's, the
// last to the movie's end (frames, at rate frames a second); times to the
// nearest millisecond.
std::string srt_text(const std::vector<subtitle_cue> &cues, int rate, int64_t frames);

// Writes the file beside the movie and says so; a movie without a cue gets
// none, and says that instead. False where it cannot be written (said).
bool write_subtitles(const char *movie, const std::vector<subtitle_cue> &cues, int rate, int64_t frames);

#endif
