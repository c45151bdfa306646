// Recording the JPEG images of standard input ("-" as the pattern).
#ifndef STILVAR_RECORD_H
#define STILVAR_RECORD_H

#include "options.h"
#include "stream_recording.h"

// Records the images of standard input, in the order they come. With
// --clock each image is placed at the frame of its arrival, counted from the
// first image: a frame time that no image reached is an empty frame, and an
// image whose frame time is taken already is dropped. Returns the status.
// A camera (an image source) is recorded in place of standard input.
int record_stream(const options &opt, const char *output, int rate, image_source *camera = nullptr);

#endif
