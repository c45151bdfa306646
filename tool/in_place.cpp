// The repair in place.
#include <cstdio>

#include "repair.h"

int repair_in_place(const char *broken, const movie &)
{
    std::printf("%s: the repair in place is not built yet; repair into a new file\n", broken);
    return 1;
}
