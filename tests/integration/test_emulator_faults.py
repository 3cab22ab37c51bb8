"""The emulator's fault switch, seen on the wire: what each kind of fault sends, which requests it
takes, and that it lets go of what it holds. (What the client makes of these answers is
test_faults.py.)"""
import json
import socket
import ssl
import subprocess
import time

import pytest

from conftest import EMULATOR_PORT, EMULATOR_TOKEN, http, start_emulator

AUTH = f"Authorization: Bearer {EMULATOR_TOKEN}\r\n"
LISTING = "/users/alice/models"
ERROR_PAGE = (b"<html>\r\n<head><title>500 Internal Server Error</title></head>\r\n<body>\r\n"
              b"<center><h1>500 Internal Server Error</h1></center>\r\n"
              b"<hr><center>nimbo-emulator</center>\r\n</body>\r\n</html>\r\n")
GARBAGE = (b"\x1b]0;garbage\x07\x1b[2J\x1b[31m\xff\xfe garbage\x00 from the emulator\r\n")


def connect(port=EMULATOR_PORT, tls=None):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    return tls.wrap_socket(sock, server_hostname="localhost") if tls else sock


def send(sock, method, target, body=b"", headers=AUTH):
    host = f"127.0.0.1:{sock.getpeername()[1]}"
    sock.sendall(f"{method} {target} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n"
                 f"{headers}Content-Length: {len(body)}\r\n\r\n".encode() + body)


def read_all(sock):
    """Everything the server sends until it closes; a reset ends it too, and says so."""
    data = b""
    try:
        while chunk := sock.recv(65536):
            data += chunk
    except ConnectionResetError:
        return data, "reset"
    return data, "closed"


def answer(method="GET", target=LISTING, body=b"", port=EMULATOR_PORT, tls=None):
    with connect(port, tls) as sock:
        send(sock, method, target, body)
        return read_all(sock)


def head_and_body(data):
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = dict(line.split(": ", 1) for line in lines[1:])
    return lines[0], headers, body


def test_each_kind_as_sent(emulator):
    emulator.arm_fault("*", "html500", count=1)
    status, headers, body = head_and_body(answer()[0])
    assert (status, headers["Content-Type"], body) == (
        "HTTP/1.1 500 Internal Server Error", "text/html", ERROR_PAGE)

    emulator.arm_fault("*", "garbage", count=1)
    status, headers, body = head_and_body(answer()[0])
    assert (status, headers["Content-Type"], body) == ("HTTP/1.1 200 OK", "application/json",
                                                        GARBAGE)

    for kind, end in [("truncated", "closed"), ("reset", "reset")]:
        emulator.arm_fault("*", kind, count=1)
        data, how = answer()
        status, headers, body = head_and_body(data)
        assert (status, headers["Content-Length"], body, how) == (
            "HTTP/1.1 200 OK", "1024", b'{"partial": "', end), kind

    # Spent faults answer no more: the route does.
    assert head_and_body(answer()[0])[2] == b"[]"
    assert [(f["kind"], f["left"], f["applied"]) for f in emulator.faults()] == [
        ("html500", 0, 1), ("garbage", 0, 1), ("truncated", 0, 1), ("reset", 0, 1)]


def test_a_stall_holds_the_request_until_the_faults_are_cleared(emulator):
    emulator.arm_fault(LISTING, "stall")
    with connect() as sock:
        send(sock, "GET", LISTING)
        sock.settimeout(0.5)
        with pytest.raises(socket.timeout):
            sock.recv(1)
        assert emulator.faults()[0]["applied"] == 1
        emulator.clear_faults()
        sock.settimeout(10)
        # Let go, it never answers: the connection closes.
        assert read_all(sock) == (b"", "closed")
    assert emulator.faults() == []
    assert head_and_body(answer()[0])[2] == b"[]"


