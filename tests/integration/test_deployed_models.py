"""The emulator running what is pushed: the built nimbo pushes examples/sentiment (its code in Git,
its asset uploaded), the emulator deploys it with the real reference drivers, and predictions go
through the emulator's route, `nimbo predict` and plain HTTP; the model's log is the driver's;
FAILED with the reason; teardown, DELETE and the emulator's stop leave no process (checked in the
process table); a restart deploys again what was LIVE."""
import base64
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

from conftest import (EMULATOR_BIN, EMULATOR_HOST, EMULATOR_PORT, EMULATOR_TOKEN, Emulator,
                      assert_no_process_under, exchange, git, http, processes_under,
                      push_model, start_emulator, stop_emulator, write_session)

SOURCE_DIR = os.environ.get("NIMBO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
SENTIMENT = os.path.join(SOURCE_DIR, "examples", "sentiment")
ROUTE = "/model/alice/sentiment/latest"
GOOD, BAD = '{"text": "a wonderful film, great acting"}', '{"text": "dull and boring, a waste"}'


def emulator_at(data, *args, env=None):
    proc = start_emulator(data, *args, fake_deployments=False, env=env)
    return Emulator(proc, f"http://{EMULATOR_HOST}:{EMULATOR_PORT}", data)


@pytest.fixture
def deploying_emulator(tmp_path):
    """The emulator as the emulator fixture has it, but running its models: a deploy request
    starts the model's reference driver (found on PATH, build/stage/bin under ctest)."""
    data = tmp_path / "emulator-data"
    emulator = emulator_at(data)
    try:
        yield emulator
    finally:
        stop_emulator(emulator.proc)
        assert_no_process_under(data)


def drivers_of(emulator, data):
    """The processes the emulator runs for its deployments."""
    return processes_under(data / "deployments", but=(emulator.proc.pid,))


def sentiment_tree(tmp_path, change=None, name="sentiment"):
    """A Git working tree holding examples/sentiment with its code staged and its asset
    reviews.tsv beside it, not in Git: the push uploads it, and the model trains from it at
    start, so the model runs only when the asset has been placed."""
    tree = tmp_path / name
    shutil.copytree(SENTIMENT, tree, ignore=shutil.ignore_patterns("__pycache__"))
    if change:
        change(tree)
    git(tree, "init", "-q")
    git(tree, "add", *sorted(p.name for p in tree.iterdir() if p.name not in (".git", "reviews.tsv")))
    return tree


def push(nimbo, emulator, tree, *args, timeout=180):
    emulator.create_model("sentiment")
    return nimbo("push", "--detach", *args, cwd=tree, timeout=timeout)


def predict_http(text=GOOD, headers=None):
    """One prediction through the emulator's route: (status, headers, body)."""
    headers = {"Authorization": "Bearer " + EMULATOR_TOKEN, **(headers or {})}
    return exchange(EMULATOR_PORT, "POST", ROUTE, text, headers)


def wait_status(emulator, want, timeout=60, name="sentiment"):
    deadline = time.monotonic() + timeout
    while (emulator.model(name) or {}).get("status") != want:
        assert time.monotonic() < deadline, emulator.model(name)
        time.sleep(0.1)


def model_log(emulator, name="sentiment"):
    return http("GET", f"{emulator.url}/users/alice/models/{name}/latest/log",
                headers=emulator.auth())[1]


# --- The road ------------------------------------------------------------------------------------

@pytest.mark.parametrize("model_file, program", [("nimbo.yml", "nimbo-python-driver"),
                                                 ("nimbo-http.yml", "nimbo-http-driver")])
def test_a_pushed_model_answers_predictions_until_its_teardown(
        deploying_emulator, nimbo, home, tmp_path, model_file, program):
    emulator, data = deploying_emulator, tmp_path / "emulator-data"
    write_session(home)
    tree = sentiment_tree(tmp_path)
    r = push(nimbo, emulator, tree, "-f", model_file)
    assert r.rc == 0, r.out
    assert r.out.endswith("Successfully deployed sentiment:latest\n")
    assert emulator.model("sentiment")["status"] == "LIVE"

    # What the deployment runs: the pushed commit's files and the uploaded asset, side by side.
    folder = data / "deployments" / "alice" / "sentiment" / "latest"
    assert sorted(p.name for p in folder.iterdir() if p.name != "__pycache__") == sorted(
        p.name for p in tree.iterdir() if p.name != ".git")
    assert (folder / "reviews.tsv").read_bytes() == (tree / "reviews.tsv").read_bytes()

    r = nimbo("predict", "-d", GOOD, "sentiment:latest")
    assert (r.rc, json.loads(r.out)["label"], r.err) == (0, "positive", "")
    status, headers, body = predict_http(BAD)
    assert (status, headers["Content-Type"], json.loads(body)["label"]) == (
        200, "application/json", "negative")

    r = nimbo("ls")
    assert r.rc == 0 and re.search(r"^sentiment +\| latest +\| LIVE", r.out, re.M), r.out
    r = nimbo("logs", "sentiment:latest")
    assert r.rc == 0
    assert re.search(rf"^nimbo-emulator: starting /\S*/{program} in its sandbox$", r.out, re.M)
    for line in ["nimbo-emulator: placed 1 asset file (",
                 "nimbo-emulator: sandbox: own processes, network (a loopback of its own) and "
                 "view of the files: ",
                 f"{program}: listening on the socket it was handed\n",
                 "nimbo-emulator: the driver answers\n",
                 "nimbo-emulator: cpu 1: recorded, not enforced\n",
                 "nimbo-emulator: at most 256 processes and threads run in the deployment at "
                 "once\n",
                 "nimbo-emulator: not enforced: CPU time, the disk space the deployment's folder "
                 "takes, memory that no process maps (",
                 # the two predictions, as the driver logged them
                 f'{program}: "POST / HTTP/1.1" 200 -\n']:
        assert line in r.out, line
    memory = "256Mi: each process of the deployment may map at most 268435456 bytes\n" \
        if model_file == "nimbo.yml" else \
        "1Gi: each process of the deployment may map at most 1073741824 bytes\n"
    assert f"nimbo-emulator: memory {memory}" in r.out
    assert len(drivers_of(emulator, data)) >= 1

    r = nimbo("teardown", "sentiment:latest")
    assert (r.rc, r.out.splitlines()[-1]) == (0, "Successfully torn down sentiment:latest")
    assert emulator.model("sentiment")["status"] == "INACTIVE"
    assert drivers_of(emulator, data) == []
    assert os.listdir(data / "deployments") == []
    assert "nimbo-emulator: stopped the driver (" in model_log(emulator)
    r = nimbo("predict", "-d", GOOD, "sentiment:latest")
    assert (r.rc, r.out) == (
        1, "Error: model sentiment:latest of user alice is not LIVE (it is INACTIVE)\n")


def test_a_push_follows_the_drivers_log_until_the_teardown(
        deploying_emulator, nimbo, home, tmp_path, running):
    write_session(home)
    tree = sentiment_tree(tmp_path)
    deploying_emulator.create_model("sentiment")
    p = running("push", cwd=tree)
    p.read_until("Successfully deployed sentiment:latest", timeout=120)
    p.read_until("> Model is now LIVE! Showing logs...")
    p.read_until("-------------------------------------------")
    shown = p.readline()
    assert shown.startswith("nimbo-emulator: deploying commit ")
    # A prediction's line reaches the follow as the driver writes it.
    assert predict_http()[0] == 200
    while 'nimbo-python-driver: "POST / HTTP/1.1" 200 -' not in shown:
        shown += p.readline()
    assert "nimbo-python-driver: listening on the socket it was handed\n" in shown
    assert nimbo("teardown", "sentiment:latest").rc == 0
    rc, rest = p.finish(timeout=30)
    # The follow ends with the model torn down, after the stopping driver's last lines.
    assert rc == 0
    assert "nimbo-python-driver: stopped\n" in rest
    assert rest.endswith("nimbo-emulator: stopped the driver (exit status 0)\n"), rest


# --- Failures ------------------------------------------------------------------------------------

def break_serve(tree):
    (tree / "serve.py").write_text("def predict(inputs)\n    return {}\n")


def never_answers(tree):
    (tree / "nimbo.yml").write_text((tree / "nimbo-http.yml").read_text().replace(
        "entrypoint: python3 app.py", "entrypoint: exec sleep 600"))


@pytest.mark.parametrize("change, args, reason", [
    (break_serve, (), "nimbo-emulator: the driver ended (exit status 1) before it answered\n"),
    (never_answers, ("--start-limit", "3s"), " within 3 s; stopping it\n"),
])
def test_a_driver_that_does_not_start_is_failed_with_the_reason_in_the_log(
        nimbo, home, tmp_path, change, args, reason):
    data = tmp_path / "emulator-data"
    emulator = emulator_at(data, *args)
    try:
        write_session(home)
        tree = sentiment_tree(tmp_path, change)
        emulator.create_model("sentiment")
        r = nimbo("push", cwd=tree, timeout=180)
        assert r.rc == 1
        assert r.out.endswith(
            "Waiting model to be LIVE. Currently, it's FAILED\n"
            "Model sentiment:latest failed to deploy. See: nimbo logs sentiment:latest\n"), r.out
        assert emulator.model("sentiment")["status"] == "FAILED"
        log = nimbo("logs", "sentiment:latest").out
        assert reason in log
        if change is break_serve:
            assert "SyntaxError" in log
        assert_no_process_under(data / "deployments", but=(emulator.proc.pid,))
        assert predict_http()[:3:2] == (
            503, b"model sentiment:latest of user alice is not LIVE (it is FAILED)")
        # The folder stays for a look until the teardown.
        assert (data / "deployments" / "alice" / "sentiment" / "latest" / "serve.py").exists()
        assert nimbo("teardown", "sentiment:latest").rc == 0
        assert os.listdir(data / "deployments") == []
    finally:
        stop_emulator(emulator.proc)


# --- The emulator's stop and start ---------------------------------------------------------------

@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGINT, signal.SIGKILL])
def test_a_restart_deploys_again_what_was_live(nimbo, home, tmp_path, stop):
    data = tmp_path / "emulator-data"
    emulator = emulator_at(data)
    write_session(home)
    tree = sentiment_tree(tmp_path)
    try:
        assert push(nimbo, emulator, tree).rc == 0
        emulator.create_model("other")  # INACTIVE: stays so
        assert predict_http()[0] == 200
        assert drivers_of(emulator, data) != []
        emulator.proc.send_signal(stop)
        assert emulator.proc.wait(timeout=30) == (-stop if stop == signal.SIGKILL else 0)
    finally:
        if emulator.proc.poll() is None:
            emulator.proc.kill()
            emulator.proc.wait()
    # No driver outlives the emulator, however it ends.
    assert_no_process_under(data)
    if stop != signal.SIGKILL:
        assert os.listdir(data / "deployments") == []

    emulator = emulator_at(data)
    try:
        # The records, the repository and the stored asset are all still there...
        assert emulator.model("other")["status"] == "INACTIVE"
        commit = emulator.model("sentiment")["commit"]
        assert emulator.stored_object(f"alice/sentiment/{commit}/reviews.tsv") == (
            tree / "reviews.tsv").read_bytes()
        # ...and the model that was LIVE runs again, from them.
        wait_status(emulator, "LIVE")
        status, _, body = predict_http()
        assert (status, json.loads(body)["label"]) == (200, "positive")
        assert "nimbo-emulator: the emulator started again: deploying the model again\n" in \
            model_log(emulator)
        assert (data / "deployments" / "alice" / "sentiment" / "latest" / "reviews.tsv").exists()
    finally:
        stop_emulator(emulator.proc)
    assert_no_process_under(data)


