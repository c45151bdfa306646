// A camera on the network as a recording's source: the Motion-JPEG stream
// of an http:// or https:// URL (multipart/x-mixed-replace or a plain body
// of images), through libcurl. Once the stream has begun, a drop (its end, a
// reset, an HTTP error, a silence) is one line, and the camera is asked
// again after 1, 2, 4 ... up to 30 s until it answers; an interrupt ends
// the waiting at once. Every line that shows the URL hides its password.
#ifndef INPUTS_CAMERA_STREAM_H
#define INPUTS_CAMERA_STREAM_H

#include <memory>
#include <string>

#include "input_report.h"
#include "stream_recording.h"

// Whether text is a camera URL (http:// or https://, in any case): never a
// pattern.
bool is_camera_url(const char *text);

// The URL as lines show it: the password of user:password@ as ***.
std::string hidden_url(const std::string &url);

// Overwrites the password of a URL held in place (an argument), so that the
// process's arguments no longer show it.
void wipe_password(char *url);

struct camera_settings {
    std::string url;
    bool netrc = false;           // the user and password from ~/.netrc
    const char *cacert = nullptr; // the camera's CA or certificate, for https
    double silence = 10;          // seconds without a byte that make a drop
    double first_wait = 1;        // the wait before the first attempt after a drop,
    double longest_wait = 30;     //   doubled after each failed one up to this
};

// Whether this build records cameras (it has libcurl).
bool camera_input_built();

class camera_source : public image_source {
  public:
    camera_source(const camera_settings &settings, input_report &report);
    ~camera_source() override;

    // The first connection, up to the stream's first bytes: false when it
    // fails or is interrupted, its reason said.
    bool open();

    stream_item next() override;
    void say_read_error(input_report &, int) override {} // said where it happened
    const char *name() const override { return "the camera"; }

    struct connection;

  private:
    camera_settings settings_;
    input_report &report_;
    std::unique_ptr<connection> connection_;
    std::unique_ptr<jpeg_stream> split_;
    int64_t numbered_ = 0;      // the images begun in the answers before this one
    int64_t split_numbers_ = 0; //   and in this one
    bool began_ = false;        // an image has come
};

#endif
