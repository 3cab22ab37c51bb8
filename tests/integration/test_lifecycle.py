"""deploy, teardown, ls and logs through the built binary against the emulator.

The emulator's deploy/teardown delay is set so that the first poll (made at once) sees the
transition and the second (3 s later) sees its end: two polls at most per test.
"""
import json
import signal

import pytest

from conftest import http

ILL_FORMATTED = [
    ([], 'Ill-formatted model id "". Should be [model]:[tag].'),
    ([""], 'Ill-formatted model id "". Should be [model]:[tag].'),
    (["abc"], 'Ill-formatted model id "abc". Should be [model]:[tag].'),
    (["a:b:c"], 'Ill-formatted model id "a:b:c". Should be [model]:[tag].'),
    (["team/m:latest"], "Ill-formatted model name team/m: shouldn't contain /"),
    # A name or tag is one segment of the service's paths: it cannot reach another model's.
    (["m:../../../bob/models/m/latest"],
     "Ill-formatted model tag ../../../bob/models/m/latest: shouldn't contain /"),
    (["..:latest"], "Ill-formatted model name ..: shouldn't be .."),
    ([".:latest"], "Ill-formatted model name .: shouldn't be ."),
    (["m:.."], "Ill-formatted model tag ..: shouldn't be .."),
    (["m:."], "Ill-formatted model tag .: shouldn't be ."),
]

WAIT_ONE_POLL_MS = 1500  # LIVE/INACTIVE between the first poll and the second, 3 s later


def service_requests(emulator):
    """The recorded requests other than the session check's ping."""
    return [r for r in emulator.requests() if not r["path"].startswith("/ping/")]


def calls(emulator):
    return [(r["method"], r["target"]) for r in service_requests(emulator)]


# --- Identifiers --------------------------------------------------------------------------------

@pytest.mark.parametrize("command", ["deploy", "teardown", "logs"])
def test_ill_formatted_identifiers_send_nothing(nimbo, emulator, logged_in, command):
    for args, message in ILL_FORMATTED:
        emulator.clear_requests()
        r = nimbo(command, *args)
        assert (r.rc, r.out) == (1, message + "\n"), args
        assert service_requests(emulator) == [], args


def test_commands_need_a_session_first(nimbo, emulator):
    for args in (["deploy", "m:latest"], ["teardown", "m:latest"], ["logs", "m:latest"], ["ls"]):
        r = nimbo(*args)
        assert (r.rc, r.out) == (1, 'Please login first. Run "nimbo login".\n'), args
    assert emulator.requests() == []


# --- deploy -------------------------------------------------------------------------------------

def test_deploy_waits_until_live(nimbo, emulator, logged_in):
    emulator.create_model("m", "v1")
    emulator.configure(delay_ms=WAIT_ONE_POLL_MS)
    emulator.clear_requests()
    r = nimbo("deploy", "m:v1")
    assert (r.rc, r.out) == (0, "> Deploying model m:v1\n"
                                "Waiting model to be LIVE. Currently, it's DEPLOYING\n"
                                "Successfully deployed m:v1\n")
    assert calls(emulator) == [("POST", "/users/alice/models/m/v1"),
                               ("GET", "/users/alice/models/m/v1"),
                               ("GET", "/users/alice/models/m/v1")]
    assert service_requests(emulator)[0]["body"] == '{"action":"deploy"}'
    assert emulator.model("m", "v1")["status"] == "LIVE"


def test_deploy_of_a_model_that_never_goes_live_keeps_waiting(emulator, logged_in, running):
    emulator.create_model("m")
    emulator.configure(never_live=True)
    p = running("deploy", "m:latest")
    assert p.readline() == "> Deploying model m:latest\n"
    assert p.readline() == "Waiting model to be LIVE. Currently, it's DEPLOYING\n"
    assert p.readline() == "Waiting model to be LIVE. Currently, it's DEPLOYING\n"
    assert p.proc.poll() is None


def test_refused_deploy_is_an_error_without_waiting(nimbo, emulator, logged_in):
    emulator.create_model("m")
    emulator.refuse_next("deploy", 409, "quota exceeded")
    emulator.clear_requests()
    r = nimbo("deploy", "m:latest")
    # The refusal is printed once, and the request is not repeated.
    assert (r.rc, r.out, r.err) == (1, "> Deploying model m:latest\n"
                                       "Error: quota exceeded\n", "")
    assert calls(emulator) == [("POST", "/users/alice/models/m/latest")]
    assert emulator.model("m")["status"] == "INACTIVE"


def test_deploy_of_an_unknown_model_shows_the_service_answer(nimbo, emulator, logged_in):
    status, body = http("POST", f"{emulator.url}/users/alice/models/ghost/latest",
                        {"action": "deploy"}, headers=emulator.auth())
    assert status == 404
    emulator.clear_requests()
    r = nimbo("deploy", "ghost:latest")
    assert (r.rc, r.out) == (1, f"> Deploying model ghost:latest\nError: {body}\n")


