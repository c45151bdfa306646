// The one map from Windows error codes to errno values.
#include "system_errors.h"

#include <windows.h>

#include <cerrno>

namespace rivlet::platform {

int errno_of(unsigned long error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_SHARING_VIOLATION:
        return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_OPERATION_ABORTED: // cancelled, by the console's handler say
        return EINTR;
    default:
        return EIO;
    }
}

} // namespace rivlet::platform
