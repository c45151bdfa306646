// The movie a run writes.
#include "movie.h"

#include <cerrno>
#include <cstdio>

#include "interrupt.h"
#include "messages.h"
#include "report.h"

// Checks the output file before a run, then writes the movie through the rivl functions. The
// output_is functions compare file ids rather than names, so that another path to the same file is
// still recognised; an id that can't be had counts as no match. A movie is used as open(), add()
// for the frames, then close(), which settles the status and prints the closing line.
bool output_is_a_frame(const char *output, const frame_sequence &frames, int64_t count)
{
    file_id out;
    if (!any_file_id(output, &out))
        return false;
    char name[NAME_BUFFER_SIZE];
    for (int64_t i = 0; i < count; ++i) {
        file_id in;
        if (frames.name(i, name) && any_file_id(name, &in) && same_file(in, out))
            return true;
    }
    return false;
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

bool movie::open()
{
    note("Video width=%d height=%d\n", int(width), int(height));
    writer = rivl_open(output, width, height, "MJPG", rate, nullptr);
    if (writer == nullptr) {
        // Saved at once, as the output of say_line may change errno before print_reason uses it.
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
    // A failure is read from errno alone, so a value left by an earlier call would look like a
    // failed frame.
    errno = 0;
    rivl_add_frame(writer, data, size);
    write_error = errno;
    return write_error == 0;
}

int movie::close(int status, const std::string &more, bool interrupt_ends_process)
{
    errno = 0;
    if (rivl_close(writer) != 0) {
        int reason = errno;
        say_line("Error writing AVI file");
        if (reason != 0)
            print_reason(output, reason);
        status = 1;
    } else {
        file_id now;
        // Compares the id noted by open() with what the name leads to now: another file there, or
        // none, makes the status 1 even though the writer closed well.
        if (!found || !any_file_id(output, &now) || !same_file(now, written)) {
            say_line("Error writing AVI file");
            say("%s: removed or renamed while it was written\n", output);
            status = 1;
        }
    }
    if (interrupted() && interrupt_ends_process) {
        say("Interrupted: %s holds the first %lld frames\n", output, (long long)added);
        std::fflush(stdout);
        end_by_interrupt();
    }
    if (status == 0)
        say("Wrote %lld frames of %dx%d at %d frames per second (%.2f seconds) to %s%s\n", (long long)added, int(width),
            int(height), rate, double(added) / rate, output, more.c_str());
    return status;
}
