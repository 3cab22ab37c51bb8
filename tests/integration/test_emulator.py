"""The emulator as the other tests rely on it: its REST routes, its control API, its log stream."""
from http.client import HTTPConnection, HTTPSConnection
import json
import os
from pathlib import Path
import re
import socket
import sqlite3
import subprocess

import pytest

from conftest import (EARLIER_DATABASE_SCHEMA, EMULATOR_BIN, IDENTITY_URL, http, start_emulator,
                      stop_emulator)

MODEL = "/users/alice/models/mnist/latest"


@pytest.mark.parametrize("user, authorization, expected", [
    ("alice", "Bearer alice-token", 200),
    ("alice", "Bearer other-token", 401),
    ("bob", "Bearer alice-token", 401),  # a token is good for its own user only
    ("alice", "alice-token", 401),  # not a bearer token
    ("alice", None, 401),
])
def test_ping_checks_the_token_of_the_user(emulator, user, authorization, expected):
    headers = {"Authorization": authorization} if authorization else {}
    assert http("GET", f"{emulator.url}/ping/{user}", headers=headers)[0] == expected


def test_ping_answer_can_be_forced_and_restored(emulator):
    good = {"Authorization": "Bearer alice-token"}
    assert emulator.configure(ping_status=503)["ping_status"] == 503
    assert http("GET", f"{emulator.url}/ping/alice", headers=good) == (503, "service unavailable")
    emulator.configure(ping_status=0)
    assert http("GET", f"{emulator.url}/ping/alice", headers=good)[0] == 200


def test_garbage_after_a_request_ends_that_connection_only(emulator):
    # Bytes that are no request, after a good request on a kept-alive connection (a fuzzer's
    # input): the first request is answered, the garbage refused, the connection closed, and the
    # emulator serves on.
    host, port = emulator.url.removeprefix("http://").split(":")
    with socket.create_connection((host, int(port)), timeout=10) as connection:
        connection.sendall(b"GET /ping/alice HTTP/1.1\r\nHost: " + f"{host}:{port}".encode() +
                           b"\r\n\r\nGARBAGE\r\n\r\n")
        answer = b""
        while chunk := connection.recv(65536):
            answer += chunk
    assert re.findall(rb"HTTP/1\.1 (\d{3}) ", answer) == [b"401", b"400"], answer
    assert emulator.proc.poll() is None
    good = {"Authorization": "Bearer alice-token"}
    assert http("GET", f"{emulator.url}/ping/alice", headers=good) == (200, "pong")


def post_action(emulator, action):
    return http("POST", emulator.url + MODEL, {"action": action}, headers=emulator.auth())


def test_model_record_and_listings(emulator):
    auth = emulator.auth()
    put = {"commit": "3f2a" * 10, "metadata": "", "spec": "name: mnist\n"}
    assert http("PUT", emulator.url + MODEL, put, headers=auth) == (200, "stored")
    emulator.create_model("mnist", "v1", status="LIVE")
    emulator.create_model("other", "latest", user="bob")
    assert json.loads(http("GET", emulator.url + MODEL, headers=auth)[1]) == {
        "user": "alice", "name": "mnist", "tag": "latest", "commit": "3f2a" * 10,
        "metadata": "", "spec": "name: mnist\n", "status": "INACTIVE"}
    listing = [{"name": "mnist", "tag": "latest", "status": "INACTIVE"},
               {"name": "mnist", "tag": "v1", "status": "LIVE"}]
    assert json.loads(http("GET", f"{emulator.url}/users/alice/models", headers=auth)[1]) == listing
    assert json.loads(
        http("GET", f"{emulator.url}/users/alice/models/mnist", headers=auth)[1]) == listing
    assert http("GET", f"{emulator.url}/users/alice/models/nothing", headers=auth) == (200, "[]")
    # A second PUT updates the record and keeps the status.
    emulator.set_status("mnist", "latest", "LIVE")
    http("PUT", emulator.url + MODEL, dict(put, commit="b" * 40), headers=auth)
    assert emulator.model("mnist")["commit"] == "b" * 40
    assert emulator.model("mnist")["status"] == "LIVE"


