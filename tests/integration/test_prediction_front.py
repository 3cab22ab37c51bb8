"""The REST port's front (emulator/rest/rest_front.h): a driver that never answers holds nothing
of the emulator, whatever the number of predictions waiting on it; the cap on predictions in
flight per model (503 with Retry-After), the prediction time limit (504), refusals as soon as the
request's head arrives (the body never read), and the Host check against DNS rebinding (421)."""
import json
import resource
import socket
import time

import pytest

from conftest import (EMULATOR_HOST, EMULATOR_PORT, EMULATOR_TOKEN, Emulator, exchange, http,
                      push_model, start_emulator, stop_emulator)

ROUTE = "/model/alice/stall/latest"
HOST = f"127.0.0.1:{EMULATOR_PORT}"

# A model that answers at once, unless it is asked to stall: then it says so in its log and
# thinks for ten minutes.
STALL_MODEL = """import time
def predict(inputs):
    if inputs.get("text") == "stall":
        print("stalling", flush=True)
        time.sleep(600)
    return {"text": inputs.get("text", "")}
"""

STALL_FILE = """name: stall
tag: latest
image: python3
resources:
  memory: 8Gi
input_space:
  text: str
output_space:
  text: str
main:
  type: python
  entrypoint: serve.py::predict
"""