def test_delete_tears_a_live_model_down_first(deploying_emulator, nimbo, home, tmp_path):
    emulator, data = deploying_emulator, tmp_path / "emulator-data"
    write_session(home)
    assert push(nimbo, emulator, sentiment_tree(tmp_path)).rc == 0
    assert drivers_of(emulator, data) != []
    assert http("DELETE", emulator.url + "/users/alice/models/sentiment/latest",
                headers=emulator.auth()) == (200, "deleted")
    assert drivers_of(emulator, data) == []
    assert os.listdir(data / "deployments") == []
    assert emulator.model("sentiment") is None
    # A model made again under the name starts with a log of its own.
    emulator.create_model("sentiment")
    assert model_log(emulator) == ""


# --- The prediction route ------------------------------------------------------------------------

def test_the_prediction_route_answers_the_owner_only(deploying_emulator, nimbo, home, tmp_path):
    emulator = deploying_emulator
    write_session(home)
    emulator.control("users", {"username": "bob", "password": "pw", "token": "bob-token"})
    assert push(nimbo, emulator, sentiment_tree(tmp_path)).rc == 0
    emulator.create_model("idle")
    emulator.create_model("ghostly", status="LIVE")  # a record that says LIVE, nothing running
    big = b'{"text": "' + b"x" * (4 << 20) + b'"}'
    cases = [
        (ROUTE, {}, GOOD, 401, 'unauthorized: this route needs "Authorization: Bearer TOKEN" '
                           "with a token of user alice"),
        (ROUTE, {}, big, 401, None),  # a refused body is read: the answer, not a reset
        (ROUTE, {"Authorization": "Bearer nobody-holds-this"}, GOOD, 401, None),
        (ROUTE, {"Authorization": "Bearer bob-token"}, GOOD, 403,
         "forbidden: the bearer token is not one of user alice"),
        ("/model/bob/sentiment/latest", {"Authorization": "Bearer " + EMULATOR_TOKEN}, GOOD, 403,
         None),
        ("/model/alice/nothing/latest", emulator.auth(), GOOD, 404,
         "model nothing:latest of user alice not found"),
        ("/model/alice/idle/latest", emulator.auth(), GOOD, 503,
         "model idle:latest of user alice is not LIVE (it is INACTIVE)"),
        ("/model/alice/ghostly/latest", emulator.auth(), GOOD, 503,
         "model ghostly:latest of user alice does not answer: its driver is not running"),
        (ROUTE, emulator.auth(), GOOD, 200, None),
    ]
    for path, headers, body, want, text in cases:
        status, answer_headers, answer = exchange(EMULATOR_PORT, "POST", path, body, headers)
        assert status == want, (path, headers, answer)
        if text is not None:
            assert answer.decode() == text
        if status == 401:
            assert answer_headers["WWW-Authenticate"] == 'Bearer realm="nimbo-emulator"'
        if status != 200:
            assert b"label" not in answer


