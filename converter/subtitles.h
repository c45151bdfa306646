// The capture times as subtitles beside the movie (--subtitles): a SubRip
// file of the movie's name with .srt for .avi, a cue for each frame with a
// time, on the movie's timeline, so that players show the time and no pixel
// of the picture changes.
#ifndef STILVAR_SUBTITLES_H
#define STILVAR_SUBTITLES_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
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

// One cue of that text: its number (from 1), its span from frame start to
// frame end, and the capture time it shows.
std::string srt_cue(int64_t number, int64_t start, int64_t end, int rate, int64_t time);

// The capture time of a live image: its Exif time on the camera's clock
// (DateTimeOriginal with its fraction and offset where given), else
// arrived, the wall clock's time (microseconds since 1970, UTC) in the
// local zone.
int64_t live_capture_time(const unsigned char *data, size_t size, int64_t arrived);

// A recording's subtitles, written beside its movie as the frames come: a
// cue goes to the file once the next one (or the movie's end) ends it, and
// the file is flushed at each flush(), so that a recording killed keeps the
// cues of the frames before its last.
class subtitle_stream {
  public:
    ~subtitle_stream();
    // Starts the subtitles of a movie (a recording's, or a segment's).
    void begin(const std::string &movie);
    // The frame `frame` of the movie is an image taken at `time`.
    void cue(int64_t frame, int64_t time);
    void flush();
    // Ends the last cue at the movie's end (frames) and closes the file.
    // False where the file could not be written (said).
    bool finish(int64_t frames);
    // Says how many cues went to the file, once finish() has written them.
    void say_written() const;
    int rate = 1;

  private:
    bool write(const std::string &text);
    void fail(int reason); // says why, and writes no more
    std::string name_;
    std::FILE *file_ = nullptr;
    bool failed_ = false, pending_ = false;
    subtitle_cue last_{};
    int64_t written_ = 0;
};

// Writes the file beside the movie and says so; a movie without a cue gets
// none, and says that instead. False where it cannot be written (said).
bool write_subtitles(const char *movie, const std::vector<subtitle_cue> &cues, int rate, int64_t frames);

#endif