@pytest.mark.parametrize("method, path, body", [
    ("GET", "/users/alice/models/ghost/latest", None),
    ("POST", "/users/alice/models/ghost/latest", {"action": "deploy"}),
    ("DELETE", "/users/alice/models/ghost/latest", None),
    ("GET", "/users/alice/models/ghost/latest/log?follow=true", None),
])
def test_unknown_model_is_404_with_a_text_body(emulator, method, path, body):
    assert http(method, emulator.url + path, body, headers=emulator.auth()) == (
        404, "model ghost:latest of user alice not found")


# Names and tags the client's listing could not show on one row, or that the client's own rules
# refuse: each route that names a model answers 400 with the reason, and nothing is stored.
CONTROLS_REFUSED = ": shouldn't contain control characters or bytes outside UTF-8"
BAD_NAMES = [("m%0Afake", '"m\\nfake"' + CONTROLS_REFUSED),
             ("%1B%5B2Jm", '"\\x1b[2Jm"' + CONTROLS_REFUSED),
             ("m%C2%9B", '"m\\u009b"' + CONTROLS_REFUSED),
             ("m%FF", '"m\\xff"' + CONTROLS_REFUSED),
             # Not one path segment: only the routes that take the name in the query meet them.
             ("..", "..: shouldn't be .."),
             ("a%2Fb", "a/b: shouldn't contain /")]


NAMED_ROUTES = [
    ("PUT", "/users/alice/models/NAME/latest", {"commit": "c" * 40, "metadata": "", "spec": ""}),
    ("POST", "/users/alice/models/NAME/latest", {"action": "deploy"}),
    ("GET", "/users/alice/models/NAME/latest/log?follow=true", None),
    ("GET", "/users/alice/models/NAME/latest", None),
    ("DELETE", "/users/alice/models/NAME/latest", None),
    ("GET", "/users/alice/models/NAME", None),
    ("GET", "/url/code?user=alice&name=NAME", None),
    ("GET", "/url/data?user=alice&name=NAME&cloud=c&path=p&verb=PUT", None),
]


@pytest.mark.parametrize("method, path, body, name, reason", [
    (*route, *bad) for route in NAMED_ROUTES for bad in BAD_NAMES
    if route[1].startswith("/url/") or bad[0] not in ("..", "a%2Fb")])
def test_names_the_client_could_not_show_are_refused(emulator, method, path, body, name, reason):
    assert http(method, emulator.url + path.replace("NAME", name), body,
                headers=emulator.auth()) == (400, "Ill-formatted model name " + reason)
    assert http("GET", f"{emulator.url}/users/alice/models", headers=emulator.auth()) == (200, "[]")


def test_a_tag_the_client_could_not_show_is_refused(emulator):
    put = {"commit": "c" * 40, "metadata": "", "spec": ""}
    assert http("PUT", emulator.url + "/users/alice/models/m/latest%0D", put,
                headers=emulator.auth()) == (
        400, 'Ill-formatted model tag "latest\\r"' + CONTROLS_REFUSED)
    assert http("GET", f"{emulator.url}/users/alice/models", headers=emulator.auth()) == (200, "[]")


def test_deploy_and_teardown_move_the_status(emulator):
    emulator.create_model("mnist")
    emulator.configure(never_live=True)
    assert post_action(emulator, "deploy") == (200, "deployment started")
    assert emulator.model("mnist")["status"] == "DEPLOYING"
    emulator.configure(never_live=False, delay_ms=0)
    post_action(emulator, "deploy")
    assert emulator.model("mnist")["status"] == "LIVE"
    assert post_action(emulator, "teardown") == (200, "teardown started")
    assert emulator.model("mnist")["status"] == "INACTIVE"
    assert post_action(emulator, "restart")[0] == 400


