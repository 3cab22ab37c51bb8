"""Requests that are safe to repeat (the service's GETs) are sent again after a dropped connection
or a 502/503/504, saying so on standard error; everything else is sent once. The waits are
shortened by NIMBO_RETRY_WAIT_SCALE (conftest.py)."""
import http.server
import re
import threading

import pytest

from conftest import EMULATOR_HOST, EMULATOR_PORT, write_session

LISTING = "/users/alice/models"
NO_MODELS = 'Logged in as "alice"\n\nYou haven\'t uploaded any models yet :)\n'


def notice(method, path, retry, reason):
    """The pattern of one retry notice (its wait varies)."""
    return (re.escape(f"Retrying {method} http://0.0.0.0:8080{path} in ") + r"\d+ ms" +
            re.escape(f" (retry {retry} of 3): {reason}"))


def gets(emulator, path):
    return [r for r in emulator.requests() if (r["method"], r["path"]) == ("GET", path)]


@pytest.mark.parametrize("status, reason", [(502, "502 Bad Gateway"),
                                            (503, "503 Service Unavailable"),
                                            (504, "504 Gateway Timeout")])
def test_an_overloaded_service_is_asked_again(nimbo, emulator, logged_in, status, reason):
    emulator.answer_next("GET", LISTING, "busy", status=status, content_type="text/plain")
    emulator.clear_requests()
    r = nimbo("ls")
    assert (r.rc, r.out) == (0, NO_MODELS)
    assert re.fullmatch(notice("GET", LISTING, 1, reason) + "\n", r.err), r.err
    assert len(gets(emulator, LISTING)) == 2


def test_the_log_is_asked_for_again_before_any_of_it_is_shown(nimbo, emulator, logged_in):
    emulator.create_model("m", status="LIVE")
    emulator.append_log("m", "latest", "booting\n")
    emulator.answer_next("GET", "/users/alice/models/m/latest/log", "restarting", status=503,
                         content_type="text/plain")
    r = nimbo("logs", "m:latest")
    assert (r.rc, r.out) == (0, "booting\n\n")
    assert re.fullmatch(notice("GET", "/users/alice/models/m/latest/log", 1,
                               "503 Service Unavailable") + "\n", r.err), r.err


def test_a_model_record_read_while_waiting_is_asked_for_again(nimbo, emulator, logged_in):
    emulator.create_model("m")
    emulator.configure(delay_ms=0)
    emulator.answer_next("GET", "/users/alice/models/m/latest", "", status=504)
    r = nimbo("deploy", "m:latest")
    assert (r.rc, r.out) == (0, "> Deploying model m:latest\nSuccessfully deployed m:latest\n")
    assert re.fullmatch(notice("GET", "/users/alice/models/m/latest", 1, "504 Gateway Timeout") +
                        "\n", r.err), r.err


def test_a_deployment_answered_503_is_not_sent_again(nimbo, emulator, logged_in):
    emulator.create_model("m")
    emulator.refuse_next("deploy", 503, "overloaded")
    emulator.clear_requests()
    r = nimbo("deploy", "m:latest")
    assert (r.rc, r.out, r.err) == (1, "> Deploying model m:latest\nError: overloaded\n", "")
    assert [r["method"] for r in emulator.requests() if r["method"] == "POST"] == ["POST"]


class StandIn(http.server.ThreadingHTTPServer):
    """A stand-in for the service on the emulator's address: the ping succeeds; the listing gets
    the scripted answers in turn ("drop": the connection is closed without an answer)."""

    def __init__(self, script):
        self.script = list(script)
        self.listings = 0
        super().__init__((EMULATOR_HOST, EMULATOR_PORT), Handler)


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith("/ping/"):
            return self.answer(200, "pong")
        self.server.listings += 1
        step = self.server.script.pop(0) if self.server.script else "drop"
        if step == "drop":
            self.close_connection = True
            return
        self.answer(*step)

    def answer(self, status, body):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


@pytest.fixture
def stand_in(home):
    servers = []

    def start(*script):
        write_session(home)
        server = StandIn(script)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.shutdown()
        server.server_close()


def test_a_dropped_connection_is_tried_again(nimbo, stand_in):
    server = stand_in("drop", (200, "[]"))
    r = nimbo("ls")
    assert (r.rc, r.out) == (0, NO_MODELS)
    assert re.fullmatch(notice("GET", LISTING, 1, "Empty reply from server") + "\n", r.err), r.err
    assert server.listings == 2


def test_three_failed_retries_end_with_the_last_error(nimbo, stand_in):
    server = stand_in("drop", (503, "busy"), "drop", "drop")
    r = nimbo("ls")
    assert (r.rc, r.out) == (1, 'Logged in as "alice"\nGet "http://0.0.0.0:8080/users/alice/'
                                'models": Empty reply from server\n')
    reasons = ["Empty reply from server", "503 Service Unavailable", "Empty reply from server"]
    assert re.fullmatch("".join(notice("GET", LISTING, i + 1, reason) + "\n"
                                for i, reason in enumerate(reasons)), r.err), r.err
    assert server.listings == 4


def test_a_refusal_is_never_tried_again(nimbo, stand_in):
    server = stand_in((404, "no such user"), (200, "[]"))
    r = nimbo("ls")
    assert (r.rc, r.out, r.err) == (1, 'Logged in as "alice"\nno such user\n', "")
    assert server.listings == 1
