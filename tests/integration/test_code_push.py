"""The snapshot commit and the code push through the test driver (tests/tools/code_push_driver)
against the emulator's Git hosting, which runs the real `git http-backend`; the user's repository
is compared byte for byte before and after."""
import json
import os
import re
import resource
import signal
import subprocess
import time

import pytest

from conftest import EMULATOR_TOKEN, http

DRIVER = os.environ.get(
    "NIMBO_CODE_PUSH_DRIVER", os.path.join(os.path.dirname(__file__), "../../build/code_push_driver"))
REMOTE = "nimbo-f683ed0a23"
BEARER = "Bearer " + EMULATOR_TOKEN


def git(cwd, *args, input=None):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(cwd), "LC_ALL": "C",
           "GIT_CONFIG_NOSYSTEM": "1", "GIT_AUTHOR_NAME": "T", "GIT_AUTHOR_EMAIL": "t@example.com",
           "GIT_COMMITTER_NAME": "T", "GIT_COMMITTER_EMAIL": "t@example.com"}
    return subprocess.run(["git", *args], cwd=cwd, env=env, input=input, check=True,
                          capture_output=True, text=True).stdout


def repository_state(root):
    """The bytes of everything a push must leave as it was: index, HEAD, configuration, every
    reference and reflog (objects may be added)."""
    gitdir = root / ".git"
    state = {}
    for name in ["index", "HEAD", "config", "packed-refs", "FETCH_HEAD"]:
        if (gitdir / name).exists():
            state[name] = (gitdir / name).read_bytes()
    for top in ["refs", "logs"]:
        for path in sorted((gitdir / top).rglob("*")):
            state[str(path.relative_to(gitdir))] = None if path.is_dir() else path.read_bytes()
    return state


@pytest.fixture
def work(tmp_path):
    """A working tree with history, an origin remote, a staged and an unstaged change."""
    root = tmp_path / "proj"
    root.mkdir()
    git(root, "init", "-q", "-b", "main")
    (root / "model.py").write_text("print('v1')\n")
    (root / "data").mkdir()
    (root / "data" / "labels.txt").write_text("cat\ndog\n")
    git(root, "add", ".")
    git(root, "commit", "-q", "-m", "first")
    (root / "model.py").write_text("print('v2')\n")
    git(root, "commit", "-q", "-am", "second")
    git(root, "remote", "add", "origin", "https://example.com/user/proj.git")
    (root / "staged.txt").write_text("staged\n")
    git(root, "add", "staged.txt")
    (root / "model.py").write_text("print('working tree')\n")
    return root


class Hosting:
    """The emulator's Git hosting: alice's repository of model m and the control routes."""

    def __init__(self, emulator, data_dir):
        self.emulator = emulator
        self.bare = data_dir / "git" / "alice" / "m.git"
        status, body = http("GET", f"{emulator.url}/url/code?name=m&user=alice")
        assert status == 200
        self.url = json.loads(body)["url"]

    def control(self, route, body=None, method=None):
        status, text = http(method or ("POST" if body is not None else "GET"),
                            f"{self.emulator.url}/_emulator/git/{route}", body)
        assert status == 200, text
        return json.loads(text) if text.startswith(("{", "[")) else text

    def requests(self):
        return self.control("requests")

    def branches(self):
        if not self.bare.exists():
            return {}
        out = git(self.bare, "for-each-ref", "--format=%(refname) %(objectname)", "refs/heads")
        return dict(line.split() for line in out.splitlines())


@pytest.fixture
def hosting(emulator, tmp_path):
    h = Hosting(emulator, tmp_path / "emulator-data")
    yield h
    h.control("stall", {"stall": False})


def drive(root, *args, authorization=BEARER, timeout=60):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(root.parent),
           "NIMBO_PUSH_AUTHORIZATION": authorization}
    return subprocess.run([DRIVER, *args], cwd=root, env=env, capture_output=True, text=True,
                          timeout=timeout)


