// The rivlet tool's entry point on Windows, its arguments in UTF-8.
#include "rivlet_tool.h"
#include "utf8_arguments.h"

int wmain(int argc, wchar_t **wargv)
{
    return run_with_utf8_arguments(argc, wargv, rivlet_main);
}
