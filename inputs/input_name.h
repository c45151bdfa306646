// One reading of an input name, for every front end: a name with a
// conversion is a numbered pattern; a name without one that is there is
// that file (or folder), glob characters and all; otherwise a glob, or a
// name that is missing.
#ifndef INPUTS_INPUT_NAME_H
#define INPUTS_INPUT_NAME_H

enum class input_form {
    pattern, // a numbered pattern
    file,    // one name without a conversion, as it is (which may be missing)
    movie,   // one file that begins as a RIFF AVI movie does (where movies are taken)
    glob,    // the files that match it
    folder,  // a folder's JPEG files
};

// How text reads as an input. movies: a file known by its header as a RIFF
// AVI movie is a movie, not a file.
input_form read_input_name(const char *text, bool movies);

// Whether the file begins with "RIFF" .... "AVI ".
bool is_avi_file(const char *path);

#endif
