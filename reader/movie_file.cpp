// Positioned reads of a movie: pread through the platform's table on POSIX
// systems, ReadFile at an offset on Windows.
#include "movie_file.h"

#include <algorithm>
#include <cerrno>
#include <string>

#ifdef _WIN32
#  include <windows.h>

#  include "system_errors.h"
#  include "wide_names.h"
#else
#  include <fcntl.h>
#  include <sys/stat.h>
#  include <unistd.h>

#  include "syscalls.h"
#endif

namespace rivlet {

#ifdef _WIN32

using rivlet::platform::errno_of;
using rivlet::platform::wide_name;

namespace {

// Opens, identifies and reads files by name on Windows and POSIX systems, with two buffered
// readers on top. A successful open sets the handle, size and identity; read_at then loops over
// the system's positioned reads, and peek and chunk_reader::read both refill their buffers through
// it. Each read carries its own offset, so the two share no file position. The first failed read
// stays in failure_, while the buffers merely come up short. The small functions at file level
// work on names alone and need no open movie.
bool file_id(const char *path, BY_HANDLE_FILE_INFORMATION *info)
{
    wide_name wide(path);
    if (wide.text == nullptr)
        return false;
    // Access 0 is enough to query a file's information, and FILE_FLAG_BACKUP_SEMANTICS lets a
    // folder be opened too.
    HANDLE h = CreateFileW(wide.text, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    bool ok = GetFileInformationByHandle(h, info) != 0;
    CloseHandle(h);
    return ok;
}

} // namespace

movie_file::~movie_file()
{
    if (fd_ != -1)
        CloseHandle(HANDLE(fd_));
}

int movie_file::open(const char *path)
{
    wide_name wide(path);
    if (wide.text == nullptr) // no valid UTF-8: refused, not read as another name
        return ENOENT;
    // Asked before CreateFileW, which without backup semantics refuses a folder with an error that
    // does not say it is one.
    DWORD attributes = GetFileAttributesW(wide.text);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return EISDIR;
    HANDLE h = CreateFileW(wide.text, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return errno_of(GetLastError());
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h, &size)) {
        // The error is taken before CloseHandle, which could replace it.
        int error = errno_of(GetLastError());
        CloseHandle(h);
        return error;
    }
    if (GetFileType(h) != FILE_TYPE_DISK) { // a pipe or a device would never end, or hang
        CloseHandle(h);
        not_regular_ = true;
        return EINVAL;
    }
    BY_HANDLE_FILE_INFORMATION info;
    // A failure here does not fail the open; identity_ then keeps the value it had.
    if (GetFileInformationByHandle(h, &info))
        identity_ = {info.dwVolumeSerialNumber, uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow,
                     int64_t(uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32 | info.ftLastWriteTime.dwLowDateTime)};
    fd_ = intptr_t(h);
    size_ = size.QuadPart;
    return 0;
}

int movie_file::look_again()
{
    LARGE_INTEGER size;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileSizeEx(HANDLE(fd_), &size) || !GetFileInformationByHandle(HANDLE(fd_), &info))
        return errno_of(GetLastError());
    size_ = size.QuadPart;
    identity_ = {info.dwVolumeSerialNumber, uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow,
                 int64_t(uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32 | info.ftLastWriteTime.dwLowDateTime)};
    return 0;
}

int64_t movie_file::read_at(int64_t offset, void *data, size_t length)
{
    size_t done = 0;
    while (done < length) {
        OVERLAPPED at = {};
        int64_t where = offset + int64_t(done);
        // The 64-bit offset is split in two: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
        at.Offset = DWORD(uint64_t(where) & 0xffffffffu);
        at.OffsetHigh = DWORD(uint64_t(where) >> 32);
        // ReadFile counts in a DWORD, so a longer request is read in pieces of at most 1 GiB.
        DWORD want = DWORD(std::min<size_t>(length - done, 1u << 30)), got = 0;
        if (!ReadFile(HANDLE(fd_), static_cast<uint8_t *>(data) + done, want, &got, &at)) {
            DWORD error = GetLastError();
            // With an OVERLAPPED offset, reading at the end of the file comes back as this error,
            // not as a count of 0. It ends the loop with what was read so far.
            if (error == ERROR_HANDLE_EOF)
                break;
            errno = errno_of(error);
            if (failure_ == 0)
                failure_ = errno;
            return -1;
        }
        if (got == 0)
            break;
        done += got;
    }
    return int64_t(done);
}

// File numbers are unique only within a volume, so the volume's serial number is compared as well.
bool names_one_file(const char *a, const char *b)
{
    BY_HANDLE_FILE_INFORMATION x, y;
    return file_id(a, &x) && file_id(b, &y) && x.dwVolumeSerialNumber == y.dwVolumeSerialNumber &&
           x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow;
}

bool name_exists(const char *path)
{
    wide_name wide(path);
    return wide.text != nullptr && GetFileAttributesW(wide.text) != INVALID_FILE_ATTRIBUTES;
}

std::FILE *open_for_writing(const char *path)
{
    wide_name wide(path);
    if (wide.text == nullptr) {
        errno = ENOENT;
        return nullptr;
    }
    return _wfopen(wide.text, L"wb");
}