# A model of the http driver that answers what it was sent: its method, path, headers and the
# length and digest of its body; "?size=N" answers N bytes instead.
ECHO_MODEL = r'''
import hashlib, http.server, json, os, urllib.parse
class Echo(http.server.BaseHTTPRequestHandler):
    def answer(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        if "size" in query:
            data, kind = b"0123456789abcdef" * (int(query["size"][0]) // 16), "application/x-data"
        else:
            data = json.dumps({"method": self.command, "path": self.path,
                               "headers": dict(self.headers), "length": len(body),
                               "sha256": hashlib.sha256(body).hexdigest()}).encode()
            kind = "application/json"
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    do_GET = do_POST = answer
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(os.environ["PORT"])), Echo).serve_forever()
'''

ECHO_FILE = """name: echo
tag: latest
image: python3
input_space:
  text: str
output_space:
  text: str
main:
  type: http
  entrypoint: python3 echo.py
"""


@pytest.fixture
def echo(deploying_emulator, nimbo, home, tmp_path):
    """The echo model, LIVE in the emulator."""
    return push_model(nimbo, deploying_emulator, home, tmp_path / "echo",
                      {"echo.py": ECHO_MODEL, "nimbo.yml": ECHO_FILE})


def test_the_route_forwards_path_query_headers_and_bodies(deploying_emulator, echo):
    auth = deploying_emulator.auth()
    body = os.urandom(3 << 20)
    for method, path, data, headers, driver_path in [
        ("POST", "/model/alice/echo/latest", body, {}, "/"),
        ("POST", "/model/alice/echo/latest/v1/score?x=1&y=%2F", b"{}", {}, "/v1/score?x=1&y=%2F"),
        ("GET", "/model/alice/echo/latest?probe", None, {}, "/?probe"),
        # Headers of one connection stay with it; X-Forwarded-For gains the client.
        ("POST", "/model/alice/echo/latest", b"{}",
         {"Connection": "keep-alive, X-Hop", "X-Hop": "1", "X-Forwarded-For": "192.0.2.9"}, "/"),
    ]:
        status, _, answer = exchange(EMULATOR_PORT, method, path, data,
                                     {**auth, "X-Probe": "seen", **headers})
        assert status == 200, answer
        seen = json.loads(answer)
        assert (seen["method"], seen["path"]) == (method, driver_path)
        assert seen["headers"]["X-Probe"] == "seen"
        # The service's token is not the model's to see.
        assert "Authorization" not in seen["headers"]
        assert "X-Hop" not in seen["headers"]
        assert seen["headers"]["X-Forwarded-For"] == (
            "192.0.2.9, 127.0.0.1" if "X-Forwarded-For" in headers else "127.0.0.1")
        if data is not None:
            assert (seen["length"], seen["sha256"]) == (
                len(data), hashlib.sha256(data).hexdigest())
    # A large answer comes back whole.
    status, headers, answer = exchange(EMULATOR_PORT, "GET", "/model/alice/echo/latest?size="
                                       + str(5 << 20), None, auth)
    assert (status, headers["Content-Type"], len(answer)) == (200, "application/x-data", 5 << 20)
    assert answer == b"0123456789abcdef" * (5 << 16)


