"""`nimbo predict` through the built binary against a stand-in for the service on its address
(127.0.0.1:8080 in this test's network namespace, which ENV=local reaches): the session check's
ping, the model record (whose model file declares the inputs -i is read by), and the prediction
route POST /model/USER/NAME/TAG, which records what arrives and answers what the test asks for."""
import base64
import hashlib
import http.server
import json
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
        # The model file the record of every model holds, as the push stores it.
        self.spec = MODEL_FILE
        self.record_reads = 0


# A model file that declares one input of each type the model file's checks allow.
MODEL_FILE = """\
image: nimbo/python3
input_space:
  text: str
  count: int
  ratio: float
  r32: float32
  r64: float64
  flag: bool
  extra: json
  items: array
  photo: image
  blob: bytes
main:
  entrypoint: serve.py::predict
  type: python
output_space:
  label: str
"""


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
        if self.path.startswith("/users/alice/models/"):
            self.server.record_reads += 1
            record = {"name": "m", "tag": "latest", "status": "LIVE", "spec": self.server.spec}
            return self.send(200, "application/json", json.dumps(record).encode())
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


# Bytes that are no text: every byte value, so that nothing but base64 carries them.
PHOTO = bytes(range(256)) * 3


@pytest.fixture
def inputs_dir(tmp_path):
    (tmp_path / "photo.png").write_bytes(PHOTO)
    (tmp_path / "blob.bin").write_bytes(b"\0\xff")
    (tmp_path / "note.txt").write_text("two\nlines\n")
    (tmp_path / "count.txt").write_text("12\n")
    (tmp_path / "bad.txt").write_text("twelve\n")
    (tmp_path / "extra.json").write_text('{"k": [1, null]}')
    return tmp_path


GOOD = ["text=hello", "count=-3", "ratio=0.5", "r32=2", "r64=1e3", "flag=true",
        'extra={"a": 1}', "items=[1, \"b\"]", "photo=@photo.png", "blob=@blob.bin"]
SENT = {"text": "hello", "count": -3, "ratio": 0.5, "r32": 2.0, "r64": 1000.0, "flag": True,
        "extra": {"a": 1}, "items": [1, "b"], "photo": base64.b64encode(PHOTO).decode(),
        "blob": "AP8="}


def with_input(name, value):
    """The good inputs with one of them given otherwise."""
    return [word for word in GOOD if not word.startswith(name + "=")] + [f"{name}={value}"]


def input_words(words):
    return [w for word in words for w in ("-i", word)]


@pytest.mark.parametrize("name, value, sent", [
    (None, None, None),  # the good inputs as they are
    ("text", "@note.txt", "two\nlines\n"),  # a file's text, whole
    ("text", "a=b", "a=b"),
    ("text", "", ""),
    ("count", "@count.txt", 12),  # a number's line break is not part of it
    ("ratio", "7", 7.0),
    ("flag", "false", False),
    ("extra", "@extra.json", {"k": [1, None]}),
    ("extra", '"just text"', "just text"),
    ("items", "[]", []),
])
def test_typed_inputs_are_sent_as_the_model_declares_them(nimbo, service, inputs_dir, name,
                                                          value, sent):
    words = GOOD if name is None else with_input(name, value)
    r = nimbo("predict", *input_words(words), "m:latest", cwd=inputs_dir)
    assert (r.rc, r.out, r.err) == (0, '{"label": "positive"}', "")
    path, token, content_type, body = predicted(service)
    assert (path, token, content_type) == ("/model/alice/m/latest", BEARER, "application/json")
    assert json.loads(body) == (SENT if name is None else {**SENT, name: sent})


