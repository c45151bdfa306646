// rivlet make: a new movie from frames of every input form and from movies,
// cut to the frame, at an exact rate, with a WAV soundtrack.
#ifndef RIVLET_MAKE_H
#define RIVLET_MAKE_H

#include "option_reader.h"

// args: the arguments after "make", as read. Returns the status to end with.
int make_command(const command_line &args);

#endif