def test_a_refused_poll_ends_the_wait(emulator, logged_in, running):
    emulator.create_model("m")
    emulator.configure(never_live=True)
    p = running("deploy", "m:latest")
    assert p.readline() == "> Deploying model m:latest\n"
    assert p.readline() == "Waiting model to be LIVE. Currently, it's DEPLOYING\n"
    # Gone before the second poll: that poll's refusal is shown and is the command's error.
    status, _ = http("DELETE", f"{emulator.url}/users/alice/models/m/latest",
                     headers=emulator.auth())
    assert status == 200
    _, body = http("GET", f"{emulator.url}/users/alice/models/m/latest", headers=emulator.auth())
    assert p.finish() == (1, f"Error: {body}\n")


@pytest.mark.parametrize("record", ["<html>bad gateway</html>", '{"status": 5}', '["LIVE"]'])
def test_a_record_without_a_text_status_reads_as_an_empty_status(nimbo, emulator, logged_in,
                                                                  record):
    emulator.create_model("m", status="LIVE")
    emulator.configure(delay_ms=WAIT_ONE_POLL_MS)
    emulator.answer_next("GET", "/users/alice/models/m/latest", record)
    r = nimbo("teardown", "m:latest")
    assert (r.rc, r.out) == (0, "> Tearing down model m:latest. This might take a while.\n"
                                "Waiting model to be INACTIVE. Currently, it's \n"
                                "Successfully torn down m:latest\n")


def test_a_refused_first_poll_shows_the_answer_once(nimbo, emulator, logged_in):
    emulator.create_model("m", status="LIVE")
    emulator.answer_next("GET", "/users/alice/models/m/latest", "nope", status=500,
                         content_type="text/plain")
    emulator.clear_requests()
    r = nimbo("teardown", "m:latest")
    assert (r.rc, r.out) == (1, "> Tearing down model m:latest. This might take a while.\n"
                                "Error: nope\n")
    assert calls(emulator) == [("POST", "/users/alice/models/m/latest"),
                               ("GET", "/users/alice/models/m/latest")]


# --- teardown -----------------------------------------------------------------------------------

def test_teardown_reports_success_only_after_inactive(nimbo, emulator, logged_in):
    emulator.create_model("m", status="LIVE")
    emulator.configure(delay_ms=WAIT_ONE_POLL_MS)
    emulator.clear_requests()
    r = nimbo("teardown", "m:latest")
    assert (r.rc, r.out) == (0, "> Tearing down model m:latest. This might take a while.\n"
                                "Waiting model to be INACTIVE. Currently, it's TEARING_DOWN\n"
                                "Successfully torn down m:latest\n")
    assert calls(emulator) == [("POST", "/users/alice/models/m/latest"),
                               ("GET", "/users/alice/models/m/latest"),
                               ("GET", "/users/alice/models/m/latest")]
    assert service_requests(emulator)[0]["body"] == '{"action":"teardown"}'


def test_refused_teardown_is_an_error_at_once(nimbo, emulator, logged_in):
    emulator.create_model("m", status="LIVE")
    emulator.refuse_next("teardown", 503, "try again later")
    emulator.clear_requests()
    r = nimbo("teardown", "m:latest")
    # A 503 to a teardown is not retried: the service does not define it as safe to repeat.
    assert (r.rc, r.out, r.err) == (1, "> Tearing down model m:latest. This might take a while.\n"
                                       "try again later\n", "")
    assert calls(emulator) == [("POST", "/users/alice/models/m/latest")]
    assert emulator.model("m")["status"] == "LIVE"


# --- ls -----------------------------------------------------------------------------------------

NO_MODELS = 'Logged in as "alice"\n\nYou haven\'t uploaded any models yet :)\n'
HEADER = ("Name                                     | Tag                  | Status    \n"
          "---------------------------------------- | -------------------- | ----------\n")


@pytest.mark.parametrize("args", [[], ["ghost"]])
def test_ls_without_models(nimbo, emulator, logged_in, args):
    emulator.create_model("other", user="bob")
    r = nimbo("ls", *args)
    assert (r.rc, r.out) == (0, NO_MODELS)


def test_ls_table_keeps_long_names_whole(nimbo, emulator, logged_in):
    long_name = "a-model-name-of-forty-five-characters-exactly"
    assert len(long_name) == 45
    emulator.create_model(long_name, "latest", status="LIVE")
    emulator.create_model("mnist", "latest", status="INACTIVE")
    emulator.create_model("mnist", "v2", status="TEARING_DOWN")
    emulator.create_model("someone-else", user="bob")
    r = nimbo("ls")
    assert (r.rc, r.out) == (0, 'Logged in as "alice"\n\n' + HEADER +
                             long_name + " | latest               | LIVE      \n"
                             "mnist                                    | latest               | INACTIVE  \n"
                             "mnist                                    | v2                   | TEARING_DOWN\n")
    assert calls(emulator) == [("GET", "/users/alice/models")]