@pytest.mark.parametrize("words, message", [
    (with_input("count", "x"), 'input "count" must be an int, not "x"'),
    (with_input("count", "1.5"), 'input "count" must be an int, not "1.5"'),
    (with_input("count", "@bad.txt"),
     'input "count" must be an int, not "twelve" (the text of bad.txt)'),
    (with_input("ratio", "half"), 'input "ratio" must be a float, not "half"'),
    (with_input("r32", "nan"), 'input "r32" must be a float32, not "nan"'),
    (with_input("r64", ""), 'input "r64" must be a float64, not ""'),
    (with_input("flag", "yes"), 'input "flag" must be true or false, not "yes"'),
    (with_input("extra", "{oops"), 'input "extra" must be JSON, not "{oops"'),
    (with_input("items", '{"a": 1}'), 'input "items" must be a JSON array, not "{\\"a\\": 1}"'),
    (with_input("photo", "picture"), 'input "photo" is an image: give it as @FILE'),
    (with_input("blob", "00ff"), 'input "blob" is bytes: give it as @FILE'),
    (with_input("photo", "@missing.png"), "open missing.png: no such file or directory"),
    (with_input("photo", "@."), "read .: is a directory"),
    (GOOD + ["size=3"], 'the model has no input "size"; its inputs are: text, count, ratio, '
                        'r32, r64, flag, extra, items, photo, blob'),
    (GOOD + ["text=again"], 'input "text" is given twice'),
    (GOOD[1:], 'input "text" is missing: give it with -i text=VALUE'),
    (["text"] + GOOD[1:], '-i "text" is not of the form NAME=VALUE'),
])
def test_wrong_inputs_are_refused_before_anything_is_sent(nimbo, service, inputs_dir, words,
                                                          message):
    r = nimbo("predict", *input_words(words), "m:latest", cwd=inputs_dir)
    assert (r.rc, r.out) == (1, message + "\n")
    assert service.requests == []


def test_inputs_of_a_model_without_a_model_file_or_record(nimbo, service):
    service.spec = ""
    r = nimbo("predict", "-i", "a=1", "m:latest")
    assert (r.rc, r.out) == (1, "The model m:latest has no model file with the service: "
                                "push it first\n")
    service.spec = "image: nimbo/python3\ninput_space: {}\noutput_space: {}\n"
    r = nimbo("predict", "-i", "a=1", "m:latest")
    assert (r.rc, r.out) == (1, 'the model has no input "a": it declares none\n')
    assert service.requests == []


def test_data_and_inputs_together_are_a_usage_error(nimbo, service):
    r = nimbo("predict", "-d", "{}", "-i", "text=a", "m:latest")
    assert r.rc == 1
    assert r.out.startswith("Incorrect Usage: --data and --input cannot be used together\n")
    assert "nimbo predict [command options]" in r.out
    assert (service.requests, service.record_reads) == ([], 0)


@pytest.fixture
def out_dir(tmp_path):
    """An empty folder for the answers (tmp_path holds the session's home)."""
    folder = tmp_path / "out"
    folder.mkdir()
    return folder


def test_the_answer_goes_to_a_file_whole(nimbo, service, out_dir):
    tmp_path = out_dir
    (tmp_path / "answer.json").write_text("the previous answer")
    service.answer = (200, "application/json", b'{"label": "negative"}')
    r = nimbo("predict", "-d", "{}", "-o", "answer.json", "m:latest", cwd=tmp_path)
    assert (r.rc, r.out, r.err) == (0, "", "")
    assert (tmp_path / "answer.json").read_text() == '{"label": "negative"}'
    # A new file has the mode any new file gets (not a temporary file's 0600).
    r = nimbo("predict", "-d", "{}", "--output", "new.json", "m:latest", cwd=tmp_path)
    assert r.rc == 0
    assert (tmp_path / "new.json").stat().st_mode & 0o777 == 0o666 & ~current_umask()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["answer.json", "new.json"]


def test_a_refused_answer_leaves_the_file_as_it_was(nimbo, service, out_dir):
    tmp_path = out_dir
    (tmp_path / "answer.json").write_text("the previous answer")
    service.answer = (503, "text/plain", b"model m:latest is not LIVE")
    r = nimbo("predict", "-d", "{}", "-o", "answer.json", "m:latest", cwd=tmp_path)
    assert (r.rc, r.out) == (1, "Error: model m:latest is not LIVE\n")
    assert (tmp_path / "answer.json").read_text() == "the previous answer"
    assert [p.name for p in tmp_path.iterdir()] == ["answer.json"]  # no temporary file left
    r = nimbo("predict", "-d", "{}", "-o", str(tmp_path / "no" / "such" / "dir.json"), "m:latest")
    assert r.rc == 1
    assert r.out == f"open {tmp_path}/no/such/dir.json: no such file or directory\n"


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask
