"""The models' logs in the emulator, with its real deployments: a model that floods its log
(64 KiB lines as fast as it can) keeps it within the cap on disk, with a line saying how much was
dropped, while other users' requests go on; DELETE frees its room; reading a large log through
the REST route or the model's page keeps the emulator's memory flat; a new deployment starts a
new log; a model that fails after going LIVE ends `nimbo push` and `nimbo logs -f` with an error;
and on a full disk (a small tmpfs in a mount namespace of its own) the log is cut with a line,
teardown and DELETE still work, the emulator starts, and writes it cannot do are refused saying
so."""
import errno
import json
import os
import re
import subprocess
import sys
import time
from http.client import HTTPConnection
from pathlib import Path

import pytest

from conftest import (EMULATOR_HOST, EMULATOR_PORT, SANITIZED, git, http, model_file,
                      stop_emulator, write_session)
from test_deployed_models import emulator_at, predict_http, push, sentiment_tree
from test_website import WEBSITE, signed_in

# The flooding model: its log gets one 64 KiB line after another, as fast as the pipe takes them,
# from the moment the driver loads it; it still answers predictions.
FLOOD_SERVE = '''import sys
import threading

LINE = "flood " + "x" * (65536 - 7) + "\\n"


def flood():
    while True:
        sys.stdout.write(LINE)


threading.Thread(target=flood, daemon=True).start()


def predict(inputs):
    return {"label": "still here"}
'''
FLOOD_LINE = "flood " + "x" * (65536 - 7)
DROPPED = re.compile(r"nimbo-emulator: ([\d.]+) (B|KiB|MiB|GiB) of older log dropped")
CUT = "nimbo-emulator: the disk is full: the log stops here until there is room again\n"
CAP = 8 << 20  # the default --log-limit
RULE = "-------------------------------------------"


def flood_tree(tmp_path):
    tree = tmp_path / "flood"
    tree.mkdir()
    (tree / "serve.py").write_text(FLOOD_SERVE)
    (tree / "nimbo.yml").write_text(model_file(name="flood", assets=None))
    git(tree, "init", "-q")
    git(tree, "add", ".")
    return tree


def push_flood(emulator, nimbo, tmp_path):
    """The flood model LIVE and flooding (a detached push returns once the deployment is asked
    for)."""
    emulator.create_model("flood")
    r = nimbo("push", "--detach", cwd=flood_tree(tmp_path), timeout=180)
    assert r.rc == 0, r.out
    wait_until("the flood is LIVE", lambda: emulator.model("flood")["status"] == "LIVE",
               timeout=180)
    wait_until("the flood floods", lambda: log_text(emulator, "flood") != "", timeout=60)


def log_folder(data, name):
    [folder] = (data / "logs").glob(f"alice~{name}~latest~*")
    return folder


def disk_bytes(folder):
    """What the files of a folder take on disk (allocated blocks)."""
    return sum(p.stat().st_blocks * 512 for p in folder.iterdir())


def open_log(emulator, name, follow=False):
    conn = HTTPConnection(EMULATOR_HOST, EMULATOR_PORT, timeout=30)
    conn.request("GET", f"/users/alice/models/{name}/latest/log?follow={str(follow).lower()}",
                 headers=emulator.auth())
    resp = conn.getresponse()
    assert resp.status == 200
    return conn, resp


def dropped_so_far(emulator, name):
    """The bytes the log says it dropped, from its first line (read alone)."""
    conn, resp = open_log(emulator, name)
    try:
        found = DROPPED.match(resp.read(200).decode(errors="replace"))
    finally:
        conn.close()
    if not found:
        return 0
    units = {"B": 1, "KiB": 1 << 10, "MiB": 1 << 20, "GiB": 1 << 30}
    return float(found.group(1)) * units[found.group(2)]


def log_text(emulator, name):
    status, text = http("GET", f"{emulator.url}/users/alice/models/{name}/latest/log",
                        headers=emulator.auth(), timeout=60)
    assert status == 200
    return text