def test_faults_take_the_method_and_path_they_name_after_the_token_check(emulator):
    emulator.arm_fault(r"/users/[^/]+/models/[^/]+", "html500", method="GET")
    emulator.create_model("m")
    assert head_and_body(answer(target=LISTING + "/m")[0])[0].endswith("500 Internal Server Error")
    # Another path, another method, no fault.
    assert head_and_body(answer(target=LISTING)[0])[0] == "HTTP/1.1 200 OK"
    assert head_and_body(answer("DELETE", LISTING + "/m/latest")[0])[0] == "HTTP/1.1 200 OK"
    # A request that the route's token check refuses gets that refusal, not the fault.
    with connect() as sock:
        send(sock, "GET", LISTING + "/m", headers="")
        assert head_and_body(read_all(sock)[0])[0] == "HTTP/1.1 401 Unauthorized"
    # The faulted request is still recorded, as the client sent it.
    assert [r["path"] for r in emulator.requests()].count(LISTING + "/m") == 2
    assert emulator.faults()[0]["applied"] == 1 and emulator.faults()[0]["left"] is None


def test_a_body_is_read_before_the_fault_answers(emulator):
    # A storage upload of 4 MiB gets the 500 page, not a reset under the body it sends.
    status, text = http("GET", f"{emulator.url}/url/data?cloud=gcloud&name=m&path=c%2Fw.bin"
                               "&user=alice&verb=PUT",
                        headers={"Authorization": "Bearer " + EMULATOR_TOKEN})
    assert status == 200, text
    target = json.loads(text)["url"].split(str(EMULATOR_PORT), 1)[1]
    emulator.arm_fault("/storage/.*", "html500", method="PUT")
    data, how = answer("PUT", target, body=b"x" * (4 << 20))
    assert (head_and_body(data)[2], how) == (ERROR_PAGE, "closed")
    assert emulator.storage_uploads() == []


def test_the_identity_provider_has_a_switch_of_its_own(emulator):
    emulator.arm_fault("/oauth/token", "garbage", identity=True)
    tls = ssl.create_default_context(cafile=emulator.ca_file)
    status, _, body = head_and_body(answer("POST", "/oauth/token", b"{}", port=8443, tls=tls)[0])
    assert (status, body) == ("HTTP/1.1 200 OK", GARBAGE)
    # The REST API's listener is not touched.
    assert emulator.faults() == []
    assert emulator.faults(identity=True)[0]["applied"] == 1


@pytest.mark.parametrize("fault, error", [
    ({"route": "*", "kind": "slow"}, "kind must be html500, garbage, truncated, reset or stall"),
    ({"kind": "reset"}, 'route must be "*" or a regular expression of the path'),
    ({"route": "(", "kind": "reset"}, "route is not a regular expression: "),
    ({"route": "*", "kind": "reset", "method": "PATCH"},
     'method must be GET, PUT, POST, DELETE or "*"'),
    ({"route": "*", "kind": "reset", "count": 0}, "count must be a whole number from 1 to "),
])
def test_a_fault_it_cannot_arm_is_refused(emulator, fault, error):
    status, text = http("POST", f"{emulator.url}/_emulator/faults", fault)
    assert status == 400 and text.startswith(error), text
    assert emulator.faults() == []


def stops_within(proc, seconds):
    proc.terminate()
    try:
        proc.wait(timeout=seconds)
        return True
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return False


@pytest.mark.parametrize("hold", ["fault", "git stall"])
def test_the_emulator_stops_while_it_holds_a_request(tmp_path, hold):
    proc = start_emulator(tmp_path / "data")
    url = f"http://127.0.0.1:{EMULATOR_PORT}"
    if hold == "fault":
        http("POST", f"{url}/_emulator/faults", {"route": "*", "kind": "stall"})
        target, body = LISTING, b""
    else:
        http("POST", f"{url}/_emulator/git/stall", {"stall": True})
        target, body = "/git/alice/m.git/git-receive-pack", b"0000"
    with connect() as sock:
        send(sock, "POST" if body else "GET", target, body)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            held = (http("GET", f"{url}/_emulator/faults")[1] if hold == "fault"
                    else http("GET", f"{url}/_emulator/git/stall")[1])
            if '"applied":1' in held or '"stalled":1' in held:
                break
            time.sleep(0.02)
        else:
            pytest.fail(f"the request was never held: {held}")
        # Without the mend, the server's stop waited for the held request for ever.
        assert stops_within(proc, 8)
