"""What the reference drivers of nimbo share: the driver spec's places, the setup lines, and an
HTTP server on port 5900 that runs until SIGINT or SIGTERM.

Python 3 standard library only: the drivers run on any machine and in any runtime image that
has a Python 3.
"""
import errno
import http.server
import json
import os
import signal
import socket
import socketserver
import subprocess
import sys
import threading

DRIVER_PORT = 5900

__all__ = ["DRIVER_PORT", "DriverError", "Handler", "log", "parse_spec", "read_body", "run_setup",
           "serve_until_stopped", "work_dir"]


class DriverError(Exception):
    """A problem the driver reports in one line and ends on (exit status 1)."""


def log(program, message):
    """One line on standard error, flushed at once, so it stays in order with the model's own."""
    sys.stderr.write(f"{program}: {message}\n")
    sys.stderr.flush()


def work_dir(code_root, work_path):
    """The model file's directory: where the entrypoint and the setup lines run."""
    path = os.path.normpath(os.path.join(code_root, work_path or "."))
    if not os.path.isdir(path):
        raise DriverError(f"the model's directory {path} does not exist")
    return path


def run_setup(program, lines, cwd):
    """Runs each setup line with the shell, in order, in cwd; the first that fails ends the
    driver. The lines come from the model file, written by its owner as shell commands."""
    for line in lines:
        log(program, f"setup: {line}")
        result = subprocess.run(line, shell=True, cwd=cwd, stdin=subprocess.DEVNULL)
        if result.returncode != 0:
            how = (f"exit status {result.returncode}" if result.returncode > 0
                   else f"signal {-result.returncode}")
            raise DriverError(f"setup line {line!r} failed ({how})")


def read_body(handler):
    """The request body, whole: by Content-Length, or chunked (as a proxy forwards a body of
    unknown length). Raises ValueError on a malformed length or chunk."""
    if "chunked" in handler.headers.get("Transfer-Encoding", "").lower():
        chunks = []
        while True:
            size_line = handler.rfile.readline(65537)
            size = int(size_line.split(b";", 1)[0].strip() or b"x", 16)
            if size == 0:
                while handler.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                    pass  # trailers
                return b"".join(chunks)
            chunks.append(handler.rfile.read(size))
            handler.rfile.readline(3)
    length = handler.headers.get("Content-Length")
    if length is None:
        return b""
    length = int(length)
    if length < 0:
        raise ValueError("negative Content-Length")
    return handler.rfile.read(length)


class Handler(http.server.BaseHTTPRequestHandler):
    """HTTP/1.1 with keep-alive; request lines logged with the driver's name."""

    protocol_version = "HTTP/1.1"
    program = "nimbo-driver"

    def log_message(self, format, *args):  # noqa: A002 (the base class's name)
        log(self.program, format % args)

    def send_json(self, status, value):
        body = json.dumps(value, sort_keys=True).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def send_error_json(self, status, message):
        self.send_json(status, {"error": message})


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True  # SO_REUSEADDR: a restart right after a stop finds the port free

    def server_bind(self):
        if self.address_family == socket.AF_INET6:
            # One socket for IPv4 and IPv6: "localhost" reaches it either way.
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        socketserver.TCPServer.server_bind(self)
        # No name lookup of the address (HTTPServer's getfqdn can wait on a resolver).
        self.server_name = "localhost"
        self.server_port = self.server_address[1]


class _Server6(_Server):
    address_family = socket.AF_INET6


def _listen(port, handler):
    try:
        return _Server6(("::", port), handler)
    except OSError as e:
        if e.errno not in (errno.EAFNOSUPPORT, errno.EADDRNOTAVAIL, errno.EPROTONOSUPPORT):
            raise
    return _Server(("0.0.0.0", port), handler)


def serve_until_stopped(program, handler, port=DRIVER_PORT, stopped=None):
    """Serves handler on every address of the machine (inside a container too, where the
    runtime publishes the port) until SIGINT or SIGTERM, or until the event `stopped` is set.
    Returns the signal number that stopped it, or None."""
    stopped = stopped or threading.Event()
    received = []

    def on_signal(signum, _frame):
        received.append(signum)
        stopped.set()

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    try:
        server = _listen(port, handler)
    except OSError as e:
        raise DriverError(f"cannot listen on port {port}: {e.strerror or e}") from e
    thread = threading.Thread(target=server.serve_forever, name="http", daemon=True)
    thread.start()
    log(program, f"listening on port {port}")
    stopped.wait()
    server.shutdown()
    server.server_close()
    log(program, "stopped")
    return received[0] if received else None


def parse_spec(text):
    """The driver spec given with --json: a JSON object."""
    try:
        spec = json.loads(text)
    except ValueError as e:
        raise DriverError(f"--json is not JSON: {e}") from e
    if not isinstance(spec, dict):
        raise DriverError("--json must be a JSON object")
    return spec
