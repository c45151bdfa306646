// Every input form joined into one list of frames, checked before the
// movie is begun.
#include "inputs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "frame_files.h"
#include "input_glob.h"
#include "input_list.h"
#include "input_pattern.h"
#include "jpeg_frame.h"
#include "movie_file.h"
#include "output.h"
#include "pattern.h"
#include "rivlet.h"
#include "shown_text.h"

namespace {

// The finders' lines are problems and hints: diagnostics, as rivlet prints them.
struct tool_input_report : input_report {
    // The format and its arguments become one finished string here, before warn_text gets it.
    void line(const char *format, va_list args) override { warn_text(shown_text(format, args)); }
};

} // namespace

// One object, built at the first call and shared by all callers; the reference stays valid until
// the program ends.
input_report &tool_report()
{
    static tool_input_report report;
    return report;
}

std::string summary_line(const input_summary &s)
{
    std::string frames = std::to_string(s.frames) + (s.frames == 1 ? " frame" : " frames");
    // A run of one file falls through to the form with a name, as collect_inputs stores the first
    // file's name: "a.jpg: 1 frame".
    if (s.files > 1)
        return std::to_string(s.files) + " files: " + frames;
    return s.name + ": " + frames;
}

namespace {

// Whether the walk had to pass over anything a closed movie does not hold.
bool damaged(const avi_movie &m)
{
    // Any one of these makes add_movie read and test each frame that has bytes, instead of relying
    // on the chunk list alone.
    return !structure_whole(m) || m.damaged_regions > 0 || m.torn_video > 0 || m.torn_audio > 0;
}

bool refused_as_output(const char *path, const char *output)
{
    if (!names_one_file(path, output))
        return false;
    warn("%s is also an input; the movie cannot be written over one of its inputs\n", output);
    return true;
}

// Appends one entry to set->frames for each video chunk kept, then the movie itself. A failure
// midway can leave frames whose source is not yet in set->movies, so a set must not be used after
// a status other than 0.
int add_movie(const char *path, const char *output, input_set *set)
{
    // Names found by a list, a glob or a folder come here without passing the test in
    // collect_inputs, so it is made here as well.
    if (refused_as_output(path, output))
        return 1;
    auto in = std::make_unique<input_movie>();
    in->path = path;
    int error = 0;
    std::string reason;
    switch (read_movie(path, &in->m, &error, &reason)) {
    case read_result::ok:
        break;
    case read_result::cannot_open:
        warn("Cannot open %s: %s\n", path, std::strerror(error));
        return 1;
    case read_result::not_avi:
        warn("%s is not an AVI movie: %s\n", path, reason.c_str());
        return 1;
    }
    const avi_movie &m = in->m;
    if (m.video < 0) {
        warn("%s has no video stream\n", path);
        return 1;
    }
    std::string codec = video_codec(m); // its control bytes already shown as \xNN
    if (codec != "MJPG") {
        warn_text(shown_name(path) + " is " + codec +
                  " video, not Motion-JPEG (MJPG); only Motion-JPEG movies are joined\n");
        return 1;
    }
    const movie_stream &v = m.streams[size_t(m.video)];
    // A rate of 0 means that no movie has given one yet. A movie with a zero rate or scale is
    // passed over: after 0/1, a second movie of 25/1 supplies both the rate and the path.
    if (set->first_movie_rate.rate == 0 && v.rate > 0 && v.scale > 0) {
        set->first_movie_rate = {v.rate, v.scale};
        set->first_movie_path = path;
    }
    // The index this movie gets when it is pushed at the end; nothing else may be added to
    // set->movies before that.
    int32_t source = int32_t(set->movies.size());
    // A damaged movie's frames are those a repair keeps: the chunks that
    // hold a whole JPEG image (or none, a held frame).
    bool check = damaged(m);
    movie_file file;
    chunk_reader frames(file);
    if (check) {
        if (int error = file.open(path)) {
            warn("Cannot open %s: %s\n", path, std::strerror(error));
            return 1;
        }
    }
    int64_t kept = 0, not_whole = 0;
    for (size_t i = 0; i < m.chunks.size(); ++i) {
        const movie_chunk &c = m.chunks[i];
        if (c.kind != chunk_kind::video || c.stream != m.video)
            continue;
        // An empty chunk is a held frame and is kept without a read.
        if (check && c.size > 0) {
            const uint8_t *data = frames.read(c.offset, c.size);
            if (data == nullptr) {
                warn("Cannot read %s: %s\n", path, std::strerror(errno));
                return 1;
            }
            if (whole_jpeg(data, c.size) == 0) {
                not_whole += 1;
                continue;
            }
        }
        // The place counts chunks of every kind, because frame_reader::read indexes m.chunks with
        // it. In a movie of audio, video, audio, video the frames have places 1 and 3.
        set->frames.push_back({source, true, int64_t(i)});
        kept += 1;
    }
    if (check)
        warn("%s is damaged; read as a repair reads it: %lld whole frames%s\n", path, (long long)kept,
             not_whole > 0 ? (", " + std::to_string(not_whole) + " that are no whole image left out").c_str() : "");
    // The set holds pointers, so a movie stays at its address while the vector grows.
    set->movies.push_back(std::move(in));
    return 0;
}

// Takes the sequence over. Its frames are numbered from 0 to count - 1 and refer to the index it
// is about to get, so count must be right before the call.
void add_run(frame_sequence &&frames, input_set *set)
{
    int32_t source = int32_t(set->sequences.size());
    for (int64_t i = 0; i < frames.count; ++i)
        set->frames.push_back({source, false, i});
    set->sequences.push_back(std::move(frames));
}

// The files of a list, a glob or a folder in their order: each movie among
// them stands for its frames, and the files between movies make a run.
int add_names(frame_sequence &found, const char *output, input_set *set)
{
    frame_sequence run;
    run.form = frame_sequence::kind::names;
    // Hands over the files gathered so far and starts afresh, as run has been moved from. An empty
    // run adds nothing, so two movies in a row leave no empty sequence between them.
    auto end_run = [&] {
        if (run.files.empty())
            return;
        run.count = int64_t(run.files.size());
        add_run(std::move(run), set);
        run = frame_sequence{};
        run.form = frame_sequence::kind::names;
    };
    for (std::string &name : found.files) {
        // Comes before is_avi_file, which has to look into the file: a read from a FIFO could wait
        // without end.
        if (is_other_file(name.c_str())) {
            warn("Cannot open jpeg %s\n", name.c_str());
            warn("%s: not a regular file\n", name.c_str());
            return 1;
        }
        if (!is_avi_file(name.c_str())) {
            run.files.push_back(std::move(name));
            continue;
        }
        // The files before the movie must be added first to keep the order. The names a.jpg,
        // b.jpg, c.avi, d.jpg give a run of two, the movie's frames and a run of one.
        end_run();
        if (int status = add_movie(name.c_str(), output, set))
            return status;
    }
    end_run();
    return 0;
}

// Lists, globs and folders yield names, which add_names sorts into movies and runs. A pattern or a
// single file name becomes one sequence and is added whole.
int add_sequence(const input_arg &arg, input_form form, const char *output, input_set *set)
{
    frame_sequence frames;
    int status = 0;
    if (arg.list || form == input_form::glob || form == input_form::folder) {
        status = arg.list ? frames_from_list(tool_report(), arg.text, &frames)
                          : frames_from_glob(tool_report(), arg.text, form == input_form::folder, sort_order::natural,
                                             output, &frames);
        return status != 0 ? status : add_names(frames, output, set);
    } else {
        pattern_check check = check_pattern(arg.text);
        if (!check.valid || !check.fits) {
            warn("Illegal filename pattern %s\n", arg.text);
            return 1;
        }
        const bool numbered = form == input_form::pattern; // else the one file of that name
        int start = first_number(tool_report(), arg.text, numbered, input_settings{});
        status =
            frames_from_pattern(tool_report(), arg.text, numbered, start, gap_mode::stop, DEFAULT_HOLD_BOUND, &frames);
        // Finding no frame is an error, told with the first name that was looked for, or the text
        // as given when no such name can be formed. ENOENT is named outright, as errno need not
        // hold a reason here.
        if (status == 0 && frames.count == 0) {
            char name[NAME_BUFFER_SIZE];
            if (!frame_name(name, frames.pattern, start))
                std::snprintf(name, sizeof name, "%s", arg.text);
            warn("Cannot open jpeg %s\n", name);
            warn("%s: %s\n", name, std::strerror(ENOENT));
            return 1;
        }
    }
    if (status != 0)
        return status;
    add_run(std::move(frames), set);
    return 0;
}

} // namespace

