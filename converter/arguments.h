// The command line as the checks settle it: the options, the output, the
// input and the frame rate.
#ifndef STILVAR_ARGUMENTS_H
#define STILVAR_ARGUMENTS_H

#include <string>

#include "options.h"
#include "pattern.h"

// The command line and its arguments, as checks settle them.
struct run_args {
    options opt;
    const char *output = nullptr;
    const char *pattern = nullptr; // null for a list
    int rate = 0;
    pattern_check check = {true, false, true};
    bool glob = false;
    bool folder = false; // a folder given as the input: its JPEG files
    bool stream = false; // "-": standard input, or a camera
    std::string url;     // a camera's URL (http:// or https://), its password kept here only
};

// Checks the options and the arguments, printing the banner on the way: -1
// when the run goes on, otherwise the status to end with.
int check_arguments(int argc, char **argv, run_args *a);

// A new output file whose name does not end in .avi gets a warning: the
// movie is an AVI file whatever its name.
void warn_of_output_name(const char *output);

#endif
