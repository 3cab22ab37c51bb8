"""Shared fixtures of the integration tests: the built binaries, a private home per test."""
import functools
import json
import os
import pty
import re
import select
import shutil
import selectors
import signal
import socket
import ssl
import subprocess
import time
import urllib.error
import urllib.parse
import urllib.request
from dataclasses import dataclass
from http.client import HTTPConnection

import pytest

NIMBO_BIN = os.environ.get("NIMBO_BIN", os.path.join(os.path.dirname(__file__), "../../build/nimbo"))
EMULATOR_BIN = os.environ.get(
    "NIMBO_EMULATOR_BIN", os.path.join(os.path.dirname(__file__), "../../build/nimbo-emulator"))
SOURCE_DIR = os.environ.get("NIMBO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
# An AddressSanitizer or ThreadSanitizer build: its shadow memory (and ASan's quarantine of freed
# blocks) make memory figures and address-space limits meaningless, so tests of those leave them
# out.
SANITIZED = os.path.exists(NIMBO_BIN) and any(
    marker in open(NIMBO_BIN, "rb").read() for marker in (b"__asan_init", b"__tsan_init"))


@functools.cache
def build_setting(name):
    """A build setting as compiled into the binary (kVersion, kSupportEmail, ...), from the
    generated header of its build tree (the binary is bin/nimbo in it)."""
    build_tree = os.path.dirname(os.path.dirname(os.path.realpath(NIMBO_BIN)))
    header = os.path.join(build_tree, "generated", "util", "build_settings.h")
    with open(header) as f:
        return re.search(r'\b%s = "([^"]*)"' % name, f.read()).group(1)


def golden_help(name, program="nimbo"):
    """A help text as the user sees it, from tests/golden/help (the unit tests compare the help
    renderer with the same files): "nimbo" the application help, "nimbo-NAME" that of the command
    NAME; the application help's build settings and program name filled in."""
    path = os.path.join(SOURCE_DIR, "tests", "golden", "help", name + ".txt")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    for placeholder, value in [("@PROGRAM@", program), ("@VERSION@", build_setting("kVersion")),
                               ("@PRODUCTION_WEBSITE@", build_setting("kProductionWebsite")),
                               ("@SUPPORT_EMAIL@", build_setting("kSupportEmail"))]:
        text = text.replace(placeholder, value)
    return text


def starter_model_file():
    """What `nimbo init` writes after its name and tag lines: the starter model file itself."""
    path = os.path.join(SOURCE_DIR, "src", "commands", "starter_model.yml")
    with open(path, encoding="utf-8") as f:
        return f.read()


@dataclass
class Run:
    rc: int
    out: str
    err: str


@pytest.fixture
def home(tmp_path):
    """A private home directory; the session file is home/.nimbo (through NIMBO_CONFIG)."""
    h = tmp_path / "home"
    h.mkdir()
    return h


@pytest.fixture
def nimbo(home, tmp_path):
    """Runs the built nimbo binary: nimbo("ls", env={...}, input="y\\n", cwd=...)."""

    def run(*args, env=None, input=None, cwd=None, timeout=60):
        p = subprocess.run([NIMBO_BIN, *args], env=nimbo_env(home, env), input=input,
                           cwd=cwd or tmp_path, capture_output=True, text=True, timeout=timeout)
        return Run(p.returncode, p.stdout, p.stderr)

    return run


def nimbo_env(home, extra=None):
    """The environment of a nimbo run: the private home and session file, ENV=local, retries
    after a hundredth of their waits."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home),
           "NIMBO_CONFIG": str(home / ".nimbo"), "ENV": "local", "LANG": "C.UTF-8",
           "NIMBO_RETRY_WAIT_SCALE": "0.01"}
    env.update(extra or {})
    return {k: v for k, v in env.items() if v is not None}


class Running:
    """A nimbo process whose standard output is read line by line while it runs."""

    def __init__(self, home, *args, cwd=None, env=None):
        self.proc = subprocess.Popen([NIMBO_BIN, *args], env=nimbo_env(home, env),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, cwd=str(cwd or home))
        self.sel = selectors.DefaultSelector()
        self.sel.register(self.proc.stdout, selectors.EVENT_READ)
        self.buffer = b""

    def readline(self, timeout=10):
        """The next whole line of output; fails when none arrives in time."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            assert left > 0 and self.sel.select(left), f"no line in time; got {self.buffer!r}"
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            assert chunk, f"output ended; got {self.buffer!r}"
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode() + "\n"

    def read_until(self, last, timeout=10):
        """The lines up to and including the line last (without its line break)."""
        lines = []
        while not lines or lines[-1] != last + "\n":
            lines.append(self.readline(timeout))
        return "".join(lines)

    def finish(self, timeout=10):
        """Waits for the end; returns (exit status, the rest of the output)."""
        rest, _ = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, (self.buffer + rest).decode()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate()


@pytest.fixture
def running(home):
    """Starts nimbo in the background: running("logs", "-f", "m:latest", cwd=..., env=...)."""
    started = []

    def start(*args, cwd=None, env=None):
        started.append(Running(home, *args, cwd=cwd, env=env))
        return started[-1]

    yield start
    for r in started:
        r.kill()


# --- The user's Git repository -------------------------------------------------------------

def git(cwd, *args, input=None):
    """Runs git in cwd with a fixed identity and no user or system configuration; returns its
    standard output."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(cwd), "LC_ALL": "C",
           "GIT_CONFIG_NOSYSTEM": "1", "GIT_AUTHOR_NAME": "T", "GIT_AUTHOR_EMAIL": "t@example.com",
           "GIT_COMMITTER_NAME": "T", "GIT_COMMITTER_EMAIL": "t@example.com"}
    return subprocess.run(["git", *args], cwd=cwd, env=env, input=input, check=True,
                          capture_output=True, text=True).stdout


def model_file(name="m", tag="latest", assets=("weights.bin",)):
    """The text of a valid model file; name, tag or assets None leaves the key out."""
    lines = []
    if name is not None:
        lines.append(f"name: {name}")
    if tag is not None:
        lines.append(f"tag: {tag}")
    lines.append("image: python3")
    if assets is not None:
        lines.append("assets:" + "".join(f"\n  - {a}" for a in assets))
    lines += ["resources:", "  cpu: 1", "  memory: 1Gi", "input_space:", "  text: str",
              "output_space:", "  label: str", "main:", "  type: python",
              "  entrypoint: serve.py::predict"]
    return "\n".join(lines) + "\n"


def repository_state(root):
    """The bytes of everything a push must leave as it was: index, HEAD, configuration, every
    reference and reflog (objects may be added)."""
    gitdir = root / ".git"
    state = {}
    for name in ["index", "HEAD", "config", "packed-refs", "FETCH_HEAD"]:
        if (gitdir / name).exists():
            state[name] = (gitdir / name).read_bytes()
    for top in ["refs", "logs"]:
        for path in sorted((gitdir / top).rglob("*")):
            state[str(path.relative_to(gitdir))] = None if path.is_dir() else path.read_bytes()
    return state


# --- The emulated service -------------------------------------------------------------------

EMULATOR_HOST = "127.0.0.1"
EMULATOR_PORT = 8080  # ENV=local reaches it as http://0.0.0.0:8080
EMULATOR_USER = "alice"
EMULATOR_PASSWORD = "alice-password"
EMULATOR_TOKEN = "alice-token"
IDENTITY_URL = "https://127.0.0.1:8443"  # the emulator's identity provider (--identity-port)


def processes_under(root, but=()):
    """The live processes whose command line names root or whose working directory is below it,
    the pids in `but` aside."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        if int(pid) in but:
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    continue
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace")
            cwd = os.readlink(f"/proc/{pid}/cwd")
        except OSError:
            continue
        if str(root) in command or cwd.startswith(str(root)):
            found.append(f"{pid}: {command} (in {cwd})")
    return found


def assert_no_process_under(root, but=(), timeout=10):
    deadline = time.monotonic() + timeout
    while processes_under(root, but) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert processes_under(root, but) == []


def http(method, url, body=None, headers=None, timeout=10, context=None):
    """One request; returns (status, body text). A JSON-able body is sent as JSON. context: the
    ssl.SSLContext of an HTTPS request."""
    data = None
    headers = dict(headers or {})
    if body is not None:
        data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
        headers.setdefault("Content-Type", "application/json")
    req = urllib.request.Request(url, data=data, method=method, headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=timeout, context=context) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def exchange(port, method, target="/", body=None, headers=None, timeout=30):
    """One request, sent as given, to 127.0.0.1:port on a fresh connection: (status, headers as
    a dict, body bytes)."""
    conn = HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, target, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, dict(r.getheaders()), r.read()
    finally:
        conn.close()

class UnixHTTPConnection(HTTPConnection):
    """An HTTP connection to a server on a Unix socket (a deployment's driver)."""

    def __init__(self, path, timeout=30):
        super().__init__("localhost", timeout=timeout)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.path)


