"""The asset upload as a person and a CI log see it: nimbo-upload-driver (the asset collection and
PushData, as the push runs them) against the emulator's storage, on a pseudo-terminal and on a
pipe."""
import os
import pty
import re
import select
import subprocess
import time

import pytest

from conftest import EMULATOR_USER

DRIVER = os.environ.get("NIMBO_UPLOAD_DRIVER", os.path.join(
    os.path.dirname(__file__), "../../build/nimbo-upload-driver"))
COMMIT = "3f2a9c0d1e2f3a4b5c6d7e8f9a0b1c2d3e4f5a6b"
ESCAPE = re.compile(r"\x1b\[[0-9;]*m")
# A line of the bar without colours: percentage, 60 columns in all on a terminal.
PLAIN_LINE = re.compile(r"( {0,2}\d{1,3})% \[ +\] +\d+(\.\d\d [KMGT]iB| B)/[\d.]+ [KMGT]?i?B "
                        r"(ETA \S+|in \S+) *")


@pytest.fixture
def tree(tmp_path):
    """A Git working tree with a data directory."""
    t = tmp_path / "tree"
    (t / "data").mkdir(parents=True)
    subprocess.run(["git", "init", "-q", str(t)], check=True)
    return t


def driver_env(extra=None):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
    env.update(extra or {})
    return {k: v for k, v in env.items() if v is not None}


def driver_args(emulator, *entries):
    return [DRIVER, emulator.url, EMULATOR_USER, "mnist", COMMIT, *entries]


