// rivlet serve where it is not built: it says so.
#include "output.h"
#include "serve.h"

int serve_command(const command_line &)
{
#ifdef _WIN32
    return fail("serve is not available on Windows\n");
#else
    return fail("serve is not available: this rivlet was built without cpp-httplib\n");
#endif
}
