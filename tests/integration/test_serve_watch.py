"""`nimbo serve --watch` through the built binary with the real reference drivers: reloads under a
loop of requests with none failing, a reload that does not start (a syntax error, a broken
model file) leaving the serving driver in place, what the watch leaves out (files Git ignores,
.git/), new folders watched, no process left after Ctrl-C, and nimbo's memory over many
reloads. Every wait is on an event: the serve's own lines, or an answer."""
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import SANITIZED, SOURCE_DIR, assert_no_process_under, processes_under
from test_serve import SYSTEM_PATH, Serving, request  # noqa: F401 (fixtures below use them)

MODEL = ("name: m\n"
         "image: python3\n"
         "input_space:\n  in: str\n"
         "output_space:\n  out: str\n"
         "main:\n  type: python\n  entrypoint: serve.py::predict\n")
PREDICTION = "/model/alice/m/latest"
RELOADED = re.compile(r"^Reloaded in \d+\.\ds: (.*)$", re.M)
FAILED = re.compile(r"^Reload failed \((.*?)\): (.*)\nThe previous driver serves on; the next "
                    r"change is tried again\.$", re.M)
# Generous: a reload starts a Python process, which a loaded machine may take seconds over.
RELOAD_LIMIT = 90


def model_code(version):
    # Each version differs in size too: Python takes its cached bytecode for the source when the
    # size and the second of the last change agree.
    return (f"VERSION = {version}  # {'.' * version}\n"
            "def predict(inputs):\n"
            "    return {'out': f'v{VERSION} ' + inputs['in']}\n")


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "proj"
    root.mkdir()
    subprocess.run(["git", "init", "-q", str(root)], check=True)
    (root / "nimbo.yml").write_text(MODEL)
    (root / "serve.py").write_text(model_code(1))
    return root.resolve()


@pytest.fixture
def watching(home, logged_in, tree):
    """`nimbo serve --watch` in the tree with the drivers installed beside nimbo, serving once
    "Send predictions to" is printed; stopped at the end if still running."""
    env = {"PATH": SYSTEM_PATH, "HOME": str(home), "NIMBO_CONFIG": str(home / ".nimbo"),
           "ENV": "local", "LANG": "C.UTF-8"}
    s = Serving(["--watch"], env, tree)
    try:
        wait_serving(s)
        yield s
    finally:
        s.end_if_running(grace=30)


def predict(text):
    status, _, body = request("POST", PREDICTION, body=f'{{"in": "{text}"}}',
                              headers={"Content-Type": "application/json"})
    return status, body.decode()


def wait_serving(serving):
    """Waits for the first driver's "Send predictions to" line."""
    wait_for_count(serving, re.compile(r"^Send predictions to ", re.M), 1)


def wait_for_count(serving, pattern, count):
    """Waits until the serve has printed `count` lines of `pattern`; returns their matches."""
    deadline = time.monotonic() + RELOAD_LIMIT
    while len(pattern.findall(serving.out())) < count:
        assert serving.proc.poll() is None, f"the serve ended:\n{serving.out()}\n{serving.err()}"
        assert time.monotonic() < deadline, (
            f"no {count} lines of {pattern.pattern!r} in:\n{serving.out()}\n{serving.err()}")
        time.sleep(0.02)
    return pattern.findall(serving.out())


class RequestLoop:
    """Client threads that send predictions until stopped: half keep their connection, half open
    a new one for each request. Every answer that is not a 200 of the model, and every broken
    connection, is a failure."""

    def __init__(self, clients=4, target=PREDICTION, body=None, expect=None):
        self.target = target
        self.body = body
        self.expect = expect
        self.stopping = threading.Event()
        self.failures = []
        self.answers = [0] * clients
        self.threads = [threading.Thread(target=self._run, args=(i, i % 2 == 0), daemon=True)
                        for i in range(clients)]
        for t in self.threads:
            t.start()

    def _run(self, index, keep_alive):
        conn = None
        while not self.stopping.is_set():
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", 8081, timeout=60)
                conn.request("POST", self.target, body=self.body or f'{{"in": "c{index}"}}',
                             headers={"Content-Type": "application/json"})
                r = conn.getresponse()
                body = r.read().decode()
                expect = self.expect or r'\{"out": "v\d+ c%d"\}' % index
                if r.status != 200 or not re.fullmatch(expect, body):
                    self.failures.append((r.status, body))
                self.answers[index] += 1
            except (OSError, http.client.HTTPException) as e:
                self.failures.append(repr(e))
                conn = None
            if not keep_alive and conn is not None:
                conn.close()
                conn = None

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join(timeout=120)