def test_nimbo_predict_streams_both_ways_through_the_route(echo, nimbo, tmp_path):
    # A body sent chunked from a file, larger than anything collected in memory; a JSON object
    # of the model's one input, since the driver checks a JSON body against the model's inputs.
    request = json.dumps({"text": os.urandom(9 << 19).hex()}).encode()
    (tmp_path / "request.bin").write_bytes(request)
    r = nimbo("predict", "-d", "@request.bin", "echo:latest", cwd=tmp_path)
    assert (r.rc, r.err) == (0, "")
    seen = json.loads(r.out)
    assert (seen["method"], seen["path"], seen["length"], seen["sha256"]) == (
        "POST", "/", len(request), hashlib.sha256(request).hexdigest())
    assert seen["headers"]["Content-Type"] == "application/json"


def test_one_request_answers_alike_from_nimbo_serve_and_the_emulator(
        deploying_emulator, nimbo, home, tmp_path, running):
    write_session(home)
    tree = sentiment_tree(tmp_path)
    assert push(nimbo, deploying_emulator, tree).rc == 0
    serve = running("serve", cwd=tree)
    answers = {}
    for port in (8081, EMULATOR_PORT):
        deadline = time.monotonic() + 60
        while True:  # until the serve's front and driver listen
            try:
                status, _, body = exchange(port, "POST", ROUTE, GOOD, deploying_emulator.auth())
            except ConnectionRefusedError:
                status, body = None, b"null"
            if status == 200 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        answers[port] = (status, json.loads(body))
    assert answers[8081] == answers[EMULATOR_PORT]
    assert answers[8081][1]["label"] == "positive"
    serve.proc.send_signal(signal.SIGINT)
    assert serve.proc.wait(timeout=30) == 0