bool is_other_file(const char *name)
{
    // A name that any_file_id cannot identify gives false, so a missing file is left to the later
    // open, which reports the actual error. The id itself is not used.
    file_id id;
    return any_file_id(name, &id) && !regular_file_id(name, &id) && !is_folder(name);
}

// Inputs are taken in order and the first failure ends the work, with the set only partly filled.
int collect_inputs(const std::vector<input_arg> &args, const char *output, input_set *set)
{
    for (const input_arg &arg : args) {
        if (refused_as_output(arg.text, output))
            return 1;
        // A list may come through a pipe; a frame or a movie may not.
        if (!arg.list && is_other_file(arg.text)) {
            warn("Cannot open jpeg %s\n", arg.text);
            warn("%s: not a regular file\n", arg.text);
            return 1;
        }
        // The form given to a list is only a filler: add_sequence looks at arg.list first, and
        // one_file leaves lists out.
        const input_form form = arg.list ? input_form::file : read_input_name(arg.text, true);
        // Marks where this input's frames begin, for its count and for the loop that sets their
        // given index.
        const size_t before = set->frames.size();
        int status =
            form == input_form::movie ? add_movie(arg.text, output, set) : add_sequence(arg, form, output, set);
        if (status != 0)
            return status;
        // files named one by one, one after another, are one input
        const int64_t frames = int64_t(set->frames.size() - before);
        const bool one_file = !arg.list && form == input_form::file;
        // Only runs of named files have files above 0, so any other input ends a run. From a.jpg,
        // b.jpg, c.avi, d.jpg come three entries: two files, the movie, one file.
        if (one_file && !set->given.empty() && set->given.back().files > 0) {
            set->given.back().files += 1;
            set->given.back().frames += frames;
        } else {
            set->given.push_back({arg.text, one_file ? 1 : 0, frames});
        }
        // Done last, because only now is it settled whether the input joined the previous entry or
        // got its own.
        for (size_t i = before; i < set->frames.size(); ++i)
            set->frames[i].given = int32_t(set->given.size() - 1);
    }
    return 0;
}

