"""Emulators side by side on one machine: `--ports auto` gives each its own free ports, exec hands
its command the addresses of its own emulator, and `env` names those of a running one. All in
this test's one network namespace, as two CI jobs on one machine share theirs."""
import json
import os
import re
import shutil
import signal
import subprocess
import urllib.parse

import pytest

from conftest import git, http
from test_emulator_exec import assert_nothing_left, installed, run, user_env  # noqa: F401

SOURCE_DIR = os.environ.get("NIMBO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))

# Each job pushes its model and predicts, says so, and waits until the other job has too (so both
# emulators serve at once), then lists what its own emulator holds and predicts again.
JOB = """set -e
nimbo push --detach
nimbo predict -d '{"text": "a wonderful film"}' "$MODEL:latest"; echo
echo "$NIMBO_SERVICE_URL|$NIMBO_WEBSITE_URL|$NIMBO_AUTH_DOMAIN" > "$MINE"
for i in $(seq 6000); do [ -e "$OTHERS" ] && break; sleep 0.1; done
[ -e "$OTHERS" ] || { echo "the other job never got this far" >&2; exit 9; }
nimbo ls --json
nimbo predict -d '{"text": "a dreadful film"}' "$MODEL:latest"; echo
"""


def sentiment_repository(path, model):
    shutil.copytree(os.path.join(SOURCE_DIR, "examples", "sentiment"), path)
    model_file = path / "nimbo.yml"
    model_file.write_text(re.sub(r"(?m)^name: .*$", f"name: {model}", model_file.read_text()))
    git(path, "init", "-q")
    git(path, "add", ".")


def test_two_execs_with_free_ports_run_at_once_each_with_its_own_models(installed, user_env,
                                                                         tmp_path):
    jobs = {}
    for model, other in [("left", "right"), ("right", "left")]:
        work = tmp_path / model
        sentiment_repository(work, model)
        env = dict(user_env, MODEL=model, MINE=str(tmp_path / f"{model}.done"),
                   OTHERS=str(tmp_path / f"{other}.done"))
        jobs[model] = subprocess.Popen(
            [installed, "exec", "--ports", "auto", "--user", "alice", "--model", model, "--",
             "sh", "-c", JOB], cwd=work, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True)
    results = {model: job.communicate(timeout=600) for model, job in jobs.items()}
    addresses = {}
    for model, (out, err) in results.items():
        assert jobs[model].returncode == 0, out + err
        lines = out.splitlines()
        assert f"Successfully deployed {model}:latest" in out
        answers = [json.loads(line) for line in lines if line.startswith("{")]
        assert [a["label"] for a in answers] == ["positive", "negative"], out
        # The listing of this job's emulator: its own model, never the other's.
        listing = json.loads(next(line for line in lines if line.startswith("[")))
        assert [(m["name"], m["status"]) for m in listing] == [(model, "LIVE")]
        # The start lines name the ports the command was given.
        service, website, identity = \
            (tmp_path / f"{model}.done").read_text().strip().split("|")
        for what, scheme, address in [("REST API", "http", service),
                                      ("website", "http", website),
                                      ("identity provider", "https", "https://" + identity)]:
            port = urllib.parse.urlsplit(address).port
            assert f"nimbo-emulator: {what} listening on {scheme}://127.0.0.1:{port}\n" in err
        addresses[model] = {service, website, identity}
    ports = [urllib.parse.urlsplit(a if "//" in a else "//" + a).port
             for found in addresses.values() for a in found]
    assert len(set(ports)) == 6 and not {8080, 8443, 3000} & set(ports), ports
    assert_nothing_left(tmp_path)


def test_env_names_the_free_ports_of_the_emulator_running_on_its_directory(installed, user_env,
                                                                           tmp_path):
    state = tmp_path / "state"
    emulator = subprocess.Popen(
        [installed, "--ports", "auto", "--data-dir", str(state), "--user", "alice",
         "--password", "pw", "--auto-approve", "alice", "--model", "m"],
        env=user_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # Started at once beside it: env waits until the emulator has taken its ports.
        rc, exports, err = run(installed, user_env, "env", "--ports", "auto", "--data-dir",
                               str(state))
        assert rc == 0, err
        settings = dict(re.findall(r"^export (\w+)=(.*)$", exports, re.M))
        started = [emulator.stdout.readline() for _ in range(3)]
        ports = [int(re.search(r":(\d+)\n$", line).group(1)) for line in started]
        assert settings["NIMBO_SERVICE_URL"] == f"http://127.0.0.1:{ports[0]}"
        assert settings["NIMBO_AUTH_DOMAIN"] == f"127.0.0.1:{ports[1]}"
        assert settings["NIMBO_WEBSITE_URL"] == f"http://127.0.0.1:{ports[2]}"
        assert 8080 not in ports
        # env without --ports auto names the running emulator too.
        assert run(installed, user_env, "env", "--data-dir", str(state))[1] == exports
        assert http("GET", settings["NIMBO_WEBSITE_URL"] + "/_emulator/health")[0] == 200
        # A shell of a user: the settings evaluated, a browser login, a listing.
        shell = (f'eval "$(nimbo-emulator env --data-dir \'{state}\')" && '
                 f'BROWSER={SOURCE_DIR}/scripts/demo-browser nimbo login && nimbo ls')
        p = subprocess.run(["bash", "-c", shell], env=user_env, capture_output=True, text=True,
                           timeout=60)
        assert p.returncode == 0, p.stdout + p.stderr
        assert any(line.startswith("m ") and "INACTIVE" in line for line in p.stdout.splitlines())
        # The page that a push names for a missing model is on this emulator's website.
        sentiment_repository(tmp_path / "missing", "missing")
        p = subprocess.run(["bash", "-c", shell.replace("nimbo ls", "nimbo push --detach")],
                           cwd=tmp_path / "missing", env=user_env, capture_output=True, text=True,
                           timeout=60)
        assert p.returncode == 1
        assert settings["NIMBO_WEBSITE_URL"] + "/new" in p.stdout + p.stderr
    finally:
        emulator.send_signal(signal.SIGTERM)
        emulator.communicate(timeout=30)
    # Once it has ended, its addresses are gone: env --ports auto has nothing to name.
    assert not (state / "addresses.json").exists()


def test_env_with_free_ports_and_no_emulator_says_to_start_one(installed, user_env, tmp_path):
    state = tmp_path / "state"
    rc, out, err = run(installed, user_env, "env", "--ports", "auto", "--data-dir", str(state))
    assert (rc, out) == (1, "")
    assert err == (f"nimbo-emulator: no emulator took its ports on {state} within 30 s: start it "
                   f"first (nimbo-emulator --ports auto --data-dir DIR)\n")


@pytest.mark.parametrize("value", ["127.0.0.1:8080", "ftp://127.0.0.1/"])
def test_nimbo_names_a_bad_service_address(tmp_path, value):
    env = {"PATH": os.environ["PATH"], "HOME": str(tmp_path), "ENV": "local",
           "NIMBO_SERVICE_URL": value}
    p = subprocess.run(["nimbo", "ls"], env=env, capture_output=True, text=True, timeout=60)
    assert (p.returncode, p.stdout) == (
        1, f'NIMBO_SERVICE_URL must be an http or https URL with a host, such as '
           f'http://127.0.0.1:8080, not "{value}"\n')
