#!/usr/bin/env bash
# Remakes the small JPEG fixtures of the stream splitter's tests in this
# folder. Needs ffmpeg, jpegtran (libjpeg-turbo-progs) and python3; the tests
# only read the files made here.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# baseline: FFmpeg's encoder (APP0, a comment, baseline frame header)
ffmpeg -v error -y -f lavfi -i "testsrc2=size=48x32:rate=1" -frames:v 1 -q:v 6 baseline.jpg
# progressive: tables and scans after the first scan
jpegtran -progressive -copy none -outfile progressive.jpg baseline.jpg
# restart markers in the entropy-coded data, one per MCU
jpegtran -restart 1B -copy none -outfile restart.jpg baseline.jpg
# every restart marker, RST0 to RST7: twelve MCUs, one interval each
ffmpeg -v error -y -f lavfi -i "testsrc2=size=64x48:rate=1" -frames:v 1 -q:v 8 "$tmp/r8.jpg"
jpegtran -restart 1B -copy none -outfile restart8.jpg "$tmp/r8.jpg"
# a thumbnail for the Exif segment, with its own SOI and EOI
ffmpeg -v error -y -f lavfi -i "testsrc2=size=16x16:rate=1" -frames:v 1 -q:v 10 "$tmp/thumb.jpg"
ffmpeg -v error -y -f lavfi -i "mandelbrot=size=40x24:rate=1" -frames:v 1 -q:v 4 "$tmp/main.jpg"

python3 - "$tmp/thumb.jpg" "$tmp/main.jpg" <<'PY'
import struct, sys
thumb = open(sys.argv[1], 'rb').read()
main = open(sys.argv[2], 'rb').read()

# exif: an APP1 "Exif" segment after the SOI whose TIFF structure holds the
# thumbnail in IFD1 (JPEGInterchangeFormat and its length)
def ifd(entries, next_ifd):
    out = struct.pack('<H', len(entries))
    for tag, typ, count, value in entries:
        out += struct.pack('<HHII', tag, typ, count, value)
    return out + struct.pack('<I', next_ifd)
ifd0_at = 8
ifd0 = ifd([(0x0112, 3, 1, 1)], 0)  # Orientation 1
ifd1_at = ifd0_at + len(ifd0)
ifd1_size = 2 + 3 * 12 + 4
thumb_at = ifd1_at + ifd1_size
ifd1 = ifd([(0x0103, 3, 1, 6), (0x0201, 4, 1, thumb_at), (0x0202, 4, 1, len(thumb))], 0)
tiff = b'II*\x00' + struct.pack('<I', ifd0_at) + ifd0 + ifd1 + thumb
app1 = b'Exif\x00\x00' + tiff
exif = main[:2] + b'\xff\xe1' + struct.pack('>H', len(app1) + 2) + app1 + main[2:]
open('exif.jpg', 'wb').write(exif)

# fill: fill bytes (FF FF ...) before markers of the segments, before the
# scan and before the EOI, and an odd length
def with_fill(data):
    out = bytearray(data[:2])
    at = 2
    while True:
        assert data[at] == 0xFF
        marker = data[at + 1]
        out += b'\xff\xff\xff'
        if marker == 0xDA:
            break
        length = struct.unpack('>H', data[at + 2:at + 4])[0]
        out += data[at:at + 2 + length]
        at += 2 + length
    out += data[at:-2] + b'\xff\xff' + data[-2:]
    return bytes(out)
fill = with_fill(main)
if len(fill) % 2 == 0:
    fill = fill[:2] + b'\xff' + fill[2:]
open('fill.jpg', 'wb').write(fill)
PY
ls -l ./*.jpg
