// stilvar: turns a sequence of JPEG files into a Motion-JPEG AVI movie.
// Every file becomes one frame, byte for byte.
#include "stilvar.h"

#include <algorithm>
#include <cstdio>

#include "arguments.h"
#include "convert.h"
#include "input_glob.h"
#include "input_list.h"
#include "input_pattern.h"
#include "interrupt.h"
#include "messages.h"
#include "movie.h"
#include "record.h"

namespace {

// The frames, found and checked before the movie is begun: 0, or the status
// to end with.
int find_frames(const run_args &a, frame_sequence *frames, int *start)
{
    if (a.opt.list != nullptr)
        return frames_from_list(a.opt.list, frames);
    if (a.glob)
        return frames_from_glob(a.pattern, a.opt.sort, a.output, frames);
    *start = first_number(a.pattern, a.check.has_conversion, a.opt);
    return frames_from_pattern(a.pattern, a.check.has_conversion, *start, a.opt.gaps, a.opt.hold_bound, frames);
}

} // namespace

int stilvar_main(int argc, char **argv)
{
    guard_standard_streams(); // before anything else is opened
    catch_interrupts();
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // progress reaches a pipe or a log as it happens
    run_args a;
    if (int status = check_arguments(argc, argv, &a); status >= 0)
        return status;
    if (a.stream) {
        if (output_is_stdin(a.output)) {
            say_line("Output file is the standard input");
            return 1;
        }
        return check_existing_output(a.opt, a.output) != 0 ? 1 : record_stream(a.opt, a.output, a.rate);
    }
    frame_sequence frames;
    int start = 0;
    if (int status = find_frames(a, &frames, &start); status != 0)
        return status;
    const int64_t count = std::min(frames.count, a.opt.frames);
    if (output_is_a_frame(a.output, frames, count)) {
        say_line("Output file is one of the input frames");
        return 1;
    }
    if (check_existing_output(a.opt, a.output) != 0)
        return 1;
    return convert_files(a, frames, count, start);
}
