"""The command-line front end through the built binary: help, version, unknown commands and
options, global options, exit statuses."""
import os
import re
import shutil
import subprocess

import pytest

from conftest import NIMBO_BIN, build_setting, golden_help, nimbo_env

VERSION = build_setting("kVersion")


@pytest.mark.parametrize("args", [(), ("help",), ("h",), ("--help",), ("-h",), ("-l", "fr")])
def test_application_help(nimbo, args):
    # ENV=local (set by the fixture) does not change the footer: it names the production website.
    r = nimbo(*args)
    assert (r.rc, r.out, r.err) == (0, golden_help("nimbo"), "")


def test_usage_names_the_program_file(tmp_path):
    link = tmp_path / "mymodels"
    link.symlink_to(os.path.realpath(NIMBO_BIN))
    p = subprocess.run([str(link)], capture_output=True, text=True, env={"LANG": "C.UTF-8"})
    assert (p.returncode, p.stdout) == (0, golden_help("nimbo", program="mymodels"))


@pytest.mark.parametrize("args,command", [
    (("help", "ls"), "ls"),
    (("ls", "--help"), "ls"),
    (("h", "push"), "push"),
    (("push", "m:latest", "-h"), "push"),
    (("help", "predict"), "predict"),
    (("completion", "--help"), "completion"),
    (("deploy", "-h"), "deploy"),
    (("help", "init"), "init"),
    (("login", "--help"), "login"),
    (("help", "logs"), "logs"),
    (("serve", "-h"), "serve"),
    (("help", "teardown"), "teardown"),
    (("help", "version"), "version"),
    (("help", "help"), "help"),
])
def test_command_help(nimbo, args, command):
    r = nimbo(*args)
    assert (r.rc, r.out, r.err) == (0, golden_help("nimbo-" + command), "")


@pytest.mark.parametrize("args,expected", [
    (("--version",), f"Nimbo version {VERSION}\n"),
    (("-v",), f"Nimbo version {VERSION}\n"),
    (("version",), f"{VERSION}\n"),
    (("--lang=klingon", "-c", "/nonexistent", "version"), f"{VERSION}\n"),
])
def test_version(nimbo, args, expected):
    r = nimbo(*args)
    assert (r.rc, r.out, r.err) == (0, expected, "")


# Odd bytes in the name: a quote, a backslash, a control character, a tab, an invalid UTF-8 byte,
# and printable non-ASCII that is kept as it is.
ODD_NAME = os.fsdecode(b'dep"lo\\y\x01\t\xff\xc3\xa9')
ODD_QUOTED = 'Command "dep\\"lo\\\\y\\x01\\t\\xff\u00e9" is not found.\n'


@pytest.mark.parametrize("args,expected", [
    (("deploi",), 'Command "deploi" is not found.\n'),
    (("help", "deploi"), 'Command "deploi" is not found.\n'),
    (("Deploy", "--bogus"), 'Command "Deploy" is not found.\n'),
    ((ODD_NAME,), ODD_QUOTED),
    (("help", ODD_NAME), ODD_QUOTED),
])
def test_unknown_command(nimbo, args, expected):
    r = nimbo(*args)
    assert (r.rc, r.out, r.err) == (1, expected, "")


@pytest.mark.parametrize("args,reason,help_name", [
    (("push", "m:latest", "--bogus"), "flag provided but not defined: --bogus", "nimbo-push"),
    (("push", "-f"), "flag needs an argument: -f", "nimbo-push"),
    (("ls", "--lang", "fr"), "flag provided but not defined: --lang", "nimbo-ls"),
    (("deploy", "--timeout", "soon"), 'invalid duration "soon" for --timeout: a number with a unit '
     "is expected, such as 90s, 10m or 1h30m", "nimbo-deploy"),
    (("--bogus", "ls"), "flag provided but not defined: --bogus", "nimbo"),
    (("-c",), "flag needs an argument: -c", "nimbo"),
])
def test_incorrect_usage(nimbo, args, reason, help_name):
    r = nimbo(*args)
    # The notice with the relevant help, then the entry prints the reason once more.
    shown = golden_help(help_name)
    assert (r.rc, r.out, r.err) == (1, f"Incorrect Usage: {reason}\n\n{shown}{reason}\n", "")


