// The converter's file access on Windows: UTF-8 names opened as UTF-16, in
// binary mode, with 64-bit sizes; file identity from the volume serial number
// and the file index. Windows has no read-ahead hint to give here, so no frame
// is opened ahead.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frame_files.h"
#include "interrupt.h"
#include "system_errors.h"
#include "wide_names.h"

using rivlet::platform::wide_name;

namespace {

// Writes id and directory only on success. The changed_sec and changed_nsec fields take the high
// and low halves of the last-write time, not seconds and nanoseconds; that is enough for
// same_unchanged_file, which only compares them for equality, but they must not be read as a time.
bool id_of_handle(HANDLE h, file_id *id, bool *directory)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info))
        return false;
    *id = {info.dwVolumeSerialNumber, uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow,
           int64_t(info.ftLastWriteTime.dwHighDateTime), int64_t(info.ftLastWriteTime.dwLowDateTime)};
    *directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return true;
}

// The identity of what name holds, read without opening its data.
bool id_of_name(const char *name, file_id *id, bool *directory)
{
    wide_name wide(name);
    if (wide.text == nullptr)
        return false;
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder; without it any_file_id
    // would fail on one. A link is followed, since FILE_FLAG_OPEN_REPARSE_POINT is not given.
    HANDLE h = CreateFileW(wide.text, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    // The type is tested first because only a disk file has a volume and an index to compare; a
    // pipe or a device gives false. The handle is closed on both outcomes.
    bool ok = GetFileType(h) == FILE_TYPE_DISK && id_of_handle(h, id, directory);
    CloseHandle(h);
    return ok;
}

// A name that is not there ends a sequence; any other failure is an error.
open_result failure_of(int error)
{
    return error == ENOENT || error == ENOTDIR ? open_result::missing : open_result::failed;
}

} // namespace

lookup_result look_up_frame(const char *name)
{
    wide_name wide(name);
    if (wide.text == nullptr)
        return lookup_result::missing;
    // Mode 4 asks for read access. A refusal leaves its reason in errno: ENOENT ends the sequence,
    // while EACCES is reported as failed.
    if (_waccess(wide.text, 4) == 0)
        return lookup_result::found;
    return failure_of(errno) == open_result::missing ? lookup_result::missing : lookup_result::failed;
}