def test_ls_with_a_name_lists_its_tags(nimbo, emulator, logged_in):
    emulator.create_model("mnist", "latest", status="LIVE")
    emulator.create_model("mnist", "v2")
    emulator.create_model("other")
    emulator.clear_requests()
    r = nimbo("ls", "mnist")
    assert (r.rc, r.out) == (0, 'Logged in as "alice"\n\n' + HEADER +
                             "mnist                                    | latest               | LIVE      \n"
                             "mnist                                    | v2                   | INACTIVE  \n")
    assert calls(emulator) == [("GET", "/users/alice/models/mnist")]


def test_ls_shows_cells_that_are_missing_or_not_text_empty(nimbo, emulator, logged_in):
    emulator.answer_next("GET", "/users/alice/models", json.dumps([
        {"name": "mnist", "tag": 7, "status": None},
        {"tag": "latest", "status": ["LIVE"]},
        {"name": "bert", "tag": "v1", "status": "LIVE", "extra": {"x": 1}},
    ]))
    r = nimbo("ls")
    assert (r.rc, r.out) == (0, 'Logged in as "alice"\n\n' + HEADER +
                             "mnist                                    |                      |           \n"
                             "                                         | latest               |           \n"
                             "bert                                     | v1                   | LIVE      \n")


def test_ls_of_a_refused_listing(nimbo, emulator, logged_in):
    # All models: the refusal is the error, after the "Logged in as" line.
    emulator.answer_next("GET", "/users/alice/models", "database down", status=500,
                         content_type="text/plain")
    emulator.clear_requests()
    r = nimbo("ls")
    assert (r.rc, r.out, r.err) == (1, 'Logged in as "alice"\ndatabase down\n', "")
    assert calls(emulator) == [("GET", "/users/alice/models")]  # a 500 is not retried
    # The tags of one model: a refusal reads as "no such model".
    emulator.answer_next("GET", "/users/alice/models/mnist", "no such model", status=404,
                         content_type="text/plain")
    r = nimbo("ls", "mnist")
    assert (r.rc, r.out) == (0, NO_MODELS)


def test_ls_refuses_a_name_with_a_slash(nimbo, emulator, logged_in):
    emulator.clear_requests()
    r = nimbo("ls", "team/m")
    assert (r.rc, r.out) == (1, 'Logged in as "alice"\n'
                                "Ill-formatted model name team/m: shouldn't contain /\n")
    assert calls(emulator) == []


@pytest.mark.parametrize("name", ["..", "."])
def test_ls_refuses_a_name_that_would_leave_its_path_segment(nimbo, emulator, logged_in, name):
    emulator.clear_requests()
    r = nimbo("ls", name)
    assert (r.rc, r.out) == (1, f'Logged in as "alice"\n'
                                f"Ill-formatted model name {name}: shouldn't be {name}\n")
    assert calls(emulator) == []


# --- ls --json: the listing for scripts ----------------------------------------------------------

@pytest.mark.parametrize("args, records", [
    (["--json"], [{"name": "mnist", "tag": "latest", "status": "LIVE"},
                  {"name": "mnist", "tag": "v2", "status": "INACTIVE"},
                  {"name": "other", "tag": "latest", "status": "INACTIVE"}]),
    (["mnist", "--json"], [{"name": "mnist", "tag": "latest", "status": "LIVE"},
                           {"name": "mnist", "tag": "v2", "status": "INACTIVE"}]),
    (["--json", "ghost"], []),
])
def test_ls_json_prints_the_records_alone(nimbo, emulator, logged_in, args, records):
    emulator.create_model("mnist", "latest", status="LIVE")
    emulator.create_model("mnist", "v2")
    emulator.create_model("other")
    emulator.create_model("theirs", user="bob")
    r = nimbo("ls", *args)
    # The "Logged in as" line goes to standard error in this mode only.
    assert (r.rc, json.loads(r.out), r.err) == (0, records, 'Logged in as "alice"\n')
    assert r.out.endswith("]\n") and r.out.count("\n") == 1


def test_ls_json_without_models_is_an_empty_array(nimbo, emulator, logged_in):
    r = nimbo("ls", "--json")
    assert (r.rc, r.out) == (0, "[]\n")