def test_ten_reloads_under_load_drop_no_request_and_leave_no_process(watching, tree):
    loop = RequestLoop()
    good = failed = 0
    try:
        for version in range(2, 12):
            if version == 6:
                # A change that does not start: the new driver ends on the syntax error.
                (tree / "serve.py").write_text("def predict(inputs:\n")
                failed += 1
                [(changed, reason)] = wait_for_count(watching, FAILED, failed)
                assert changed == "serve.py changed"
                assert reason == "the driver nimbo-python-driver ended: exit status 1"
                assert predict("x") == (200, '{"out": "v5 x"}')  # the previous one serves on
                continue
            (tree / "serve.py").write_text(model_code(version))
            good += 1
            lines = wait_for_count(watching, RELOADED, good)
            assert lines[-1] == "serve.py changed"
            assert predict("x") == (200, f'{{"out": "v{version} x"}}')
    finally:
        loop.stop()
    assert loop.failures == []
    assert all(loop.answers), loop.answers
    assert len(RELOADED.findall(watching.out())) == 9
    # The drivers' own output was shown as it came: the syntax error's traceback among it.
    assert "SyntaxError" in watching.err()
    assert watching.stop(signal.SIGINT) == 0
    assert_no_process_under(tree)
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", 5900), timeout=1).close()


def test_ignored_files_and_git_change_nothing_and_new_folders_are_watched(home, logged_in, tree):
    (tree / ".gitignore").write_text("*.log\nbuild/\n")
    (tree / "build").mkdir()
    env = {"PATH": SYSTEM_PATH, "HOME": str(home), "NIMBO_CONFIG": str(home / ".nimbo"),
           "ENV": "local", "LANG": "C.UTF-8"}
    s = Serving(["--watch"], env, tree)
    try:
        wait_serving(s)
        # Git ignores these, or they are the repository itself: none is a change.
        (tree / "debug.log").write_text("x")
        (tree / "build" / "out.txt").write_text("x")
        (tree / "build" / "deeper").mkdir()
        (tree / "build" / "deeper" / "out.txt").write_text("x")
        (tree / ".git" / "scratch").write_text("x")
        subprocess.run(["git", "add", "-A"], cwd=tree, check=True)
        # Noted before the next change, or not at all: that change reloads alone.
        (tree / "serve.py").write_text(model_code(2))
        assert wait_for_count(s, RELOADED, 1) == ["serve.py changed"]
        # A new folder is watched from the moment it appears, its first file with it.
        (tree / "pkg").mkdir()
        (tree / "pkg" / "helper.py").write_text("X = 1\n")
        assert wait_for_count(s, RELOADED, 2)[-1] == "pkg/helper.py changed"
        (tree / "pkg" / "helper.py").write_text("X = 22\n")
        assert wait_for_count(s, RELOADED, 3)[-1] == "pkg/helper.py changed"
        assert predict("y") == (200, '{"out": "v2 y"}')
        assert "Reload failed" not in s.out()
        assert s.stop(signal.SIGINT) == 0
    finally:
        s.end_if_running()
    assert_no_process_under(tree)


def test_a_model_file_that_fails_its_checks_leaves_the_driver_serving(watching, tree):
    (tree / "nimbo.yml").write_text(MODEL.replace("type: python", "type: custom"))
    [(changed, reason)] = wait_for_count(watching, FAILED, 1)
    assert (changed, reason) == ("nimbo.yml changed", "Unknown driver type custom")
    assert predict("z") == (200, '{"out": "v1 z"}')
    # The next good change goes through, and the model file is read again for it.
    (tree / "nimbo.yml").write_text(MODEL.replace("name: m", "name: m2"))
    assert wait_for_count(watching, RELOADED, 1) == ["nimbo.yml changed"]
    status, _, body = request("GET", "/api/users/alice/models/m2/latest")
    assert status == 200 and b'"name":"m2"' in body
    assert watching.stop(signal.SIGTERM) == 0
    assert_no_process_under(tree)


