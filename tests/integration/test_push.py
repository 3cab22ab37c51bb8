"""`nimbo push` end to end: the built binary in a real Git working tree, against the emulator's
REST API, its Git hosting (the real `git http-backend`) and its signed-URL asset storage. The
user's repository is compared byte for byte before and after every push."""
import json
import os
import pty
import re
import resource
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import (NIMBO_BIN, SANITIZED, git, http, model_file, nimbo_env, repository_state,
                      write_session)

LEFTOVER_REMOTE = "nimbo-f683ed0a23"  # the temporary remote of earlier versions
# The records show that a bearer token came, never the token: that it was alice's, the hosting's
# and the routes' own checks tell (they answered).
BEARER = "Bearer ***"
MODEL_PATH = "/users/alice/models/m/latest"
TRY = "\nTry: nimbo push [command options] -f [yaml] [model]:[tag]"
VERSIONING = ('Model versioning is still under development. Only tag "latest" is supported. '
              "\n\nHow would you like your models versioned? Reach out to "
              "support@nimbo.example.com to tell us!")


@pytest.fixture
def project(tmp_path):
    """A working tree with history, an origin remote, a staged and an unstaged change, the model
    file nimbo.yml (committed) and an untracked asset weights.bin."""
    root = tmp_path / "proj"
    root.mkdir()
    git(root, "init", "-q", "-b", "main")
    (root / "serve.py").write_text("def predict(text): return 'v1'\n")
    (root / "nimbo.yml").write_text(model_file())
    git(root, "add", ".")
    git(root, "commit", "-q", "-m", "first")
    (root / "serve.py").write_text("def predict(text): return 'v2'\n")
    git(root, "commit", "-q", "-am", "second")
    git(root, "remote", "add", "origin", "https://example.com/user/proj.git")
    (root / "staged.txt").write_text("staged\n")
    git(root, "add", "staged.txt")
    (root / "serve.py").write_text("def predict(text): return 'working tree'\n")
    (root / "weights.bin").write_bytes(bytes(range(256)) * 400)
    return root


class Hosting:
    """The emulator's Git hosting seen from outside: alice's repository of model m."""

    def __init__(self, emulator, data_dir):
        self.emulator = emulator
        self.bare = data_dir / "git" / "alice" / "m.git"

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


@pytest.fixture
def service(emulator, logged_in):
    """alice is logged in, her model m exists (INACTIVE), a deployment goes LIVE at once, and the
    log answers one line and ends (the real follow is tested once, in the whole road)."""
    emulator.create_model("m")
    emulator.configure(delay_ms=0)
    emulator.answer_next("GET", MODEL_PATH + "/log", "[m] ready\n", content_type="text/plain")
    emulator.clear_requests()
    return emulator


def service_calls(emulator):
    """(method, target) of the REST requests other than the session check's ping."""
    return [(r["method"], r["target"]) for r in emulator.requests()
            if not r["path"].startswith("/ping/")]


def commit_of(out):
    """The commit id of the "> Commit  ID" line."""
    return re.search(r"^> Commit  ([0-9a-f]{40})$", out, re.M).group(1)


def byte_count(n):
    """A byte count as the progress bar shows it."""
    if n < 1024:
        return f"{n} B"
    for unit in ["KiB", "MiB", "GiB"]:
        n /= 1024
        if round(n, 2) < 1024:
            return f"{n:.2f} {unit}"


def bar_line(current, total, clock):
    """One line of the progress bar on a pipe (60 columns less the trailing spaces); clock is
    "ETA ..." or "in ..."."""
    complete = current == total if total else clock.startswith("in")
    percent = 100 if complete else current * 100 // total if total else 0
    shown = byte_count(total)
    cells = 27 - len(shown)
    filled = cells if complete else current * cells // total if total else 0
    drawn = "=" * filled if filled in (0, cells) else "=" * (filled - 1) + ">"
    return (f"{percent:>3}% [{drawn:<{cells}}] {byte_count(current):>11}/{shown} "
            f"{clock}\n")


def bar(total):
    """The progress bar of an upload of total bytes that takes less than a second: the first
    drawing and the final line."""
    return bar_line(0, total, "ETA --" if total else "ETA 0s") + bar_line(total, total, "in 0s")


def road(commit, rest):
    """The whole output of a push of m:latest whose model is not live: rest is what follows the
    line "> Uploading model files..."."""
    return ("Pushing to m:latest\n"
            "> Model m:latest\n\n"
            "> Pushing code...\n"
            f"> Commit  {commit}\n"
            "> Uploading model files...\n" + rest)


LIVE_AT_ONCE = ("> Deploying model m:latest\n"
                "Successfully deployed m:latest\n"
                "> Model is now LIVE! Showing logs...\n"
                "-------------------------------------------\n"
                "[m] ready\n")


# --- The whole road -----------------------------------------------------------------------------