def predict_flood(emulator):
    conn = HTTPConnection(EMULATOR_HOST, EMULATOR_PORT, timeout=30)
    try:
        conn.request("POST", "/model/alice/flood/latest", '{"text": "hi"}',
                     {**emulator.auth(), "Content-Type": "application/json"})
        r = conn.getresponse()
        return r.status, dict(r.getheaders()), r.read()
    finally:
        conn.close()


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^VmHWM:\s+(\d+) kB$", f.read(), re.M).group(1))


def wait_until(what, condition, timeout=60):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"timed out waiting until {what}"
        time.sleep(0.1)


@pytest.fixture
def deploying_emulator(tmp_path):
    emulator = emulator_at(tmp_path / "emulator-data")
    try:
        yield emulator
    finally:
        stop_emulator(emulator.proc)


# --- A flood ---------------------------------------------------------------------------------

def test_a_flooding_model_keeps_its_log_within_the_cap_and_holds_nobody_up(
        deploying_emulator, nimbo, home, tmp_path):
    emulator, data = deploying_emulator, tmp_path / "emulator-data"
    emulator.control("users", {"username": "bob", "password": "pw", "nickname": "bob",
                               "token": "bob-token"})
    write_session(home)
    push_flood(emulator, nimbo, tmp_path)
    folder = log_folder(data, "flood")
    deadline = time.monotonic() + 120
    while dropped_so_far(emulator, "flood") < 3 * CAP:
        assert time.monotonic() < deadline, "the flood never passed three times the cap"
        # Another user's requests go on meanwhile: a lock the flood held for seconds would let
        # these time out.
        assert http("GET", f"{emulator.url}/ping/bob", headers=emulator.auth("bob"),
                    timeout=2) == (200, "pong")
        assert disk_bytes(folder) <= CAP + 64 * 1024
    assert disk_bytes(folder) <= CAP + 64 * 1024

    # The log starts with the line saying how much went, then whole lines of the flood (where
    # the flood overtook the reader, a line says so again).
    text = log_text(emulator, "flood")
    lines = text.splitlines()
    assert DROPPED.fullmatch(lines[0]), lines[0][:200]
    assert {line for line in lines[1:] if not DROPPED.fullmatch(line)} == {FLOOD_LINE}
    assert len(text) <= CAP + 1024

    # The model still answers, and DELETE takes its log with it.
    status, _, body = predict_flood(emulator)
    assert (status, json.loads(body)) == (200, {"label": "still here"})
    assert http("DELETE", f"{emulator.url}/users/alice/models/flood/latest",
                headers=emulator.auth()) == (200, "deleted")
    assert not folder.exists()
    assert list((data / "logs").iterdir()) == []


@pytest.mark.skipif(SANITIZED, reason="a sanitizer's shadow memory makes peak memory meaningless")
def test_reading_a_large_log_keeps_the_emulators_memory_flat(nimbo, home, tmp_path):
    data = tmp_path / "emulator-data"
    emulator = emulator_at(data, "--log-limit", "256Mi")
    try:
        write_session(home)
        push_flood(emulator, nimbo, tmp_path)
        folder = log_folder(data, "flood")
        wait_until("the log holds 160 MiB", lambda: disk_bytes(folder) >= 160 << 20, 120)
        # The flood stops with its teardown; its log stays, to be read whole.
        assert nimbo("teardown", "flood:latest").rc == 0
        site = signed_in(emulator)
        before = peak_kib(emulator.proc.pid)

        # The whole log through the REST route, taken as it comes and dropped.
        conn, resp = open_log(emulator, "flood")
        read = 0
        while chunk := resp.read(1 << 20):
            read += len(chunk)
        conn.close()
        assert read >= 128 << 20
        # The model's page shows the end, and saying so; an update from the start skips to the
        # end too.
        status, _, page = site.get("/models/flood/latest")
        assert status == 200 and len(page) < 256 * 1024
        assert "… (earlier lines left out: nimbo logs flood:latest shows the whole log)\n" in page
        assert "nimbo-emulator: stopped the driver (exit status 0)\n</pre>" in page
        update = json.loads(site.request("GET", WEBSITE + "/models/flood/latest/updates?after=0")[2])
        assert re.match(r"… \([\d.]+ [KMG]iB of log skipped: nimbo logs flood:latest shows the whole "
                        r"log\)\n", update["log"]), update["log"][:200]
        assert update["log"].endswith("nimbo-emulator: stopped the driver (exit status 0)\n")
        assert len(update["log"]) < 128 * 1024

        grown = peak_kib(emulator.proc.pid) - before
        assert grown < 32 * 1024, f"the emulator's peak memory grew by {grown} KiB"
        assert http("DELETE", f"{emulator.url}/users/alice/models/flood/latest",
                    headers=emulator.auth())[0] == 200
    finally:
        stop_emulator(emulator.proc)


