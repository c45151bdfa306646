// The rivlet tool's entry point on POSIX systems.
#include "rivlet_tool.h"

int main(int argc, char **argv)
{
    return rivlet_main(argc, argv);
}