def test_push_takes_the_working_tree_to_a_live_model_and_follows_its_log(
        emulator, logged_in, project, hosting, running):
    (project / "assets" / "a").mkdir(parents=True)
    (project / "assets" / "b.txt").write_text("b\n")
    (project / "assets" / "a" / "c.bin").write_bytes(b"c" * 70000)
    (project / "assets" / "a" / "B.bin").write_bytes(b"")
    (project / "nimbo.yml").write_text(model_file(assets=["weights.bin", "assets"]))
    emulator.create_model("m")
    emulator.append_log("m", "latest", "[m] loading weights\n")
    before = repository_state(project)
    emulator.clear_requests()

    p = running("push", cwd=project)
    head = p.read_until("[m] loading weights")
    emulator.append_log("m", "latest", "[m] serving on :5900\n")  # streamed as it comes
    streamed = p.readline()
    emulator.end_follow("m", "latest")
    rc, tail = p.finish()
    commit = commit_of(head)
    assert (rc, head + streamed + tail) == (0, road(
        commit, bar(102400 + 2 + 70000) +
        "> Deploying model m:latest\n"
        "Waiting model to be LIVE. Currently, it's DEPLOYING\n"
        "Successfully deployed m:latest\n"
        "> Model is now LIVE! Showing logs...\n"
        "-------------------------------------------\n"
        "[m] loading weights\n"
        "[m] serving on :5900\n"))

    # The snapshot landed under a branch named after it: the working tree's content, the staged
    # file, not the untracked assets, on top of the user's history.
    assert hosting.branches() == {f"refs/heads/{commit}": commit}
    assert git(hosting.bare, "ls-tree", "-r", "--name-only", commit) == (
        "nimbo.yml\nserve.py\nstaged.txt\n")
    assert git(hosting.bare, "show", f"{commit}:serve.py") == (
        "def predict(text): return 'working tree'\n")
    assert git(hosting.bare, "rev-parse", f"{commit}^") == git(project, "rev-parse", "HEAD")
    show = git(hosting.bare, "cat-file", "commit", commit)
    assert re.search(r"^author nimbo-[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12} "
                     r"<snapshot@nimbo\.example\.com> \d+ [+-]\d{4}$", show, re.M)
    assert show.endswith("\n\nNimbo commit")
    git_requests = hosting.requests()
    assert [(r["method"], r["path"]) for r in git_requests] == [
        ("GET", "/git/alice/m.git/info/refs"), ("POST", "/git/alice/m.git/git-receive-pack")]
    assert all(r["headers"].get("Authorization") == BEARER for r in git_requests)

    # The assets, file by file in the walk's order, under the commit, through signed URLs.
    order = ["weights.bin", "assets/a/B.bin", "assets/a/c.bin", "assets/b.txt"]
    uploads = emulator.storage_uploads()
    assert [(u["object"], u["size"], u["status"]) for u in uploads] == [
        (f"alice/m/{commit}/{path}", (project / path).stat().st_size, 200) for path in order]
    for u in uploads:
        assert re.fullmatch(r"expires=\d+&signature=[0-9a-f]{64}", u["query"]), u["query"]
        assert u["headers"]["Content-Type"] == "application/octet-stream"
        assert u["headers"]["Transfer-Encoding"] == "chunked"
        assert "Authorization" not in u["headers"]
    for path in order:
        assert emulator.stored_object(f"alice/m/{commit}/{path}") == (project / path).read_bytes()

    # The service saw the road in order, each request with the token (the uploads went without).
    requests = [r for r in emulator.requests() if not r["path"].startswith("/ping/")]
    data_url = "/url/data?cloud=gcloud&name=m&path={}%2F{}&user=alice&verb=PUT"
    assert [(r["method"], r["target"]) for r in requests] == [
        ("GET", "/users/alice/models/m"),
        ("GET", MODEL_PATH),
        ("GET", "/url/code?name=m&user=alice"),
        *[("GET", data_url.format(commit, path.replace("/", "%2F"))) for path in order],
        ("PUT", MODEL_PATH),
        ("POST", MODEL_PATH),
        ("GET", MODEL_PATH), ("GET", MODEL_PATH),  # DEPLOYING, then LIVE 3 s later
        ("GET", MODEL_PATH),
        ("GET", MODEL_PATH + "/log?follow=true"),
        ("GET", MODEL_PATH)]  # the status, read once when the log ended
    assert all(r["headers"].get("Authorization") == BEARER for r in requests)
    assert all("Authorization" not in u["headers"] for u in uploads)
    assert requests[-7]["body"] == json.dumps({"commit": commit, "metadata": "", "spec": (
        "assets:\n- weights.bin\n- assets\nimage: nimbo/python3\ninput_space:\n  text: str\n"
        "main:\n  entrypoint: serve.py::predict\n  type: python\nname: m\noutput_space:\n"
        "  label: str\nresources:\n  cpu: 1\n  memory: 1Gi\nsetup: []\ntag: latest\n"
        'work_path: "."\n')}, separators=(",", ":"))
    assert requests[-6]["body"] == '{"action":"deploy"}'
    record = emulator.model("m")
    assert (record["commit"], record["status"]) == (commit, "LIVE")
    assert "work_path" in record["spec"]

    # Nothing of the user's changed: index, HEAD, configuration, references; no remote left.
    assert repository_state(project) == before
    assert git(project, "remote") == "origin\n"

    # A second push: the model is LIVE, -y tears it down without asking or waiting; a new
    # snapshot goes up under a second branch.
    (project / "serve.py").write_text("def predict(text): return 'v3'\n")
    emulator.configure(delay_ms=0)
    emulator.answer_next("GET", MODEL_PATH + "/log", "[m] ready\n", content_type="text/plain")
    again = running("push", "-y", cwd=project)
    rc, out = again.finish(timeout=30)
    second = commit_of(out)
    assert (rc, out) == (0, "Pushing to m:latest\n"
                            "> Model m:latest\n\n"
                            "> Tearing down model m:latest. This might take a while.\n"
                            "> Pushing code...\n"
                            f"> Commit  {second}\n"
                            "> Uploading model files...\n" + bar(102400 + 2 + 70000) +
                         LIVE_AT_ONCE)
    assert second != commit
    assert hosting.branches() == {f"refs/heads/{commit}": commit, f"refs/heads/{second}": second}
    assert git(hosting.bare, "show", f"{second}:serve.py") == "def predict(text): return 'v3'\n"
    assert git(project, "remote") == "origin\n"
    assert repository_state(project) == before


def test_a_model_that_fails_after_going_live_ends_the_push(emulator, logged_in, project,
                                                          hosting, running):
    emulator.create_model("m")
    emulator.configure(delay_ms=0)
    emulator.append_log("m", "latest", "[m] ready\n")
    p = running("push", cwd=project)
    p.read_until("[m] ready", timeout=30)
    emulator.append_log("m", "latest", "[m] Killed\n")
    emulator.set_status("m", "latest", "FAILED")
    assert p.finish() == (1, "[m] Killed\nModel m:latest failed. See: nimbo logs m:latest\n")


