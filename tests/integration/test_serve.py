"""`nimbo serve` through the built binary: the driver's command line on the host and in a container
(a recording stand-in for docker; no container engine runs here), where the driver program is
found, the local front on port 8081 (model route, 400s, 404s, 301, the streaming proxy to port
5900, 502, what it refuses and survives), the stop on SIGINT, SIGTERM and SIGHUP, the end with
the driver's end, and the sample model under examples/ served by the real reference drivers.

The stand-in drivers (serve_standin.py) record their command line and echo what reaches them.
The session check runs against the emulator (the logged_in fixture)."""
import hashlib
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import threading
import time

import select

import pytest

from conftest import NIMBO_BIN, exchange

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("NIMBO_SOURCE_DIR", os.path.join(HERE, "..", ".."))
STANDIN = os.path.join(HERE, "serve_standin.py")
MARKER = ("X-Nimbo-Proxy", "nimbo-serve")
STOP_LIMIT = 10  # seconds the stop waits for running requests

MODEL = ("image: python3\n"
         "input_space:\n  in: str\n"
         "output_space:\n  out: str\n"
         "main:\n  type: python\n  entrypoint: serve.py::predict\n")
HTTP_MODEL = ("name: m\n"
              "image: python3\n"
              "input_space:\n  in: str\n"
              "output_space:\n  out: str\n"
              "setup:\n  - a\n  - b c\n"
              "main:\n  type: http\n  entrypoint: python3 app.py\n")


@pytest.fixture
def tree(tmp_path):
    """A Git working tree (resolved, as nimbo prints it) with MODEL as nimbo.yml."""
    root = tmp_path / "proj"
    root.mkdir()
    subprocess.run(["git", "init", "-q", str(root)], check=True)
    (root / "nimbo.yml").write_text(MODEL)
    return root.resolve()


class Standin:
    """The stand-in programs on PATH and what they recorded."""

    def __init__(self, tmp_path):
        self.bin = tmp_path / "standin-bin"
        self.dir = tmp_path / "standin"
        self.bin.mkdir()
        self.dir.mkdir()
        for name in ("nimbo-python-driver", "nimbo-http-driver", "docker"):
            (self.bin / name).symlink_to(STANDIN)

    def calls(self):
        path = self.dir / "calls.jsonl"
        return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []

    def signals(self):
        path = self.dir / "signals"
        return [int(s) for s in path.read_text().split()] if path.exists() else []

    # The waits end as soon as the thing waited for is there; their limits only catch a start that
    # never comes, and must hold on a loaded machine, where the development lookups alone (six
    # Python starts) have taken over 20 s.
    def wait_ready(self, timeout=90):
        deadline = time.monotonic() + timeout
        while not (self.dir / "ready").exists():
            assert time.monotonic() < deadline, "the stand-in driver did not start"
            time.sleep(0.05)

    def ended(self):
        return (self.dir / "ended").exists()

    def lines(self, name):
        path = self.dir / name
        return path.read_text().splitlines() if path.exists() else []

    def wait_lines(self, name, count, timeout=30):
        """Waits until the stand-in has recorded `count` lines in `name` (requests, closed)."""
        deadline = time.monotonic() + timeout
        while len(self.lines(name)) < count:
            assert time.monotonic() < deadline, f"the stand-in recorded no {count} {name}"
            time.sleep(0.02)

    def wait_driver_gone(self, timeout=10):
        """Waits for the end of the driver's process, told by its process descriptor."""
        [pid] = self.lines("pid")
        try:
            fd = os.pidfd_open(int(pid))
        except ProcessLookupError:
            return
        try:
            poller = select.poll()
            poller.register(fd, select.POLLIN)
            assert poller.poll(timeout * 1000), "the driver outlived the killed serve"
        finally:
            os.close(fd)


@pytest.fixture
def standin(tmp_path):
    return Standin(tmp_path)