// The listing's type is ignored here, so each open looks the name up first. Only on opened does
// the caller own *fd; after another result it may be untouched, -1 or an already closed number.
// Binary mode keeps the runtime from changing line ends or stopping at a Ctrl-Z byte, so the bytes
// read agree with the size.
open_result open_frame(const char *name, int *fd, int64_t *size, file_id *id, entry_type)
{
    wide_name wide(name);
    struct _stat64 st;
    if (wide.text == nullptr)
        return open_result::missing;
    if (_wstat64(wide.text, &st) != 0)
        return failure_of(errno);
    if ((st.st_mode & _S_IFMT) != _S_IFREG)
        return open_result::not_regular;
    *fd = _wopen(wide.text, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (*fd < 0)
        return failure_of(errno);
    bool directory = false;
    // The name may have come to mean another file between the look-up and the open, so the kind is
    // checked again on the descriptor, and size and identity are taken from it. The handle from
    // _get_osfhandle still belongs to the descriptor: _close ends both.
    if (_fstat64(*fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG ||
        !id_of_handle(reinterpret_cast<HANDLE>(_get_osfhandle(*fd)), id, &directory)) {
        _close(*fd);
        return open_result::not_regular;
    }
    *size = int64_t(st.st_size);
    return open_result::opened;
}

bool regular_file_id(const char *name, file_id *id)
{
    bool directory = false;
    return id_of_name(name, id, &directory) && !directory;
}

bool any_file_id(const char *name, file_id *id)
{
    bool directory = false;
    return id_of_name(name, id, &directory);
}

// Gives an identity only when output is redirected to a disk file; a console or a pipe fails the
// type test. GetStdHandle gives null when the process has no such stream. The handle is the
// process's own and is not closed here.
bool stdout_file_id(file_id *id)
{
    HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    bool directory = false;
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_DISK &&
           id_of_handle(h, id, &directory);
}

bool stdin_file_id(file_id *id)
{
    HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
    bool directory = false;
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_DISK &&
           id_of_handle(h, id, &directory);
}

// _read accepts no count above INT_MAX, so a longer request is cut: asking for 3 GiB reads at most
// 2147483647 bytes. A short count is therefore not by itself the end of the file.
int64_t read_frame(int fd, unsigned char *buffer, size_t length)
{
    return _read(fd, buffer, unsigned(length < size_t(INT_MAX) ? length : size_t(INT_MAX)));
}

int64_t read_cached(int, unsigned char *, size_t, bool *cached)
{
    *cached = false;
    return 0;
}

void hint_will_read(int) {}

int64_t files_to_spare()
{
    return 0;
}

void close_frame(int fd)
{
    _close(fd);
}

unsigned usable_cores()
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? unsigned(info.dwNumberOfProcessors) : 1;
}

unsigned device_queue_depth(uint64_t)
{
    return 0;
}

// The descriptor is used up either way: fclose on the stream closes it, and a failure closes it
// here, so the caller must not close it again.
std::FILE *frame_stream(int fd)
{
    std::FILE *stream = _fdopen(fd, "rb");
    if (stream == nullptr)
        _close(fd);
    return stream;
}

bool read_folder(const char *folder, const std::function<void(const char *name, entry_type type)> &each)
{
    std::string pattern = std::string(folder) + "\\*";
    wide_name wide(pattern.c_str());
    if (wide.text == nullptr)
        return false;
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW(wide.text, &found);
    // The root of an empty drive lists not even ".", so "file not found" means a folder without
    // entries and counts as read. Other errors, such as a missing path, give false.
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    do {
        const std::string name = rivlet::platform::utf8_of(found.cFileName);
        if (name.empty() || name == "." || name == "..")
            continue;
        DWORD a = found.dwFileAttributes;
        // The reparse test comes first because a link to a folder carries both attributes and
        // would otherwise be reported as other instead of unknown.
        entry_type type = (a & FILE_ATTRIBUTE_REPARSE_POINT) ? entry_type::unknown
                          : (a & FILE_ATTRIBUTE_DIRECTORY)   ? entry_type::other
                                                             : entry_type::regular;
        each(name.c_str(), type);
    } while (FindNextFileW(h, &found));
    FindClose(h);
    return true;
}

// The listing gives no file numbers here.
bool read_folder_numbered(const char *folder,
                          const std::function<void(const char *name, entry_type type, uint64_t index)> &each)
{
    return read_folder(folder, [&](const char *name, entry_type type) { each(name, type, 0); });
}

// Fills old only when it returns held; mode, owner and group keep their defaults, as
// replace_output here does not use them. FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead
// of its target, so that the attribute check below can see it.
output_state hold_old_output(const char *name, old_output *old)
{
    wide_name wide(name);
    if (wide.text == nullptr)
        return output_state::in_place;
    // Read access shared with readers and with the rename over it, never with
    // a writer: that is the writer's lock.
    HANDLE h = CreateFileW(wide.text, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? output_state::absent
               : error == ERROR_SHARING_VIOLATION                             ? output_state::busy
                                                                              : output_state::in_place;
    }
    BY_HANDLE_FILE_INFORMATION info;
    // A file with a second link is written in place, because a rename over this name would leave
    // the other name with the old movie.
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) || info.nNumberOfLinks != 1 ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        CloseHandle(h);
        return output_state::in_place;
    }
    old->handle = reinterpret_cast<intptr_t>(h);
    old->size = int64_t(uint64_t(info.nFileSizeHigh) << 32 | info.nFileSizeLow);
    return output_state::held;
}

void release_old_output(old_output *old)
{
    // Compared with -1, the value of INVALID_HANDLE_VALUE, and reset afterwards, so a second
    // release does nothing.
    if (old->handle != -1)
        CloseHandle(reinterpret_cast<HANDLE>(old->handle));
    old->handle = -1;
}

int64_t free_space(const char *name)
{
    std::string folder(name);
    size_t slash = folder.find_last_of("/\\");
    // The separator is kept: "C:\movie.avi" gives "C:\", the root, whereas "C:" would mean the
    // current folder on that drive. A bare "movie.avi" gives ".".
    folder = slash == std::string::npos ? "." : folder.substr(0, slash + 1);
    wide_name wide(folder.c_str());
    ULARGE_INTEGER available;
    if (wide.text == nullptr || !GetDiskFreeSpaceExW(wide.text, &available, nullptr, nullptr))
        return -1;
    return int64_t(available.QuadPart);
}

