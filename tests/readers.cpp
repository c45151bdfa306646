/*
 * Runs each outside reader as a shell command, picks fields out of its printed text and joins them
 * into one line that a test can compare whole. A reader that fails gives a fixed or shortened
 * failure text, or no packets, instead of throwing, so the comparison shows what went wrong. The
 * GStreamer commands share a time bound and retry, and functions that take a scratch folder write
 * their files there.
 */
#include "readers.h"

#include <regex>
#include <sstream>

namespace {

// The pattern must have one group in brackets, whose text is returned. A field that is not found
// becomes "?", which shows up in the compared line.
std::string first_match(const std::string &text, const std::string &pattern)
{
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : "?";
}

} // namespace

run_result run_gstreamer(const std::string &arguments)
{
    // gst-launch now and then never exits after it reports an error (seen on
    // a movie killed before its first frame, about one run in fifty, more
    // under load): a hung run is ended and tried again, up to three times.
    run_result r;
    for (int attempt = 0; attempt < 3; ++attempt) {
        r = run("timeout -k 10 120 " + arguments, true);
        // timeout exits with 124 when the time ran out, and the status is 137 (128 + 9) when
        // SIGKILL was needed ten seconds later. Other failures are real answers and are not tried
        // again.
        if (r.status != 124 && r.status != 137)
            break;
    }
    return r;
}

std::string ffprobe_video(const std::string &path)
{
    run_result r = run("ffprobe -v error -count_packets -select_streams v:0 -show_entries "
                       "stream=codec_name,width,height,r_frame_rate,nb_read_packets -of default=nw=1 " +
                       shell_quote(path));
    if (r.status != 0)
        return "ffprobe failed";
    return first_match(r.out, "codec_name=(\\S+)") + " " + first_match(r.out, "width=(\\d+)") + "x" +
           first_match(r.out, "height=(\\d+)") + " " + first_match(r.out, "r_frame_rate=(\\S+)") +
           " packets=" + first_match(r.out, "nb_read_packets=(\\d+)");
}

std::string gstreamer_video(const std::string &path, const std::string &scratch)
{
    // Every buffer goes to a numbered file of which only the last is kept:
    // its number counts the buffers without keeping them all.
    std::string folder = scratch + "/gst";
    // The folder starts out empty, so a file left by an earlier run cannot be taken for this run's
    // last buffer.
    run("rm -rf " + shell_quote(folder) + " && mkdir " + shell_quote(folder));
    run_result r = run_gstreamer(
        "gst-launch-1.0 -v filesrc location=" + shell_quote(path) +
        " ! avidemux name=d d.video_0 ! multifilesink max-files=1 location=" + shell_quote(folder + "/b%09d"));
    std::string last = run("ls " + shell_quote(folder)).out;
    // The folder goes before the status is looked at, so a failed run leaves nothing behind
    // either.
    run("rm -rf " + shell_quote(folder));
    if (r.status != 0)
        return "gstreamer failed: " + r.out.substr(0, 400);
    // multifilesink numbers from 0, so a last file b000000049 means 50 buffers. No file at all
    // means none arrived.
    std::string buffers = last.empty() ? "0" : std::to_string(std::stoll(first_match(last, "b(\\d+)")) + 1);
    return first_match(r.out, "width=\\(int\\)(\\d+)") + "x" + first_match(r.out, "height=\\(int\\)(\\d+)") + " " +
           first_match(r.out, "framerate=\\(fraction\\)(\\d+/\\d+)") + " buffers=" + buffers;
}

std::string gstreamer_discover(const std::string &path)
{
    run_result r = run_gstreamer("gst-discoverer-1.0 " + shell_quote(path));
    if (r.status != 0)
        return "gst-discoverer failed";
    // The hours are matched but left out: "Duration: 0:00:01.500000000" gives "00:01.500000000".
    std::string out = first_match(r.out, "Duration: \\d+:(\\d+:[\\d.]+)");
    // Each stream's part is added only when the discoverer lists such a stream, so a movie without
    // audio gives a line without an audio part.
    if (r.out.find("video #") != std::string::npos)
        out += " video " + first_match(r.out, "Width: (\\d+)") + "x" + first_match(r.out, "Height: (\\d+)") + " " +
               first_match(r.out, "Frame rate: (\\d+/\\d+)");
    if (r.out.find("audio #") != std::string::npos)
        out += " audio " + first_match(r.out, "Channels: (\\d+)") + "ch " + first_match(r.out, "Sample rate: (\\d+)") +
               "Hz";
    return out;
}

std::string mediainfo_video(const std::string &path)
{
    run_result r =
        run("mediainfo '--Inform=Video;frames=%FrameCount% %Width%x%Height% %FrameRate%' " + shell_quote(path));
    if (r.status != 0)
        return "mediainfo failed";
    while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r'))
        r.out.pop_back();
    return r.out;
}

std::vector<bytes> ffmpeg_video_packets(const std::string &path, const std::string &scratch)
{
    std::vector<bytes> packets;
    // Stream copy into image2 writes each packet, undecoded, to a file of its own. The scratch
    // folder must hold no packet files of an earlier movie, as the loop below reads on until a
    // number is missing.
    run_result r = run("ffmpeg -v error -i " + shell_quote(path) + " -map 0:v -c copy -f image2 " +
                           shell_quote(scratch + "/packet%06d.bin"),
                       true);
    if (r.status != 0)
        return packets;
    // image2 numbers its files from 1; the name must follow the same pattern as in the command
    // above.
    for (int i = 1;; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/packet%06d.bin", i);
        if (!file_exists(scratch + name))
            break;
        packets.push_back(read_file(scratch + name));
    }
    return packets;
}
