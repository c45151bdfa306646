"""rivlet.Movie and rivlet.repair: movies read back, closed or cut short."""
import os
from fractions import Fraction

import pytest

import rivlet

FRAMES_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "frames")
FRAMES = [open(os.path.join(FRAMES_DIR, f"frame{i:03d}.jpg"), "rb").read() for i in range(20)]
AUDIO = (2, 16, 8000)


def sound(i):
    return bytes((i * 31 + k) % 256 for k in range(4 * (200 + i)))


def write_movie(path, audio=AUDIO):
    with rivlet.Writer(path, 320, 240, Fraction(30000, 1001), audio=audio) as w:
        for i, frame in enumerate(FRAMES):
            w.add_frame(frame)
            if audio is not None:
                w.add_audio(sound(i))


def cut(path, out, keep_frames):
    """The movie cut in the middle of frame keep_frames's chunk."""
    data = open(path, "rb").read()
    at = data.index(b"movi")
    for _ in range(keep_frames + 1):
        at = data.index(b"00dc", at + 4)
    open(out, "wb").write(data[:at + 8 + 100])


def test_a_movie_gives_its_size_rate_frames_and_audio(tmp_path):
    write_movie(tmp_path / "m.avi")
    movie = rivlet.Movie(tmp_path / "m.avi")
    assert (movie.width, movie.height, movie.rate, len(movie)) == (320, 240, Fraction(30000, 1001), 20)
    assert list(movie.frames()) == FRAMES  # each ends at its EOI: no padding
    assert movie.frame(-1) == FRAMES[-1]
    assert (movie.audio, movie.audio_format) == (AUDIO, 1)
    assert list(movie.audio_chunks()) == [sound(i) for i in range(20)]
    with pytest.raises(IndexError):
        movie.frame(20)


def test_a_movie_cut_short_gives_its_whole_frames(tmp_path):
    write_movie(tmp_path / "m.avi")
    cut(tmp_path / "m.avi", tmp_path / "cut.avi", 12)
    movie = rivlet.Movie(tmp_path / "cut.avi")
    assert len(movie) == 12
    assert list(movie.frames()) == FRAMES[:12]


def test_repair_keeps_every_whole_frame_and_audio_chunk(tmp_path):
    write_movie(tmp_path / "m.avi")
    cut(tmp_path / "m.avi", tmp_path / "cut.avi", 12)
    before = open(tmp_path / "cut.avi", "rb").read()
    said = rivlet.repair(tmp_path / "cut.avi", tmp_path / "fixed.avi")
    assert said.startswith("Kept 12 of 13 frames (the last one is torn), 0.40 seconds; the index was missing")
    assert said.endswith("Kept 12 of 12 audio chunks")  # the 13th follows the torn frame
    assert open(tmp_path / "cut.avi", "rb").read() == before
    fixed = rivlet.Movie(tmp_path / "fixed.avi")
    assert (fixed.rate, fixed.audio, list(fixed.frames())) == (Fraction(30000, 1001), AUDIO, FRAMES[:12])
    assert b"".join(fixed.audio_chunks()) == b"".join(sound(i) for i in range(12))


def test_repair_of_a_whole_movie_writes_nothing(tmp_path):
    write_movie(tmp_path / "m.avi", audio=None)
    said = rivlet.repair(tmp_path / "m.avi", tmp_path / "fixed.avi")
    assert said == f"{tmp_path / 'm.avi'} is whole: 20 frames, 0.67 seconds; {tmp_path / 'fixed.avi'} is not written"
    assert not (tmp_path / "fixed.avi").exists()


def test_refusals(tmp_path):
    (tmp_path / "text.avi").write_bytes(b"hello world!")
    with pytest.raises(ValueError, match="is not an AVI movie: it is no RIFF file"):
        rivlet.Movie(tmp_path / "text.avi")
    with pytest.raises(FileNotFoundError):
        rivlet.Movie(tmp_path / "none.avi")
    with pytest.raises(ValueError, match="is not an AVI movie"):
        rivlet.repair(tmp_path / "text.avi", tmp_path / "fixed.avi")
    write_movie(tmp_path / "m.avi")
    cut(tmp_path / "m.avi", tmp_path / "cut.avi", 5)
    (tmp_path / "fixed.avi").write_bytes(b"keep")
    with pytest.raises(FileExistsError):
        rivlet.repair(tmp_path / "cut.avi", tmp_path / "fixed.avi")
    assert (tmp_path / "fixed.avi").read_bytes() == b"keep"
    assert rivlet.repair(tmp_path / "cut.avi", tmp_path / "fixed.avi", force=True).startswith("Kept 5 of 6 frames")
    with pytest.raises(ValueError, match="rate"):
        rivlet.repair(tmp_path / "cut.avi", tmp_path / "other.avi", rate="fast")


