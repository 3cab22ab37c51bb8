"""`nimbo login` end to end: the real binary against the emulator's identity provider (HTTPS on
127.0.0.1:8443 with the emulator's own CA) and its REST API, in this file's private network
namespace. The browser is a small script; the console flow runs on a pseudo-terminal."""
import base64
import errno
import json
import os
import pty
import re
import select
import signal
import socket
import stat
import subprocess
import termios
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest

from conftest import IDENTITY_URL, NIMBO_BIN, http

CALLBACK = "http://localhost:15900"
LOGGED_IN = "Logged in successfully!"
OPENED = "Your browser has been opened to log in. If it did not open, visit: "
NOT_A_TERMINAL = "Cannot read password: Inappropriate ioctl for device"
# The client registration, the same for the client and the emulator (which reads it from its
# environment), whatever defaults the build carries.
CLIENT_ID = "TestClient0Registration000000001"
CLIENT_SECRET = "test_client_secret_" + "s" * 45


@pytest.fixture(autouse=True)
def registration(monkeypatch):
    monkeypatch.setenv("NIMBO_AUTH_CLIENT_ID", CLIENT_ID)
    monkeypatch.setenv("NIMBO_AUTH_CLIENT_SECRET", CLIENT_SECRET)


@pytest.fixture
def login_env(emulator):
    """The settings that point the client at the emulator's identity provider."""
    return {"NIMBO_AUTH_DOMAIN": "127.0.0.1:8443", "SSL_CERT_FILE": emulator.ca_file,
            "NIMBO_AUTH_CLIENT_ID": CLIENT_ID, "NIMBO_AUTH_CLIENT_SECRET": CLIENT_SECRET}


def client_env(home, login_env, **extra):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home),
           "NIMBO_CONFIG": str(home / ".nimbo"), "ENV": "local", "LANG": "C.UTF-8", **login_env}
    env.update(extra)
    return env


def session(home):
    """The session file's raw text, its parsed object and its mode."""
    path = home / ".nimbo"
    text = path.read_text()
    return text, json.loads(text), stat.S_IMODE(path.stat().st_mode)


def assert_session_works(nimbo, login_env, emulator, config):
    """The stored identity token is a bearer token of the service, and commands take it."""
    ping = http("GET", f"{emulator.url}/ping/{config['profile']['username']}",
                headers={"Authorization": "Bearer " + config["JWT"]})
    assert ping[0] == 200, ping
    ls = nimbo("ls", env=login_env)
    assert (ls.rc, ls.out) == (
        0, f"Logged in as \"{config['profile']['username']}\"\n\n"
           "You haven't uploaded any models yet :)\n")


def token_grants(emulator):
    """The grant types of the token requests the identity provider received, in order."""
    return [r.get("grant_type") for r in emulator.identity_requests()
            if r["path"] == "/oauth/token"]


# --- the console flow, on a pseudo-terminal --------------------------------------------------

class Terminal:
    """nimbo on a pseudo-terminal: answers prompts as a person would type them."""

    def __init__(self, args, env, cwd, **popen):
        self.master, self.slave = pty.openpty()
        self.proc = subprocess.Popen([NIMBO_BIN, *args], stdin=self.slave, stdout=self.slave,
                                     stderr=self.slave, env=env, cwd=cwd, **popen)
        self.out = b""

    def read_until(self, text, timeout=20):
        deadline = time.monotonic() + timeout
        while text.encode() not in self.out:
            ready, _, _ = select.select([self.master], [], [], max(0, deadline - time.monotonic()))
            if not ready:
                raise AssertionError(f"no {text!r} in {self.out!r}")
            self.out += os.read(self.master, 4096)

    def type(self, text):
        os.write(self.master, text.encode())

    def finish(self, timeout=20):
        rc = self.proc.wait(timeout)
        while select.select([self.master], [], [], 0)[0]:
            self.out += os.read(self.master, 4096)
        return rc, self.out.decode().replace("\r\n", "\n")

    def echo_on(self):
        return bool(termios.tcgetattr(self.slave)[3] & termios.ECHO)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        os.close(self.master)
        os.close(self.slave)


@pytest.fixture
def terminal(home, login_env, tmp_path):
    opened = []

    def start(*args, **popen):
        t = Terminal(["login", "--console", *args], client_env(home, login_env), tmp_path,
                     **popen)
        opened.append(t)
        return t

    yield start
    for t in opened:
        t.close()


def console_login(terminal, user_line, password, *args):
    t = terminal(*args)
    t.read_until("User: ")
    t.type(user_line + "\n")
    t.read_until("Password: ")
    t.type(password + "\n")
    return t.finish()


