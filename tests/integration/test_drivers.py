"""The reference drivers as installed beside nimbo (nimbo-python-driver, nimbo-http-driver on
PATH), run directly with the command lines `nimbo serve` gives them: their answers on port 5900,
the setup lines, the clear errors, and the stop on SIGTERM; the port and the address they are
told, the body limit, and the model command that never outlives its driver."""
import base64
import ctypes
import hashlib
import json
import os
import signal
import socket
import subprocess
import textwrap
import threading
import time

import pytest
from conftest import exchange, exchange_unix

MODEL_CODE = textwrap.dedent('''
    import base64, os

    def predict(inputs):
        if inputs["a"] == -1:
            raise ValueError("boom")
        return {"sum": inputs["a"] + inputs["b"], "raw": inputs["blob"][::-1],
                "cwd": os.getcwd()}
''')

SPACES = {"input_space": {"a": "int", "b": "float", "blob": "bytes"},
          "output_space": {"sum": "float", "raw": "bytes", "cwd": "str"}}

ECHO_APP = textwrap.dedent('''
    import http.server, json, os

    class H(http.server.BaseHTTPRequestHandler):
        def answer(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
            out = json.dumps({"method": self.command, "path": self.path,
                              "body": body.decode(), "x": self.headers.get("X-Test")}).encode()
            self.send_response(201)
            self.send_header("Content-Length", str(len(out)))
            self.send_header("X-Model", "echo")
            self.end_headers()
            self.wfile.write(out)
        do_GET = do_POST = do_PUT = answer

    http.server.HTTPServer(("127.0.0.1", int(os.environ["PORT"])), H).serve_forever()
''')


class Driver:
    def __init__(self, argv, cwd=None, env=None, pass_fds=()):
        self.proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=None if env is None else {**os.environ, **env},
                                     pass_fds=pass_fds)
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            self.lines.append(line)

    def log(self):
        return "".join(self.lines)

    def wait_listening(self, timeout=30, port=5900, where=None):
        deadline = time.monotonic() + timeout
        while f"listening on {where or f'port {port}'}" not in self.log():
            assert self.proc.poll() is None, f"driver ended:\n{self.log()}"
            assert time.monotonic() < deadline, self.log()
            time.sleep(0.05)

    def finish(self, timeout=30):
        rc = self.proc.wait(timeout=timeout)
        self.reader.join(timeout=5)
        return rc

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        return self.finish()


@pytest.fixture
def drivers():
    started = []

    def start(argv, cwd=None, env=None, pass_fds=()):
        d = Driver(argv, cwd, env, pass_fds)
        started.append(d)
        return d

    yield start
    for d in started:
        if d.proc.poll() is None:
            d.proc.kill()
            d.proc.wait()


def call(method, target="/", body=None, headers=None):
    """One request to the driver on port 5900."""
    return exchange(5900, method, target, body, headers)


def python_spec(root, work_path=".", setup=(), entrypoint="serve.py::predict"):
    return json.dumps({"asset_root": str(root), "assets": [], "code_root": str(root),
                       "entrypoint": entrypoint, "setup": list(setup), "work_path": work_path,
                       **SPACES})


@pytest.fixture
def model_dir(tmp_path):
    d = tmp_path / "code" / "models" / "a"
    d.mkdir(parents=True)
    (d / "serve.py").write_text(MODEL_CODE)
    return tmp_path / "code"


