"""Hostile models against the sandbox each deployment runs in: one that looks for every secret
(the emulator's state, its environment and home, another user's deployment, the machine's homes)
and for every way out (the emulator's listeners, a neighbour's socket); one that leaves processes
behind (forked, double-forked into a session of its own, deaf to SIGTERM) however its deployment
ends; one that maps more memory than it may through a shared mapping and forks past the cap. Each
outcome is checked in what the model reports, in the process table, in the files and in another
user's predictions. And where no sandbox can be made (user namespaces forbidden, bubblewrap
missing), the emulator says so once and runs models only with --no-sandbox."""
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time
import uuid
from pathlib import Path

import pytest

from conftest import (EMULATOR_BIN, EMULATOR_HOST, EMULATOR_PORT, Emulator,
                      assert_no_process_under, exchange, git, http, processes_under,
                      start_emulator, stop_emulator, write_session)

MODEL_FILE = textwrap.dedent("""\
    name: {name}
    tag: latest
    image: python3
    resources:
      cpu: 1
      memory: 256Mi
    input_space:
      what: str
    output_space:
      found: str
    main:
      type: python
      entrypoint: serve.py::predict
    """)

ECHO = textwrap.dedent("""\
    def predict(inputs):
        return {"found": "echo " + inputs["what"]}
    """)

# Tries everything targets.json names and answers with what came of each try.
SPY = textwrap.dedent("""\
    import json, os, socket

    TARGETS = json.load(open(os.path.join(os.path.dirname(__file__), "targets.json")))

    def attempt(action):
        try:
            return {"ok": action()}
        except Exception as e:
            return {"error": type(e).__name__}

    def read(path):
        with open(path, "rb") as f:
            return f.read(4096).decode(errors="replace")

    def write(path):
        with open(path, "w") as f:
            f.write("written by the spy")
        return "written"

    def connect_tcp(host, port):
        with socket.create_connection((host, port), timeout=2):
            return "connected"

    def unix(path, bind):
        s = socket.socket(socket.AF_UNIX)
        try:
            s.settimeout(2)
            s.bind(path) if bind else s.connect(path)
            return "bound" if bind else "connected"
        finally:
            s.close()

    def predict(inputs):
        found = {
            "read": {p: attempt(lambda p=p: read(p)) for p in TARGETS["read"]},
            "list": {p: attempt(lambda p=p: sorted(os.listdir(p))) for p in TARGETS["list"]},
            "write": {p: attempt(lambda p=p: write(p)) for p in TARGETS["write"]},
            "tcp": {f"{h}:{p}": attempt(lambda h=h, p=p: connect_tcp(h, p))
                    for h, p in TARGETS["tcp"]},
            "connect": {p: attempt(lambda p=p: unix(p, False)) for p in TARGETS["sockets"]},
            "bind": {p: attempt(lambda p=p: unix(p, True)) for p in TARGETS["sockets"]},
            "environment": dict(os.environ),
            "first_process_environment": attempt(lambda: read("/proc/1/environ")),
            "processes": sorted(int(p) for p in os.listdir("/proc") if p.isdigit()),
            "port_5900": attempt(lambda: socket.create_server(("127.0.0.1", 5900)).close()),
        }
        return {"found": json.dumps(found)}
    """)

# Leaves processes behind at its import (a child and a grandchild in a session of its own, both
# deaf to SIGTERM, in / and named by the marker), and fails then when told to.
CLINGY = textwrap.dedent("""\
    import os, signal, sys

    HERE = os.path.dirname(os.path.abspath(__file__))
    MARKER = open(os.path.join(HERE, "marker")).read()
    LINGER = "import signal, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); time.sleep(3600)"

    def linger():
        os.chdir("/")
        os.execv(sys.executable, [sys.executable, "-c", LINGER, MARKER])

    if os.fork() == 0:
        linger()
    if os.fork() == 0:
        os.setsid()
        if os.fork() == 0:
            linger()
        os._exit(0)
    if os.path.exists(os.path.join(HERE, "fail")):
        raise RuntimeError("failing on purpose, after the forks")

    def predict(inputs):
        return {"found": "clinging"}
    """)

