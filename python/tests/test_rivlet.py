"""The rivlet module, read back by FFmpeg: frames byte for byte, rates exact,
PCM exact; the buffer kinds; every error; jpeg_size; references and memory."""
import array
import ctypes
import errno
import gc
import hashlib
import json
import mmap
import os
import shutil
import subprocess
import sys
import textwrap
import threading
import warnings
from fractions import Fraction

import pytest

import rivlet

FRAMES_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "frames")
FRAMES = [open(os.path.join(FRAMES_DIR, f"frame{i:03d}.jpg"), "rb").read() for i in range(10)]
# The error a failed write reports: the writer's own errno once the library
# gives it, EIO until then.
WRITE_ERRORS = {"ENOSPC": (errno.ENOSPC,), "EFBIG": (errno.EFBIG,)}


def missing(what):
    """Skips a test whose outside tool is missing; under CI=true, fails it."""
    if os.environ.get("CI") == "true":
        pytest.fail(f"{what} is required under CI but is not installed")
    pytest.skip(f"{what} is not installed")


def need_module(name, package):
    try:
        return __import__(name)
    except ImportError:
        missing(f"{name} ({package})")


def tool_env():
    """The environment for outside programs, without the sanitizers' preload."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


def run_tool(*args):
    if shutil.which(args[0]) is None:
        missing(f"{args[0]} (ffmpeg)")
    return subprocess.run(args, check=True, capture_output=True, env=tool_env(), timeout=120).stdout


def probe(path):
    """Streams and packets as FFmpeg reads them, each packet with its MD5."""
    out = run_tool("ffprobe", "-v", "error", "-show_streams", "-show_packets", "-show_data_hash", "MD5",
                   "-of", "json", str(path))
    return json.loads(out)


def video_hashes(info):
    return [p["data_hash"] for p in info["packets"] if p["codec_type"] == "video"]


def stored(frame):
    """A frame as readers hand it back: followed by zero bytes up to four."""
    frame = bytes(frame)
    return "MD5:" + hashlib.md5(frame + bytes(-len(frame) % 4)).hexdigest()


def audio_data(path):
    return run_tool("ffmpeg", "-v", "error", "-i", str(path), "-map", "0:a", "-c", "copy", "-f", "data", "-")


def stream(info, kind):
    return next(s for s in info["streams"] if s["codec_type"] == kind)


def declared(path):
    """The frame size and codec the header declares, as (avih width, height,
    strh handler, strf width, height, compression): FFmpeg reports the
    decoded size instead."""
    head = open(path, "rb").read(4096)
    avih = head.index(b"avih") + 8
    strh = head.index(b"strh") + 8
    strf = head.index(b"strf") + 8
    return (int.from_bytes(head[avih + 32:avih + 36], "little"), int.from_bytes(head[avih + 36:avih + 40], "little"),
            head[strh + 4:strh + 8].decode(), int.from_bytes(head[strf + 4:strf + 8], "little"),
            int.from_bytes(head[strf + 8:strf + 12], "little"), head[strf + 16:strf + 20].decode())


def tone(channels, bits, count, seed):
    """count sample blocks of a PCM pattern, every byte value appearing."""
    return bytes((seed + 7 * i) % 256 for i in range(count * channels * bits // 8))


# --- Writers, read back --------------------------------------------------

AUDIO_LAYOUTS = [None, (1, 8, 8000), (2, 16, 44100), (1, 24, 48000), (2, 32, 96000)]


@pytest.mark.parametrize("audio", AUDIO_LAYOUTS, ids=lambda a: "video" if a is None else "x".join(map(str, a)))
def test_movie_holds_every_frame_and_sample(tmp_path, audio):
    path = tmp_path / "m.avi"
    chunks = []
    with rivlet.Writer(path, 320, 240, 25, audio=audio) as w:
        for i, frame in enumerate(FRAMES):
            w.add_frame(frame)
            if audio is not None:
                chunk = tone(audio[0], audio[1], 101 + i, i)  # odd lengths where the block is one byte
                w.add_audio(chunk)
                chunks.append(chunk)
    info = probe(path)
    assert video_hashes(info) == [stored(f) for f in FRAMES]
    video = stream(info, "video")
    assert (video["width"], video["height"], video["codec_tag_string"]) == (320, 240, "MJPG")
    assert video["r_frame_rate"] == "25/1"
    if audio is None:
        assert len(info["streams"]) == 1
    else:
        sound = stream(info, "audio")
        assert (sound["channels"], int(sound["sample_rate"])) == (audio[0], audio[2])
        assert sound["codec_name"] == ("pcm_u8" if audio[1] == 8 else f"pcm_s{audio[1]}le")
        assert audio_data(path) == b"".join(chunks)


# (fps given, Fraction stored, rate FFmpeg reads, dwMicroSecPerFrame)
RATES = [
    (25, Fraction(25), "25/1", 40000),
    (Fraction(30000, 1001), Fraction(30000, 1001), "30000/1001", 33366),
    (30000 / 1001, Fraction(30000, 1001), "30000/1001", 33366),
    (Fraction(120000, 1001), Fraction(120000, 1001), "120000/1001", 8341),
    (Fraction(59999, 1000), Fraction(59999, 1000), "59999/1000", 16666),
    # a float's decimal is read as rivlet make --rate reads it
    (29.97, Fraction(30000, 1001), "30000/1001", 33366),
    (23.976, Fraction(24000, 1001), "24000/1001", 41708),
    (59.94, Fraction(60000, 1001), "60000/1001", 16683),
    (119.88, Fraction(120000, 1001), "120000/1001", 8341),
    (12.5, Fraction(25, 2), "25/2", 80000),
    (Fraction(1, 3), Fraction(1, 3), "1/3", 3000000),
    (0.0001, Fraction(1, 1001), "1/1001", 1001000000),  # never a rate of 0
]


@pytest.mark.parametrize("fps,fraction,rate,micro_sec", RATES, ids=[str(r[0]) for r in RATES])
def test_rate_is_the_nearest_fraction(tmp_path, fps, fraction, rate, micro_sec):
    for way in ("open", "set_fps"):
        path = tmp_path / f"{way}.avi"
        with rivlet.Writer(path, 320, 240, fps if way == "open" else 7) as w:
            if way == "set_fps":
                w.set_fps(fps)
            w.add_frame(FRAMES[0])
        assert w.fps == fraction and isinstance(w.fps, Fraction)
        assert rivlet.Movie(path).rate == fraction, way  # read back as stored
        assert stream(probe(path), "video")["r_frame_rate"] == rate, way
        head = path.read_bytes()[:4096]
        avih = head.index(b"avih") + 8
        assert int.from_bytes(head[avih:avih + 4], "little") == micro_sec, way


def test_numpy_rate():
    np = need_module("numpy", "python3-numpy")
    with rivlet.Writer(os.devnull, 8, 8, np.float64(12.5)) as w:
        assert w.fps == Fraction(25, 2)


def test_settings_change_the_header(tmp_path):
    path = tmp_path / "m.avi"
    with rivlet.Writer(path, 16, 16, 10, codec="XVID") as w:
        w.add_frame(FRAMES[0])
        w.set_size(400, 300)
        w.set_codec("MJPG")
        w.add_frame(FRAMES[1])
        assert (w.width, w.height, w.codec) == (400, 300, "MJPG")
    assert declared(path) == (400, 300, "MJPG", 400, 300, "MJPG")
    info = probe(path)
    video = stream(info, "video")
    assert video["codec_tag_string"] == "MJPG"
    assert video_hashes(info) == [stored(FRAMES[0]), stored(FRAMES[1])]


def test_paths_of_every_kind(tmp_path):
    folder = tmp_path / "Ünï 日本"
    folder.mkdir()
    for path in (folder / "a.avi", str(folder / "b.avi"), os.fsencode(folder / "c.avi")):
        with rivlet.Writer(path, 320, 240, 25) as w:
            w.add_frame(FRAMES[0])
        assert w.path == path
        assert video_hashes(probe(os.fsdecode(path))) == [stored(FRAMES[0])]


# --- Buffer kinds --------------------------------------------------------

def buffer_kinds():
    np = need_module("numpy", "python3-numpy")
    frame = FRAMES[3]
    framed = bytearray(b"xx" + frame + b"yy")
    return [
        ("bytes", frame),
        ("bytearray", bytearray(frame)),
        ("memoryview", memoryview(frame)),
        ("memoryview slice", memoryview(framed)[2:-2]),
        ("numpy uint8", np.frombuffer(frame, dtype=np.uint8).copy()),
        ("numpy 2-D", np.frombuffer(frame[: len(frame) // 2 * 2], dtype=np.uint8).reshape(2, -1)),
    ]


def test_every_contiguous_buffer_is_written_unchanged(tmp_path):
    kinds = buffer_kinds()
    path = tmp_path / "m.avi"
    with rivlet.Writer(path, 320, 240, 25, audio=(1, 16, 8000)) as w:
        for _, data in kinds:
            w.add_frame(data)
            w.add_audio(data)
    expected = [bytes(memoryview(d).cast("B")) for _, d in kinds]
    assert video_hashes(probe(path)) == [stored(e) for e in expected]
    assert audio_data(path) == b"".join(expected)


def test_non_contiguous_and_non_buffers_are_refused(tmp_path):
    np = need_module("numpy", "python3-numpy")
    refused = [
        (ValueError, memoryview(FRAMES[0])[::2]),
        (ValueError, np.frombuffer(FRAMES[0], dtype=np.uint8)[::3]),
        (ValueError, np.zeros((4, 6), dtype=np.uint8, order="F")),
        (TypeError, "text"),
        (TypeError, [1, 2, 3]),
        (TypeError, 42),
    ]
    path = tmp_path / "m.avi"
    with rivlet.Writer(path, 320, 240, 25) as w:
        for error, data in refused:
            for add in (w.add_frame, w.add_audio):
                with pytest.raises(error):
                    add(data)
            with pytest.raises(error):
                rivlet.jpeg_size(data)
        w.add_frame(FRAMES[0])  # refusals leave the writer sound
    assert video_hashes(probe(path)) == [stored(FRAMES[0])]


def test_the_documented_frame_limit_is_the_one_applied():
    assert rivlet.MAX_FRAME_SIZE == 2147483580 and "2147483580 bytes" in rivlet.Writer.add_frame.__doc__
    huge = mmap.mmap(-1, rivlet.MAX_FRAME_SIZE + 1)  # untouched pages past the first: nothing is used
    huge[:len(FRAMES[0])] = FRAMES[0]
    with rivlet.Writer(os.devnull, 320, 240, 25) as w:
        with pytest.raises(ValueError, match="larger than a chunk"):
            w.add_frame(huge)
        w.add_frame(memoryview(huge)[:rivlet.MAX_FRAME_SIZE])  # the largest is taken, and costs /dev/null nothing
        w.add_frame(FRAMES[0])
    huge.close()


# --- First mistakes: what is no JPEG, audio of another type ----------------

PNG = b"\x89PNG\r\n\x1a\n" + bytes(24)

# (what add_frame is given with codec MJPG, the message it raises)
NOT_JPEG = [
    ("PNG", PNG, "^frame for MJPG is PNG data$"),
    ("GIF", b"GIF89a" + bytes(20), "^frame for MJPG is GIF data$"),
    ("text", b"not a JPEG image", "^frame for MJPG is not JPEG: starts with 6e 6f 74 20$"),
    ("two bytes", b"ab", "^frame for MJPG is not JPEG: starts with 61 62$"),
    ("only SOI", b"\xff\xd8", "^frame for MJPG is a JPEG without a frame header$"),
    ("lossless", b"\xff\xd8\xff\xc3\x00\x11\x08", "^frame for MJPG is a lossless or arithmetic-coded JPEG$"),
    ("2-D PNG", memoryview(PNG).cast("B", (4, 8)), r"PNG data; an array of shape \(4, 8\) is a picture to encode "
                                                     r"first, as cv2\.imencode\('\.jpg', picture\)\[1\] does$"),
]


@pytest.mark.parametrize("data,message", [c[1:] for c in NOT_JPEG], ids=[c[0] for c in NOT_JPEG])
def test_a_frame_that_is_no_jpeg_is_refused_for_mjpg(tmp_path, data, message):
    path = tmp_path / "m.avi"
    with rivlet.Writer(path, 320, 240, 25) as w:
        with pytest.raises(ValueError, match=message):
            w.add_frame(data)
        w.add_frame(FRAMES[0])  # the refusal leaves the writer sound
    assert video_hashes(probe(path)) == [stored(FRAMES[0])]


def test_a_raw_picture_array_is_told_to_be_encoded_and_an_encoded_one_is_taken(tmp_path):
    np = need_module("numpy", "python3-numpy")
    path = tmp_path / "m.avi"
    encoded = np.frombuffer(FRAMES[1], dtype=np.uint8).reshape(-1, 1)  # as cv2.imencode gives it
    with rivlet.Writer(path, 320, 240, 25) as w:
        with pytest.raises(ValueError, match=r"starts with 00 00 00 00; an array of shape \(240, 320, 3\) is a "
                                             r"picture to encode first, as cv2\.imencode"):
            w.add_frame(np.zeros((240, 320, 3), dtype=np.uint8))
        w.add_frame(encoded)
    assert video_hashes(probe(path)) == [stored(FRAMES[1])]


def test_empty_frames_and_other_codecs_are_not_checked(tmp_path):
    path = tmp_path / "m.avi"
    with rivlet.Writer(path, 320, 240, 25) as w:
        w.add_frame(b"")  # a held frame
        w.set_codec("XVID")
        w.add_frame(PNG)
        w.set_codec("MJPG")
        with pytest.raises(ValueError, match="PNG data"):
            w.add_frame(PNG)
    assert video_hashes(probe(path)) == [stored(PNG)]  # FFmpeg skips the empty one
    with rivlet.Writer(os.devnull, 320, 240, 25, codec="H264") as w:
        w.add_frame(b"not a JPEG image")


def big_endian_int16(values):
    return (ctypes.c_int16.__ctype_be__ * len(values))(*values)


# (bits, data, accepted): bytes always; otherwise items of the sample's type.
AUDIO_ITEMS = [
    (8, bytes(range(16)), True),
    (8, array.array("B", range(16)), True),
    (8, array.array("b", range(16)), False),  # signed, where 8-bit PCM is unsigned
    (8, array.array("h", range(8)), False),
    (16, bytes(range(16)), True),
    (16, array.array("h", range(-4, 4)), True),
    (16, array.array("H", range(8)), False),
    (16, array.array("i", range(4)), False),
    (16, array.array("f", [0.5, -0.5]), False),
    (16, big_endian_int16([1, 2, 3, 4]), False),
    (24, bytes(range(12)), True),
    (24, array.array("i", range(4)), False),
    (32, array.array("i", range(-2, 2)), True),
    (32, array.array("f", [0.5, -0.5]), False),  # float for integer PCM
    (32, array.array("h", range(8)), False),
]


def test_audio_items_must_be_the_sample_format(tmp_path):
    for bits in sorted({bits for bits, _, _ in AUDIO_ITEMS}):
        path = tmp_path / f"{bits}.avi"
        taken = []
        with rivlet.Writer(path, 320, 240, 25, audio=(1, bits, 8000)) as w:
            w.add_frame(FRAMES[0])
            for _, data, accepted in (row for row in AUDIO_ITEMS if row[0] == bits):
                if accepted:
                    w.add_audio(data)
                    taken.append(bytes(memoryview(data).cast("B")))
                else:
                    with pytest.raises(TypeError, match=f"audio of {bits} bits takes bytes"):
                        w.add_audio(data)
        assert audio_data(path) == b"".join(taken), bits
    with rivlet.Writer(os.devnull, 320, 240, 25) as w:  # no audio declared: no sample format to keep
        w.add_audio(array.array("f", [0.5]))


# --- Errors --------------------------------------------------------------

# (error, argument changed, message): the library's refusals (EINVAL) are
# ValueError with the errno's text and the argument; a value that does not fit
# its 32-bit field is ValueError too, never OverflowError.
BAD_ARGUMENTS = [
    (ValueError, dict(width=0), "^Invalid argument: width=0, height=240$"),
    (ValueError, dict(height=-1), "^Invalid argument: width=320, height=-1$"),
    (ValueError, dict(width=2**31), "width must fit in 32 bits"),
    (ValueError, dict(height=2**64), "height must fit in 32 bits"),
    (ValueError, dict(fps=0), "fps must be above 0"),
    (ValueError, dict(fps=-25), "fps must be above 0"),
    (ValueError, dict(fps=float("nan")), "fps must be above 0"),
    (ValueError, dict(fps=float("inf")), "fps must be above 0"),
    (ValueError, dict(fps=2**31), "fps must be above 0"),
    (ValueError, dict(fps=2**64), "fps must be above 0"),
    (TypeError, dict(fps="25"), "fps must be"),
    (ValueError, dict(codec="MJP"), "four printable ASCII"),
    (ValueError, dict(codec="MJPGX"), "four printable ASCII"),
    (ValueError, dict(codec="MJ\u00e9G"), "four printable ASCII"),
    (ValueError, dict(codec="MJ\tG"), "four printable ASCII"),
    (TypeError, dict(codec=b"MJPG"), "codec must be a str"),
    (ValueError, dict(audio=(0, 16, 44100)), r"^Invalid argument: audio=\(0, 16, 44100\)$"),
    (ValueError, dict(audio=(2, 12, 44100)), r"^Invalid argument: audio=\(2, 12, 44100\)$"),
    (ValueError, dict(audio=(2, 16, 0)), r"^Invalid argument: audio=\(2, 16, 0\)$"),
    (ValueError, dict(audio=(65535, 16, 44100)), "Invalid argument: audio="),  # a block of 131070 bytes
    (ValueError, dict(audio=(2, 16, 2**31 - 1)), r"^Invalid argument: audio=\(2, 16, 2147483647\)$"),  # bytes/s
    (ValueError, dict(audio=(2**64, 16, 44100)), "channels must fit in 32 bits"),
    (ValueError, dict(audio=(2, 16, -2**63)), "samples_per_second must fit in 32 bits"),
    (TypeError, dict(audio=[2, 16, 44100]), "audio must be"),
    (TypeError, dict(audio=(2, 16)), "audio must be"),
    (TypeError, dict(audio=(2, 16.0, 44100)), "integer"),
    (ValueError, dict(path="a\0b.avi"), "NUL"),
    (TypeError, dict(path=3.5), "PathLike"),
]


@pytest.mark.parametrize("error,change,message", BAD_ARGUMENTS, ids=[repr(c) for _, c, _ in BAD_ARGUMENTS])
def test_bad_arguments_create_nothing(tmp_path, error, change, message):
    args = dict(path=str(tmp_path / "m.avi"), width=320, height=240, fps=25) | change
    with pytest.raises(error, match=message):
        rivlet.Writer(**args)
    assert os.listdir(tmp_path) == []


def test_bad_settings_change_nothing(tmp_path):
    path = tmp_path / "m.avi"
    with rivlet.Writer(path, 320, 240, 25) as w:
        for call, error in ((lambda: w.set_size(2**64, 240), ValueError), (lambda: w.set_size(320), TypeError),
                            (lambda: w.set_codec("MJPEG"), ValueError), (lambda: w.set_codec("MJ\tG"), ValueError),
                            (lambda: w.set_fps(-1), ValueError)):
            with pytest.raises(error):
                call()
        w.add_frame(FRAMES[0])
    assert (w.width, w.height, w.codec, w.fps) == (320, 240, "MJPG", 25)
    assert declared(path) == (320, 240, "MJPG", 320, 240, "MJPG")
    video = stream(probe(path), "video")
    assert (video["width"], video["height"], video["codec_tag_string"], video["r_frame_rate"]) == (
        320, 240, "MJPG", "25/1")


def test_a_size_the_library_refuses_fails_the_writer(tmp_path):
    path = tmp_path / "m.avi"
    refused = "^Invalid argument: width=0, height=240$"
    w = rivlet.Writer(path, 320, 240, 25)
    w.add_frame(FRAMES[0])
    with pytest.raises(ValueError, match=refused):
        w.set_size(0, 240)
    for call in (lambda: w.add_frame(FRAMES[1]), lambda: w.set_size(640, 480), lambda: w.set_fps(10), w.close):
        with pytest.raises(ValueError, match=refused):
            call()
    assert w.closed and (w.width, w.height) == (320, 240)
    assert declared(path) == (320, 240, "MJPG", 320, 240, "MJPG")
    assert video_hashes(probe(path)) == [stored(FRAMES[0])]


@pytest.mark.parametrize("where,error", [("missing/m.avi", FileNotFoundError), (".", IsADirectoryError)])
def test_unwritable_path_raises_oserror_with_errno_and_path(tmp_path, where, error):
    path = str(tmp_path / where)
    with pytest.raises(error) as raised:
        rivlet.Writer(path, 320, 240, 25)
    assert raised.value.errno == {FileNotFoundError: errno.ENOENT, IsADirectoryError: errno.EISDIR}[error]
    assert raised.value.filename == path


def test_second_writer_gets_ebusy_and_leaves_the_file(tmp_path):
    path = tmp_path / "m.avi"
    with rivlet.Writer(path, 320, 240, 25) as first:
        first.add_frame(FRAMES[0])
        before = path.read_bytes()
        with pytest.raises(OSError) as raised:
            rivlet.Writer(path, 320, 240, 25)
        assert raised.value.errno == errno.EBUSY and raised.value.filename == path
        assert "another writer" in raised.value.strerror
        assert path.read_bytes() == before
        first.add_frame(FRAMES[1])
    assert video_hashes(probe(path)) == [stored(FRAMES[0]), stored(FRAMES[1])]
    with rivlet.Writer(path, 320, 240, 25):  # free again once closed
        pass


def test_closed_writer_raises_valueerror(tmp_path):
    w = rivlet.Writer(tmp_path / "m.avi", 320, 240, 25)
    assert not w.closed
    w.close()
    w.close()  # a second close does nothing
    assert w.closed
    for call in (lambda: w.add_frame(FRAMES[0]), lambda: w.add_audio(b"ab"), lambda: w.set_fps(10),
                 lambda: w.set_codec("MJPG"), lambda: w.set_size(8, 8), lambda: w.__enter__()):
        with pytest.raises(ValueError, match="closed"):
            call()


def test_full_device_raises_at_open():
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full on this system")
    with pytest.raises(OSError) as raised:
        rivlet.Writer("/dev/full", 320, 240, 25)
    assert raised.value.errno in WRITE_ERRORS["ENOSPC"] and raised.value.filename == "/dev/full"


# The child writes until a file-size limit of 1 MiB stops it: the failure is
# raised by add_frame (the frame that met it, or the next), again by every
# later call, setters too, and by close, which still leaves a valid movie of
# the frames before it. With "big", the first frame (2 MiB, a JPEG followed
# by zero bytes) is larger than the writer's buffer, is written at once, and
# so raises at that call.
FILE_LIMIT_CHILD = textwrap.dedent("""
    import json, resource, signal, sys
    import rivlet
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))
    frames = [open(name, "rb").read() for name in sys.argv[3:]]
    if sys.argv[2] == "big":
        frames = [frames[0] + bytes(2 << 20)]
    w = rivlet.Writer(sys.argv[1], 320, 240, 25)
    added, report = 0, {}
    try:
        for i in range(10000):
            w.add_frame(frames[i % len(frames)])
            added += 1
    except OSError as e:
        report["add"] = [e.errno, e.filename]
    for name, call in (("again", lambda: w.add_frame(frames[0])), ("set_fps", lambda: w.set_fps(10)),
                       ("set_codec", lambda: w.set_codec("XVID")), ("set_size", lambda: w.set_size(8, 8)),
                       ("close", w.close)):
        try:
            call()
        except OSError as e:
            report[name] = e.errno
    report["added"] = added
    report["closed"] = w.closed
    print(json.dumps(report))
