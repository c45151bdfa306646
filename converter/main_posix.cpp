// The converter's entry point on POSIX systems.
#include "stilvar.h"

int main(int argc, char **argv)
{
    return stilvar_main(argc, argv);
}
