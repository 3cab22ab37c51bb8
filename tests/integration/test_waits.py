"""The waits of deploy, teardown and push for LIVE or INACTIVE, as scripts and CI steps need them
to end: a deployment that FAILED ends the wait, --timeout bounds it, and push --detach returns
once the model is LIVE instead of following its log."""
import pytest

from conftest import git, model_file

MODEL_PATH = "/users/alice/models/m/latest"
FAILED = "Model m:latest failed to deploy. See: nimbo logs m:latest"


def service_calls(emulator):
    return [(r["method"], r["target"]) for r in emulator.requests()
            if not r["path"].startswith("/ping/")]


@pytest.fixture
def project(tmp_path):
    """A working tree whose model file names m:latest, with no assets."""
    root = tmp_path / "proj"
    root.mkdir()
    git(root, "init", "-q", "-b", "main")
    (root / "serve.py").write_text("def predict(text): return text\n")
    (root / "nimbo.yml").write_text(model_file(assets=None))
    git(root, "add", ".")
    git(root, "commit", "-q", "-m", "first")
    return root


def pushed_until_deploying(commit_line):
    """The output of a push of m:latest up to its deployment request."""
    return ("Pushing to m:latest\n"
            "> Model m:latest\n\n"
            "> Pushing code...\n"
            f"{commit_line}"
            "> Uploading model files...\n"
            "> Deploying model m:latest\n")


def commit_line(out):
    return next(line + "\n" for line in out.splitlines() if line.startswith("> Commit  "))


# --- FAILED ends a wait for LIVE ----------------------------------------------------------------

@pytest.mark.parametrize("command", [["deploy", "m:latest"], ["push"]])
def test_a_failed_deployment_ends_the_wait(emulator, logged_in, project, running, command):
    emulator.create_model("m")
    emulator.configure(never_live=True)
    p = running(*command, cwd=project)
    head = p.read_until("Waiting model to be LIVE. Currently, it's DEPLOYING", timeout=30)
    emulator.set_status("m", "latest", "FAILED")
    rc, rest = p.finish(timeout=10)
    assert (rc, rest) == (1, "Waiting model to be LIVE. Currently, it's FAILED\n" + FAILED + "\n")
    if command == ["push"]:
        assert head == pushed_until_deploying(commit_line(head)) + (
            "Waiting model to be LIVE. Currently, it's DEPLOYING\n")
        # No log is asked for.
        assert not any(target.endswith("/log?follow=true") for _, target in
                       service_calls(emulator))


def test_failed_is_one_more_status_while_waiting_for_inactive(emulator, logged_in, running):
    emulator.create_model("m", status="FAILED")
    emulator.configure(delay_ms=60000)
    p = running("teardown", "m:latest")
    assert p.readline() == "> Tearing down model m:latest. This might take a while.\n"
    assert p.readline() == "Waiting model to be INACTIVE. Currently, it's TEARING_DOWN\n"
    emulator.set_status("m", "latest", "FAILED")
    assert p.readline() == "Waiting model to be INACTIVE. Currently, it's FAILED\n"
    emulator.set_status("m", "latest", "INACTIVE")
    assert p.finish(timeout=10) == (0, "Successfully torn down m:latest\n")


# --- --timeout ----------------------------------------------------------------------------------

def test_deploy_times_out(nimbo, emulator, logged_in):
    emulator.create_model("m")
    emulator.configure(never_live=True)
    emulator.clear_requests()
    r = nimbo("deploy", "m:latest", "--timeout", "1s")
    # A poll at once, and a last one when the second has passed.
    assert (r.rc, r.out) == (1, "> Deploying model m:latest\n"
                                "Waiting model to be LIVE. Currently, it's DEPLOYING\n"
                                "Waiting model to be LIVE. Currently, it's DEPLOYING\n"
                                "Timed out after 1s waiting for m:latest to be LIVE "
                                "(it is DEPLOYING)\n")
    assert service_calls(emulator) == [("POST", MODEL_PATH), ("GET", MODEL_PATH),
                                       ("GET", MODEL_PATH)]


def test_teardown_times_out(nimbo, emulator, logged_in):
    emulator.create_model("m", status="LIVE")
    emulator.configure(delay_ms=60000)
    r = nimbo("teardown", "--timeout=500ms", "m:latest")
    assert (r.rc, r.out) == (1, "> Tearing down model m:latest. This might take a while.\n"
                                "Waiting model to be INACTIVE. Currently, it's TEARING_DOWN\n"
                                "Waiting model to be INACTIVE. Currently, it's TEARING_DOWN\n"
                                "Timed out after 500ms waiting for m:latest to be INACTIVE "
                                "(it is TEARING_DOWN)\n")


def test_the_last_poll_can_still_see_the_status(nimbo, emulator, logged_in):
    # LIVE 1.5 s after the request: the 3 s between polls are cut to the 2 s of the limit, and
    # the poll at the limit sees LIVE.
    emulator.create_model("m")
    emulator.configure(delay_ms=1500)
    r = nimbo("deploy", "m:latest", "--timeout", "2s")
    assert (r.rc, r.out) == (0, "> Deploying model m:latest\n"
                                "Waiting model to be LIVE. Currently, it's DEPLOYING\n"
                                "Successfully deployed m:latest\n")


def test_push_times_out(nimbo, emulator, logged_in, project):
    emulator.create_model("m")
    emulator.configure(never_live=True)
    r = nimbo("push", "--timeout", "1s", cwd=project, timeout=60)
    assert (r.rc, r.out) == (1, pushed_until_deploying(commit_line(r.out)) +
                             "Waiting model to be LIVE. Currently, it's DEPLOYING\n"
                             "Waiting model to be LIVE. Currently, it's DEPLOYING\n"
                             "Timed out after 1s waiting for m:latest to be LIVE "
                             "(it is DEPLOYING)\n")


@pytest.mark.parametrize("command", ["deploy", "teardown", "push"])
@pytest.mark.parametrize("value, reason", [
    ("10", "the number needs a unit: ns, us, ms, s, m or h"),
    ("soon", "a number with a unit is expected, such as 90s, 10m or 1h30m"),
    ("0s", "the time must be more than 0"),
])
def test_a_timeout_that_is_no_duration_is_a_usage_error(nimbo, emulator, logged_in, command,
                                                        value, reason):
    emulator.create_model("m")
    emulator.clear_requests()
    r = nimbo(command, "m:latest", "--timeout", value)
    message = f'invalid duration "{value}" for --timeout: {reason}'
    assert r.rc == 1
    assert r.out.startswith(f"Incorrect Usage: {message}\n\nNAME:\n   nimbo {command} - ")
    assert r.out.endswith(f"\n{message}\n")
    assert emulator.requests() == []


# --- push --detach ------------------------------------------------------------------------------

def test_push_detach_ends_once_the_model_is_live(nimbo, emulator, logged_in, project):
    emulator.create_model("m")
    emulator.configure(delay_ms=1000)
    emulator.clear_requests()
    r = nimbo("push", "--detach", "--timeout", "1m", cwd=project, timeout=60)
    assert (r.rc, r.out) == (0, pushed_until_deploying(commit_line(r.out)) +
                             "Waiting model to be LIVE. Currently, it's DEPLOYING\n"
                             "Successfully deployed m:latest\n")
    assert emulator.model("m")["status"] == "LIVE"
    # The model's log is never asked for.
    assert not any("/log" in target for _, target in service_calls(emulator))
