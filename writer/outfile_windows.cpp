// The output file's system calls on Windows: the path is UTF-8, opened as
// UTF-16; writes at an offset through OVERLAPPED; the share mode is the lock
// against a second writer.
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "outfile.h"
#include "system_errors.h"
#include "wide_names.h"

namespace rivlet::detail {

using platform::errno_of;
using platform::wide_name;

namespace {

HANDLE handle_of(const out_file &f)
{
    return reinterpret_cast<HANDLE>(f.fd);
}

// Opens path for writing so that others may read the file while it is
// written, never write it: that is the lock. INVALID_HANDLE_VALUE, with
// *reason the errno, when it cannot be; *error is the system's last error.
HANDLE open_locked(const char *path, DWORD disposition, DWORD *error, int *reason)
{
    wide_name wide(path);
    if (wide.text == nullptr) {
        *reason = ENOENT;
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = CreateFileW(wide.text, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    *error = GetLastError();
    if (h == INVALID_HANDLE_VALUE)
        *reason = *error == ERROR_SHARING_VIOLATION ? EBUSY : errno_of(*error);
    return h;
}

} // namespace

int out_open(out_file &f, const char *path, uint8_t *buffer, size_t capacity, int *latch)
{
    std::memset(&f, 0, sizeof f);
    f.latch = latch;
    f.fd = reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE);
    // The lock is taken as the file is opened, before it is emptied.
    DWORD error = 0;
    int reason = 0;
    HANDLE h = open_locked(path, OPEN_ALWAYS, &error, &reason);
    if (h == INVALID_HANDLE_VALUE)
        return reason;
    f.created = error != ERROR_ALREADY_EXISTS; // OPEN_ALWAYS says so when the file was there
    LARGE_INTEGER zero = {};
    if (GetFileType(h) == FILE_TYPE_DISK && (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(h))) {
        reason = errno_of(GetLastError());
        CloseHandle(h);
        return reason;
    }
    f.fd = reinterpret_cast<intptr_t>(h);
    f.buffer = buffer;
    f.capacity = capacity;
    return 0;
}

// Windows has no gathered write at an offset for ordinary files: the parts
// go out one after the other.
size_t system_write_at(out_file &f, int64_t offset, const out_part *parts, int count, size_t length, int *error)
{
    size_t done = 0;
    *error = 0;
    for (int i = 0; i < count && done < length; ++i) {
        const uint8_t *data = static_cast<const uint8_t *>(parts[i].data);
        size_t end = std::min(parts[i].length, length - done);
        for (size_t at = 0; at < end;) {
            OVERLAPPED where_at = {};
            uint64_t where = uint64_t(offset) + done;
            where_at.Offset = DWORD(where & 0xffffffffu);
            where_at.OffsetHigh = DWORD(where >> 32);
            DWORD part = DWORD(std::min<size_t>(end - at, size_t(1) << 30));
            DWORD wrote = 0;
            if (!WriteFile(handle_of(f), data + at, part, &wrote, &where_at) || wrote == 0) {
                *error = errno_of(GetLastError()); // EIO when it gives no reason
                return done;
            }
            at += wrote;
            done += wrote;
        }
    }
    return done;
}

int64_t system_read_at(intptr_t source, int64_t offset, void *data, size_t length, int *error)
{
    OVERLAPPED where_at = {};
    where_at.Offset = DWORD(uint64_t(offset) & 0xffffffffu);
    where_at.OffsetHigh = DWORD(uint64_t(offset) >> 32);
    DWORD got = 0;
    *error = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(source), data, DWORD(std::min<size_t>(length, size_t(1) << 30)), &got,
                  &where_at)) {
        DWORD code = GetLastError();
        if (code == ERROR_HANDLE_EOF)
            return 0;
        *error = errno_of(code);
        return -1;
    }
    return int64_t(got);
}

// On Windows the writer copies every byte itself.
int64_t system_share_range(out_file &, intptr_t, int64_t, int64_t, int64_t, int *error)
{
    *error = 0;
    return 0;
}

int system_truncate(out_file &f, int64_t size)
{
    LARGE_INTEGER where;
    where.QuadPart = size;
    if (SetFilePointerEx(handle_of(f), where, nullptr, FILE_BEGIN) && SetEndOfFile(handle_of(f)))
        return 0;
    return errno_of(GetLastError());
}

int out_disk_size(const out_file &f, int64_t *size)
{
    LARGE_INTEGER disk;
    if (GetFileType(handle_of(f)) != FILE_TYPE_DISK) {
        *size = -1;
        return 0;
    }
    if (!GetFileSizeEx(handle_of(f), &disk))
        return errno_of(GetLastError());
    *size = int64_t(disk.QuadPart);
    return 0;
}

int system_close(out_file &f)
{
    int error = handle_of(f) == INVALID_HANDLE_VALUE || CloseHandle(handle_of(f)) ? 0 : errno_of(GetLastError());
    f.fd = reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE);
    return error;
}

int out_remove(const out_file &f, const char *path)
{
    if (!f.created)
        return 0;
    wide_name wide(path);
    if (wide.text == nullptr)
        return ENOENT;
    return DeleteFileW(wide.text) ? 0 : errno_of(GetLastError());
}

int out_open_existing(out_file &f, const char *path, uint8_t *buffer, size_t capacity, int *latch)
{
    std::memset(&f, 0, sizeof f);
    f.latch = latch;
    f.fd = reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE);
    DWORD error = 0;
    int reason = 0;
    HANDLE h = open_locked(path, OPEN_EXISTING, &error, &reason);
    if (h == INVALID_HANDLE_VALUE)
        return reason;
    LARGE_INTEGER size = {};
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &size)) {
        CloseHandle(h);
        return EINVAL;
    }
    f.fd = reinterpret_cast<intptr_t>(h);
    f.written = size.QuadPart;
    f.buffer = buffer;
    f.capacity = capacity;
    return 0;
}

} // namespace rivlet::detail