def exchange_unix(path, method, target="/", body=None, headers=None, timeout=30):
    """One request to the server on the Unix socket path, on a fresh connection: (status, headers
    as a dict, body bytes)."""
    conn = UnixHTTPConnection(path, timeout)
    try:
        conn.request(method, target, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, dict(r.getheaders()), r.read()
    finally:
        conn.close()


class Emulator:
    """A running nimbo-emulator with one seeded user (alice, token EMULATOR_TOKEN), and helpers
    for its control API (documented in emulator/README.md)."""

    def __init__(self, proc, url, data_dir=None):
        self.proc = proc
        self.url = url
        # The CA of the identity provider's HTTPS certificate: SSL_CERT_FILE of a client.
        self.ca_file = str(data_dir / "identity-ca.pem") if data_dir else None
        self.user = EMULATOR_USER
        self.password = EMULATOR_PASSWORD
        self.token = EMULATOR_TOKEN
        # The bearer tokens known for each user: the REST routes answer only a user's own token.
        self.tokens = {EMULATOR_USER: EMULATOR_TOKEN}

    def auth(self, user=EMULATOR_USER):
        """The Authorization header of user's requests to the REST API."""
        return {"Authorization": "Bearer " + self.tokens[user]}

    def control(self, route, body=None, method=None):
        status, text = http(method or ("POST" if body is not None else "GET"),
                            f"{self.url}/_emulator/{route}", body)
        assert status == 200, f"control {route}: {status} {text}"
        if route == "users":
            self.tokens[body["username"]] = json.loads(text)["token"]
        return text

    def requests(self):
        """Every request the emulator received since the last clear (control routes excluded):
        dicts with method, path, target (path and raw query), query, headers, body."""
        return json.loads(self.control("requests"))

    def clear_requests(self):
        self.control("requests", method="DELETE")

    def create_model(self, name, tag="latest", status="INACTIVE", user=EMULATOR_USER, **fields):
        self.control("models", {"user": user, "name": name, "tag": tag, "status": status, **fields})

    def set_status(self, name, tag, status, user=EMULATOR_USER):
        self.control("status", {"user": user, "name": name, "tag": tag, "status": status})

    def refuse_next(self, action, status, body):
        """The next "deploy" or "teardown" request gets this answer."""
        self.control("refuse", {"action": action, "status": status, "body": body})

    def answer_next(self, method, path, body, status=200, content_type=None):
        """The next METHOD request to path gets this answer instead of the route's."""
        answer = {"method": method, "path": path, "status": status, "body": body}
        if content_type:
            answer["content_type"] = content_type
        self.control("answer", answer)

    def configure(self, **settings):
        """never_live=True, ping_status=503 (0 restores the token check), delay_ms=N."""
        return json.loads(self.control("config", settings))

    def append_log(self, name, tag, text, user=EMULATOR_USER):
        self.control("log", {"user": user, "name": name, "tag": tag, "text": text})

    def end_follow(self, name, tag, user=EMULATOR_USER):
        self.control("end-follow", {"user": user, "name": name, "tag": tag})

    def identity_tls(self):
        """An SSL context that trusts the identity provider."""
        return ssl.create_default_context(cafile=self.ca_file)

    def identity_control(self, route, body=None, method=None):
        """The identity provider's control API: "auto-approve" {"username"}, "profile"
        {"username", "profile"}, "requests"."""
        status, text = http(method or ("POST" if body is not None else "GET"),
                            f"{IDENTITY_URL}/_emulator/identity/{route}", body,
                            context=self.identity_tls())
        assert status == 200, f"identity control {route}: {status} {text}"
        return text

    def identity_requests(self):
        """The requests the identity provider received: dicts with method, path and, for
        /oauth/token, grant_type."""
        return json.loads(self.identity_control("requests"))

    def storage_uploads(self):
        """Every PUT the asset storage received since the last clear: dicts with method, path,
        target, query, headers, object (user/name/path), size, status, stored."""
        return json.loads(self.control("storage/uploads"))

    def clear_storage_uploads(self):
        self.control("storage/uploads", method="DELETE")

    def stored_object(self, path):
        """The bytes stored for "user/name/commit/relpath", or None."""
        query = urllib.parse.urlencode({"path": path})
        try:
            with urllib.request.urlopen(f"{self.url}/_emulator/storage/object?{query}",
                                        timeout=10) as r:
                return r.read()
        except urllib.error.HTTPError as e:
            if e.code == 404:
                return None
            raise

    def storage_fail(self, action, **fields):
        """The next upload (after "after" more) is refused ("refuse", status, body) or dropped
        ("drop"); "none" disarms."""
        self.control("storage/fail", {"action": action, **fields})

    def storage_config(self, **settings):
        """url_ttl_s=N (lifetime of the URLs handed out), bytes_per_s=N (a slow link)."""
        return json.loads(self.control("storage/config", settings))

    def arm_fault(self, route, kind, method=None, count=None, identity=False):
        """The next count requests (all until cleared without one) of method (any without one) to
        a public route whose decoded path matches the regular expression route ("*": any) get the
        fault kind: "html500", "garbage", "truncated", "reset" or "stall" (emulator/README.md).
        identity: on the identity provider's listener."""
        fault = {"route": route, "kind": kind}
        if method:
            fault["method"] = method
        if count:
            fault["count"] = count
        self.fault_control(fault, identity=identity)

    def faults(self, identity=False):
        """The armed faults: dicts with route, method, kind, left, applied."""
        return json.loads(self.fault_control(identity=identity))

    def clear_faults(self, identity=False):
        """Clears every fault of that listener and lets its stalled requests go."""
        self.fault_control(method="DELETE", identity=identity)

    def fault_control(self, body=None, method=None, identity=False):
        base, context = (IDENTITY_URL, self.identity_tls()) if identity else (self.url, None)
        status, text = http(method or ("POST" if body is not None else "GET"),
                            f"{base}/_emulator/faults", body, context=context)
        assert status == 200, f"faults: {status} {text}"
        return text

    def model(self, name, tag="latest", user=EMULATOR_USER):
        status, text = http("GET", f"{self.url}/users/{user}/models/{name}/{tag}",
                            headers=self.auth(user))
        return json.loads(text) if status == 200 else None



# The database of an earlier emulator: passwords and tokens in the clear, logs in a table.
EARLIER_DATABASE_SCHEMA = """
PRAGMA journal_mode = WAL;
CREATE TABLE users(username TEXT PRIMARY KEY, password TEXT NOT NULL, nickname TEXT NOT NULL);
CREATE TABLE tokens(token TEXT PRIMARY KEY, username TEXT NOT NULL);
CREATE TABLE models(
  user TEXT NOT NULL, name TEXT NOT NULL, tag TEXT NOT NULL,
  commit_id TEXT NOT NULL DEFAULT '', metadata TEXT NOT NULL DEFAULT '',
  spec TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'INACTIVE',
  pending_status TEXT, pending_at INTEGER, created INTEGER NOT NULL,
  changed INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(user, name, tag));
CREATE TABLE logs(
  seq INTEGER PRIMARY KEY AUTOINCREMENT, user TEXT NOT NULL, name TEXT NOT NULL,
  tag TEXT NOT NULL, text TEXT NOT NULL);
CREATE INDEX logs_of_model ON logs(user, name, tag, seq);
"""


def start_emulator(data_dir, *extra_args, port=EMULATOR_PORT, fake_deployments=True, env=None):
    """Starts the emulator (in env, or this process's environment) and waits for its start line;
    returns the Popen. fake_deployments: the delay-based statuses (--fake-deployments) that the
    tests of the client's waits and status sequences need; False: deployments that run the model
    with its reference driver."""
    fake = ["--fake-deployments"] if fake_deployments else []
    proc = subprocess.Popen(
        [EMULATOR_BIN, "--host", EMULATOR_HOST, "--port", str(port), "--data-dir", str(data_dir),
         "--user", EMULATOR_USER, "--password", EMULATOR_PASSWORD, "--token", EMULATOR_TOKEN,
         "--test-controls", *fake, *extra_args],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    line = proc.stdout.readline()
    if "listening on" not in line:
        proc.kill()
        raise RuntimeError(f"emulator did not start: {line}{proc.stderr.read()}")
    return proc


def stop_emulator(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


@pytest.fixture
def emulator(tmp_path):
    """The emulator on 127.0.0.1:8080 (this test's private network namespace), its identity
    provider on 127.0.0.1:8443, a fresh data dir, user alice seeded, fake deployments (a status
    sequence, nothing run) with a deploy/teardown delay of 200 ms. Stopped after the test. The
    deploying_emulator fixture (test_deployed_models.py) runs the models instead."""
    data = tmp_path / "emulator-data"
    data.mkdir()
    proc = start_emulator(data, "--delay-ms", "200")
    try:
        yield Emulator(proc, f"http://{EMULATOR_HOST}:{EMULATOR_PORT}", data)
    finally:
        stop_emulator(proc)


def write_session(home, username=EMULATOR_USER, token=EMULATOR_TOKEN):
    """Writes the session file home/.nimbo as a login would."""
    path = home / ".nimbo"
    path.write_text(json.dumps({"AccessToken": "access-" + username, "JWT": token,
                                "profile": {"username": username, "nickname": username}},
                               sort_keys=True, separators=(",", ":")))
    path.chmod(0o600)
    return path


def push_model(nimbo, emulator, home, tree, files):
    """alice's model named by files["nimbo.yml"] LIVE in the emulator: the files (name -> text)
    written into a new Git working tree `tree`, the model made and pushed with --detach."""
    write_session(home)
    tree.mkdir()
    for name, text in files.items():
        (tree / name).write_text(text)
    git(tree, "init", "-q")
    git(tree, "add", *files)
    name = re.search(r"^name: (\S+)$", files["nimbo.yml"], re.M).group(1)
    emulator.create_model(name)
    r = nimbo("push", "--detach", cwd=tree, timeout=180)
    assert r.rc == 0, r.out
    # A detached push returns once the deployment is asked for; the model answers once LIVE.
    deadline = time.monotonic() + 180
    while (status := (emulator.model(name) or {}).get("status")) != "LIVE":
        assert status in ("DEPLOYING", "INACTIVE") and time.monotonic() < deadline, status
        time.sleep(0.1)
    return tree


@pytest.fixture
def logged_in(home, emulator):
    """alice's session in the private home, valid for the running emulator."""
    return write_session(home)


# --- The terminal ---------------------------------------------------------------------------

def run_on_terminal(args, env, cwd, timeout=60):
    """Runs args on a pseudo-terminal; returns (exit status, everything it wrote, with the
    terminal's line ends turned back into "\\n")."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(args, stdin=slave, stdout=slave, stderr=slave, env=env, cwd=cwd)
    os.close(slave)
    out = b""
    deadline = time.monotonic() + timeout
    try:
        while True:
            ready, _, _ = select.select([master], [], [], max(0, deadline - time.monotonic()))
            if not ready:
                raise AssertionError(f"no end of output: {out!r}")
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: the terminal's other end is closed
                break
            if not chunk:
                break
            out += chunk
        return proc.wait(timeout), out.decode().replace("\r\n", "\n")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)


# --- A real browser -------------------------------------------------------------------------

def start_chromium(profile_dir, *arguments, home=None):
    """Headless Chromium through chromedriver (Debian's chromium, chromium-driver and
    python3-selenium, which scripts/bootstrap installs), in a fresh profile, with these further
    command-line arguments; home: its HOME, whose .pki/nssdb it reads certificates from. Skips
    the test only when Chromium cannot start here."""
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError as e:
        pytest.skip(f"Chromium cannot start: Selenium is missing ({e}); scripts/bootstrap "
                    "installs python3-selenium")
    options = webdriver.ChromeOptions()
    for argument in ["--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--disable-dev-shm-usage", "--window-size=1280,900",
                     f"--user-data-dir={profile_dir}", *arguments]:
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    driver_path = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    environment = dict(os.environ, HOME=str(home)) if home else None
    try:
        driver = webdriver.Chrome(service=Service(driver_path, env=environment), options=options)
    except Exception as e:  # noqa: BLE001 - any reason Chromium cannot start is a skip
        pytest.skip(f"Chromium cannot start here: {str(e).strip().splitlines()[0]}")
    driver.set_page_load_timeout(30)
    return driver
