"""`nimbo push` end to end: the built binary in a real Git working tree, against the emulator's
REST API, its Git hosting (the real `git http-backend`) and its signed-URL asset storage. The
user's repository is compared byte for byte before and after every push."""
import json
import os
import pty
import re
import signal
import time

import pytest

from conftest import (EMULATOR_TOKEN, NIMBO_BIN, git, http, model_file, nimbo_env,
                      repository_state, write_session)

REMOTE = "nimbo-f683ed0a23"  # the push's temporary remote
BEARER = "Bearer " + EMULATOR_TOKEN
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
    return (f"{percent:>3}% [{' ' * (27 - len(shown))}] {byte_count(current):>11}/{shown} "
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
        ("GET", MODEL_PATH + "/log?follow=true")]
    assert all(r["headers"].get("Authorization") == BEARER for r in requests)
    assert requests[-6]["body"] == json.dumps({"commit": commit, "metadata": "", "spec": (
        "assets:\n- weights.bin\n- assets\nimage: nimbo/python3\ninput_space:\n  text: str\n"
        "main:\n  entrypoint: serve.py::predict\n  type: python\nname: m\noutput_space:\n"
        "  label: str\nresources:\n  cpu: 1\n  memory: 1Gi\nsetup: []\ntag: latest\n"
        'work_path: "."\n')}, separators=(",", ":"))
    assert requests[-5]["body"] == '{"action":"deploy"}'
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


@pytest.mark.parametrize("entries, prepare, said, uploads", [
    # Found missing, outside the tree or not a file while collecting: nothing is uploaded.
    (["weights.bin", "missing.bin"], None,
     "stat {root}/missing.bin: no such file or directory\n", []),
    (["weights.bin", "../outside.bin"], None,
     'Asset "../outside.bin" is outside the Git working tree {root}\n', []),
    (["weights.bin", "{root}/../outside.bin"], None,
     'Asset "{root}/../outside.bin" is outside the Git working tree {root}\n', []),
    (["weights.bin", "pipe"], "fifo",
     "Failed to push data: {root}/pipe is not a regular file\n", []),
    # The storage refuses the first file: the push stops there.
    (["weights.bin", "assets/b.txt"], "refuse",
     bar_line(0, 102402, "ETA --") + bar_line(102400, 102402, "ETA 0s") +
     "Failed to push data: the storage refused weights.bin with status 403: denied\n",
     [("weights.bin", False)]),
    # The connection drops during the second of three files.
    (["assets/b.txt", "weights.bin", "assets/a/c.bin"], "drop",
     bar_line(0, 105402, "ETA --") + bar_line(102402, 105402, "ETA 0s") +
     'Failed to push data: Put "http://0.0.0.0:8080/storage/alice/m/{commit}/weights.bin": '
     "Empty reply from server\n",
     [("assets/b.txt", True), ("weights.bin", False)]),
])
def test_a_failing_asset_ends_the_push_after_the_code_push(
        nimbo, service, assets, hosting, entries, prepare, said, uploads):
    (assets.parent / "outside.bin").write_bytes(b"o")
    if prepare == "fifo":
        os.mkfifo(assets / "pipe")
    elif prepare == "refuse":
        service.storage_fail("refuse", status=403, body="denied")
    elif prepare == "drop":
        service.storage_fail("drop", after=1)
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


# --- Refusals of the service --------------------------------------------------------------------

@pytest.mark.parametrize("refuse, tail, calls_after_push", [
    # A refused deployment ends the push: no wait for a deployment that was never accepted.
    (lambda e: e.refuse_next("deploy", 409, "quota exceeded"),
     "> Deploying model m:latest\nError: quota exceeded\nquota exceeded\n",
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
    # The Git hosting refuses the token for a repository of another user.
    ("token refused", "> Pushing code...\nFailed to push code: fatal: could not read Username "
                      "for 'http://0.0.0.0:8080': terminal prompts disabled\n"),
    # A remote left by a push killed from outside: that push fails, and removes it.
    ("remote left over", f"> Pushing code...\nFailed to push code: remote '{REMOTE}' already "
                         "exists\n"),
])
def test_a_failing_code_push_ends_the_push(nimbo, service, home, project, hosting, failure,
                                           said):
    before = repository_state(project)
    if failure == "repo URL refused":
        service.answer_next("GET", "/url/code", "busy", status=503, content_type="text/plain")
    elif failure == "token refused":
        service.answer_next("GET", "/url/code",
                            json.dumps({"url": "http://0.0.0.0:8080/git/bob/m.git"}))
    else:
        git(project, "remote", "add", REMOTE, "http://127.0.0.1:8080/git/alice/old.git")
    r = nimbo("push", cwd=project)
    assert (r.rc, r.out) == (1, "Pushing to m:latest\n> Model m:latest\n\n" + said)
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


def test_an_interrupt_during_the_transfer_leaves_nothing_behind(service, project, hosting,
                                                                running):
    before = repository_state(project)
    hosting.control("stall", {"stall": True})
    p = running("push", cwd=project)
    assert p.read_until("> Pushing code...") == ("Pushing to m:latest\n> Model m:latest\n\n"
                                                 "> Pushing code...\n")
    wait_for_stalled_push(hosting, p.proc)
    # The temporary branch and remote exist while the transfer hangs.
    assert git(project, "config", "--get", f"remote.{REMOTE}.url") == (
        "http://0.0.0.0:8080/git/alice/m.git\n")
    transfer = children(p.proc.pid)
    assert len(transfer) == 1
    p.proc.send_signal(signal.SIGINT)
    assert p.finish() == (1, "interrupt\n")
    assert gone(transfer[0]), "git push outlived the interrupt"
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
    assert peak_kib < 64 * 1024, f"peak memory {peak_kib} KiB"