@pytest.mark.parametrize("command", ["ls", "deploy", "push"])
def test_the_language_option_ahead_of_a_command_changes_nothing(nimbo, command):
    # (--config selects the session file: test_session.py.)
    plain = nimbo(command)
    with_globals = nimbo("--lang", "klingon", command)
    assert (with_globals.rc, with_globals.out, with_globals.err) == (plain.rc, plain.out, plain.err)


@pytest.mark.parametrize("args", [("ls",), ("deploy", "m:latest"), ("teardown",)])
def test_failing_command_exits_with_status_1(nimbo, args):
    # No session is stored in the private home: the set-up fails before the action does anything.
    r = nimbo(*args)
    assert r.rc == 1
    assert r.out.endswith("\n") and r.out.strip() != ""
    assert r.err == ""


# The command library (lib/nimbo/libnimbo-commands.so beside bin/nimbo, in the build tree as
# installed) holds every action but version's, and with it libcurl, libgit2 and OpenSSL.
BUILD_TREE = os.path.dirname(os.path.dirname(os.path.realpath(NIMBO_BIN)))
COMMAND_LIBRARY = os.path.join(BUILD_TREE, "lib", "nimbo", "libnimbo-commands.so")


@pytest.mark.parametrize("args,loads_library", [
    ((), False),
    (("version",), False),
    (("--version",), False),
    (("help",), False),
    (("--help",), False),
    (("help", "push"), False),
    (("push", "--help"), False),
    (("deploi",), False),
    (("--bogus", "ls"), False),
    (("push", "-f"), False),
    (("deploy", "--timeout", "soon"), False),
    (("completion", "bash"), False),
    (("completion", "zsh"), False),
    (("completion", "fish"), False),
    (("ls",), True),
    (("predict", "m:latest"), True),
    (("login", "--console"), True),
])
def test_only_actions_load_the_command_library(nimbo, args, loads_library):
    # The dynamic loader lists every library it opens on standard error.
    r = nimbo(*args, env={"LD_DEBUG": "libs"}, input="")
    assert "libstdc++.so" in r.err  # the loader's list is there at all
    assert ("libnimbo-commands.so" in r.err, "libcurl.so" in r.err) == (loads_library,) * 2


@pytest.mark.parametrize("library,expected", [
    (None, "cannot open shared object file: No such file or directory"),
    (b"", "file too short"),
    (COMMAND_LIBRARY, None),
])
def test_command_library_is_found_beside_the_executable_only(nimbo, tmp_path, library, expected):
    # nimbo copied elsewhere, with the command library at <prefix>/lib/nimbo or not there at all.
    # A copy of the library in the current directory and on LD_LIBRARY_PATH changes nothing.
    prefix = tmp_path / "prefix"
    (prefix / "bin").mkdir(parents=True)
    shutil.copy(os.path.realpath(NIMBO_BIN), prefix / "bin" / "nimbo")
    installed = prefix / "lib" / "nimbo" / "libnimbo-commands.so"
    installed.parent.mkdir(parents=True)
    if isinstance(library, bytes):
        installed.write_bytes(library)
    elif library is not None:
        shutil.copy(library, installed)
    elsewhere = tmp_path / "elsewhere"
    (elsewhere / "lib" / "nimbo").mkdir(parents=True)
    for directory in (elsewhere, elsewhere / "lib" / "nimbo"):
        shutil.copy(COMMAND_LIBRARY, directory)
    env = nimbo_env(tmp_path / "home", {"LD_LIBRARY_PATH": str(elsewhere)})

    def run(*args):
        p = subprocess.run([str(prefix / "bin" / "nimbo"), *args], env=env, cwd=elsewhere,
                           capture_output=True, text=True, timeout=60)
        return (p.returncode, p.stdout, p.stderr)

    assert run("version") == (0, f"{VERSION}\n", "")
    if expected is None:  # the session check ran: the library works from there
        assert run("ls") == (1, 'Please login first. Run "nimbo login".\n', "")
    else:
        assert run("ls") == (
            1, f'Cannot load nimbo\'s command library "{installed}": {expected}\n', "")
