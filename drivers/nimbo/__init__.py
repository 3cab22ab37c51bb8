"""What the reference drivers of nimbo share: the driver spec's places, the setup lines, the
command-line options both take, and an HTTP server on port 5900 (or the one --port names) that
runs until SIGINT, SIGTERM or SIGHUP.

Where it listens: a driver handed a listening socket the way systemd hands one over (LISTEN_FDS=1
and LISTEN_PID naming the driver's own process, the socket at descriptor 3) serves on that socket
alone, and no port is opened: the emulator's deployments start their drivers so, each on a Unix
socket that only the emulator can reach. Otherwise it listens on a TCP port: a driver started on
the host by `nimbo serve` is told through the environment variable NIMBO_DRIVER_HOST to listen on
that address alone (127.0.0.1); without it, as inside a container whose runtime publishes the
port, it listens on every address of the machine.

Python 3 standard library only: the drivers run on any machine and in any runtime image that
has a Python 3.
"""
import ctypes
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
import time

DRIVER_PORT = 5900
# Set and not empty: the one address the driver listens on (nimbo sets it to 127.0.0.1 when it
# starts a driver on the host). Unset: every address, as a container needs.
HOST_VARIABLE = "NIMBO_DRIVER_HOST"
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# systemd's socket activation: the number of sockets handed over, the process they are meant for,
# and the first descriptor that holds one.
LISTEN_FDS_VARIABLE = "LISTEN_FDS"
LISTEN_PID_VARIABLE = "LISTEN_PID"
LISTEN_FDS_START = 3
# The stack of each thread that serves a connection. A thread's stack is reserved whole (8 MiB by
# default) and counts as data toward a memory limit (the emulator's deployments limit the data a
# driver may allocate), so 64 connections alone would take 512 MiB; 2 MiB is ample for a handler,
# deep recursion in the model included.
HANDLER_STACK_BYTES = 2 * 1024 * 1024

__all__ = ["DRIVER_PORT", "HOST_VARIABLE", "BodyTooLarge", "DriverError", "Handler",
           "discard_body", "log", "parse_port", "parse_spec", "read_body", "run_setup",
           "serve_until_stopped", "start_guarded", "take_handed_socket", "work_dir"]


class DriverError(Exception):
    """A problem the driver reports in one line and ends on (exit status 1)."""


class BodyTooLarge(Exception):
    """A request body longer than the driver takes; the answer is 413."""


def parse_port(text):
    """The value of --port: a TCP port number, 1 to 65535."""
    try:
        port = int(text, 10)
    except ValueError:
        port = 0
    if not 1 <= port <= 65535:
        raise DriverError(f"--port {text!r} is not a port number (1 to 65535)")
    return port


# What a shell command the driver runs is started under: a small Python process that runs the
# command (with the shell) in its own process group and waits for it. The kernel sends it SIGUSR1
# when the driver ends, however it ends, SIGKILL included (PR_SET_PDEATHSIG, asked for before it
# starts); it then kills its whole process group, so nothing the command started, at any depth,
# outlives the driver. A shell alone would not do: the kernel's request dies with the shell, and
# the shell's children live on. Stop signals (SIGTERM, SIGINT, SIGHUP) are meant for the command:
# the guard lets them pass and waits for the command's end, and ends as the command did.
_GUARD = """
import os, signal, subprocess, sys
def end_group(*_):
    os.killpg(0, signal.SIGKILL)
signal.signal(signal.SIGUSR1, end_group)
if os.getppid() != int(sys.argv[1]):
    end_group()  # the driver ended before the guard could hear of it
for stop in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
    signal.signal(stop, lambda *_: None)
status = subprocess.Popen(sys.argv[2], shell=True).wait()
if status < 0:  # the shell was killed: so is the guard, by the same signal
    signal.signal(-status, signal.SIG_DFL)
    os.kill(os.getpid(), -status)
sys.exit(status)
"""


def _parent_death_request():
    """prctl(PR_SET_PDEATHSIG, SIGUSR1) through ctypes, or None where there is no prctl."""
    try:
        prctl = ctypes.CDLL(None, use_errno=True).prctl
    except (OSError, AttributeError):
        return None
    PR_SET_PDEATHSIG = 1  # noqa: N806 (the name in <sys/prctl.h>)
    return lambda: prctl(PR_SET_PDEATHSIG, signal.SIGUSR1)