# --- Refusals before the service is asked anything ----------------------------------------------

@pytest.mark.parametrize("args, file, message", [
    (["a:b:c"], model_file(), 'Ill-formatted model id "a:b:c". Should be [model]:[tag].'),
    (["abc"], model_file(), 'Ill-formatted model id "abc". Should be [model]:[tag].'),
    (["team/m:latest"], model_file(), "Ill-formatted model name team/m: shouldn't contain /"),
    (["..:latest"], model_file(), "Ill-formatted model name ..: shouldn't be .."),
    (["m:a/b"], model_file(), "Ill-formatted model tag a/b: shouldn't contain /"),
    # The argument replaces the file's name and tag, even where its own pieces are empty.
    ([":latest"], model_file(), "Model name cannot be empty" + TRY),
    (["m:"], model_file(), "Model tag cannot be empty" + TRY),
    (["m:beta"], model_file(), VERSIONING),
    (["m:Latest"], model_file(), VERSIONING),
    (["m:beta"], model_file(name=None, tag=None), VERSIONING),
    ([], model_file(name=None), "Model name cannot be empty" + TRY),
    ([], model_file(name='""'), "Model name cannot be empty" + TRY),
    ([], model_file(tag=None), "Model tag cannot be empty" + TRY),
    ([], model_file(tag="beta"), VERSIONING),
    ([], model_file(name=".."), "Ill-formatted model name ..: shouldn't be .."),
    ([], model_file(name="team/m"), "Ill-formatted model name team/m: shouldn't contain /"),
    ([], model_file(tag="a/b"), "Ill-formatted model tag a/b: shouldn't contain /"),
    # Wrong kinds in the model file.
    ([], model_file(name="5"),
     '"name" must be a text, not an integer (write it in quotes to make it a text)'),
    ([], model_file(tag="[latest]"), '"tag" must be a text, not a list'),
    ([], model_file(tag="{v: 1}"), '"tag" must be a text, not a mapping'),
    ([], model_file(assets=None) + "assets: weights.bin\n",
     '"assets" must be a list of texts, not a text'),
    ([], model_file(assets=["weights.bin", "3"]),
     '"assets" must be a list of texts; item 2 is an integer '
     "(write it in quotes to make it a text)"),
    ([], model_file(assets=["{a: b}"]), '"assets" must be a list of texts; item 1 is a mapping'),
])
def test_refused_before_any_service_call(nimbo, emulator, logged_in, project, hosting, args,
                                         file, message):
    (project / "nimbo.yml").write_text(file)
    before = repository_state(project)
    r = nimbo("push", *args, cwd=project)
    assert (r.rc, r.out, r.err) == (1, message + "\n", "")
    assert [r["path"] for r in emulator.requests()] == ["/ping/alice"]
    assert hosting.requests() == [] and emulator.storage_uploads() == []
    assert repository_state(project) == before


def test_a_model_the_service_does_not_know(nimbo, emulator, logged_in, project, hosting):
    emulator.create_model("m")
    before = repository_state(project)
    emulator.clear_requests()
    r = nimbo("push", "ghost:latest", cwd=project)
    assert (r.rc, r.out) == (1, "Pushing to ghost:latest\n"
                                "Model ghost does not exist. Please create it first on Nimbo "
                                "website.\nhttp://localhost:3000/new\n")
    assert service_calls(emulator) == [("GET", "/users/alice/models/ghost")]
    assert hosting.requests() == [] and emulator.storage_uploads() == []
    assert repository_state(project) == before


# --- A live model -------------------------------------------------------------------------------

ASK = "Model is live! Teardown it down first? [y/n]\t"
TEARDOWN = "> Tearing down model m:latest. This might take a while.\n"


@pytest.mark.parametrize("args, answers, said", [
    (["-y"], None, TEARDOWN),
    ([], "y\n", ASK + TEARDOWN),
    ([], "maybe\nyes\n", ASK + "Please type yes or no and then press enter:\n" + TEARDOWN),
])
def test_a_live_model_is_torn_down_without_waiting(nimbo, service, project, hosting, args,
                                                   answers, said):
    service.set_status("m", "latest", "LIVE")
    r = nimbo("push", *args, input=answers, cwd=project)
    commit = commit_of(r.out)
    assert (r.rc, r.out) == (0, "Pushing to m:latest\n> Model m:latest\n\n" + said +
                             "> Pushing code...\n"
                             f"> Commit  {commit}\n"
                             "> Uploading model files...\n" + bar(102400) + LIVE_AT_ONCE)
    # The teardown is requested and the push goes on at once, without waiting for INACTIVE.
    assert service_calls(service)[:4] == [
        ("GET", "/users/alice/models/m"), ("GET", MODEL_PATH), ("POST", MODEL_PATH),
        ("GET", "/url/code?name=m&user=alice")]
    assert service.requests()[3]["body"] == '{"action":"teardown"}'
    assert hosting.branches() == {f"refs/heads/{commit}": commit}


