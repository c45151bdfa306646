"""Writes the bundled frames with a 440 Hz tone beside them: 16-bit mono PCM
at 44,100 samples per second, one chunk of audio per frame.

    python3 examples/tone_audio.py out.avi
"""
import argparse
import math
import pathlib
import struct

import rivlet

parser = argparse.ArgumentParser(description="Writes the bundled frames with a 440 Hz tone as 16-bit audio.")
parser.add_argument("out", help="the movie to write")
args = parser.parse_args()
frames = sorted((pathlib.Path(__file__).parent / "frames").glob("frame*.jpg"))
fps, rate = 10, 44100
per_frame = rate // fps
with rivlet.Writer(args.out, 320, 240, fps, audio=(1, 16, rate)) as movie:
    for i, name in enumerate(frames):
        movie.add_frame(name.read_bytes())
        start = i * per_frame
        samples = (int(12000 * math.sin(2 * math.pi * 440 * (start + n) / rate)) for n in range(per_frame))
        movie.add_audio(struct.pack(f"<{per_frame}h", *samples))