def test_console_login_stores_the_session_and_commands_work(terminal, emulator, home, nimbo,
                                                           login_env):
    (home / ".nimbo").write_text('{"editor":"vim","JWT":"old"}')
    rc, out = console_login(terminal, emulator.user, emulator.password)
    assert (rc, out) == (0, f"User: {emulator.user}\nPassword: \n{LOGGED_IN}\n")
    text, config, mode = session(home)
    assert list(config) == ["AccessToken", "JWT", "editor", "profile"]
    assert text == json.dumps(config, separators=(",", ":"))
    assert mode == 0o600
    assert config["editor"] == "vim"
    assert config["profile"]["username"] == emulator.user
    assert token_grants(emulator) == ["http://auth0.com/oauth/grant-type/password-realm"]
    assert_session_works(nimbo, login_env, emulator, config)


BROKEN_SESSIONS = [
    ('{"JWT":"acc-SECRET', "line 1, column 19 (value - invalid string: missing closing quote)"),
    ("[1,2]", None),
]


def broken_session_line(home, where):
    """The one line a login prints about a session file it replaced, never quoting it."""
    reason = f": invalid JSON at {where}" if where else " does not hold a JSON object"
    return f"Error: {home}/.nimbo{reason}\n"


@pytest.mark.parametrize("text, where", BROKEN_SESSIONS)
def test_console_login_over_a_broken_session_file_says_where_and_replaces_it(
        terminal, emulator, home, nimbo, login_env, text, where):
    (home / ".nimbo").write_text(text)
    rc, out = console_login(terminal, emulator.user, emulator.password)
    assert (rc, out) == (0, f"User: {emulator.user}\nPassword: \n"
                            f"{broken_session_line(home, where)}{LOGGED_IN}\n")
    config = session(home)[1]
    assert list(config) == ["AccessToken", "JWT", "profile"]
    assert_session_works(nimbo, login_env, emulator, config)


def unsavable_session_paths(tmp_path):
    """Session paths where no session can be written, with the reason each gives."""
    (tmp_path / "plain-file").write_text("keep me")
    os.mkfifo(tmp_path / "fifo")
    missing, under_a_file = tmp_path / "missing" / "session", tmp_path / "plain-file" / "session"
    return [(missing, f"open {missing}: no such file or directory"),
            (under_a_file, f"stat {under_a_file}: not a directory"),
            (tmp_path, f"{tmp_path} is not a regular file"),
            (tmp_path / "fifo", f"{tmp_path / 'fifo'} is not a regular file"),
            ("/dev/null", "/dev/null is not a regular file")]


def assert_nothing_replaced(tmp_path):
    assert (tmp_path / "plain-file").read_text() == "keep me"
    assert stat.S_ISFIFO((tmp_path / "fifo").stat().st_mode)
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)
    assert not (tmp_path / "missing").exists()


def test_console_login_that_cannot_save_the_session_fails(emulator, home, login_env, tmp_path):
    for path, reason in unsavable_session_paths(tmp_path):
        t = Terminal(["login", "--console"], client_env(home, login_env, NIMBO_CONFIG=str(path)),
                     tmp_path)
        try:
            t.read_until("User: ")
            t.type(emulator.user + "\n")
            t.read_until("Password: ")
            t.type(emulator.password + "\n")
            rc, out = t.finish()
        finally:
            t.close()
        assert (rc, out) == (1, f"User: {emulator.user}\nPassword: \n"
                                f"Cannot save the session: {reason}\n")
    assert_nothing_replaced(tmp_path)


def test_console_login_stores_the_session_in_the_file_given_by_config(emulator, home, login_env,
                                                                      tmp_path):
    chosen = tmp_path / "work-session.json"
    t = Terminal(["--config", str(chosen), "login", "--console"], client_env(home, login_env),
                 tmp_path)
    try:
        t.read_until("User: ")
        t.type(emulator.user + "\n")
        t.read_until("Password: ")
        t.type(emulator.password + "\n")
        rc, out = t.finish()
    finally:
        t.close()
    assert (rc, out) == (0, f"User: {emulator.user}\nPassword: \n{LOGGED_IN}\n")
    assert json.loads(chosen.read_text())["profile"]["username"] == emulator.user
    assert stat.S_IMODE(chosen.stat().st_mode) == 0o600
    assert not (home / ".nimbo").exists()  # NIMBO_CONFIG's file


def test_console_login_with_a_wrong_password_fails_and_writes_nothing(terminal, emulator, home):
    rc, out = console_login(terminal, emulator.user, "not-the-password")
    assert (rc, out) == (1, f"User: {emulator.user}\nPassword: \nWrong email or password.\n")
    assert not (home / ".nimbo").exists()


def test_console_login_takes_the_first_word_as_user_name(terminal, emulator, home):
    rc, out = console_login(terminal, f"  {emulator.user} and more words", emulator.password)
    assert rc == 0, out
    assert session(home)[1]["profile"]["username"] == emulator.user


def test_console_password_with_quote_and_backslash_arrives_intact(terminal, emulator, home):
    password = 'pa"ss\\word "\\" end'
    emulator.control("users", {"username": "carol", "password": password, "nickname": "carol"})
    rc, out = console_login(terminal, "carol", password)
    assert (rc, out) == (0, f"User: carol\nPassword: \n{LOGGED_IN}\n")
    assert session(home)[1]["profile"]["username"] == "carol"


