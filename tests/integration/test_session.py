"""The session check through the built binary (ENV=local) against the emulator: every outcome."""
import re

import pytest

from conftest import write_session

PLEASE_LOGIN = 'Please login first. Run "nimbo login".\n'
UNABLE = "Unable to connect to nimbo.example.com"  # the default ServiceDomain build setting
LOGGED_IN_LS = 'Logged in as "alice"\n\nYou haven\'t uploaded any models yet :)\n'


@pytest.mark.parametrize("session, output", [
    (None, PLEASE_LOGIN),
    ("{not json", "Error: [json.exception.parse_error.101] parse error at line 1, column 3: "
                  "syntax error while parsing object key - invalid literal; last read: '{no'; "
                  "expected string literal\n" + PLEASE_LOGIN),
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


def test_good_session_pings_with_its_token(nimbo, logged_in, emulator):
    r = nimbo("ls")
    assert (r.rc, r.out) == (0, LOGGED_IN_LS)
    ping = emulator.requests()[0]
    assert (ping["method"], ping["target"]) == ("GET", "/ping/alice")
    assert ping["headers"]["Authorization"] == "Bearer alice-token"
    assert ping["headers"]["User-Agent"] == "nimbo/0.0.4"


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
