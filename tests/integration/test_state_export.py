"""The emulator's state as an export: written as a run ends (--export-on-exit) or from a stopped
one's directory (`export`), started from with --import, and never harming an earlier export when
it fails."""
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess

import pytest

from test_emulator_exec import assert_nothing_left, installed, run, user_env  # noqa: F401
from test_side_by_side import sentiment_repository

SOURCE_DIR = os.environ.get("NIMBO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))


def assert_private(folder):
    for directory, _, names in os.walk(folder):
        assert os.lstat(directory).st_mode & 0o777 == 0o700, directory
        for name in names:
            path = os.path.join(directory, name)
            assert os.lstat(path).st_mode & 0o777 == 0o600, path


def signed_in_shell(state, command):
    """A user's shell beside the emulator on state: its settings, a browser login, command."""
    return (f'eval "$(nimbo-emulator env --data-dir \'{state}\')" && '
            f'BROWSER={SOURCE_DIR}/scripts/demo-browser nimbo login >/dev/null && {command}')


def test_an_export_made_while_a_push_runs_starts_a_new_emulator_that_works(installed, user_env,
                                                                           tmp_path):
    state, exported, at_exit = tmp_path / "state", tmp_path / "exported", tmp_path / "at-exit"
    for model in ["first", "second"]:
        sentiment_repository(tmp_path / model, model)
    emulator = subprocess.Popen(
        [installed, "--ports", "auto", "--data-dir", str(state), "--user", "alice", "--password",
         "pw", "--auto-approve", "alice", "--model", "first", "--model", "second",
         "--export-on-exit", str(at_exit)],
        env=user_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    push = None
    try:
        env = ["nimbo-emulator", "env", "--ports", "auto", "--data-dir", str(state)]
        assert subprocess.run(env, env=user_env, capture_output=True, timeout=60).returncode == 0
        first = subprocess.run(
            ["bash", "-c", signed_in_shell(state, "nimbo push --detach && nimbo predict -d "
                                                  "'{\"text\": \"a wonderful film\"}' "
                                                  "first:latest")],
            cwd=tmp_path / "first", env=user_env, capture_output=True, text=True, timeout=300)
        assert first.returncode == 0, first.stdout + first.stderr
        # The second push is under way when the emulator is told to stop.
        push = subprocess.Popen(["bash", "-c", signed_in_shell(state, "nimbo push -y")],
                                cwd=tmp_path / "second", env=user_env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        while "> Pushing code..." not in (line := push.stdout.readline()):
            assert line, "the push ended before it pushed"
        # Exported by the running emulator, which alone reads its database.
        rc, out, err = run(installed, user_env, "export", "--data-dir", str(state),
                           str(exported))
        assert (rc, out) == (0, f"nimbo-emulator: exported the state of {state} into "
                                f"{exported}\n"), err
    finally:
        emulator.send_signal(signal.SIGTERM)
        out, err = emulator.communicate(timeout=120)
        if push:
            push.communicate(timeout=120)
    assert emulator.returncode == 0, err
    assert f"nimbo-emulator: exported the state into {at_exit}\n" in out
    for folder in [exported, at_exit]:
        manifest = json.loads((folder / "manifest.json").read_text())
        assert manifest["format"] == 1
        assert_private(folder)
    # Nothing of the exports' making is left beside them.
    assert sorted(os.listdir(tmp_path)) == ["at-exit", "exported", "first", "home", "second",
                                            "state", "tmp"]

    # A fresh emulator from it: its records and log are there, and a new push goes through.
    # The model that was LIVE is deployed again as the emulator starts: the script waits for it.
    script = ("set -e; for i in $(seq 2400); do nimbo ls first --json | grep -q LIVE && break; "
              "sleep 0.1; done; nimbo ls --json; echo; nimbo logs first:latest; "
              "nimbo predict -d '{\"text\": \"a dreadful film\"}' first:latest; echo; "
              "cd ../second && nimbo push --detach -y && "
              "nimbo predict -d '{\"text\": \"a wonderful film\"}' second:latest; echo")
    rc, out, err = run(installed, user_env, "exec", "--ports", "auto", "--import", str(exported),
                       "--user", "alice", "--", "sh", "-c", script, cwd=tmp_path / "first")
    assert rc == 0, out + err
    assert f"nimbo-emulator: imported the state exported into {exported}\n" in err
    listing = json.loads(out.splitlines()[0])
    assert {m["name"] for m in listing} == {"first", "second"}
    assert [m["status"] for m in listing if m["name"] == "first"] == ["LIVE"]
    answers = [json.loads(line) for line in out.splitlines() if line.startswith('{"label"')]
    assert [a["label"] for a in answers] == ["negative", "positive"], out
    assert "Successfully deployed second:latest" in out
    # The log went with the export: the prediction of the first run comes before the restart.
    assert out.index('"POST / HTTP/1.1" 200') < out.index("the emulator started again")
    # The export is read, never changed, by an import.
    assert json.loads((exported / "manifest.json").read_text()) == manifest
    assert_nothing_left(tmp_path)


def tree_digest(folder):
    digest = hashlib.sha256()
    for directory, dirs, names in sorted(os.walk(folder)):
        dirs.sort()
        for name in sorted(names):
            path = os.path.join(directory, name)
            digest.update(os.path.relpath(path, folder).encode())
            with open(path, "rb") as f:
                digest.update(f.read())
    return digest.hexdigest()


def make_state(installed, user_env, state):
    rc, _, err = run(installed, user_env, "exec", "--ports", "auto", "--fake-deployments",
                     "--data-dir", str(state), "--user", "alice", "--model", "m", "--", "true")
    assert rc == 0, err


# On a small disk of its own (a tmpfs in a mount namespace): a first export fits, then the state
# grows beyond what is left and the second export fails.
SMALL_DISK_EXPORT = """set -e
mount -t tmpfs -o size=4m,mode=0700 tmpfs "$DISK"
"$EMULATOR" export --data-dir "$STATE" "$DISK/out"
sha256sum "$DISK/out/emulator.sqlite3"
head -c 6000000 /dev/zero > "$STATE/logs/big"
if "$EMULATOR" export --data-dir "$STATE" "$DISK/out"; then echo "second export: done"; fi
sha256sum "$DISK/out/emulator.sqlite3"
ls -A "$DISK"
rm "$STATE/logs/big"
"$EMULATOR" export --data-dir "$STATE" "$DISK/out"
ls -A "$DISK" "$DISK/out"
"""


def test_a_failed_export_leaves_the_earlier_one_as_it_was(installed, user_env, tmp_path):
    state, disk = tmp_path / "state", tmp_path / "disk"
    make_state(installed, user_env, state)
    disk.mkdir()
    # As an ordinary user, root of a user namespace of its own, which may mount there.
    user = [] if os.getuid() == 0 else ["--user", "--map-root-user"]
    command = ["unshare", *user, "--mount", "sh", "-c", SMALL_DISK_EXPORT]
    p = subprocess.run(command, env=dict(user_env, DISK=str(disk), STATE=str(state),
                                         EMULATOR=installed),
                       capture_output=True, text=True, timeout=120)
    assert p.returncode == 0, p.stdout + p.stderr
    lines = p.stdout.splitlines()
    assert lines[0] == f"nimbo-emulator: exported the state of {state} into {disk}/out"
    assert "second export: done" not in p.stdout
    assert re.search(rf"nimbo-emulator: cannot export the state into {disk}/out: .*no space left "
                     "on device", p.stderr), p.stderr
    # The first export is whole, and nothing of the failed one is left.
    assert lines[1] == lines[2]
    assert lines[3] == "out"
    # Once there is room again, a new export takes the earlier one's place, which goes.
    assert lines[4] == f"nimbo-emulator: exported the state of {state} into {disk}/out"
    assert lines[5:] == [f"{disk}:", "out", "", f"{disk}/out:", "emulator.sqlite3", "git",
                         "logs", "manifest.json", "storage"]


@pytest.mark.parametrize("case", ["not an export", "newer format", "no state",
                                  "replace a folder", "replace a folder, running"])
def test_what_cannot_be_exported_or_imported_is_refused(installed, user_env, tmp_path, case):
    state, out = tmp_path / "state", tmp_path / "out"
    make_state(installed, user_env, state)
    if case == "not an export":
        out.mkdir()
        (out / "emulator.sqlite3").write_text("")
        args = ["exec", "--import", str(out), "--", "true"]
        message = f"cannot import {out}: {out} is not an export of nimbo-emulator (it has no " \
                  "manifest.json of one)"
    elif case == "newer format":
        assert run(installed, user_env, "export", "--data-dir", str(state), str(out))[0] == 0
        manifest = json.loads((out / "manifest.json").read_text())
        (out / "manifest.json").write_text(json.dumps(dict(manifest, format=2)))
        args = ["exec", "--import", str(out), "--", "true"]
        message = f"cannot import {out}: it is an export of format 2, newer than this " \
                  "nimbo-emulator reads (1); import it with the nimbo-emulator that made it"
    elif case == "no state":
        args = ["export", "--data-dir", str(tmp_path / "nothing"), str(out)]
        message = f"cannot export {tmp_path}/nothing: it holds no emulator state (no " \
                  "emulator.sqlite3)"
    else:
        out.mkdir()
        (out / "keep.txt").write_text("mine")
        args = ["export", "--data-dir", str(state), str(out)]
        if case.endswith("running"):  # the running emulator's refusal travels back
            args = ["exec", "--data-dir", str(state), "--", "nimbo-emulator", *args]
        message = f"cannot export the state into {out}: it exists and is not an export of " \
                  "nimbo-emulator, which is all an export replaces"
    rc, _, err = run(installed, user_env, *args)
    assert rc != 0
    assert f"nimbo-emulator: {message}\n" in err
    if case.startswith("replace a folder"):
        assert os.listdir(out) == ["keep.txt"]
    assert not os.path.exists(tmp_path / "nothing")
