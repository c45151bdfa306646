// Windows: the errno value that stands for a system error code
// (GetLastError), so that every caller reports a failure as on POSIX
// systems.
#ifndef RIVLET_PLATFORM_SYSTEM_ERRORS_H
#define RIVLET_PLATFORM_SYSTEM_ERRORS_H

#ifdef _WIN32
namespace rivlet::platform {

// EIO for a code with no closer errno.
int errno_of(unsigned long error);

} // namespace rivlet::platform
#endif

#endif