@pytest.mark.parametrize("cut_short", [False, True])
def test_append_puts_frames_after_the_old_ones(tmp_path, cut_short):
    write_movie(tmp_path / "m.avi")
    path = tmp_path / "m.avi"
    if cut_short:
        cut(tmp_path / "m.avi", tmp_path / "cut.avi", 5)
        rivlet.repair(tmp_path / "cut.avi", tmp_path / "whole.avi")
        old = list(rivlet.Movie(tmp_path / "whole.avi").frames())
        path = tmp_path / "cut.avi"
    else:
        old = list(rivlet.Movie(path).frames())
    with rivlet.Writer(path, append=True) as w:
        assert (w.width, w.height, w.fps) == (320, 240, Fraction(30000, 1001))
        for frame in FRAMES[:7]:
            w.add_frame(frame)
    m = rivlet.Movie(path)
    assert list(m.frames()) == old + FRAMES[:7]
    assert m.rate == Fraction(30000, 1001)
    if not cut_short:
        assert list(m.audio_chunks()) == [sound(i) for i in range(len(FRAMES))]


def test_append_refusals(tmp_path):
    write_movie(tmp_path / "m.avi", audio=None)
    before = (tmp_path / "m.avi").read_bytes()
    with pytest.raises(ValueError, match="is not the rate of"):
        rivlet.Writer(tmp_path / "m.avi", fps=25, append=True)
    with pytest.raises(ValueError, match="is not the size of"):
        rivlet.Writer(tmp_path / "m.avi", 640, 480, append=True)
    with rivlet.Writer(tmp_path / "m.avi", 320, 240, Fraction(60000, 2002), append=True) as w:
        with pytest.raises(ValueError, match="keeps the movie's rate"):
            w.set_fps(25)
    assert (tmp_path / "m.avi").read_bytes() == before  # nothing added: nothing written
    (tmp_path / "text.avi").write_bytes(b"hello world!")
    with pytest.raises(ValueError, match="is not an AVI movie"):
        rivlet.Writer(tmp_path / "text.avi", append=True)
    with pytest.raises(TypeError):
        rivlet.Writer(tmp_path / "new.avi", 320, 240)


def test_append_to_a_cut_short_movie_warns_and_prints_nothing(tmp_path, capfd):
    write_movie(tmp_path / "m.avi")
    cut(tmp_path / "m.avi", tmp_path / "cut.avi", 5)
    with pytest.warns(UserWarning, match=r"(?s)Kept 5 of 6 frames .*was repaired in place"):
        with rivlet.Writer(tmp_path / "cut.avi", append=True) as w:
            w.add_frame(FRAMES[0])
    assert capfd.readouterr().out == ""  # the process's standard output, file descriptor 1
    assert len(rivlet.Movie(tmp_path / "cut.avi")) == 6


def descriptors_of(path):
    """The process's descriptors open on path (Linux's /proc/self/fd)."""
    if not os.path.isdir("/proc/self/fd"):
        pytest.skip("no /proc/self/fd here to count descriptors")
    found, real = [], os.path.realpath(path)
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == real:
                found.append(fd)
        except OSError:
            pass  # the descriptor listdir itself held
    return found


def test_a_movie_is_a_sequence_of_its_frames(tmp_path):
    path = tmp_path / "m.avi"
    write_movie(path, audio=None)
    with rivlet.Movie(path) as m:
        assert descriptors_of(path)  # open for the frames while the block runs
        assert (m[3], m[-1], m[-20]) == (FRAMES[3], FRAMES[19], FRAMES[0])
        assert list(m) == FRAMES
        assert [len(f) for f in m] == [len(f) for f in FRAMES]  # a second pass reads again
        for index in (20, 40, -21):
            with pytest.raises(IndexError):
                m[index]
        assert not m.closed
    assert m.closed and descriptors_of(path) == []
    assert (len(m), m.width, m.rate) == (20, 320, Fraction(30000, 1001))  # the header's facts stay
    for read in (lambda: m[0], lambda: m.frame(0), lambda: list(m.frames())):
        with pytest.raises(ValueError, match="closed"):
            read()
    m.close()  # a second close does nothing
    other = rivlet.Movie(path)
    other.close()
    assert descriptors_of(path) == []
