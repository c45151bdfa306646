"""Turns every JPEG file of a folder, in name order, into a movie; the size
comes from the first file.

    python3 examples/jpeg_folder.py frames/ out.avi 25
"""
import pathlib
import sys

import rivlet

folder, path, fps = pathlib.Path(sys.argv[1]), sys.argv[2], int(sys.argv[3])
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