def test_a_redirected_token_request_sends_the_password_nowhere_else(terminal, emulator, home):
    # A listener where a redirect would send the password and the client secret in clear text.
    trap = socket.socket()
    trap.bind(("127.0.0.1", 0))
    trap.listen()
    trap.settimeout(0.5)
    location = f"http://127.0.0.1:{trap.getsockname()[1]}/oauth/token"
    try:
        emulator.identity_control("next-token-answer",
                                  {"status": 307, "body": "", "headers": {"Location": location}})
        rc, out = console_login(terminal, emulator.user, emulator.password)
        with pytest.raises(socket.timeout):
            trap.accept()
    finally:
        trap.close()
    assert (rc, out) == (1, f"User: {emulator.user}\nPassword: \n"
                            "The identity provider answered with a redirect (status 307); the "
                            "password is sent to nowhere but its token endpoint\n")
    assert not (home / ".nimbo").exists()


@pytest.mark.parametrize("override, expected", [
    ({"username": None}, "ally"),                   # no user name: the nickname stands in
    ({"username": None, "nickname": None}, None),   # neither: null
    ({"username": "alice-x"}, "alice-x"),           # a user name wins over the nickname
])
def test_console_login_fills_username_from_nickname(terminal, emulator, home, override,
                                                    expected):
    emulator.control("users", {"username": "al", "password": "pw", "nickname": "ally"})
    emulator.identity_control("profile", {"username": "al", "profile": override})
    rc, out = console_login(terminal, "al", "pw")
    assert rc == 0, out
    assert session(home)[1]["profile"]["username"] == expected


@pytest.mark.parametrize("status, body, error", [
    (403, '{"error":"too_many_attempts"}',
     "The identity provider refused the login: too_many_attempts"),
    (200, '{"id_token":"id-1"}', "The identity provider's answer holds no access token"),
    (200, '{"access_token":"access-1","id_token":7}',
     "The identity provider's answer holds no identity token"),
    (200, '{"access_token":"access-secret-1","id_token":"id-',
     "Cannot read the identity provider's answer: it is not JSON"),
    (200, '["access-1"]', "Cannot read the identity provider's answer: it is not a JSON object"),
    # A failing provider's page: its status, not the page.
    (500, "<html><h1>500 Internal Server Error</h1></html>", "Cannot fetch token: status 500"),
    # What the provider writes reaches the terminal escaped: no title change, no screen clear.
    (403, '{"error":"access_denied","error_description":"\\u001b]0;owned\\u0007\\u001b[2J"}',
     "\\x1b]0;owned\\x07\\x1b[2J"),
    (403, '{"error":"x\\u009b2J"}', "The identity provider refused the login: x\\u009b2J"),
    (403, '{"error":"access_denied","error_description":"' + "echo " * 200 + '"}',
     "echo " * 100 + "... (500 more bytes)"),
])
def test_console_login_refuses_odd_token_answers(terminal, emulator, home, status, body, error):
    emulator.identity_control("next-token-answer", {"status": status, "body": body})
    rc, out = console_login(terminal, emulator.user, emulator.password)
    assert (rc, out) == (1, f"User: {emulator.user}\nPassword: \n{error}\n")
    assert not (home / ".nimbo").exists()


def test_console_password_from_a_file_fails_after_the_prompt(emulator, home, login_env,
                                                             tmp_path):
    answers = tmp_path / "answers"
    answers.write_text(f"{emulator.user}\n{emulator.password}\n")
    with answers.open() as stdin:
        p = subprocess.run([NIMBO_BIN, "login", "-c"], stdin=stdin, capture_output=True,
                           text=True, env=client_env(home, login_env), cwd=tmp_path, timeout=60)
    assert (p.returncode, p.stdout) == (1, f"User: Password: {NOT_A_TERMINAL}\n")
    assert not (home / ".nimbo").exists()
    assert token_grants(emulator) == []


def test_interrupt_at_the_password_prompt_gives_the_echo_back(terminal, emulator, home):
    t = terminal()
    t.read_until("User: ")
    t.type(emulator.user + "\n")
    t.read_until("Password: ")
    assert not t.echo_on()
    t.proc.send_signal(signal.SIGINT)
    rc, out = t.finish()
    assert (rc, out) == (1, f"User: {emulator.user}\nPassword: \n")
    assert t.echo_on()
    assert not (home / ".nimbo").exists()


def process_state(pid):
    """The state letter of a process ("T" when stopped), as /proc shows it."""
    with open(f"/proc/{pid}/stat") as stat_file:
        return stat_file.read().rsplit(")", 1)[1].split()[0]


def wait_for(condition, timeout=10):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.01)