def test_ls_json_shows_cells_that_are_missing_or_not_text_as_null(nimbo, emulator, logged_in):
    emulator.answer_next("GET", "/users/alice/models", json.dumps([
        {"name": "mnist", "tag": 7, "status": None},
        {"tag": "latest", "status": ["LIVE"], "extra": 1},
    ]))
    r = nimbo("ls", "--json")
    assert (r.rc, json.loads(r.out)) == (0, [{"name": "mnist", "tag": None, "status": None},
                                             {"name": None, "tag": "latest", "status": None}])


def test_ls_json_of_a_refused_listing_is_an_error(nimbo, emulator, logged_in):
    emulator.answer_next("GET", "/users/alice/models", "database down", status=500,
                         content_type="text/plain")
    r = nimbo("ls", "--json")
    # No listing: the error (as every command shows it) and exit status 1.
    assert (r.rc, r.err) == (1, 'Logged in as "alice"\n')
    assert "database down" in r.out and "[" not in r.out


def test_names_and_tags_are_sent_as_one_path_segment_each(nimbo, emulator, logged_in):
    # Everything but unreserved characters and sub-delimiters is percent-encoded, so a "?" or
    # "#" never turns the rest of a name or tag into a query or a fragment.
    emulator.clear_requests()
    nimbo("logs", "m:latest?x=1#y")
    nimbo("ls", "a b%c?d")
    nimbo("deploy", "m,1;x=(y)!:v+1*$&'")
    assert calls(emulator)[:3] == [
        ("GET", "/users/alice/models/m/latest%3Fx=1%23y/log?follow=false"),
        ("GET", "/users/alice/models/a%20b%25c%3Fd"),
        ("POST", "/users/alice/models/m,1;x=(y)!/v+1*$&'"),
    ]


# --- logs ---------------------------------------------------------------------------------------

def test_logs_prints_the_log_so_far_and_an_empty_line(nimbo, emulator, logged_in):
    emulator.create_model("m", status="LIVE")
    emulator.append_log("m", "latest", "booting\n")
    emulator.append_log("m", "latest", "ready on :5900\n")
    emulator.clear_requests()
    r = nimbo("logs", "m:latest")
    assert (r.rc, r.out) == (0, "booting\nready on :5900\n\n")
    assert calls(emulator) == [("GET", "/users/alice/models/m/latest/log?follow=false")]


@pytest.mark.parametrize("answer, status", [(None, 404), ("internal trouble", 500)])
def test_logs_of_a_refused_request_is_an_error_showing_the_body(nimbo, emulator, logged_in,
                                                                answer, status):
    if answer is not None:
        emulator.create_model("m", status="LIVE")
        emulator.answer_next("GET", "/users/alice/models/m/latest/log", answer, status=status,
                             content_type="text/plain")
    r = nimbo("logs", "m:latest")
    body = answer if answer is not None else http(
        "GET", f"{emulator.url}/users/alice/models/m/latest/log?follow=false",
        headers=emulator.auth())[1]
    assert body
    assert (r.rc, r.out) == (1, body + "\n")


def test_logs_follow_shows_each_line_as_it_is_written(emulator, logged_in, running):
    emulator.create_model("m", status="LIVE")
    emulator.append_log("m", "latest", "booting\n")
    p = running("logs", "m:latest", "-f")
    assert p.readline() == "booting\n"
    emulator.append_log("m", "latest", "request 1 served\n")
    assert p.readline() == "request 1 served\n"
    assert p.proc.poll() is None
    emulator.end_follow("m", "latest")
    assert p.finish() == (0, "\n")
    # The status is read once when the log ends: a model that failed is an error.
    assert calls(emulator) == [("GET", "/users/alice/models/m/latest/log?follow=true"),
                               ("GET", "/users/alice/models/m/latest")]


@pytest.mark.parametrize("last", ["Traceback: MemoryError\n", "half a line"])
def test_logs_follow_of_a_model_that_fails_ends_with_an_error(emulator, logged_in, running, last):
    emulator.create_model("m", status="LIVE")
    emulator.append_log("m", "latest", "booting\n")
    p = running("logs", "m:latest", "-f")
    assert p.readline() == "booting\n"
    emulator.append_log("m", "latest", last)
    emulator.set_status("m", "latest", "FAILED")
    # The error stands on a line of its own, after the log's last lines.
    assert p.finish() == (1, last.rstrip("\n") + "\n"
                             "Model m:latest failed. See: nimbo logs m:latest\n")


@pytest.mark.parametrize("status, args", [("LIVE", ["logs", "m:latest", "-f"]),
                                          ("INACTIVE", ["deploy", "m:latest"])])
def test_an_interrupt_ends_the_command_with_status_1(emulator, logged_in, running, status, args):
    emulator.create_model("m", status=status)
    emulator.configure(never_live=True)
    emulator.append_log("m", "latest", "booting\n")
    p = running(*args)
    p.readline()  # the command is under way: following the log, or waiting for LIVE
    p.proc.send_signal(signal.SIGINT)
    assert p.finish()[0] == 1