class Serving:
    """A running `nimbo serve`, its output collected as it comes."""

    def __init__(self, args, env, cwd, binary=NIMBO_BIN):
        self.proc = subprocess.Popen([binary, "serve", *args], env=env, cwd=cwd,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self._out, self._err = [], []
        self._readers = [threading.Thread(target=self._read, args=(s, b), daemon=True)
                         for s, b in ((self.proc.stdout, self._out), (self.proc.stderr, self._err))]
        for r in self._readers:
            r.start()

    @staticmethod
    def _read(stream, sink):
        for line in iter(stream.readline, b""):
            sink.append(line.decode(errors="replace"))

    def out(self):
        return "".join(self._out)

    def err(self):
        return "".join(self._err)

    def wait_for(self, text, stream="out", timeout=20):
        deadline = time.monotonic() + timeout
        while text not in (self.out() if stream == "out" else self.err()):
            assert self.proc.poll() is None or time.monotonic() < deadline, (
                f"nimbo serve ended ({self.proc.returncode}) without {text!r}:\n"
                f"{self.out()}\n{self.err()}")
            assert time.monotonic() < deadline, f"no {text!r} in:\n{self.out()}\n{self.err()}"
            time.sleep(0.02)

    def wait_listening(self, timeout=90):
        deadline = time.monotonic() + timeout
        while True:
            assert self.proc.poll() is None, f"nimbo serve ended:\n{self.out()}\n{self.err()}"
            try:
                socket.create_connection(("127.0.0.1", 8081), timeout=1).close()
                return
            except OSError:
                assert time.monotonic() < deadline, "port 8081 never answered"
                time.sleep(0.05)

    def signal_taken(self, sig, timeout=10):
        """Sends sig and waits until the serve has taken it: no longer pending for the process
        (/proc/PID/status, ShdPnd), as it is from the kill until the serve reads it."""
        self.proc.send_signal(sig)
        deadline = time.monotonic() + timeout
        while True:
            with open(f"/proc/{self.proc.pid}/status") as status:
                [pending] = [line.split()[1] for line in status if line.startswith("ShdPnd:")]
            if not int(pending, 16) & (1 << (sig - 1)):
                return
            assert time.monotonic() < deadline, f"nimbo serve did not take signal {sig}"
            time.sleep(0.01)

    def end_if_running(self, grace=0):
        """Ends a serve a test left running: SIGTERM and up to grace seconds to end, then
        SIGKILL (at once with no grace)."""
        if self.proc.poll() is not None:
            return
        if grace:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=grace)
                return
            except subprocess.TimeoutExpired:
                pass
        self.proc.kill()
        self.proc.wait()

    def finish(self, timeout=30):
        rc = self.proc.wait(timeout=timeout)
        for r in self._readers:
            r.join(timeout=5)
        return rc

    def stop(self, sig=signal.SIGINT, timeout=30):
        self.proc.send_signal(sig)
        return self.finish(timeout)


@pytest.fixture
def serve(home, standin, logged_in):
    """serve(*args, cwd=..., env={...}) starts `nimbo serve` with the stand-ins first on PATH
    (standins=False: the installed drivers; binary: another nimbo); every serve still running is
    stopped at the end."""
    started = []

    def start(*args, cwd, env=None, standins=True, binary=NIMBO_BIN):
        full_env = {
            "PATH": os.pathsep.join([str(standin.bin)] * standins + [os.environ["PATH"]]),
            "HOME": str(home),
            "NIMBO_CONFIG": str(home / ".nimbo"),
            "ENV": "local",
            "LANG": "C.UTF-8",
            "STANDIN_DIR": str(standin.dir),
        }
        full_env.update(env or {})
        s = Serving(args, {k: v for k, v in full_env.items() if v is not None}, cwd, binary)
        started.append(s)
        return s

    yield start
    for s in started:
        s.end_if_running(grace=15)


