"""The user's secrets stay where they belong: one run of every command that talks to the service,
with a known password, client secret and the tokens the logins were given, then a scan of
everything the client let out (its output, what the service and the identity provider received
outside the Authorization header, the arguments of every child process, the files it wrote) and
everything the emulator keeps (its state directory, private to its user) for those values; and a
database of an earlier emulator, which kept them in the clear, upgraded in place."""
import json
import os
import pty
import select
import shutil
import stat
import subprocess
import time

import pytest

from conftest import (EARLIER_DATABASE_SCHEMA, EMULATOR_PASSWORD, EMULATOR_TOKEN, IDENTITY_URL,
                      NIMBO_BIN, git, http, model_file, nimbo_env, start_emulator, stop_emulator)

CLIENT_ID = "SecretsClient0Registration000001"
CLIENT_SECRET = "secrets_client_secret_" + "c" * 42


@pytest.fixture(autouse=True)
def registration(monkeypatch):
    """The client registration, for the client and the emulator (which reads its environment)."""
    monkeypatch.setenv("NIMBO_AUTH_CLIENT_ID", CLIENT_ID)
    monkeypatch.setenv("NIMBO_AUTH_CLIENT_SECRET", CLIENT_SECRET)


def recorder(path, log, then):
    """A program that appends its arguments, one per line and a blank line after them, to log,
    then runs then (a command line) with them."""
    path.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$@\" '' >> '{log}'\n{then}\n")
    path.chmod(0o755)


def on_terminal(args, env, cwd, typed=()):
    """Runs args on a pseudo-terminal, typing each (prompt, answer) when the prompt shows;
    returns (exit status, everything the terminal showed)."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(args, stdin=slave, stdout=slave, stderr=slave, env=env, cwd=cwd)
    os.close(slave)
    out, pending = b"", list(typed)
    deadline = time.monotonic() + 60
    try:
        while True:
            if pending and pending[0][0].encode() in out:
                os.write(master, pending.pop(0)[1].encode() + b"\n")
            ready, _, _ = select.select([master], [], [], max(0, deadline - time.monotonic()))
            assert ready, f"no end of output: {out!r}"
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the terminal's other end is closed
                break
            if not chunk:
                break
            out += chunk
        return proc.wait(30), out.decode(errors="replace")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)


def files_under(root):
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            if os.path.isfile(path) and not os.path.islink(path):
                yield path


def test_no_secret_leaves_its_place(emulator, home, tmp_path):
    emulator.configure(delay_ms=0)
    emulator.identity_control("auto-approve", {"username": emulator.user})
    real_git = shutil.which("git")
    bin_dir, temp_dir, project = tmp_path / "bin", tmp_path / "tmp", tmp_path / "project"
    for d in (bin_dir, temp_dir, project):
        d.mkdir()
    argv_log = tmp_path / "argv.log"
    # Every git the client starts, and the browser, write down the arguments they were given.
    recorder(bin_dir / "git", argv_log, f'exec "{real_git}" "$@"')
    recorder(bin_dir / "browser", argv_log,
             'curl -s -L --cacert "$SSL_CERT_FILE" -o /dev/null "$1" </dev/null >/dev/null 2>&1')
    env = nimbo_env(home, {
        "PATH": f"{bin_dir}:{os.environ['PATH']}", "TMPDIR": str(temp_dir),
        "NIMBO_AUTH_DOMAIN": "127.0.0.1:8443", "NIMBO_AUTH_CLIENT_ID": CLIENT_ID,
        "NIMBO_AUTH_CLIENT_SECRET": CLIENT_SECRET, "SSL_CERT_FILE": emulator.ca_file,
        "BROWSER": str(bin_dir / "browser")})

    # An older session file that others could read: the login must not leave it so.
    session_file = home / ".nimbo"
    session_file.write_text('{"editor":"vim"}')
    session_file.chmod(0o644)

    outputs, secrets = [], {"password": emulator.password, "client secret": CLIENT_SECRET}

    def note_session(login):
        config = json.loads(session_file.read_text())
        assert stat.S_IMODE(session_file.stat().st_mode) == 0o600, login
        secrets[f"{login} access token"] = config["AccessToken"]
        secrets[f"{login} identity token"] = config["JWT"]

    rc, out = on_terminal([NIMBO_BIN, "login", "--debug"], env, project)
    assert rc == 0, out
    outputs.append(("login --debug", out))
    note_session("browser login")
    session_file.chmod(0o644)
    rc, out = on_terminal([NIMBO_BIN, "login", "--console", "--debug"], env, project,
                          [("User: ", emulator.user), ("Password: ", emulator.password)])
    assert rc == 0, out
    outputs.append(("login --console --debug", out))
    note_session("console login")
    assert all(len(value) >= 8 for value in secrets.values()), secrets

    git(project, "init", "-q", "-b", "main")
    (project / "nimbo.yml").write_text(model_file(assets=["weights.bin"]))
    (project / "serve.py").write_text("def predict(text): return text\n")
    (project / "weights.bin").write_bytes(b"w" * 5000)
    git(project, "add", ".")
    git(project, "commit", "-q", "-m", "first")
    emulator.create_model("m")
    emulator.append_log("m", "latest", "a line of the log\n")
    for args in [["init", "-f", "other.yml"], ["push", "--detach"], ["deploy", "m:latest"],
                 ["ls"], ["ls", "--json"], ["ls", "m"], ["logs", "m:latest"],
                 ["predict", "m:latest", "-d", '{"text": "hi"}'], ["teardown", "m:latest"],
                 ["push", "-y", "--detach"]]:
        p = subprocess.run([NIMBO_BIN, *args], env=env, cwd=project, capture_output=True,
                           text=True, timeout=120)
        assert p.returncode in (0, 1), (args, p)
        outputs.append((" ".join(args), p.stdout + p.stderr))

    # What the service received (its REST routes, its Git hosting, its storage) outside the
    # Authorization header; the storage, which the signed URL admits, never gets the token at all.
    received = {route: json.loads(emulator.control(route))
                for route in ["requests", "git/requests", "storage/uploads"]}
    received["identity provider"] = emulator.identity_requests()
    assert all(received.values()), received
    for r in received["storage/uploads"]:
        assert not any(k.lower() == "authorization" for k in r["headers"]), r
    for r in [r for log in received.values() for r in log]:
        r["headers"] = {k: v for k, v in r["headers"].items() if k.lower() != "authorization"}
    argv = argv_log.read_text()
    assert "push" in argv and "/authorize?" in argv, argv  # the recorders did record

    places = [*(f"the output of nimbo {name}" for name, _ in outputs)]
    texts = [text for _, text in outputs]
    places += [f"the emulator's record {route}" for route in received]
    texts += [json.dumps(log) for log in received.values()]
    places.append("the arguments of child processes")
    texts.append(argv)
    for path in [*files_under(home), *files_under(project), *files_under(temp_dir)]:
        if path != str(session_file):
            places.append(path)
            texts.append(open(path, "rb").read().decode(errors="replace"))
    # The emulator keeps hashes: its database (and write-ahead log) gives back no password or
    # token, and nothing else it wrote does either.
    data_dir = tmp_path / "emulator-data"
    assert (data_dir / "emulator.sqlite3").exists()
    for path in files_under(data_dir):
        places.append(path)
        texts.append(open(path, "rb").read().decode(errors="replace"))
    leaks = [(what, place) for what, value in secrets.items()
             for place, text in zip(places, texts) if value in text]
    assert not leaks, leaks
    assert_private(data_dir)


def assert_private(root):
    """Every folder and file below root (root too) is for its owner's eyes only."""
    shared = []
    for directory, folders, names in os.walk(root):
        for path in [directory, *(os.path.join(directory, n) for n in names)]:
            mode = os.lstat(path).st_mode
            if not stat.S_ISLNK(mode) and stat.S_IMODE(mode) & 0o077:
                shared.append((path, oct(stat.S_IMODE(mode))))
    assert shared == []
    assert stat.S_IMODE(os.stat(root).st_mode) == 0o700