def test_deploy_waits_the_delay_before_live(emulator):
    emulator.create_model("mnist")
    emulator.configure(delay_ms=60_000)
    post_action(emulator, "deploy")
    assert emulator.model("mnist")["status"] == "DEPLOYING"
    post_action(emulator, "teardown")
    assert emulator.model("mnist")["status"] == "TEARING_DOWN"


def test_refusal_applies_to_the_next_request_only(emulator):
    emulator.create_model("mnist")
    emulator.configure(delay_ms=0)
    emulator.refuse_next("deploy", 402, "quota exceeded")
    assert post_action(emulator, "deploy") == (402, "quota exceeded")
    assert emulator.model("mnist")["status"] == "INACTIVE"
    assert post_action(emulator, "deploy")[0] == 200
    assert emulator.model("mnist")["status"] == "LIVE"


def test_url_routes_answer_json_urls(emulator):
    status, body = http("GET", f"{emulator.url}/url/code?name=mnist&user=alice",
                        headers=emulator.auth())
    assert (status, json.loads(body)) == (200, {"url": f"{emulator.url}/git/alice/mnist.git"})
    status, body = http("GET", f"{emulator.url}/url/data?cloud=gcloud&name=mnist"
                               "&path=3f2a%2Fw.bin&user=alice&verb=PUT", headers=emulator.auth())
    assert status == 200
    assert re.fullmatch(re.escape(f"{emulator.url}/storage/alice/mnist/3f2a/w.bin?") +
                        r"expires=\d+&signature=[0-9a-f]{64}", json.loads(body)["url"])


def test_request_record_holds_the_wire_form_and_can_be_cleared(emulator):
    http("PUT", emulator.url + MODEL + "?x=a%2Fb", '{"commit":"c"}',
         headers={"Content-Type": "application/json", "X-Probe": "1"})
    emulator.create_model("other")  # control routes are not recorded
    [entry] = emulator.requests()
    assert {k: entry[k] for k in ("method", "path", "target", "query", "body")} == {
        "method": "PUT", "path": MODEL, "target": MODEL + "?x=a%2Fb", "query": "x=a%2Fb",
        "body": '{"commit":"c"}'}
    assert entry["headers"]["X-Probe"] == "1"
    assert entry["headers"]["Content-Type"] == "application/json"
    assert "REMOTE_ADDR" not in entry["headers"]
    emulator.clear_requests()
    assert emulator.requests() == []