def run_on_terminal(args, env, cwd, timeout=60):
    """Runs args on a pseudo-terminal; returns (exit status, everything it wrote)."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(args, stdin=slave, stdout=slave, stderr=slave, env=env, cwd=cwd)
    os.close(slave)
    out = b""
    deadline = time.monotonic() + timeout
    try:
        while True:
            ready, _, _ = select.select([master], [], [], max(0, deadline - time.monotonic()))
            if not ready:
                raise AssertionError(f"no end of output: {out!r}")
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: the terminal's other end is closed
                break
            if not chunk:
                break
            out += chunk
        return proc.wait(timeout), out.decode()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)


def frames(output):
    """The bar's drawings on a terminal: the text between carriage returns, line breaks left
    out."""
    return [f.replace("\n", "") for f in output.split("\r") if f.strip("\n")]


def test_off_a_terminal_the_bar_writes_plain_lines(emulator, tree):
    (tree / "data/small.bin").write_bytes(b"s" * 1000)
    (tree / "weights.bin").write_bytes(b"w" * 2000)
    p = subprocess.run(driver_args(emulator, "data", "weights.bin"), cwd=tree, env=driver_env(),
                       capture_output=True, text=True, timeout=60)
    assert (p.returncode, p.stderr) == (0, "")
    lines = p.stdout.split("\n")
    assert lines[0] == "> Uploading model files..."
    assert lines[-2:] == ["100% [                   ]    2.93 KiB/2.93 KiB in 0s", ""]
    for line in lines[1:-1]:
        assert PLAIN_LINE.fullmatch(line) and not line.endswith(" "), repr(line)
    assert emulator.stored_object(f"alice/mnist/{COMMIT}/data/small.bin") == b"s" * 1000
    assert emulator.stored_object(f"alice/mnist/{COMMIT}/weights.bin") == b"w" * 2000


def test_off_a_terminal_at_most_one_line_a_second_and_the_final_line(emulator, tree):
    emulator.storage_config(bytes_per_s=1 << 20)
    (tree / "big.bin").write_bytes(b"b" * (3 << 20))  # about three seconds
    proc = subprocess.Popen(driver_args(emulator, "big.bin"), cwd=tree, env=driver_env(),
                            stdout=subprocess.PIPE, text=True)
    arrivals = [(time.monotonic(), line.rstrip("\n")) for line in proc.stdout]
    assert proc.wait(30) == 0
    bar = arrivals[1:]
    assert bar[-1][1] == "100% [                   ]    3.00 MiB/3.00 MiB in 3s"
    assert 3 <= len(bar) <= 5, bar
    # The lines before the final one come a second apart (less a little for the pipe).
    gaps = [later[0] - earlier[0] for earlier, later in zip(bar, bar[1:-1])]
    assert all(gap >= 0.9 for gap in gaps), gaps
    percentages = [int(line.split("%")[0]) for _, line in bar]
    assert percentages == sorted(percentages)


def test_on_a_terminal_the_bar_is_redrawn_in_place_in_colour(emulator, tree):
    # Beyond what the loopback's socket buffers take in at once, about a second and a half.
    emulator.storage_config(bytes_per_s=8 << 20)
    (tree / "w.bin").write_bytes(b"w" * (12 << 20))
    rc, out = run_on_terminal(driver_args(emulator, "w.bin"),
                              driver_env({"TERM": "xterm-256color"}), tree)
    assert rc == 0
    assert out.startswith("> Uploading model files...\r\n")
    drawn = frames(out[len("> Uploading model files...\r\n"):])
    assert len(drawn) >= 3, drawn  # several redraws of the one line
    for frame in drawn:
        assert len(ESCAPE.sub("", frame)) == 60, repr(frame)
        assert frame.count("\x1b[32m[") == 1 and frame.count("\x1b[32m]") == 1, repr(frame)
    # While it grows, the leading filled cell is bright green and the rest of the cells black.
    assert any("\x1b[42m" in f and "\x1b[102m \x1b[40m" in f for f in drawn), drawn
    assert re.fullmatch(re.escape("100% \x1b[32m[\x1b[42m" + " " * 18 + "\x1b[0m\x1b[32m]\x1b[0m" +
                                  "   12.00 MiB/12.00 MiB in ") + r"[12]s {7}", drawn[-1])
    assert out.endswith("\r\n")  # the final line is ended
    percentages = [int(ESCAPE.sub("", f).split("%")[0]) for f in drawn]
    assert percentages == sorted(percentages) and len(set(drawn)) == len(drawn)


@pytest.mark.parametrize("term, no_color, colours", [
    ("xterm-256color", None, True),
    ("dumb", None, False),
    ("xterm-256color", "1", False),
    ("xterm-256color", "", True),  # set but empty counts as unset
    (None, None, True),
])
def test_colours_only_on_a_terminal_that_wants_them(emulator, tree, term, no_color, colours):
    (tree / "w.bin").write_bytes(b"w" * 3000)
    rc, out = run_on_terminal(driver_args(emulator, "w.bin"),
                              driver_env({"TERM": term, "NO_COLOR": no_color}), tree)
    assert rc == 0
    assert ("\x1b[" in out) == colours, repr(out)
    final = ESCAPE.sub("", frames(out)[-1])
    assert final == "100% [                   ]    2.93 KiB/2.93 KiB in 0s       "


def test_a_failed_upload_ends_the_bar_line_before_the_error(emulator, tree):
    emulator.storage_fail("refuse", status=403, body="denied")
    (tree / "data/a.bin").write_bytes(b"a" * 3000)
    os.symlink("missing", tree / "data/dangling")
    rc, out = run_on_terminal(driver_args(emulator, "data"), driver_env({"TERM": "dumb"}), tree)
    assert rc == 1
    assert out.startswith("> Uploading model files...\r\n"
                          f"Skipping asset data/dangling: stat {tree}/data/dangling: "
                          "no such file or directory\r\n")
    assert out.endswith("\r\nFailed to push data: the storage refused data/a.bin with status 403: "
                        "denied\r\n")
    assert PLAIN_LINE.fullmatch(frames(out)[-2]), frames(out)


def test_an_entry_outside_the_tree_is_refused_before_any_upload(emulator, tree):
    (tree.parent / "outside.bin").write_bytes(b"o")
    (tree / "w.bin").write_bytes(b"w")
    p = subprocess.run(driver_args(emulator, "w.bin", "../outside.bin"), cwd=tree,
                       env=driver_env(), capture_output=True, text=True, timeout=60)
    assert (p.returncode, p.stdout) == (
        1, f'> Uploading model files...\nAsset "../outside.bin" is outside the Git working tree '
           f"{tree}\n")
    assert emulator.storage_uploads() == []