movie_file *frame_reader::movie(int32_t source)
{
    // The file and its chunk reader are set together, so an open file means that chunks holds a
    // reader too. A failed open leaves both null, and a later call tries again.
    if (files[size_t(source)] == nullptr) {
        const std::string &path = set.movies[size_t(source)]->path;
        auto file = std::make_unique<movie_file>();
        if (int error = file->open(path.c_str())) {
            warn("Cannot open %s: %s\n", path.c_str(), std::strerror(error));
            return nullptr;
        }
        files[size_t(source)] = std::move(file);
        chunks[size_t(source)] = std::make_unique<chunk_reader>(*files[size_t(source)]);
    }
    return files[size_t(source)].get();
}

bool frame_reader::unchanged(int32_t source)
{
    movie_file *file = files[size_t(source)].get();
    const input_movie &in = *set.movies[size_t(source)];
    if (file == nullptr)
        return true;
    const rivlet::file_identity &was = in.m.identity, &is = file->identity();
    // A failing look_again counts as a change, as does any difference in size, device, inode or
    // modification time.
    return file->look_again() == 0 && file->size() == in.m.file_size && is.device == was.device &&
           is.inode == was.inode && is.mtime == was.mtime;
}

// A held frame is a success with null data and size 0, so callers must look at the size before the
// bytes. Movie bytes lie in that movie's chunk reader, file bytes in buffer.
bool frame_reader::read(const input_frame &f, const uint8_t **data, uint32_t *size, std::string *shown)
{
    if (f.from_movie) {
        input_movie &in = *set.movies[size_t(f.source)];
        const movie_chunk &c = in.m.chunks[size_t(f.place)];
        // Has to succeed before chunks is used below, since it creates the reader.
        if (movie(f.source) == nullptr)
            return false;
        *shown = std::to_string(f.place) + " of " + in.path;
        *size = c.size;
        *data = c.size == 0 ? nullptr : chunks[size_t(f.source)]->read(c.offset, c.size);
        // Null alone is no failure: an empty chunk gives it too.
        if (c.size > 0 && *data == nullptr) {
            warn("Cannot read %s: %s\n", in.path.c_str(), std::strerror(errno));
            return false;
        }
        return true;
    }
    const frame_sequence &s = set.sequences[size_t(f.source)];
    if (!s.name(f.place, name)) {
        *shown = "held";
        *size = 0;
        *data = nullptr;
        return true;
    }
    *shown = name;
    // Names made from a numbered pattern were not tested one by one while the inputs were
    // collected.
    if (is_other_file(name)) {
        warn("Cannot open jpeg %s\n", name);
        warn("%s: not a regular file\n", name);
        return false;
    }
    movie_file file;
    if (int error = file.open(name)) {
        warn("Cannot open jpeg %s\n", name);
        warn("%s: %s\n", name, std::strerror(error));
        return false;
    }
    // Tested before the buffer is resized, so an oversized file costs no memory.
    if (file.size() > RIVL_MAX_FRAME_SIZE) {
        warn("Frame %s is too large for one chunk\n", name);
        return false;
    }
    // The buffer is reused, which is why bytes from an earlier file end with this call. An empty
    // file skips the read and comes back with size 0.
    buffer.resize(size_t(file.size()));
    if (!buffer.empty() && !file.read_all(0, buffer.data(), buffer.size())) {
        warn("Cannot read %s: %s\n", name, std::strerror(errno != 0 ? errno : EIO));
        return false;
    }
    // A movie of another kind is no frame: said for what it is.
    if (const char *other = buffer.size() >= 12 ? other_container(buffer.data()) : nullptr) {
        warn("%s is not an AVI movie: it is %s\n", name, other);
        return false;
    }
    *data = buffer.data();
    *size = uint32_t(buffer.size());
    return true;
}
