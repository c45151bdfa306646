#!/usr/bin/env python3
# rivlet serve as a browser and its clients meet it, over the loopback only.
# Usage: serve_check.py player|load RIVLET STILVAR FRAMES_DIR
#   player: the player page in headless Chromium (it plays, opens at a frame
#           with that frame's picture, changes speed, follows a recording);
#   load:   600 frame requests from 30 clients at once, slow clients that
#           hold every connection, a movie deleted while served, and the
#           server's peak memory.
# Exit status 77 (skipped) when a reader it needs is missing, except under
# CI=true, where that fails.
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

SKIP = 77


def missing(what):
    if os.environ.get("CI") == "true":
        print(f"{what} is required under CI but is not installed")
        sys.exit(1)
    print(f"{what} is not installed; skipping")
    sys.exit(SKIP)


def chunks(movie):
    """(offset of the data, size) of each 00dc chunk of a movie's first movie list."""
    data = open(movie, "rb").read()
    at = data.index(b"LIST", 12)
    while data[at + 8:at + 12] != b"movi":
        at += 8 + int.from_bytes(data[at + 4:at + 8], "little")
        at += at & 1
    at += 12
    out = []
    while at + 8 <= len(data) and (data[at:at + 2].isdigit() or data[at:at + 4] == b"JUNK"):
        size = int.from_bytes(data[at + 4:at + 8], "little")
        if data[at + 2:at + 4] == b"dc":
            out.append((at + 8, size))
        at += 8 + size + (size & 1)
    return data, out