@pytest.fixture
def installed(tmp_path):
    """installed(drivers=True) copies the built nimbo and its command library into a prefix of
    their own, as `cmake --install` lays them out, with the stand-in drivers beside nimbo (or
    none); returns the path of that nimbo. The prefix is no build tree."""

    def install(drivers=True):
        prefix = tmp_path / "prefix"
        (prefix / "bin").mkdir(parents=True)
        (prefix / "lib" / "nimbo").mkdir(parents=True)
        built = os.path.realpath(NIMBO_BIN)
        shutil.copy2(built, prefix / "bin" / "nimbo")
        library = os.path.join(os.path.dirname(built), "..", "lib", "nimbo",
                               "libnimbo-commands.so")
        shutil.copy2(library, prefix / "lib" / "nimbo")
        if drivers:
            for name in ("nimbo-python-driver", "nimbo-http-driver"):
                (prefix / "bin" / name).symlink_to(STANDIN)
        return str(prefix / "bin" / "nimbo")

    return install


SYSTEM_PATH = "/usr/bin:/bin"  # neither the stand-ins nor the staged drivers


def request(method, target, body=None, headers=None, timeout=30):
    """One request to the front on a fresh connection: (status, headers as a dict, body bytes)."""
    return exchange(8081, method, target, body, headers, timeout)


def raw_exchange(data, timeout=10):
    """Sends raw bytes to the front and reads until it closes the connection."""
    with socket.create_connection(("127.0.0.1", 8081), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)


def spec_of(call):
    """The driver spec of a python driver's command line."""
    assert call[-3:-1] == ["nimbo-python-driver", "--json"], call
    return json.loads(call[-1])


# --- Before serving -----------------------------------------------------------------------------

def test_errors_before_anything_starts(nimbo, logged_in, tree, tmp_path, standin):
    (tree / "custom.yml").write_text(MODEL.replace("type: python", "type: custom"))
    r = nimbo("serve", "-f", "custom.yml", cwd=tree)
    assert (r.rc, r.out) == (1, "Using default resource setting map[cpu:1 memory:1Gi]\n"
                                "Unknown driver type custom\n")
    r = nimbo("serve", "-f", "missing.yml", cwd=tree)
    assert (r.rc, r.out) == (1, "open missing.yml: no such file or directory\n")

    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "nimbo.yml").write_text("name: m\ntag: v1\n" + MODEL)
    r = nimbo("serve", cwd=outside)
    assert r.rc == 1
    assert r.out.startswith("Using default resource setting map[cpu:1 memory:1Gi]\n"
                            "Locally serving model alice/m:v1. \n"
                            "Nimbo must be used inside a git repository. \n")
    assert standin.calls() == []


def test_serve_needs_a_session(nimbo, emulator, tree, standin):
    r = nimbo("serve", cwd=tree)
    assert (r.rc, r.out) == (1, 'Please login first. Run "nimbo login".\n')
    assert standin.calls() == []


@pytest.mark.parametrize("port, error", [
    (8081, "listen tcp 0.0.0.0:8081: bind: address already in use\n"),
    (5900, "Cannot start the driver: port 5900 is already in use by another program "
           "(127.0.0.1:5900)\n"),
])
def test_a_taken_port_fails_before_the_driver_starts(serve, tree, standin, port, error):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", port))
        taken.listen()
        s = serve(cwd=tree)
        assert s.finish() == 1
    assert s.out().endswith(error)
    assert standin.calls() == []


def test_driver_program_missing(serve, tree, standin, installed):
    nimbo = installed(drivers=False)
    s = serve(cwd=tree, env={"PATH": SYSTEM_PATH}, binary=nimbo)
    assert s.finish() == 1
    assert s.out().endswith('Cannot start the driver: exec: "nimbo-python-driver": executable '
                            f"file not found in $PATH or in {os.path.dirname(nimbo)}\n")
    assert standin.calls() == []


def test_a_driver_not_on_path_is_taken_from_beside_nimbo(serve, tree, standin, installed):
    s = serve(cwd=tree, env={"PATH": SYSTEM_PATH}, binary=installed())
    standin.wait_ready()
    [call] = standin.calls()
    assert call[:2] == ["nimbo-python-driver", "--json"]
    s.wait_for("Send predictions to http://localhost:8081/model/alice/awesome/latest\n")
    assert s.stop() == 0


# --- The driver's command line ------------------------------------------------------------------

