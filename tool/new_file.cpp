// Files written whole or not at all, and the folders for them.
#include "new_file.h"

#include <cerrno>

#ifdef _WIN32
#  include <fcntl.h>
#  include <io.h>
#  include <sys/stat.h>
#  include <windows.h>

#  include "wide_names.h"
using rivlet::platform::wide_name;
#else
#  include <fcntl.h>
#  include <sys/stat.h>
#  include <unistd.h>

#  include "syscalls.h"
using rivlet::platform::sys;
#endif

namespace {

#ifdef _WIN32
bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

int make_folder(const std::string &path)
{
    wide_name wide(path.c_str());
    if (wide.text == nullptr)
        return ENOENT;
    if (CreateDirectoryW(wide.text, nullptr) || GetLastError() == ERROR_ALREADY_EXISTS)
        return 0;
    DWORD attributes = GetFileAttributesW(wide.text);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? 0 : ENOENT;
}

std::FILE *open_new(const std::string &path)
{
    wide_name wide(path.c_str());
    if (wide.text == nullptr) {
        errno = ENOENT;
        return nullptr;
    }
    _wunlink(wide.text);
    int fd = _wopen(wide.text, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0)
        return nullptr;
    std::FILE *f = _fdopen(fd, "wb");
    if (f == nullptr)
        _close(fd);
    return f;
}

int put_in_place(const std::string &from, const std::string &to)
{
    wide_name a(from.c_str()), b(to.c_str());
    if (a.text == nullptr || b.text == nullptr)
        return ENOENT;
    return MoveFileExW(a.text, b.text, MOVEFILE_REPLACE_EXISTING) ? 0 : EACCES;
}

void remove_name(const std::string &path)
{
    wide_name wide(path.c_str());
    if (wide.text != nullptr)
        _wunlink(wide.text);
}
#else
bool is_separator(char c)
{
    return c == '/';
}

int make_folder(const std::string &path)
{
    if (::mkdir(path.c_str(), 0777) == 0)
        return 0;
    int error = errno;
    struct stat st;
    if (error == EEXIST && sys.fstatat(AT_FDCWD, path.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode))
        return 0;
    return error == EEXIST ? ENOTDIR : error;
}

std::FILE *open_new(const std::string &path)
{
    // A partial file of a run that was killed is ours to replace.
    sys.unlink(path.c_str());
    int fd = sys.open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    std::FILE *f = ::fdopen(fd, "wb");
    if (f == nullptr) {
        int error = errno;
        sys.close(fd);
        errno = error;
    }
    return f;
}

int put_in_place(const std::string &from, const std::string &to)
{
    return sys.rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void remove_name(const std::string &path)
{
    sys.unlink(path.c_str());
}
#endif

} // namespace

int make_folders_for(const char *path)
{
    std::string name = path;
    size_t last = name.size();
    while (last > 0 && !is_separator(name[last - 1]))
        --last;
    // Each folder from the first, skipping a leading separator and empty parts.
    for (size_t at = 1; at < last; ++at) {
        if (!is_separator(name[at]) || is_separator(name[at - 1]))
            continue;
        std::string folder = name.substr(0, at);
#ifdef _WIN32
        if (folder.size() == 2 && folder[1] == ':')
            continue; // a drive
#endif
        if (int error = make_folder(folder))
            return error;
    }
    return 0;
}

new_file::~new_file()
{
    abandon();
}

std::FILE *new_file::open(const char *name)
{
    abandon();
    if (int error = make_folders_for(name)) {
        errno = error;
        return nullptr;
    }
    name_ = name;
    size_t base = name_.size();
    while (base > 0 && !is_separator(name_[base - 1]))
        --base;
    partial_ = name_.substr(0, base) + "." + name_.substr(base) + ".partial";
    file_ = open_new(partial_);
    return file_;
}

int new_file::finish()
{
    if (file_ == nullptr)
        return EBADF;
    int error = std::fclose(file_) == 0 ? 0 : errno != 0 ? errno : EIO;
    file_ = nullptr;
    if (error == 0)
        error = put_in_place(partial_, name_);
    if (error != 0)
        remove_name(partial_);
    return error;
}

void new_file::abandon()
{
    if (file_ == nullptr)
        return;
    std::fclose(file_);
    file_ = nullptr;
    remove_name(partial_);
}
