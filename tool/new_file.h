// A file the tool writes whole or not at all: written beside its name,
// under a hidden partial name, and put in place of the name (a file or a
// symbolic link, which is replaced, never written through) once it is
// whole; removed when it cannot be finished. The folders its name holds are
// made first, as mkdir -p makes them.
#ifndef RIVLET_NEW_FILE_H
#define RIVLET_NEW_FILE_H

#include <cstdio>
#include <string>

// Makes every folder of path before its last part that does not exist (mode
// 0777 less the umask). 0, or the errno of the first that cannot be made.
int make_folders_for(const char *path);

class new_file {
  public:
    new_file() = default;
    ~new_file();
    new_file(const new_file &) = delete;
    new_file &operator=(const new_file &) = delete;

    // Opens the partial file for name, its folders made first; null with
    // errno set when it cannot.
    std::FILE *open(const char *name);
    // Closes the partial file and puts it in place of the name. 0, or the
    // errno (the partial file is removed then).
    int finish();
    // Closes and removes the partial file (nothing when none is open).
    void abandon();

  private:
    std::FILE *file_ = nullptr;
    std::string name_, partial_;
};

#endif