@pytest.mark.parametrize("method, path, query, record", [
    ("GET", "/git/alice/mnist.git/info/refs", "service=git-upload-pack", "git/requests"),
    ("PUT", "/storage/alice/mnist/3f2a/w.bin", None, "storage/uploads"),
])
def test_git_and_storage_records_show_a_request_as_the_rest_record_does(
        emulator, method, path, query, record):
    if query is None:  # the storage's query is the signature of a URL it handed out
        url = json.loads(http("GET", f"{emulator.url}/url/data?cloud=gcloud&name=mnist"
                                     "&path=3f2a%2Fw.bin&user=alice&verb=PUT",
                              headers=emulator.auth())[1])["url"]
        query = url.split("?", 1)[1]
    headers = {"Authorization": "Bearer alice-token", "X-Probe": "1"}
    assert http(method, f"{emulator.url}{path}?{query}", "" if method == "PUT" else None,
                headers=headers)[0] == 200
    [entry] = json.loads(emulator.control(record))
    assert {k: entry[k] for k in ("method", "path", "target", "query")} == {
        "method": method, "path": path, "target": f"{path}?{query}", "query": query}
    assert entry["headers"]["X-Probe"] == "1"
    assert not {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"} & set(entry["headers"])
    assert "body" not in entry  # these servers stream bodies; their records leave them out


def open_follow(emulator):
    conn = HTTPConnection("127.0.0.1", 8080, timeout=10)
    conn.request("GET", MODEL + "/log?follow=true", headers=emulator.auth())
    resp = conn.getresponse()
    assert resp.status == 200
    assert resp.getheader("Transfer-Encoding") == "chunked"
    return conn, resp


def test_log_plain_and_followed(emulator):
    emulator.create_model("mnist", status="LIVE")
    emulator.append_log("mnist", "latest", "loading\n")
    assert http("GET", emulator.url + MODEL + "/log?follow=false",
                headers=emulator.auth()) == (200, "loading\n")
    conn, resp = open_follow(emulator)
    assert resp.read1() == b"loading\n"
    emulator.append_log("mnist", "latest", "ready\n")
    assert resp.read1() == b"ready\n"
    emulator.end_follow("mnist", "latest")
    assert resp.read() == b""  # the stream ends cleanly
    conn.close()


def test_followed_log_ends_at_teardown(emulator):
    emulator.create_model("mnist", status="LIVE")
    emulator.append_log("mnist", "latest", "serving\n")
    conn, resp = open_follow(emulator)
    assert resp.read1() == b"serving\n"
    post_action(emulator, "teardown")
    assert resp.read() == b""
    conn.close()


def test_followed_log_ends_when_the_model_fails(emulator):
    emulator.create_model("mnist", status="LIVE")
    emulator.append_log("mnist", "latest", "serving\n")
    conn, resp = open_follow(emulator)
    assert resp.read1() == b"serving\n"
    emulator.append_log("mnist", "latest", "MemoryError\n")
    emulator.set_status("mnist", "latest", "FAILED")
    assert resp.read() == b"MemoryError\n"  # the last lines, then the end
    conn.close()


def test_state_survives_a_restart_and_a_taken_port_fails(emulator, tmp_path):
    emulator.create_model("mnist", status="LIVE")
    second = subprocess.run([EMULATOR_BIN, "--port", "8080"], capture_output=True, text=True,
                            timeout=10)
    assert (second.returncode, second.stderr) == (
        1, "nimbo-emulator: cannot start the REST API: listen on 127.0.0.1:8080: "
           "address already in use\n")
    stop_emulator(emulator.proc)
    proc = start_emulator(tmp_path / "emulator-data")
    try:
        assert emulator.model("mnist")["status"] == "LIVE"
    finally:
        stop_emulator(proc)


def test_a_data_directory_serves_one_emulator_at_a_time(emulator, tmp_path):
    # The start of a run clears what an earlier one left (unfinished uploads, deployments), which
    # must never be what a running one uses.
    data = tmp_path / "emulator-data"
    second = subprocess.run([EMULATOR_BIN, "--port", "0", "--data-dir", str(data)],
                            capture_output=True, text=True, timeout=10)
    assert (second.returncode, second.stdout, second.stderr) == (
        1, "", f"nimbo-emulator: the data directory {data} is in use by another nimbo-emulator\n")
    # The first one serves on.
    assert http("GET", f"{emulator.url}/ping/alice", headers=emulator.auth()) == (200, "pong")


def test_help_and_readme_document_every_route():
    out = subprocess.run([EMULATOR_BIN, "--help"], capture_output=True, text=True, timeout=10)
    assert out.returncode == 0
    for option in ("--data-dir", "--delay-ms", "--token", "--test-controls", "--fake-deployments",
                   "--start-limit", "--log-limit", "--no-sandbox"):
        assert option in out.stdout
    # --help lists the routes from the tables that are mounted; the README must keep up.
    listed = re.findall(r"^  (GET|PUT|POST|DELETE) +(/\S+)", out.stdout, re.MULTILINE)
    for route in (("POST", "/_emulator/end-follow"), ("GET", "/_emulator/storage/object"),
                  ("POST", "/_emulator/git/stall"), ("DELETE", "/_emulator/identity/requests"),
                  ("GET", "/users/USER/models/NAME/TAG/log?follow=B"),
                  ("PUT", "/storage/USER/NAME/PATH?expires=T&signature=S"),
                  ("POST", "/git/USER/NAME.git/git-receive-pack"), ("POST", "/oauth/token"),
                  ("POST", "/model/USER/NAME/TAG[/PATH]")):
        assert route in listed
    readme = (Path(__file__).parents[2] / "emulator" / "README.md").read_text()
    assert [route for route in listed if f"`{route[0]} {route[1]}`" not in readme] == []


def test_the_state_lives_in_one_directory_made_private(tmp_path):
    data = tmp_path / "missing" / "state"
    proc = start_emulator(data)
    stop_emulator(proc)
    assert data.stat().st_mode & 0o777 == 0o700
    assert (tmp_path / "missing").stat().st_mode & 0o777 == 0o700
    assert {p.name for p in data.iterdir()} >= {
        "emulator.sqlite3", "identity-ca.pem", "identity-cert.pem", "identity-key.pem", "git",
        "storage", "deployments", "logs", "space-reserve"}


def test_logs_an_older_emulator_kept_in_its_database_are_dropped_and_their_room_freed(tmp_path):
    data = tmp_path / "emulator-data"
    data.mkdir()
    db = sqlite3.connect(data / "emulator.sqlite3")
    db.executescript(EARLIER_DATABASE_SCHEMA + """
        INSERT INTO models(user, name, tag, status, created, changed)
          VALUES('alice', 'mnist', 'latest', 'LIVE', 0, 0);""")
    db.executemany("INSERT INTO logs(user, name, tag, text) VALUES('alice', 'mnist', 'latest', ?)",
                   [("x" * 65536 + "\n",)] * 160)
    db.commit()
    db.close()
    assert (data / "emulator.sqlite3").stat().st_size > 10 << 20
    proc = start_emulator(data)
    try:
        assert http("GET", "http://127.0.0.1:8080/users/alice/models/mnist/latest/log",
                    headers={"Authorization": "Bearer alice-token"}) == (200, "")
        assert http("GET", "http://127.0.0.1:8080/users/alice/models/mnist/latest",
                    headers={"Authorization": "Bearer alice-token"})[0] == 200
    finally:
        stop_emulator(proc)
    assert (data / "emulator.sqlite3").stat().st_size < 1 << 20
    db = sqlite3.connect(data / "emulator.sqlite3")
    tables = {name for (name,) in db.execute(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")}
    db.close()
    assert tables == {"users", "tokens", "models"}


def test_without_a_data_dir_the_state_is_one_temporary_directory_removed_at_exit(tmp_path):
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    proc = subprocess.Popen([EMULATOR_BIN, "--user", "alice", "--token", "alice-token"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env={"PATH": os.environ["PATH"], "TMPDIR": str(scratch)})
    try:
        assert "listening on" in proc.stdout.readline()
        [state] = scratch.iterdir()
        assert state.name.startswith("nimbo-emulator-")
        assert {p.name for p in state.iterdir()} >= {
            "emulator.sqlite3", "identity-ca.pem", "git", "storage", "deployments"}
        assert http("GET", "http://127.0.0.1:8080/ping/alice",
                    headers={"Authorization": "Bearer alice-token"})[0] == 200
    finally:
        stop_emulator(proc)
    assert list(scratch.iterdir()) == []


@pytest.mark.parametrize("args, error", [
    (["--data-dir", "FILE"], "cannot use FILE as a directory: not a directory"),
    (["--data-dir", "FILE/state"], "cannot make the directory FILE/state: not a directory"),
    (["--delay-ms", "86400001"], "bad option --delay-ms 86400001 (see --help)"),
    (["--delay-ms", "100"], "--delay-ms applies to --fake-deployments only (see --help)"),
    (["--start-limit", "0s"], "bad option --start-limit 0s: the time must be above zero (see --help)"),
    (["--start-limit", "tomorrow"], "bad option --start-limit tomorrow: a number with a unit is "
                                    "expected, such as 90s, 10m or 1h30m (see --help)"),
    (["--log-limit", "64Ki"], "bad option --log-limit 64Ki: a size of at least 128Ki, such as "
                              "512Ki or 8Mi (see --help)"),
    (["--log-limit", "lots"], "bad option --log-limit lots: a size of at least 128Ki, such as "
                              "512Ki or 8Mi (see --help)"),
    (["--token", "t"], "--token must follow a --user"),
])
def test_bad_start_options_are_errors_naming_them(tmp_path, args, error):
    (tmp_path / "FILE").write_text("")
    args = [a.replace("FILE", str(tmp_path / "FILE")) for a in args]
    run = subprocess.run([EMULATOR_BIN, *args], capture_output=True, text=True, timeout=10)
    assert (run.returncode, run.stdout, run.stderr) == (
        1 if "--data-dir" in args else 2, "",
        "nimbo-emulator: " + error.replace("FILE", str(tmp_path / "FILE")) + "\n")


def test_the_identity_provider_keeps_its_record_as_the_others_do(emulator):
    assert post_token(emulator)[0] == 401
    [entry] = emulator.identity_requests()
    assert {k: entry[k] for k in ("method", "path", "target", "query")} == {
        "method": "POST", "path": "/oauth/token", "target": "/oauth/token", "query": ""}
    assert entry["headers"]["Content-Type"] == "application/json"
    assert "body" not in entry  # a token request's body holds the password
    assert http("DELETE", f"{IDENTITY_URL}/_emulator/identity/requests",
                context=emulator.identity_tls()) == (200, "cleared")
    assert emulator.identity_requests() == []


def test_a_canned_answer_serves_the_next_request_only(emulator):
    emulator.create_model("mnist")
    emulator.answer_next("GET", MODEL, "nope", status=500, content_type="text/plain")
    emulator.clear_requests()
    assert http("GET", emulator.url + MODEL, headers=emulator.auth()) == (500, "nope")
    assert http("GET", emulator.url + MODEL, headers=emulator.auth())[0] == 200
    assert [r["path"] for r in emulator.requests()] == [MODEL, MODEL]


def post_token(emulator):
    """POST /oauth/token without following a redirect: (status, headers, body)."""
    host, port = IDENTITY_URL.removeprefix("https://").split(":")
    conn = HTTPSConnection(host, int(port), context=emulator.identity_tls(), timeout=10)
    conn.request("POST", "/oauth/token", body="{}", headers={"Content-Type": "application/json"})
    resp = conn.getresponse()
    answer = (resp.status, resp.getheaders(), resp.read().decode())
    conn.close()
    return answer


def test_the_next_token_answer_carries_the_headers_it_is_given(emulator):
    emulator.identity_control("next-token-answer", {
        "status": 307, "body": "moved",
        "headers": {"Location": "https://127.0.0.1:1/oauth/token", "Content-Type": "text/plain"}})
    status, headers, body = post_token(emulator)
    assert (status, body) == (307, "moved")
    assert ("Location", "https://127.0.0.1:1/oauth/token") in headers
    # The answer's own Content-Type replaces the default rather than joining it.
    assert [v for k, v in headers if k.lower() == "content-type"] == ["text/plain"]
    assert post_token(emulator)[0] == 401  # the next request gets the real answer again


@pytest.mark.parametrize("headers", [
    ["Location"],
    {"Location": 307},
    {"Location": "https://x/\r\nSet-Cookie: a=b"},
    {"": "empty name"},
])
def test_a_token_answer_with_headers_that_cannot_be_sent_is_refused(emulator, headers):
    status, text = http("POST", f"{IDENTITY_URL}/_emulator/identity/next-token-answer",
                        {"status": 307, "body": "", "headers": headers},
                        context=emulator.identity_tls())
    assert (status, text) == (
        400, 'expected {"status": N, "body": "...", "headers"?: {"Name": "value", ...}}')
