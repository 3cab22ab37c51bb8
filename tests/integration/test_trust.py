"""`nimbo-emulator trust`: the CA of a state directory trusted by browsers (a private HOME's NSS
database, which headless Chromium reads: no certificate flag) and, for root, by the system's store
(in a private mount namespace, so the machine's own store never changes); `--untrust` takes it out
again; the CA is limited to loopback names; the start line says how to trust it until it is."""

import os
import shutil
import subprocess
import tempfile
import time

import pytest

from conftest import EMULATOR_BIN, IDENTITY_URL, start_chromium, start_emulator, stop_emulator

NICKNAME_PREFIX = "nimbo-emulator local CA ("


# Root's trust changes the system's store too: tests give it an empty one of its own (and a copy
# of /etc/ssl/certs) in a private mount namespace, so the machine's store never changes.
PRIVATE_SYSTEM_STORE = r"""
set -e
mount -t tmpfs tmpfs /usr/local/share/ca-certificates
cp -a /etc/ssl/certs "$STORE_COPY"
mount --bind "$STORE_COPY" /etc/ssl/certs
exec "$@"
"""


def trust(data_dir, home, *extra, path=None):
    environment = dict(os.environ, HOME=str(home))
    command = [EMULATOR_BIN, "trust", "--data-dir", str(data_dir), *extra]
    if path is not None:
        command = ["env", f"PATH={path}", *command]
    if os.geteuid() == 0:
        if not os.path.isdir("/usr/local/share/ca-certificates"):
            pytest.skip("no Debian system store (/usr/local/share/ca-certificates) here")
        environment["STORE_COPY"] = tempfile.mkdtemp(prefix="system-store-",
                                                     dir=data_dir.parent)
        command = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                   PRIVATE_SYSTEM_STORE, "sh", *command]
    done = subprocess.run(command, env=environment, capture_output=True, text=True, timeout=120)
    if os.geteuid() == 0 and done.returncode != 0 and done.stderr.startswith("unshare:"):
        pytest.skip(f"no private mount namespace for root's trust here: {done.stderr.strip()}")
    return done


def certutil_list(home):
    """The nicknames in home's ~/.pki/nssdb."""
    listed = subprocess.run(["certutil", "-d", f"sql:{home}/.pki/nssdb", "-L"],
                            capture_output=True, text=True, check=True)
    # After a header of three lines, each line is the nickname, then the trust flags at its end.
    return [line.rsplit(None, 1)[0].strip() for line in listed.stdout.splitlines()[3:] if line]


def x509_text(pem_file):
    return subprocess.run(["openssl", "x509", "-noout", "-text", "-in", str(pem_file)],
                          capture_output=True, text=True, check=True).stdout


def start_lines(data_dir, home):
    """Everything the emulator prints from its start until it is stopped, run with this HOME."""
    proc = start_emulator(data_dir, env=dict(os.environ, HOME=str(home)))
    stop_emulator(proc)
    return proc.stdout.read()


@pytest.fixture
def needs_certutil():
    if shutil.which("certutil") is None:
        pytest.skip("certutil is missing: scripts/bootstrap installs libnss3-tools")


@pytest.fixture
def made(tmp_path, needs_certutil):
    """A kept state directory with its CA, the emulator stopped, and a HOME for browsers."""
    data_dir = tmp_path / "emulator-data"
    stop_emulator(start_emulator(data_dir))
    home = tmp_path / "home"
    home.mkdir()
    return data_dir, home


@pytest.fixture
def serving(tmp_path, needs_certutil):
    """The emulator with a kept state directory, and a HOME of its own for browsers."""
    data_dir = tmp_path / "emulator-data"
    proc = start_emulator(data_dir)
    home = tmp_path / "home"
    home.mkdir()
    try:
        yield data_dir, home
    finally:
        stop_emulator(proc)


def login_page_or_error(home, profile_dir):
    """Opens the identity provider's login page in a Chromium that reads home's NSS database and
    skips no certificate check: its title and whether it shows the login form."""
    from selenium.webdriver.common.by import By

    browser = start_chromium(profile_dir, home=home)
    try:
        # The website's sign-in, which sends the browser on to the identity provider's login page.
        browser.get("http://localhost:3000/")
        browser.find_element(By.ID, "signin").click()
        deadline = time.monotonic() + 20
        while not browser.current_url.startswith(IDENTITY_URL) and time.monotonic() < deadline:
            time.sleep(0.1)
        return browser.title, bool(browser.find_elements(By.NAME, "password")), browser.page_source
    finally:
        browser.quit()