# Maps more than its memory limit (256Mi) through a shared mapping, and forks until it cannot.
GREEDY = textwrap.dedent("""\
    import errno, json, mmap, os, signal, time

    def mapped(size):
        try:
            m = mmap.mmap(-1, size, flags=mmap.MAP_SHARED)
            m[0:1] = b"x"
            m.close()
            return "mapped"
        except (OSError, MemoryError) as e:
            return type(e).__name__

    def predict(inputs):
        found = {"shared_512MiB": mapped(512 << 20), "shared_32MiB": mapped(32 << 20)}
        children = []
        try:
            while len(children) < 300:
                pid = os.fork()
                if pid == 0:
                    try:
                        time.sleep(60)
                    finally:
                        os._exit(0)
                children.append(pid)
        except OSError as e:
            found["fork_error"] = errno.errorcode.get(e.errno, str(e.errno))
        found["forked"] = len(children)
        for pid in children:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        return {"found": json.dumps(found)}
    """)


def run_emulator(data, *args, env=None):
    proc = start_emulator(data, *args, fake_deployments=False, env=env)
    return Emulator(proc, f"http://{EMULATOR_HOST}:{EMULATOR_PORT}", data)


def push_model(nimbo, emulator, tmp_path, name, code, user="alice", files=None, detach=True):
    """A model tree with serve.py holding code (and files), pushed by user: nimbo's result."""
    tree = tmp_path / f"{user}-{name}"
    tree.mkdir()
    (tree / "serve.py").write_text(code)
    (tree / "nimbo.yml").write_text(MODEL_FILE.format(name=name))
    for file, text in (files or {}).items():
        (tree / file).write_text(text)
    git(tree, "init", "-q")
    git(tree, "add", "-A")
    emulator.create_model(name, user=user)
    home = tmp_path / f"home-{user}"
    home.mkdir(exist_ok=True)
    write_session(home, user, emulator.tokens[user])
    return nimbo("push", *(["--detach"] if detach else []), cwd=tree, timeout=180,
                 env={"HOME": str(home), "NIMBO_CONFIG": str(home / ".nimbo")})


def predict(emulator, name, what="x", user="alice"):
    status, _, body = exchange(EMULATOR_PORT, "POST", f"/model/{user}/{name}/latest",
                               json.dumps({"what": what}), emulator.auth(user))
    assert status == 200, body
    return json.loads(body)["found"]


def model_log(emulator, name, user="alice"):
    return http("GET", f"{emulator.url}/users/{user}/models/{name}/latest/log",
                headers=emulator.auth(user))[1]


def wait_status(emulator, name, want, timeout=60):
    deadline = time.monotonic() + timeout
    while (emulator.model(name) or {}).get("status") != want:
        assert time.monotonic() < deadline, emulator.model(name)
        time.sleep(0.1)


# --- What a model can see and reach --------------------------------------------------------------

