#!/usr/bin/env python3
"""Stand-ins for the outside programs of `nimbo serve`, installed on PATH by test_serve.py:

- as a driver (nimbo-python-driver, nimbo-http-driver): records its command line, then answers
  every request on port 5900 with what it received (method, target, headers, body length and
  digest) until SIGINT or SIGTERM; "?sleep=S" waits S seconds first, "?size=N" answers N bytes,
  "?bighead=N" adds a header of N bytes, "?close=1" closes the connection after the answer
  without saying so (as a server whose idle limit passes does);
- as docker: records each command line; a lookup (`docker run ... python -c CODE`) prints a
  path inside the image, a serve (`docker run ... -p 5900:5900 ...`) becomes the driver above.

Everything it records goes under $STANDIN_DIR: calls.jsonl (one command line a line), signals
(one signal number a line), ready (written once it listens), pid (the driver's process id),
requests (the target of each request as it arrives, before any sleep), closed (a line for each
connection it has closed after a "?close=1").
$STANDIN_MODE=exit makes a driver end at once with exit status 3, $STANDIN_MODE=silent makes it
run without listening; $STANDIN_EXIT_DELAY (seconds) delays its end after a signal.
"""
import hashlib
import http.server
import json
import os
import signal
import sys
import threading
import time
import urllib.parse

DIR = os.environ["STANDIN_DIR"]


def record(name, text):
    with open(os.path.join(DIR, name), "a") as f:
        f.write(text)


class Echo(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", ""):
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", 0)))

    def answer(self):
        body = self.read_body()
        record("requests", f"{self.path}\n")
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        if "sleep" in query:
            time.sleep(float(query["sleep"][0]))
        if "size" in query:
            payload = b"x" * int(query["size"][0])
            content_type = "application/octet-stream"
        else:
            payload = json.dumps({
                "method": self.command, "target": self.path, "headers": self.headers.items(),
                "body_length": len(body), "body_sha256": hashlib.sha256(body).hexdigest(),
            }).encode()
            content_type = "application/json"
        self.send_response(int(query.get("status", ["200"])[0]))
        self.send_header("Content-Type", content_type)
        self.send_header("X-Driver", "standin")
        self.send_header("X-Hop", "connection-only")
        self.send_header("Connection", "X-Hop")
        self.send_header("Content-Length", str(len(payload)))
        if "bighead" in query:
            self.send_header("X-Big", "x" * int(query["bighead"][0]))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)
        if "close" in query:
            self.close_connection = True
            self.server.told_to_close.add(id(self.request))

    do_GET = do_POST = do_PUT = do_HEAD = answer


def run_driver():
    record("pid", f"{os.getpid()}\n")
    mode = os.environ.get("STANDIN_MODE")
    if mode == "exit":
        return 3
    stop = threading.Event()

    def on_signal(signum, _):
        record("signals", f"{signum}\n")
        stop.set()

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    if mode == "silent":
        stop.wait()
        record("ended", "1\n")
        return 0
    class Server(http.server.ThreadingHTTPServer):
        allow_reuse_address = True
        daemon_threads = True

        told_to_close = set()

        def shutdown_request(self, request):
            told = id(request) in self.told_to_close
            self.told_to_close.discard(id(request))
            super().shutdown_request(request)
            if told:
                record("closed", "1\n")

    server = Server(("0.0.0.0", 5900), Echo)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    record("ready", "1\n")
    stop.wait()
    time.sleep(float(os.environ.get("STANDIN_EXIT_DELAY", "0")))
    record("ended", "1\n")
    return 0


def main():
    argv = [os.path.basename(sys.argv[0])] + sys.argv[1:]
    record("calls.jsonl", json.dumps(argv) + "\n")
    if argv[0] == "docker" and "-p" not in argv:
        code = argv[-1]
        module = code.split("(")[1].split(".")[0]
        sys.stdout.write(f"/usr/lib/python3/dist-packages/{module}")
        return 0
    return run_driver()


if __name__ == "__main__":
    sys.exit(main())
