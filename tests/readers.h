// Summaries of a movie as the real readers see it: FFmpeg, GStreamer and
// MediaInfo. Each returns a short text that tests compare whole.
#ifndef RIVLET_READERS_H
#define RIVLET_READERS_H

#include <string>
#include <vector>

#include "test_util.h"

// Runs a GStreamer command (stderr merged) with a time bound, again when it
// hangs.
run_result run_gstreamer(const std::string &arguments);
// "mjpeg 320x240 10/1 packets=50" from ffprobe's count of the video packets.
std::string ffprobe_video(const std::string &path);
// "320x240 10/1 buffers=50" from GStreamer's avidemux reading every buffer.
std::string gstreamer_video(const std::string &path, const std::string &scratch);
// GStreamer's discoverer: "1.000000000 video 320x240 10/1 audio 2ch 44100Hz".
std::string gstreamer_discover(const std::string &path);
// "frames=50 320x240 10.000" from MediaInfo.
std::string mediainfo_video(const std::string &path);
// Every video packet's bytes, as FFmpeg's demuxer hands them out.
std::vector<bytes> ffmpeg_video_packets(const std::string &path, const std::string &scratch);

#endif