@pytest.mark.parametrize("after", ["finish", "interrupt"])
def test_ctrl_z_at_the_password_prompt_gives_the_echo_back_until_fg(terminal, emulator, home,
                                                                   after):
    # A process group of its own, as a shell starts a job: the stop is then not discarded.
    t = terminal(process_group=0)
    t.read_until("User: ")
    t.type(emulator.user + "\n")
    t.read_until("Password: ")
    assert not t.echo_on()
    t.proc.send_signal(signal.SIGTSTP)
    wait_for(lambda: process_state(t.proc.pid) == "T")
    assert t.echo_on()  # the shell gets its terminal back as it was
    t.proc.send_signal(signal.SIGCONT)
    wait_for(lambda: not t.echo_on())  # after `fg` the password is not shown
    assert process_state(t.proc.pid) != "T"
    # The prompt comes again: a Ctrl-Z typed on the terminal drops what was typed before it.
    t.read_until("Password: Password: ")
    if after == "interrupt":
        t.proc.send_signal(signal.SIGINT)
        rc, out = t.finish()
        assert (rc, out) == (1, f"User: {emulator.user}\nPassword: Password: \n")
        assert t.echo_on()
        assert not (home / ".nimbo").exists()
        return
    t.type(emulator.password + "\n")
    rc, out = t.finish()
    assert (rc, out) == (0, f"User: {emulator.user}\nPassword: Password: \n{LOGGED_IN}\n")
    assert t.echo_on()
    assert session(home)[1]["profile"]["username"] == emulator.user