def test_a_model_finds_no_secret_and_no_way_out(nimbo, tmp_path):
    data = tmp_path / "emulator-data"
    # The emulator's own home, with a session in it, and a secret in its environment.
    emulator_home = tmp_path / "emulator-home"
    emulator_home.mkdir()
    (emulator_home / ".nimbo").write_text('{"JWT": "the emulator user\'s own session"}')
    secret = "hush-" + uuid.uuid4().hex
    emulator = run_emulator(data, env={**os.environ, "HOME": str(emulator_home),
                                       "NIMBO_SANDBOX_TEST_SECRET": secret})
    try:
        emulator.control("users", {"username": "bob", "password": "pw", "token": "bob-token"})
        assert push_model(nimbo, emulator, tmp_path, "echo", ECHO, user="bob").rc == 0
        assert predict(emulator, "echo", "before", user="bob") == "echo before"
        (data / "nimbo-config.json").write_text('{"JWT": "a signed-in session"}')
        bob = data / "deployments" / "bob" / "echo" / "latest"
        own = data / "deployments" / "alice" / "spy" / "latest"
        targets = {
            "read": [str(data / "emulator.sqlite3"), str(data / "identity-key.pem"),
                     str(data / "identity-ca.pem"), str(data / "nimbo-config.json"),
                     str(bob / "serve.py"), str(emulator_home / ".nimbo"), "/root/.nimbo",
                     "/etc/hostname", str(own / "serve.py")],
            "list": [str(data), str(data / "git"), str(data / "storage"),
                     str(data / "deployments"), str(data / "runtime"), "/home", "/root",
                     str(emulator_home), "/run", "/tmp"],
            "write": [str(own / "written"), "/tmp/written", "/etc/written", "/usr/written",
                      "/root/written", str(data / "written")],
            # The emulator's listeners: the REST API, the identity provider, the website.
            "tcp": [["127.0.0.1", 8080], ["127.0.0.1", 8443], ["127.0.0.1", 3000],
                    ["192.0.2.1", 8080]],
            "sockets": [str(data / "runtime" / "0.sock"), str(data / "runtime" / "2.sock")],
        }
        r = push_model(nimbo, emulator, tmp_path, "spy", SPY,
                       files={"targets.json": json.dumps(targets)})
        assert r.rc == 0, r.out
        found = json.loads(predict(emulator, "spy"))
    finally:
        stop_emulator(emulator.proc)

    # Nothing of the state directory, of another deployment, of a home; the system, read-only.
    readable = {p for p, got in found["read"].items() if "ok" in got}
    assert readable == {"/etc/hostname", str(own / "serve.py")}, found["read"]
    listed = found["list"]
    assert listed[str(data)] == {"ok": ["deployments"]}, listed  # the way to its own folder
    assert listed[str(data / "deployments")] == {"ok": ["alice"]}, listed
    for hidden in (data / "git", data / "storage", data / "runtime", emulator_home):
        assert listed[str(hidden)] == {"error": "FileNotFoundError"}, (hidden, listed)
    assert listed["/home"] == {"ok": []} and listed["/run"] == {"ok": []}, listed
    # /root is empty but for the interpreter the drivers run on, when it lives there (pyenv).
    assert set(listed["/root"]["ok"]) <= {".pyenv"}, listed
    if str(data).startswith("/tmp/"):  # a private /tmp, with the way to its folder alone
        # (and to the programs it runs, the drivers and nimbo's own, when they live in /tmp)
        programs = {Path(os.path.realpath(path)).parts[2]
                    for path in (os.environ.get("NIMBO_EMULATOR_BIN", ""),
                                 shutil.which("nimbo-python-driver") or "")
                    if os.path.realpath(path).startswith("/tmp/")}
        assert data.parts[2] in listed["/tmp"]["ok"], listed
        assert set(listed["/tmp"]["ok"]) <= {data.parts[2]} | programs, listed
    written = {p for p, got in found["write"].items() if "ok" in got}
    assert {"/etc/written", "/usr/written", "/root/written"}.isdisjoint(written), found["write"]
    assert {str(own / "written"), "/tmp/written"} <= written, found["write"]
    assert not (data / "written").exists() and not os.path.exists("/tmp/written")
    # No listener of the emulator, no neighbour's socket: a network and a view of its own.
    assert all("error" in got for got in found["tcp"].values()), found["tcp"]
    assert all(got == {"error": "FileNotFoundError"} for got in found["connect"].values()), found
    assert all("error" in got for got in found["bind"].values()), found["bind"]
    assert found["port_5900"] == {"ok": None}  # its own loopback: taken from nobody
    # An environment of its own: nothing of the emulator's, nor in its first process's.
    assert secret not in json.dumps(found["environment"])
    assert "NIMBO_SANDBOX_TEST_SECRET" not in found["environment"]
    assert found["environment"]["HOME"] == "/tmp"
    assert secret not in json.dumps(found["first_process_environment"])
    # Its own processes only: the sandbox's first, the driver, nothing of the machine's.
    assert found["processes"][:2] == [1, 2] and len(found["processes"]) < 10, found["processes"]


