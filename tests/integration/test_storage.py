"""The emulator's asset storage as the upload tests rely on it: signed URLs, the checks of the PUT
route, the objects on disk, the switches that refuse or drop uploads."""
from http.client import HTTPConnection, RemoteDisconnected
import json
import socket
import time
import urllib.parse

import pytest

from conftest import http, start_emulator, stop_emulator


def signed_url(emulator, path="3f2a/w.bin", name="mnist", user="alice", verb="PUT"):
    query = urllib.parse.urlencode({"cloud": "gcloud", "name": name, "path": path,
                                    "user": user, "verb": verb})
    status, body = http("GET", f"{emulator.url}/url/data?{query}", headers=emulator.auth(user))
    assert status == 200, body
    return json.loads(body)["url"]


def put(url, body=b"", chunks=None):
    """PUT body (or, with chunks, a chunked body) to url; returns (status, answer text)."""
    parts = urllib.parse.urlsplit(url)
    conn = HTTPConnection(parts.hostname, parts.port, timeout=10)
    target = parts.path + ("?" + parts.query if parts.query else "")
    headers = {"Content-Type": "application/octet-stream"}
    if chunks is not None:
        conn.request("PUT", target, body=iter(chunks), headers=headers, encode_chunked=True)
    else:
        conn.request("PUT", target, body=body, headers=headers)
    answer = conn.getresponse()
    result = answer.status, answer.read().decode()
    conn.close()
    return result


def with_query(url, **changes):
    parts = urllib.parse.urlsplit(url)
    query = dict(urllib.parse.parse_qsl(parts.query))
    query.update(changes)
    query = {k: v for k, v in query.items() if v is not None}
    return urllib.parse.urlunsplit(parts._replace(query=urllib.parse.urlencode(query)))


def test_a_signed_url_names_the_object_and_expires_in_15_minutes(emulator):
    before = int(time.time())
    url = signed_url(emulator, path="3f2a/data/my weights+1.bin")
    parts = urllib.parse.urlsplit(url)
    assert parts.path == "/storage/alice/mnist/3f2a/data/my%20weights+1.bin"
    query = dict(urllib.parse.parse_qsl(parts.query))
    assert set(query) == {"expires", "signature"}
    assert before + 900 <= int(query["expires"]) <= int(time.time()) + 900


def test_an_upload_is_stored_on_disk_and_recorded(emulator, tmp_path):
    url = signed_url(emulator, path="3f2a/data/my weights+1.bin")
    assert put(url, chunks=[b"abc", b"", b"def" * 1000]) == (200, "")
    content = b"abc" + b"def" * 1000
    assert emulator.stored_object("alice/mnist/3f2a/data/my weights+1.bin") == content
    on_disk = tmp_path / "emulator-data/storage/objects/alice/mnist/3f2a/data/my weights+1.bin"
    assert on_disk.read_bytes() == content
    assert list((tmp_path / "emulator-data/storage/incoming").iterdir()) == []
    [upload] = emulator.storage_uploads()
    assert {k: upload[k] for k in ("method", "path", "object", "size", "status", "stored")} == {
        "method": "PUT", "path": "/storage/alice/mnist/3f2a/data/my weights+1.bin",
        "object": "alice/mnist/3f2a/data/my weights+1.bin", "size": len(content),
        "status": 200, "stored": True}
    assert upload["query"] == urllib.parse.urlsplit(url).query
    assert upload["headers"]["Transfer-Encoding"] == "chunked"
    assert upload["headers"]["Content-Type"] == "application/octet-stream"
    # A second upload replaces the object.
    assert put(url, body=b"new") == (200, "")
    assert emulator.stored_object("alice/mnist/3f2a/data/my weights+1.bin") == b"new"
    emulator.clear_storage_uploads()
    assert emulator.storage_uploads() == []


@pytest.mark.parametrize("change", [
    "signature", "expires", "no signature", "no expires", "other path", "other user",
    "other verb", "expired"])
def test_a_url_that_does_not_fit_is_refused_and_nothing_is_stored(emulator, change):
    if change == "expired":
        emulator.storage_config(url_ttl_s=-1)
    url = signed_url(emulator, verb="GET" if change == "other verb" else "PUT")
    query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(url).query))
    if change == "signature":
        url = with_query(url, signature=("0" if query["signature"][0] != "0" else "1") +
                         query["signature"][1:])
    elif change == "expires":
        url = with_query(url, expires=str(int(query["expires"]) + 1))
    elif change == "no signature":
        url = with_query(url, signature=None)
    elif change == "no expires":
        url = with_query(url, expires=None)
    elif change == "other path":
        url = url.replace("/3f2a/w.bin", "/3f2a/x.bin")
    elif change == "other user":
        url = url.replace("/storage/alice/", "/storage/bob/")
    expected = "the URL has expired" if change == "expired" else "the signature does not match"
    assert put(url, body=b"x" * 100000) == (403, expected)
    assert emulator.stored_object("alice/mnist/3f2a/w.bin") is None
    [upload] = emulator.storage_uploads()
    assert (upload["status"], upload["stored"], upload["size"]) == (403, False, 100000)