SEED_EARLIER_DATABASE = f"""
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1])
db.executescript({EARLIER_DATABASE_SCHEMA!r})
db.execute("INSERT INTO users VALUES ('bob', 'bob-long-password', 'bobby')")
db.execute("INSERT INTO tokens VALUES ('bob-long-token', 'bob')")
db.execute("INSERT INTO models(user, name, tag, created) VALUES ('bob', 'm', 'latest', 1)")
db.commit()
print("seeded", flush=True)
time.sleep(60)
"""


def test_a_database_of_an_earlier_version_is_upgraded_to_hashes(tmp_path):
    data = tmp_path / "data"
    data.mkdir(mode=0o755)
    database = data / "emulator.sqlite3"
    # Written by a process killed while it held the database, as an earlier emulator that was
    # killed leaves it: the clear text waits in the write-ahead log as well.
    seeder = subprocess.Popen(["python3", "-c", SEED_EARLIER_DATABASE, str(database)],
                              stdout=subprocess.PIPE, text=True)
    assert seeder.stdout.readline() == "seeded\n"
    seeder.kill()
    seeder.wait()
    os.chmod(database, 0o644)
    assert b"bob-long-password" in (data / "emulator.sqlite3-wal").read_bytes()

    proc = start_emulator(data)
    try:
        # bob's token, password and model are as they were.
        bob = {"Authorization": "Bearer bob-long-token"}
        assert http("GET", "http://127.0.0.1:8080/ping/bob", headers=bob) == (200, "pong")
        status, listing = http("GET", "http://127.0.0.1:8080/users/bob/models", headers=bob)
        assert status == 200 and json.loads(listing)[0]["name"] == "m"
        grant = {"client_id": CLIENT_ID, "client_secret": CLIENT_SECRET,
                 "audience": "https://127.0.0.1:8443/api/v2/",
                 "grant_type": "http://auth0.com/oauth/grant-type/password-realm",
                 "username": "bob", "realm": "Username-Password-Authentication",
                 "scope": "openid"}
        tls = ssl_context(data)
        for password, status in [("bob-long-password", 200), ("wrong", 403)]:
            answer = http("POST", IDENTITY_URL + "/oauth/token", {**grant, "password": password},
                          context=tls)
            assert answer[0] == status, answer
        # The seeded user, whose password and token were given again, too.
        assert http("GET", "http://127.0.0.1:8080/ping/alice",
                    headers={"Authorization": "Bearer " + EMULATOR_TOKEN})[0] == 200
        kept = b"".join(open(path, "rb").read() for path in files_under(data))
        for secret in [b"bob-long-password", b"bob-long-token", EMULATOR_PASSWORD.encode(),
                       EMULATOR_TOKEN.encode()]:
            assert secret not in kept, secret
        assert_private(data)
    finally:
        stop_emulator(proc)
    # Upgraded once: the next start finds hashes and takes them as they are.
    proc = start_emulator(data)
    try:
        assert http("GET", "http://127.0.0.1:8080/ping/bob",
                    headers={"Authorization": "Bearer bob-long-token"}) == (200, "pong")
    finally:
        stop_emulator(proc)


def ssl_context(data_dir):
    import ssl
    return ssl.create_default_context(cafile=str(data_dir / "identity-ca.pem"))