def test_chromium_trusts_the_login_page_after_trust_and_not_after_untrust(serving, tmp_path):
    data_dir, home = serving
    title, form, page = login_page_or_error(home, tmp_path / "profile-before")
    assert not form and "ERR_CERT_AUTHORITY_INVALID" in page, title

    done = trust(data_dir, home)
    assert done.returncode == 0, done.stderr
    nickname = f"nimbo-emulator local CA ({data_dir})"
    assert f'"{nickname}" is trusted now' in done.stdout
    assert f"Chromium: {home}/.pki/nssdb" in done.stdout
    assert certutil_list(home) == [nickname]
    title, form, page = login_page_or_error(home, tmp_path / "profile-trusted")
    assert title == "nimbo-emulator login" and form, page[:2000]

    undone = trust(data_dir, home, "--untrust")
    assert undone.returncode == 0, undone.stderr
    assert f"Chromium: {home}/.pki/nssdb" in undone.stdout
    assert certutil_list(home) == []
    title, form, page = login_page_or_error(home, tmp_path / "profile-untrusted")
    assert not form and "ERR_CERT_AUTHORITY_INVALID" in page, title


def test_trust_twice_keeps_one_and_untrust_takes_out_nothing_else(made, tmp_path):
    data_dir, home = made
    # Another CA the user trusts already, in Chromium's database and in a Firefox profile.
    other = tmp_path / "other-ca.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    str(tmp_path / "other-key.pem"), "-out", str(other), "-subj", "/CN=other",
                    "-days", "2"], check=True, capture_output=True)
    profile = home / ".mozilla" / "firefox" / "abcd.default-release"
    for database in [home / ".pki" / "nssdb", profile]:
        database.mkdir(parents=True)
        subprocess.run(["certutil", "-d", f"sql:{database}", "-N", "--empty-password"], check=True)
        subprocess.run(["certutil", "-d", f"sql:{database}", "-A", "-n", "other", "-t", "C,,",
                        "-a", "-i", str(other)], check=True)

    for _ in range(2):
        done = trust(data_dir, home)
        assert done.returncode == 0, done.stderr
    assert f"Firefox: {profile}" in done.stdout
    nickname = f"nimbo-emulator local CA ({data_dir})"
    assert sorted(certutil_list(home)) == sorted(["other", nickname])

    # The start line's hint is gone once the CA is trusted, and back after --untrust.
    assert "nimbo-emulator trust" not in start_lines(data_dir, home)
    assert trust(data_dir, home, "--untrust").returncode == 0
    assert certutil_list(home) == ["other"]
    listed = subprocess.run(["certutil", "-d", f"sql:{profile}", "-L"], capture_output=True,
                            text=True, check=True).stdout
    assert "other" in listed and NICKNAME_PREFIX not in listed
    assert f"until they trust its CA: nimbo-emulator trust --data-dir {data_dir}\n" in (
        start_lines(data_dir, home))

    again = trust(data_dir, home, "--untrust")
    assert again.returncode == 0 and "nothing to take out" in again.stdout


def test_the_ca_vouches_for_loopback_alone_and_names_its_directory(made):
    data_dir, _ = made
    text = x509_text(data_dir / "identity-ca.pem")
    assert "CA:TRUE, pathlen:0" in text
    assert "X509v3 Key Usage: critical\n                Certificate Sign, CRL Sign" in text
    constraints = text.split("X509v3 Name Constraints: critical")[1]
    permitted = constraints.split("X509v3")[0]
    assert "DNS:localhost" in permitted and "IP:127.0.0.0/255.0.0.0" in permitted
    assert "IP:0:0:0:0:0:0:0:1/" in permitted and "Excluded" not in permitted
    # The directory, or its end when it is longer than a subject field holds.
    directory = str(data_dir) if len(str(data_dir)) <= 64 else "..." + str(data_dir)[-61:]
    assert f"O = nimbo-emulator, OU = {directory}" in text


def test_an_older_unlimited_ca_is_refused_then_made_anew_at_start(tmp_path, needs_certutil):
    data_dir = tmp_path / "emulator-data"
    proc = start_emulator(data_dir)
    stop_emulator(proc)
    # What an older emulator made: a CA without the path length and name constraints.
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    str(tmp_path / "old-key.pem"), "-out", str(data_dir / "identity-ca.pem"),
                    "-subj", "/CN=nimbo-emulator CA old", "-days", "2", "-addext",
                    "basicConstraints=critical,CA:TRUE", "-addext",
                    "keyUsage=critical,keyCertSign,cRLSign"], check=True, capture_output=True)
    home = tmp_path / "home"
    refused = trust(data_dir, home)
    assert refused.returncode == 1
    assert "was made by an older emulator" in refused.stderr
    assert f"start the emulator once with --data-dir {data_dir}" in refused.stderr
    assert not (home / ".pki").exists()

    stop_emulator(start_emulator(data_dir))
    assert "Name Constraints: critical" in x509_text(data_dir / "identity-ca.pem")
    assert trust(data_dir, home).returncode == 0


