// The capture times of frames (--time): their sources, each frame's time
// from the first source that gives one, and the frames put in the order
// they were taken (--sort time).
#ifndef INPUTS_CAPTURE_TIME_H
#define INPUTS_CAPTURE_TIME_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "frame_sequence.h"
#include "input_report.h"

enum class time_source { exif, file, name };

// The sources to try, in order (--time exif,file).
struct time_sources {
    time_source order[3];
    int count = 0;
};

// Reads "exif", "file" and "name" separated by commas, each at most once;
// false for anything else.
bool parse_time_sources(const char *text, time_sources *sources);

// The frame's time from the first source that gives one: exif from data (the
// frame's bytes, or its first bytes), file from the file's modification time,
// name from its name. Microseconds since 1970.
struct untimed_frames;
bool capture_time(const time_sources &sources, const char *name, const uint8_t *data, size_t size,
                  int64_t *microseconds, untimed_frames &lines);

// The same, reading the first bytes of the file where Exif is a source.
bool capture_time_of_file(const time_sources &sources, const char *name, int64_t *microseconds, untimed_frames &lines);
// Whether the sources read the frames' Exif blocks.
bool wants_exif(const time_sources &sources);
// The first bytes of a frame file (where its Exif block lies), up to the
// buffer's size: how many were read; 0 where it cannot be opened.
size_t read_frame_head(const char *name, std::vector<uint8_t> &buffer);

// Names the frames whose Exif block is damaged, and those that no source
// gave a time: at most ten lines each, then a count.
struct untimed_frames {
    input_report &report;
    explicit untimed_frames(input_report &r) : report(r) {}
    capped_lines damaged{"frames with a damaged Exif block"};
    capped_lines lines{"frames with no capture time"};
    void say(const char *name);
    void finish() const;
};

// Times for frames that have none: the time of the frame before plus step;
// frames before the first one with a time count back from it. All of them
// stay 0 where no frame has a time.
void fill_missing_times(std::vector<int64_t> &times, const std::vector<bool> &known, int64_t step);

// --sort time: reads every frame's time before the movie begins (naming
// those with none) and orders the frames by it, the order found breaking
// ties; held frames leave the run. times: the frames' times in the new order.
void sort_by_time(frame_sequence &frames, const time_sources &sources, int64_t step, untimed_frames &untimed,
                  std::vector<int64_t> *times);

#endif
