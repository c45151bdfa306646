// One reading of an input name.
#include "input_name.h"

#include <cstring>

#include "frame_files.h"
#include "input_glob.h"
#include "pattern.h"

// Settles what an input name is by tests in a fixed order, the first that holds deciding: the
// text's own conversion, then look-ups on disk, and last the file's first twelve bytes.
bool is_avi_file(const char *path)
{
    int fd = -1;
    int64_t size = 0;
    file_id id;
    if (open_frame(path, &fd, &size, &id) != open_result::opened)
        return false;
    unsigned char head[12];
    size_t got = 0;
    // A read may return fewer bytes than asked; a file that ends before twelve is no movie.
    while (got < sizeof head) {
        int64_t n = read_frame(fd, head + got, sizeof head - got);
        if (n <= 0)
            break;
        got += size_t(n);
    }
    close_frame(fd);
    return got == sizeof head && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "AVI ", 4) == 0;
}

input_form read_input_name(const char *text, bool movies)
{
    pattern_check check = check_pattern(text);
    if (check.valid && check.has_conversion)
        return input_form::pattern;
    file_id id;
    // An existing shot[1].jpg has an id, so it passes on to the tests below.
    if (check.valid && has_wildcards(text) && !any_file_id(text, &id))
        return input_form::glob;
    if (check.valid && is_folder(text))
        return input_form::folder;
    return movies && is_avi_file(text) ? input_form::movie : input_form::file;
}
