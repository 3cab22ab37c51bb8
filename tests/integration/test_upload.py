"""The asset upload of `nimbo push` as a person and a CI log see it: the progress bar on a
pseudo-terminal and on a pipe, against the emulator's storage."""
import os
import pty
import re
import select
import signal
import subprocess
import time

import pytest

from conftest import NIMBO_BIN, SANITIZED, git, model_file, nimbo_env, run_on_terminal

ESCAPE = re.compile(r"\x1b\[[0-9;]*m")
# A line of the bar without colours: percentage, the filled cells drawn "=" with a leading ">",
# 60 columns in all on a terminal.
PLAIN_LINE = re.compile(r"( {0,2}\d{1,3})% \[(=*>?) *\] +\d+(\.\d\d [KMGT]iB| B)/[\d.]+ "
                        r"[KMGT]?i?B (ETA \S+|in \S+) *")
BEFORE_THE_BAR = re.compile(r"Pushing to m:latest\n> Model m:latest\n\n> Pushing code...\n"
                            r"> Commit  [0-9a-f]{40}\n> Uploading model files...\n")
AFTER_THE_BAR = ("> Deploying model m:latest\n"
                 "Successfully deployed m:latest\n"
                 "> Model is now LIVE! Showing logs...\n"
                 "-------------------------------------------\n")


@pytest.fixture
def tree(tmp_path, emulator, logged_in):
    """A Git working tree with a data directory, whose model m exists; a deployment goes LIVE at
    once and the log is empty."""
    t = tmp_path / "tree"
    (t / "data").mkdir(parents=True)
    git(t, "init", "-q")
    emulator.create_model("m")
    emulator.configure(delay_ms=0)
    emulator.answer_next("GET", "/users/alice/models/m/latest/log", "", content_type="text/plain")
    return t


def push_with_assets(tree, *entries):
    (tree / "nimbo.yml").write_text(model_file(assets=entries))
    return [NIMBO_BIN, "push"]


def bar_part(output):
    """What the push wrote between "> Uploading model files..." and the deployment."""
    start = BEFORE_THE_BAR.match(output)
    assert start, output
    end = output.find("> Deploying model")
    assert end >= 0 and output[end:] == AFTER_THE_BAR, output
    return output[start.end():end]


def frames(part):
    """The bar's drawings on a terminal: the text between carriage returns, line breaks left
    out."""
    return [f.replace("\n", "") for f in part.split("\r") if f.strip("\n")]


def test_off_a_terminal_at_most_one_line_a_second_and_the_final_line(emulator, tree, home):
    emulator.storage_config(bytes_per_s=1 << 20)
    (tree / "big.bin").write_bytes(b"b" * (3 << 20))  # about three seconds
    proc = subprocess.Popen(push_with_assets(tree, "big.bin"), cwd=tree, env=nimbo_env(home),
                            stdout=subprocess.PIPE, text=True)
    arrivals = [(time.monotonic(), line.rstrip("\n")) for line in proc.stdout]
    assert proc.wait(30) == 0
    lines = [line for _, line in arrivals]
    first = lines.index("> Uploading model files...") + 1
    last = lines.index("> Deploying model m:latest")
    bar = arrivals[first:last]
    assert bar[-1][1] == "100% [===================]    3.00 MiB/3.00 MiB in 3s"
    assert 3 <= len(bar) <= 5, bar
    for _, line in bar:
        assert PLAIN_LINE.fullmatch(line) and not line.endswith(" "), repr(line)
    # The lines before the final one come a second apart (less a little for the pipe).
    gaps = [later[0] - earlier[0] for earlier, later in zip(bar, bar[1:-1])]
    assert all(gap >= 0.9 for gap in gaps), gaps
    percentages = [int(line.split("%")[0]) for _, line in bar]
    assert percentages == sorted(percentages)
    # The cells show the progress without colours too: more filled cells as the bar grows.
    filled = [len(PLAIN_LINE.fullmatch(line).group(2)) for _, line in bar]
    assert filled == sorted(filled) and filled[0] == 0 and filled[-1] == 19, bar
    assert emulator.stored_object(f"alice/m/{lines[first - 2][10:]}/big.bin") == b"b" * (3 << 20)


def test_on_a_terminal_the_bar_is_redrawn_in_place_in_colour(emulator, tree, home):
    # Beyond what the loopback's socket buffers take in at once, about a second and a half.
    emulator.storage_config(bytes_per_s=8 << 20)
    (tree / "w.bin").write_bytes(b"w" * (12 << 20))
    rc, out = run_on_terminal(push_with_assets(tree, "w.bin"),
                              nimbo_env(home, {"TERM": "xterm-256color"}), tree)
    assert rc == 0
    part = bar_part(out)
    assert part.endswith("\n")  # the final line is ended
    drawn = frames(part)
    assert len(drawn) >= 3, drawn  # several redraws of the one line
    for frame in drawn:
        assert len(ESCAPE.sub("", frame)) == 60, repr(frame)
        assert frame.count("\x1b[32m[") == 1 and frame.count("\x1b[32m]") == 1, repr(frame)
    # While it grows, the leading filled cell is bright green and the rest of the cells black.
    assert any("\x1b[42m" in f and "\x1b[102m \x1b[40m" in f for f in drawn), drawn
    assert re.fullmatch(re.escape("100% \x1b[32m[\x1b[42m" + " " * 18 + "\x1b[0m\x1b[32m]\x1b[0m" +
                                  "   12.00 MiB/12.00 MiB in ") + r"[12]s {7}", drawn[-1])
    percentages = [int(ESCAPE.sub("", f).split("%")[0]) for f in drawn]
    assert percentages == sorted(percentages) and len(set(drawn)) == len(drawn)


