// rivlet serve where it is not built: it says so.
#include <cstdio>

#include "serve.h"

int serve_command(int, char **)
{
#ifdef _WIN32
    std::fprintf(stderr, "rivlet: serve is not available on Windows\n");
#else
    std::fprintf(stderr, "rivlet: serve is not available: this rivlet was built without cpp-httplib\n");
#endif
    return 1;
}