def test_python_driver_on_the_host(serve, tree, standin):
    s = serve(cwd=tree)
    s.wait_listening()
    standin.wait_ready()
    [call] = standin.calls()
    spec = spec_of(call)
    assert call == ["nimbo-python-driver", "--json", call[-1]]
    assert list(spec) == ["asset_root", "assets", "code_root", "entrypoint", "input_space",
                          "output_space", "setup", "work_path"]
    assert spec == {"asset_root": str(tree), "assets": [], "code_root": str(tree),
                    "entrypoint": "serve.py::predict", "input_space": {"in": "str"},
                    "output_space": {"out": "str"}, "setup": [], "work_path": "."}
    # Compact JSON, as one argument.
    assert call[-1] == json.dumps(spec, separators=(",", ":"))
    # Once the driver listens, the address to call.
    s.wait_for("Send predictions to")
    assert s.out() == ("Using default resource setting map[cpu:1 memory:1Gi]\n"
                       "Locally serving model alice/awesome:latest. \n"
                       f"Command: [nimbo-python-driver --json {call[-1]}]\n"
                       "Send predictions to http://localhost:8081/model/alice/awesome/latest\n")
    assert s.stop() == 0


def test_http_driver_in_a_subdirectory(serve, tree, standin):
    sub = tree / "models" / "a"
    sub.mkdir(parents=True)
    (sub / "m.yml").write_text(HTTP_MODEL)
    s = serve("-f", "models/a/m.yml", cwd=tree)
    s.wait_listening()
    standin.wait_ready()
    expected = ["nimbo-http-driver", "--code_root", str(tree), "--asset_root", str(tree),
                "--work_path", "models/a",
                "--spaces", '{"input_space":{"in":"str"},"output_space":{"out":"str"}}',
                "--cmd", "a", "b c", "python3 app.py"]
    assert standin.calls() == [expected]
    s.wait_for("Send predictions to")
    assert s.out().endswith("Locally serving model alice/m:latest. \n"
                            "line a\n"
                            "line b c\n"
                            f"Command: [{' '.join(expected)}]\n"
                            "Send predictions to http://localhost:8081/model/alice/m/latest\n")
    assert s.stop() == 0


def test_in_a_container(serve, tree, standin):
    (tree / "nimbo.yml").write_text("name: m\n" + MODEL)
    s = serve("--docker", cwd=tree)
    s.wait_listening()
    standin.wait_ready()
    [call] = standin.calls()
    assert call[:11] == ["docker", "run", "--rm", "-v", f"{tree}:/app", "-p", "5900:5900", "-i",
                         "nimbo/python3", "nimbo-python-driver", "--json"]
    assert len(call) == 12
    spec = spec_of(call)
    assert (spec["code_root"], spec["asset_root"], spec["work_path"]) == ("/app", "/app", ".")
    assert ("Locally serving model alice/m:latest. Using Docker image: nimbo/python3.\n"
            f"Command: [{' '.join(call)}]\n") in s.out()
    # The driver (here the stand-in docker client) stops with the serve.
    assert s.stop() == 0
    assert standin.signals() == [signal.SIGINT]


@pytest.mark.parametrize("pythonpath", ["none", "installed", "own nimbo"])
def test_driver_dev_mounts_the_host_modules(serve, tree, standin, tmp_path, pythonpath):
    # The host lookups are real: python finds the driver modules installed with nimbo (here the
    # build tree's staging folder), after those on the user's own PYTHONPATH.
    python_dir = os.environ["NIMBO_DRIVER_PYTHON_PATH"]
    # The user's own working copy of the shared driver module, which the driver modules import.
    own = tmp_path / "own"
    shutil.copytree(os.path.join(python_dir, "nimbo"), own / "nimbo",
                    ignore=shutil.ignore_patterns("__pycache__"))
    env = {"DRIVER_DEV": "1",
           "PYTHONPATH": {"none": None, "installed": python_dir, "own nimbo": str(own)}[pythonpath]}
    s = serve("--docker", cwd=tree, env=env)
    s.wait_listening()
    standin.wait_ready()
    calls = standin.calls()
    modules = ["nimbo", "nimbo_python_driver", "nimbo_http_driver"]
    assert calls[:3] == [["docker", "run", "--rm", "-i", "nimbo/python3", "python", "-c",
                          f"import sys, {m}; sys.stdout.write({m}.__path__[0])"] for m in modules]
    mounts = []
    for m in modules:
        host = own if pythonpath == "own nimbo" and m == "nimbo" else python_dir
        mounts += ["-v", f"{os.path.join(host, m)}:/usr/lib/python3/dist-packages/{m}"]
    assert calls[3][:8 + len(mounts) + 1] == ["docker", "run", "--rm", "-v", f"{tree}:/app", "-p",
                                              "5900:5900", "-i", *mounts, "nimbo/python3"]
    assert "Warning" not in s.out()
    assert s.stop() == 0