PLAIN_PATH = ('path must be a relative path without empty, "." or ".." elements, each at most 255 '
              "bytes long: ")


@pytest.mark.parametrize("query, message", [
    ({"path": "3f2a/../w.bin"}, PLAIN_PATH + "3f2a/../w.bin"),
    ({"path": "/3f2a/w.bin"}, PLAIN_PATH + "/3f2a/w.bin"),
    ({"path": "3f2a//w.bin"}, PLAIN_PATH + "3f2a//w.bin"),
    ({"path": "3f2a/" + "w" * 256}, PLAIN_PATH + "3f2a/" + "w" * 256),
    ({"path": "3f2a/" + "/".join([" " * 200] * 15)},
     "path is too long for a URL: 3f2a/" + "/".join([" " * 200] * 15)),
    ({"name": "a/b"}, "Ill-formatted model name a/b: shouldn't contain /"),
    ({"name": ""}, 'user and name must be non-empty and hold no "/"'),
    ({"user": ""}, "missing query parameter user"),
])
def test_no_url_for_a_path_that_names_no_plain_object(emulator, query, message):
    full = {"cloud": "gcloud", "name": "mnist", "path": "3f2a/w.bin", "user": "alice",
            "verb": "PUT", **query}
    status, body = http("GET", f"{emulator.url}/url/data?{urllib.parse.urlencode(full)}",
                        headers=emulator.auth())
    assert (status, body) == (400, message)


def test_a_refusal_applies_after_the_uploads_let_through_and_once(emulator):
    emulator.storage_fail("refuse", status=507, body="quota exceeded", after=1)
    urls = [signed_url(emulator, path=f"3f2a/{i}.bin") for i in range(3)]
    assert [put(url, body=b"data") for url in urls] == [
        (200, ""), (507, "quota exceeded"), (200, "")]
    assert [emulator.stored_object(f"alice/mnist/3f2a/{i}.bin") for i in range(3)] == [
        b"data", None, b"data"]


def test_a_dropped_upload_gets_no_answer_and_leaves_no_object(emulator, tmp_path):
    emulator.storage_fail("drop")
    url = signed_url(emulator)
    with pytest.raises((RemoteDisconnected, ConnectionResetError)):
        put(url, body=b"x" * 5000)
    assert emulator.stored_object("alice/mnist/3f2a/w.bin") is None
    [upload] = emulator.storage_uploads()
    assert (upload["status"], upload["stored"], upload["size"]) == (None, False, 5000)
    assert put(url, body=b"y") == (200, "")  # once only
    assert list((tmp_path / "emulator-data/storage/incoming").iterdir()) == []


def start_upload(url, announced, sent):
    """A PUT to url announcing `announced` bytes, of which `sent` are sent; the open socket."""
    parts = urllib.parse.urlsplit(url)
    connection = socket.create_connection((parts.hostname, parts.port), timeout=10)
    connection.sendall(f"PUT {parts.path}?{parts.query} HTTP/1.1\r\nHost: {parts.netloc}\r\n"
                       f"Content-Length: {announced}\r\n\r\n".encode() + b"x" * sent)
    return connection


def wait_until(what, condition, timeout=10):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"timed out waiting until {what}"
        time.sleep(0.05)


def test_an_upload_cut_short_leaves_no_file_behind_also_when_the_emulator_is_killed(
        emulator, tmp_path):
    data = tmp_path / "emulator-data"
    incoming = data / "storage/incoming"
    # A client that goes away halfway: the upload's file goes with its failure.
    start_upload(signed_url(emulator, path="3f2a/a.bin"), 1_000_000, 1000).close()
    wait_until("the upload failed", lambda: [u["status"] for u in emulator.storage_uploads()] == [
        400])
    assert list(incoming.iterdir()) == []
    # A kill while an upload arrives leaves its file; the next start removes it.
    connection = start_upload(signed_url(emulator, path="3f2a/b.bin"), 1_000_000, 1000)
    try:
        wait_until("the upload has a file", lambda: list(incoming.iterdir()) != [])
        emulator.proc.kill()
        emulator.proc.wait()
    finally:
        connection.close()
    assert [p.name.startswith("upload-") for p in incoming.iterdir()] == [True]
    proc = start_emulator(data)
    try:
        assert list(incoming.iterdir()) == []
        assert put(signed_url(emulator, path="3f2a/b.bin"), body=b"whole") == (200, "")
    finally:
        stop_emulator(proc)


def test_control_routes_refuse_unknown_actions(emulator):
    status, body = http("POST", f"{emulator.url}/_emulator/storage/fail", {"action": "explode"})
    assert (status, body) == (400, "action must be refuse, drop or none")
    assert emulator.storage_config() == {"url_ttl_s": 900, "bytes_per_s": 0}
