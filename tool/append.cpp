// rivlet append: new frames after a movie's frames, where it lies. The
// writer takes the movie up (repaired in place first where it is cut
// short), appends the frames past its last RIFF and completes it with
// indexes for every frame; nothing of the old movie is copied.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame_files.h"
#include "input_glob.h"
#include "input_list.h"
#include "input_pattern.h"
#include "jpeg_header.h"
#include "pattern.h"
#include "repair.h"
#include "takeup.h"

namespace {

const char APPEND_USAGE[] = "Usage: rivlet append [--rate R] [--list FILE] MOVIE.avi [INPUT...]\n";

// The names of the frames of one input as stilvar takes it: a folder, a
// glob, a numbered pattern or one file. 0, or the status to end with.
int input_frames(const char *input, const char *movie_path, std::vector<std::string> *names)
{
    frame_sequence frames;
    int status = 0;
    if (is_folder(input)) {
        status = frames_from_glob(input, true, sort_order::natural, movie_path, &frames);
    } else if (has_wildcards(input)) {
        status = frames_from_glob(input, false, sort_order::natural, movie_path, &frames);
    } else if (check_pattern(input).has_conversion) {
        options opt;
        status = frames_from_pattern(input, true, first_number(input, true, opt), gap_mode::stop, 0, &frames);
    } else {
        names->push_back(input);
        return 0;
    }
    if (status != 0)
        return status;
    char name[NAME_BUFFER_SIZE];
    for (int64_t i = 0; i < frames.count; ++i)
        if (frames.name(i, name))
            names->push_back(name);
    return 0;
}

// The whole file, or false with errno set.
bool read_whole(const char *path, std::vector<uint8_t> *data)
{
    movie_file f;
    if (int error = f.open(path)) {
        errno = error;
        return false;
    }
    data->resize(size_t(f.size()));
    return f.read_all(0, data->data(), data->size());
}

constexpr int64_t CHUNK_BYTES = 8; // a chunk's code and size word

void say_no_room(const char *path)
{
    std::printf("The header of %s has no room for the super indexes past 1 GiB (another writer's); "
                "the movie is left as it was\n",
                path);
}

struct append_args {
    const char *rate = nullptr;
    const char *list = nullptr;
    const char *movie_path = nullptr;
    std::vector<const char *> inputs;
};

int append(const append_args &a)
{
    movie m;
    if (!open_movie(a.movie_path, &m) || !motion_jpeg(a.movie_path, m))
        return 1;
    const movie_stream &v = m.streams[size_t(m.video)];
    if (a.rate != nullptr && std::strcmp(a.rate, "same") != 0) {
        rate_value given{0, 0};
        if (!parse_rate(a.rate, &given) || given.scale == 0) {
            std::printf("Illegal value for the frame rate: %s\n", a.rate);
            return 1;
        }
        if (uint64_t(given.rate) * v.scale != uint64_t(v.rate) * given.scale) {
            std::printf("%s is at %u/%u frames per second; an append keeps that rate (--rate same)\n", a.movie_path,
                        v.rate, v.scale);
            return 1;
        }
    }

    // The new frames, every one a JPEG image, found before the movie is written.
    std::vector<std::string> names;
    if (a.list != nullptr) {
        frame_sequence frames;
        if (int status = frames_from_list(a.list, &frames))
            return status;
        char name[NAME_BUFFER_SIZE];
        for (int64_t i = 0; i < frames.count; ++i)
            if (frames.name(i, name))
                names.push_back(name);
    }
    for (const char *input : a.inputs)
        if (int status = input_frames(input, a.movie_path, &names))
            return status;
    if (names.empty()) {
        std::printf("No frames to append\n");
        return 1;
    }
    int64_t bytes = 0, largest = 0;
    std::vector<uint8_t> head(1024 * 1024); // room for the segments before a frame header (EXIF, thumbnails)
    for (const std::string &name : names) {
        if (same_file(name.c_str(), a.movie_path)) {
            std::printf("%s is the movie being appended to\n", name.c_str());
            return 1;
        }
        // Its size and its picture size, from its first bytes.
        movie_file f;
        if (int error = f.open(name.c_str())) {
            std::printf("Cannot open jpeg %s: %s\n", name.c_str(), std::strerror(error));
            return 1;
        }
        int64_t got = f.read_at(0, head.data(), head.size());
        jpeg_header h = got > 0 ? probe_jpeg(head.data(), size_t(got)) : jpeg_header{jpeg_kind::not_jpeg, 0, 0};
        if (h.kind != jpeg_kind::ok) {
            std::printf("%s is not a JPEG image; nothing was appended\n", name.c_str());
            return 1;
        }
        int64_t size = f.size();
        bytes += CHUNK_BYTES + size + (size & 1);
        largest = std::max(largest, size);
        if (h.width != v.width || h.height != std::abs(v.height))
            std::printf("%s is %dx%d, not the movie's %dx%d; it is appended as it is\n", name.c_str(), int(h.width),
                        int(h.height), int(v.width), int(std::abs(v.height)));
    }

    // A movie cut short is repaired in place first, then read again.
    if (!structure_whole(m)) {
        if (repair_in_place(a.movie_path, m) != 0)
            return 1;
        m = movie{};
        if (!open_movie(a.movie_path, &m) || !motion_jpeg(a.movie_path, m))
            return 1;
        if (!structure_whole(m)) {
            std::printf("%s could not be made whole; nothing was appended\n", a.movie_path);
            return 1;
        }
    }
    if (m.chunks.empty()) {
        std::printf("%s holds no frame to append to\n", a.movie_path);
        return 1;
    }
    int error = 0;
    takeup_writer *w = take_up_to_append(a.movie_path, m, &error);
    if (w == nullptr) {
        std::printf("Cannot append to %s: %s\n", a.movie_path, std::strerror(error));
        return 1;
    }
    if (rivl_takeup_check(w, bytes, uint32_t(std::min<int64_t>(largest, UINT32_MAX))) == takeup_result::no_room) {
        rivl_takeup_abandon(w);
        say_no_room(a.movie_path);
        return 1;
    }
    const char code[4] = {char('0' + m.video / 10), char('0' + m.video % 10), 'd', 'c'};
    std::vector<uint8_t> frame;
    int64_t added = 0;
    for (const std::string &name : names) {
        if (!read_whole(name.c_str(), &frame)) {
            std::printf("Cannot read %s: %s; the movie ends before it\n", name.c_str(), std::strerror(errno));
            break;
        }
        if (!rivl_takeup_add(w, code, frame.data(), uint32_t(frame.size())))
            break;
        added += 1;
    }
    switch (rivl_takeup_complete(w, &error)) {
    case takeup_result::done:
        break;
    case takeup_result::no_room:
        say_no_room(a.movie_path);
        return 1;
    case takeup_result::failed:
        std::printf("Cannot append to %s: %s\n", a.movie_path, std::strerror(error));
        return 1;
    }
    int64_t total = m.streams[size_t(m.video)].chunks + added; // m as read last
    std::printf("Appended %" PRId64 " frame%s to %s: %" PRId64 " frames\n", added, added == 1 ? "" : "s", a.movie_path,
                total);
    return added == int64_t(names.size()) ? 0 : 1;
}

} // namespace

int main_append(int argc, char **argv)
{
    append_args a;
    std::vector<const char *> rest;
    bool options_end = false;
    for (int i = 0; i < argc; ++i) {
        const char *arg = argv[i];
        bool option = !options_end && arg[0] == '-' && arg[1] == '-';
        if (option && arg[2] == '\0') {
            options_end = true;
        } else if (option && (std::strcmp(arg, "--rate") == 0 || std::strcmp(arg, "--list") == 0)) {
            if (i + 1 >= argc) {
                std::printf("%s needs a value\n", arg);
                std::fputs(APPEND_USAGE, stdout);
                return 1;
            }
            (arg[2] == 'r' ? a.rate : a.list) = argv[++i];
        } else if (option) {
            std::printf("Unknown option %s\n", arg);
            std::fputs(APPEND_USAGE, stdout);
            return 1;
        } else {
            rest.push_back(arg);
        }
    }
    if (rest.empty() || (rest.size() < 2 && a.list == nullptr)) {
        std::fputs(APPEND_USAGE, stdout);
        return 1;
    }
    a.movie_path = rest[0];
    a.inputs.assign(rest.begin() + 1, rest.end());
    return append(a);
}
