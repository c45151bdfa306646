// Recording a live stream: the JPEG images of standard input, in the order
// they come, through the recording loop into stilvar's movie.
#include "record.h"

#include <cstdio>
#include <string>
#include <vector>

#include "frame_files.h"
#include "interrupt.h"
#include "jpeg_stream.h"
#include "lossless_turn.h"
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
// the frame warnings and the progress line. With --rotate each image is
// turned before it is added, the first one's turned size the movie's; an
// image that cannot be turned exactly to it is left out with a line.
struct movie_sink : image_sink {
    movie &m;
    frame_warnings warnings{stilvar_report()};
    bool refused = false; // the first image, or the movie's open: said
    frame_turner turner;
    std::vector<unsigned char> turned;
    const unsigned char *added_data = nullptr; // the bytes of the image last added
    size_t added_size = 0;
    bool left_out = false; // the image last given could not be turned to the movie's size
    capped_lines not_turned{"images left out"};

    movie_sink(movie &m, const turn_setting &rotate) : m(m), turner(rotate) {}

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
        if (turner.setting.given) {
            int32_t w = 0, ht = 0;
            turn_result t = turner.apply(data, size, &turned, &w, &ht);
            if (t == turn_result::not_whole || t == turn_result::failed) {
                progress_end();
                if (t == turn_result::not_whole)
                    say("%s: %dx%d is not whole blocks for its turn, which would not be exact; --trim drops the "
                        "partial edge blocks\n",
                        name, int(h.width), int(h.height));
                else
                    say("Cannot turn %s: %s\n", name, turner.error.c_str());
                refused = true;
                return false;
            }
            m.width = w;
            m.height = ht;
        }
        refused = !m.open();
        return !refused;
    }
    bool add(const void *data, int32_t size) override
    {
        added_data = static_cast<const unsigned char *>(data);
        added_size = size_t(size);
        left_out = false;
        if (data != nullptr && turner.setting.given) {
            int32_t w = 0, h = 0;
            turn_result t = turner.apply(added_data, added_size, &turned, &w, &h);
            if (t == turn_result::not_whole || (t != turn_result::failed && (w != m.width || h != m.height))) {
                left_out = true; // said with its name, once the loop names it
                return true;
            }
            if (t == turn_result::turned) {
                added_data = turned.data();
                added_size = turned.size();
            }
        }
        return m.add(added_data, int32_t(added_size));
    }
    int64_t added() const override { return m.added; }
    void image_added(const char *name, const unsigned char *, size_t, int64_t index, int64_t bytes) override
    {
        if (left_out) {
            std::string line = name;
            line[0] = char(line[0] & ~0x20); // "Image N of the stream"
            if (not_turned.take())
                say("%s cannot be turned exactly to %dx%d; left out\n", line.c_str(), int(m.width), int(m.height));
            return;
        }
        warnings.check(name, added_data, added_size, m.width, m.height);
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
    movie_sink sink(m, opt.rotate);
    progress_begin(-1, rate);
    if (camera == nullptr && stdin_is_terminal())
        say_line("Reading JPEG images from the terminal; Ctrl-D ends");
    recording_result r = record_images(camera != nullptr ? *camera : standard_input, {rate, opt.clock, opt.frames},
                                       sink, stilvar_report());
    if (sink.refused)
        return 1;
    progress_end();
    sink.warnings.finish();
    sink.not_turned.finish(stilvar_report());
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