""")


@pytest.mark.parametrize("frames", ["small", "big"])
def test_file_size_limit_is_raised_at_the_next_frame_and_leaves_a_movie(tmp_path, frames):
    path = str(tmp_path / "m.avi")
    names = [os.path.join(FRAMES_DIR, f"frame{i:03d}.jpg") for i in range(len(FRAMES))]
    child = subprocess.run([sys.executable, "-c", FILE_LIMIT_CHILD, path, frames] + names, capture_output=True,
                           text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout)
    assert report["add"] == [report["add"][0], path] and report["add"][0] in WRITE_ERRORS["EFBIG"]
    for name in ("again", "set_fps", "set_codec", "set_size", "close"):
        assert report.get(name) in WRITE_ERRORS["EFBIG"], name
    assert report["closed"]
    assert declared(path) == (320, 240, "MJPG", 320, 240, "MJPG")  # the setters changed nothing
    if frames == "big":
        assert report["added"] == 0
        assert video_hashes(probe(path)) == []
        return
    # about 1 MiB of frames went in, and the movie keeps those that fit
    assert 0 < report["added"] < 1200
    kept = video_hashes(probe(path))
    assert 0 < len(kept) <= report["added"]
    assert kept == [stored(FRAMES[i % len(FRAMES)]) for i in range(len(kept))]


# Writes a movie with a frame before and 400 after a fork, and prints the
# movie's MD5. With "fork", one child waits until the parent's file has grown
# past what the child's copy holds (400 frames are more than the buffer), then
# exits normally without touching the writer (its finalizer runs); another
# uses it and stays until the parent has closed the movie and opened the file
# again (which a child still holding the file's lock would refuse).
FORK_CHILD = textwrap.dedent("""
    import hashlib, json, os, sys
    import rivlet
    path, mode, names = sys.argv[1], sys.argv[2], sys.argv[3:]
    frames = [open(name, "rb").read() for name in names]
    report = {}
    w = rivlet.Writer(path, 320, 240, 25, audio=(1, 16, 8000))
    w.add_frame(frames[0])
    w.add_audio(b"\\x01\\x02\\x03")  # a partial sample block, which a close would complete
    if mode == "fork":
        to_quiet, from_parent_to_quiet = os.pipe()
        quiet = os.fork()
        if quiet == 0:
            os.read(to_quiet, 1)
            sys.exit(0)
        to_parent, from_child = os.pipe()
        to_child, from_parent = os.pipe()
        busy = os.fork()
        if busy == 0:
            seen = {"closed": w.closed, "repr": repr(w)}
            for name, call in (("add_frame", lambda: w.add_frame(frames[1])), ("set_fps", lambda: w.set_fps(5)),
                               ("enter", w.__enter__)):
                try:
                    call()
                except ValueError as e:
                    seen[name] = str(e)
            w.close()
            os.write(from_child, json.dumps(seen).encode())
            os.read(to_child, 1)
            sys.exit(0)
        report["child"] = json.loads(os.read(to_parent, 65536))
    for i in range(400):
        w.add_frame(frames[i % len(frames)])
    if mode == "fork":
        os.write(from_parent_to_quiet, b"x")
        report["quiet"] = os.waitpid(quiet, 0)[1]
    w.close()
    report["md5"] = hashlib.md5(open(path, "rb").read()).hexdigest()
    if mode == "fork":
        try:
            rivlet.Writer(path, 8, 8, 1).close()
            report["reopened"] = True
        except OSError as e:
            report["reopened"] = e.strerror
        os.write(from_parent, b"x")
        report["busy"] = os.waitpid(busy, 0)[1]
    print(json.dumps(report))