# --- Typed predictions and the model's schema ---------------------------------------------------

# A model that reports the digest of the bytes it received, on either driver: the python driver
# hands its function bytes, the http driver's model decodes the base64 it was forwarded.
TYPED_FUNCTION = r'''
import hashlib
def predict(inputs):
    return {"digest": hashlib.sha256(inputs["photo"]).hexdigest(), "count": inputs["count"]}
'''

TYPED_SERVER = r'''
import base64, hashlib, http.server, json, os
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        given = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        out = json.dumps({"digest": hashlib.sha256(base64.b64decode(given["photo"])).hexdigest(),
                          "count": given["count"]}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(os.environ["PORT"])), H).serve_forever()
'''


def typed_model_file(driver):
    main = ("  type: python\n  entrypoint: serve.py::predict\n" if driver == "python"
            else "  type: http\n  entrypoint: python3 model.py\n")
    return (f"name: typed{driver}\ntag: latest\nimage: python3\n"
            "input_space:\n  count: int\n  photo: image\n"
            "output_space:\n  digest: str\n  count: int\nmain:\n" + main)


def wait_answer(port, method, path, body, headers, timeout=60):
    """The first answer that is not a refused connection or a 502/503 of a model that starts."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            answer = exchange(port, method, path, body, headers)
            if answer[0] not in (502, 503):
                return answer
        except ConnectionRefusedError:
            answer = None
        assert time.monotonic() < deadline, answer
        time.sleep(0.2)


@pytest.mark.parametrize("driver", ["python", "http"])
def test_typed_predictions_and_the_schema_through_the_emulator_and_nimbo_serve(
        deploying_emulator, nimbo, home, tmp_path, running, driver):
    files = {"nimbo.yml": typed_model_file(driver),
             "serve.py" if driver == "python" else "model.py":
                 TYPED_FUNCTION if driver == "python" else TYPED_SERVER}
    tree = push_model(nimbo, deploying_emulator, home, tmp_path / "tree", files)
    name = f"typed{driver}"
    photo = os.urandom(70000)
    (tmp_path / "photo.png").write_bytes(photo)
    want = {"digest": hashlib.sha256(photo).hexdigest(), "count": 7}

    # nimbo predict builds the body from the model file kept with the service.
    r = nimbo("predict", "-i", "count=7", "-i", "photo=@photo.png", "-o", "answer.json",
              f"{name}:latest", cwd=tmp_path)
    assert (r.rc, r.out, r.err) == (0, "", "")
    assert json.loads((tmp_path / "answer.json").read_text()) == want

    serve = running("serve", cwd=tree)
    route = f"/model/alice/{name}/latest"
    auth = {**deploying_emulator.auth(), "Content-Type": "application/json"}
    for port in (EMULATOR_PORT, 8081):
        status, _, body = wait_answer(port, "GET", route + "/openapi.json", None, auth)
        assert status == 200, (port, body)
        document = json.loads(body)
        assert document["openapi"] == "3.1.0"
        assert document["components"]["schemas"]["Input"]["properties"]["photo"][
            "contentEncoding"] == "base64"
        bad = json.dumps({"count": "7", "photo": ""})
        status, _, body = exchange(port, "POST", route, bad, auth)
        assert (status, json.loads(body)) == (422, {"error": 'input "count" must be an int',
                                                    "input": "count"}), port
        good = json.dumps({"count": 7, "photo": base64.b64encode(photo).decode()})
        # The http driver answers the two above itself, before its model's server listens.
        status, _, body = wait_answer(port, "POST", route, good, auth)
        assert (status, json.loads(body)) == (200, want), port
    serve.proc.send_signal(signal.SIGINT)
    assert serve.proc.wait(timeout=30) == 0


# --- Where the drivers come from -----------------------------------------------------------------

STAGED_EMULATOR = os.path.join(os.path.dirname(EMULATOR_BIN), "stage", "bin", "nimbo-emulator")


@pytest.mark.parametrize("where", ["build tree", "installed"])
def test_the_emulator_finds_the_drivers_by_itself(nimbo, home, tmp_path, monkeypatch, where):
    """Not on PATH: the emulator of the build tree looks in its staging folder; an installed one
    (the staging folder is an install) beside itself."""
    if where == "installed":
        if not os.path.exists(STAGED_EMULATOR):
            pytest.skip("the emulator is not installed in the build tree's staging folder")
        monkeypatch.setattr("conftest.EMULATOR_BIN", STAGED_EMULATOR)
    data = tmp_path / "emulator-data"
    emulator = emulator_at(data, env={"PATH": "/usr/bin:/bin", "HOME": str(home)})
    try:
        write_session(home)
        assert push(nimbo, emulator, sentiment_tree(tmp_path)).rc == 0
        assert predict_http()[0] == 200
    finally:
        stop_emulator(emulator.proc)
    assert emulator.proc.stderr.read() == ""
    assert_no_process_under(data)


def test_drivers_found_nowhere_are_a_warning_and_a_failed_deployment(nimbo, home, tmp_path):
    # A copy of the emulator outside any build tree, with no drivers on PATH.
    alone = tmp_path / "bin" / "nimbo-emulator"
    alone.parent.mkdir()
    shutil.copy(EMULATOR_BIN, alone)
    data = tmp_path / "emulator-data"
    proc = subprocess.Popen(
        [str(alone), "--data-dir", str(data), "--user", "alice", "--token", EMULATOR_TOKEN,
         "--test-controls"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env={"PATH": "/usr/bin:/bin", "HOME": str(home)})
    emulator = Emulator(proc, f"http://{EMULATOR_HOST}:{EMULATOR_PORT}", data)
    try:
        assert "listening on" in proc.stdout.readline()
        write_session(home)
        r = push(nimbo, emulator, sentiment_tree(tmp_path))
        assert r.rc == 1
        assert r.out.endswith("Model sentiment:latest failed to deploy. See: nimbo logs "
                              "sentiment:latest\n")
        assert "nimbo-emulator: cannot start the driver: " in model_log(emulator)
    finally:
        stop_emulator(proc)
    assert proc.stderr.read() == "".join(
        f"nimbo-emulator: warning: {program} is neither on PATH nor installed beside "
        "nimbo-emulator: deployments that need it will fail\n"
        for program in ("nimbo-python-driver", "nimbo-http-driver"))



def test_a_body_over_the_drivers_limit_is_its_413_not_a_broken_gateway(
        deploying_emulator, nimbo, home, tmp_path):
    write_session(home)
    r = push(nimbo, deploying_emulator, sentiment_tree(tmp_path))
    assert r.rc == 0, r.out
    # The python driver answers before it has read the body and closes the connection under the
    # rest: its answer is the one given, not a broken gateway.
    status, _, answer = predict_http("x" * ((64 << 20) + 1))
    assert status == 413, answer
    # The route goes on serving the model.
    status, _, answer = predict_http()
    assert status == 200, answer