def test_python_driver_answers_and_refuses_clearly(drivers, model_dir):
    d = drivers(["nimbo-python-driver", "--json",
                 python_spec(model_dir, "models/a", setup=["echo ran > setup.txt"])])
    d.wait_listening()
    assert (model_dir / "models" / "a" / "setup.txt").read_text() == "ran\n"
    blob = base64.b64encode(b"abc").decode()
    status, headers, body = call("POST", "/", json.dumps({"a": 2, "b": 0.5, "blob": blob}))
    assert (status, headers["Content-Type"]) == (200, "application/json")
    assert json.loads(body) == {"sum": 2.5, "raw": base64.b64encode(b"cba").decode(),
                                "cwd": str(model_dir / "models" / "a")}
    refusals = [
        ({"a": -1, "b": 2, "blob": ""}, 500, {"error": "the model failed: ValueError: boom"}),
        ([1, 2], 400, {"error": "the body must be a JSON object of the inputs: a, b, blob"}),
    ]
    for given, want_status, answer in refusals:
        status, _, body = call("POST", "/", json.dumps(given))
        assert (status, json.loads(body)) == (want_status, answer), given
    status, _, body = call("POST", "/", b"{not json")
    assert status == 400 and json.loads(body)["error"].startswith("the body is not JSON: ")
    status, _, body = call("GET")
    assert (status, json.loads(body)) == (200, {"entrypoint": "serve.py::predict", **SPACES})
    assert d.stop() == 0
    assert d.log().endswith("nimbo-python-driver: stopped\n")


@pytest.mark.parametrize("argv_tail, message", [
    (["--json", "[]"], "nimbo-python-driver: --json must be a JSON object\n"),
    (None, "nimbo-python-driver: setup line 'exit 3' failed (exit status 3)\n"),
    ("bad-entry", "nimbo-python-driver: entrypoint 'serve.py' is not of the form FILE::FUNCTION\n"),
    ("missing-function", "has no function nowhere\n"),
])
def test_python_driver_start_failures(drivers, model_dir, argv_tail, message):
    if argv_tail is None:
        argv_tail = ["--json", python_spec(model_dir, "models/a", setup=["true", "exit 3"])]
    elif argv_tail == "bad-entry":
        argv_tail = ["--json", python_spec(model_dir, "models/a", entrypoint="serve.py")]
    elif argv_tail == "missing-function":
        argv_tail = ["--json", python_spec(model_dir, "models/a", entrypoint="serve.py::nowhere")]
    d = drivers(["nimbo-python-driver", *argv_tail])
    assert d.finish() == 1
    assert d.log().endswith(message)


def test_drivers_refuse_other_command_lines(drivers):
    for argv in (["nimbo-python-driver"], ["nimbo-python-driver", "--json"],
                 ["nimbo-http-driver", "--code_root", "/", "--cmd", "x"],
                 ["nimbo-http-driver", "--code_root", "/", "--asset_root", "/", "--work_path",
                  ".", "--cmd"],
                 ["nimbo-python-driver", "--port", "1", "--port", "2", "--json", "{}"],
                 ["nimbo-python-driver", "--port", "5901"],
                 ["nimbo-http-driver", "--port", "1", "--code_root", "/", "--asset_root", "/",
                  "--work_path", ".", "--port", "2", "--cmd", "x"]):
        d = drivers(argv)
        assert d.finish() == 2, argv
        assert d.log().startswith("usage: "), argv


def http_argv(root, setup, entrypoint, spaces=None):
    given = [] if spaces is None else ["--spaces", json.dumps(spaces)]
    return ["nimbo-http-driver", "--code_root", str(root), "--asset_root", str(root),
            "--work_path", "app", *given, "--cmd", *setup, entrypoint]


def test_http_driver_forwards_to_the_model_command(drivers, tmp_path):
    (tmp_path / "app").mkdir()
    (tmp_path / "app" / "echo.py").write_text(ECHO_APP)
    d = drivers(http_argv(tmp_path, ["echo one > s1", "cat s1 > s2"], "exec python3 echo.py"))
    d.wait_listening()
    assert (tmp_path / "app" / "s2").read_text() == "one\n"
    deadline = time.monotonic() + 30
    while True:
        status, headers, body = call("POST", "/?q=1", b"payload", {"X-Test": "kept"})
        if status != 503 or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    assert (status, headers["X-Model"]) == (201, "echo")
    assert json.loads(body) == {"method": "POST", "path": "/?q=1", "body": "payload", "x": "kept"}
    assert d.stop() == 0


def test_http_driver_ends_with_its_model_command(drivers, tmp_path):
    (tmp_path / "app").mkdir()
    d = drivers(http_argv(tmp_path, [], "sleep 0.5; exit 7"))
    assert d.finish() == 7
    assert "nimbo-http-driver: the model's command ended with status 7\n" in d.log()


