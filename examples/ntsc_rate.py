"""Writes the bundled frames at the NTSC rate of 30000/1001 frames per second,
which the movie stores exactly.

    python3 examples/ntsc_rate.py out.avi
"""
import argparse
import pathlib
from fractions import Fraction

import rivlet

parser = argparse.ArgumentParser(description="Writes the bundled frames at 30000/1001 frames per second.")
parser.add_argument("out", help="the movie to write")
args = parser.parse_args()
frames = sorted((pathlib.Path(__file__).parent / "frames").glob("frame*.jpg"))
with rivlet.Writer(args.out, 320, 240, Fraction(30000, 1001)) as movie:
    for name in frames:
        movie.add_frame(name.read_bytes())
print(f"{len(frames)} frames at {movie.fps} ({float(movie.fps):.5f}) frames per second")
