"""The emulator's deployment runner with the real reference drivers, hosted by the test-only
deployment_host: examples/sentiment exported from a bare repository made with git, its asset
placed from a storage-shaped folder, LIVE and answering predictions on the Unix socket it was
handed, in its sandbox, its log lines as the driver writes them, FAILED with the reason, the
stops, and no process left behind however the host ends (checked in the process table)."""
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import threading
import time

import pytest
from conftest import (UnixHTTPConnection, assert_no_process_under, exchange_unix, git,
                      processes_under)

HOST_BIN = os.environ.get("NIMBO_DEPLOYMENT_HOST_BIN", os.path.join(
    os.path.dirname(__file__), "../../build/deployment_host"))
SOURCE_DIR = os.environ.get("NIMBO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
WORK_PATH = "models/sentiment"

# The model files as the push stores them: checked, defaults filled in, the work path added.
PYTHON_SPEC = f"""assets:
- {WORK_PATH}/reviews.tsv
image: nimbo/python3
input_space:
  text: str
main:
  entrypoint: serve.py::predict
  type: python
name: sentiment
output_space:
  label: str
  score: float
resources:
  cpu: "1"
  memory: 256Mi
setup: []
tag: latest
work_path: {WORK_PATH}
"""

HTTP_SPEC = PYTHON_SPEC.replace("""main:
  entrypoint: serve.py::predict
  type: python""", """main:
  entrypoint: {entrypoint}
  type: http""").replace("setup: []", """setup:
- python3 -B -c "import model\"""")


class Host:
    """A running deployment_host: commands in, events collected as they come."""

    def __init__(self, root, *args):
        self.proc = subprocess.Popen([HOST_BIN, "--root", str(root), *args], text=True,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.events = []
        self.answers = queue.Queue()
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            event = json.loads(line)
            if event["event"] in ("teardown", "socket", "error"):
                self.answers.put(event)
            with self.changed:
                self.events.append(event)
                self.changed.notify_all()

    def send(self, **command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()

    def deploy(self, model, **source):
        self.send(op="deploy", user="alice", name=model, tag="latest", **source)

    def teardown(self, model):
        self.send(op="teardown", user="alice", name=model, tag="latest")
        return self.answers.get(timeout=10)["reported"]

    def socket(self, model):
        self.send(op="socket", user="alice", name=model, tag="latest")
        return self.answers.get(timeout=10)["socket"]

    def statuses(self, model):
        with self.changed:
            return [e["status"] for e in self.events
                    if e["event"] == "status" and e["model"] == f"alice/{model}:latest"]

    def log(self, model):
        with self.changed:
            return "".join(e["line"] for e in self.events
                           if e["event"] == "log" and e["model"] == f"alice/{model}:latest")

    def wait(self, predicate, what, timeout=60):
        deadline = time.monotonic() + timeout
        with self.changed:
            while not predicate():
                left = deadline - time.monotonic()
                assert left > 0, f"no {what} in time; events: {self.events}"
                self.changed.wait(left)

    def wait_statuses(self, model, want, timeout=60):
        self.wait(lambda: len(self.statuses_locked(model)) >= len(want), f"statuses {want}",
                  timeout)
        assert self.statuses(model) == want, self.log(model)

    def statuses_locked(self, model):
        return [e["status"] for e in self.events
                if e["event"] == "status" and e["model"] == f"alice/{model}:latest"]

    def wait_log(self, model, text, timeout=60):
        def found():
            return text in "".join(e["line"] for e in self.events
                                   if e["event"] == "log" and e["model"] == f"alice/{model}:latest")
        self.wait(found, repr(text), timeout)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


@pytest.fixture
def hosts():
    started = []

    def start(root, *args):
        started.append(Host(root, *args))
        return started[-1]

    yield start
    for h in started:
        h.close()


@pytest.fixture
def model(tmp_path):
    """examples/sentiment committed under models/sentiment of a repository without its asset
    (the model trains from it at start, so it runs only with the asset placed), cloned bare as
    the emulator's Git hosting keeps it, and the asset stored as the storage keeps an upload.
    Returns a function that commits a change and gives the deployment source."""
    work = tmp_path / "work"
    shutil.copytree(os.path.join(SOURCE_DIR, "examples", "sentiment"), work / WORK_PATH,
                    ignore=shutil.ignore_patterns("__pycache__"))
    asset = (work / WORK_PATH / "reviews.tsv").read_bytes()
    (work / WORK_PATH / "reviews.tsv").unlink()
    git(work, "init", "-q", "-b", "main")
    repo = tmp_path / "git" / "alice" / "sentiment.git"
    objects = tmp_path / "storage" / "objects"

    def commit(change=None):
        if change:
            change(work / WORK_PATH)
        git(work, "add", "-A")
        git(work, "commit", "-q", "--allow-empty", "-m", "model")
        shutil.rmtree(repo, ignore_errors=True)
        git(tmp_path, "clone", "-q", "--bare", str(work), str(repo))
        commit_id = git(work, "rev-parse", "HEAD").strip()
        stored = objects / "alice" / "sentiment" / commit_id / WORK_PATH / "reviews.tsv"
        stored.parent.mkdir(parents=True, exist_ok=True)
        stored.write_bytes(asset)
        return {"repository": str(repo), "commit": commit_id,
                "assets": str(objects / "alice" / "sentiment" / commit_id)}

    return commit


def predict(path, text):
    status, _, body = exchange_unix(path, "POST", "/", json.dumps({"text": text}),
                                    {"Content-Type": "application/json"})
    assert status == 200, body
    return json.loads(body)


@pytest.mark.parametrize("driver", ["python", "http"])
def test_the_model_goes_live_and_answers_on_its_socket(hosts, model, tmp_path, driver):
    root = tmp_path / "deployments"
    host = hosts(root)
    spec = PYTHON_SPEC if driver == "python" else HTTP_SPEC.format(entrypoint="python3 app.py")
    host.deploy("sentiment", spec=spec, **model())
    host.wait_statuses("sentiment", ["DEPLOYING", "LIVE"])
    path = host.socket("sentiment")
    assert path == str(tmp_path / "runtime" / "0.sock")
    assert predict(path, "a great film, wonderful")["label"] == "positive"
    assert predict(path, "dull and boring, a waste")["label"] == "negative"

    log = host.log("sentiment")
    program = f"nimbo-{driver}-driver"
    assert re.search(rf"^nimbo-emulator: starting /\S+/{program} in its sandbox$", log, re.M), log
    assert f"{program}: listening on the socket it was handed\n" in log
    assert "nimbo-emulator: placed 1 asset file (" in log
    assert ("nimbo-emulator: memory 256Mi: each process of the deployment may map at most "
            "268435456 bytes\n") in log
    assert "nimbo-emulator: the driver answers\n" in log
    # No port of the machine: the driver's command line names none, and it listens on none.
    assert "--port" not in log and "port 5900" not in log

    assert host.teardown("sentiment") is True
    host.wait_statuses("sentiment", ["DEPLOYING", "LIVE", "INACTIVE"])
    assert os.listdir(root) == []
    assert os.listdir(tmp_path / "runtime") == []
    assert_no_process_under(root, but=(host.proc.pid,), timeout=0)


def test_the_memory_limit_leaves_room_for_many_connections(hosts, model, tmp_path):
    """Each open connection holds a thread of the driver, whose stack counts toward the limit on
    its memory (256 MiB of address space here): 64 of them at once must all be answered."""
    host = hosts(tmp_path / "deployments")
    host.deploy("sentiment", spec=PYTHON_SPEC, **model())
    host.wait_statuses("sentiment", ["DEPLOYING", "LIVE"])
    path = host.socket("sentiment")
    connections = [UnixHTTPConnection(path, timeout=30) for _ in range(64)]
    try:
        for c in connections:  # each kept open: its thread stays
            c.request("POST", "/", json.dumps({"text": "a great film"}))
            answer = c.getresponse()
            assert (answer.status, json.loads(answer.read())["label"]) == (200, "positive")
    finally:
        for c in connections:
            c.close()


def test_a_driver_that_fails_to_start_gives_failed_and_the_reason(hosts, model, tmp_path):
    root = tmp_path / "deployments"
    host = hosts(root)
    broken = model(lambda d: (d / "serve.py").write_text("def predict(inputs)\n    return {}\n"))
    host.deploy("sentiment", spec=PYTHON_SPEC, **broken)
    host.wait_statuses("sentiment", ["DEPLOYING", "FAILED"])
    log = host.log("sentiment")
    assert "SyntaxError" in log
    assert "nimbo-python-driver: importing " in log
    assert "nimbo-emulator: the driver ended (exit status 1) before it answered\n" in log
    assert_no_process_under(root, but=(host.proc.pid,))
    assert host.teardown("sentiment") is True
    host.wait_statuses("sentiment", ["DEPLOYING", "FAILED", "INACTIVE"])
    assert os.listdir(root) == []


def test_a_model_that_never_answers_fails_at_the_start_limit(hosts, model, tmp_path):
    root = tmp_path / "deployments"
    host = hosts(root, "--start-limit-ms", "3000")
    # The http driver answers 503 for as long as the model's own server does not listen.
    host.deploy("sentiment", spec=HTTP_SPEC.format(entrypoint="exec sleep 600"), **model())
    host.wait_statuses("sentiment", ["DEPLOYING", "FAILED"])
    host.wait_log("sentiment", "nimbo-emulator: stopped the driver (")
    assert " within 3 s; stopping it\n" in host.log("sentiment")
    assert_no_process_under(root, but=(host.proc.pid,))


@pytest.mark.parametrize("end", ["SIGKILL", "SIGTERM", "end of input"])
def test_no_driver_outlives_its_host(hosts, model, tmp_path, end):
    root = tmp_path / "deployments"
    host = hosts(root)
    source = model()
    host.deploy("sentiment", spec=PYTHON_SPEC, **source)
    host.send(op="deploy", user="alice", name="sentiment", tag="http",
              spec=HTTP_SPEC.format(entrypoint="python3 app.py"), **source)
    host.wait_statuses("sentiment", ["DEPLOYING", "LIVE"])
    host.wait(lambda: any(e.get("model") == "alice/sentiment:http" and e.get("status") == "LIVE"
                          for e in host.events), "the http model LIVE")
    # two drivers and the http model's own server
    assert len(processes_under(root, but=(host.proc.pid,))) >= 3
    if end == "SIGKILL":
        host.proc.kill()
    elif end == "SIGTERM":
        host.proc.send_signal(signal.SIGTERM)
    else:
        host.proc.stdin.close()
    host.proc.wait(timeout=30)
    assert_no_process_under(root, but=(host.proc.pid,))
    if end != "SIGKILL":
        host.reader.join(timeout=10)
        assert host.events[-1] == {"event": "stopped"}
        # No status for the stop: the records keep LIVE, so a restart deploys them again.
        assert sorted(e["status"] for e in host.events if e["event"] == "status") == [
            "DEPLOYING", "DEPLOYING", "LIVE", "LIVE"]
        assert os.listdir(root) == []