def test_driver_dev_lookup_that_fails_warns_and_mounts_nothing(serve, tree, standin, installed):
    # A nimbo installed without the driver modules, and none on PYTHONPATH.
    s = serve("--docker", cwd=tree, env={"DRIVER_DEV": "1", "PYTHONPATH": None},
              binary=installed(drivers=False))
    s.wait_listening()
    standin.wait_ready()
    [call] = standin.calls()  # no container lookup for a module the host lacks
    assert call[:9] == ["docker", "run", "--rm", "-v", f"{tree}:/app", "-p", "5900:5900", "-i",
                        "nimbo/python3"]
    for m in ["nimbo", "nimbo_python_driver", "nimbo_http_driver"]:
        assert (f"Warning: DRIVER_DEV: cannot find the driver module {m} on this machine, so it is "
                f"not mounted: ModuleNotFoundError: No module named '{m}'\n") in s.out()
    assert s.stop() == 0


def test_driver_dev_without_docker_changes_nothing(serve, tree, standin):
    s = serve(cwd=tree, env={"DRIVER_DEV": "1"})
    s.wait_listening()
    standin.wait_ready()
    assert [c[0] for c in standin.calls()] == ["nimbo-python-driver"]
    assert s.stop() == 0


# --- The local front ----------------------------------------------------------------------------

@pytest.fixture
def front(serve, tree, standin):
    """A serve of alice's m:latest with the stand-in driver up."""
    (tree / "nimbo.yml").write_text("name: m\n" + MODEL + "resources:\n  cpu: 2\n")
    s = serve(cwd=tree)
    s.wait_listening()
    standin.wait_ready()
    return s


def test_model_route(front):
    status, headers, body = request("GET", "/api/users/alice/models/m/latest")
    assert status == 200
    assert headers["Content-Type"] == "application/json"
    assert MARKER[0] not in headers
    assert body == (b'{"spec":{"assets":[],"image":"nimbo/python3","input_space":{"in":"str"},'
                    b'"main":{"entrypoint":"serve.py::predict","type":"python"},"name":"m",'
                    b'"output_space":{"out":"str"},"resources":{"cpu":"2"},"setup":[]},'
                    b'"status":"LIVE"}')
    front.wait_for("[Get model alice/m:latest]\n")
    [line] = [l for l in front.out().splitlines() if "Get model" in l]
    client, rest = line.split(" ", 1)
    assert client.startswith("127.0.0.1:")
    assert rest == "GET /api/users/alice/models/m/latest HTTP/1.1 [Get model alice/m:latest]"


def test_mismatches_not_found_and_redirect(front):
    cases = [
        ("GET", "/api/users/bob/models/x/beta", 400,
         b'User name does not match. Expected "alice" but get "bob" :(\n'),
        ("GET", "/api/users/alice/models/x/beta", 400,
         b'Model name does not match. Expected "m" but get "x" :(\n'),
        ("GET", "/api/users/alice/models/m/beta", 400,
         b'Model tag does not match. Expected "latest" but get "beta" :(\n'),
        ("POST", "/api/users/alice/models/m/latest", 404, b"404 page not found\n"),
        ("PUT", "/model/alice/m/latest", 404, b"404 page not found\n"),
        ("GET", "/nothing/here", 404, b"404 page not found\n"),
    ]
    for method, target, want_status, want_body in cases:
        status, headers, body = request(method, target, body=b"" if method != "GET" else None)
        assert (status, body) == (want_status, want_body), (method, target)
        assert headers["Content-Type"] == "text/plain; charset=utf-8"
        assert MARKER[0] not in headers
    status, headers, body = request("GET", "/model//alice/./m/latest?x=1")
    assert (status, headers["Location"], body) == (301, "/model/alice/m/latest?x=1", b"")
    assert "Get model" not in front.out()  # mismatches are not logged


