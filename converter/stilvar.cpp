// stilvar: turns a sequence of JPEG files into a Motion-JPEG AVI movie.
// Every file becomes one frame, byte for byte.
#include "stilvar.h"

#include <algorithm>
#include <cstdio>

#include "arguments.h"
#include "camera_stream.h"
#include "capture_time.h"
#include "convert.h"
#include "input_glob.h"
#include "input_list.h"
#include "input_pattern.h"
#include "interrupt.h"
#include "messages.h"
#include "movie.h"
#include "record.h"
#include "report.h"
#include "time_of_day.h"
#include "timeline.h"

namespace {

// The frames, found and checked before the movie is begun: 0, or the status
// to end with.
int find_frames(const run_args &a, frame_sequence *frames, int *start)
{
    input_report &report = stilvar_report();
    const input_settings settings = a.opt.inputs();
    if (a.opt.list != nullptr)
        return frames_from_list(report, a.opt.list, frames);
    if (a.glob || a.folder)
        return frames_from_glob(report, a.pattern, a.folder, settings.sort, a.output, frames);
    *start = first_number(report, a.pattern, a.check.has_conversion, settings);
    return frames_from_pattern(report, a.pattern, a.check.has_conversion, *start, settings.gaps, settings.hold_bound,
                               frames);
}

// --between or --at, --sort time, then --every: the frames of the run, with their times where
// they were read before the movie.
void arrange_frames(const run_args &a, frame_sequence *frames, untimed_frames &untimed, std::vector<int64_t> *times)
{
    if (a.opt.day_filters > 0)
        pick_by_time_of_day(*frames, a.opt.time, a.opt.day, stilvar_report());
    if (a.opt.sort == sort_order::time)
        sort_by_time(*frames, a.opt.time, timeline(a.rate, a.opt.speed > 0 ? a.opt.speed : 1).step(), untimed, times);
    if (a.opt.every > 1) {
        std::vector<int64_t> picks;
        for (int64_t i = 0; i < frames->count; i += a.opt.every)
            picks.push_back(i);
        if (!times->empty())
            for (size_t k = 0; k < picks.size(); ++k)
                (*times)[k] = (*times)[size_t(picks[k])];
        times->resize(times->empty() ? 0 : picks.size());
        frames->pick(std::move(picks));
    }
}

} // namespace

int stilvar_main(int argc, char **argv)
{
    const struct advice_at_end {
        ~advice_at_end() { print_advice(); } // after the run's own lines, whatever way it ends
    } at_end;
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
        if (check_existing_output(a.opt, a.output) != 0)
            return 1;
        warn_of_output_name(a.output);
        if (a.url.empty())
            return record_stream(a.opt, a.output, a.rate);
        camera_settings settings;
        settings.url = a.url;
        settings.netrc = a.opt.netrc;
        settings.cacert = a.opt.cacert;
        camera_source camera(settings, stilvar_report());
        if (!camera.open()) // before the movie is touched
            return 1;
        return record_stream(a.opt, a.output, a.rate, &camera);
    }
    frame_sequence frames;
    int start = 0;
    if (int status = find_frames(a, &frames, &start); status != 0)
        return status;
    untimed_frames untimed{stilvar_report()};
    std::vector<int64_t> times;
    arrange_frames(a, &frames, untimed, &times);
    if (a.opt.day_filters > 0 && frames.count == 0) {
        say("No frame was taken at the times %s gives\n",
            a.opt.day.form == day_filter::kind::at ? "--at" : "--between");
        return 1;
    }
    // on the timeline --frames counts the movie's frames, empty ones too
    const int64_t count = a.opt.speed > 0 ? frames.count : std::min(frames.count, a.opt.frames);
    if (output_is_a_frame(a.output, frames, count, check_frames_at_open(a.output))) {
        say_line("Output file is one of the input frames");
        return 1;
    }
    if (check_existing_output(a.opt, a.output) != 0)
        return 1;
    warn_of_output_name(a.output);
    return convert_files(a, frames, count, start, times, untimed);
}
