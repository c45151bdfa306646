// The movie a run writes.
#include "movie.h"

#include <cerrno>
#include <cstdio>

#include "interrupt.h"
#include "messages.h"
#include "pattern.h"
#include "report.h"

bool output_is_a_frame(const char *output, const frame_sequence &frames, int64_t count, bool listed_only)
{
    file_id out;
    if (!any_file_id(output, &out))
        return false;
    // A listing numbers its files in the folder's volume: one look-up of the
    // folder instead of one a frame.
    file_id folder;
    const bool numbered = frames.form == frame_sequence::kind::numbered && frames.listed &&
                          any_file_id(folder_of(frames.pattern.text.c_str()).c_str(), &folder);
    char name[NAME_BUFFER_SIZE];
    for (int64_t i = 0; i < count; ++i) {
        const frame_sequence::listed_number *entry = numbered ? frames.listed_entry(i) : nullptr;
        if (entry != nullptr && entry->type == entry_type::regular && entry->index != 0) {
            if (folder.volume == out.volume && entry->index == out.index)
                return true;
            continue;
        }
        if (listed_only && (entry == nullptr || entry->type != entry_type::unknown))
            continue;
        file_id in;
        if (frames.name(i, name) && any_file_id(name, &in) && same_file(in, out))
            return true;
    }
    return false;
}

bool check_frames_at_open(const char *output)
{
    // Only an old movie: any other file that is a frame is found here, before
    // the check that keeps a file that is no movie says otherwise.
    if (look_at_output(output) != existing_output::avi)
        return false;
    old_output old;
    output_state state = hold_old_output(output, &old);
    release_old_output(&old);
    return state == output_state::held;
}

bool output_is_stdout(const char *output)
{
    file_id out, std_out;
    return any_file_id(output, &out) && stdout_file_id(&std_out) && same_file(out, std_out);
}

bool output_is_stdin(const char *output)
{
    file_id out, std_in;
    return any_file_id(output, &out) && stdin_file_id(&std_in) && same_file(out, std_in);
}

int check_existing_output(const options &opt, const char *output)
{
    existing_output existing = look_at_output(output);
    // Tested before --force, so --no-overwrite wins when both are given, even over an existing
    // AVI.
    if (opt.no_overwrite && existing != existing_output::none) {
        say("%s exists; --no-overwrite keeps it\n", output);
        return 1;
    }
    if (!opt.force && existing == existing_output::other) {
        say("%s exists and is not an AVI movie; use --force to replace it\n", output);
        return 1;
    }
    return 0;
}

namespace {

// The hidden name beside output that a new movie is written under.
std::string partial_name(const char *output)
{
    const std::string path(output);
#ifdef _WIN32
    const size_t slash = path.find_last_of("/\\");
#else
    const size_t slash = path.rfind('/');
#endif
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(0, base) + "." + path.substr(base) + ".partial";
}

} // namespace

bool movie::open()
{
    note("Video width=%d height=%d\n", int(width), int(height));
    const output_state state = hold_old_output(output, &old);
    if (state == output_state::busy) {
        say_line("Couldn't open AVI for writing");
        print_reason(output, EBUSY);
        return false;
    }
    if (state == output_state::held && beside) {
        const int64_t free = free_space(output);
        const bool room = free < 0 || free >= old.size;
        if (room) {
            partial = partial_name(output);
            writer = rivl_open(partial.c_str(), width, height, "MJPG", rate, nullptr);
            if (writer != nullptr) {
                found = any_file_id(partial.c_str(), &written);
                return true;
            }
            partial.clear(); // no file can be made beside it: the old one is written in place
        }
        // The frames that the check left to their open are checked before the
        // old file is touched.
        if (frames != nullptr && output_is_a_frame(output, *frames, frame_count)) {
            release_old_output(&old);
            say_line("Output file is one of the input frames");
            return false;
        }
        if (!room) {
            say("%s: its disk has no room for a new movie beside it; the old one is removed first\n", output);
            remove_file(output);
        }
    } else if (state == output_state::held) {
        remove_file(output); // a recording: a new file in place of the old one
    }
    release_old_output(&old); // the writer takes the lock on the file it opens
    writer = rivl_open(output, width, height, "MJPG", rate, nullptr);
    if (writer == nullptr) {
        int reason = errno;
        say_line("Couldn't open AVI for writing");
        print_reason(output, reason);
        return false;
    }
    found = any_file_id(output, &written);
    return true;
}

bool movie::add(const void *data, int32_t size)
{
    errno = 0;
    rivl_add_frame(writer, data, size);
    write_error = errno;
    if (write_error != 0)
        return false;
    ++added;
    return true;
}

int movie::close(int status, const std::string &more, bool interrupt_ends_process)
{
    const char *written_name = partial.empty() ? output : partial.c_str();
    errno = 0;
    const int closing = rivl_close(writer);
    const int close_reason = errno;
    if (closed)
        closed();
    if (closing != 0) {
        say_line("Error writing AVI file");
        if (close_reason != 0)
            print_reason(written_name, close_reason);
        status = 1;
    } else {
        file_id now;
        if (!found || !any_file_id(written_name, &now) || !same_file(now, written)) {
            say_line("Error writing AVI file");
            say("%s: removed or renamed while it was written\n", written_name);
            status = 1;
        }
    }
    if (!partial.empty() && status == 0) {
        if (int reason = replace_output(partial.c_str(), output, &old); reason != 0) {
            say_line("Error writing AVI file");
            print_reason(output, reason);
            status = 1;
        }
    }
    if (!partial.empty() && status != 0) {
        remove_file(partial.c_str());
        release_old_output(&old);
        say("%s: kept as it was\n", output);
    }
    if (interrupted() && interrupt_ends_process) {
        if (partial.empty() || status == 0) // else the old movie was kept
            say("Interrupted: %s holds the first %lld frames\n", output, (long long)added);
        std::fflush(stdout);
        end_by_interrupt();
    }
    if (status == 0)
        say("Wrote %lld frames of %dx%d at %d frames per second (%.2f seconds) to %s%s\n", (long long)added, int(width),
            int(height), rate, double(added) / rate, output, more.c_str());
    return status;
}
