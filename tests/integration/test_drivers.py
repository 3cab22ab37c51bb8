"""The reference drivers as installed beside nimbo (nimbo-python-driver, nimbo-http-driver on
PATH), run directly with the command lines `nimbo serve` gives them: their answers on port 5900,
the setup lines, the clear errors, and the stop on SIGTERM."""
import base64
import json
import os
import signal
import subprocess
import textwrap
import threading
import time

import pytest
from conftest import exchange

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
    def __init__(self, argv, cwd=None):
        self.proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            self.lines.append(line)

    def log(self):
        return "".join(self.lines)

    def wait_listening(self, timeout=30):
        deadline = time.monotonic() + timeout
        while "listening on port 5900" not in self.log():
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

    def start(argv, cwd=None):
        d = Driver(argv, cwd)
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
        ({"a": 1, "b": 2}, 400, "missing inputs: blob"),
        ({"a": 1, "b": 2, "blob": "", "z": 0, "y": 1}, 400,
         "unknown inputs: y, z (the model takes: a, b, blob)"),
        ({"a": "1", "b": 2, "blob": ""}, 400, "input 'a' must be an integer"),
        ({"a": 1, "b": True, "blob": ""}, 400, "input 'b' must be a number"),
        ({"a": 1, "b": 2, "blob": "***"}, 400,
         "input 'blob' is not valid base64: Only base64 data is allowed"),
        ({"a": -1, "b": 2, "blob": ""}, 500, "the model failed: ValueError: boom"),
        ([1, 2], 400, "the body must be a JSON object of the inputs: a, b, blob"),
    ]
    for given, want_status, message in refusals:
        status, _, body = call("POST", "/", json.dumps(given))
        assert (status, json.loads(body)) == (want_status, {"error": message}), given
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
                  ".", "--cmd"]):
        d = drivers(argv)
        assert d.finish() == 2, argv
        assert d.log().startswith("usage: "), argv


def http_argv(root, setup, entrypoint):
    return ["nimbo-http-driver", "--code_root", str(root), "--asset_root", str(root),
            "--work_path", "app", "--cmd", *setup, entrypoint]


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
