"""Turns every JPEG file of a folder, in name order, into a movie; the size
comes from the first file.

    python3 examples/jpeg_folder.py frames/ out.avi 25
"""
import argparse
import pathlib
import sys

import rivlet

parser = argparse.ArgumentParser(description="Turns every JPEG file of a folder into a Motion-JPEG AVI movie.")
parser.add_argument("folder", type=pathlib.Path, help="the folder of JPEG files, taken in name order")
parser.add_argument("out", help="the movie to write")
parser.add_argument("fps", type=int, help="frames per second")
args = parser.parse_args()
folder, path, fps = args.folder, args.out, args.fps
names = sorted(p for p in folder.iterdir() if p.suffix.lower() in (".jpg", ".jpeg"))
if not names:
    sys.exit(f"no JPEG files in {folder}")
width, height = rivlet.jpeg_size(names[0].read_bytes())
written = 0
with rivlet.Writer(path, width, height, fps) as movie:
    for name in names:
        data = name.read_bytes()
        try:
            if rivlet.jpeg_size(data) != (width, height):
                print(f"{name} is not {width}x{height}; stored anyway")
        except ValueError as reason:
            print(f"{name}: {reason}; left out")
            continue
        movie.add_frame(data)
        written += 1
print(f"wrote {written} frames of {width}x{height} to {path}")
