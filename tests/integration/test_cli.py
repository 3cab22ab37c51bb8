"""The command-line front end through the built binary: help, version, unknown commands and
options, global options, exit statuses."""
import os
import re
import subprocess

import pytest

from conftest import NIMBO_BIN


def build_setting(name):
    """A build setting as compiled into the binary, from the generated header beside it."""
    header = os.path.join(os.path.dirname(os.path.realpath(NIMBO_BIN)), "generated", "util",
                          "build_settings.h")
    with open(header) as f:
        return re.search(r'\b%s = "([^"]*)"' % name, f.read()).group(1)


def app_help(program="nimbo"):
    return (
        "NAME:\n"
        "   Nimbo - World's Best Models, Built by the Community.\n"
        "\n"
        "USAGE:\n"
        f"   {program} [global options] command [command options] [arguments...]\n"
        "\n"
        "VERSION:\n"
        "   0.0.4\n"
        "\n"
        "COMMANDS:\n"
        "   deploy    Deploy an existing model\n"
        "   init      Create a boilerplate yaml file\n"
        "   login     Log in Nimbo\n"
        "   logs      Show the logs of a model\n"
        "   ls        List your models on Nimbo\n"
        "   push      Push model to Nimbo\n"
        "   serve     Serve the model locally.\n"
        "   teardown  Teardown a model\n"
        "   version   Print version of CLI\n"
        "   help, h   Shows a list of commands or help for one command\n"
        "\n"
        "GLOBAL OPTIONS:\n"
        "   --config FILE, -c FILE  Load configuration from FILE\n"
        "   --lang value, -l value  Language for the greeting (default: \"english\")\n"
        "   --help, -h              show help\n"
        "   --version, -v           print the version\n"
        "\n"
        f"Visit Nimbo website at {build_setting('kProductionWebsite')}\n"
        f"If you have any questions, contact us at {build_setting('kSupportEmail')}\n")


LS_HELP = ("NAME:\n"
           "   nimbo ls - List your models on Nimbo\n"
           "\n"
           "USAGE:\n"
           "   nimbo ls  \n")

PUSH_HELP = ("NAME:\n"
             "   nimbo push - Push model to Nimbo\n"
             "\n"
             "USAGE:\n"
             "   nimbo push [command options] -f [yaml] [model]:[tag]\n"
             "\n"
             "OPTIONS:\n"
             "   --file value, -f value  Config file to specify the model. (default: \"nimbo.yml\")\n"
             "   --yes, -y               Confirm to overwrite if the model is already live.\n")


@pytest.mark.parametrize("args", [(), ("help",), ("h",), ("--help",), ("-h",), ("-l", "fr")])
def test_application_help(nimbo, args):
    # ENV=local (set by the fixture) does not change the footer: it names the production website.
    r = nimbo(*args)
    assert (r.rc, r.out, r.err) == (0, app_help(), "")


def test_usage_names_the_program_file(tmp_path):
    link = tmp_path / "mymodels"
    link.symlink_to(os.path.realpath(NIMBO_BIN))
    p = subprocess.run([str(link)], capture_output=True, text=True, env={"LANG": "C.UTF-8"})
    assert (p.returncode, p.stdout) == (0, app_help("mymodels"))


@pytest.mark.parametrize("args,expected", [
    (("help", "ls"), LS_HELP),
    (("ls", "--help"), LS_HELP),
    (("h", "push"), PUSH_HELP),
    (("push", "m:latest", "-h"), PUSH_HELP),
])
def test_command_help(nimbo, args, expected):
    r = nimbo(*args)
    assert (r.rc, r.out, r.err) == (0, expected, "")


@pytest.mark.parametrize("args,expected", [
    (("--version",), "Nimbo version 0.0.4\n"),
    (("-v",), "Nimbo version 0.0.4\n"),
    (("version",), "0.0.4\n"),
    (("--lang=klingon", "-c", "/nonexistent", "version"), "0.0.4\n"),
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


@pytest.mark.parametrize("args,reason,help_text", [
    (("push", "m:latest", "--bogus"), "flag provided but not defined: --bogus", PUSH_HELP),
    (("push", "-f"), "flag needs an argument: -f", PUSH_HELP),
    (("ls", "--lang", "fr"), "flag provided but not defined: --lang", LS_HELP),
    (("--bogus", "ls"), "flag provided but not defined: --bogus", None),
    (("-c",), "flag needs an argument: -c", None),
])
def test_incorrect_usage(nimbo, args, reason, help_text):
    r = nimbo(*args)
    # The notice with the relevant help, then the entry prints the reason once more.
    shown = help_text if help_text is not None else app_help()
    assert (r.rc, r.out, r.err) == (1, f"Incorrect Usage: {reason}\n\n{shown}{reason}\n", "")


@pytest.mark.parametrize("command", ["ls", "deploy", "push"])
def test_global_options_ahead_of_a_command_change_nothing(nimbo, command):
    plain = nimbo(command)
    with_globals = nimbo("--lang", "klingon", "-c", "/nonexistent/file", command)
    assert (with_globals.rc, with_globals.out, with_globals.err) == (plain.rc, plain.out, plain.err)


@pytest.mark.parametrize("args", [("ls",), ("deploy", "m:latest"), ("teardown",)])
def test_failing_command_exits_with_status_1(nimbo, args):
    # No session is stored in the private home: the set-up fails before the action does anything.
    r = nimbo(*args)
    assert r.rc == 1
    assert r.out.endswith("\n") and r.out.strip() != ""
    assert r.err == ""