_REQUEST_PARENT_DEATH = _parent_death_request()


def _hear_of_parent_death():
    """The guard's preexec_fn: the kernel is to signal the guard when the driver's thread that
    starts it ends (started from the main thread, it lives as long as the driver). Prepared
    before the fork; in the child it only calls prctl."""
    if _REQUEST_PARENT_DEATH is not None and _REQUEST_PARENT_DEATH() != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_PDEATHSIG) failed")


def start_guarded(command, **popen_args):
    """Starts the shell command under the guard (above), in a session and process group of its
    own (the guard's process id is the group's), and returns the guard's Popen: the command and
    all it starts die with the driver. Its own group, so that the guard never kills the driver's
    (which, under `nimbo serve`, is the terminal's job with nimbo in it)."""
    return subprocess.Popen([sys.executable, "-c", _GUARD, str(os.getpid()), command],
                            preexec_fn=_hear_of_parent_death, start_new_session=True,
                            **popen_args)


def take_handed_socket():
    """The listening socket handed to this process the systemd way, or None when there is none.
    The variables go from the environment either way, so that nothing the driver starts takes
    them for its own; the socket is not passed on to what the driver starts. Raises DriverError
    for a handover the driver cannot serve on (more than one socket, not a listening stream
    socket)."""
    count = os.environ.pop(LISTEN_FDS_VARIABLE, None)
    meant_for = os.environ.pop(LISTEN_PID_VARIABLE, None)
    os.environ.pop("LISTEN_FDNAMES", None)
    if count is None or meant_for != str(os.getpid()):
        return None
    if count != "1":
        raise DriverError(f"{LISTEN_FDS_VARIABLE}={count}: the driver serves on one socket")
    try:
        handed = socket.socket(fileno=LISTEN_FDS_START)
    except OSError as e:
        raise DriverError(f"descriptor {LISTEN_FDS_START} is no socket: {e.strerror}") from e
    handed.set_inheritable(False)
    if (handed.type != socket.SOCK_STREAM
            or not handed.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN)):
        handed.close()
        raise DriverError(f"the socket at descriptor {LISTEN_FDS_START} is not a listening "
                          "stream socket")
    return handed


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
    driver. The lines come from the model file, written by its owner as shell commands. Each runs
    under the guard, so a driver killed during a long setup leaves no setup behind; what a line
    leaves running on purpose (a daemon) is its own."""
    for line in lines:
        log(program, f"setup: {line}")
        status = start_guarded(line, cwd=cwd, stdin=subprocess.DEVNULL).wait()
        if status != 0:
            how = f"exit status {status}" if status > 0 else f"signal {-status}"
            raise DriverError(f"setup line {line!r} failed ({how})")


def read_body(handler, limit=None):
    """The request body, whole: by Content-Length, or chunked (as a proxy forwards a body of
    unknown length). Raises ValueError on a malformed length or chunk, and BodyTooLarge, before
    reading past the limit, for a body of more than limit bytes."""
    if "chunked" in handler.headers.get("Transfer-Encoding", "").lower():
        chunks = []
        total = 0
        while True:
            size_line = handler.rfile.readline(65537)
            size = int(size_line.split(b";", 1)[0].strip() or b"x", 16)
            if size < 0:
                raise ValueError("negative chunk size")
            if size == 0:
                while handler.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                    pass  # trailers
                return b"".join(chunks)
            total += size
            if limit is not None and total > limit:
                raise BodyTooLarge()
            chunks.append(handler.rfile.read(size))
            handler.rfile.readline(3)
    length = handler.headers.get("Content-Length")
    if length is None:
        return b""
    length = int(length)
    if length < 0:
        raise ValueError("negative Content-Length")
    if limit is not None and length > limit:
        raise BodyTooLarge()
    return handler.rfile.read(length)


def discard_body(handler, seconds=2.0, piece=65536):
    """Reads and drops what the client still sends, for at most `seconds`, so that a client
    still sending a refused body reads the answer rather than a connection reset. Memory stays
    at one piece whatever the body's size."""
    deadline = time.monotonic() + seconds
    connection = handler.connection
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            connection.settimeout(left)
            if not handler.rfile.read1(piece):
                return
    except OSError:
        return