#else
using rivlet::platform::sys;

movie_file::~movie_file()
{
    if (fd_ >= 0)
        sys.close(int(fd_));
}

int movie_file::open(const char *path)
{
    // Not blocking: a FIFO opened to be read would wait for a writer.
    int fd = sys.open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
    if (fd < 0)
        return errno;
    struct stat st;
    if (sys.fstat(fd, &st) != 0) {
        int error = errno;
        sys.close(fd);
        return error;
    }
    if (!S_ISREG(st.st_mode)) { // a FIFO or a device would never end, or hang
        sys.close(fd);
        // A folder leaves the flag false, as EISDIR already says what it is.
        not_regular_ = !S_ISDIR(st.st_mode);
        return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    }
    // Set only after every check has passed, so the refusals above close fd themselves and leave
    // nothing to the destructor.
    fd_ = fd;
    size_ = int64_t(st.st_size);
    identity_ = {uint64_t(st.st_dev), uint64_t(st.st_ino),
                 int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    return 0;
}

int movie_file::look_again()
{
    struct stat st;
    if (sys.fstat(int(fd_), &st) != 0)
        return errno;
    size_ = int64_t(st.st_size);
    identity_ = {uint64_t(st.st_dev), uint64_t(st.st_ino),
                 int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    return 0;
}

int64_t movie_file::read_at(int64_t offset, void *data, size_t length)
{
    size_t done = 0;
    while (done < length) {
        ssize_t n =
            sys.pread(int(fd_), static_cast<uint8_t *>(data) + done, length - done, off_t(offset + int64_t(done)));
        // A signal interrupted the call before any byte was read; the same piece is asked for
        // again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            if (failure_ == 0)
                failure_ = errno;
            return -1;
        }
        if (n == 0)
            break;
        done += size_t(n);
    }
    return int64_t(done);
}

bool names_one_file(const char *a, const char *b)
{
    struct stat x, y;
    // Flag 0 follows symbolic links, so a link and its target are one file.
    return sys.fstatat(AT_FDCWD, a, &x, 0) == 0 && sys.fstatat(AT_FDCWD, b, &y, 0) == 0 && x.st_dev == y.st_dev &&
           x.st_ino == y.st_ino;
}

bool name_exists(const char *path)
{
    struct stat st;
    // The link itself is looked at, so one whose target is gone still exists as a name.
    return sys.fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::FILE *open_for_writing(const char *path)
{
    return std::fopen(path, "wb");
}

#endif

bool movie_file::read_all(int64_t offset, void *data, size_t length)
{
    // A short count at the end of the file is false as well, without errno being set.
    return offset >= 0 && read_at(offset, data, length) == int64_t(length);
}

const uint8_t *movie_file::peek(int64_t offset, size_t length, size_t read_size)
{
    // The order matters: once offset is known to be at most size_, the subtraction cannot go
    // negative, and no sum can overflow.
    if (offset < 0 || length > WINDOW_SIZE || offset > size_ || int64_t(length) > size_ - offset)
        return nullptr;
    // With 4096 bytes held from 1000, the window ends at 5096: 8 bytes at 5000 are served, 12 at
    // 5090 refill it from 5090.
    if (offset >= window_offset_ && offset + int64_t(length) <= window_offset_ + int64_t(window_length_))
        return window_.data() + (offset - window_offset_);
    if (window_.empty())
        window_.resize(WINDOW_SIZE);
    size_t want = std::min(WINDOW_SIZE, std::max(length, read_size));
    int64_t n = read_at(offset, window_.data(), want);
    window_offset_ = offset;
    // A failed read leaves the window empty, since its old bytes may be overwritten.
    window_length_ = n < 0 ? 0 : size_t(n);
    if (window_length_ < length)
        return nullptr;
    return window_.data();
}

const uint8_t *chunk_reader::read(int64_t offset, uint32_t size)
{
    static const uint8_t nothing[1] = {0};
    // An empty chunk gets a pointer that is not null, as null means failure.
    if (size == 0)
        return nothing;
    if (offset >= block_offset_ && offset + int64_t(size) <= block_offset_ + int64_t(block_length_))
        return block_.data() + (offset - block_offset_);
    // Cleared so that a short read, which sets no errno, can be told from a failed one and becomes
    // EIO.
    errno = 0;
    // A chunk over 1 MiB goes to large_ and leaves the block as it is, still able to serve its
    // neighbours.
    if (size > BLOCK_SIZE / 2) {
        if (large_.size() < size)
            large_.resize(size);
        if (!file_.read_all(offset, large_.data(), size)) {
            errno = errno != 0 ? errno : EIO;
            return nullptr;
        }
        return large_.data();
    }
    if (block_.empty())
        block_.resize(BLOCK_SIZE);
    // A whole block is asked for even near the end of the file; a short count is an error only
    // when it does not cover this chunk.
    int64_t n = file_.read_at(offset, block_.data(), BLOCK_SIZE);
    block_offset_ = offset;
    block_length_ = n < 0 ? 0 : size_t(n);
    if (block_length_ < size) {
        errno = n < 0 ? errno : EIO;
        return nullptr;
    }
    return block_.data();
}

} // namespace rivlet
