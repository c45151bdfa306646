// Windows entry points: the arguments arrive as UTF-16 and go on as UTF-8,
// so that any file name works, and the console shows UTF-8.
#ifndef STILVAR_UTF8_ARGUMENTS_H
#define STILVAR_UTF8_ARGUMENTS_H

#include <windows.h>

#include <string>
#include <vector>

// Calls main with the arguments in UTF-8.
inline int run_with_utf8_arguments(int argc, wchar_t **wargv, int (*main)(int, char **))
{
    SetConsoleOutputCP(CP_UTF8);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        int n = WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string arg(size_t(n > 0 ? n : 1), '\0');
        if (n > 0)
            WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, &arg[0], n, nullptr, nullptr);
        arg.resize(std::char_traits<char>::length(arg.c_str()));
        args.push_back(arg);
    }
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    return main(argc, argv.data());
}

#endif