class Handler(http.server.BaseHTTPRequestHandler):
    """HTTP/1.1 with keep-alive; request lines logged with the driver's name."""

    protocol_version = "HTTP/1.1"
    program = "nimbo-driver"
    # An answer is written in pieces (the header, then the body). They are gathered and leave
    # together when the request has been handled (handle_one_request flushes), or when they
    # outgrow the buffer; and with Nagle's algorithm off, a piece that leaves alone never waits
    # for the client to acknowledge the one before, which a keep-alive client delays by up to
    # 40 ms.
    wbufsize = 64 * 1024
    disable_nagle_algorithm = True

    def setup(self):
        # Nagle's algorithm is TCP's: a Unix socket has no such option to turn off.
        if self.request.family not in (socket.AF_INET, socket.AF_INET6):
            self.disable_nagle_algorithm = False
        super().setup()

    def log_message(self, format, *args):  # noqa: A002 (the base class's name)
        log(self.program, format % args)

    def send_json(self, status, value, close=False):
        """The answer with a JSON body; with close, the connection ends after it (and the answer
        says so)."""
        body = json.dumps(value, sort_keys=True).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        if close:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def send_error_json(self, status, message, close=False):
        self.send_json(status, {"error": message}, close)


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


class _Server4Only(_Server):
    def server_bind(self):
        socketserver.TCPServer.server_bind(self)
        self.server_name = "localhost"
        self.server_port = self.server_address[1]


class _Server6Only(_Server4Only):
    address_family = socket.AF_INET6


class _ServerOnHandedSocket(_Server):
    """The server on a socket it was handed, already bound and listening."""

    def __init__(self, handed, handler):
        self.address_family = handed.family
        super().__init__(None, handler, bind_and_activate=False)
        self.socket.close()
        self.socket = handed
        self.server_address = handed.getsockname()
        self.server_name = "localhost"
        self.server_port = None


def _listen(port, handler, host):
    """The server on host alone (an IPv6 address when it holds a ":"), or, without a host, on
    every address: one IPv6 socket that takes IPv4 too, else 0.0.0.0."""
    if host:
        server = _Server6Only if ":" in host else _Server4Only
        return server((host, port), handler)
    try:
        return _Server6(("::", port), handler)
    except OSError as e:
        if e.errno not in (errno.EAFNOSUPPORT, errno.EADDRNOTAVAIL, errno.EPROTONOSUPPORT):
            raise
    return _Server(("0.0.0.0", port), handler)


def serve_until_stopped(program, handler, port=DRIVER_PORT, stopped=None, handed=None):
    """Serves handler on the socket `handed` (take_handed_socket), else on port of the address
    NIMBO_DRIVER_HOST names, or of every address of the machine (inside a container, where the
    runtime publishes the port), until SIGINT, SIGTERM or SIGHUP, or until the event `stopped` is
    set. Returns the signal number that stopped it, or None."""
    stopped = stopped or threading.Event()
    received = []

    def on_signal(signum, _frame):
        received.append(signum)
        stopped.set()

    for signum in STOP_SIGNALS:
        signal.signal(signum, on_signal)
    host = os.environ.get(HOST_VARIABLE, "")
    if handed is not None:
        server = _ServerOnHandedSocket(handed, handler)
        where = "the socket it was handed"
    else:
        try:
            server = _listen(port, handler, host)
        except (OSError, OverflowError) as e:
            where = f"{host} port {port}" if host else f"port {port}"
            raise DriverError(
                f"cannot listen on {where}: {getattr(e, 'strerror', None) or e}") from e
        where = f"port {port}" + (f" of {host}" if host else "")
    threading.stack_size(HANDLER_STACK_BYTES)  # for the server's thread and those it starts
    thread = threading.Thread(target=server.serve_forever, name="http", daemon=True)
    thread.start()
    log(program, f"listening on {where}")
    # Waited for in short steps: the kernel may hand a stop signal to another thread, and then
    # only the main thread's next step runs the handler; a wait without end could miss it.
    while not stopped.wait(0.2):
        pass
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
