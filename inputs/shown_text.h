// Names and lines as the front ends show them: bytes below 0x20 and 0x7F
// as \xNN and (but on Windows, whose separator it is) a backslash as \\, so
// that a name can neither forge a line nor reach the terminal as a control
// sequence; UTF-8 as it is.
#ifndef INPUTS_SHOWN_TEXT_H
#define INPUTS_SHOWN_TEXT_H

#include <cstdarg>
#include <string>

std::string shown_name(const char *text);

// format with its arguments as printf writes it, every %s argument as
// shown_name gives it (the conversions the lines use: s, d, i, u, x, X, f,
// with l, ll, z and a width given as *).
std::string shown_text(const char *format, va_list args);

#endif