def test_forwarding_keeps_method_query_headers_and_body(front):
    status, headers, body = request(
        "GET", "/model/anyone/anything/old?x=1&y=%20",
        headers={"X-Custom": "kept", "X-Forwarded-For": "10.0.0.9",
                 "Connection": "keep-alive, X-Secret", "X-Secret": "hop", "Keep-Alive": "300"})
    assert status == 200
    assert headers[MARKER[0]] == MARKER[1]
    assert headers["X-Driver"] == "standin"
    assert "X-Hop" not in headers  # named by the driver's Connection header
    seen = json.loads(body)
    assert (seen["method"], seen["target"]) == ("GET", "/?x=1&y=%20")
    got = dict(seen["headers"])
    assert got["X-Custom"] == "kept"
    assert got["X-Forwarded-For"] == "10.0.0.9, 127.0.0.1"
    assert "X-Secret" not in got and "Keep-Alive" not in got
    assert got["Host"] == "127.0.0.1:8081"

    payload = os.urandom(3 * 1024 * 1024 + 17)
    status, headers, body = request("POST", "/model/u/m/t", body=payload,
                                    headers={"Content-Type": "application/octet-stream"})
    seen = json.loads(body)
    assert (status, seen["method"], seen["target"]) == (200, "POST", "/")
    assert seen["body_length"] == len(payload)
    assert seen["body_sha256"] == hashlib.sha256(payload).hexdigest()


