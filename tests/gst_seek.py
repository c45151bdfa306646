#!/usr/bin/env python3
# Seeks GStreamer's AVI demuxer to a time by key unit (a flushing seek, as a
# player's seek bar does) and writes the first video packet it then gives to
# a file, unchanged. Usage: gst_seek.py MOVIE SECONDS OUT
import sys

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402


def wait(pipeline, kinds):
    message = pipeline.get_bus().timed_pop_filtered(60 * Gst.SECOND, kinds | Gst.MessageType.ERROR)
    if message is None or message.type == Gst.MessageType.ERROR:
        sys.exit("gst_seek: " + (message.parse_error()[0].message if message else "no answer"))


def main():
    movie, seconds, out = sys.argv[1], float(sys.argv[2]), sys.argv[3]
    Gst.init(None)
    pipeline = Gst.parse_launch("filesrc name=f ! avidemux name=d d.video_0 ! appsink name=s sync=false")
    pipeline.get_by_name("f").set_property("location", movie)
    pipeline.set_state(Gst.State.PAUSED)
    wait(pipeline, Gst.MessageType.ASYNC_DONE)
    flags = Gst.SeekFlags.FLUSH | Gst.SeekFlags.KEY_UNIT
    if not pipeline.seek_simple(Gst.Format.TIME, flags, int(seconds * Gst.SECOND)):
        sys.exit("gst_seek: the seek was refused")
    wait(pipeline, Gst.MessageType.ASYNC_DONE)
    sample = pipeline.get_by_name("s").emit("pull-preroll")
    buffer = sample.get_buffer()
    with open(out, "wb") as f:
        f.write(buffer.extract_dup(0, buffer.get_size()))
    pipeline.set_state(Gst.State.NULL)


main()
