"""The emulator in a user's own CI and shell: `nimbo-emulator exec -- COMMAND`, `nimbo-emulator
env`, and GET /_emulator/health, run as a user runs them: the nimbo-emulator that `cmake --install`
puts beside nimbo, on the fixed ports of this test's network namespace."""
import json
import os
import shutil
import signal
import subprocess
import time

import pytest

from conftest import git, http
from test_login import Terminal

SOURCE_DIR = os.environ.get("NIMBO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))


@pytest.fixture
def installed():
    """The installed nimbo-emulator, found on PATH beside nimbo as a user's CI finds it."""
    emulator = shutil.which("nimbo-emulator")
    assert emulator, "nimbo-emulator is not on PATH: cmake --install must put it beside nimbo"
    assert os.path.dirname(emulator) == os.path.dirname(shutil.which("nimbo"))
    return emulator


@pytest.fixture
def user_env(tmp_path):
    """An environment of a user's job: its own home and temporary directory, nothing of ours."""
    home = tmp_path / "home"
    scratch = tmp_path / "tmp"
    home.mkdir()
    scratch.mkdir()
    return {"PATH": os.environ["PATH"], "HOME": str(home), "TMPDIR": str(scratch),
            "LANG": "C.UTF-8"}


def processes_of(tmp_path):
    """Processes other than this one whose command line, environment or working directory name
    tmp_path: what exec started (every one inherits the test's HOME below tmp_path)."""
    marker = str(tmp_path).encode()
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        if int(pid) == os.getpid():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                command = f.read()
            with open(f"/proc/{pid}/environ", "rb") as f:
                environment = f.read()
            cwd = os.readlink(f"/proc/{pid}/cwd").encode()
        except OSError:
            continue
        if marker in command or marker in environment or cwd.startswith(marker):
            found.append(command.replace(b"\0", b" ").decode(errors="replace"))
    return found


def assert_nothing_left(tmp_path):
    deadline = time.monotonic() + 5
    while processes_of(tmp_path):
        assert time.monotonic() < deadline, f"left running: {processes_of(tmp_path)}"
        time.sleep(0.1)
    assert os.listdir(tmp_path / "tmp") == [], "the temporary state was not removed"


def run(installed, user_env, *args, timeout=180, cwd=None):
    p = subprocess.run([installed, *args], env=user_env, capture_output=True, text=True,
                       timeout=timeout, cwd=cwd)
    return p.returncode, p.stdout, p.stderr


def test_exec_runs_its_command_signed_in_with_the_settings_a_client_needs(
        installed, user_env, tmp_path):
    state = tmp_path / "state"
    script = ('echo "$ENV|$NIMBO_SERVICE_URL|$NIMBO_WEBSITE_URL|$NIMBO_AUTH_DOMAIN|'
              '$SSL_CERT_FILE|$NIMBO_CONFIG"; '
              'curl -sS -o /dev/null -w "%{http_code}\\n" --cacert "$SSL_CERT_FILE" '
              'https://$NIMBO_AUTH_DOMAIN/userinfo; nimbo ls')
    rc, out, err = run(installed, user_env, "exec", "--data-dir", str(state), "--user", "alice",
                       "--model", "m", "--user", "bob", "--", "sh", "-c", script)
    assert rc == 0, err
    lines = out.splitlines()
    assert lines[0] == (f"local|http://127.0.0.1:8080|http://127.0.0.1:3000|127.0.0.1:8443|"
                        f"{state}/identity-ca.pem|{state}/nimbo-config.json")
    # The CA is the identity provider's: a TLS request to it succeeds (401: no token sent).
    assert "401" in lines[1]
    # The session is the first user's, good for the REST API: nimbo ls lists alice's model.
    assert [line.split("|")[0].strip() for line in lines[2:] if "|" in line][-1] == "m"
    session = json.loads((state / "nimbo-config.json").read_text())
    assert session["profile"]["username"] == "alice" and session["JWT"].startswith("emu-")
    assert (state / "nimbo-config.json").stat().st_mode & 0o077 == 0
    # Standard output is the command's alone; the emulator speaks on standard error.
    assert "listening" not in out and "nimbo-emulator: REST API listening on" in err
    assert_nothing_left(tmp_path)


def test_execs_command_keeps_the_users_file_mode_mask_and_the_state_stays_private(
        installed, user_env, tmp_path):
    state = tmp_path / "state"
    p = subprocess.run([installed, "exec", "--data-dir", str(state), "--user", "alice", "--",
                        "sh", "-c", "umask; echo made > made.txt"],
                       env=user_env, capture_output=True, text=True, timeout=180, cwd=tmp_path,
                       preexec_fn=lambda: os.umask(0o022))
    assert (p.returncode, p.stdout) == (0, "0022\n"), p.stderr
    assert (tmp_path / "made.txt").stat().st_mode & 0o777 == 0o644
    # What the emulator wrote is its user's alone.
    for directory, _, names in os.walk(state):
        for path in [directory, *(os.path.join(directory, n) for n in names)]:
            assert os.lstat(path).st_mode & 0o077 == 0, path
    assert_nothing_left(tmp_path)


def test_exec_pushes_and_predicts(installed, user_env, tmp_path):
    work = tmp_path / "sentiment"
    shutil.copytree(os.path.join(SOURCE_DIR, "examples", "sentiment"), work)
    git(work, "init", "-q")
    git(work, "add", ".")
    # The model is left LIVE: exec stops its driver with the emulator.
    script = ("nimbo push --detach && "
              "nimbo predict -d '{\"text\": \"a wonderful film\"}' sentiment:latest")
    rc, out, err = run(installed, user_env, "exec", "--user", "alice", "--model", "sentiment",
                       "--", "sh", "-c", script, cwd=work)
    assert rc == 0, out + err
    assert "Successfully deployed sentiment:latest" in out
    assert json.loads(out.splitlines()[-1])["label"] == "positive"
    assert_nothing_left(tmp_path)


@pytest.mark.parametrize("script,status", [
    ("exit 0", 0),
    ("exit 3", 3),
    ("kill -TERM $$", 128 + signal.SIGTERM),
    ("kill -KILL $$", 128 + signal.SIGKILL),
])
def test_exec_exits_with_its_commands_status(installed, user_env, tmp_path, script, status):
    rc, out, err = run(installed, user_env, "exec", "--user", "alice", "--", "sh", "-c", script)
    assert rc == status, err
    assert_nothing_left(tmp_path)


def test_execs_command_holds_none_of_the_emulators_sockets_or_files(installed, user_env, tmp_path):
    # A listening socket held by the command would keep a port taken after the emulator stops.
    rc, out, err = run(installed, user_env, "exec", "--user", "alice", "--", "sh", "-c",
                       "ls /proc/$$/fd")
    assert (rc, out.split()) == (0, ["0", "1", "2"]), err


def test_a_stop_signal_sent_to_exec_reaches_its_command(installed, user_env, tmp_path):
    script = 'trap "echo stopping; exit 7" TERM; echo ready; while :; do sleep 0.1; done'
    proc = subprocess.Popen([installed, "exec", "--user", "alice", "--", "sh", "-c", script],
                            env=user_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline() == "ready\n"
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert (proc.returncode, out) == (7, "stopping\n"), err
    assert_nothing_left(tmp_path)


def keeper_of(pid):
    """The keeper exec forks to run its command: its child that is nimbo-emulator too."""
    for child in open(f"/proc/{pid}/task/{pid}/children").read().split():
        with open(f"/proc/{child}/cmdline", "rb") as f:
            if f.read().split(b"\0")[0] == open(f"/proc/{pid}/cmdline", "rb").read().split(
                    b"\0")[0]:
                return int(child)
    raise AssertionError("exec has no keeper")


def start_exec(installed, user_env, script, **popen):
    """exec running `sh -c script`, once the script has printed its first line: (the process,
    that line)."""
    proc = subprocess.Popen([installed, "exec", "--user", "alice", "--", "sh", "-c", script],
                            env=user_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, **popen)
    return proc, proc.stdout.readline()


# A command that ignores SIGTERM and starts a process in a session of its own, out of the
# command's process group, that ignores it too and writes its pid as the first line.
STUBBORN = ("trap '' TERM; setsid sh -c 'trap \"\" TERM; echo $$; while :; do sleep 1; done' & "
            "while :; do sleep 1; done")


def test_a_command_that_ignores_a_stop_signal_ends_with_all_it_started(installed, user_env,
                                                                       tmp_path):
    proc, line = start_exec(installed, user_env, STUBBORN)
    try:
        away = int(line)
        assert os.getsid(away) == away  # the process left the command's session
        proc.send_signal(signal.SIGTERM)
        # The grace period (10 s) passes, then SIGKILL for the command and all it started.
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 128 + signal.SIGKILL, err
    assert not os.path.exists(f"/proc/{away}")
    assert_nothing_left(tmp_path)


def test_what_a_command_leaves_running_ends_with_exec(installed, user_env, tmp_path):
    # The command ends; a process it left in a session of its own ignores SIGTERM, and gets
    # SIGKILL after the grace period. exec's status is the command's.
    script = ("setsid sh -c 'trap \"\" TERM; while :; do sleep 1; done' & "
              "setsid sh -c 'while :; do sleep 1; done' & exit 3")
    rc, out, err = run(installed, user_env, "exec", "--", "sh", "-c", script, timeout=60)
    assert rc == 3, err
    assert_nothing_left(tmp_path)


def test_a_killed_exec_takes_its_commands_processes_and_its_state_along(installed, user_env,
                                                                        tmp_path):
    proc, line = start_exec(installed, user_env, STUBBORN)
    try:
        [state] = (tmp_path / "tmp").iterdir()
        assert (state / "emulator.sqlite3").exists()
        proc.kill()
        proc.communicate()
        # The keeper kills every process of the command at once and removes the state.
        assert_nothing_left(tmp_path)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()


def test_the_next_run_removes_the_state_a_killed_run_left_and_never_a_running_ones(
        installed, user_env, tmp_path):
    scratch = tmp_path / "tmp"
    # exec killed together with its keeper (as a kill of their whole process group would): the
    # command dies with its keeper, and the temporary state stays behind.
    proc, _ = start_exec(installed, user_env, "echo ready; exec sleep 100")
    keeper = keeper_of(proc.pid)
    os.kill(keeper, signal.SIGSTOP)
    proc.kill()
    proc.wait()
    os.kill(keeper, signal.SIGKILL)
    proc.communicate()  # the keeper and the command held exec's output open
    deadline = time.monotonic() + 10
    while processes_of(tmp_path):
        assert time.monotonic() < deadline, processes_of(tmp_path)
        time.sleep(0.1)
    [left] = scratch.iterdir()
    # The next exec removes it, and says so.
    running, line = start_exec(installed, user_env, "echo ready; read line",
                               stdin=subprocess.PIPE)
    try:
        assert line == "ready\n"
        assert not left.exists()
        [own] = scratch.iterdir()
        # Another run beside it, which makes a temporary state too, leaves the running one's.
        beside = subprocess.Popen([installed, "--port", "0"], env=user_env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert "listening on" in beside.stdout.readline()
        beside.send_signal(signal.SIGTERM)
        beside.communicate(timeout=30)
        assert own.exists() and (own / "emulator.sqlite3").exists()
        out, err = running.communicate("go\n", timeout=60)
    finally:
        if running.poll() is None:
            running.kill()
            running.communicate()
    assert running.returncode == 0, err
    assert f"nimbo-emulator: removed {left}, the state a killed run left\n" in err
    assert_nothing_left(tmp_path)


def test_a_bare_emulator_says_that_nobody_can_sign_in_and_how_to_add_a_user(installed, user_env,
                                                                          tmp_path):
    state = tmp_path / "state"
    emulator = subprocess.Popen([installed, "--data-dir", str(state)], env=user_env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        lines = [emulator.stdout.readline() for _ in range(5)]
        assert lines[4] == (
            "nimbo-emulator: there are no users, so nobody can sign in: start it with --user "
            "NAME --password PW (or add one through the control API: --test-controls, then "
            "POST /_emulator/users)\n")
        # A login then fails with the identity provider's own words.
        env = dict(user_env, **dict(
            line.removeprefix("export ").split("=", 1) for line in
            run(installed, user_env, "env", "--data-dir", str(state))[1].splitlines()))
        terminal = Terminal(["login", "--console"], env, tmp_path)
        try:
            terminal.read_until("User: ")
            terminal.type("alice\n")
            terminal.read_until("Password: ")
            terminal.type("pw\n")
            assert terminal.finish() == (1, "User: alice\nPassword: \nWrong email or password.\n")
        finally:
            terminal.close()
    finally:
        emulator.send_signal(signal.SIGTERM)
        emulator.communicate(timeout=30)
    # With a user, nothing of the kind.
    rc, out, err = run(installed, user_env, "exec", "--data-dir", str(state), "--user", "alice",
                       "--", "true")
    assert rc == 0 and "no users" not in err, err


@pytest.mark.parametrize("args,status,message", [
    (["exec"], 2, "exec needs a command: nimbo-emulator exec [options] -- COMMAND [ARGS...]"),
    (["exec", "--user", "alice", "--"], 2,
     "exec needs a command: nimbo-emulator exec [options] -- COMMAND [ARGS...]"),
    (["exec", "--ports", "auto", "--port", "9000", "--", "true"], 2,
     "--ports auto picks every port: leave out --port, --identity-port and --website-port"),
    (["exec", "--ports", "9000", "--", "true"], 2, "bad option --ports 9000 (see --help)"),
    (["env", "--data-dir", "state", "--port", "0"], 2,
     "env names free ports with --ports auto alone (see --help)"),
    (["exec", "--model", "m", "--", "true"], 2, "--model must follow a --user"),
    (["exec", "--user", "a", "--model", "x/y", "--", "true"], 2,
     "bad option --model x/y: Ill-formatted model name x/y: shouldn't contain /"),
    (["exec", "--", "no-such-program"], 127,
     'exec: "no-such-program": executable file not found in $PATH'),
    (["exec", "--", "./missing.sh"], 127, 'exec: "./missing.sh": no such file or directory'),
    (["exec", "--", "/etc/passwd"], 126, 'exec: "/etc/passwd": permission denied'),
    (["exec", "--", "/etc"], 126, 'exec: "/etc": is a directory'),
    (["env"], 2, "env needs --data-dir DIR: the settings it prints name files that must outlast "
                 "it"),
])
def test_exec_and_env_refuse_what_cannot_work(installed, user_env, tmp_path, args, status,
                                              message):
    rc, out, err = run(installed, user_env, *args, cwd=tmp_path)
    assert (rc, out, err) == (status, "", f"nimbo-emulator: {message}\n")
    assert_nothing_left(tmp_path)


def test_env_prints_settings_that_stay_the_same_and_log_a_client_in(installed, user_env,
                                                                    tmp_path):
    state = tmp_path / "my state"  # a space, which the export lines must quote
    rc, first, err = run(installed, user_env, "env", "--data-dir", str(state))
    assert rc == 0, err
    assert first == (f"export ENV=local\nexport NIMBO_SERVICE_URL=http://127.0.0.1:8080\n"
                     f"export NIMBO_WEBSITE_URL=http://127.0.0.1:3000\n"
                     f"export NIMBO_AUTH_DOMAIN=127.0.0.1:8443\n"
                     f"export SSL_CERT_FILE='{state}/identity-ca.pem'\n"
                     f"export NIMBO_CONFIG='{state}/nimbo-config.json'\n")
    assert run(installed, user_env, "env", "--data-dir", str(state))[1] == first
    ca = (state / "identity-ca.pem").read_bytes()

    emulator = subprocess.Popen(
        [installed, "--data-dir", str(state), "--user", "alice", "--password", "pw",
         "--auto-approve", "alice", "--model", "m"],
        env=user_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        lines = [emulator.stdout.readline() for _ in range(4)]
        assert f"identity provider CA certificate: {state}/identity-ca.pem" in lines[3]
        assert (state / "identity-ca.pem").read_bytes() == ca
        # The shell of a user: the settings evaluated, a browser login, a listing.
        shell = (f'eval "$(nimbo-emulator env --data-dir \'{state}\')" && '
                 f'BROWSER={SOURCE_DIR}/scripts/demo-browser nimbo login && nimbo ls')
        p = subprocess.run(["bash", "-c", shell], env=user_env, capture_output=True, text=True,
                           timeout=60)
        assert p.returncode == 0, p.stdout + p.stderr
        assert "Logged in successfully!" in p.stdout
        assert any(line.startswith("m ") and "INACTIVE" in line for line in p.stdout.splitlines())
        # The session went to the state directory, never to the user's own ~/.nimbo.
        assert json.loads((state / "nimbo-config.json").read_text())["profile"]["username"] == \
            "alice"
        assert not os.path.exists(os.path.join(user_env["HOME"], ".nimbo"))
    finally:
        emulator.send_signal(signal.SIGTERM)
        emulator.communicate(timeout=30)


def test_the_health_route_answers_without_test_controls_once_all_listeners_do(
        installed, user_env, tmp_path):
    state = tmp_path / "state"
    emulator = subprocess.Popen([installed, "--data-dir", str(state)], env=user_env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        # The wait loop of emulator/README.md, started with the emulator.
        wait = ("for i in $(seq 300); do curl -fsS http://127.0.0.1:8080/_emulator/health "
                ">/dev/null 2>&1 && exit 0; sleep 0.1; done; exit 1")
        assert subprocess.run(["bash", "-c", wait], timeout=60).returncode == 0
        status, text = http("GET", "http://127.0.0.1:8080/_emulator/health")
        assert status == 200
        report = json.loads(text)
        assert report["ready"] is True
        assert [(item["name"], item["url"], item["state"]) for item in report["listeners"]] == [
            ("REST API", "http://127.0.0.1:8080", "answering"),
            ("identity provider", "https://127.0.0.1:8443", "answering"),
            ("website", "http://127.0.0.1:3000", "answering"),
        ]
        # Every listener answers it, the identity provider over HTTPS.
        assert http("GET", "http://127.0.0.1:3000/_emulator/health")[0] == 200
        import ssl
        tls = ssl.create_default_context(cafile=str(state / "identity-ca.pem"))
        assert http("GET", "https://127.0.0.1:8443/_emulator/health", context=tls)[0] == 200
        # The control API stays off.
        assert http("GET", "http://127.0.0.1:8080/_emulator/requests")[0] == 404
    finally:
        emulator.send_signal(signal.SIGTERM)
        emulator.communicate(timeout=30)


def test_help_lists_exec_env_the_website_and_the_health_route(installed, user_env):
    rc, out, _ = run(installed, user_env, "--help")
    assert rc == 0
    for text in ["nimbo-emulator exec [options] -- COMMAND [ARGS...]", "nimbo-emulator env",
                 "--website-port PORT", "--model NAME[:TAG]", "GET    /_emulator/health",
                 "POST   /models/NAME/TAG/predict", "GET    /signin/callback?code&state"]:
        assert text in out, text
