"""Every command against a network and a service that fail: each route that a command calls, on
the REST API's listener (the service, its Git hosting, its storage) and the identity provider's,
answers with a 500 page, garbage, a cut body, a reset connection or not at all (the emulator's
fault switch). The command ends with a clear error and exit status 1, or, where it waits for
ever by design (no answer, a login page nobody completes), an interrupt ends it with status 1;
it never crashes, and the session file and the user's repository are as they were."""
import os
import pty
import re
import select
import signal
import stat
import subprocess
import time
import urllib.error
import urllib.request

import pytest

from conftest import (EMULATOR_HOST, EMULATOR_PORT, NIMBO_BIN, Emulator, git, model_file,
                      nimbo_env, repository_state, start_emulator, stop_emulator, write_session)

# The routes as the fault switch matches them: regular expressions of the whole decoded path.
PING = r"/ping/.*"
LISTING = r"/users/[^/]+/models"
TAGS = r"/users/[^/]+/models/[^/]+"
MODEL = r"/users/[^/]+/models/[^/]+/[^/]*"
LOG = MODEL + "/log"
REPO_URL = "/url/code"
DATA_URL = "/url/data"
GIT_REFS = r"/git/.*/info/refs"
GIT_RECEIVE = r"/git/.*/git-receive-pack"
STORAGE = r"/storage/.*"
TOKEN = "/oauth/token"
USERINFO = "/userinfo"
AUTHORIZE = "/authorize"
PREDICT = r"/model/.*"

KINDS = ["html500", "garbage", "truncated", "reset", "stall"]
ERROR, OK, WAITS = "error", "ok", "waits"
# What each kind makes of a route whose answer the command needs: an error; a stall waits for
# the interrupt.
NEEDED = {"html500": ERROR, "garbage": ERROR, "truncated": ERROR, "reset": ERROR,
          "stall": WAITS}
# A route whose 200 answer the command never reads (the ping, an upload, a stored record):
# garbage is as good as any other body there.
BODY_UNREAD = {**NEEDED, "garbage": OK}
# A deployment or teardown request taken (200) but never carried out: the wait for its status
# goes on until the interrupt, as it would for a slow service.
REQUEST_TAKEN = {**NEEDED, "garbage": WAITS}

# The client registration, the same for the client and the emulator.
CLIENT_ID = "FaultsClient0Registration0000001"
CLIENT_SECRET = "faults_client_secret_" + "f" * 43
LOGIN_ENV = {"NIMBO_AUTH_DOMAIN": "127.0.0.1:8443", "NIMBO_AUTH_CLIENT_ID": CLIENT_ID,
             "NIMBO_AUTH_CLIENT_SECRET": CLIENT_SECRET}
# A browser that follows the login page's automatic approval to the callback, as a person would.
BROWSER = """#!/bin/sh
curl -s -L --cacert "$SSL_CERT_FILE" -o /dev/null "$1" </dev/null >/dev/null 2>&1 &
"""