def test_forwarding_streams_large_answers_and_chunked_bodies(front):
    status, headers, body = request("GET", "/model/u/m/t?size=5000000")
    assert (status, len(body), body.count(b"x")) == (200, 5000000, 5000000)
    assert headers[MARKER[0]] == MARKER[1]

    def chunks():
        for i in range(5):
            yield b"piece %d;" % i

    conn = http.client.HTTPConnection("127.0.0.1", 8081, timeout=30)
    conn.request("POST", "/model/u/m/t", body=chunks(), encode_chunked=True,
                 headers={"Transfer-Encoding": "chunked"})
    seen = json.loads(conn.getresponse().read())
    conn.close()
    want = b"".join(chunks())
    assert (seen["body_length"], seen["body_sha256"]) == (len(want),
                                                          hashlib.sha256(want).hexdigest())

    # A client that waits for "100 Continue" gets it from the front, then the driver's answer.
    raw = raw_exchange(b"POST /model/u/m/t HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                       b"Expect: 100-continue\r\nConnection: close\r\n\r\nhello")
    assert raw.startswith(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")
    seen = json.loads(raw.split(b"\r\n\r\n", 2)[2])
    assert seen["body_length"] == 5
    assert "Expect" not in dict(seen["headers"])


def test_keep_alive_connection_carries_many_requests(front):
    conn = http.client.HTTPConnection("127.0.0.1", 8081, timeout=30)
    for i in range(20):
        conn.request("POST", f"/model/u/m/t?i={i}", body=b"x" * i)
        r = conn.getresponse()
        seen = json.loads(r.read())
        assert (r.status, seen["target"], seen["body_length"]) == (200, f"/?i={i}", i)
    conn.request("GET", "/api/users/alice/models/m/latest")
    assert conn.getresponse().read().endswith(b'"status":"LIVE"}')
    conn.close()


def test_driver_down_answers_502(serve, tree, standin):
    s = serve(cwd=tree, env={"STANDIN_MODE": "silent"})  # runs, but does not listen
    s.wait_listening()
    for method in ("GET", "POST"):
        status, headers, body = request(method, "/model/alice/m/latest",
                                        body=b"{}" if method == "POST" else None)
        assert (status, body) == (502, b"")
        assert headers[MARKER[0]] == MARKER[1]
    # An HTTP/1.0 client gets its own version and the end of the connection.
    raw = raw_exchange(b"GET /model/alice/m/latest HTTP/1.0\r\n\r\n")
    assert raw.startswith(b"HTTP/1.0 502 Bad Gateway\r\n")
    s.wait_for("http: proxy error: dial tcp 127.0.0.1:5900: connect: connection refused\n",
               stream="err")
    # The model route does not need the driver.
    assert request("GET", "/api/users/alice/models/awesome/latest")[0] == 200
    assert "Send predictions to" not in s.out()  # the driver never listened
    assert s.stop() == 0


def test_oversized_heads_are_answered_and_the_serve_goes_on(front):
    big = b"X-Big: " + b"x" * (70 * 1024) + b"\r\n"
    head = b"GET /model/alice/m/latest HTTP/1.1\r\nHost: x\r\n"
    for pieces in ([head + big + b"\r\n"], [head + big[:20000], big[20000:] + b"\r\n"]):
        with socket.create_connection(("127.0.0.1", 8081), timeout=10) as s:
            for piece in pieces:
                s.sendall(piece)
                time.sleep(0.1)
            answer = s.recv(65536)
        assert answer.startswith(b"HTTP/1.1 431 Request Header Fields Too Large\r\n"), answer
    # A driver answer with such a header.
    status, headers, body = request("GET", "/model/u/m/t?bighead=70000")
    assert (status, body, headers[MARKER[0]]) == (502, b"", MARKER[1])
    front.wait_for("http: proxy error: read from driver: header limit exceeded\n", stream="err")
    assert request("GET", "/model/u/m/t")[0] == 200
    assert front.proc.poll() is None
    assert front.stop() == 0


def test_a_kept_driver_connection_the_driver_closed_is_replaced(front, standin):
    conn = http.client.HTTPConnection("127.0.0.1", 8081, timeout=30)
    for target in ["/model/u/m/t?close=1", "/model/u/m/t?i=2", "/model/u/m/t?close=1"]:
        conn.request("GET", target)
        r = conn.getresponse()
        seen = json.loads(r.read())["target"]
        assert (r.status, seen) == (200, "/?" + target.split("?")[1])
    # A request with a body is never sent twice: the front makes sure first (here, once the
    # driver has closed both connections it was told to).
    standin.wait_lines("closed", 2)
    conn.request("POST", "/model/u/m/t", body=b"once")
    r = conn.getresponse()
    assert (r.status, json.loads(r.read())["body_length"]) == (200, 4)
    conn.close()
    assert "proxy error" not in front.err()


# In a container, the driver process is the container runtime's client.
@pytest.mark.parametrize("args, driver", [([], "nimbo-python-driver"), (["--docker"], "docker")])
def test_a_driver_that_ends_ends_the_serve(serve, tree, standin, args, driver):
    s = serve(*args, cwd=tree, env={"STANDIN_MODE": "exit"})
    assert s.finish() == 1
    assert s.out().endswith(f"The driver {driver} ended: exit status 3\n")


# --- The stop -----------------------------------------------------------------------------------

def test_sigint_lets_a_running_request_finish_then_waits_for_the_driver(serve, tree, standin):
    s = serve(cwd=tree, env={"STANDIN_EXIT_DELAY": "1"})
    s.wait_listening()
    standin.wait_ready()
    result = {}
    t = threading.Thread(target=lambda: result.update(r=request("GET", "/model/u/m/t?sleep=2")))
    t.start()
    standin.wait_lines("requests", 1)
    started = time.monotonic()
    s.signal_taken(signal.SIGINT)
    s.proc.send_signal(signal.SIGINT)  # a second signal, while the serve stops, is swallowed
    assert s.finish() == 0, s.out() + s.err()
    t.join()
    assert result["r"][0] == 200
    assert standin.ended()  # the serve returned only after the driver's end
    assert time.monotonic() - started >= 1
    assert signal.SIGINT in standin.signals()
    assert s.err() == ""


def test_idle_connections_do_not_hold_the_stop(serve, tree, standin):
    s = serve(cwd=tree)
    s.wait_listening()
    standin.wait_ready()
    idle = socket.create_connection(("127.0.0.1", 8081))
    kept = http.client.HTTPConnection("127.0.0.1", 8081)
    kept.request("GET", "/model/u/m/t")
    kept.getresponse().read()
    started = time.monotonic()
    assert s.stop(signal.SIGINT) == 0
    assert time.monotonic() - started < 5
    assert idle.recv(1) == b""  # closed by the front
    idle.close()
    kept.close()


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP])
def test_sigterm_or_sighup_to_the_serve_alone_stops_the_driver_too(serve, tree, standin, sig):
    s = serve(cwd=tree)
    s.wait_listening()
    standin.wait_ready()
    assert s.stop(sig) == 0
    assert standin.signals() == [signal.SIGTERM]
    assert standin.ended()


