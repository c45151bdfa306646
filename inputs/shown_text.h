// Lines as the front ends show them, every name in them shown as
// shown_name gives it (platform/shown_name.h).
#ifndef INPUTS_SHOWN_TEXT_H
#define INPUTS_SHOWN_TEXT_H

#include <cstdarg>
#include <string>

#include "shown_name.h"

using rivlet::platform::shown_name;

// format with its arguments as printf writes it, every %s argument as
// shown_name gives it (the conversions the lines use: s, d, i, u, x, X, f,
// with l, ll, z and a width given as *).
std::string shown_text(const char *format, va_list args);

#endif