def test_a_hangup_ignored_before_stays_ignored_at_the_password_prompt(terminal, emulator, home):
    # As under nohup: the prompt's own handling of SIGHUP must not end the login.
    t = terminal(preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
    t.read_until("User: ")
    t.type(emulator.user + "\n")
    t.read_until("Password: ")
    t.proc.send_signal(signal.SIGHUP)
    t.type(emulator.password + "\n")
    rc, out = t.finish()
    assert (rc, out) == (0, f"User: {emulator.user}\nPassword: \n{LOGGED_IN}\n")


def test_debug_output_shows_no_secret(terminal, emulator, home):
    rc, out = console_login(terminal, emulator.user, emulator.password, "--debug")
    assert rc == 0, out
    config = session(home)[1]
    for secret in (emulator.password, config["JWT"], config["AccessToken"],
                   CLIENT_SECRET):
        assert secret not in out


# --- the browser flow -----------------------------------------------------------------------

BROWSER_FOLLOWS = """#!/bin/sh
# Records the URL, then follows it in the background as a browser would.
printf '%s\\n' "$1" >> "$BROWSER_LOG"
(curl -s -L --cacert "$SSL_CERT_FILE" -o "$BROWSER_PAGE.part" "$1" &&
 mv "$BROWSER_PAGE.part" "$BROWSER_PAGE") </dev/null >/dev/null 2>&1 &
"""

BROWSER_RECORDS = """#!/bin/sh
# Only records the URL: the test plays the browser.
printf '%s\\n' "$1" >> "$BROWSER_LOG"
"""


@pytest.fixture
def browser(tmp_path):
    """Makes a BROWSER script; its log lists the URLs it was asked to open."""

    class Browser:
        log = tmp_path / "browser.log"
        page = tmp_path / "browser.page"

        def script(self, text, setting="{script}"):
            """The environment of a login whose BROWSER is setting, "{script}" standing for
            the script's path."""
            path = tmp_path / "browser"
            path.write_text(text)
            path.chmod(0o755)
            return {"BROWSER": setting.format(script=path), "BROWSER_LOG": str(self.log),
                    "BROWSER_PAGE": str(self.page)}

        def urls(self):
            return self.log.read_text().splitlines() if self.log.exists() else []

        def shown_page(self):
            # The browser finishes reading the answer just after nimbo has ended.
            deadline = time.monotonic() + 10
            while not self.page.exists() and time.monotonic() < deadline:
                time.sleep(0.05)
            return self.page.read_text()

    return Browser()


def authorize_query(url):
    """The authorize URL's parameters in order, as written (no decoding)."""
    assert url.startswith("https://127.0.0.1:8443/authorize?"), url
    return [tuple(p.split("=", 1)) for p in url.split("?", 1)[1].split("&")]


def test_browser_login_stores_the_session_and_commands_work(emulator, home, nimbo, login_env,
                                                            browser):
    emulator.identity_control("auto-approve", {"username": emulator.user})
    r = nimbo("login", env={**login_env, **browser.script(BROWSER_FOLLOWS)})
    [url] = browser.urls()
    assert (r.rc, r.out) == (0, f"{OPENED}{url}\n{LOGGED_IN}\n")
    assert browser.shown_page() == LOGGED_IN

    query = authorize_query(url)
    assert [k for k, _ in query] == ["response_type", "client_id", "redirect_uri", "state",
                                     "code_challenge", "code_challenge_method"]
    assert query[:3] == [("response_type", "code"),
                         ("client_id", CLIENT_ID),
                         ("redirect_uri", CALLBACK)]
    assert re.fullmatch(r"[A-Za-z0-9_-]{43}", query[3][1])
    # PKCE: the SHA-256 of a verifier only nimbo holds (the provider checked it at the exchange).
    assert re.fullmatch(r"[A-Za-z0-9_-]{43}", query[4][1]) and query[5] == (
        "code_challenge_method", "S256")

    text, config, mode = session(home)
    assert list(config) == ["AccessToken", "JWT", "profile"] and mode == 0o600
    assert config["profile"]["username"] == emulator.user
    assert token_grants(emulator) == ["authorization_code"]
    assert_session_works(nimbo, login_env, emulator, config)

    # A second login asks with a state and a challenge of its own.
    r = nimbo("login", env={**login_env, **browser.script(BROWSER_FOLLOWS)})
    assert r.rc == 0, r.out
    second = authorize_query(browser.urls()[1])
    assert second[3] != query[3] and second[4] != query[4]


BROWSER_IN_FOREGROUND = """#!/bin/sh
# A text-mode browser: it stays until the page has loaded, and the login with it.
printf '%s\\n' "$1" >> "$BROWSER_LOG"
curl -s -L --cacert "$SSL_CERT_FILE" -o "$BROWSER_PAGE" "$1" </dev/null >/dev/null 2>&1
"""


def test_browser_that_stays_in_the_foreground_gets_its_page(emulator, home, nimbo, login_env,
                                                          browser):
    emulator.identity_control("auto-approve", {"username": emulator.user})
    r = nimbo("login", env={**login_env, **browser.script(BROWSER_IN_FOREGROUND)}, timeout=30)
    # The login was done before the opener ended: the "if it did not open" hint is not shown.
    assert (r.rc, r.out) == (0, f"{LOGGED_IN}\n")
    assert browser.shown_page() == LOGGED_IN
    assert session(home)[1]["profile"]["username"] == emulator.user


@pytest.mark.parametrize("text, where", BROKEN_SESSIONS)
def test_browser_login_over_a_broken_session_file_says_where_and_replaces_it(
        emulator, home, nimbo, login_env, browser, text, where):
    (home / ".nimbo").write_text(text)
    emulator.identity_control("auto-approve", {"username": emulator.user})
    r = nimbo("login", env={**login_env, **browser.script(BROWSER_IN_FOREGROUND)}, timeout=30)
    assert (r.rc, r.out) == (0, f"{broken_session_line(home, where)}{LOGGED_IN}\n")
    config = session(home)[1]
    assert list(config) == ["AccessToken", "JWT", "profile"]
    assert_session_works(nimbo, login_env, emulator, config)


def test_browser_login_fills_username_from_nickname(emulator, home, nimbo, login_env, browser):
    # A provider that sends no user name: the nickname (alice's is "alice") stands in, as in the
    # console flow, and the next command finds the user.
    emulator.identity_control("profile", {"username": emulator.user,
                                          "profile": {"username": None}})
    emulator.identity_control("auto-approve", {"username": emulator.user})
    r = nimbo("login", env={**login_env, **browser.script(BROWSER_IN_FOREGROUND)}, timeout=30)
    assert (r.rc, r.out) == (0, f"{LOGGED_IN}\n")
    config = session(home)[1]
    assert config["profile"]["username"] == config["profile"]["nickname"] == emulator.user
    assert_session_works(nimbo, login_env, emulator, config)


BROWSER_WITH_WORDS = """#!/bin/sh
# Records its arguments on one line, then loads the address among them in the foreground.
printf '%s|' "$@" >> "$BROWSER_LOG"
echo >> "$BROWSER_LOG"
for arg; do case $arg in https://*) url=$arg;; esac; done
curl -s -L --cacert "$SSL_CERT_FILE" -o "$BROWSER_PAGE" "$url" </dev/null >/dev/null 2>&1
"""


@pytest.mark.parametrize("setting, words", [
    ("{script} --new-window", ["--new-window", "URL"]),
    ("{script} %s --then-this", ["URL", "--then-this"]),
    # The first command that cannot start, or ends with a failure, hands over to the next.
    ("/nonexistent/browser:false:{script} -x", ["-x", "URL"]),
])
def test_browser_setting_is_a_list_of_commands(emulator, home, nimbo, login_env, browser,
                                               setting, words):
    emulator.identity_control("auto-approve", {"username": emulator.user})
    r = nimbo("login", env={**login_env, **browser.script(BROWSER_WITH_WORDS, setting)},
              timeout=30)
    assert (r.rc, r.out) == (0, f"{LOGGED_IN}\n")
    [line] = browser.urls()
    url = next(w for w in line.split("|") if w.startswith("https://"))
    assert line.split("|")[:-1] == [url if w == "URL" else w for w in words]
    assert browser.shown_page() == LOGGED_IN


def test_browser_login_that_cannot_save_the_session_fails(emulator, home, nimbo, login_env,
                                                         browser, tmp_path):
    emulator.identity_control("auto-approve", {"username": emulator.user})
    for path, reason in unsavable_session_paths(tmp_path):
        r = nimbo("login", env={**login_env, **browser.script(BROWSER_IN_FOREGROUND),
                                "NIMBO_CONFIG": str(path)}, timeout=30)
        error = f"Cannot save the session: {reason}"
        # The login ends with the reason; the console flow does not take over.
        assert (r.rc, r.out) == (1, error + "\n")
        assert browser.shown_page() == "Login failed: " + error
        browser.page.unlink()
    assert_nothing_replaced(tmp_path)


def callback(query, path="/"):
    status, body = http("GET", f"{CALLBACK}{path}?{urllib.parse.urlencode(query)}")
    return status, body


def test_callbacks_are_checked_and_the_flow_keeps_waiting(emulator, home, login_env, browser,
                                                          tmp_path):
    emulator.identity_control("auto-approve", {"username": emulator.user})
    env = client_env(home, login_env, **browser.script(BROWSER_RECORDS))
    proc = subprocess.Popen([NIMBO_BIN, "login"], stdout=subprocess.PIPE, text=True, env=env,
                            cwd=tmp_path)
    try:
        line = proc.stdout.readline()
        [url] = browser.urls()
        assert line == f"{OPENED}{url}\n"
        state = dict(authorize_query(url))["state"]

        # A forged or missing state is refused before any token exchange.
        refused = "Login refused: this callback does not carry the state of the login in progress"
        assert callback({"code": "c1", "state": "forged"}) == (500, refused)
        assert callback({"code": "c1"}) == (500, refused)
        assert token_grants(emulator) == []
        # Other paths are not the callback.
        assert callback({"code": "c1", "state": state}, "/favicon.ico") == (404, "")
        # No code: the provider refuses the exchange, the flow goes on waiting.
        assert callback({"state": state}) == (
            500, "Cannot fetch token: status 403: Invalid authorization code")
        # A token answer without an access token is a failed exchange.
        emulator.identity_control("next-token-answer", {"status": 200, "body": '{"id_token":"x"}'})
        assert callback({"code": "c2", "state": state}) == (
            500, "Cannot fetch token: the answer holds no access token")
        assert not (home / ".nimbo").exists()

        # The real redirect then logs in.
        with urllib.request.urlopen(url, context=emulator.identity_tls(), timeout=20) as page:
            assert page.read().decode() == LOGGED_IN
        assert proc.wait(20) == 0
        assert proc.stdout.read() == f"{LOGGED_IN}\n"
        assert token_grants(emulator) == ["authorization_code"] * 3
        assert session(home)[1]["profile"]["username"] == emulator.user
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        proc.stdout.close()


def test_callback_is_served_beside_idle_connections(emulator, home, login_env, browser,
                                                    tmp_path):
    emulator.identity_control("auto-approve", {"username": emulator.user})
    env = client_env(home, login_env, **browser.script(BROWSER_RECORDS))
    proc = subprocess.Popen([NIMBO_BIN, "login"], stdout=subprocess.PIPE, text=True, env=env,
                            cwd=tmp_path)
    idle = []
    try:
        assert proc.stdout.readline().startswith(OPENED)
        [url] = browser.urls()
        # A local process holds connections open without sending a request.
        idle = [socket.create_connection(("127.0.0.1", 15900), timeout=10) for _ in range(100)]
        with urllib.request.urlopen(url, context=emulator.identity_tls(), timeout=10) as page:
            assert page.read().decode() == LOGGED_IN
        # Nor do they hold the login's end back for long.
        assert proc.wait(10) == 0
        assert proc.stdout.read() == f"{LOGGED_IN}\n"
    finally:
        for connection in idle:
            connection.close()
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        proc.stdout.close()


@pytest.mark.parametrize("script, setting", [
    (BROWSER_RECORDS, "{script}"),
    ("#!/bin/sh\nexit 3\n", "{script}"),
    ("#!/bin/sh\nexit 3\n", "/nonexistent/browser:{script} --new-window:false"),
], ids=["port-taken", "browser-fails", "every-browser-fails"])
def test_browser_trouble_hands_over_to_the_console(emulator, home, nimbo, login_env, browser,
                                                   script, setting):
    holder = socket.socket()
    try:
        if script == BROWSER_RECORDS:
            # Taken the way cpp-httplib takes ports, which a second SO_REUSEPORT bind would share.
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
            holder.bind(("0.0.0.0", 15900))
            holder.listen()
        r = nimbo("login", env={**login_env, **browser.script(script, setting)},
                  input="alice\n")
    finally:
        holder.close()
    assert (r.rc, r.out) == (1, f"User: Password: {NOT_A_TERMINAL}\n")
    if script == BROWSER_RECORDS:
        assert browser.urls() == []


BROWSER_IN_FAMILY = """#!/bin/sh
# Takes the provider's redirect, then follows it to localhost in one address family alone
# ($BROWSER_FAMILY: -4 or -6), as a browser that resolves localhost to that family does.
printf '%s\\n' "$1" >> "$BROWSER_LOG"
location=$(curl -s --cacert "$SSL_CERT_FILE" -o /dev/null -w '%{redirect_url}' "$1")
curl -s "$BROWSER_FAMILY" -o "$BROWSER_PAGE" "$location" </dev/null >/dev/null 2>&1
"""


@pytest.mark.parametrize("family", ["-4", "-6"])
def test_the_callback_answers_localhost_in_either_family(emulator, home, nimbo, login_env,
                                                         browser, family):
    emulator.identity_control("auto-approve", {"username": emulator.user})
    r = nimbo("login", env={**login_env, **browser.script(BROWSER_IN_FAMILY),
                            "BROWSER_FAMILY": family}, timeout=30)
    assert (r.rc, r.out) == (0, f"{LOGGED_IN}\n")
    assert browser.shown_page() == LOGGED_IN
    assert session(home)[1]["profile"]["username"] == emulator.user


@pytest.mark.parametrize("family, address, shown", [
    (socket.AF_INET6, "::1", "[::1]:15900"),
    (socket.AF_INET, "127.0.0.1", "127.0.0.1:15900"),
])
def test_a_process_holding_the_callback_port_in_one_family_never_gets_the_code(
        emulator, home, nimbo, login_env, browser, family, address, shown):
    """Another local program listening on [::1]:15900 (where a browser tries localhost first)
    would receive the code: no browser login then, and nothing reaches it."""
    emulator.identity_control("auto-approve", {"username": emulator.user})
    squatter = socket.socket(family)
    try:
        squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        squatter.bind((address, 15900))
        squatter.listen()
        squatter.setblocking(False)
        r = nimbo("login", "--debug", env={**login_env, **browser.script(BROWSER_FOLLOWS)},
                  input="alice\n")
        # The console flow takes over, as for any port that is taken.
        assert (r.rc, r.out) == (1, "[Server listening]\n"
                                    f"[Cannot listen on {shown}: address already in use]\n"
                                    f"User: Password: {NOT_A_TERMINAL}\n")
        assert browser.urls() == [] and token_grants(emulator) == []
        with pytest.raises(BlockingIOError):
            squatter.accept()
    finally:
        squatter.close()


def test_while_nimbo_waits_no_other_process_takes_the_callback_port(emulator, home, login_env,
                                                                    browser, tmp_path):
    emulator.identity_control("auto-approve", {"username": emulator.user})
    env = client_env(home, login_env, **browser.script(BROWSER_RECORDS))
    proc = subprocess.Popen([NIMBO_BIN, "login"], stdout=subprocess.PIPE, text=True, env=env,
                            cwd=tmp_path)
    try:
        assert proc.stdout.readline().startswith(OPENED)
        for family, address in [(socket.AF_INET6, "::1"), (socket.AF_INET, "127.0.0.1"),
                                (socket.AF_INET6, "::"), (socket.AF_INET, "0.0.0.0")]:
            with socket.socket(family) as late:
                late.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                late.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
                with pytest.raises(OSError) as taken:
                    late.bind((address, 15900))
                    late.listen()
                assert taken.value.errno == errno.EADDRINUSE, address
        [url] = browser.urls()
        with urllib.request.urlopen(url, context=emulator.identity_tls(), timeout=20) as page:
            assert page.read().decode() == LOGGED_IN
        assert proc.wait(20) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        proc.stdout.close()


IPV6_SWITCH = "/proc/sys/net/ipv6/conf/lo/disable_ipv6"


@pytest.fixture
def without_ipv6():
    """This test's network namespace with no IPv6 on its loopback interface (as root only: an
    ordinary user cannot change the namespace's settings), restored after the test."""
    try:
        with open(IPV6_SWITCH, "w") as switch:
            switch.write("1")
    except OSError as e:
        pytest.skip(f"IPv6 cannot be switched off here: {e}")
    try:
        yield
    finally:
        with open(IPV6_SWITCH, "w") as switch:
            switch.write("0")


def test_a_machine_without_ipv6_logs_in_over_ipv4(without_ipv6, emulator, home, nimbo,
                                                  login_env, browser):
    emulator.identity_control("auto-approve", {"username": emulator.user})
    r = nimbo("login", "--debug", env={**login_env, **browser.script(BROWSER_IN_FOREGROUND)},
              timeout=30)
    assert r.rc == 0, r.out
    assert "[No IPv6 loopback here: the callback listens on 127.0.0.1 alone]\n" in r.out
    assert r.out.endswith(f"{LOGGED_IN}\n[Server finished]\n")
    assert session(home)[1]["profile"]["username"] == emulator.user


# --- the emulator's identity provider, as the flows rely on it ------------------------------

VERIFIER = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"  # RFC 7636, appendix B
CHALLENGE = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"


class Stay(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args):
        return None  # keep the 302: its Location carries the code


def authorize(emulator, **overrides):
    """GET /authorize as the client asks (overrides changing or, with None, leaving out a
    parameter): (status, the Location of a redirect or the body)."""
    emulator.identity_control("auto-approve", {"username": emulator.user})
    opener = urllib.request.build_opener(
        urllib.request.HTTPSHandler(context=emulator.identity_tls()), Stay)
    params = {"response_type": "code", "client_id": CLIENT_ID, "redirect_uri": CALLBACK,
              "state": "s1", "code_challenge": CHALLENGE, "code_challenge_method": "S256",
              **overrides}
    query = urllib.parse.urlencode({k: v for k, v in params.items() if v is not None})
    try:
        with opener.open(f"{IDENTITY_URL}/authorize?{query}", timeout=10) as page:
            return page.status, page.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers["Location"] if e.code == 302 else e.read().decode()


def code_exchange(emulator, code, secret=CLIENT_SECRET, redirect=CALLBACK, verifier=VERIFIER):
    basic = base64.b64encode(f"{CLIENT_ID}:{secret}".encode()).decode()
    fields = {"grant_type": "authorization_code", "code": code, "redirect_uri": redirect}
    if verifier is not None:
        fields["code_verifier"] = verifier
    status, body = http("POST", f"{IDENTITY_URL}/oauth/token", urllib.parse.urlencode(fields),
                        {"Authorization": "Basic " + basic,
                         "Content-Type": "application/x-www-form-urlencoded"},
                        context=emulator.identity_tls())
    answer = json.loads(body)
    return status, answer.get("error_description", sorted(answer))


def new_code(emulator):
    status, location = authorize(emulator)
    assert status == 302 and location.startswith(CALLBACK + "?code="), (status, location)
    assert location.endswith("&state=s1")
    return urllib.parse.parse_qs(urllib.parse.urlsplit(location).query)["code"][0]


def test_identity_provider_checks_client_code_and_redirect(emulator):
    code = new_code(emulator)
    assert code_exchange(emulator, code, secret="wrong") == (401, "Client authentication failed")
    assert code_exchange(emulator, code) == (200, ["access_token", "expires_in", "id_token",
                                                   "scope", "token_type"])
    assert code_exchange(emulator, code) == (403, "Invalid authorization code")  # single use
    assert code_exchange(emulator, new_code(emulator), redirect="http://localhost:15901") == (
        403, "The redirect_uri does not match the one of the authorization request")


def test_identity_provider_trades_a_code_only_for_the_verifier_of_its_challenge(emulator):
    # Without the verifier, or with another one, the code is refused, and gone: whoever took it
    # on its way to nimbo cannot use it.
    for verifier, refusal in [
            (None, (400, "The code_verifier is missing")),
            ("x" * 43, (403, "The code_verifier does not match the code_challenge of the "
                             "authorization request")),
            (VERIFIER[:-1], (403, "The code_verifier does not match the code_challenge of the "
                                  "authorization request"))]:
        code = new_code(emulator)
        assert code_exchange(emulator, code, verifier=verifier) == refusal
        assert code_exchange(emulator, code) == (403, "Invalid authorization code")
    # An authorization request without PKCE (S256) gets no code at all.
    pkce_required = "PKCE is required: code_challenge (S256) and code_challenge_method=S256"
    for overrides in [{"code_challenge": None}, {"code_challenge_method": None},
                      {"code_challenge_method": "plain"}, {"code_challenge": VERIFIER + "x"}]:
        assert authorize(emulator, **overrides) == (400, pkce_required), overrides


@pytest.mark.parametrize("redirect", [
    "http://localhost:1@evil.example/cb",
    "http://localhost:15900@evil.example",
    "http://localhost:15900.evil.example/",
    "http://localhost:15901",
    "http://localhost:15900/cb",
    "http://127.0.0.1:15900",
    "https://localhost:15900",
    "http://localhost:15900#x",
    "http://evil.example/",
])
def test_identity_provider_sends_codes_to_a_registered_redirect_uri_only(emulator, redirect):
    assert authorize(emulator, redirect_uri=redirect) == (
        400, "The redirect_uri is not one registered for this client")
    # The login page itself is not shown either, so nobody types a password for it.
    emulator.identity_control("auto-approve", {"username": ""})
    opener = urllib.request.build_opener(
        urllib.request.HTTPSHandler(context=emulator.identity_tls()))
    query = urllib.parse.urlencode({"response_type": "code", "client_id": CLIENT_ID,
                                    "redirect_uri": redirect, "state": "s",
                                    "code_challenge": CHALLENGE, "code_challenge_method": "S256"})
    with pytest.raises(urllib.error.HTTPError) as refused:
        opener.open(f"{IDENTITY_URL}/authorize?{query}", timeout=10)
    assert refused.value.code == 400
