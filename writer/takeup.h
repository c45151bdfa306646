// For code built together with the writer (the rivlet tool): the settings
// that a movie read back needs on a new writer, and taking up an existing
// movie where it lies. Never installed, not exported by the shared library.
#ifndef RIVLET_TAKEUP_H
#define RIVLET_TAKEUP_H

#include <cstdint>

#include "rivlet.h"

// Sets the frame rate to exactly rate/scale frames per second (30000/1001
// stays so). Both at least 1, else a failure (EINVAL) as in rivl_add_frame.
void rivl_set_exact_rate(rivl_writer *writer, uint32_t rate, uint32_t scale);

#endif