@pytest.mark.parametrize("answers, rc, err", [
    ("n\n", 0, ""),
    ("perhaps\nNO\n", 0, ""),
    ("", 1, "unexpected end of input, expected a yes or no answer\n"),
])
def test_a_live_model_left_live(nimbo, service, project, hosting, answers, rc, err):
    service.set_status("m", "latest", "LIVE")
    before = repository_state(project)
    r = nimbo("push", input=answers, cwd=project)
    again = "Please type yes or no and then press enter:\n" if "perhaps" in answers else ""
    assert (r.rc, r.out) == (rc, "Pushing to m:latest\n> Model m:latest\n\n" + ASK + again)
    if err:  # the answer could not be read: a log line on standard error
        assert re.fullmatch(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d " + re.escape(err), r.err)
    else:
        assert r.err == ""
    assert service_calls(service) == [("GET", "/users/alice/models/m"), ("GET", MODEL_PATH)]
    assert hosting.requests() == [] and emulator_untouched(service)
    assert repository_state(project) == before


def test_a_refused_teardown_ends_the_push(nimbo, service, project, hosting):
    service.set_status("m", "latest", "LIVE")
    service.refuse_next("teardown", 503, "try again later")
    r = nimbo("push", "-y", cwd=project)
    assert (r.rc, r.out) == (1, "Pushing to m:latest\n> Model m:latest\n\n" + TEARDOWN +
                             "try again later\n")
    assert service_calls(service) == [("GET", "/users/alice/models/m"), ("GET", MODEL_PATH),
                                      ("POST", MODEL_PATH)]
    assert hosting.requests() == [] and emulator_untouched(service)


def emulator_untouched(emulator):
    """The model is as it was: LIVE, no commit stored, no asset uploaded."""
    record = emulator.model("m")
    return (record["status"], record["commit"], emulator.storage_uploads()) == ("LIVE", "", [])


# --- Assets -------------------------------------------------------------------------------------

@pytest.fixture
def assets(project):
    """Files to name as assets beside weights.bin (102400 bytes): a directory with a
    subdirectory, an empty file, an empty directory, a link to a file, a link to a directory
    and a link whose target is missing; and a model in a subdirectory, serving/."""
    a = project / "assets"
    (a / "a").mkdir(parents=True)
    (a / "a" / "c.bin").write_bytes(b"c" * 3000)
    (a / "a" / "B.bin").write_bytes(b"")
    (a / "b.txt").write_text("b\n")
    (a / "empty-dir").mkdir()
    os.symlink("../weights.bin", a / "to-file")
    (project / "serving").mkdir()
    (project / "serving" / "w.bin").write_bytes(b"w" * 10)
    os.symlink("../serving", a / "to-dir")
    os.symlink("missing", a / "dangling")
    return project


@pytest.mark.parametrize("file, cwd, args, entries, uploaded, warnings, work_path", [
    # A directory: every file below it, depth first, names in byte order; links to directories
    # are not descended, a link whose target is missing is skipped with a warning.
    ("nimbo.yml", ".", [], ["assets"],
     ["assets/a/B.bin", "assets/a/c.bin", "assets/b.txt", "assets/to-file"],
     ["Skipping asset assets/dangling: stat {root}/assets/dangling: no such file or directory"],
     '"."'),
    ("nimbo.yml", ".", [], ["weights.bin", "weights.bin", "assets/b.txt"],
     ["weights.bin", "weights.bin", "assets/b.txt"], [], '"."'),
    ("nimbo.yml", ".", [], ["assets/a/B.bin"], ["assets/a/B.bin"], [], '"."'),
    ("nimbo.yml", ".", [], [], [], [], '"."'),
    # Entries are taken against the current directory, not the model file's.
    ("serving/nimbo.yml", ".", ["-f", "serving/nimbo.yml"], ["serving/w.bin"],
     ["serving/w.bin"], [], "serving"),
    ("serving/nimbo.yml", "serving", [], ["w.bin", "../weights.bin"],
     ["serving/w.bin", "weights.bin"], [], "serving"),
    ("nimbo.yml", "serving", ["-f", "../nimbo.yml"], ["w.bin"], ["serving/w.bin"], [], '"."'),
])
def test_asset_files(nimbo, service, assets, file, cwd, args, entries, uploaded, warnings,
                     work_path):
    (assets / file).write_text(model_file(assets=entries))
    r = nimbo("push", *args, cwd=assets / cwd)
    commit = commit_of(r.out)
    total = sum((assets / path).stat().st_size for path in uploaded)
    said = "".join(w.format(root=assets) + "\n" for w in warnings)
    assert (r.rc, r.out) == (0, road(commit, said + (bar(total) if uploaded else "") +
                                     LIVE_AT_ONCE))
    got = service.storage_uploads()
    assert [(u["object"], u["size"], u["status"]) for u in got] == [
        (f"alice/m/{commit}/{path}", (assets / path).stat().st_size, 200) for path in uploaded]
    for path in uploaded:
        assert service.stored_object(f"alice/m/{commit}/{path}") == (assets / path).read_bytes()
    assert all(u["headers"]["Transfer-Encoding"] == "chunked" for u in got)  # also when empty
    assert f"\nwork_path: {work_path}\n" in service.model("m")["spec"]


@pytest.mark.parametrize("prepare, entries, said", [
    # Asset files that cannot be sent: found while collecting and measuring them.
    (None, ["weights.bin", "missing.bin"], "stat {root}/missing.bin: no such file or directory"),
    (None, ["weights.bin", "../outside.bin"],
     'Asset "../outside.bin" is outside the Git working tree {root}'),
    (None, ["weights.bin", "{root}/../outside.bin"],
     'Asset "{root}/../outside.bin" is outside the Git working tree {root}'),
    ("fifo", ["weights.bin", "pipe"], "Failed to push data: {root}/pipe is not a regular file"),
    ("unreadable", ["weights.bin", "secret.bin"],
     "Failed to push data: open {root}/secret.bin: permission denied"),
    # Links that a cloned repository may hold, leading to the user's own files.
    ("links", ["weights.bin", "sess"],
     'Asset "sess" points to {home}/.nimbo, outside the Git working tree {root}'),
    ("links", ["data"],
     'Asset "data/innocent.bin" points to {home}/.ssh/id_rsa, outside the Git working tree '
     "{root}"),
    ("links", ["git-config"],
     'Asset "git-config" points to {root}/.git/config, outside the Git working tree {root}'),
    # A working tree that cannot be recorded.
    ("fifo in the index", ["weights.bin"],
     "Failed to push code: no equivalent git mode for prw-r--r--"),
])
def test_what_cannot_be_sent_stops_the_push_before_a_live_model_is_torn_down(
        nimbo, service, home, assets, hosting, prepare, entries, said):
    """A typo in the model file, a link out of the working tree or a working tree that cannot be
    recorded is found before anything is torn down or pushed: the live model stays live."""
    (assets.parent / "outside.bin").write_bytes(b"o")
    if prepare == "fifo":
        os.mkfifo(assets / "pipe")
    elif prepare == "unreadable":
        if os.geteuid() == 0:
            pytest.skip("root reads every file")
        (assets / "secret.bin").write_bytes(b"s")
        (assets / "secret.bin").chmod(0)
    elif prepare == "links":
        (home / ".ssh").mkdir()
        (home / ".ssh" / "id_rsa").write_text("-----BEGIN OPENSSH PRIVATE KEY-----\n")
        os.symlink(home / ".nimbo", assets / "sess")
        (assets / "data").mkdir()
        (assets / "data" / "a.bin").write_bytes(b"a")
        os.symlink(home / ".ssh" / "id_rsa", assets / "data" / "innocent.bin")
        os.symlink(".git/config", assets / "git-config")
    elif prepare == "fifo in the index":
        (assets / "serve.py").unlink()
        os.mkfifo(assets / "serve.py", 0o644)
    (assets / "nimbo.yml").write_text(model_file(
        assets=[e.format(root=assets) for e in entries]))
    service.set_status("m", "latest", "LIVE")
    before = repository_state(assets)
    service.clear_requests()
    r = nimbo("push", "-y", cwd=assets)
    real = os.path.realpath
    assert (r.rc, r.out) == (1, "Pushing to m:latest\n> Model m:latest\n\n" + said.format(
        root=assets, home=real(home)) + "\n")
    assert service_calls(service) == [("GET", "/users/alice/models/m"), ("GET", MODEL_PATH)]
    assert service.model("m")["status"] == "LIVE"
    assert hosting.requests() == [] and service.storage_uploads() == []
    assert repository_state(assets) == before


def test_a_bare_repository_stops_the_push_before_a_live_model_is_torn_down(
        nimbo, service, tmp_path, hosting):
    bare = tmp_path / "bare.git"
    git(tmp_path, "init", "-q", "--bare", str(bare))
    (bare / "nimbo.yml").write_text(model_file(assets=[]))
    service.set_status("m", "latest", "LIVE")
    service.clear_requests()
    r = nimbo("push", "-y", cwd=bare)
    assert (r.rc, r.out) == (1, "Pushing to m:latest\n> Model m:latest\n\n"
                                "Failed to push code: worktree not available in a bare "
                                "repository\n")
    assert service.model("m")["status"] == "LIVE"
    assert hosting.requests() == []


@pytest.mark.parametrize("entries, prepare, said, uploads", [
    # The storage refuses the first file: the push stops there.
    (["weights.bin", "assets/b.txt"], "refuse",
     bar_line(0, 102402, "ETA --") + bar_line(102400, 102402, "ETA 0s") +
     "Failed to push data: the storage refused weights.bin with status 403: denied\n",
     [("weights.bin", False)]),
])
def test_a_failing_upload_ends_the_push_after_the_code_push(
        nimbo, service, assets, hosting, entries, prepare, said, uploads):
    if prepare == "refuse":
        service.storage_fail("refuse", status=403, body="denied")
    (assets / "nimbo.yml").write_text(model_file(
        assets=[e.format(root=assets) for e in entries]))
    r = nimbo("push", cwd=assets)
    commit = commit_of(r.out)
    assert (r.rc, r.out) == (1, road(commit, said.format(root=assets, commit=commit)))
    assert hosting.branches() == {f"refs/heads/{commit}": commit}
    assert [(u["object"], u["stored"]) for u in service.storage_uploads()] == [
        (f"alice/m/{commit}/{path}", stored) for path, stored in uploads]
    # Neither the record nor the deployment is asked for.
    assert [c for c in service_calls(service) if c[0] != "GET"] == []
    assert service.model("m")["commit"] == ""


def test_a_dropped_upload_is_sent_again_from_its_first_byte(nimbo, service, assets):
    service.storage_fail("drop", after=1)
    entries = ["assets/b.txt", "weights.bin", "assets/a/c.bin"]
    (assets / "nimbo.yml").write_text(model_file(assets=entries))
    r = nimbo("push", cwd=assets)
    commit = commit_of(r.out)
    # Standard output is as if nothing had happened: the bar ends at the total, not beyond.
    assert (r.rc, r.out) == (0, road(commit, bar(105402) + LIVE_AT_ONCE))
    assert re.fullmatch(re.escape(f"Retrying PUT http://0.0.0.0:8080/storage/alice/m/{commit}/"
                                  "weights.bin in ") + r"\d+ ms \(retry 1 of 3\): "
                        "Empty reply from server\n", r.err), r.err
    assert [(u["object"], u["size"], u["stored"]) for u in service.storage_uploads()] == [
        (f"alice/m/{commit}/assets/b.txt", 2, True),
        (f"alice/m/{commit}/weights.bin", 102400, False),
        (f"alice/m/{commit}/weights.bin", 102400, True),
        (f"alice/m/{commit}/assets/a/c.bin", 3000, True)]
    for path in entries:
        assert service.stored_object(f"alice/m/{commit}/{path}") == (assets / path).read_bytes()


# --- Refusals of the service --------------------------------------------------------------------

@pytest.mark.parametrize("refuse, tail, calls_after_push", [
    # A refused deployment ends the push: no wait for a deployment that was never accepted.
    (lambda e: e.refuse_next("deploy", 409, "quota exceeded"),
     "> Deploying model m:latest\nError: quota exceeded\n",
     [("PUT", MODEL_PATH), ("POST", MODEL_PATH)]),
    (lambda e: e.answer_next("PUT", MODEL_PATH, "read-only", status=403,
                             content_type="text/plain"),
     "Cannot save model:read-only\n", [("PUT", MODEL_PATH)]),
])
def test_a_refused_record_or_deployment_ends_the_push(nimbo, service, project, refuse, tail,
                                                      calls_after_push):
    refuse(service)
    r = nimbo("push", cwd=project)
    commit = commit_of(r.out)
    assert (r.rc, r.out) == (1, road(commit, bar(102400) + tail))
    calls = service_calls(service)
    assert calls[calls.index(("PUT", MODEL_PATH)):] == calls_after_push
    assert service.model("m")["status"] == "INACTIVE"


@pytest.mark.parametrize("failure, said", [
    ("repo URL refused", "Failed to reach remote repo: Cannot parse JSON. busy\n"),
    # The session's token goes over plain http to the service's host alone, or (the service being
    # on this machine) to a loopback address: 192.0.2.1 is neither, even where it is on lo.
    ("repo URL elsewhere", "Failed to reach remote repo: the session's token is sent over plain "
                           "http only to the service's own host (0.0.0.0) or a loopback address, "
                           "not to http://192.0.2.1:9999/evil.git\n"),
    # The Git hosting refuses the token for a repository of another user.
    ("token refused", "> Pushing code...\nFailed to push code: fatal: could not read Username "
                      "for 'http://0.0.0.0:8080': terminal prompts disabled\n"),
])
def test_a_failing_code_push_ends_the_push(nimbo, service, home, project, hosting, failure,
                                           said):
    before = repository_state(project)
    if failure == "repo URL refused":
        service.answer_next("GET", "/url/code", "busy", status=500, content_type="text/plain")
    elif failure == "repo URL elsewhere":
        service.answer_next("GET", "/url/code", json.dumps({"url": "http://192.0.2.1:9999/evil.git"}))
        evil = socket.create_server(("0.0.0.0", 9999))
        evil.setblocking(False)
    elif failure == "token refused":
        service.answer_next("GET", "/url/code",
                            json.dumps({"url": "http://0.0.0.0:8080/git/bob/m.git"}))
    r = nimbo("push", cwd=project)
    assert (r.rc, r.out) == (1, "Pushing to m:latest\n> Model m:latest\n\n" + said)
    if failure == "repo URL elsewhere":
        with pytest.raises(BlockingIOError):  # nothing ever came there
            evil.accept()
        evil.close()
    assert hosting.branches() == {} and service.storage_uploads() == []
    assert [c for c in service_calls(service) if c[0] != "GET"] == []
    assert repository_state(project) == before
    # Nothing is left over: the next push goes through.
    service.configure(ping_status=0)
    write_session(home)
    service.answer_next("GET", MODEL_PATH + "/log", "[m] ready\n", content_type="text/plain")
    assert nimbo("push", cwd=project).rc == 0
    assert len(hosting.branches()) == 1
    assert repository_state(project) == before


def test_a_service_on_this_machine_may_name_its_git_host_by_a_loopback_address(
        nimbo, service, project, hosting):
    # ENV=local reaches the service as 0.0.0.0, which hands out a Git URL on 127.0.0.1: both are
    # this machine, and the token goes there.
    service.answer_next("GET", "/url/code",
                        json.dumps({"url": "http://127.0.0.1:8080/git/alice/m.git"}))
    r = nimbo("push", cwd=project)
    commit = commit_of(r.out)
    assert (r.rc, r.out) == (0, road(commit, bar(102400) + LIVE_AT_ONCE))
    assert hosting.branches() == {f"refs/heads/{commit}": commit}
    assert [r["headers"]["Host"] for r in hosting.requests()] == ["127.0.0.1:8080"] * 2


def test_a_remote_left_by_an_earlier_version_is_removed_and_the_push_goes_on(
        nimbo, service, project, hosting):
    """Earlier versions pushed through a temporary remote in the user's repository; a run killed
    from outside left it behind, and the next push failed on it."""
    for folder in ["refs/remotes", "logs/refs/remotes"]:  # git keeps them once made, even empty
        (project / ".git" / folder).mkdir(parents=True)
    before = repository_state(project)
    git(project, "remote", "add", LEFTOVER_REMOTE, "http://127.0.0.1:8080/git/alice/old.git")
    git(project, "update-ref", f"refs/remotes/{LEFTOVER_REMOTE}/0123", "HEAD")
    r = nimbo("push", cwd=project)
    commit = commit_of(r.out)
    assert (r.rc, r.out) == (0, road(commit, bar(102400) + LIVE_AT_ONCE))
    assert hosting.branches() == {f"refs/heads/{commit}": commit}
    assert repository_state(project) == before
    assert git(project, "remote") == "origin\n"


def test_a_push_outside_a_git_working_tree(nimbo, service, tmp_path):
    (tmp_path / "nimbo.yml").write_text(model_file())
    r = nimbo("push", cwd=tmp_path)
    assert (r.rc, r.out) == (1, "Pushing to m:latest\n"
                                "Nimbo must be used inside a git repository. \n"
                                '"/" is not a git repo. Run `git init` if you need one!\n')
    assert service_calls(service) == [("GET", "/users/alice/models/m")]


# --- Interrupts ---------------------------------------------------------------------------------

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
    """Whether pid has ended (or is a zombie) within timeout seconds."""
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


def wait_for_stalled_push(hosting, proc):
    deadline = time.monotonic() + 30
    while hosting.control("stall")["stalled"] == 0:
        assert time.monotonic() < deadline and proc.poll() is None, "the push never arrived"
        time.sleep(0.05)


def process_group(pgid):
    """The live processes of a process group (zombies left out)."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if fields[0] != "Z" and int(fields[2]) == pgid:
                found.append(int(entry))
    return found


def processes_working_in(directory):
    """The live processes whose working directory is directory: a push's git commands."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/cwd") == str(directory):
                    found.append(int(entry))
            except OSError:
                continue
    return found


def none_left(find, timeout=5):
    """Whether find() comes back empty within timeout seconds (a killed process takes a moment
    to be gone)."""
    deadline = time.monotonic() + timeout
    while find():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


STOP_SIGNALS = [(signal.SIGINT, "interrupt"), (signal.SIGTERM, "terminated"),
                (signal.SIGHUP, "hangup")]


@pytest.mark.parametrize("sig, name", STOP_SIGNALS)
def test_a_stop_signal_during_the_transfer_leaves_nothing_behind(service, project, hosting,
                                                                 running, sig, name):
    before = repository_state(project)
    hosting.control("stall", {"stall": True})
    p = running("push", cwd=project)
    assert p.read_until("> Pushing code...") == ("Pushing to m:latest\n> Model m:latest\n\n"
                                                 "> Pushing code...\n")
    wait_for_stalled_push(hosting, p.proc)
    # Nothing is written into the user's repository while the transfer hangs.
    assert repository_state(project) == before
    transfer = children(p.proc.pid)
    assert len(transfer) == 1
    assert len(process_group(transfer[0])) >= 2  # git push and its HTTP helper
    p.proc.send_signal(sig)
    assert p.finish() == (1, name + "\n")
    assert none_left(lambda: process_group(transfer[0])), "the transfer outlived the push"
    assert repository_state(project) == before
    assert hosting.branches() == {}


@pytest.mark.parametrize("moment", ["upload", "wait for LIVE", "log"])
def test_an_interrupt_after_the_transfer(emulator, logged_in, project, hosting, running, moment):
    emulator.create_model("m")
    emulator.configure(delay_ms=0)
    if moment == "upload":
        emulator.storage_config(bytes_per_s=20000)  # five seconds for weights.bin
        last = "> Uploading model files..."
    elif moment == "wait for LIVE":
        emulator.configure(never_live=True)
        last = "Waiting model to be LIVE. Currently, it's DEPLOYING"
    else:
        emulator.append_log("m", "latest", "[m] booting\n")
        last = "[m] booting"
    before = repository_state(project)
    p = running("push", cwd=project)
    p.read_until(last)
    p.proc.send_signal(signal.SIGINT)
    rc, out = p.finish()
    assert (rc, out.rsplit("\n", 2)[-2:]) == (1, ["interrupt", ""]), out
    assert repository_state(project) == before
    assert git(project, "remote") == "origin\n"
    assert len(hosting.branches()) == 1


def test_ctrl_c_on_a_terminal_during_the_transfer(service, home, project, hosting):
    """Ctrl-C typed on the terminal reaches nimbo's process group only; the interrupt watch ends
    the transfer (in a process group of its own) and tidies up."""
    before = repository_state(project)
    hosting.control("stall", {"stall": True})
    pid, terminal = pty.fork()
    if pid == 0:
        os.chdir(project)
        os.execve(NIMBO_BIN, [NIMBO_BIN, "push"], nimbo_env(home, {"TERM": "xterm"}))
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
            except OSError:  # the terminal is gone with nimbo
                break
            if not chunk:
                break
            output += chunk
        _, status = os.waitpid(pid, 0)
    finally:
        os.close(terminal)
    assert os.waitstatus_to_exitcode(status) == 1
    assert output.decode().replace("^C", "") == ("Pushing to m:latest\r\n> Model m:latest\r\n\r\n"
                                                 "> Pushing code...\r\ninterrupt\r\n")
    assert all(gone(p) for p in transfer)
    assert repository_state(project) == before
    assert hosting.branches() == {}


def handles_stop_signals(pid):
    """Whether nimbo has set up its handling of SIGINT: caught, or blocked for the interrupt
    watch."""
    try:
        with open(f"/proc/{pid}/status") as f:
            status = dict(line.split(":\t", 1) for line in f.read().splitlines() if ":\t" in line)
    except OSError:
        return True  # already gone: nothing more to wait for
    bit = 1 << (signal.SIGINT - 1)
    return bool((int(status["SigCgt"], 16) | int(status["SigBlk"], 16)) & bit)


def test_stop_signals_at_any_moment_leave_nothing_behind(emulator, logged_in, project, hosting,
                                                          running, home):
    """SIGINT, SIGTERM and SIGHUP at fifty moments of a push, from its start to its log: every run
    ends with status 1, leaves no process behind and changes nothing of the user's repository."""
    emulator.create_model("m")
    emulator.configure(delay_ms=0)
    before = repository_state(project)
    # One push undisturbed: how long its road to the log takes on this machine.
    start = time.monotonic()
    first = running("push", cwd=project)
    first.read_until("-------------------------------------------", timeout=30)
    road_time = time.monotonic() - start
    first.proc.send_signal(signal.SIGINT)
    assert first.finish()[0] == 1

    runs = 50
    for i in range(runs):
        sig, name = STOP_SIGNALS[i % len(STOP_SIGNALS)]
        delay = road_time * 1.1 * i / (runs - 1)
        proc = subprocess.Popen([NIMBO_BIN, "push", "-y"], cwd=project, env=nimbo_env(home),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        # From the moment nimbo handles signals at all (no program can before).
        deadline = time.monotonic() + 10
        while not handles_stop_signals(proc.pid) and time.monotonic() < deadline:
            time.sleep(0.001)
        time.sleep(delay)
        proc.send_signal(sig)
        out, _ = proc.communicate(timeout=30)
        said = f"run {i}: {name} after {delay:.3f} s:\n{out.decode()}"
        assert proc.returncode == 1, said
        assert none_left(lambda: processes_working_in(project)), said
        assert repository_state(project) == before, said
        assert git(project, "remote") == "origin\n", said


def test_a_push_killed_outright_leaves_only_objects_and_the_next_push_works(
        nimbo, service, project, hosting, running):
    before = repository_state(project)
    hosting.control("stall", {"stall": True})
    p = running("push", cwd=project)
    wait_for_stalled_push(hosting, p.proc)
    transfer = children(p.proc.pid)
    assert len(transfer) == 1
    p.proc.kill()
    p.proc.wait()
    assert gone(transfer[0]), "git push outlived nimbo"
    hosting.control("stall", {"stall": False})
    assert repository_state(project) == before
    r = nimbo("push", cwd=project)
    assert r.rc == 0, r.out
    assert repository_state(project) == before


def test_two_pushes_from_one_repository_at_once(emulator, logged_in, project, hosting, running):
    """Two models of one repository pushed side by side: neither disturbs the other."""
    for name in ["m", "m2"]:
        emulator.create_model(name)
        emulator.append_log(name, "latest", f"[{name}] ready\n")
    emulator.configure(delay_ms=0)
    (project / "m2.yml").write_text(model_file(name="m2"))
    before = repository_state(project)
    hosting.control("stall", {"stall": True})
    pushes = {"m": running("push", cwd=project), "m2": running("push", "-f", "m2.yml",
                                                              cwd=project)}
    deadline = time.monotonic() + 30
    while hosting.control("stall")["stalled"] < 2:  # both transfers under way at once
        assert time.monotonic() < deadline, "the pushes never both arrived"
        time.sleep(0.05)
    hosting.control("stall", {"stall": False})
    for name, p in pushes.items():
        out = p.read_until(f"[{name}] ready", timeout=30)
        emulator.end_follow(name, "latest")
        rc, _ = p.finish()
        assert rc == 0, out
        commit = commit_of(out)
        bare = hosting.bare.parent / f"{name}.git"
        assert git(bare, "rev-parse", f"refs/heads/{commit}") == commit + "\n"
    assert repository_state(project) == before


# --- What changes under the push ----------------------------------------------------------------

@pytest.mark.parametrize("target", ["/dev/zero", "fifo"])
def test_a_model_file_that_is_no_regular_file_is_refused_at_once(emulator, logged_in, home,
                                                                 project, target):
    (project / "nimbo.yml").unlink()
    if target == "fifo":
        os.mkfifo(project / "fifo")
        target = "fifo"
    os.symlink(target, project / "nimbo.yml")

    def limit_memory():  # should the whole device be read, it ends soon, not with the machine
        if not SANITIZED:  # a sanitizer build maps terabytes of shadow memory at start
            resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))

    r = subprocess.run([NIMBO_BIN, "push"], cwd=project, env=nimbo_env(home), timeout=20,
                       capture_output=True, text=True, preexec_fn=limit_memory)
    assert (r.returncode, r.stdout) == (1, "nimbo.yml is not a regular file\n")
    assert [q["path"] for q in emulator.requests()] == ["/ping/alice"]