# (case, command line, listener, route, method, the model's status before, outcomes by kind)
CASES = [
    # A ping answered with garbage is a ping answered 200: the command runs as usual.
    *[(f"{name}:ping", args, "rest", PING, "GET", "INACTIVE", BODY_UNREAD) for name, args in [
        ("ls", ["ls"]), ("deploy", ["deploy", "m:latest"]), ("teardown", ["teardown", "m:latest"]),
        ("logs", ["logs", "m:latest"]), ("init", ["init", "-f", "new.yml"]),
        ("push", ["push", "--detach"])]],
    # (...and serve would serve, predict would predict: what their own tests show.)
    *[(f"{name}:ping", args, "rest", PING, "GET", "INACTIVE",
       {k: v for k, v in BODY_UNREAD.items() if k != "garbage"}) for name, args in [
        ("serve", ["serve"]), ("predict", ["predict", "m:latest", "-d", "{}"])]],
    ("ls:listing", ["ls"], "rest", LISTING, "GET", "INACTIVE", NEEDED),
    ("ls:tags", ["ls", "m"], "rest", TAGS, "GET", "INACTIVE", NEEDED),
    ("logs:log", ["logs", "m:latest"], "rest", LOG, "GET", "LIVE",
     # The log is the model's own output, shown as it comes.
     {**NEEDED, "garbage": OK}),
    ("deploy:request", ["deploy", "m:latest"], "rest", MODEL, "POST", "INACTIVE", REQUEST_TAKEN),
    # A record that is no JSON has no status: the wait goes on, as for any status but LIVE.
    ("deploy:poll", ["deploy", "m:latest"], "rest", MODEL, "GET", "INACTIVE",
     {**NEEDED, "garbage": WAITS}),
    ("teardown:request", ["teardown", "m:latest"], "rest", MODEL, "POST", "LIVE", REQUEST_TAKEN),
    ("teardown:poll", ["teardown", "m:latest"], "rest", MODEL, "GET", "LIVE",
     {**NEEDED, "garbage": WAITS}),
    ("push:tags", ["push"], "rest", TAGS, "GET", "INACTIVE", NEEDED),
    # The first read of the record decides whether to tear down; one without a status does not.
    ("push:record", ["push", "--detach"], "rest", MODEL, "GET", "INACTIVE",
     {**NEEDED, "garbage": WAITS}),
    # The push does not wait for the teardown it asks for.
    ("push:teardown", ["push", "-y", "--detach"], "rest", MODEL, "POST", "LIVE", BODY_UNREAD),
    ("push:repo-url", ["push"], "rest", REPO_URL, "GET", "INACTIVE", NEEDED),
    ("push:git-refs", ["push"], "rest", GIT_REFS, "GET", "INACTIVE", NEEDED),
    ("push:git-receive", ["push"], "rest", GIT_RECEIVE, "POST", "INACTIVE", NEEDED),
    ("push:data-url", ["push"], "rest", DATA_URL, "GET", "INACTIVE", NEEDED),
    ("push:storage", ["push", "--detach"], "rest", STORAGE, "PUT", "INACTIVE", BODY_UNREAD),
    ("push:store-record", ["push", "--detach"], "rest", MODEL, "PUT", "INACTIVE", BODY_UNREAD),
    ("push:deploy", ["push", "--detach"], "rest", MODEL, "POST", "INACTIVE", REQUEST_TAKEN),
    ("push:log", ["push"], "rest", LOG, "GET", "INACTIVE", {**NEEDED, "garbage": OK}),
    # The answer of a prediction is the model's own, shown as it comes.
    ("predict:predict", ["predict", "m:latest", "-d", "{}"], "rest", PREDICT, "POST", "LIVE",
     {**NEEDED, "garbage": OK}),
    ("login-console:token", ["login", "--console"], "identity", TOKEN, "POST", None, NEEDED),
    ("login-console:userinfo", ["login", "--console"], "identity", USERINFO, "GET", None,
     NEEDED),
    # A failed callback leaves the browser flow waiting for the next one, as it does when the
    # user gives up on the page: only an interrupt ends it.
    *[(f"login-browser:{what}", ["login"], "identity", route, method, None,
       dict.fromkeys(KINDS, WAITS))
      for what, route, method in [("authorize", AUTHORIZE, "GET"), ("token", TOKEN, "POST"),
                                  ("userinfo", USERINFO, "GET")]],
]

MATRIX = [pytest.param(args, listener, route, method, status, kind, outcome, id=f"{case}:{kind}")
          for case, args, listener, route, method, status, outcomes in CASES
          for kind, outcome in outcomes.items()]

# What an error says of each fault, in the client's words or those of git and libcurl.
SAID = {
    "html500": re.compile(r"500 Internal Server Error|status 500|error: 500|"
                          r"Unable to connect to \S+$", re.M),
    "garbage": re.compile(r"invalid JSON|Cannot parse JSON|not JSON|not valid|protocol error"),
    # git may read the cut answer before libcurl sees it end: then its parser stops first.
    "truncated": re.compile("transfer closed with 1011 bytes remaining to read|"
                            "protocol error: bad line length"),
    # The reset comes after the first bytes of the answer: git may parse those before libcurl
    # reports the reset (seen on a slow sanitizer build), and then its parser stops first.
    "reset": re.compile("Connection reset by peer|protocol error: bad line length"),
}

# What a terminal must never be handed by the client: control characters other than newline
# and tab. (The log's garbage is the model's output and is left out of the check.)
CONTROLS = re.compile(r"[\x00-\x08\x0b-\x1f\x7f\u0080-\u009f]")


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    """One emulator for the whole matrix (every case clears the faults it arms), with deployments
    that go LIVE at once, and alice's model m."""
    data = tmp_path_factory.mktemp("emulator-data")
    env = {**os.environ, **LOGIN_ENV}
    proc = start_emulator(data, "--delay-ms", "0", "--auto-approve", "alice", env=env)
    emulator = Emulator(proc, f"http://{EMULATOR_HOST}:{EMULATOR_PORT}", data)
    emulator.create_model("m")
    yield emulator
    stop_emulator(proc)


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    """A working tree with a commit, a staged and an unstaged change, its model file and an
    asset."""
    root = tmp_path_factory.mktemp("project")
    git(root, "init", "-q", "-b", "main")
    (root / "serve.py").write_text("def predict(text): return 'v1'\n")
    (root / "nimbo.yml").write_text(model_file())
    git(root, "add", ".")
    git(root, "commit", "-q", "-m", "first")
    (root / "staged.txt").write_text("staged\n")
    git(root, "add", "staged.txt")
    (root / "serve.py").write_text("def predict(text): return 'working tree'\n")
    (root / "weights.bin").write_bytes(bytes(range(256)) * 64)
    return root


