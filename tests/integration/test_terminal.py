"""The terminal is the user's: what another party wrote (the service's records and refusals, file
names of a cloned repository) reaches it with its control characters shown as escapes, and a page
in an error is cut; a model's log is the model's own output and comes as it is. Output that cannot
be written is the command's error."""
import json
import os
import re
import signal
import subprocess

import pytest

from conftest import NIMBO_BIN, git, model_file, nimbo_env, run_on_terminal

# What a hostile text holds: a window title (OSC ... BEL), a screen clear, a colour, a carriage
# return that would overwrite the line, a C1 control sequence introducer (U+009B).
HOSTILE = "\x1b]0;owned\x07\x1b[2J\x1b[31mred\rX\u009b1m"
HOSTILE_SHOWN = r"\x1b]0;owned\x07\x1b[2J\x1b[31mred\x0dX\u009b1m"
# Controls on a terminal: everything below 0x20 but newline and tab, DEL and the C1 range.
CONTROLS = re.compile(r"[\x00-\x08\x0b-\x1f\x7f\u0080-\u009f]")


def on_terminal(home, *args, cwd=None, env=None):
    return run_on_terminal([NIMBO_BIN, *args], nimbo_env(home, env), cwd or home)


def test_ls_shows_the_services_cells_escaped(emulator, logged_in, home):
    emulator.create_model("m", status=HOSTILE)
    rc, out = on_terminal(home, "ls")
    assert rc == 0, out
    assert not CONTROLS.search(out), repr(out)
    assert HOSTILE_SHOWN in out, out


def test_ls_keeps_a_name_with_a_line_break_and_an_escape_sequence_on_its_row(emulator, logged_in,
                                                                              home):
    # Seeded through the control API: the REST API takes no such name.
    emulator.create_model("m\n\x1b[2Jfake", status="LIVE")
    rc, out = on_terminal(home, "ls")
    assert rc == 0, out
    assert not CONTROLS.search(out), repr(out)
    rows = out.split("\n\n", 1)[1].splitlines()
    assert rows[2:] == [r"m\x0a\x1b[2Jfake".ljust(40) + " | latest               | LIVE      "]


def test_ls_json_keeps_the_text_and_escapes_every_control(emulator, logged_in, nimbo):
    emulator.create_model("m", status=HOSTILE)
    r = nimbo("ls", "--json")
    assert r.rc == 0, r
    assert not CONTROLS.search(r.out), repr(r.out)
    # The same text for a script that reads the JSON.
    assert json.loads(r.out) == [{"name": "m", "tag": "latest", "status": HOSTILE}]


@pytest.mark.parametrize("body, shown", [
    (HOSTILE, "Error: " + HOSTILE_SHOWN),
    # A page of 200 KB: its first 500 bytes and how much was left out.
    ("<p>" + "x" * 200_000, "Error: <p>" + "x" * 497 + "... (199503 more bytes)"),
], ids=["controls", "page"])
def test_a_refusal_shows_the_body_escaped_and_cut(emulator, logged_in, home, body, shown):
    emulator.create_model("m")
    emulator.refuse_next("deploy", 500, body)
    rc, out = on_terminal(home, "deploy", "m:latest")
    assert rc == 1, out
    assert out.endswith(shown + "\n"), out[-800:]
    assert not CONTROLS.search(out), repr(out)


def test_a_warning_names_a_hostile_file_escaped(emulator, logged_in, home, tmp_path):
    tree = tmp_path / "tree"
    (tree / "data").mkdir(parents=True)
    git(tree, "init", "-q")
    (tree / "nimbo.yml").write_text(model_file(assets=["data"]))
    (tree / "data/a.bin").write_bytes(b"a")
    os.symlink("missing", tree / "data/x\x1b[31m")
    emulator.create_model("m")
    rc, out = on_terminal(home, "push", "--detach", cwd=tree, env={"TERM": "dumb"})
    assert rc == 0, out
    assert (f"Skipping asset data/x\\x1b[31m: stat {tree}/data/x\\x1b[31m: "
            "no such file or directory\n") in out, out
    # (The progress bar redraws its line with carriage returns; it has no colours on this terminal.)
    assert "\x1b" not in out, repr(out)


def test_a_models_log_comes_as_it_is(emulator, logged_in, home):
    emulator.create_model("m", status="LIVE")
    emulator.append_log("m", "latest", "\x1b[31mred\x1b[0m\tdone\r\n")
    rc, out = on_terminal(home, "logs", "m:latest")
    assert rc == 0, out
    # The terminal turned the line break into CR LF; the log's own carriage return stays.
    assert "\x1b[31mred\x1b[0m\tdone\r\n" in out, repr(out)


@pytest.mark.parametrize("args", [["ls"], ["ls", "--json"], ["logs", "m:latest"], ["version"],
                                  ["--help"]])
def test_output_that_cannot_be_written_is_an_error(emulator, logged_in, home, args):
    emulator.create_model("m", status="LIVE")
    emulator.append_log("m", "latest", "a line of the log\n")
    with open("/dev/full", "w") as full:
        p = subprocess.run([NIMBO_BIN, *args], env=nimbo_env(home), stdout=full,
                           stderr=subprocess.PIPE, text=True, timeout=30)
    assert p.returncode == 1
    # (With --json the banner goes to standard error, the error after it.)
    assert p.stderr.endswith("write standard output: no space left on device\n"), p.stderr
    assert p.stderr.count("\n") == (2 if "--json" in args else 1), p.stderr


def test_a_closed_pipe_ends_the_command_quietly(emulator, logged_in, home):
    emulator.create_model("m")
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        p = subprocess.run([NIMBO_BIN, "ls"], env=nimbo_env(home), stdout=write_end,
                           stderr=subprocess.PIPE, text=True, timeout=30)
    finally:
        os.close(write_end)
    # Ended by the pipe's signal, as git and the shell's tools are, or with an error: no crash.
    assert p.returncode in (-signal.SIGPIPE, 1), p
    assert p.returncode == -signal.SIGPIPE or "standard output" in p.stderr, p