def stall_request(token=EMULATOR_TOKEN, text="stall"):
    body = json.dumps({"text": text}).encode()
    return (f"POST {ROUTE} HTTP/1.1\r\nHost: {HOST}\r\nAuthorization: Bearer {token}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body


def send_prediction(text="stall"):
    """A prediction sent on a connection of its own, its answer not read."""
    sock = socket.create_connection(("127.0.0.1", EMULATOR_PORT), timeout=30)
    sock.sendall(stall_request(text=text))
    return sock


def stalling(emulator):
    """How many predictions the model holds now, as its log says."""
    status, text = http("GET", f"{emulator.url}/users/alice/models/stall/latest/log",
                        headers=emulator.auth())
    assert status == 200, text
    return text.count("stalling\n")


def wait_stalling(emulator, count, timeout=120):
    deadline = time.monotonic() + timeout
    while stalling(emulator) < count:
        assert time.monotonic() < deadline, f"{stalling(emulator)} of {count} predictions held"
        time.sleep(0.2)


def read_answer(sock):
    """(status, headers, body) of the one answer on sock (its body by Content-Length)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        assert chunk, data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = dict(line.split(": ", 1) for line in lines[1:])
    while len(body) < int(headers.get("Content-Length", 0)):
        body += sock.recv(65536)
    return int(lines[0].split()[1]), headers, body


@pytest.fixture
def stalled(tmp_path, nimbo, home, request):
    """The emulator, with the options the test gives (indirect parametrization), and the stall
    model LIVE."""
    data = tmp_path / "emulator-data"
    proc = start_emulator(data, *request.param, fake_deployments=False)
    emulator = Emulator(proc, f"http://{EMULATOR_HOST}:{EMULATOR_PORT}", data)
    try:
        push_model(nimbo, emulator, home, tmp_path / "stall",
                   {"serve.py": STALL_MODEL, "nimbo.yml": STALL_FILE})
        yield emulator
    finally:
        stop_emulator(proc)


# Without a sandbox: a sandbox caps the model's threads at 256, and here the model must hold more
# predictions than the emulator ever had workers.
@pytest.mark.parametrize("stalled", [["--max-predictions", "5000", "--no-sandbox"]], indirect=True)
def test_a_driver_that_never_answers_holds_nothing_of_the_emulator(stalled):
    emulator = stalled
    emulator.control("users", {"username": "bob", "password": "pw", "token": "bob-token"})
    # More predictions waiting on the model at once than the emulator had worker threads.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    waiting = [send_prediction() for _ in range(1100)]
    try:
        wait_stalling(emulator, 200)
        # Meanwhile another user's ping, the health route and the website answer, over and over
        # (a thread per waiting prediction would leave none for them until the model's ten
        # minutes are over; the time limits here only keep a failure from waiting that long).
        for _ in range(20):
            assert http("GET", f"{emulator.url}/ping/bob", headers={
                "Authorization": "Bearer bob-token"}, timeout=30) == (200, "pong")
            status, text = http("GET", f"{emulator.url}/_emulator/health", timeout=30)
            assert (status, json.loads(text)["ready"]) == (200, True)
            assert http("GET", "http://127.0.0.1:3000/", timeout=30)[0] == 200
            # The model itself answers what does not stall it.
            status, _, body = exchange(EMULATOR_PORT, "POST", ROUTE, '{"text": "hi"}',
                                       emulator.auth(), timeout=30)
            assert (status, json.loads(body)) == (200, {"text": "hi"})
        # None of the waiting predictions was answered or dropped.
        for sock in waiting:
            sock.setblocking(False)
            with pytest.raises(BlockingIOError):
                sock.recv(1)
    finally:
        for sock in waiting:
            sock.close()


@pytest.mark.parametrize("stalled", [["--max-predictions", "2"]], indirect=True)
def test_past_the_cap_a_prediction_gets_503_with_retry_after_until_a_place_frees(stalled):
    emulator = stalled
    first, second = send_prediction(), send_prediction()
    try:
        wait_stalling(emulator, 2)
        status, headers, body = exchange(EMULATOR_PORT, "POST", ROUTE, '{"text": "hi"}',
                                         emulator.auth())
        assert (status, headers["Retry-After"], body.decode()) == (
            503, "1", "model stall:latest of user alice has 2 predictions in flight, the most it "
            "takes at once (--max-predictions); try again shortly")
        # A client that gives up frees its place: the front sees it go.
        first.close()
        deadline = time.monotonic() + 60
        while exchange(EMULATOR_PORT, "POST", ROUTE, '{"text": "hi"}', emulator.auth())[0] == 503:
            assert time.monotonic() < deadline
            time.sleep(0.1)
        assert exchange(EMULATOR_PORT, "POST", ROUTE, '{"text": "hi"}', emulator.auth())[0] == 200
    finally:
        first.close()
        second.close()


@pytest.mark.parametrize("stalled", [["--prediction-limit", "1s"]], indirect=True)
def test_past_the_time_limit_a_prediction_gets_504(stalled):
    started = time.monotonic()
    with send_prediction() as sock:
        status, headers, body = read_answer(sock)
    assert (status, body.decode()) == (504, "the model's driver did not answer within the "
                                            "prediction time limit (1s, --prediction-limit)")
    assert headers["Connection"] == "close"
    assert time.monotonic() - started >= 1
    # The model answers on: what stalled is over for the emulator.
    status, _, body = exchange(EMULATOR_PORT, "POST", ROUTE, '{"text": "hi"}', stalled.auth())
    assert (status, json.loads(body)) == (200, {"text": "hi"})


@pytest.mark.parametrize("authorization, status, text", [
    ("", 401, 'unauthorized: this route needs "Authorization: Bearer TOKEN" with a token of user '
              "alice"),
    ("Authorization: Bearer nobody-holds-this\r\n", 401, None),
    ("Authorization: Bearer bob-token\r\n", 403,
     "forbidden: the bearer token is not one of user alice"),
])
def test_a_refusal_comes_as_the_head_arrives_without_the_body(emulator, authorization, status,
                                                             text):
    emulator.control("users", {"username": "bob", "password": "pw", "token": "bob-token"})
    with socket.create_connection(("127.0.0.1", EMULATOR_PORT), timeout=10) as sock:
        # A gibibyte announced, none of it sent: the answer comes all the same.
        sock.sendall(f"POST /model/alice/m/latest HTTP/1.1\r\nHost: {HOST}\r\n{authorization}"
                     f"Content-Length: {1 << 30}\r\n\r\n".encode())
        got, headers, body = read_answer(sock)
    assert got == status
    assert headers["Connection"] == "close"
    if text is not None:
        assert body.decode() == text
    if status == 401:
        assert headers["WWW-Authenticate"] == 'Bearer realm="nimbo-emulator"'


@pytest.mark.parametrize("method, target", [
    ("GET", "/ping/alice"), ("POST", "/model/alice/m/latest"), ("GET", "/_emulator/health"),
    ("POST", "/_emulator/users"), ("GET", "/git/alice/m.git/info/refs?service=git-upload-pack"),
])
def test_a_rebound_host_gets_421_on_the_rest_port(emulator, method, target):
    for host in ("evil.example:8080", "evil.example", "127.0.0.1.evil.example:8080",
                 "localhost:8081"):
        status, _, body = exchange(EMULATOR_PORT, method, target, "{}",
                                   {"Host": host, **emulator.auth()})
        assert (status, body.decode()) == (421, (
            "this emulator listens on loopback and answers only requests for localhost, "
            "127.0.0.1 or [::1] at its port (the Host header names another host)")), host
    for host in ("localhost:8080", "127.0.0.1:8080", "[::1]:8080", "LocalHost.:8080"):
        status, _, _ = exchange(EMULATOR_PORT, method, target, "{}",
                                {"Host": host, **emulator.auth()})
        assert status != 421, host


def test_beyond_loopback_the_rest_port_takes_any_host(tmp_path):
    proc = start_emulator(tmp_path / "data", "--host", "0.0.0.0")
    try:
        status, _, body = exchange(EMULATOR_PORT, "GET", "/_emulator/health", None,
                                   {"Host": "models.example:8080"})
        assert (status, json.loads(body)["ready"]) == (200, True)
    finally:
        stop_emulator(proc)


def test_the_internal_listener_answers_the_front_alone(emulator):
    # The servers behind the front listen on another port of 127.0.0.1; a connection that does
    # not come from the front gets nothing there.
    with open("/proc/net/tcp") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    listening = {int(row[1].split(":")[1], 16) for row in rows
                 if row[3] == "0A" and row[1].startswith("0100007F:")}
    others = listening - {EMULATOR_PORT, 8443, 3000}
    assert others, listening
    for port in others:
        status, _, body = exchange(port, "GET", "/ping/alice", None,
                                   {"Host": f"127.0.0.1:{port}", **emulator.auth()})
        assert (status, body) == (403, b"this port answers the REST port's front only")