def test_http_driver_stops_its_model_command(drivers, tmp_path):
    (tmp_path / "app").mkdir()
    pid_file = tmp_path / "app" / "pid"
    d = drivers(http_argv(tmp_path, [], "echo $$ > pid; exec sleep 300"))
    d.wait_listening()
    deadline = time.monotonic() + 10
    while not pid_file.exists() or not pid_file.read_text().strip():
        assert time.monotonic() < deadline
        time.sleep(0.05)
    pid = int(pid_file.read_text())
    assert d.stop() == 0
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def reaches(host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family) as s:
        s.settimeout(5)
        return s.connect_ex((host, port)) == 0


@pytest.mark.parametrize("host, reached, refused", [
    # nimbo starts drivers on the host with NIMBO_DRIVER_HOST=127.0.0.1: loopback alone.
    ("127.0.0.1", ["127.0.0.1"], ["127.0.0.2", "::1"]),
    # Without it (inside a container, where the runtime publishes the port): every address.
    (None, ["127.0.0.1", "127.0.0.2", "::1"], []),
])
def test_drivers_answer_on_the_port_and_address_they_are_told(drivers, model_dir, tmp_path,
                                                              host, reached, refused):
    (tmp_path / "app").mkdir()
    (tmp_path / "app" / "echo.py").write_text(ECHO_APP)
    env = {"NIMBO_DRIVER_HOST": host} if host else {}
    python = ["nimbo-python-driver", "--json", python_spec(model_dir, "models/a")]
    http = http_argv(tmp_path, [], "exec python3 echo.py")
    for program, *args in (python, http):
        port = free_port()
        d = drivers([program, "--port", str(port), *args], env=env)
        d.wait_listening(port=port)
        assert [h for h in reached if not reaches(h, port)] == [], d.log()
        assert [h for h in refused if reaches(h, port)] == [], d.log()
        assert not reaches("127.0.0.1", 5900)
        assert d.stop() == 0


def test_python_driver_refuses_bodies_over_its_limit(drivers, model_dir):
    d = drivers(["nimbo-python-driver", "--json", python_spec(model_dir, "models/a")])
    d.wait_listening()
    limit = 64 * 1024 * 1024
    refusal = {"error": "the request body is larger than 64 MiB"}
    # Announced too large: refused before a byte of it is read.
    status, headers, body = call("POST", "/", b"{}", {"Content-Length": str(limit + 1)})
    assert (status, headers["Connection"], json.loads(body)) == (413, "close", refusal)

    # Chunked, as a proxy forwards it: 200 MiB are refused without being held in memory.
    piece = b"x" * (1024 * 1024)
    conn = socket.create_connection(("127.0.0.1", 5900), timeout=30)
    conn.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")
    answer = b""
    try:
        for _ in range(200):
            conn.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
    except (BrokenPipeError, ConnectionResetError):
        pass
    conn.settimeout(10)
    try:
        while chunk := conn.recv(65536):
            answer += chunk
    except ConnectionResetError:
        pass
    conn.close()
    assert answer.startswith(b"HTTP/1.1 413 "), answer[:200]
    assert json.loads(answer.split(b"\r\n\r\n", 1)[1]) == refusal
    with open(f"/proc/{d.proc.pid}/status") as f:
        peak_kib = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
    assert peak_kib < 150 * 1024, f"peak resident {peak_kib} KiB"

    # Within the limit the model still answers, on a fresh connection.
    blob = base64.b64encode(b"ab").decode()
    status, _, body = call("POST", "/", json.dumps({"a": 1, "b": 1, "blob": blob}))
    assert status == 200, body
    assert d.stop() == 0


def wait_for_pid(path):
    deadline = time.monotonic() + 20
    while not path.exists() or not path.read_text().strip():
        assert time.monotonic() < deadline
        time.sleep(0.05)
    return int(path.read_text())


