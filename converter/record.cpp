// Recording a live stream: the JPEG images of standard input, in the order
// they come, through the recording loop into stilvar's movie.
#include "record.h"

#include <cstdio>
#include <string>

#include "frame_files.h"
#include "interrupt.h"
#include "jpeg_stream.h"
#include "messages.h"
#include "movie.h"
#include "read_ahead.h"
#include "report.h"
#include "stream_recording.h"

namespace {

int64_t read_input(void *, unsigned char *buffer, size_t length)
{
    return read_standard_input(buffer, length);
}

bool stop_reading(void *)
{
    return interrupted();
}

// The movie as the loop's sink: opened at the first image's size, with
// the frame warnings and the progress line.
struct movie_sink : image_sink {
    movie &m;
    frame_warnings warnings{stilvar_report()};
    bool refused = false; // the first image, or the movie's open: said

    explicit movie_sink(movie &m) : m(m) {}

    bool begin(const unsigned char *data, size_t size, const char *name) override
    {
        jpeg_header h = probe_jpeg(data, size);
        if (h.kind != jpeg_kind::ok || h.width == 0 || h.height == 0) {
            progress_end();
            say_line("Cannot find width/height of jpeg");
            if (h.kind == jpeg_kind::ok)
                say("%s: its frame header gives a size of %dx%d\n", name, int(h.width), int(h.height));
            else
                say("%s: %s\n", name, jpeg_failure(h.kind));
            refused = true;
            return false;
        }
        m.width = h.width;
        m.height = h.height;
        refused = !m.open();
        return !refused;
    }
    bool add(const void *data, int32_t size) override { return m.add(data, size); }
    int64_t added() const override { return m.added; }
    void image_added(const char *name, const unsigned char *data, size_t size, int64_t index, int64_t bytes) override
    {
        warnings.check(name, data, size, m.width, m.height);
        if (index % 1000 == 0)
            note_frames_so_far(index);
        progress_update(index + 1, bytes);
    }
};

} // namespace

int record_stream(const options &opt, const char *output, int rate, image_source *camera)
{
    if (camera == nullptr)
        prepare_standard_input();
    jpeg_stream input(read_input, nullptr, size_t(MAX_FRAME_SIZE), stop_reading);
    split_source standard_input(input);
    movie m{output, 0, 0, rate};
    movie_sink sink(m);
    progress_begin(-1, rate);
    if (camera == nullptr && stdin_is_terminal())
        say_line("Reading JPEG images from the terminal; Ctrl-D ends");
    recording_result r = record_images(camera != nullptr ? *camera : standard_input, {rate, opt.clock, opt.frames},
                                       sink, stilvar_report());
    if (sink.refused)
        return 1;
    progress_end();
    sink.warnings.finish();
    if (m.writer == nullptr) {
        if (interrupted() && !interrupted_by_ctrl_c())
            end_interrupted();
        if (r.status == 0)
            say_line(camera != nullptr ? "No image from the camera" : "No image in standard input");
        return 1;
    }
    std::string more;
    if (opt.clock)
        more = " (" + std::to_string(r.empty) + " empty frames, " + std::to_string(r.dropped) + " images dropped)";
    return m.close(r.status, more, !interrupted_by_ctrl_c());
}