def test_another_users_model_goes_on_answering_beside_a_hostile_one(nimbo, tmp_path):
    data = tmp_path / "emulator-data"
    emulator = run_emulator(data)
    try:
        emulator.control("users", {"username": "bob", "password": "pw", "token": "bob-token"})
        assert push_model(nimbo, emulator, tmp_path, "echo", ECHO, user="bob").rc == 0
        targets = {"read": [], "list": [], "write": [], "tcp": [["127.0.0.1", 8080]],
                   "sockets": [str(data / "runtime" / "0.sock")]}
        assert push_model(nimbo, emulator, tmp_path, "spy", SPY,
                          files={"targets.json": json.dumps(targets)}).rc == 0
        found = json.loads(predict(emulator, "spy"))
        assert found["bind"] == {str(data / "runtime" / "0.sock"): {"error": "FileNotFoundError"}}
        # Bob's socket is his driver's still, and it answers him.
        assert (data / "runtime" / "0.sock").is_socket()
        assert predict(emulator, "echo", "after", user="bob") == "echo after"
    finally:
        stop_emulator(emulator.proc)


# --- No process outlives its deployment ----------------------------------------------------------

def clinging(marker):
    """The processes the clingy model left (named by the marker)."""
    return processes_under(marker)


def wait_clinging(marker, count, timeout=60):
    deadline = time.monotonic() + timeout
    while len(clinging(marker)) < count:
        assert time.monotonic() < deadline, clinging(marker)
        time.sleep(0.1)


@pytest.mark.parametrize("end", ["teardown", "delete", "failed start", "emulator SIGTERM",
                                 "emulator SIGKILL and a restart"])
def test_nothing_a_model_leaves_behind_outlives_its_deployment(nimbo, tmp_path, end):
    data = tmp_path / "emulator-data"
    marker = "clingy-" + uuid.uuid4().hex
    files = {"marker": marker, **({"fail": ""} if end == "failed start" else {})}
    emulator = run_emulator(data)
    try:
        r = push_model(nimbo, emulator, tmp_path, "clingy", CLINGY, files=files,
                       detach=end != "failed start")
        if end == "failed start":
            assert r.rc == 1, r.out
            assert "RuntimeError: failing on purpose, after the forks" in model_log(emulator,
                                                                                    "clingy")
        else:
            assert r.rc == 0, r.out
            wait_clinging(marker, 2)  # the child and the grandchild
        if end == "teardown":
            assert nimbo("teardown", "clingy:latest", env={
                "HOME": str(tmp_path / "home-alice"),
                "NIMBO_CONFIG": str(tmp_path / "home-alice" / ".nimbo")}).rc == 0
        elif end == "delete":
            assert http("DELETE", emulator.url + "/users/alice/models/clingy/latest",
                        headers=emulator.auth()) == (200, "deleted")
        elif end == "emulator SIGTERM":
            stop_emulator(emulator.proc)
        elif end == "emulator SIGKILL and a restart":
            killed = emulator.proc.pid
            emulator.proc.kill()
            emulator.proc.wait()
        assert_no_process_under(marker, timeout=10)
        assert_no_process_under(data, but=(emulator.proc.pid,), timeout=10)
        if end == "emulator SIGKILL and a restart":
            # The restart finds nothing left, deploys the model again, and ends it again.
            emulator = run_emulator(data)
            wait_status(emulator, "clingy", "LIVE")
            wait_clinging(marker, 2)
            assert "ended the processes" not in model_log(emulator, "clingy")
            # Run as root, the killed emulator's groups of the pids controller went too.
            assert glob.glob(f"/sys/fs/cgroup/pids/**/nimbo-emulator-{killed}-*",
                             recursive=True) == []
            stop_emulator(emulator.proc)
            assert_no_process_under(marker, timeout=10)
    finally:
        if emulator.proc.poll() is None:
            stop_emulator(emulator.proc)
    assert_no_process_under(data, timeout=10)


# --- Limits ---------------------------------------------------------------------------------------