def wait_gone(pid, timeout=10):
    """Whether pid ends within timeout; one that does not is killed, so no test leaves it."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True  # ended, and not yet collected by the process it was left to
        except FileNotFoundError:
            return True
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
    return False


# A command straight under its shell, and one the shell starts and waits for (the shell, not the
# command, would be the driver's child).
COMMANDS = ["echo $$ > pid; exec sleep 300", "sleep 300 & echo $! > pid; wait"]


@pytest.mark.parametrize("command", COMMANDS)
def test_http_driver_model_command_dies_with_a_killed_driver(drivers, tmp_path, command):
    (tmp_path / "app").mkdir()
    d = drivers(http_argv(tmp_path, [], command))
    d.wait_listening()
    pid = wait_for_pid(tmp_path / "app" / "pid")
    d.proc.kill()
    d.finish()
    assert wait_gone(pid), "the model's command outlived its killed driver"


@pytest.mark.parametrize("command", COMMANDS)
def test_a_setup_line_dies_with_a_killed_driver(drivers, model_dir, command):
    d = drivers(["nimbo-python-driver", "--json", python_spec(model_dir, "models/a", [command])])
    pid = wait_for_pid(model_dir / "models" / "a" / "pid")
    d.proc.kill()
    d.finish()
    assert wait_gone(pid), "the setup line outlived its killed driver"


def test_http_driver_ends_what_its_model_command_left_behind(drivers, tmp_path):
    (tmp_path / "app").mkdir()
    d = drivers(http_argv(tmp_path, [], "sleep 300 & echo $! > pid; exit 3"))
    assert d.finish() == 3
    assert wait_gone(wait_for_pid(tmp_path / "app" / "pid"))


def test_drivers_stop_on_a_signal_another_thread_takes(drivers, model_dir, tmp_path):
    """The kernel hands a process's signal to any of its threads; the driver's main thread must
    hear of it all the same."""
    (tmp_path / "app").mkdir()
    (tmp_path / "app" / "echo.py").write_text(ECHO_APP)
    tgkill = ctypes.CDLL(None, use_errno=True).tgkill
    for argv in (["nimbo-python-driver", "--json", python_spec(model_dir, "models/a")],
                 http_argv(tmp_path, [], "exec python3 echo.py")):
        d = drivers(argv)
        d.wait_listening()
        threads = [int(t) for t in os.listdir(f"/proc/{d.proc.pid}/task") if int(t) != d.proc.pid]
        assert threads, "the driver serves from a thread of its own"
        assert tgkill(d.proc.pid, threads[0], signal.SIGTERM) == 0
        assert d.finish(timeout=10) == 0, d.log()


# What a setup line or the model's command sees of the socket handed to its driver: nothing.
SEES_HANDOVER = ("python3 -c \"import json, os; json.dump({'listen': sorted(k for k in os.environ "
                 "if k.startswith('LISTEN')), 'fd3': os.path.exists('/proc/self/fd/3')}, "
                 "open('seen-' + str(os.getpid()), 'w'))\"")


@pytest.mark.parametrize("program", ["python", "http"])
def test_drivers_serve_on_a_socket_handed_to_them(drivers, model_dir, tmp_path, program):
    """Handed a listening Unix socket the systemd way (LISTEN_FDS=1, LISTEN_PID its own, the
    socket at 3), a driver serves on it and opens no port; nothing it starts is handed it."""
    (tmp_path / "app").mkdir()
    (tmp_path / "app" / "echo.py").write_text(ECHO_APP)
    path = str(tmp_path / "driver.sock")
    listening = socket.socket(socket.AF_UNIX)
    listening.bind(path)
    listening.listen()
    argv = (["nimbo-python-driver", "--json", python_spec(model_dir, "models/a", [SEES_HANDOVER])]
            if program == "python" else http_argv(tmp_path, [SEES_HANDOVER],
                                                  SEES_HANDOVER + "; exec python3 echo.py"))
    # This puts the socket at 3 and becomes the driver (the same process), as the emulator's
    # start does.
    fd = listening.fileno()
    hand_over = ("import os, sys; fd = int(sys.argv[1]); os.dup2(fd, 3); os.close(fd); "
                 "os.environ['LISTEN_PID'] = str(os.getpid()); os.execvp(sys.argv[2], sys.argv[2:])")
    d = drivers(["python3", "-c", hand_over, str(fd), *argv], env={"LISTEN_FDS": "1"},
                pass_fds=(fd,))
    listening.close()
    d.wait_listening(where="the socket it was handed")
    deadline = time.monotonic() + 30
    while (answer := exchange_unix(path, "GET", "/"))[0] == 503:  # the model's own server starts
        assert time.monotonic() < deadline, answer
        time.sleep(0.1)
    assert answer[0] == (200 if program == "python" else 201), answer
    assert not reaches("127.0.0.1", 5900)
    seen_in = (model_dir / "models" / "a") if program == "python" else (tmp_path / "app")
    seen = [json.loads(f.read_text()) for f in seen_in.glob("seen-*")]
    assert seen and all(s == {"listen": [], "fd3": False} for s in seen), seen
    assert d.stop() == 0


def test_a_socket_handed_to_another_process_is_not_taken(drivers, model_dir):
    """LISTEN_PID names another process (the variables were left to a child): the driver listens
    on its port as without them."""
    d = drivers(["nimbo-python-driver", "--json", python_spec(model_dir, "models/a")],
                env={"LISTEN_FDS": "1", "LISTEN_PID": "1"})
    d.wait_listening()
    assert call("GET", "/")[0] == 200
    assert d.stop() == 0


# --- The model's schema, as both drivers apply it ------------------------------------------------

# One input of each type the model file allows.
TYPED_SPACES = {
    "input_space": {"text": "str", "count": "int", "ratio": "float", "r32": "float32",
                    "r64": "float64", "flag": "bool", "extra": "json", "items": "array",
                    "photo": "image", "blob": "bytes"},
    "output_space": {"digest": "str", "kinds": "json"},
}

# The python driver's model: what it received, as Python types, and the digest of its bytes.
TYPED_FUNCTION = textwrap.dedent('''
    import hashlib

    def predict(inputs):
        return {"digest": hashlib.sha256(inputs["photo"] + b"|" + inputs["blob"]).hexdigest(),
                "kinds": {name: type(value).__name__ for name, value in inputs.items()}}
''')

# The http driver's model, its own server: it decodes the base64 of what the driver forwarded.
TYPED_SERVER = textwrap.dedent('''
    import base64, hashlib, http.server, json, os

    class H(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            given = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
            data = base64.b64decode(given["photo"]) + b"|" + base64.b64decode(given["blob"])
            out = json.dumps({"digest": hashlib.sha256(data).hexdigest(), "kinds": None}).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(out)))
            self.end_headers()
            self.wfile.write(out)

    http.server.HTTPServer(("127.0.0.1", int(os.environ["PORT"])), H).serve_forever()
''')

PHOTO = bytes(range(256)) * 4
GOOD_INPUTS = {"text": "hi", "count": 3, "ratio": 1, "r32": 0.5, "r64": -2.0, "flag": False,
               "extra": {"any": [None]}, "items": [1, "two"],
               "photo": base64.b64encode(PHOTO).decode(), "blob": ""}


def with_value(name, value):
    return {**GOOD_INPUTS, name: value}


# Bodies the model cannot take: the input the answer names, and its message.
UNTAKEN = [
    ({k: v for k, v in GOOD_INPUTS.items() if k != "count"}, "count", 'input "count" is missing'),
    ({**GOOD_INPUTS, "size": 1}, "size", 'the model has no input "size"; its inputs are: blob, '
                                         'count, extra, flag, items, photo, r32, r64, ratio, text'),
    (with_value("text", 1), "text", 'input "text" must be a text'),
    (with_value("count", "3"), "count", 'input "count" must be an int'),
    (with_value("count", 3.0), "count", 'input "count" must be an int'),
    (with_value("count", True), "count", 'input "count" must be an int'),
    (with_value("ratio", "1"), "ratio", 'input "ratio" must be a float'),
    (with_value("r32", None), "r32", 'input "r32" must be a float32'),
    (with_value("r64", False), "r64", 'input "r64" must be a float64'),
    (with_value("flag", 0), "flag", 'input "flag" must be true or false'),
    (with_value("items", {"a": 1}), "items", 'input "items" must be a JSON array'),
    (with_value("photo", 12), "photo", 'input "photo" must be base64 text'),
    (with_value("blob", "***"), "blob",
     'input "blob" is not valid base64: Only base64 data is allowed'),
    (with_value("blob", "AP8"), "blob", 'input "blob" is not valid base64: Incorrect padding'),
]


def typed_driver(drivers, tmp_path, program):
    """The driver of the typed model, listening on port 5900."""
    app = tmp_path / "app"
    app.mkdir(parents=True)
    if program == "python":
        (app / "serve.py").write_text(TYPED_FUNCTION)
        spec = json.dumps({"asset_root": str(tmp_path), "assets": [], "code_root": str(tmp_path),
                           "entrypoint": "serve.py::predict", "setup": [], "work_path": "app",
                           **TYPED_SPACES})
        d = drivers(["nimbo-python-driver", "--json", spec])
    else:
        (app / "model.py").write_text(TYPED_SERVER)
        d = drivers(http_argv(tmp_path, [], "exec python3 model.py", TYPED_SPACES))
    d.wait_listening()
    return d


JSON = {"Content-Type": "application/json"}


def predict_when_up(body):
    """A prediction, again while the http driver's model has not begun to listen (503)."""
    deadline = time.monotonic() + 30
    while (answer := call("POST", "/", body, JSON))[0] == 503:
        assert time.monotonic() < deadline, answer
        time.sleep(0.1)
    return answer