# --- Deployments and their logs --------------------------------------------------------------

def crash_on_die(tree):
    (tree / "serve.py").write_text(
        "import os\n\nfrom model import classify\n\n\n"
        "def predict(inputs):\n"
        "    if inputs[\"text\"] == \"die\":\n"
        "        print(\"dying as asked\", flush=True)\n"
        "        os._exit(3)\n"
        "    label, score = classify(inputs[\"text\"])\n"
        "    return {\"label\": label, \"score\": score}\n")


def test_a_model_that_fails_after_going_live_ends_the_push_and_the_follow(
        deploying_emulator, nimbo, home, tmp_path, running):
    write_session(home)
    deploying_emulator.create_model("sentiment")
    pushing = running("push", cwd=sentiment_tree(tmp_path, crash_on_die))
    pushing.read_until(RULE, timeout=120)
    following = running("logs", "-f", "sentiment:latest")
    following.readline(timeout=30)
    assert predict_http('{"text": "die"}')[0] == 502
    for p in (pushing, following):
        rc, out = p.finish(timeout=30)
        assert rc == 1, out
        assert "dying as asked\n" in out
        assert out.endswith("nimbo-emulator: the driver ended (exit status 3)\n"
                            "Model sentiment:latest failed. See: nimbo logs sentiment:latest\n"), out
    assert deploying_emulator.model("sentiment")["status"] == "FAILED"


def test_a_new_deployment_starts_a_new_log(deploying_emulator, nimbo, home, tmp_path, running):
    write_session(home)
    tree = sentiment_tree(tmp_path)
    assert push(nimbo, deploying_emulator, tree).rc == 0
    assert predict_http()[0] == 200
    first = nimbo("logs", "sentiment:latest").out
    first_commit = re.search(r"deploying commit ([0-9a-f]{40})", first).group(1)
    assert '"POST / HTTP/1.1" 200' in first

    (tree / "serve.py").write_text((tree / "serve.py").read_text() + "# the second deployment\n")
    p = running("push", "-y", cwd=tree)
    p.read_until(RULE, timeout=120)
    shown = ""
    while "nimbo-emulator: deploying commit " not in shown:
        shown += p.readline(timeout=30)
    assert nimbo("teardown", "sentiment:latest").rc == 0
    rc, rest = p.finish(timeout=30)
    assert rc == 0
    # Nothing of the first deployment is replayed: neither its commit nor its prediction.
    for log in (shown + rest, nimbo("logs", "sentiment:latest").out):
        assert first_commit not in log and '"POST / HTTP/1.1"' not in log
        assert "nimbo-emulator: stopped the driver (" in log


# --- A full disk -----------------------------------------------------------------------------

SMALL_DISK = os.environ.get("NIMBO_SMALL_DISK")  # the tmpfs of a test run on a small disk