@pytest.mark.parametrize("case", ["no CA yet", "no certutil", "no --data-dir", "unknown option"])
def test_trust_fails_clearly_and_changes_nothing(tmp_path, case):
    data_dir = tmp_path / "emulator-data"
    home = tmp_path / "home"
    home.mkdir()
    if case == "no CA yet":
        done = trust(data_dir, home)
        assert done.returncode == 1
        assert done.stderr == (
            f"nimbo-emulator: there is no CA in {data_dir} yet: start the emulator once with "
            f"--data-dir {data_dir}, or make it there with nimbo-emulator env --data-dir "
            f"{data_dir}\n")
    elif case == "no certutil":
        stop_emulator(start_emulator(data_dir))
        done = trust(data_dir, home, path=str(tmp_path / "empty"))
        assert done.returncode == 1
        assert "certutil" in done.stderr and "libnss3-tools" in done.stderr
    else:
        arguments = ["trust"] if case == "no --data-dir" else [
            "trust", "--data-dir", str(data_dir), "--port", "1"]
        done = subprocess.run([EMULATOR_BIN, *arguments], env=dict(os.environ, HOME=str(home)),
                              capture_output=True, text=True)
        assert done.returncode == 2
        assert ("trust needs --data-dir DIR" if case == "no --data-dir"
                else "trust takes --data-dir DIR and --untrust alone, not --port") in done.stderr
    assert os.listdir(home) == []


SYSTEM_STORE_SCRIPT = r"""
set -e
mount -t tmpfs tmpfs /usr/local/share/ca-certificates
cp -a /etc/ssl/certs "$WORK/certs"
mount --bind "$WORK/certs" /etc/ssl/certs
verify() { openssl verify "$DATA/identity-cert.pem" >/dev/null 2>&1 && echo verified || echo refused; }
echo "before: $(verify)"
"$EMULATOR" trust --data-dir "$DATA" >/dev/null
echo "stored: $(ls /usr/local/share/ca-certificates)"
echo "mode: $(stat -c %a /usr/local/share/ca-certificates/*.crt)"
cmp -s "$DATA/identity-ca.pem" /usr/local/share/ca-certificates/*.crt && echo "same bytes"
echo "after trust: $(verify)"
"$EMULATOR" trust --untrust --data-dir "$DATA" >/dev/null
echo "left: $(ls /usr/local/share/ca-certificates)"
echo "after untrust: $(verify)"
"""


def test_root_trusts_it_in_the_system_store_and_takes_it_out(tmp_path, needs_certutil):
    """Root's trust also writes the CA into /usr/local/share/ca-certificates and runs
    update-ca-certificates, here on a private copy of the store that vanishes with its mount
    namespace."""
    if os.geteuid() != 0:
        pytest.skip("the system's store is root's")
    if shutil.which("update-ca-certificates", path="/usr/sbin:/sbin") is None or not (
            os.path.isdir("/usr/local/share/ca-certificates")):
        pytest.skip("no Debian system store (update-ca-certificates) here")
    data_dir = tmp_path / "emulator-data"
    stop_emulator(start_emulator(data_dir))
    home = tmp_path / "home"
    home.mkdir()
    environment = dict(os.environ, HOME=str(home), WORK=str(tmp_path), DATA=str(data_dir),
                       EMULATOR=EMULATOR_BIN,
                       PATH=os.environ["PATH"] + ":/usr/sbin:/sbin")
    ran = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                          SYSTEM_STORE_SCRIPT], env=environment, capture_output=True, text=True,
                         timeout=120)
    if ran.returncode != 0 and "unshare" in ran.stderr and not ran.stdout:
        pytest.skip(f"no private mount namespace here: {ran.stderr.strip()}")
    assert ran.returncode == 0, ran.stdout + ran.stderr
    lines = ran.stdout.splitlines()
    assert lines[0] == "before: refused"
    assert lines[1].startswith("stored: nimbo-emulator-") and lines[1].endswith(".crt")
    assert lines[2:5] == ["mode: 644", "same bytes", "after trust: verified"]
    assert lines[5:] == ["left: ", "after untrust: refused"]
