"""The emulator as a hostile neighbour finds it: the control API only with --test-controls and
only for loopback peers, nothing a web page can reach through the user's browser, every user
route behind its owner's token, no credentials in the request records, nothing that a client can
grow without bound, no control input out of range, and every name the signer signs stored."""
from http.client import HTTPConnection, HTTPSConnection
import json
import os
import socket
import ssl
import subprocess
import time
import urllib.parse

import pytest

from conftest import (EMULATOR_BIN, EMULATOR_TOKEN, IDENTITY_URL, exchange, http,
                      start_emulator, stop_emulator)

# A second address of this test's network namespace, beyond loopback (tests/integration/
# run_isolated puts it on lo): a connection from it is what a peer on another machine makes.
REMOTE = "192.0.2.1"
MODEL = "/users/alice/models/m/latest"
BOB = {"Authorization": "Bearer bob-token"}


def remote_address_available():
    try:
        with socket.socket() as s:
            s.bind((REMOTE, 0))
        return True
    except OSError:
        return False


def request_from(address, port, method, target, body=None, https=False):
    """One request to 127.0.0.1:port sent from address: (status, body text)."""
    if https:
        conn = HTTPSConnection("127.0.0.1", port, timeout=10, source_address=(address, 0),
                               context=ssl._create_unverified_context())
    else:
        conn = HTTPConnection("127.0.0.1", port, timeout=10, source_address=(address, 0))
    try:
        headers = {"Content-Type": "application/json"} if body is not None else {}
        conn.request(method, target, body=body, headers=headers)
        answer = conn.getresponse()
        return answer.status, answer.read().decode()
    finally:
        conn.close()


# A name that a web page's owner controls and has pointed at 127.0.0.1 (DNS rebinding): the user's
# browser sends it as the Host of the page's requests.
REBOUND = "rebound.example"
FOREIGN_HOST = ("this emulator listens on loopback and answers only requests for localhost, "
                "127.0.0.1 or [::1] at its port (the Host header names another host)")
JSON = {"Content-Type": "application/json"}


def sent(port, method, target, body=None, host=None, headers=None):
    """One request to 127.0.0.1:port (HTTPS on 8443) with this Host header (none when host is
    ""; the address and port when it is None): (status, body text, headers)."""
    if port == 8443:
        conn = HTTPSConnection("127.0.0.1", port, timeout=10,
                               context=ssl._create_unverified_context())
    else:
        conn = HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.putrequest(method, target, skip_host=host is not None,
                        skip_accept_encoding=True)
        if host:
            conn.putheader("Host", host)
        for name, value in (headers or {}).items():
            conn.putheader(name, value)
        data = body.encode() if body is not None else None
        if data is not None:
            conn.putheader("Content-Length", str(len(data)))
        conn.endheaders(data)
        answer = conn.getresponse()
        return answer.status, answer.read().decode(), dict(answer.getheaders())
    finally:
        conn.close()


CONTROL_ROUTES = [
    (8080, "GET", "/_emulator/requests", None),
    (8080, "POST", "/_emulator/users", '{"username": "mallory", "token": "m"}'),
    (8080, "POST", "/_emulator/config", '{"ping_status": 503}'),
    (8080, "GET", "/_emulator/storage/uploads", None),
    (8080, "POST", "/_emulator/git/stall", '{"stall": true}'),
    (8080, "POST", "/_emulator/faults", '{"route": "*", "kind": "stall"}'),
    (8443, "GET", "/_emulator/identity/requests", None),
    (8443, "POST", "/_emulator/identity/auto-approve", '{"username": "alice"}'),
    (8443, "POST", "/_emulator/faults", '{"route": "*", "kind": "html500"}'),
]


