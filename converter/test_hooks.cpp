// The test build of the converter (stilvar_test, never installed): the
// released stilvar without this file reads no test setting. Before main, the
// environment may force one way of reading frames and change entries of the
// platform's system-call table (and of liburing's):
//   STILVAR_TEST_READ_PATH   warm, window, uring or refused (see read_path)
//   STILVAR_TEST_FREE_BYTES  the free space the output's disk reports
//   STILVAR_TEST_FAIL        a call that fails with EIO: rename
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "frame_files.h"
#include "frame_sys.h"
#include "syscalls.h"

namespace {

read_path read_path_named(const char *text)
{
    const char *names[] = {"warm", "window", "uring", "refused"};
    const read_path paths[] = {read_path::warm, read_path::window, read_path::uring, read_path::refused};
    for (int k = 0; text != nullptr && k < 4; ++k)
        if (std::strcmp(text, names[k]) == 0)
            return paths[k];
    return read_path::automatic;
}

#ifndef _WIN32
using rivlet::platform::sys;

unsigned long long free_bytes = 0;

int reported_free_space(const char *path, struct statvfs *st)
{
    if (rivlet::platform::sys_default.statvfs(path, st) != 0)
        return -1;
    st->f_frsize = 1;
    st->f_bsize = 1;
    st->f_bavail = fsblkcnt_t(free_bytes);
    st->f_bfree = fsblkcnt_t(free_bytes);
    return 0;
}

// io_uring refused, as a seccomp policy or a container refuses it.
int refused_uring(unsigned, void *, unsigned)
{
    return -EPERM;
}

int failed_rename(const char *, const char *)
{
    errno = EIO;
    return -1;
}

#endif

struct test_settings {
    test_settings()
    {
        forced_read_path = read_path_named(std::getenv("STILVAR_TEST_READ_PATH"));
#ifndef _WIN32
        if (forced_read_path == read_path::refused)
            uring_sys.queue_init = refused_uring;
        if (const char *free = std::getenv("STILVAR_TEST_FREE_BYTES")) {
            free_bytes = std::strtoull(free, nullptr, 10);
            sys.statvfs = reported_free_space;
        }
        if (const char *fail = std::getenv("STILVAR_TEST_FAIL")) {
            if (std::strcmp(fail, "rename") == 0)
                sys.rename = failed_rename;
        }
#endif
    }
};
const test_settings settings;

} // namespace