@pytest.mark.parametrize("program", ["python", "http"])
def test_drivers_refuse_bodies_the_model_cannot_take(drivers, tmp_path, program):
    d = typed_driver(drivers, tmp_path, program)
    status, _, body = predict_when_up(json.dumps(GOOD_INPUTS))
    assert status == 200, body
    for given, name, message in UNTAKEN:
        status, headers, body = call("POST", "/", json.dumps(given), JSON)
        assert (status, headers["Content-Type"], json.loads(body)) == (
            422, "application/json", {"error": message, "input": name}), given
    status, _, body = call("POST", "/", b"[]", {"Content-Type": "Application/JSON; charset=utf-8"})
    assert (status, json.loads(body)) == (400, {"error": "the body must be a JSON object of the "
                                                "inputs: blob, count, extra, flag, items, photo, "
                                                "r32, r64, ratio, text"})
    status, _, body = call("POST", "/", b"{oops", JSON)
    assert status == 400 and json.loads(body)["error"].startswith("the body is not JSON: ")
    assert d.stop() == 0


def test_http_driver_forwards_bodies_of_other_kinds_unchecked(drivers, tmp_path):
    """A model that is its own server may take a body the schema does not describe."""
    (tmp_path / "app").mkdir()
    (tmp_path / "app" / "echo.py").write_text(ECHO_APP)
    d = drivers(http_argv(tmp_path, [], "exec python3 echo.py", TYPED_SPACES))
    d.wait_listening()
    deadline = time.monotonic() + 30
    while (answer := call("POST", "/", b"raw bytes", {"Content-Type": "image/png"}))[0] == 503:
        assert time.monotonic() < deadline, answer
        time.sleep(0.1)
    assert (answer[0], json.loads(answer[2])["body"]) == (201, "raw bytes")
    status, _, body = call("POST", "/", b'{"text": 1}', JSON)
    assert (status, json.loads(body)["input"]) == (422, "count")
    assert d.stop() == 0


