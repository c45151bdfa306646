// The live recording loop: images in the order they come, to a sink.
#include "stream_recording.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "interrupt.h"

// Records images from a source into a sink until the frame limit, the end of the input, an
// interrupt or a failure. Each turn of the loop takes one event from the source, gives a sink that
// has begun its tick, and then acts on the event. The sink is begun with the first image. With the
// clock on, arrival times choose the frame slot, so gaps are filled with empty frames and images
// that come too close together are dropped; otherwise images are added in order of arrival.
void image_source::say_read_error(input_report &report, int error)
{
    report.say("Cannot read %s\n", name());
    report.reason(name(), error);
}

recording_result record_images(jpeg_stream &input, const recording_settings &settings, image_sink &sink,
                               input_report &report)
{
    split_source source(input);
    return record_images(source, settings, sink, report);
}

recording_result record_images(image_source &input, const recording_settings &settings, image_sink &sink,
                               input_report &report)
{
    recording_result out;
    int64_t next_slot = 0, bytes = 0;
    std::chrono::steady_clock::time_point first_arrival;
    char name[64];
    // The limit is on what the sink has added, empty and held frames included, not on the images
    // received.
    for (bool more = true; more && sink.added() < settings.frames && !interrupted();) {
        stream_item it = input.next();
        // The tick comes before the event is handled and after every kind of event, a pause
        // included, but not before begin has succeeded.
        if (out.begun && !sink.tick()) {
            out.status = 1;
            break;
        }
        std::snprintf(name, sizeof name, "image %lld of the stream", (long long)it.number);
        switch (it.event) {
        case stream_event::image: {
            auto now = std::chrono::steady_clock::now();
            if (!out.begun) {
                if (!sink.begin(it.data, it.size, name)) {
                    // Returning before begun is set tells the caller that the sink was never
                    // begun.
                    out.status = 1;
                    return out;
                }
                out.begun = true;
                first_arrival = now;
            }
            if (settings.clock) {
                next_slot = std::max(next_slot, sink.added()); // held frames the sink added while idle
                double since = std::chrono::duration<double>(now - first_arrival).count();
                // At a rate of 30, an image 0.11 s after the first gives 3.3 and so slot 3. If
                // next_slot is 1, slots 1 and 2 get empty frames, the image goes into 3 and
                // next_slot ends at 4.
                int64_t slot = std::llround(since * settings.rate); // the nearest frame time
                if (slot < next_slot) {
                    ++out.dropped; // its frame time is taken
                    // Leaves the switch, not the loop: the recording goes on with the next event.
                    break;
                }
                bool failed = false;
                // A failed add breaks out before the increments, so empty counts only the frames
                // that were added.
                for (; next_slot < slot && sink.added() < settings.frames; ++next_slot, ++out.empty)
                    if (!sink.add(nullptr, 0)) {
                        failed = true;
                        break;
                    }
                if (failed) {
                    out.status = 1; // the closing says why
                    more = false;
                    break;
                }
                // The empty frames may have used up the limit. The image is then left out, without
                // counting as dropped, and the loop condition ends the recording.
                if (sink.added() >= settings.frames)
                    break;
                ++next_slot;
            }
            if (!sink.add(it.data, int32_t(it.size))) {
                out.status = 1;
                more = false;
                break;
            }
            bytes += int64_t(it.size);
            // added() already counts this image, so its index is one less; bytes is the total of
            // image data up to and including it.
            sink.image_added(name, it.data, it.size, sink.added() - 1, bytes);
            break;
        }
        case stream_event::dropped:
            report.say("Image %lld of the stream is incomplete; %lld bytes dropped\n", (long long)it.number,
                       (long long)it.size);
            break;
        case stream_event::incomplete_last:
            // Ends the recording but leaves status alone, unlike the read and size errors below:
            // what was added before still counts as a good result.
            report.say("The last image is incomplete; %lld bytes dropped\n", (long long)it.size);
            more = false;
            break;
        case stream_event::too_large:
        case stream_event::no_memory:
            say_too_large(report, name, it.event == stream_event::too_large, sink.added());
            out.status = 1;
            more = false;
            break;
        case stream_event::read_error:
            input.say_read_error(report, it.error);
            out.status = 1;
            more = false;
            break;
        case stream_event::interrupted: // an interrupt ends a recording as the end of the stream does
            more = !interrupted();      // else a pause of the input: the sink's turn came
            break;
        case stream_event::end:
            more = false;
            break;
        }
    }
    return out;
}