""")


def test_forked_child_leaves_the_parents_movie_whole(tmp_path):
    if not hasattr(os, "fork"):
        pytest.skip("no fork() on this system")
    names = [os.path.join(FRAMES_DIR, f"frame{i:03d}.jpg") for i in range(len(FRAMES))]
    reports = {}
    for mode in ("plain", "fork"):
        path = str(tmp_path / f"{mode}.avi")
        child = subprocess.run([sys.executable, "-c", FORK_CHILD, path, mode] + names, capture_output=True,
                               text=True, timeout=120)
        assert child.returncode == 0, child.stderr
        assert "Warning" not in child.stderr, child.stderr  # no ResourceWarning in the children either
        reports[mode] = json.loads(child.stdout)
    forked = reports["fork"]
    assert forked["md5"] == reports["plain"]["md5"]
    assert (forked["quiet"], forked["busy"], forked["reopened"]) == (0, 0, True)
    seen = forked["child"]
    assert seen["closed"] and seen["repr"].endswith("(closed)>")
    for name in ("add_frame", "set_fps", "enter"):
        assert "of process" in seen[name], name


def test_exception_in_with_block_leaves_a_valid_movie(tmp_path):
    path = tmp_path / "m.avi"
    with pytest.raises(KeyError):
        with rivlet.Writer(path, 320, 240, 25) as w:
            w.add_frame(FRAMES[0])
            w.add_frame(FRAMES[1])
            raise KeyError("stop")
    assert w.closed
    assert video_hashes(probe(path)) == [stored(FRAMES[0]), stored(FRAMES[1])]


def test_writer_collected_open_is_closed_with_a_resourcewarning(tmp_path):
    path = tmp_path / "m.avi"
    w = rivlet.Writer(path, 320, 240, 25)
    w.add_frame(FRAMES[0])
    with pytest.warns(ResourceWarning, match="unclosed rivlet.Writer"):
        del w
        gc.collect()
    assert video_hashes(probe(path)) == [stored(FRAMES[0])]


def test_threads_sharing_a_writer_take_turns(tmp_path):
    path = tmp_path / "m.avi"
    per_thread = 300
    with rivlet.Writer(path, 320, 240, 25) as w:
        def write(k):
            for i in range(per_thread):
                w.add_frame(FRAMES[(k + i) % len(FRAMES)])
        threads = [threading.Thread(target=write, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    kept = video_hashes(probe(path))
    expected = [stored(FRAMES[(k + i) % len(FRAMES)]) for k in range(4) for i in range(per_thread)]
    assert sorted(kept) == sorted(expected)


# --- jpeg_size -----------------------------------------------------------

SOI = b"\xff\xd8"


def sof(code, width=640, height=480):
    return bytes([0xFF, code, 0x00, 0x11, 0x08]) + height.to_bytes(2, "big") + width.to_bytes(2, "big") + b"\x03"


def segment(code, payload):
    return bytes([0xFF, code]) + (len(payload) + 2).to_bytes(2, "big") + payload


JPEG_CASES = [
    ("sample frame", FRAMES[0], (320, 240)),
    ("baseline after APP0", SOI + segment(0xE0, b"\xaa\xbb") + sof(0xC0), (640, 480)),
    ("extended sequential", SOI + sof(0xC1), (640, 480)),
    ("progressive", SOI + sof(0xC2), (640, 480)),
    ("exif thumbnail first", SOI + segment(0xE1, b"Exif\0\0" + SOI + sof(0xC0, 160, 120) + b"\xff\xd9") + sof(0xC0),
     (640, 480)),
    ("largest size", SOI + sof(0xC0, 65535, 65535), (65535, 65535)),
    ("empty", b"", "not a JPEG file"),
    ("text", b"A" * 100, "not a JPEG file"),
    ("only SOI", SOI, "no frame header"),
    ("SOS before a frame header", SOI + segment(0xDA, b"\x01\x01\x00\x00\x3f\x00") + sof(0xC0), "no frame header"),
    ("cut short", (SOI + sof(0xC0))[:-3], "no frame header"),
    ("lossless", SOI + sof(0xC3) + sof(0xC0), "a lossless or arithmetic-coded JPEG"),
    ("arithmetic", SOI + sof(0xC9), "a lossless or arithmetic-coded JPEG"),
]


@pytest.mark.parametrize("data,expected", [c[1:] for c in JPEG_CASES], ids=[c[0] for c in JPEG_CASES])
def test_jpeg_size(data, expected):
    if isinstance(expected, tuple):
        assert rivlet.jpeg_size(data) == expected
        assert rivlet.jpeg_size(bytearray(data)) == expected
    else:
        with pytest.raises(ValueError, match=expected):
            rivlet.jpeg_size(data)


# --- Versions, documentation --------------------------------------------

def test_version_is_the_projects():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
        line = next(l for l in f if l.startswith("project(rivlet VERSION"))
    version = line.split()[2]
    assert rivlet.__version__ == version
    assert ".".join(map(str, rivlet.library_version)) == version


def test_help_reads_like_the_readme():
    doc = rivlet.Writer.__doc__
    assert doc.startswith("Writes a Motion-JPEG") and "ResourceWarning" in doc
    assert rivlet.Writer.__text_signature__ == "(path, width, height, fps, codec='MJPG', audio=None, *, append=False)"
    for name in ("add_frame", "add_audio", "set_fps", "set_codec", "set_size", "close"):
        assert getattr(rivlet.Writer, name).__doc__, name
    assert rivlet.jpeg_size.__text_signature__ == "(data, /)"


# --- References and memory -----------------------------------------------

def test_long_add_frame_loop_keeps_references_and_memory(tmp_path):
    np = need_module("numpy", "python3-numpy")
    kinds = [FRAMES[0], bytearray(FRAMES[1]), memoryview(FRAMES[2]), np.frombuffer(FRAMES[3], dtype=np.uint8)]
    refused = memoryview(FRAMES[4])[::2]
    with rivlet.Writer(os.devnull, 320, 240, 25, audio=(1, 8, 8000)) as w:
        def loop(n):
            for _ in range(n):
                for data in kinds:
                    w.add_frame(data)
                    w.add_audio(data)
                try:
                    w.add_frame(refused)
                except ValueError:
                    pass
                rivlet.jpeg_size(kinds[0])
        loop(100)
        gc.collect()
        counts = [sys.getrefcount(d) for d in kinds + [refused]]
        blocks = sys.getallocatedblocks()
        loop(20000)
        gc.collect()
        assert [sys.getrefcount(d) for d in kinds + [refused]] == counts
        assert sys.getallocatedblocks() - blocks < 100
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        gc.collect()


# --- The examples (all but the camera's) ---------------------------------

EXAMPLES = os.path.join(FRAMES_DIR, "..")


@pytest.mark.parametrize("example", ["jpeg_folder.py", "tone_audio.py", "ntsc_rate.py", "opencv_capture.py"])
def test_examples_without_arguments_print_their_usage(tmp_path, example):
    run = subprocess.run([sys.executable, os.path.join(EXAMPLES, example)], capture_output=True, text=True,
                         cwd=tmp_path, timeout=120)
    assert run.returncode == 2 and run.stderr.startswith(f"usage: {example} "), run.stderr
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("example,args,streams", [
    ("jpeg_folder.py", [FRAMES_DIR, "{out}", "25"], {"video": "25/1"}),
    ("tone_audio.py", ["{out}"], {"video": "10/1", "audio": "44100"}),
    ("ntsc_rate.py", ["{out}"], {"video": "30000/1001"}),
])
def test_examples_write_their_movies(tmp_path, example, args, streams):
    out = str(tmp_path / "out.avi")
    subprocess.run([sys.executable, os.path.join(EXAMPLES, example)] + [a.format(out=out) for a in args],
                   check=True, capture_output=True, timeout=120)
    info = probe(out)
    assert video_hashes(info) == [stored(open(os.path.join(FRAMES_DIR, f"frame{i:03d}.jpg"), "rb").read())
                                  for i in range(50)]
    found = {s["codec_type"]: s["r_frame_rate"] if s["codec_type"] == "video" else s["sample_rate"]
             for s in info["streams"]}
    assert found == streams
    if "audio" in streams:
        assert len(audio_data(out)) == 50 * 4410 * 2