@pytest.mark.parametrize("port, method, target, body", CONTROL_ROUTES)
def test_without_test_controls_the_control_routes_are_unknown(tmp_path, port, method, target,
                                                              body):
    proc = subprocess.Popen(
        [EMULATOR_BIN, "--data-dir", str(tmp_path / "data"), "--user", "alice", "--token",
         EMULATOR_TOKEN], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert "listening on" in proc.stdout.readline()
        assert proc.stdout.readline().startswith("nimbo-emulator: identity provider listening")
        assert request_from("127.0.0.1", port, method, target, body, https=port == 8443)[0] == 404
        # The service itself still answers.
        assert http("GET", "http://127.0.0.1:8080/ping/alice",
                    headers={"Authorization": "Bearer " + EMULATOR_TOKEN}) == (200, "pong")
    finally:
        stop_emulator(proc)


@pytest.mark.skipif(not remote_address_available(), reason=f"{REMOTE} is not an address here")
def test_beyond_loopback_the_control_routes_answer_loopback_peers_only(tmp_path):
    proc = start_emulator(tmp_path / "data", "--host", "0.0.0.0", "--identity-host", "0.0.0.0")
    try:
        for port, method, target, body in CONTROL_ROUTES:
            assert request_from(REMOTE, port, method, target, body, https=port == 8443) == (
                403, "the control API answers loopback peers only"), target
        # Nothing of the refused requests took effect.
        assert json.loads(request_from("127.0.0.1", 8080, "POST", "/_emulator/config", "{}")[1])[
            "ping_status"] == 0
        assert json.loads(request_from("127.0.0.1", 8080, "GET", "/_emulator/git/stall")[1])[
            "stall"] is False
        for port in (8080, 8443):
            assert request_from("127.0.0.1", port, "GET", "/_emulator/faults",
                                https=port == 8443) == (200, "[]")
        # The public routes answer any peer that holds a token, whatever it names as Host.
        conn = HTTPConnection("127.0.0.1", 8080, timeout=10, source_address=(REMOTE, 0))
        conn.request("GET", "/ping/alice", headers={"Authorization": "Bearer " + EMULATOR_TOKEN})
        assert conn.getresponse().status == 200
        conn.close()
        assert sent(8080, "GET", "/ping/alice", host=f"{REBOUND}:8080",
                    headers={"Authorization": "Bearer " + EMULATOR_TOKEN})[:2] == (200, "pong")
        # The control API never answers a page through a rebound name, from loopback either.
        for port, method, target, body in CONTROL_ROUTES:
            assert sent(port, method, target, body, host=f"{REBOUND}:{port}",
                        headers=JSON)[:2] == (421, FOREIGN_HOST), target
    finally:
        stop_emulator(proc)
    warnings = proc.stderr.read()
    assert warnings == (
        "nimbo-emulator: warning: the REST API listens on 0.0.0.0:8080, beyond loopback: other "
        "machines that reach it, and web pages through any host name that points at it, can use "
        "the REST API, the Git hosting and the asset storage (the control API answers loopback "
        "peers only)\n"
        "nimbo-emulator: warning: the identity provider listens on 0.0.0.0:8443, beyond "
        "loopback: other machines that reach it, and web pages through any host name that points "
        "at it, can use the login page and the token endpoint of every user (the control API "
        "answers loopback peers only)\n")


# Every route of the REST API that names a user, as the client sends it.
USER_ROUTES = [
    ("GET", "/url/code?name=m&user=alice", None),
    ("GET", "/url/data?cloud=gcloud&name=m&path=c%2Fw.bin&user=alice&verb=PUT", None),
    ("GET", "/users/alice/models", None),
    ("GET", "/users/alice/models/m", None),
    ("GET", MODEL, None),
    ("PUT", MODEL, '{"commit": "c", "metadata": "", "spec": ""}'),
    ("POST", MODEL, '{"action": "deploy"}'),
    ("DELETE", MODEL, None),
    ("GET", MODEL + "/log?follow=false", None),
    ("GET", MODEL + "/log?follow=true", None),
]


@pytest.mark.parametrize("method, target, body", USER_ROUTES)
def test_every_user_route_needs_a_token_of_that_user(emulator, method, target, body):
    emulator.control("users", {"username": "bob", "password": "pw", "token": "bob-token"})
    emulator.create_model("m", status="LIVE")
    emulator.append_log("m", "latest", "secret weights loaded\n")
    cases = [({}, 401), ({"Authorization": "Bearer nobody-holds-this"}, 401),
             ({"Authorization": EMULATOR_TOKEN}, 401), (BOB, 403)]
    for headers, expected in cases:
        status, answer_headers, answer = exchange(8080, method, target, body, headers)
        assert status == expected, (headers, answer)
        assert b"secret" not in answer
        if expected == 401:
            assert answer_headers["WWW-Authenticate"] == 'Bearer realm="nimbo-emulator"'
    # Nothing was changed by the refused requests; the owner gets the answer.
    assert emulator.model("m")["status"] == "LIVE"
    conn = HTTPConnection("127.0.0.1", 8080, timeout=10)
    conn.request(method, target, body=body, headers=emulator.auth())
    assert conn.getresponse().status == 200
    conn.close()


def test_the_403_and_401_answers_name_the_user(emulator):
    emulator.control("users", {"username": "bob", "password": "pw", "token": "bob-token"})
    assert http("GET", emulator.url + "/users/alice/models", headers=BOB) == (
        403, "forbidden: the bearer token is not one of user alice")
    assert http("GET", emulator.url + "/users/alice/models") == (
        401, 'unauthorized: this route needs "Authorization: Bearer TOKEN" with a token of user '
             "alice")
    assert http("GET", emulator.url + "/url/code?name=m", headers=emulator.auth()) == (
        400, "missing query parameter user")


def test_followed_logs_leave_workers_for_every_other_route(emulator):
    emulator.create_model("m", status="LIVE")
    emulator.append_log("m", "latest", "ready\n")
    follows = []
    try:
        for _ in range(80):
            conn = HTTPConnection("127.0.0.1", 8080, timeout=10)
            conn.request("GET", MODEL + "/log?follow=true", headers=emulator.auth())
            answer = conn.getresponse()
            assert answer.read1() == b"ready\n"
            follows.append(conn)
        assert http("GET", emulator.url + "/ping/alice", headers=emulator.auth(),
                    timeout=5) == (200, "pong")
    finally:
        emulator.end_follow("m", "latest")
        for conn in follows:
            conn.close()


# --- Web pages in the user's browser -----------------------------------------------------------

MALLORY = '{"username": "mallory", "password": "pw", "token": "mallory-token"}'


def mallory_exists():
    return http("GET", "http://127.0.0.1:8080/ping/mallory",
                headers={"Authorization": "Bearer mallory-token"})[0] == 200


@pytest.mark.parametrize("host", [f"{REBOUND}:{{port}}", REBOUND, "localhost:1{port}",
                                  "127.0.0.1.nip.io:{port}", "192.0.2.1:{port}", ""])
def test_a_rebound_host_is_answered_421_before_any_handler_runs(emulator, host):
    """What a page on another site reaches through DNS rebinding, on each listener: nothing is
    recorded, no user added, no sign-in started, no code issued."""
    emulator.identity_control("auto-approve", {"username": emulator.user})
    emulator.clear_requests()
    emulator.identity_control("requests", method="DELETE")
    requests = [
        (8080, "GET", "/ping/alice", None, {"Authorization": "Bearer " + EMULATOR_TOKEN}),
        (8080, "GET", "/_emulator/requests", None, {}),
        (8080, "POST", "/_emulator/users", MALLORY, JSON),
        (8080, "PUT", MODEL, '{"commit": "c", "metadata": "", "spec": ""}',
         {"Authorization": "Bearer " + EMULATOR_TOKEN, **JSON}),
        (8443, "GET", "/authorize?response_type=code&client_id=x&redirect_uri="
                      "http%3A%2F%2Flocalhost%3A15900&state=s", None, {}),
        (8443, "POST", "/_emulator/identity/auto-approve", '{"username": "alice"}', JSON),
        (3000, "GET", "/signin", None, {}),
        (3000, "GET", "/_emulator/health", None, {}),
    ]
    for port, method, target, body, headers in requests:
        status, text, answer_headers = sent(port, method, target, body, host.format(port=port),
                                            headers)
        assert (status, text) == (421, FOREIGN_HOST), (port, target)
        assert "Set-Cookie" not in answer_headers and "Location" not in answer_headers
    assert emulator.requests() == [] and emulator.identity_requests() == []
    assert not mallory_exists() and emulator.model("m") is None


@pytest.mark.parametrize("port, host", [(8080, "localhost:8080"), (8080, "127.0.0.1:8080"),
                                        (8080, "0.0.0.0:8080"), (8443, "localhost:8443"),
                                        (3000, "localhost:3000"), (3000, "[::1]:3000")])
def test_the_names_of_this_machine_are_answered(emulator, port, host):
    assert sent(port, "GET", "/_emulator/health", host=host)[0] == 200


CONTROL_REFUSED = "the control API takes application/json bodies only"


def foreign_origin(own):
    return (f"the control API answers requests from its own origin only ({own}), not from the "
            "web page of another")


@pytest.mark.parametrize("headers, answer", [
    # A form or a fetch() of another origin sends these without asking first (no preflight).
    ({"Content-Type": "text/plain"}, (415, CONTROL_REFUSED)),
    ({"Content-Type": "text/plain;charset=UTF-8", "Origin": "http://127.0.0.1:8080"},
     (415, CONTROL_REFUSED)),
    ({"Content-Type": "application/x-www-form-urlencoded"}, (415, CONTROL_REFUSED)),
    # (a body that is no multipart form is refused by the HTTP server before any route)
    ({"Content-Type": "multipart/form-data; boundary=x"}, (400, "")),
    ({}, (415, CONTROL_REFUSED)),
    ({"Content-Type": "application/jsonx"}, (415, CONTROL_REFUSED)),
    # Another origin, even with JSON (a page that got past the preflight somehow).
    ({**JSON, "Origin": "http://evil.example"}, (403, foreign_origin("http://127.0.0.1:8080"))),
    ({**JSON, "Origin": "null"}, (403, foreign_origin("http://127.0.0.1:8080"))),
    ({**JSON, "Origin": "http://localhost:8080"}, (403, foreign_origin("http://127.0.0.1:8080"))),
    ({**JSON, "Origin": "http://127.0.0.1:3000"}, (403, foreign_origin("http://127.0.0.1:8080"))),
    ({"Content-Type": "text/plain", "Origin": "http://evil.example"},
     (403, foreign_origin("http://127.0.0.1:8080"))),
])
def test_a_control_request_a_web_page_could_send_is_refused(emulator, headers, answer):
    assert sent(8080, "POST", "/_emulator/users", MALLORY, headers=headers)[:2] == answer
    assert not mallory_exists()


def test_control_requests_of_their_own_origin_in_json_are_taken(emulator):
    for port, own, target, body in [
            (8080, "http://127.0.0.1:8080", "/_emulator/users", MALLORY),
            (8443, "https://127.0.0.1:8443", "/_emulator/identity/auto-approve",
             '{"username": "alice"}')]:
        assert sent(port, "POST", target, body, headers={"Content-Type": "text/plain"})[:2] == (
            415, CONTROL_REFUSED)
        headers = {"Content-Type": "Application/JSON; charset=utf-8", "Origin": own}
        assert sent(port, "POST", target, body, headers=headers)[0] == 200
    assert mallory_exists()


def test_the_request_records_show_no_credentials(emulator):
    secrets = {"Authorization": "Bearer " + EMULATOR_TOKEN, "Cookie": "nimbo_session=s3cr3t",
               "Proxy-Authorization": "Basic dXNlcjpwYXNz", "X-Probe": "kept"}
    assert sent(8080, "GET", "/ping/alice", headers=secrets)[:2] == (200, "pong")
    assert sent(8443, "GET", "/userinfo", headers={
        "Authorization": "Bearer not-a-token", "Cookie": "a=b",
        "Proxy-Authorization": "Basic dXNlcjpwYXNz"})[0] == 401
    [rest] = emulator.requests()
    identity = [r for r in emulator.identity_requests() if r["path"] == "/userinfo"]
    # The REST port's front, as any proxy, passes no Proxy-Authorization on.
    assert {k: v for k, v in rest["headers"].items() if k in secrets} == {
        "Authorization": "Bearer ***", "Cookie": "***", "X-Probe": "kept"}
    assert [(r["headers"]["Authorization"], r["headers"]["Cookie"],
             r["headers"]["Proxy-Authorization"]) for r in identity] == [
        ("Bearer ***", "***", "Basic ***")]


def test_the_request_record_keeps_bounded_bodies_and_the_last_1000_requests(emulator):
    big = "x" * (1 << 20)
    conn = HTTPConnection("127.0.0.1", 8080, timeout=10)
    conn.request("PUT", MODEL, body=big, headers={"Content-Type": "application/json"})
    conn.getresponse().read()
    [entry] = emulator.requests()
    assert (len(entry["body"]), entry["body"], entry["body_size"]) == (
        16384, "x" * 16384, 1 << 20)
    for i in range(1005):
        conn.request("GET", f"/ping/alice?i={i}")
        conn.getresponse().read()
    conn.close()
    kept = emulator.requests()
    assert len(kept) == 1000
    assert (kept[0]["query"], kept[-1]["query"]) == ("i=5", "i=1004")


@pytest.mark.parametrize("route, body, message", [
    ("config", {"delay_ms": -1}, "delay_ms must be a whole number from 0 to 86400000"),
    ("config", {"delay_ms": 10 ** 20}, "delay_ms must be a whole number from 0 to 86400000"),
    ("config", {"delay_ms": 1.5}, "delay_ms must be a whole number from 0 to 86400000"),
    ("config", {"ping_status": 42}, "ping_status must be 0 (the token check) or from 100 to 599"),
    ("config", {"ping_status": 2 ** 40},
     "ping_status must be 0 (the token check) or from 100 to 599"),
    ("refuse", {"action": "deploy", "status": 1000, "body": "x"},
     "status must be a whole number from 100 to 599"),
    ("answer", {"method": "GET", "path": "/x", "status": -200, "body": ""},
     "status must be a whole number from 100 to 599"),
    ("storage/config", {"url_ttl_s": 10 ** 12},
     "url_ttl_s must be a whole number from -31536000 to 31536000"),
    ("storage/config", {"bytes_per_s": -5},
     "bytes_per_s must be a whole number from 0 to 1099511627776"),
    ("storage/fail", {"action": "refuse", "status": 99},
     "status must be a whole number from 100 to 599"),
    ("storage/fail", {"action": "drop", "after": -1},
     "after must be a whole number from 0 to 2147483647"),
])
def test_control_input_out_of_range_is_refused_and_changes_nothing(emulator, route, body,
                                                                   message):
    before = emulator.configure(), emulator.storage_config()
    assert http("POST", f"{emulator.url}/_emulator/{route}", body) == (400, message)
    assert (emulator.configure(), emulator.storage_config()) == before


@pytest.mark.parametrize("name", [
    "line\nbreak.bin", "carriage\rreturn.bin", "tab\tand space.bin", "100% sure?#.bin",
    "plus+and&amp;=.bin", "ünïcødé-名前.bin", "dir/sub dir/file.bin", "x" * 255,
])
def test_every_name_the_signer_signs_is_stored(emulator, name):
    query = urllib.parse.urlencode({"cloud": "gcloud", "name": "m", "path": "c0ffee/" + name,
                                    "user": "alice", "verb": "PUT"})
    status, body = http("GET", f"{emulator.url}/url/data?{query}", headers=emulator.auth())
    assert status == 200, body
    parts = urllib.parse.urlsplit(json.loads(body)["url"])
    assert exchange(8080, "PUT", parts.path + "?" + parts.query, b"bytes")[0] == 200
    assert emulator.stored_object("alice/m/c0ffee/" + name) == b"bytes"


def test_an_upload_is_not_inherited_by_the_git_programs(emulator, tmp_path):
    """While an upload is on its way into the storage, the git http-backend that another request
    starts (and the hooks it runs) must hold neither the upload's file nor its connection."""
    auth = {"Authorization": "Bearer " + EMULATOR_TOKEN}
    assert http("GET", emulator.url + "/git/alice/m.git/info/refs?service=git-receive-pack",
                headers=auth)[0] == 200
    seen = tmp_path / "hook-descriptors"
    hook = tmp_path / "emulator-data/git/alice/m.git/hooks/pre-receive"
    hook.write_text(f"#!/bin/sh\nfor fd in /proc/$$/fd/*; do readlink \"$fd\"; done > {seen}\n"
                    "exit 0\n")
    hook.chmod(0o755)
    # An upload that has begun: its file is open in the storage's incoming directory.
    query = urllib.parse.urlencode({"cloud": "gcloud", "name": "m", "path": "c/w.bin",
                                    "user": "alice", "verb": "PUT"})
    parts = urllib.parse.urlsplit(json.loads(http(
        "GET", f"{emulator.url}/url/data?{query}", headers=emulator.auth())[1])["url"])
    upload = HTTPConnection("127.0.0.1", 8080, timeout=10)
    upload.putrequest("PUT", parts.path + "?" + parts.query)
    upload.putheader("Transfer-Encoding", "chunked")
    upload.endheaders()
    upload.send(b"5\r\nhello\r\n")
    incoming = tmp_path / "emulator-data/storage/incoming"
    for _ in range(100):
        if list(incoming.iterdir()):
            break
        time.sleep(0.05)
    [partial] = list(incoming.iterdir())

    work = tmp_path / "work"
    work.mkdir()
    env = {"PATH": os.environ["PATH"], "HOME": str(tmp_path), "GIT_CONFIG_NOSYSTEM": "1",
           "GIT_CONFIG_COUNT": "1", "GIT_CONFIG_KEY_0": "http.extraHeader",
           "GIT_CONFIG_VALUE_0": "Authorization: Bearer " + EMULATOR_TOKEN,
           "GIT_AUTHOR_NAME": "T", "GIT_AUTHOR_EMAIL": "t@example.com",
           "GIT_COMMITTER_NAME": "T", "GIT_COMMITTER_EMAIL": "t@example.com"}
    for args in (["init", "-q"], ["commit", "-q", "--allow-empty", "-m", "a"],
                 ["push", "-q", emulator.url + "/git/alice/m.git", "HEAD:refs/heads/x"]):
        subprocess.run(["git", *args], cwd=work, env=env, check=True, capture_output=True)
    held = seen.read_text().split("\n")
    assert str(partial) not in held
    # Nor does it hold a connection of the emulator's (the upload's, or any other).
    assert [target for target in held if "storage" in target or "socket" in target] == []

    upload.send(b"0\r\n\r\n")
    assert upload.getresponse().status == 200
    upload.close()
    assert emulator.stored_object("alice/m/c/w.bin") == b"hello"