def run_on_small_disk(tmp_path, test_name, size="40m"):
    """Runs test_name of this file again, in a mount namespace of its own in which a tmpfs of
    `size` is mounted for it (NIMBO_SMALL_DISK names it): as root directly; as an ordinary user
    in a user namespace in which they are root long enough to mount it, and then themselves
    again, as tests/integration/run_isolated does."""
    disk = tmp_path / "small-disk"
    disk.mkdir()
    mount = f'mount -t tmpfs -o size={size},mode=0700 tmpfs "$0" && exec "$@"'
    inner = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", __file__, "-k",
             test_name]
    if os.getuid() == 0:
        command = ["unshare", "--mount", "sh", "-c", mount, str(disk), *inner]
    else:
        command = ["unshare", "--user", "--map-root-user", "--mount", "sh", "-c", mount, str(disk),
                   "unshare", "--user", f"--map-user={os.getuid()}",
                   f"--map-group={os.getgid()}", *inner]
    r = subprocess.run(command, env={**os.environ, "NIMBO_SMALL_DISK": str(disk)},
                       capture_output=True, text=True, timeout=800)
    assert r.returncode == 0 and " passed" in r.stdout, r.stdout + r.stderr


def fill(disk, leave=0):
    """Fills the disk with a file that grows until no byte more fits; then gives `leave` bytes
    back."""
    fd = os.open(disk / "filler", os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    try:
        for block in (1 << 20, 4096, 1):
            try:
                while True:
                    os.write(fd, b"\0" * block)
            except OSError as e:
                assert e.errno == errno.ENOSPC
        if leave:
            os.ftruncate(fd, os.fstat(fd).st_size - leave)
    finally:
        os.close(fd)


def test_on_a_full_disk_the_log_is_cut_teardown_and_delete_work_and_writes_say_so(
        nimbo, home, tmp_path):
    if not SMALL_DISK:
        return run_on_small_disk(tmp_path, "test_on_a_full_disk")
    disk = Path(SMALL_DISK)
    data = disk / "emulator-data"
    emulator = emulator_at(data)
    try:
        write_session(home)
        push_flood(emulator, nimbo, tmp_path)
        fill(disk)
        # The flooding model's log is cut with one line saying so; the model runs on.
        wait_until("the log is cut", lambda: log_text(emulator, "flood").endswith(CUT),
                   timeout=180)
        assert log_text(emulator, "flood").count(CUT) == 1
        assert emulator.model("flood")["status"] == "LIVE"
        assert predict_flood(emulator)[0] == 200
        # A write that needs room is refused, saying why.
        status, body = http("PUT", f"{emulator.url}/users/alice/models/big/latest",
                            {"commit": "", "metadata": "", "spec": "x" * (4 << 20)},
                            headers=emulator.auth())
        assert (status, body.split(" /")[0]) == (507, "disk full: no room to write the "
                                                      "emulator's database"), body

        # Teardown and DELETE go through on the full disk.
        fill(disk)
        r = nimbo("teardown", "flood:latest")
        assert (r.rc, r.out.splitlines()[-1]) == (0, "Successfully torn down flood:latest"), r.out
        fill(disk)
        folder = log_folder(data, "flood")
        assert http("DELETE", f"{emulator.url}/users/alice/models/flood/latest",
                    headers=emulator.auth()) == (200, "deleted")
        assert not folder.exists() and emulator.model("flood") is None

        # The emulator starts on the full folder, and answers.
        stop_emulator(emulator.proc)
        fill(disk)
        emulator = emulator_at(data)
        assert nimbo("ls").rc == 0

        # An asset the storage has no room for: 507, and the push says so.
        fill(disk, leave=512 * 1024)
        emulator.create_model("m")
        tree = tmp_path / "m"
        tree.mkdir()
        (tree / "serve.py").write_text("def predict(inputs):\n    return {}\n")
        (tree / "nimbo.yml").write_text(model_file(name="m"))
        (tree / "weights.bin").write_bytes(os.urandom(4 << 20))
        git(tree, "init", "-q")
        git(tree, "add", "serve.py", "nimbo.yml")
        r = nimbo("push", cwd=tree)
        assert (r.rc, r.out.splitlines()[-1]) == (
            1, "Failed to push data: the storage is full (507) while uploading weights.bin"), r.out
        [upload] = emulator.storage_uploads()
        assert (upload["status"], upload["size"]) == (507, 4 << 20)
    finally:
        stop_emulator(emulator.proc)
