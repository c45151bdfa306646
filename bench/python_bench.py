"""Times writing a movie from JPEG frames already in memory: with rivlet, and
with PyAV muxing the same bytes as packets (no encoding either way). Prints
one line: the frame count, then the median seconds of rivlet and of PyAV
writing a file, and of rivlet and of PyAV writing to /dev/null (their own
work, without the kernel's cost of taking the bytes into the page cache);
then the cost of rivlet's check that each MJPG frame is a JPEG: the median
seconds to /dev/null with the check and without it (the codec AVRn, JPEG
frames too, which is not checked), from 51 runs of each taken in turns, and
the median of their paired ratios.

    python3 bench/python_bench.py FRAMES_DIR OUT_DIR RUNS

Each run writes a new file; before each, the previous outputs are removed and
the dirty pages written back (os.sync), as bench/run does for the programs.
"""
import os
import statistics
import sys
import time
from fractions import Fraction

import av

import rivlet

frames_dir, out_dir, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
names = sorted(n for n in os.listdir(frames_dir) if n.endswith(".jpg"))
frames = []
for name in names:
    with open(os.path.join(frames_dir, name), "rb") as f:
        frames.append(f.read())
width, height = rivlet.jpeg_size(frames[0])
out = os.path.join(out_dir, "out-python.avi")


def with_rivlet(path):
    with rivlet.Writer(path, width, height, 25) as movie:
        for data in frames:
            movie.add_frame(data)


def with_rivlet_unchecked(path):
    with rivlet.Writer(path, width, height, 25, codec="AVRn") as movie:
        for data in frames:
            movie.add_frame(data)


def with_pyav(path):
    container = av.open(path, "w", format="avi")
    stream = container.add_stream("mjpeg", rate=25)
    stream.width, stream.height, stream.pix_fmt = width, height, "yuvj420p"
    time_base = Fraction(1, 25)
    for i, data in enumerate(frames):
        packet = av.Packet(data)
        packet.stream = stream
        packet.pts = packet.dts = i
        packet.time_base = time_base
        container.mux(packet)
    container.close()


def median_seconds(write, path):
    times = []
    for run in range(runs + 1):  # the first run warms up and is not counted
        if os.path.exists(out):
            os.remove(out)
        os.sync()
        start = time.perf_counter()
        write(path)
        if run > 0:
            times.append(time.perf_counter() - start)
    return statistics.median(times)


def check_cost():
    checked, unchecked = [], []
    with_rivlet(os.devnull)
    with_rivlet_unchecked(os.devnull)
    for _ in range(51):
        for write, times in ((with_rivlet, checked), (with_rivlet_unchecked, unchecked)):
            start = time.perf_counter()
            write(os.devnull)
            times.append(time.perf_counter() - start)
    ratio = statistics.median(c / u for c, u in zip(checked, unchecked))
    return statistics.median(checked), statistics.median(unchecked), ratio


figures = [median_seconds(write, path) for path in (out, os.devnull) for write in (with_rivlet, with_pyav)]
if os.path.exists(out):
    os.remove(out)
figures += check_cost()
print(len(frames), *(f"{t:.5f}" for t in figures))
