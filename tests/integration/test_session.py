"""The session check through the built binary (ENV=local) against the emulator: every outcome."""
import os
import re

import pytest

from conftest import build_setting, write_session

PLEASE_LOGIN = 'Please login first. Run "nimbo login".\n'
UNABLE = "Unable to connect to nimbo.example.com"  # the default ServiceDomain build setting
LOGGED_IN_LS = 'Logged in as "alice"\n\nYou haven\'t uploaded any models yet :)\n'


@pytest.mark.parametrize("session, output", [
    (None, PLEASE_LOGIN),
    ('{"profile":{"username":"alice"}}', PLEASE_LOGIN),
    ('{"JWT":"alice-token","profile":{}}', PLEASE_LOGIN),
    ("", PLEASE_LOGIN),
])
def test_unusable_session_sends_nothing(nimbo, home, emulator, session, output):
    if session is not None:
        (home / ".nimbo").write_text(session)
    r = nimbo("ls")
    assert (r.rc, r.out) == (1, output)
    assert emulator.requests() == []


@pytest.mark.parametrize("text, where", [
    ('{"JWT":"acc-SECRET', "line 1, column 19 (value - invalid string: missing closing quote)"),
    ('{\n "JWT": acc-SECRET}', "line 2, column 9 (value - invalid literal)"),
    ('{"JWT":"t"} SECRET', "line 1, column 13 (value - invalid literal)"),
])
def test_broken_session_file_says_where_without_quoting_it(nimbo, home, emulator, text, where):
    (home / ".nimbo").write_text(text)
    r = nimbo("ls")
    assert (r.rc, r.out) == (1, f"Error: {home}/.nimbo: invalid JSON at {where}\n{PLEASE_LOGIN}")
    assert "SECRET" not in r.out
    assert emulator.requests() == []


def test_session_path_that_is_no_regular_file_is_an_error(nimbo, tmp_path, emulator):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    for path in (tmp_path, fifo, "/dev/null"):
        r = nimbo("ls", env={"NIMBO_CONFIG": str(path)}, timeout=10)
        assert (r.rc, r.out) == (1, f"Error: {path} is not a regular file\n"
                                    f"{PLEASE_LOGIN}")
    assert emulator.requests() == []


def test_good_session_pings_with_its_token(nimbo, logged_in, emulator):
    r = nimbo("ls")
    assert (r.rc, r.out) == (0, LOGGED_IN_LS)
    ping = emulator.requests()[0]
    assert (ping["method"], ping["target"]) == ("GET", "/ping/alice")
    # The record hides the token; the ping's own check took it as alice's (ls went on).
    assert ping["headers"]["Authorization"] == "Bearer ***"
    assert ping["headers"]["User-Agent"] == "nimbo/" + build_setting("kVersion")


@pytest.mark.parametrize("ping_status, output", [
    (401, PLEASE_LOGIN),
    (403, PLEASE_LOGIN),
    (404, PLEASE_LOGIN),
    (503, UNABLE + "\n"),
])
def test_ping_answers(nimbo, logged_in, emulator, ping_status, output):
    emulator.configure(ping_status=ping_status)
    r = nimbo("ls")
    assert (r.rc, r.out) == (1, output)


def test_stale_token_is_not_logged_in(nimbo, home, emulator):
    write_session(home, token="expired-token")
    r = nimbo("ls")
    assert (r.rc, r.out) == (1, PLEASE_LOGIN)


def test_no_service_listening(nimbo, home):
    write_session(home)
    r = nimbo("ls")
    assert r.rc == 1
    assert re.fullmatch(
        UNABLE + r':  Get "http://0\.0\.0\.0:8080/ping/alice": Failed to connect to 0\.0\.0\.0 '
        r"port 8080 after \d+ ms: Couldn't connect to server\n" + UNABLE + "\n", r.out), r.out


@pytest.mark.parametrize("global_options, environment, token", [
    ((), "stale", "stale-token"),
    (("--config", "good/.nimbo"), "stale", "alice-token"),
    (("-c", "good/.nimbo"), "stale", "alice-token"),
    (("--config={tmp}/good/.nimbo",), "stale", "alice-token"),
    (("--config=",), "good", "alice-token"),  # empty: as not given
    (("-c", "missing"), "good", None),
])
def test_config_option_selects_the_session_file_over_the_environment(
        nimbo, tmp_path, emulator, global_options, environment, token):
    # Relative paths are taken from the current directory (the nimbo fixture's tmp_path).
    for name, session_token in [("good", "alice-token"), ("stale", "stale-token")]:
        (tmp_path / name).mkdir()
        write_session(tmp_path / name, token=session_token)
    options = [option.format(tmp=tmp_path) for option in global_options]
    r = nimbo(*options, "ls", env={"NIMBO_CONFIG": str(tmp_path / environment / ".nimbo")})
    # Which token went is told by the answer: the emulator knows alice-token only (the request
    # record hides tokens).
    assert (r.rc, r.out) == ((0, LOGGED_IN_LS) if token == "alice-token" else (1, PLEASE_LOGIN))
    pings = [request["headers"]["Authorization"] for request in emulator.requests()[:1]]
    assert pings == (["Bearer ***"] if token else [])
