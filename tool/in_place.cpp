// rivlet repair --in-place: the reader's repair where the movie lies, its
// report printed: what it kept is the result, why it could not a diagnostic.
#include <string>

#include "output.h"
#include "repair.h"

int repair_in_place(const char *broken, const avi_movie &m)
{
    std::string report;
    int status = repair_where_it_lies(broken, m, &report);
    if (status == 0)
        out_text(report);
    else
        warn_text(report);
    return status;
}