def test_an_http_driver_serves_once_the_model_behind_it_answers(home, logged_in, tree):
    # The http driver listens at once and answers 503 until the model's own server does: the
    # switch waits for the model.
    shutil.copytree(os.path.join(SOURCE_DIR, "examples", "sentiment"), tree, dirs_exist_ok=True)
    env = {"PATH": SYSTEM_PATH, "HOME": str(home), "NIMBO_CONFIG": str(home / ".nimbo"),
           "ENV": "local", "LANG": "C.UTF-8"}
    s = Serving(["-f", "nimbo-http.yml", "--watch"], env, tree)
    try:
        wait_serving(s)
        # The first driver is announced once it listens; the model behind it comes up after.
        deadline = time.monotonic() + RELOAD_LIMIT
        while request("POST", "/model/alice/sentiment/latest", body='{"text": "x"}')[0] != 200:
            assert time.monotonic() < deadline, "the first model never answered"
            time.sleep(0.1)
        loop = RequestLoop(clients=2, target="/model/alice/sentiment/latest",
                           body='{"text": "a great film"}', expect=r'\{"label": "positive".*')
        try:
            with open(tree / "app.py", "a") as f:
                f.write("# edited\n")
            assert wait_for_count(s, RELOADED, 1) == ["app.py changed"]
        finally:
            loop.stop()
        assert loop.failures == [] and all(loop.answers), (loop.failures, loop.answers)
        assert s.stop(signal.SIGINT) == 0
    finally:
        s.end_if_running()
    assert_no_process_under(tree)


def driver_pids(tree, *words):
    """The drivers of the tree whose command line holds each of `words`."""
    found = []
    for line in processes_under(tree):
        pid, command = line.split(": ", 1)
        if "nimbo-python-driver" in command and all(w in command for w in words):
            found.append(int(pid))
    return found


def test_a_stop_during_a_reload_ends_a_new_driver_that_ignores_it(watching, tree, tmp_path):
    # A hostile change: the new driver's import ignores the stop signals and never ends.
    ignoring = tmp_path / "ignoring"  # outside the tree: no change
    (tree / "serve.py").write_text(
        "import signal, time\n"
        "signal.signal(signal.SIGINT, signal.SIG_IGN)\n"
        "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
        f"open({str(ignoring)!r}, 'w').close()\n"
        "time.sleep(3600)\n")
    deadline = time.monotonic() + RELOAD_LIMIT
    while not ignoring.exists():
        assert time.monotonic() < deadline, "the new driver did not start"
        time.sleep(0.05)
    assert predict("s") == (200, '{"out": "v1 s"}')  # the first one serves meanwhile
    watching.proc.send_signal(signal.SIGINT)
    assert watching.finish(timeout=60) == 0
    assert "Reloaded" not in watching.out()
    assert_no_process_under(tree)


def test_the_serve_ends_when_the_serving_driver_ends_by_itself(watching, tree):
    (tree / "serve.py").write_text(model_code(2))
    wait_for_count(watching, RELOADED, 1)
    [serving] = driver_pids(tree, "--port")
    os.kill(serving, signal.SIGKILL)
    assert watching.finish(timeout=60) == 1
    assert watching.out().endswith(
        "The driver nimbo-python-driver ended: killed by signal 9 (SIGKILL)\n")
    assert_no_process_under(tree)


def test_watch_is_refused_with_docker(nimbo, logged_in, tree):
    r = nimbo("serve", "--watch", "--docker", cwd=tree)
    assert r.rc == 1
    assert r.out.endswith("--watch serves on the host only: it cannot be used with --docker\n")
    assert processes_under(tree) == []


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's shadow memory makes RSS meaningless")
def test_memory_stays_flat_over_many_reloads(watching, tree):
    def rss_kib():
        with open(f"/proc/{watching.proc.pid}/status") as f:
            return int(next(line.split()[1] for line in f if line.startswith("VmRSS:")))

    def reload_to(version, count):
        (tree / "serve.py").write_text(model_code(version))
        wait_for_count(watching, RELOADED, count)
        assert predict("m") == (200, f'{{"out": "v{version} m"}}')

    for version in range(2, 7):  # the front's threads and buffers have grown to their size
        reload_to(version, version - 1)
    settled = rss_kib()
    for version in range(7, 47):
        reload_to(version, version - 1)
    assert rss_kib() - settled < 4 * 1024, (settled, rss_kib())
    assert watching.stop(signal.SIGINT) == 0