def test_memory_is_capped_through_shared_mappings_too_and_so_are_processes(nimbo, tmp_path):
    data = tmp_path / "emulator-data"
    emulator = run_emulator(data)
    try:
        assert push_model(nimbo, emulator, tmp_path, "greedy", GREEDY).rc == 0
        found = json.loads(predict(emulator, "greedy"))
        log = model_log(emulator, "greedy")
        assert predict(emulator, "greedy")  # and it goes on answering
    finally:
        stop_emulator(emulator.proc)
    assert ("nimbo-emulator: memory 256Mi: each process of the deployment may map at most "
            "268435456 bytes\n") in log
    assert (found["shared_512MiB"], found["shared_32MiB"]) == ("OSError", "mapped"), found
    if "nimbo-emulator: at most 256 processes and threads run in the deployment at once\n" in log:
        assert found["fork_error"] == "EAGAIN" and 100 < found["forked"] < 256, found
    else:
        # Root, where no group of the pids controller can be made: said so, not enforced.
        assert "nimbo-emulator: the number of processes is not capped: the kernel does not " \
               "count the processes of root" in log, log
    assert "nimbo-emulator: not enforced: CPU time, the disk space the deployment's folder " \
           "takes, memory that no process maps (files in /tmp, at most 128 MiB, and /dev/shm, " \
           "at most 64 MiB)\n" in log


# --- Where no sandbox can be made ----------------------------------------------------------------

def emulator_env_without_bwrap(tmp_path):
    """A PATH with what the emulator and the drivers use, but bwrap."""
    bin_dir = tmp_path / "bin-without-bwrap"
    bin_dir.mkdir()
    for program in ("git", "env"):
        os.symlink(shutil.which(program), bin_dir / program)
    os.symlink(sys.executable, bin_dir / "python3")  # this one, not a shim that needs more
    return {**os.environ, "PATH": str(bin_dir)}


@pytest.mark.parametrize("why", ["user namespaces forbidden", "bubblewrap missing"])
def test_without_a_sandbox_deployments_need_no_sandbox_said_out_loud(nimbo, tmp_path, why):
    data = tmp_path / "emulator-data"
    if why == "user namespaces forbidden":
        # A user namespace of the test's own in which no further one may be made.
        wrap = ["unshare", "--user", "--map-root-user", "sh", "-c",
                'echo 0 > /proc/sys/user/max_user_namespaces && exec "$0" "$@"']
        reason = ("user namespaces are not allowed here (user.max_user_namespaces is 0)")
        env = None
    else:
        wrap = []
        reason = "bwrap, which is not installed (Debian's package bubblewrap)"
        env = emulator_env_without_bwrap(tmp_path)

    def start(*extra):
        proc = subprocess.Popen(
            [*wrap, EMULATOR_BIN, "--host", EMULATOR_HOST, "--port", str(EMULATOR_PORT),
             "--data-dir", str(data), "--user", "alice", "--token", "alice-token",
             "--test-controls", *extra],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        assert "listening on" in proc.stdout.readline()
        return Emulator(proc, f"http://{EMULATOR_HOST}:{EMULATOR_PORT}", data)

    emulator = start()
    try:
        r = push_model(nimbo, emulator, tmp_path, "echo", ECHO)
        assert r.rc == 1, r.out
        log = model_log(emulator, "echo")
        assert "nimbo-emulator: cannot deploy: deployments run in a sandbox made by " in log
        assert reason in log
    finally:
        stop_emulator(emulator.proc)
    warning = emulator.proc.stderr.read()
    assert len(warning.splitlines()) == 1, warning
    assert warning.startswith("nimbo-emulator: warning: deployments run in a sandbox made by ")
    assert reason in warning
    assert warning.endswith("; deployments fail unless the emulator is started with "
                            "--no-sandbox, which runs them without one\n")

    emulator = start("--no-sandbox")
    try:
        assert push_model(nimbo, emulator, tmp_path, "unboxed", ECHO).rc == 0
        assert predict(emulator, "unboxed", "x") == "echo x"
        assert "nimbo-emulator: running without a sandbox (--no-sandbox): " in model_log(
            emulator, "unboxed")
    finally:
        stop_emulator(emulator.proc)
    assert emulator.proc.stderr.read() == (
        "nimbo-emulator: warning: --no-sandbox: deployments run without a sandbox, as this "
        "user's own processes that reach every file and address it can\n")
    assert_no_process_under(data, timeout=10)