class server:
    def __init__(self, rivlet, folder):
        self.process = subprocess.Popen([rivlet, "serve", "--port", "0", folder], stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        match = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
        if not match:
            self.process.kill()
            sys.exit(f"rivlet serve said: {line!r}")
        self.port = int(match.group(1))
        self.url = f"http://127.0.0.1:{self.port}"

    def get(self, path, timeout=30):
        try:
            with urllib.request.urlopen(self.url + path, timeout=timeout) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        status = self.process.wait(timeout=30)
        assert status == 0, f"rivlet serve ended with {status} after SIGINT"


failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def make_movies(stilvar, rivlet, frames, folder):
    subprocess.run([stilvar, f"{folder}/a.avi", f"{frames}/frame%03d.jpg", "25"], check=True,
                   stdout=subprocess.DEVNULL)
    # 200 frames: the 50 four times over.
    subprocess.run([rivlet, "make", "--rate", "same", f"{folder}/long.avi"] + [f"{folder}/a.avi"] * 4, check=True,
                   stdout=subprocess.DEVNULL)


def player(rivlet, stilvar, frames):
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        missing("python3-selenium")
    for tool in ("chromium", "chromedriver"):
        if shutil.which(tool) is None:
            missing(tool)
    try:
        import av
        import numpy
    except ImportError:
        missing("python3-av and python3-numpy")

    work = tempfile.mkdtemp()
    folder = os.path.join(work, "movies")
    os.mkdir(folder)
    make_movies(stilvar, rivlet, frames, folder)
    srv = server(rivlet, folder)
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=1000,800",
                 "--force-device-scale-factor=1", f"--user-data-dir={work}/profile"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    browser = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    browser.set_page_load_timeout(60)
    browser.set_script_timeout(30)

    def shown():
        value = browser.execute_script("return document.getElementById('frame').dataset.frame")
        return -1 if value is None else int(value)

    def wait_for(test, seconds=20):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if test():
                return True
            time.sleep(0.02)
        return False

    def shown_bytes():
        """The bytes of the picture on screen (its blob), in the page."""
        return bytes(browser.execute_async_script(
            "const done = arguments[0];"
            "fetch(document.getElementById('frame').src).then(r => r.arrayBuffer())"
            ".then(b => done(Array.from(new Uint8Array(b))));"))

    def source_file(k):
        return open(f"{frames}/frame{k:03d}.jpg", "rb").read()

    def decoded(path):
        with av.open(path) as c:
            return next(c.decode(video=0)).to_ndarray(format="rgb24").astype(numpy.int16)

    try:
        # Opened, it plays from the start at the movie's rate.
        browser.get(srv.url + "/play/long.avi")
        check(wait_for(lambda: shown() >= 0), "the player shows a first frame")
        first = shown()
        time.sleep(1.2)
        later = shown()
        check(later - first >= 15, f"it advances at least 15 frames in 1.2 s (from {first} to {later})")

        # Faster: 4x shows frames four times as far on (some skipped).
        browser.execute_script(
            "const s = document.getElementById('speed'); s.value = '4'; s.dispatchEvent(new Event('change'))")
        first = shown()
        time.sleep(0.5)
        later = shown()
        check(later - first >= 40, f"at 4x it advances at least 40 frames in 0.5 s (from {first} to {later})")

        # Opened at a frame: paused there, with that frame's picture.
        browser.get(srv.url + "/play/long.avi#frame=30")
        check(wait_for(lambda: shown() == 30 and browser.execute_script(
            "const f = document.getElementById('frame'); return f.complete && f.naturalWidth > 0")),
            "opened at #frame=30 it shows frame 30")
        time.sleep(0.5)
        check(shown() == 30, "and stays paused there")
        png = os.path.join(work, "shot.png")
        browser.find_element("id", "frame").screenshot(png)
        shot = decoded(png)
        source = decoded(f"{frames}/frame030.jpg")
        if shot.shape != source.shape: # nearest neighbour, to the source's size
            rows = numpy.arange(source.shape[0]) * shot.shape[0] // source.shape[0]
            cols = numpy.arange(source.shape[1]) * shot.shape[1] // source.shape[1]
            shot = shot[rows][:, cols]
        diff = float(numpy.abs(shot - source).mean())
        other = float(numpy.abs(shot - decoded(f"{frames}/frame000.jpg")).mean())
        check(diff < 6 and diff < other, f"its picture is frame 30's (mean difference {diff:.2f}, "
              f"{other:.2f} from frame 0)")
        check(shown_bytes() == source_file(30), "its bytes are frame 30's")

        # A frame on with the right arrow key, back with the left.
        body = browser.find_element("tag name", "body")
        body.send_keys("\ue014")  # right arrow
        check(wait_for(lambda: shown() == 31), "the right arrow shows the next frame")
        body.send_keys("\ue012\ue012")  # left arrow twice
        check(wait_for(lambda: shown() == 29), "the left arrow the one before")

        # A recording: its chunks come at the movie's rate; the page follows.
        data, places = chunks(f"{folder}/long.avi")
        rec = f"{folder}/rec.avi"
        with open(rec, "wb") as out:
            out.write(data[:places[4][0] + places[4][1]])
        stop = threading.Event()

        def record():
            with open(rec, "ab") as out:
                for k in range(5, len(places)):
                    if stop.is_set():
                        return
                    end = places[k][0] + places[k][1]
                    out.write(data[places[k - 1][0] + places[k - 1][1]:end])
                    out.flush()
                    time.sleep(0.04)

        writer = threading.Thread(target=record)
        writer.start()
        browser.get(srv.url + "/play/rec.avi")

        def known():
            return int(browser.execute_script("return document.getElementById('frame').dataset.frames || 0"))

        check(wait_for(lambda: known() > 0), "a recording's page opens")
        first = known()
        time.sleep(1.5)
        later = known()
        check(later - first >= 20, f"its frame count grows by at least 20 in 1.5 s (from {first} to {later})")
        newest = known() - 1
        status, got = srv.get(f"/api/frames/rec.avi/{newest}")
        check(status == 200 and got == source_file(newest % 50),
              f"its newest frame ({newest}) is served")
        stop.set()
        writer.join()

        # A held frame (an empty chunk, its bytes now a JUNK chunk) shows the
        # picture before it; a damaged chunk header is passed over.
        held = bytearray(data)
        offset, size = places[40]
        held[offset - 4:offset] = (0).to_bytes(4, "little")
        held[offset:offset + 8] = b"JUNK" + (size - 8).to_bytes(4, "little")
        held[places[100][0] - 8:places[100][0]] = b"\xff" * 8
        with open(f"{folder}/held.avi", "wb") as out:
            out.write(held)
        browser.get(srv.url + "/play/held.avi#frame=40")
        check(wait_for(lambda: shown() == 40 and browser.execute_script(
            "const f = document.getElementById('frame'); return f.complete && f.naturalWidth > 0")),
            "opened at a held frame it shows that frame's number")
        browser.find_element("id", "frame").screenshot(png)
        diff = float(numpy.abs(decoded(png) - decoded(f"{frames}/frame039.jpg")).mean())
        check(diff < 6 and shown_bytes() == source_file(39), f"with the picture before it (mean difference {diff:.2f})")
        browser.get(srv.url + "/play/held.avi#frame=150")
        check(wait_for(lambda: shown() == 150), "past the damaged chunk it opens at frame 150")
        browser.find_element("id", "play").click()
        time.sleep(0.6)
        check(shown() > 155, f"and plays on from there (at {shown()})")
    finally:
        browser.quit()
        srv.stop()
        shutil.rmtree(work, ignore_errors=True)


def load(rivlet, stilvar, frames):
    work = tempfile.mkdtemp()
    folder = os.path.join(work, "movies")
    os.mkdir(folder)
    make_movies(stilvar, rivlet, frames, folder)
    sources = [open(f"{frames}/frame{k:03d}.jpg", "rb").read() for k in range(50)]  # noqa
    srv = server(rivlet, folder)
    try:
        # 600 frame requests from 30 clients at once, each on its own connection.
        results = []
        lock = threading.Lock()

        def client(c):
            for i in range(20):
                n = (c * 37 + i * 11) % 200
                conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=60)
                conn.request("GET", f"/api/frames/long.avi/{n}")
                r = conn.getresponse()
                got = r.read()
                conn.close()
                with lock:
                    results.append(r.status == 200 and got == sources[n % 50])

        threads = [threading.Thread(target=client, args=(c,)) for c in range(30)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        check(len(results) == 600 and all(results), f"600 frame requests from 30 clients: {sum(results)} right")

        # More slow clients than the server has threads, each sending half a
        # request: they are let go, and a whole request is still answered.
        slow = []
        for _ in range(80):
            s = socket.create_connection(("127.0.0.1", srv.port), timeout=60)
            s.sendall(b"GET /api/movies HTTP/1.1\r\nHost: x\r\n")
            slow.append(s)
        status, _ = srv.get("/api/frames/long.avi/3", timeout=60)
        check(status == 200, "a request is answered while 80 slow clients wait")
        closed = 0
        for s in slow:  # an error answer, or the connection closed
            try:
                s.recv(64)
                closed += 1
            except ConnectionResetError:
                closed += 1
            except socket.timeout:
                pass
            s.close()
        check(closed == len(slow), f"the slow clients are let go ({closed} of {len(slow)})")

        # A movie deleted while served: gone from the list, its URLs 404.
        shutil.copy(f"{folder}/a.avi", f"{folder}/gone.avi")
        status, listing = srv.get("/api/movies")
        check(b'"gone.avi"' in listing and srv.get("/api/frames/gone.avi/1")[0] == 200, "a new movie is listed")
        os.unlink(f"{folder}/gone.avi")
        status, listing = srv.get("/api/movies")
        check(b'"gone.avi"' not in listing, "a deleted movie leaves the list")
        for path in ("/api/frames/gone.avi/1", "/play/gone.avi", "/files/gone.avi", "/api/movies/gone.avi"):
            check(srv.get(path)[0] == 404, f"{path} answers 404 once it is deleted")

        with open(f"/proc/{srv.process.pid}/status") as f:
            peak = int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1))
        check(peak < 100 * 1024, f"the server's peak memory is under 100 MiB ({peak // 1024} MiB)")
    finally:
        srv.stop()
        shutil.rmtree(work, ignore_errors=True)


def main():
    what, rivlet, stilvar, frames = sys.argv[1:5]
    {"player": player, "load": load}[what](rivlet, stilvar, frames)
    if failures:
        print(f"{len(failures)} check(s) failed")
        sys.exit(1)


if __name__ == "__main__":
    main()