def keep_appending(path, stop):
    """Appends to path until stop is set, as a job writing its weights would."""
    with open(path, "ab") as f:
        while not stop.wait(0.01):
            f.write(b"a" * 65536)
            f.flush()


@pytest.mark.parametrize("change", ["appended to for ever", "truncated"])
def test_an_asset_that_changes_during_its_upload_fails_the_push(service, project, running,
                                                                change):
    size = 24 << 20
    big = project / "big.bin"
    big.write_bytes(b"b" * size)
    (project / "nimbo.yml").write_text(model_file(assets=["big.bin"]))
    service.storage_config(bytes_per_s=6 << 20)  # four seconds
    p = running("push", cwd=project)
    commit = commit_of(p.read_until("> Uploading model files...", timeout=30))
    time.sleep(0.2)
    stop = threading.Event()
    writer = threading.Thread(target=keep_appending, args=(big, stop))
    try:
        if change == "truncated":
            os.truncate(big, size * 78 // 100)
        else:
            writer.start()
        rc, out = p.finish(timeout=20)
    finally:
        stop.set()
        if writer.is_alive():
            writer.join()
    now = r"\d+" if change != "truncated" else str(size * 78 // 100)
    assert rc == 1, out
    assert re.search(f"\nFailed to push data: {re.escape(str(big))} changed during the push: it "
                     f"had {size} bytes when the push began and has {now} now\n$", out), out
    # The storage keeps nothing of it (it records the upload once it has read what arrived).
    deadline = time.monotonic() + 10
    while not service.storage_uploads() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert [u["stored"] for u in service.storage_uploads()] == [False]
    assert service.stored_object(f"alice/m/{commit}/big.bin") is None
    assert service.model("m")["commit"] == ""


# --- Memory -------------------------------------------------------------------------------------

def test_a_large_file_is_streamed_to_the_snapshot_and_to_the_storage(emulator, logged_in, project,
                                                                    running):
    """A 96 MiB modified file, also named as an asset: nimbo's peak memory, read while it
    follows the log, stays far below the file's size."""
    size = 96 << 20
    (project / "big.bin").write_text("small\n")
    git(project, "add", "big.bin")
    with open(project / "big.bin", "r+b") as f:
        f.truncate(size)
    (project / "nimbo.yml").write_text(model_file(assets=["big.bin"]))
    emulator.create_model("m")
    emulator.configure(delay_ms=0)
    emulator.append_log("m", "latest", "[m] ready\n")
    p = running("push", cwd=project)
    out = p.read_until("[m] ready", timeout=60)
    with open(f"/proc/{p.proc.pid}/status") as f:
        peak_kib = int(re.search(r"^VmHWM:\s+(\d+) kB$", f.read(), re.M).group(1))
    emulator.end_follow("m", "latest")
    assert p.finish()[0] == 0
    commit = commit_of(out)
    assert git(project, "rev-parse", f"{commit}:big.bin") == git(project, "hash-object",
                                                                   "big.bin")
    [upload] = emulator.storage_uploads()
    assert (upload["size"], upload["status"]) == (size, 200)
    if not SANITIZED:
        assert peak_kib < 64 * 1024, f"peak memory {peak_kib} KiB"
