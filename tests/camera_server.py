#!/usr/bin/env python3
"""A camera on the loopback for the tests: sends the JPEG files of a folder
(img000.jpg, img001.jpg ...) in turn as a Motion-JPEG stream, one answer for
each connection as a script says, and logs each image it sends whole.

  camera_server.py [--tls=CERT,KEY] FOLDER LOG ANSWER [ANSWER ...]

Each connection takes the next ANSWER (the last one repeats), a list of
key=value words joined by commas:
  form=multipart|nolength|quoted|chunked|plain   the stream's form (multipart)
  status=N           answer N with a short text body instead of images
  seconds=S          with status: keep answering so for S seconds, then the next ANSWER
  images=N           close after N images (endless without)
  tear=1             with images: send half of one more image, then close
  silent=1           with images: after them send nothing, and keep the connection open
  split=1            write each part in small pieces with pauses
  rate=N             images a second (25)
  auth=USER:PASS     answer 401 without these (basic)
  text=1             a body of text that holds no JPEG (plain form)
The port goes to standard output as the first line.
"""
import base64
import http.server
import os
import socketserver
import sys
import threading
import time

BOUNDARY = b"stilvarframe"


class State:
    def __init__(self, folder, log, answers):
        self.images = []
        k = 0
        while os.path.exists(os.path.join(folder, "img%03d.jpg" % k)):
            with open(os.path.join(folder, "img%03d.jpg" % k), "rb") as f:
                self.images.append(f.read())
            k += 1
        self.log = open(log, "a", buffering=1)
        self.answers = [dict(w.split("=", 1) for w in a.split(",") if w) for a in answers]
        self.at = 0
        self.until = None
        self.sent = 0
        self.lock = threading.Lock()

    def answer(self):
        with self.lock:
            a = self.answers[min(self.at, len(self.answers) - 1)]
            if "seconds" in a:
                if self.until is None:
                    self.until = time.monotonic() + float(a["seconds"])
                if time.monotonic() < self.until:
                    return a
                self.until = None
                self.at += 1
                a = self.answers[min(self.at, len(self.answers) - 1)]
            if "seconds" not in a:
                self.at += 1
            return a

    def again(self):
        """The answer just taken is given again (a request that lacked its password)."""
        with self.lock:
            if self.until is None:
                self.at = max(0, self.at - 1)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        st = self.server.state
        a = st.answer()
        st.log.write("connection %.3f\n" % time.monotonic())
        if "auth" in a:
            want = "Basic " + base64.b64encode(a["auth"].encode()).decode()
            if self.headers.get("Authorization") != want:
                st.again()
                return self.short(401, {"WWW-Authenticate": 'Basic realm="camera"'})
        if "status" in a:
            return self.short(int(a["status"]))
        form = a.get("form", "multipart")
        self.send_response(200)
        if form == "plain":
            self.send_header("Content-Type", "text/html" if "text" in a else "video/x-motion-jpeg")
        elif form == "quoted":
            self.send_header("Content-Type", 'multipart/x-mixed-replace; boundary="%s"' % BOUNDARY.decode())
        else:
            self.send_header("Content-Type", "multipart/x-mixed-replace;boundary=%s" % BOUNDARY.decode())
        chunked = form == "chunked"
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Connection", "close")
        self.end_headers()

        def put(data):
            if chunked:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            else:
                self.wfile.write(data)
            self.wfile.flush()

        try:
            if "text" in a:
                while True:  # until the reader goes
                    put(b"<p>no camera here</p>\n" * 20)
            rate = float(a.get("rate", 25))
            count = int(a["images"]) if "images" in a else None
            n = 0
            start = time.monotonic()
            while count is None or n < count or "tear" in a:
                with st.lock:
                    k = st.sent
                    st.sent += 1
                image = st.images[k % len(st.images)]
                torn = count is not None and n >= count
                if torn:
                    image = image[: len(image) // 2]
                if form == "plain":
                    part = image
                else:
                    head = b"--" + BOUNDARY + b"\r\nContent-Type: image/jpeg\r\n"
                    if form != "nolength":
                        head += b"Content-Length: %d\r\n" % len(image)
                    part = head + b"\r\n" + image + b"\r\n"
                if "split" in a:
                    for i in range(0, len(part), 97):
                        put(part[i : i + 97])
                        time.sleep(0.002)
                else:
                    put(part)
                if torn:
                    st.log.write("torn %d\n" % k)
                    return
                st.log.write("sent %d\n" % k)
                n += 1
                if count is not None and n >= count and "silent" in a:
                    time.sleep(3600)
                time.sleep(max(0.0, start + n / rate - time.monotonic()))
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True

    def short(self, status, headers=None):
        body = b"no\n"
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    args = sys.argv[1:]
    server = Server(("127.0.0.1", 0), Handler)
    if args[0].startswith("--tls="):  # --tls=CERT,KEY: https
        import ssl

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*args.pop(0)[6:].split(","))
        server.socket = context.wrap_socket(server.socket, server_side=True)
    server.state = State(args[0], args[1], args[2:])
    os.write(1, b"%d\n" % server.server_address[1])
    os.close(1)
    server.serve_forever()


if __name__ == "__main__":
    main()
