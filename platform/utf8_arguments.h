// Windows entry points: the arguments arrive as UTF-16 and go on as UTF-8,
// so that any file name works, and the console shows UTF-8.
#ifndef RIVLET_PLATFORM_UTF8_ARGUMENTS_H
#define RIVLET_PLATFORM_UTF8_ARGUMENTS_H

#include <windows.h>

#include <string>
#include <vector>

#include "wide_names.h"

// Calls main with the arguments in UTF-8.
inline int run_with_utf8_arguments(int argc, wchar_t **wargv, int (*main)(int, char **))
{
    SetConsoleOutputCP(CP_UTF8);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i)
        args.push_back(rivlet::platform::utf8_of(wargv[i]));
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    return main(argc, argv.data());
}

#endif