class Terminal:
    """nimbo on a pseudo-terminal, for the console login's password prompt."""

    def __init__(self, args, env, cwd):
        self.master, slave = pty.openpty()
        self.proc = subprocess.Popen([NIMBO_BIN, *args], stdin=slave, stdout=slave, stderr=slave,
                                     env=env, cwd=cwd)
        os.close(slave)
        self.out = b""

    def read_until(self, text, timeout=20):
        deadline = time.monotonic() + timeout
        while text.encode() not in self.out:
            ready, _, _ = select.select([self.master], [], [], max(0, deadline - time.monotonic()))
            assert ready, f"no {text!r} in {self.out!r}"
            self.out += os.read(self.master, 4096)

    def output(self):
        try:
            while select.select([self.master], [], [], 0)[0]:
                self.out += os.read(self.master, 4096)
        except OSError:  # the other end is gone
            pass
        return self.out.decode(errors="replace").replace("\r\n", "\n")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        os.close(self.master)


def session_state(home):
    path = home / ".nimbo"
    return path.read_bytes(), stat.S_IMODE(path.stat().st_mode)


def start(args, home, project, env):
    """nimbo running in the project; a console login gets its answers typed on a terminal."""
    if args[:2] == ["login", "--console"]:
        t = Terminal(args, nimbo_env(home, env), project)
        t.read_until("User: ")
        os.write(t.master, b"alice\n")
        t.read_until("Password: ")
        os.write(t.master, b"alice-password\n")
        return t
    t = Terminal.__new__(Terminal)
    t.master = None
    t.proc = subprocess.Popen([NIMBO_BIN, *args], env=nimbo_env(home, env), cwd=project,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT)
    return t


def finish(t, timeout):
    """(exit status, output) once the command has ended."""
    if t.master is None:
        out, _ = t.proc.communicate(timeout=timeout)
        return t.proc.returncode, out.decode(errors="replace")
    rc = t.proc.wait(timeout)
    return rc, t.output()


def until_applied(service, identity, proc, timeout=20):
    """Waits until the armed fault has answered a request (or the command has ended)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and proc.poll() is None:
        if service.faults(identity=identity)[0]["applied"] > 0:
            return
        time.sleep(0.02)
    pytest.fail(f"the fault was never applied; faults {service.faults(identity=identity)}")


def route_is_served(service, route, method, path):
    """Whether the listener carries route: the fault switch answers only routes that exist, for
    requests that they admit."""
    service.arm_fault(route, "html500", method=method, count=1)
    try:
        urllib.request.urlopen(urllib.request.Request(service.url + path, method=method, data=b"",
                                                      headers=service.auth()), timeout=10)
    except (urllib.error.HTTPError, OSError):
        pass
    served = service.faults()[0]["applied"] > 0
    service.clear_faults()
    return served


@pytest.mark.parametrize("args, listener, route, method, status, kind, outcome", MATRIX)
def test_a_failing_route_ends_the_command_cleanly(service, project, home, tmp_path, args,
                                                  listener, route, method, status, kind,
                                                  outcome):
    identity = listener == "identity"
    if route == PREDICT and not route_is_served(service, PREDICT, method, "/model/alice/m/latest"):
        pytest.skip("this emulator has no prediction route")
    for side in (False, True):
        service.clear_faults(identity=side)
    if status:
        service.set_status("m", "latest", status)
    write_session(home)
    env = {**LOGIN_ENV, "SSL_CERT_FILE": service.ca_file}
    if args == ["login"]:
        browser = tmp_path / "browser"
        browser.write_text(BROWSER)
        browser.chmod(0o755)
        env["BROWSER"] = str(browser)
    session_before = session_state(home)
    repository_before = repository_state(project)

    service.arm_fault(route, kind, method=method, identity=identity)
    t = start(args, home, project, env)
    try:
        if outcome == WAITS:
            until_applied(service, identity, t.proc)
            time.sleep(0.2)
            assert t.proc.poll() is None, "it ended instead of waiting"
            t.proc.send_signal(signal.SIGINT)
        rc, out = finish(t, timeout=30)
    finally:
        if t.master is not None:
            t.close()
        elif t.proc.poll() is None:
            t.proc.kill()
            t.proc.wait()
        for side in (False, True):
            service.clear_faults(identity=side)
        (project / "new.yml").unlink(missing_ok=True)

    assert rc == (0 if outcome == OK else 1), out  # never a crash, never a hang
    if outcome == ERROR:
        assert SAID[kind].search(out), out
    # Nothing of what the service sent reaches the terminal as controls, and a body of any size
    # is shown cut. (A log is the model's own output, shown as it comes.)
    if route not in (LOG, PREDICT):
        assert not CONTROLS.search(out), repr(out)
    assert len(out) < 4000, out
    assert session_state(home) == session_before
    assert repository_state(project) == repository_before
