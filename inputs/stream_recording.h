// The live recording loop: the JPEG images of a byte stream, split as they
// come and handed to a sink in order, each at the frame of its arrival with
// --clock. The sink (a front end's movie) opens, adds and counts.
#ifndef INPUTS_STREAM_RECORDING_H
#define INPUTS_STREAM_RECORDING_H

#include <cstddef>
#include <cstdint>

#include "input_report.h"
#include "jpeg_stream.h"

struct image_sink {
    virtual ~image_sink() = default;
    // The first image, before it is added: false ends the recording, the
    // sink having said why.
    virtual bool begin(const unsigned char *data, size_t size, const char *name) = 0;
    // Adds an image, or an empty frame (null, 0), and counts it; false once
    // the writing has failed (the sink says why when it closes).
    virtual bool add(const void *data, int32_t size) = 0;
    // The frames added, empty ones included. With clock a sink may add
    // empty frames of its own (for frame times already past); the loop
    // goes on after them.
    virtual int64_t added() const = 0;
    // The image that became frame `index`; bytes: the images' bytes so far.
    virtual void image_added(const char *, const unsigned char *, size_t, int64_t /*index*/, int64_t /*bytes*/) {}
    // Every turn of the loop: after each image or event, and at least every
    // quarter second while the input is idle (a read that its source cut
    // short with EINTR, with no interrupt, is such a pause). False ends the
    // recording, the sink having said why.
    virtual bool tick() { return true; }
};

// Where the loop's images come from: the splitter over standard input, or a
// camera (which goes on over its drops).
struct image_source {
    virtual ~image_source() = default;
    // The next image or event, as the splitter gives them.
    virtual stream_item next() = 0;
    // Says why a read failed (the read_error event).
    virtual void say_read_error(input_report &report, int error);
    // What the lines call the input.
    virtual const char *name() const = 0;
};

// Standard input (or any byte stream) through its splitter.
struct split_source : image_source {
    jpeg_stream &stream;
    explicit split_source(jpeg_stream &stream) : stream(stream) {}
    stream_item next() override { return stream.next(); }
    const char *name() const override { return "standard input"; }
};

struct recording_settings {
    int rate;
    bool clock = false;         // each image at the frame nearest its arrival
    int64_t frames = INT64_MAX; // the recording ends after this many frames
};

struct recording_result {
    int status = 0;      // 1: a failure, said (or for the sink to say)
    bool begun = false;  // the sink took a first image
    int64_t empty = 0;   // --clock: frame times that no image reached
    int64_t dropped = 0; //   and images whose frame time was taken
};

// Records the images of input until it ends, an interrupt (its splitter
// tells), a failure or the count of frames. With clock each image is placed
// at the frame of its arrival, counted from the first image: a frame time
// that no image reached is an empty frame, and an image whose frame time is
// taken already is dropped. The stream's problems go to report.
recording_result record_images(image_source &input, const recording_settings &settings, image_sink &sink,
                               input_report &report);
recording_result record_images(jpeg_stream &input, const recording_settings &settings, image_sink &sink,
                               input_report &report);

#endif