def test_a_killed_serve_takes_its_driver_along(serve, tree, standin):
    s = serve(cwd=tree)
    s.wait_listening()
    standin.wait_ready()
    s.wait_for("Send predictions to")
    s.proc.kill()
    s.finish()
    standin.wait_driver_gone()
    # Killed with it: nothing listens on its port any more.
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", 5900), timeout=1).close()
    assert not standin.ended()  # killed, not stopped


def test_request_longer_than_the_stop_limit(serve, tree, standin):
    s = serve(cwd=tree)
    s.wait_listening()
    standin.wait_ready()
    t = threading.Thread(target=lambda: request("GET", f"/model/u/m/t?sleep={STOP_LIMIT + 20}"),
                         daemon=True)
    t.start()
    standin.wait_lines("requests", 1)
    started = time.monotonic()
    assert s.stop(signal.SIGINT, timeout=STOP_LIMIT + 15) == 1
    assert STOP_LIMIT - 0.5 <= time.monotonic() - started < STOP_LIMIT + 5
    assert s.out().endswith("context deadline exceeded\n")
    assert signal.SIGINT in standin.signals()


# --- The sample model with the real reference drivers -------------------------------------------

@pytest.fixture
def sample(tree):
    """examples/sentiment copied into the working tree."""
    shutil.copytree(os.path.join(SOURCE, "examples", "sentiment"), tree, dirs_exist_ok=True)
    return tree


def predict(text, timeout=60):
    """POSTs to the served sample model, waiting for the driver to come up."""
    deadline = time.monotonic() + timeout
    while True:
        status, _, body = request("POST", "/model/alice/sentiment/latest",
                                  body=json.dumps({"text": text}),
                                  headers={"Content-Type": "application/json"})
        if status not in (502, 503) or time.monotonic() > deadline:
            return status, json.loads(body) if body else None
        time.sleep(0.2)


@pytest.mark.parametrize("model_file", ["nimbo.yml", "nimbo-http.yml"])
def test_sample_model_with_the_real_drivers(serve, sample, model_file):
    # The drivers are not on PATH: the built nimbo takes them from its build tree's staging
    # folder, as it takes them from beside itself when installed.
    s = serve("-f", model_file, cwd=sample, standins=False, env={"PATH": SYSTEM_PATH})
    s.wait_listening()
    assert predict("a wonderful film, great fun") == (200, {"label": "positive",
                                                            "score": pytest.approx(0.9, abs=0.1)})
    assert predict("a boring mess")[1]["label"] == "negative"
    # Both drivers refuse what the model cannot take, before the model sees it.
    status, _, body = request("POST", "/model/alice/sentiment/latest",
                              body=json.dumps({"txt": "x"}),
                              headers={"Content-Type": "application/json"})
    assert (status, json.loads(body)) == (422, {
        "error": 'the model has no input "txt"; its inputs are: text', "input": "txt"})
    if model_file == "nimbo-http.yml":
        assert "line python3 -B -c \"import model\"\n" in s.out()
    assert s.stop() == 0
    # The driver ended with the serve: nothing listens on 5900 any more.
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", 5900), timeout=1).close()
