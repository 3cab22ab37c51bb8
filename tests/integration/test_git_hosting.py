"""The emulator's Git hosting as the push tests rely on it: the real `git http-backend` behind
a bearer-token check, with plain git as the client."""
from http.client import HTTPConnection
import json
import os
import subprocess

import pytest

from conftest import EMULATOR_TOKEN, SANITIZED, http

REPO = "/git/alice/m.git"


def git(cwd, *args, header=None):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(cwd), "LC_ALL": "C",
           "GIT_CONFIG_NOSYSTEM": "1", "GIT_TERMINAL_PROMPT": "0",
           "GIT_AUTHOR_NAME": "T", "GIT_AUTHOR_EMAIL": "t@example.com",
           "GIT_COMMITTER_NAME": "T", "GIT_COMMITTER_EMAIL": "t@example.com"}
    if header:
        env.update(GIT_CONFIG_COUNT="1", GIT_CONFIG_KEY_0="http.extraHeader",
                   GIT_CONFIG_VALUE_0="Authorization: " + header)
    return subprocess.run(["git", *args], cwd=cwd, env=env, check=True, capture_output=True,
                          text=True).stdout


@pytest.mark.parametrize("path, authorization, status", [
    (REPO, "Bearer " + EMULATOR_TOKEN, 200),
    (REPO, None, 401),
    (REPO, "Bearer wrong", 401),
    (REPO, "Bearer bob-token", 401),  # another user's token
    ("/git/bob/m.git", "Bearer " + EMULATOR_TOKEN, 401),
    ("/git/alice/.hidden.git", "Bearer " + EMULATOR_TOKEN, 404),
])
def test_every_request_needs_the_owners_token(emulator, path, authorization, status):
    emulator.control("users", {"username": "bob", "password": "pw", "nickname": "bob",
                               "token": "bob-token"})
    headers = {"Authorization": authorization} if authorization else {}
    got, body = http("GET", f"{emulator.url}{path}/info/refs?service=git-receive-pack",
                     headers=headers)
    assert got == status, body
    if status == 200:
        assert body.startswith("001f# service=git-receive-pack\n")


def test_push_then_clone_with_plain_git(emulator, tmp_path):
    url = json.loads(http("GET", f"{emulator.url}/url/code?name=m&user=alice",
                          headers=emulator.auth())[1])["url"]
    assert url == emulator.url + REPO
    work = tmp_path / "work"
    work.mkdir()
    git(work, "init", "-q", "-b", "main")
    (work / "a.txt").write_text("a\n")
    git(work, "add", ".")
    git(work, "commit", "-q", "-m", "a")
    header = "Bearer " + EMULATOR_TOKEN
    git(work, "push", "-q", url, "main:refs/heads/x", header=header)
    clone = tmp_path / "clone"
    git(tmp_path, "clone", "-q", "-b", "x", url, str(clone), header=header)
    assert (clone / "a.txt").read_text() == "a\n"
    bare = tmp_path / "emulator-data" / "git" / "alice" / "m.git"
    assert git(bare, "rev-parse", "x") == git(work, "rev-parse", "main")
    requests = json.loads(http("GET", f"{emulator.url}/_emulator/git/requests")[1])
    # The record shows that the token came (the hosting checked it: the push went through).
    assert {r["headers"].get("Authorization") for r in requests} == {"Bearer ***"}


def test_a_large_request_body_is_not_held_in_memory(emulator):
    size = 128 << 20
    conn = HTTPConnection("127.0.0.1", 8080, timeout=60)
    conn.putrequest("POST", REPO + "/git-receive-pack")
    conn.putheader("Authorization", "Bearer " + EMULATOR_TOKEN)
    conn.putheader("Content-Type", "application/x-git-receive-pack-request")
    conn.putheader("Transfer-Encoding", "chunked")
    conn.endheaders()
    chunk = bytes(1 << 20)
    for _ in range(size // len(chunk)):
        conn.send(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
    conn.send(b"0\r\n\r\n")
    conn.getresponse().read()  # git http-backend's answer to a body that is no pack
    if SANITIZED:
        return  # a sanitizer keeps freed memory in quarantine: its peak says nothing here
    with open(f"/proc/{emulator.proc.pid}/status") as f:
        peak = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
    assert peak < 64 * 1024, f"emulator peak memory {peak} KiB"


def test_stall_switch(emulator):
    def control(body=None):
        status, text = http("POST" if body is not None else "GET",
                            f"{emulator.url}/_emulator/git/stall", body)
        return status, text
    assert control() == (200, '{"stall":false,"stalled":0}')
    assert control({"stall": True}) == (200, '{"stall":true,"stalled":0}')
    assert control({"stall": "yes"}) == (400, 'expected {"stall": true or false}')
    assert control({"stall": False}) == (200, '{"stall":false,"stalled":0}')
