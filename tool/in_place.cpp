// rivlet repair --in-place: the reader's repair where the movie lies, its
// report printed.
#include <cstdio>
#include <string>

#include "repair.h"

int repair_in_place(const char *broken, const avi_movie &m)
{
    std::string out;
    int status = repair_where_it_lies(broken, m, &out);
    std::fputs(out.c_str(), stdout);
    return status;
}