@pytest.mark.parametrize("term, no_color, colours", [
    ("xterm-256color", None, True),
    ("dumb", None, False),
    ("xterm-256color", "1", False),
    ("xterm-256color", "", True),  # set but empty counts as unset
    (None, None, True),
])
def test_colours_only_on_a_terminal_that_wants_them(tree, home, term, no_color, colours):
    (tree / "w.bin").write_bytes(b"w" * 3000)
    rc, out = run_on_terminal(push_with_assets(tree, "w.bin"),
                              nimbo_env(home, {"TERM": term, "NO_COLOR": no_color}), tree)
    assert rc == 0
    part = bar_part(out)
    assert ("\x1b[" in part) == colours, repr(part)
    assert "\x1b[" not in out.replace(part, "")  # the bar is the only coloured thing
    final = ESCAPE.sub("", frames(part)[-1])
    cells = " " * 19 if colours else "=" * 19  # with colours, coloured spaces
    assert final == f"100% [{cells}]    2.93 KiB/2.93 KiB in 0s       "


def test_a_failed_upload_ends_the_bar_line_before_the_error(emulator, tree, home):
    emulator.storage_fail("refuse", status=403, body="denied")
    (tree / "data/a.bin").write_bytes(b"a" * 3000)
    os.symlink("missing", tree / "data/dangling")
    rc, out = run_on_terminal(push_with_assets(tree, "data"), nimbo_env(home, {"TERM": "dumb"}),
                              tree)
    assert rc == 1
    start = BEFORE_THE_BAR.match(out)
    assert start, out
    part = out[start.end():]
    assert part.startswith(f"Skipping asset data/dangling: stat {tree}/data/dangling: "
                           "no such file or directory\n")
    assert part.endswith("\nFailed to push data: the storage refused data/a.bin with status 403: "
                         "denied\n")
    assert PLAIN_LINE.fullmatch(frames(part)[-2]), frames(part)


def test_a_retried_upload_is_said_below_the_bar_which_goes_on_from_the_files_start(
        emulator, tree, home):
    emulator.storage_config(bytes_per_s=8 << 20)
    emulator.storage_fail("drop")
    (tree / "w.bin").write_bytes(b"w" * (6 << 20))
    settings = {"TERM": "dumb"}
    if SANITIZED:
        # LeakSanitizer's own tracer crashes (SIGSEGV) at the exit of this push after a dropped
        # upload; AddressSanitizer's checks stay on.
        settings["ASAN_OPTIONS"] = "detect_leaks=0"
    rc, out = run_on_terminal(push_with_assets(tree, "w.bin"), nimbo_env(home, settings), tree)
    assert rc == 0, out
    before, notice, after = re.split(
        r"\n(Retrying PUT http://0\.0\.0\.0:8080/storage/alice/m/[0-9a-f]{40}/w\.bin in \d+ ms "
        r"\(retry 1 of 3\): Empty reply from server)\n", bar_part(out))
    # The bar's line is ended before the notice; it is redrawn in place below it, from the
    # file's first byte again, and ends at the file's size (not twice it).
    drawn = frames(after)
    assert frames(before) and drawn, out
    assert all(len(f) == 60 for f in frames(before) + drawn), drawn
    percentages = [int(f.split("%")[0]) for f in drawn]
    assert percentages == sorted(percentages) and len(drawn) >= 3, drawn
    assert re.fullmatch(r"100% \[=+\]    6\.00 MiB/6\.00 MiB in [01]s +", drawn[-1]), drawn


def test_an_interrupt_during_the_upload_says_so_on_a_line_of_its_own(emulator, tree, home):
    emulator.storage_config(bytes_per_s=1 << 20)
    (tree / "data/big.bin").write_bytes(b"b" * (16 << 20))
    master, slave = pty.openpty()
    proc = subprocess.Popen(push_with_assets(tree, "data"), stdin=slave, stdout=slave,
                            stderr=slave, env=nimbo_env(home, {"TERM": "dumb"}), cwd=tree)
    os.close(slave)
    out = b""
    try:
        deadline = time.monotonic() + 30
        # Under way: a drawing with a time left, neither the first one nor the last.
        while not re.search(rb"\r +[1-9][0-9]?% .* ETA [0-9]", out):
            assert select.select([master], [], [], max(0, deadline - time.monotonic()))[0], out
            try:
                out += os.read(master, 65536)
            except OSError:
                raise AssertionError(f"the push ended before the upload was under way: {out!r}")
        proc.send_signal(signal.SIGINT)
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
        assert proc.wait(10) == 1
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)
    text = out.decode().replace("\r\n", "\n")
    # The bar's open line is ended first: "interrupt" never trails the bar.
    assert text.endswith("\ninterrupt\n"), text[-200:]
    assert "ETA" in text.rsplit("\ninterrupt\n", 1)[0].rsplit("\n", 1)[-1]