def test_the_python_function_receives_each_type_as_documented(drivers, tmp_path):
    d = typed_driver(drivers, tmp_path, "python")
    status, _, body = call("POST", "/", json.dumps(GOOD_INPUTS), JSON)
    assert status == 200, body
    assert json.loads(body)["kinds"] == {
        "text": "str", "count": "int", "ratio": "float", "r32": "float", "r64": "float",
        "flag": "bool", "extra": "dict", "items": "list", "photo": "bytes", "blob": "bytes"}
    assert d.stop() == 0


def test_both_drivers_hand_the_model_the_same_bytes(drivers, tmp_path):
    blob = os.urandom(4096)
    body = json.dumps(with_value("blob", base64.b64encode(blob).decode()))
    digests = {}
    for program in ("python", "http"):
        d = typed_driver(drivers, tmp_path / program, program)
        status, _, answer = predict_when_up(body)
        assert status == 200, answer
        digests[program] = json.loads(answer)["digest"]
        assert d.stop() == 0
    assert digests["python"] == digests["http"] == hashlib.sha256(PHOTO + b"|" + blob).hexdigest()


def check_openapi_document(document):
    """The OpenAPI 3.1 document of the typed model."""
    assert document["openapi"] == "3.1.0"
    assert document["servers"] == [{"url": "."}]
    post = document["paths"]["/"]["post"]
    schemas = document["components"]["schemas"]
    assert post["requestBody"]["content"]["application/json"]["schema"] == {
        "$ref": "#/components/schemas/Input"}
    assert set(post["responses"]) == {"200", "400", "422", "500"}
    assert post["responses"]["200"]["content"]["application/json"]["schema"] == {
        "$ref": "#/components/schemas/Output"}
    inputs = schemas["Input"]
    assert (inputs["type"], inputs["additionalProperties"]) == ("object", False)
    assert inputs["required"] == sorted(TYPED_SPACES["input_space"])
    types = {name: {k: v for k, v in schema.items() if k != "title"}
             for name, schema in inputs["properties"].items()}
    assert types == {
        "text": {"type": "string", "x-nimbo-type": "str"},
        "count": {"type": "integer", "x-nimbo-type": "int"},
        "ratio": {"type": "number", "x-nimbo-type": "float"},
        "r32": {"type": "number", "format": "float", "x-nimbo-type": "float32"},
        "r64": {"type": "number", "format": "double", "x-nimbo-type": "float64"},
        "flag": {"type": "boolean", "x-nimbo-type": "bool"},
        "extra": {"description": "any JSON value", "x-nimbo-type": "json"},
        "items": {"type": "array", "x-nimbo-type": "array"},
        "photo": {"type": "string", "contentEncoding": "base64", "contentMediaType": "image/*",
                  "x-nimbo-type": "image"},
        "blob": {"type": "string", "contentEncoding": "base64",
                 "contentMediaType": "application/octet-stream", "x-nimbo-type": "bytes"},
    }
    assert sorted(schemas["Output"]["properties"]) == ["digest", "kinds"]
    assert schemas["Error"]["required"] == ["error"]


