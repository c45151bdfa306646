// Lines as the front ends show them.
#include "shown_text.h"

#include <cstdio>
#include <cstring>

// Walks a printf format by hand so that string arguments can go through shown_name while numbers
// still go to snprintf. Each conversion is cut out as a small format of its own and used with one
// value taken from args. Arguments are taken strictly in order, so each must have the type that
// its conversion and length letters announce, or the later ones are misread.
std::string shown_text(const char *format, va_list args)
{
    std::string line;
    // Holds one formatted number; snprintf cuts a longer one at 511 characters and still ends it
    // with a zero.
    char piece[512];
    for (const char *p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            line += *p;
            continue;
        }
        const char *start = p++;
        if (*p == '%') {
            line += '%';
            continue;
        }
        int star = -1; // a width given as an argument
        while (std::strchr("-+ #0", *p) != nullptr && *p != '\0')
            ++p;
        if (*p == '*') {
            // The width comes before the value in the argument list, so it has to be taken first.
            // It is handed to snprintf again with the value, because spec still contains the *.
            star = va_arg(args, int);
            ++p;
        }
        while ((*p >= '0' && *p <= '9') || *p == '.')
            ++p;
        int longs = 0;
        for (; *p == 'l'; ++p)
            ++longs;
        const bool size = *p == 'z';
        if (size)
            ++p;
        // The + 1 takes in the type letter, so spec is a complete format such as %5lld.
        std::string spec(start, size_t(p - start) + 1);
        switch (*p) {
        case 's':
            // continue skips the append of piece below, which would add the previous number again.
            line += shown_name(va_arg(args, const char *));
            continue;
        case 'd':
        case 'i':
            if (longs >= 2)
                std::snprintf(piece, sizeof piece, spec.c_str(), va_arg(args, long long));
            else if (longs == 1)
                std::snprintf(piece, sizeof piece, spec.c_str(), va_arg(args, long));
            else if (star >= 0)
                std::snprintf(piece, sizeof piece, spec.c_str(), star, va_arg(args, int));
            else
                std::snprintf(piece, sizeof piece, spec.c_str(), va_arg(args, int));
            break;
        case 'u':
        case 'x':
        case 'X':
            if (size)
                std::snprintf(piece, sizeof piece, spec.c_str(), va_arg(args, size_t));
            else if (longs >= 2)
                std::snprintf(piece, sizeof piece, spec.c_str(), va_arg(args, unsigned long long));
            else
                std::snprintf(piece, sizeof piece, spec.c_str(), va_arg(args, unsigned));
            break;
        case 'f':
            std::snprintf(piece, sizeof piece, spec.c_str(), va_arg(args, double));
            break;
        default: // no other conversion is written in the messages
            line += spec;
            continue;
        }
        line += piece;
    }
    return line;
}