// Both names are converted before the hold is released, so a name without a wide form leaves the
// hold as it was. Once the move is tried the hold is gone, even if the move fails.
int replace_output(const char *partial, const char *name, old_output *old)
{
    wide_name from(partial), to(name);
    if (from.text == nullptr || to.text == nullptr)
        return ENOENT;
    release_old_output(old); // the old file's handle would stand in the way
    if (!MoveFileExW(from.text, to.text, MOVEFILE_REPLACE_EXISTING))
        return rivlet::platform::errno_of(GetLastError());
    return 0;
}

bool remove_file(const char *name)
{
    wide_name wide(name);
    return wide.text != nullptr && _wunlink(wide.text) == 0;
}

existing_output look_at_output(const char *name)
{
    wide_name wide(name);
    struct _stat64 st;
    if (wide.text == nullptr || _wstat64(wide.text, &st) != 0)
        return existing_output::none;
    if ((st.st_mode & _S_IFMT) != _S_IFREG)
        return existing_output::not_read;
    if (st.st_size == 0)
        return existing_output::empty;
    int fd = _wopen(wide.text, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0)
        return existing_output::other;
    unsigned char head[12];
    int n = _read(fd, head, sizeof head);
    _close(fd);
    // The count is tested first, so a file shorter than 12 bytes is other and the unfilled part of
    // head is never compared. Bytes 4 to 7, the RIFF size, are not looked at.
    bool avi = n == 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "AVI ", 4) == 0;
    return avi ? existing_output::avi : existing_output::other;
}

bool stdin_is_terminal()
{
    return _isatty(_fileno(stdin)) != 0;
}

bool stderr_is_terminal()
{
    return _isatty(_fileno(stderr)) != 0;
}

bool stdout_shares_stderr_terminal()
{
    return _isatty(_fileno(stdout)) != 0; // one console per process
}

bool is_folder(const char *name)
{
    wide_name wide(name);
    struct _stat64 st;
    return wide.text != nullptr && _wstat64(wide.text, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFDIR;
}

bool is_folder_itself(const char *name)
{
    wide_name wide(name);
    // INVALID_FILE_ATTRIBUTES has all bits set, so it must be ruled out before single bits are
    // tested. The attributes are those of a link itself, not of its target.
    DWORD a = wide.text != nullptr ? GetFileAttributesW(wide.text) : INVALID_FILE_ATTRIBUTES;
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Ten ticks make a microsecond, and the constant is the span from 1601 to 1970: 116444736000000000
// ticks become 11644473600000000 microseconds, and so 0. Earlier times come out negative.
bool modification_time(const char *name, int64_t *microseconds)
{
    wide_name wide(name);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (wide.text == nullptr || !GetFileAttributesExW(wide.text, GetFileExInfoStandard, &data))
        return false;
    // 100-nanosecond ticks since 1601
    uint64_t ticks = (uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    *microseconds = int64_t(ticks / 10) - INT64_C(11644473600000000);
    return true;
}

bool names_are_case_sensitive()
{
    return false;
}

std::FILE *open_text(const char *name)
{
    wide_name wide(name);
    if (wide.text == nullptr) {
        // No system call has run to set errno, so it is set by hand to keep the promise of
        // open_text.
        errno = ENOENT;
        return nullptr;
    }
    return _wfopen(wide.text, L"r");
}

void prepare_standard_input()
{
    _setmode(_fileno(stdin), _O_BINARY);
}

int64_t read_standard_input(unsigned char *buffer, size_t length)
{
    if (interrupted()) {
        errno = EINTR;
        return -1;
    }
    DWORD got = 0;
    // ReadFile takes a 32-bit count. Uncapped, a length of 4 GiB would wrap to 0 and the empty
    // read would look like the end of the input.
    DWORD want = DWORD(length < size_t(1) << 30 ? length : size_t(1) << 30);
    // A successful read of 0 bytes is the end of a redirected file; a closed pipe reports its end
    // as an error instead, handled below.
    if (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, want, &got, nullptr))
        return int64_t(got);
    DWORD error = GetLastError();
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF)
        return 0;                              // the writer closed its end
    errno = rivlet::platform::errno_of(error); // EINTR: cancelled by the console handler
    return -1;
}

// The movie is written through a handle of its own, never a C descriptor, so
// closed standard streams cannot receive it.
void guard_standard_streams() {}

void survive_file_size_limit() {}