def start(root, *args):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(root.parent),
           "NIMBO_PUSH_AUTHORIZATION": BEARER}
    return subprocess.Popen([DRIVER, *args], cwd=root, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def test_push_lands_the_snapshot_and_leaves_the_repository_as_it_was(work, hosting):
    before = repository_state(work)
    first = drive(work, "push", hosting.url)
    assert (first.returncode, first.stderr) == (0, "")
    commit = first.stdout.strip()
    assert re.fullmatch(r"[0-9a-f]{40}", commit)
    assert hosting.branches() == {f"refs/heads/{commit}": commit}

    # The service holds the snapshot: working-tree content, the staged file, the whole history.
    show = git(hosting.bare, "cat-file", "commit", commit)
    assert re.search(r"^author nimbo-[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12} "
                     r"<snapshot@nimbo\.example\.com> \d+ [+-]\d{4}$", show, re.M)
    assert show.endswith("\n\nNimbo commit")
    assert git(hosting.bare, "show", f"{commit}:model.py") == "print('working tree')\n"
    assert git(hosting.bare, "show", f"{commit}:staged.txt") == "staged\n"
    assert git(hosting.bare, "rev-list", "--count", commit) == "3\n"
    assert git(work, "rev-parse", f"{commit}^") == git(work, "rev-parse", "HEAD")

    # Every request carried the header; nothing of the user's changed, no tracking reference.
    requests = hosting.requests()
    assert [(r["method"], r["path"]) for r in requests] == [
        ("GET", "/git/alice/m.git/info/refs"), ("POST", "/git/alice/m.git/git-receive-pack")]
    assert all(r["headers"].get("Authorization") == BEARER for r in requests)
    assert repository_state(work) == before
    assert git(work, "remote", "-v") == (
        "origin\thttps://example.com/user/proj.git (fetch)\n"
        "origin\thttps://example.com/user/proj.git (push)\n")

    # A second run: a new commit, a second branch, only the new objects sent.
    second = drive(work, "push", hosting.url)
    assert second.returncode == 0, second.stdout
    assert second.stdout.strip() != commit
    assert len(hosting.branches()) == 2
    assert repository_state(work) == before


@pytest.mark.parametrize("authorization", ["Bearer wrong-token", "alice-token", ""])
def test_refused_token(work, hosting, authorization):
    before = repository_state(work)
    r = drive(work, "push", hosting.url, authorization=authorization)
    assert (r.returncode, r.stdout) == (
        1, "fatal: could not read Username for 'http://127.0.0.1:8080': "
           "terminal prompts disabled\n")
    assert hosting.branches() == {}
    assert repository_state(work) == before


def test_leftover_remote_fails_once_then_is_gone(work, hosting):
    before = repository_state(work)
    git(work, "remote", "add", REMOTE, "http://127.0.0.1:8080/git/alice/old.git")
    r = drive(work, "push", hosting.url)
    assert (r.returncode, r.stdout) == (1, f"remote '{REMOTE}' already exists\n")
    assert hosting.requests() == []
    assert repository_state(work) == before
    again = drive(work, "push", hosting.url)
    assert again.returncode == 0, again.stdout
    assert repository_state(work) == before


def children(pid):
    """The processes whose parent is pid."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
                found.append(int(entry))
    return found


def gone(pid, timeout=5):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.05)
    return False


def test_interrupt_during_a_stalled_push_leaves_nothing_behind(work, hosting):
    before = repository_state(work)
    hosting.control("stall", {"stall": True})
    driver = start(work, "push", hosting.url)
    deadline = time.monotonic() + 30
    while hosting.control("stall")["stalled"] == 0:
        assert time.monotonic() < deadline and driver.poll() is None, driver.communicate()
        time.sleep(0.05)
    # The temporary branch and remote exist while the push hangs.
    assert git(work, "config", "--get", f"remote.{REMOTE}.url") == hosting.url + "\n"
    transfer = children(driver.pid)
    assert len(transfer) == 1

    driver.send_signal(signal.SIGINT)
    out, _ = driver.communicate(timeout=20)
    assert (driver.returncode, out) == (1, "interrupt\n")
    assert repository_state(work) == before
    assert gone(transfer[0]), "git push outlived the interrupt"
    assert hosting.branches() == {}


def test_interrupt_after_the_push_still_ends_with_status_1(work, hosting):
    before = repository_state(work)
    driver = start(work, "push", hosting.url, "--then-wait")
    commit = driver.stdout.readline().strip()
    assert re.fullmatch(r"[0-9a-f]{40}", commit), driver.communicate()
    driver.send_signal(signal.SIGINT)
    out, _ = driver.communicate(timeout=20)
    assert (driver.returncode, out) == (1, "interrupt\n")
    assert repository_state(work) == before
    assert hosting.branches() == {f"refs/heads/{commit}": commit}


def test_a_large_modified_file_is_streamed(work):
    """The snapshot's memory does not grow with a file's size."""
    size = 256 << 20
    (work / "weights.bin").write_text("small\n")
    git(work, "add", "weights.bin")
    with open(work / "weights.bin", "r+b") as f:
        f.truncate(size)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(work.parent)}
    proc = subprocess.Popen([DRIVER, "snapshot"], cwd=work, env=env, stdout=subprocess.PIPE,
                            text=True)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, out
    commit = out.strip()
    assert git(work, "rev-parse", f"{commit}:weights.bin") == git(work, "hash-object",
                                                                   "weights.bin")
    assert usage.ru_maxrss < 64 * 1024, f"peak memory {usage.ru_maxrss} KiB"


def test_ctrl_c_on_a_terminal_during_a_stalled_push(work, hosting):
    """Ctrl-C typed on the terminal reaches the driver's process group only; the interrupt
    watch ends the transfer (in a process group of its own) and tidies up."""
    import pty
    before = repository_state(work)
    hosting.control("stall", {"stall": True})
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(work.parent),
           "NIMBO_PUSH_AUTHORIZATION": BEARER, "TERM": "xterm"}
    pid, terminal = pty.fork()
    if pid == 0:
        os.chdir(work)
        os.execve(DRIVER, [DRIVER, "push", hosting.url], env)
    try:
        deadline = time.monotonic() + 30
        while hosting.control("stall")["stalled"] == 0:
            assert time.monotonic() < deadline, "the push never reached the server"
            time.sleep(0.05)
        transfer = children(pid)
        assert len(transfer) == 1
        os.write(terminal, b"\x03")
        output = b""
        while True:
            try:
                chunk = os.read(terminal, 1024)
            except OSError:  # the terminal is gone with the driver
                break
            if not chunk:
                break
            output += chunk
        _, status = os.waitpid(pid, 0)
    finally:
        os.close(terminal)
    assert os.waitstatus_to_exitcode(status) == 1
    assert output.decode().replace("^C", "") == "interrupt\r\n"
    assert all(gone(p) for p in transfer)
    assert repository_state(work) == before
    assert hosting.branches() == {}
