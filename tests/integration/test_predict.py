"""`nimbo predict` through the built binary against a stand-in for the service on its address
(127.0.0.1:8080 in this test's network namespace, which ENV=local reaches): the session check's
ping, and the prediction route POST /model/USER/NAME/TAG, which records what arrives and answers
what the test asks for."""
import hashlib
import http.server
import os
import pty
import select
import threading
import time

import pytest

from conftest import EMULATOR_PORT, EMULATOR_TOKEN, NIMBO_BIN, nimbo_env, write_session

BEARER = "Bearer " + EMULATOR_TOKEN


class StandIn(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", EMULATOR_PORT), Route)
        self.requests = []  # (method, path, headers as a dict, body bytes) of every prediction
        self.answer = (200, "application/json", b'{"label": "positive"}')


class Route(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", ""):
            data = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return bytes(data)
                data += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", 0)))

    def send(self, status, content_type, body):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        # The session check: alice's token is good.
        ok = self.path == "/ping/alice" and self.headers.get("Authorization") == BEARER
        self.send(200 if ok else 401, "text/plain", b"pong" if ok else b"unauthorized")

    def do_POST(self):
        try:
            body = self.read_body()
        except (ValueError, ConnectionError):  # a request that broke off is no prediction
            return
        self.server.requests.append((self.command, self.path, dict(self.headers), body))
        self.send(*self.server.answer)


@pytest.fixture
def service(home):
    """The stand-in on the service's address, alice logged in."""
    server = StandIn()
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    write_session(home)
    yield server
    server.shutdown()
    server.server_close()


def predicted(service):
    """The one prediction the stand-in received: (path, Authorization, Content-Type, body)."""
    assert len(service.requests) == 1, service.requests
    method, path, headers, body = service.requests[0]
    assert method == "POST"
    return path, headers.get("Authorization"), headers.get("Content-Type"), body


# Text that must arrive byte for byte: quotes, backslashes, a line break, non-ASCII.
JSON = '{"text": "ça \\"marche\\"\\n", "n": [1, 2.5]}'


@pytest.mark.parametrize("how", ["argument", "file", "stdin default", "stdin dash"])
def test_the_data_arrives_as_given_with_the_token(nimbo, service, tmp_path, how):
    args, stdin = [], None
    if how == "argument":
        args = ["-d", JSON]
    elif how == "file":
        (tmp_path / "request.json").write_text(JSON)
        args = ["--data", "@" + str(tmp_path / "request.json")]
    elif how == "stdin default":
        stdin = JSON
    else:
        args, stdin = ["-d", "-"], JSON
    r = nimbo("predict", "m:latest", *args, input=stdin)
    # The answer is printed as it came: no line break added.
    assert (r.rc, r.out, r.err) == (0, '{"label": "positive"}', "")
    assert predicted(service) == ("/model/alice/m/latest", BEARER, "application/json",
                                  JSON.encode())


def test_standard_input_on_a_terminal(service, home):
    """At a terminal, nimbo says where the data is read from; Ctrl-D ends it."""
    pid, terminal = pty.fork()
    if pid == 0:
        os.execve(NIMBO_BIN, [NIMBO_BIN, "predict", "m:latest"], nimbo_env(home))
    try:
        seen = b""

        def read_until(text):
            nonlocal seen
            deadline = time.monotonic() + 30
            while text not in seen:
                assert time.monotonic() < deadline, f"no {text!r} in {seen!r}"
                if select.select([terminal], [], [], 0.1)[0]:
                    seen += os.read(terminal, 4096)

        read_until(b"Reading the prediction's data from standard input; end it with Ctrl-D.\r\n")
        os.write(terminal, b'{"text": "hi"}\n\x04')
        read_until(b'{"label": "positive"}')
        _, status = os.waitpid(pid, 0)
    finally:
        os.close(terminal)
    assert os.waitstatus_to_exitcode(status) == 0
    assert predicted(service)[3] == b'{"text": "hi"}\n'


def test_large_bodies_both_ways(nimbo, service, tmp_path):
    # Larger than what is ever collected in memory (8 MiB): streamed out, streamed back.
    request = bytes(range(256)) * (9 * 4096 + 7)
    (tmp_path / "big.json").write_bytes(request)
    answer = b"0123456789abcdef" * (9 << 16)
    service.answer = (200, "application/octet-stream", answer)
    r = nimbo("predict", "-d", "@big.json", "big:v2", cwd=tmp_path)
    assert (r.rc, len(r.out), r.err) == (0, len(answer), "")
    assert hashlib.sha256(r.out.encode()).digest() == hashlib.sha256(answer).digest()
    path, _, _, body = predicted(service)
    assert (path, len(body), body == request) == ("/model/alice/big/v2", len(request), True)


@pytest.mark.parametrize("status, body", [
    (503, b"model m:latest is not LIVE"),
    (401, b'{"error": "no valid token"}'),
    (403, b"forbidden"),
    (500, b""),
])
def test_a_refusal_is_an_error_showing_the_body(nimbo, service, status, body):
    service.answer = (status, "text/plain", body)
    r = nimbo("predict", "-d", "{}", "m:latest")
    shown = body.decode() if body else f"the prediction was refused with status {status}"
    assert (r.rc, r.out, r.err) == (1, f"Error: {shown}\n", "")


ILL_FORMATTED = [
    ([], 'Ill-formatted model id "". Should be [model]:[tag].'),
    (["abc"], 'Ill-formatted model id "abc". Should be [model]:[tag].'),
    (["a:b:c"], 'Ill-formatted model id "a:b:c". Should be [model]:[tag].'),
    (["team/m:latest"], "Ill-formatted model name team/m: shouldn't contain /"),
    (["m:.."], "Ill-formatted model tag ..: shouldn't be .."),
]


@pytest.mark.parametrize("args, message", ILL_FORMATTED)
def test_identifiers_are_read_as_deploy_reads_them(nimbo, service, args, message):
    r = nimbo("predict", "-d", "{}", *args)
    assert (r.rc, r.out) == (1, message + "\n")
    assert service.requests == []


def test_names_and_tags_are_one_path_segment_each(nimbo, service):
    r = nimbo("predict", "-d", "{}", "a b%c:v?1#x")
    assert r.rc == 0
    assert predicted(service)[0] == "/model/alice/a%20b%25c/v%3F1%23x"


def test_data_that_cannot_be_read_sends_nothing(nimbo, service, tmp_path):
    r = nimbo("predict", "-d", "@missing.json", "m:latest", cwd=tmp_path)
    assert (r.rc, r.out) == (1, "open missing.json: no such file or directory\n")
    r = nimbo("predict", "-d", "@" + str(tmp_path), "m:latest")
    assert (r.rc, r.out) == (1, f"read {tmp_path}: is a directory\n")
    assert service.requests == []


def test_predict_needs_a_session(nimbo, service, home):
    (home / ".nimbo").unlink()
    r = nimbo("predict", "-d", "{}", "m:latest")
    assert (r.rc, r.out) == (1, 'Please login first. Run "nimbo login".\n')
    assert service.requests == []
