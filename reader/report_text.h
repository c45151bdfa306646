// The lines a repair reports, formatted as printf would print them.
#ifndef RIVLET_REPORT_TEXT_H
#define RIVLET_REPORT_TEXT_H

#include <cstdio>
#include <string>

namespace rivlet::detail {

// Appends the formatted text to out.
template <typename... Args>
void append_text(std::string *out, const char *format, Args... args)
{
    int n = std::snprintf(nullptr, 0, format, args...);
    if (n <= 0)
        return;
    std::string line(size_t(n) + 1, '\0');
    std::snprintf(&line[0], line.size(), format, args...);
    line.resize(size_t(n));
    *out += line;
}

} // namespace rivlet::detail

#endif
