// A file-name pattern in the style of printf, taken apart once: the text
// around its one conversion and how the number is written there. Frame
// names are put together from the parts without printf where the
// conversion is a plain decimal one.
#ifndef INPUTS_PATTERN_H
#define INPUTS_PATTERN_H

#include <cstddef>
#include <string>

constexpr size_t NAME_BUFFER_SIZE = 1024;

struct pattern_parts {
    std::string text;  // the pattern as given
    bool valid = true; // "%%" and at most one integer conversion
    bool has_conversion = false;
    bool fits = true;   // the longest name it gives fits NAME_BUFFER_SIZE with its zero
    size_t begin = 0;   // the conversion: its '%' ...
    size_t end = 0;     //   ... and one past its type letter
    char type = 0;      // d, i, o, u, x or X
    bool plain = false; // %d, %i or %u with at most 0 padding and a width
    int width = 0;
    char pad = ' ';
    std::string head, tail; // the literal text around the conversion, "%%" read as "%"

    int base() const { return type == 'o' ? 8 : (type == 'x' || type == 'X') ? 16 : 10; }
    bool decimal() const { return type == 'd' || type == 'i' || type == 'u'; }
};

pattern_parts parse_pattern(const char *pattern);

// The literal text of a piece of a pattern, with "%%" read as "%".
std::string pattern_literal(const char *begin, const char *end);

// What a pattern holds, as the argument checks need it.
struct pattern_check {
    bool valid;
    bool has_conversion;
    bool fits;
};
pattern_check check_pattern(const char *pattern);

// Formats the name of frame n; false when it does not fit the buffer.
bool frame_name(char (&name)[NAME_BUFFER_SIZE], const pattern_parts &parts, int n);
bool frame_name(char (&name)[NAME_BUFFER_SIZE], const char *pattern, int n);

// The folder part of a path and the rest: the offset of its last separator
// (npos without one), the folder to read ("." for none), and the text to
// put before a name found there (empty for the current folder).
size_t last_separator(const char *path);
std::string folder_of(const char *path);
std::string prefix_of(const char *path);

#endif