@pytest.mark.parametrize("program", ["python", "http"])
def test_drivers_serve_the_models_openapi_document(drivers, tmp_path, program):
    d = typed_driver(drivers, tmp_path, program)
    status, headers, body = call("GET", "/openapi.json")
    assert (status, headers["Content-Type"]) == (200, "application/json")
    check_openapi_document(json.loads(body))
    assert d.stop() == 0


def test_http_driver_without_spaces_forwards_everything(drivers, tmp_path):
    (tmp_path / "app").mkdir()
    (tmp_path / "app" / "echo.py").write_text(ECHO_APP)
    d = drivers(http_argv(tmp_path, [], "exec python3 echo.py"))
    d.wait_listening()
    status, _, body = predict_when_up(b"not even JSON")
    assert (status, json.loads(body)["body"]) == (201, "not even JSON")
    status, _, body = call("GET", "/openapi.json")
    assert (status, json.loads(body)["path"]) == (201, "/openapi.json")
    assert d.stop() == 0


def test_http_driver_refuses_spaces_it_cannot_read(drivers, tmp_path):
    (tmp_path / "app").mkdir()
    d = drivers(["nimbo-http-driver", "--code_root", str(tmp_path), "--asset_root", str(tmp_path),
                 "--work_path", "app", "--spaces", '{"input_space": [1]}', "--cmd", "true"])
    assert d.finish() == 1
    assert d.log().endswith("nimbo-http-driver: --spaces is not the model's spaces: input_space "
                            "must map names to type names\n")
