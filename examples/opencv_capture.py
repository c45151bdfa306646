"""Records a camera to a Motion-JPEG AVI: each captured picture is encoded to
JPEG once, by OpenCV, and stored as it is.

    python3 examples/opencv_capture.py out.avi [seconds]
"""
import argparse
import sys
import time

import rivlet

parser = argparse.ArgumentParser(description="Records camera 0 to a Motion-JPEG AVI movie.")
parser.add_argument("out", help="the movie to write")
parser.add_argument("seconds", type=float, nargs="?", default=10.0, help="how long to record (default 10)")
args = parser.parse_args()
path, seconds = args.out, args.seconds

import cv2  # Debian: python3-opencv; after the arguments, so that the usage needs no OpenCV

camera = cv2.VideoCapture(0)
ok, picture = camera.read()
if not ok:
    sys.exit("no picture from camera 0")
height, width = picture.shape[:2]
fps = camera.get(cv2.CAP_PROP_FPS) or 30  # 0 when the driver does not say
with rivlet.Writer(path, width, height, fps) as movie:
    end = time.monotonic() + seconds
    while ok and time.monotonic() < end:
        ok, jpeg = cv2.imencode(".jpg", picture, [cv2.IMWRITE_JPEG_QUALITY, 90])
        movie.add_frame(jpeg)  # the NumPy array, without a copy
        ok, picture = camera.read()
camera.release()
print(f"wrote {path} at {movie.fps} frames per second")
