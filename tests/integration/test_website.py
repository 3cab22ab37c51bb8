"""The emulator's website (emulator/website/) on 127.0.0.1:3000: sign-in through the identity
provider, the listing, /new, a model's page, its forms, and what guards them. The first tests speak
HTTP as a browser would, keeping cookies; the last ones drive a real headless Chromium through
Selenium (Debian's chromium, chromium-driver and python3-selenium, which scripts/bootstrap
installs), and keep screenshots under build/test-artifacts/website/."""
import base64
import hashlib
import html
import json
import os
import re
import shutil
import subprocess
import time
import urllib.parse
from http.client import HTTPConnection, HTTPSConnection

import pytest

from conftest import (EMULATOR_HOST, EMULATOR_PORT, NIMBO_BIN, Emulator, Running, git,
                      processes_under, push_model, start_chromium, start_emulator, stop_emulator,
                      write_session)

WEBSITE = "http://127.0.0.1:3000"
BOB_PASSWORD = "bob-password"
ARTIFACTS = os.path.join(os.path.dirname(os.path.abspath(NIMBO_BIN)), "test-artifacts", "website")
SOURCE_DIR = os.environ.get("NIMBO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))


class WebClient:
    """A browser without script: keeps the cookies each site sets (by name, sent where their
    Path allows), follows redirects when asked, and trusts the identity provider's CA."""

    def __init__(self, emulator):
        self.tls = emulator.identity_tls()
        self.cookies = {}  # (host, name) -> (value, path)
        self.set_cookie_lines = []  # every Set-Cookie line received, in order

    def request(self, method, url, body=None, headers=None):
        """One request: (status, headers as a list of pairs, body text)."""
        parts = urllib.parse.urlsplit(url)
        conn = (HTTPSConnection(parts.hostname, parts.port, context=self.tls, timeout=30)
                if parts.scheme == "https" else HTTPConnection(parts.hostname, parts.port,
                                                               timeout=30))
        target = parts.path + ("?" + parts.query if parts.query else "")
        headers = dict(headers or {})
        cookies = [f"{name}={value}" for (host, name), (value, path) in self.cookies.items()
                   if host == parts.netloc and parts.path.startswith(path)]
        if cookies:
            headers["Cookie"] = "; ".join(cookies)
        try:
            conn.request(method, target, body=body, headers=headers)
            r = conn.getresponse()
            answer = (r.status, r.getheaders(), r.read().decode())
        finally:
            conn.close()
        for name, value in answer[1]:
            if name.lower() == "set-cookie":
                self.set_cookie_lines.append(value)
                self.keep_cookie(parts.netloc, value)
        return answer

    def keep_cookie(self, host, line):
        pair, *attributes = [piece.strip() for piece in line.split(";")]
        name, value = pair.split("=", 1)
        path = "/"
        for attribute in attributes:
            if attribute.lower().startswith("path="):
                path = attribute[5:]
        if any(a.lower() == "max-age=0" for a in attributes):
            self.cookies.pop((host, name), None)
        else:
            self.cookies[(host, name)] = (value, path)

    def get(self, path_or_url, follow=True):
        """GET a page of the website (or any URL), following redirects; (status, final URL,
        body)."""
        url = path_or_url if "://" in path_or_url else WEBSITE + path_or_url
        for _ in range(10):
            status, headers, body = self.request("GET", url)
            location = dict((k.lower(), v) for k, v in headers).get("location")
            if not follow or status not in (301, 302, 303) or not location:
                return status, url, body
            url = urllib.parse.urljoin(url, location)
        raise AssertionError("too many redirects")

    def post(self, path, fields, follow=True):
        """Posts a form (application/x-www-form-urlencoded); (status, final URL, body)."""
        status, headers, body = self.request(
            "POST", WEBSITE + path, urllib.parse.urlencode(fields),
            {"Content-Type": "application/x-www-form-urlencoded"})
        location = dict((k.lower(), v) for k, v in headers).get("location")
        if follow and status == 303 and location:
            return self.get(location)
        return status, WEBSITE + path, body

    def sign_in(self, user, password):
        """Signs in through the identity provider's login page, as a person does."""
        status, url, page = self.get("/signin")
        assert status == 200 and url.startswith("https://127.0.0.1:8443/authorize"), (status, url)
        fields = dict(re.findall(r'<input type="hidden" name="([^"]*)" value="([^"]*)">', page))
        fields = {k: html.unescape(v) for k, v in fields.items()}
        fields.update(username=user, password=password)
        status, headers, _ = self.request("POST", "https://127.0.0.1:8443/authorize",
                                          urllib.parse.urlencode(fields),
                                          {"Content-Type": "application/x-www-form-urlencoded"})
        assert status == 302, status
        status, url, page = self.get(dict((k.lower(), v) for k, v in headers)["location"])
        assert status == 200 and url == WEBSITE + "/", (status, url, page)
        return page

    def session_cookie(self):
        return self.cookies.get(("127.0.0.1:3000", "nimbo_session"), (None,))[0]


def form_token(page):
    found = re.search(r'name="form_token" value="([^"]*)"', page)
    assert found, "the page has no form token"
    return html.unescape(found.group(1))


def text_of(page, element_id):
    """The text of the element with this id (tags stripped, references decoded)."""
    found = re.search(rf'id="{element_id}"[^>]*>(.*?)</', page, re.S)
    assert found, f"no element #{element_id}"
    return html.unescape(re.sub(r"<[^>]+>", "", found.group(1)))


def signed_in(emulator):
    """alice signed in to the website in a WebClient; bob exists too."""
    emulator.control("users", {"username": "bob", "password": BOB_PASSWORD, "nickname": "bob"})
    client = WebClient(emulator)
    client.sign_in(emulator.user, emulator.password)
    return client


@pytest.fixture
def site(emulator):
    return signed_in(emulator)



def wait_until(what, condition, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        assert time.monotonic() < deadline, f"timed out waiting until {what}"
        time.sleep(0.1)


@pytest.fixture
def deploying(tmp_path):
    """The emulator as the emulator fixture has it, but running what is pushed: a deploy starts
    the model's reference driver (build/stage/bin under ctest). No driver outlives it."""
    data = tmp_path / "emulator-data"
    data.mkdir()
    proc = start_emulator(data, fake_deployments=False)
    try:
        yield Emulator(proc, f"http://{EMULATOR_HOST}:{EMULATOR_PORT}", data)
    finally:
        stop_emulator(proc)
        wait_until("no driver is left", lambda: not processes_under(data / "deployments"), 10)


def sentiment_repository(tmp_path):
    """examples/sentiment in a Git working tree of its own, staged."""
    work = tmp_path / "sentiment"
    shutil.copytree(os.path.join(SOURCE_DIR, "examples", "sentiment"), work,
                    ignore=shutil.ignore_patterns("__pycache__"))
    git(work, "init", "-q")
    git(work, "add", ".")
    return work


# --- Sign-in and the session --------------------------------------------------------------

def test_sign_in_gives_a_private_random_session_that_ends_at_sign_out(emulator, site):
    session_lines = [line for line in site.set_cookie_lines if line.startswith("nimbo_session=")]
    assert len(session_lines) == 1
    attributes = [a.strip() for a in session_lines[0].split(";")]
    assert "HttpOnly" in attributes and "SameSite=Lax" in attributes and "Path=/" in attributes
    first = site.session_cookie()
    assert re.fullmatch(r"[A-Za-z0-9_-]{43}", first)
    # The sign-in cookie that carried the state is gone once used.
    assert ("127.0.0.1:3000", "nimbo_signin") not in site.cookies

    other = WebClient(emulator)
    other.sign_in(emulator.user, emulator.password)
    assert other.session_cookie() != first

    status, _, page = site.get("/")
    assert status == 200 and "<h1>Models</h1>" in page and ">alice<" in page
    status, _, page = site.post("/signout", {"form_token": form_token(page)})
    assert status == 200 and 'id="signin"' in page
    assert site.session_cookie() is None
    # The old id stands for nothing any more, even when a browser sends it again.
    site.cookies[("127.0.0.1:3000", "nimbo_session")] = (first, "/")
    status, _, page = site.get("/")
    assert 'id="signin"' in page and "<h1>Models</h1>" not in page
    # The other browser's session is its own, and goes on.
    assert "<h1>Models</h1>" in other.get("/")[2]


def test_sign_in_sends_the_browser_back_with_a_code_and_its_state(emulator):
    client = WebClient(emulator)
    status, headers, _ = client.request("GET", WEBSITE + "/signin?next=/new")
    assert status == 302
    location = urllib.parse.urlsplit(dict(headers)["Location"])
    query = dict(urllib.parse.parse_qsl(location.query))
    assert (location.scheme, location.netloc, location.path) == ("https", "127.0.0.1:8443",
                                                                  "/authorize")
    assert query["response_type"] == "code"
    assert query["redirect_uri"] == WEBSITE + "/signin/callback"
    assert re.fullmatch(r"[A-Za-z0-9_-]{43}", query["state"])
    # PKCE: the provider gives the code only to the holder of this challenge's verifier.
    assert re.fullmatch(r"[A-Za-z0-9_-]{43}", query["code_challenge"])
    assert query["code_challenge_method"] == "S256"
    # Signed in, the browser lands where it was going.
    emulator.identity_control("auto-approve", {"username": emulator.user})
    status, url, page = client.get(urllib.parse.urlunsplit(location))
    assert (status, url) == (200, WEBSITE + "/new") and "<h1>New model</h1>" in page


@pytest.mark.parametrize("host", ["app.localhost:3000", "127.0.0.2:3000", "0.0.0.0:3000"])
def test_a_sign_in_by_another_name_of_this_machine_starts_again_at_localhost(emulator, host):
    # The provider sends codes only to the website's registered callbacks (at localhost,
    # 127.0.0.1 and [::1]), and the sign-in cookie must be found there.
    status, headers, _ = WebClient(emulator).request("GET", WEBSITE + "/signin?next=/new",
                                                     headers={"Host": host})
    assert (status, dict(headers)["Location"]) == (
        303, "http://localhost:3000/signin?next=%2Fnew")
    assert "Set-Cookie" not in dict(headers)


@pytest.mark.parametrize("case", ["no sign-in cookie", "another state", "reused"])
def test_a_callback_this_browser_did_not_start_is_refused(emulator, case):
    client = WebClient(emulator)
    status, headers, _ = client.request("GET", WEBSITE + "/signin")
    state = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(dict(headers)["Location"]).query))[
        "state"]
    if case == "no sign-in cookie":
        client.cookies.clear()
    if case == "another state":
        state = state[:-1] + ("A" if state[-1] != "A" else "B")
    if case == "reused":
        emulator.identity_control("auto-approve", {"username": emulator.user})
        client.get(urllib.parse.urlunsplit(urllib.parse.urlsplit(dict(headers)["Location"])))
        client.cookies.pop(("127.0.0.1:3000", "nimbo_session"))
    emulator.identity_control("requests", method="DELETE")
    status, _, page = client.get(f"/signin/callback?code=forged&state={state}")
    assert status == 400
    assert text_of(page, "message") == (
        "This sign-in was not started in this browser, or it took longer than 10 minutes.")
    assert client.session_cookie() is None
    # The forged code never reached the provider.
    assert not [r for r in emulator.identity_requests() if r["path"] == "/oauth/token"]


def test_pages_of_a_signed_out_browser_lead_to_the_sign_in(emulator):
    client = WebClient(emulator)
    status, headers, _ = client.request("GET", WEBSITE + "/models/m/latest")
    assert status == 303 and dict(headers)["Location"] == "/signin?next=%2Fmodels%2Fm%2Flatest"
    assert client.request("GET", WEBSITE + "/statuses")[0] == 401
    status, _, page = client.get("/")
    assert status == 200 and 'href="/signin"' in page


# --- Forms ----------------------------------------------------------------------------------

FORMS = [  # (path, fields besides the token)
    ("/new", {"name": "made"}),
    ("/models/m/latest/deploy", {}),
    ("/models/m/latest/teardown", {}),
    ("/models/m/latest/predict", {"input": "{}"}),
    ("/signout", {}),
]


@pytest.mark.parametrize("token", ["none", "another session's", "empty"])
@pytest.mark.parametrize("path,fields", FORMS)
def test_forms_without_the_sessions_token_are_refused(emulator, site, path, fields, token):
    emulator.create_model("m", status="LIVE", commit="a" * 40)
    if token == "another session's":
        other = WebClient(emulator)
        other.sign_in(emulator.user, emulator.password)
        fields = {**fields, "form_token": form_token(other.get("/")[2])}
    if token == "empty":
        fields = {**fields, "form_token": ""}
    status, _, page = site.post(path, fields, follow=False)
    assert status == 403
    assert "it does not carry this session&#39;s form token" in page
    # Nothing changed: no model made, no status moved, still signed in.
    assert emulator.model("made") is None
    assert emulator.model("m")["status"] == "LIVE"
    assert "<h1>Models</h1>" in site.get("/")[2]


def test_a_form_from_a_signed_out_browser_is_refused(emulator):
    status, _, page = WebClient(emulator).post("/new", {"name": "made", "form_token": "x"})
    assert status == 403 and "You are not signed in" in page
    assert emulator.model("made") is None


@pytest.mark.parametrize("body,content_type,reason", [
    ("name=a&name=b", "application/x-www-form-urlencoded", "the form names a field twice"),
    ("name=%zz", "application/x-www-form-urlencoded",
     'the form holds a "%" that is not followed by two hexadecimal digits (byte 6)'),
    ('{"name": "a"}', "application/json",
     "the form is not sent as application/x-www-form-urlencoded"),
])
def test_a_body_that_is_no_form_is_refused_with_the_reason(emulator, site, body, content_type,
                                                           reason):
    status, _, page = site.request("POST", WEBSITE + "/new", body, {"Content-Type": content_type})
    assert status == 400
    assert text_of(page, "message") == f"This form was refused: {reason}."


# --- /new -----------------------------------------------------------------------------------

@pytest.mark.parametrize("name,refusal", [
    ("", "Model name cannot be empty"),
    ("team/m", "Ill-formatted model name team/m: shouldn't contain /"),
    ("..", "Ill-formatted model name ..: shouldn't be .."),
    ("<b>x</b>", "Ill-formatted model name <b>x</b>: shouldn't contain /"),
])
def test_new_refuses_names_by_the_clients_rules(emulator, site, name, refusal):
    page = site.get("/new")[2]
    status, _, page = site.post("/new", {"name": name, "form_token": form_token(page)})
    assert status == 400
    assert text_of(page, "refusal") == refusal
    assert "<b>x</b>" not in page  # the name is text, never markup
    assert emulator.requests() == []
    status, _, listing = site.get("/")
    assert "You have no models yet." in listing


def test_new_creates_the_model_and_says_what_to_type_next(emulator, site):
    token = form_token(site.get("/new")[2])
    status, url, page = site.post("/new", {"name": "my model", "form_token": token})
    assert (status, url) == (200, WEBSITE + "/models/my%20model/latest")
    assert text_of(page, "notice") == "Model my model:latest is created."
    assert "nimbo init &#39;my model:latest&#39;\nnimbo push" in page
    record = emulator.model(urllib.parse.quote("my model"))
    assert (record["status"], record["tag"], record["commit"]) == ("INACTIVE", "latest", "")
    # A second time, the model is there already; the first stays as it was.
    status, _, page = site.post("/new", {"name": "my model", "form_token": token})
    assert status == 409 and text_of(page, "refusal") == "Model my model:latest already exists."


# --- The models of one user -----------------------------------------------------------------

def test_another_users_model_is_not_found_for_alice(emulator, site):
    emulator.create_model("bobs", user="bob", status="LIVE", commit="b" * 40)
    emulator.create_model("shared", user="bob", status="LIVE", commit="b" * 40)
    emulator.create_model("shared", status="INACTIVE")
    token = form_token(site.get("/")[2])
    assert site.get("/models/bobs/latest")[0] == 404
    assert site.request("GET", WEBSITE + "/models/bobs/latest/updates?after=0")[0] == 404
    for action in ["deploy", "teardown", "predict"]:
        status, _, _ = site.post(f"/models/bobs/latest/{action}",
                                 {"form_token": token, "input": "{}"}, follow=False)
        assert status == 404, action
    assert emulator.model("bobs", user="bob")["status"] == "LIVE"
    # A name both have is alice's own model on her pages.
    status, _, page = site.get("/models/shared/latest")
    assert status == 200 and text_of(page, "status") == "INACTIVE"
    listing = json.loads(site.request("GET", WEBSITE + "/statuses")[2])
    assert [(m["name"], m["status"]) for m in listing] == [("shared", "INACTIVE")]


def test_values_from_users_and_models_are_shown_as_text(emulator, site):
    spec = ("name: x\ninput_space:\n  '<script>alert(1)</script>': str\n"
            "resources:\n  cpu: '\"><img src=x onerror=alert(2)>'\n")
    emulator.create_model("<i>m", status="LIVE", commit="<c>" * 5, spec=spec)
    emulator.append_log("<i>m", "latest", "<script>alert(3)</script>\n")
    status, _, page = site.get("/")
    assert "<i>m" not in page and "&lt;i&gt;m" in page
    assert 'href="/models/%3Ci%3Em/latest"' in page
    status, _, page = site.get("/models/%3Ci%3Em/latest")
    assert status == 200
    assert "<script>alert" not in page and "<img src=x" not in page and "<c>" not in page
    assert "&lt;script&gt;alert(1)&lt;/script&gt;" in page
    assert "&quot;&gt;&lt;img src=x onerror=alert(2)&gt;" in page
    assert text_of(page, "log") == "<script>alert(3)</script>\n"
    # The prediction form has a field for the declared input, its name shown as text.
    assert 'name="input.&lt;script&gt;alert(1)&lt;/script&gt;"' in page


def test_a_model_without_declared_inputs_gets_the_json_field(emulator, site):
    """The prediction form starts from an empty object; a model with inputs has no such field."""
    emulator.create_model("m", status="LIVE", commit="c" * 40,
                          spec="input_space: {}\noutput_space: {}\n")
    page = site.get("/models/m/latest")[2]
    assert json.loads(text_of(page, "input")) == {}
    assert 'enctype="multipart/form-data"' not in page


def test_deploy_and_teardown_go_through_the_deployments(emulator, site):
    emulator.configure(delay_ms=300)
    emulator.create_model("m", commit="c" * 40)
    emulator.create_model("unpushed")
    token = form_token(site.get("/")[2])
    status, url, page = site.post("/models/m/latest/deploy", {"form_token": token})
    assert url == WEBSITE + "/models/m/latest" and text_of(page, "notice") == (
        "Deployment of m:latest started.")
    assert text_of(page, "status") == "DEPLOYING"
    wait_for_status(emulator, "m", "LIVE")
    status, url, page = site.post("/models/m/latest/teardown", {"form_token": token})
    assert text_of(page, "notice") == "Teardown of m:latest started."
    wait_for_status(emulator, "m", "INACTIVE")
    status, url, page = site.post("/models/unpushed/latest/deploy", {"form_token": token})
    assert text_of(page, "notice") == (
        "Model unpushed:latest has no code yet: push it first (nimbo push).")
    assert emulator.model("unpushed")["status"] == "INACTIVE"
    status, url, page = site.post("/models/m/latest/teardown", {"form_token": token})
    assert text_of(page, "notice") == "Model m:latest is INACTIVE: it cannot be torn down now."


def test_the_updates_bring_the_status_and_the_log_after_what_the_page_has(emulator, site):
    emulator.create_model("m", status="DEPLOYING", commit="c" * 40)
    emulator.append_log("m", "latest", "one\n")
    page = site.get("/models/m/latest")[2]
    after = re.search(r'data-after="(\d+)"', page).group(1)
    assert text_of(page, "log") == "one\n"
    emulator.append_log("m", "latest", "two\n")
    emulator.set_status("m", "latest", "LIVE")
    update = json.loads(site.request("GET", WEBSITE + f"/models/m/latest/updates?after={after}")[2])
    assert (update["status"], update["log"], update["can_teardown"]) == ("LIVE", "two\n", True)
    again = json.loads(site.request(
        "GET", WEBSITE + f"/models/m/latest/updates?after={update['after']}")[2])
    assert again["log"] == ""
    assert site.request("GET", WEBSITE + "/models/m/latest/updates?after=x")[0] == 400


def test_a_prediction_input_that_is_no_json_is_not_sent(emulator, site):
    emulator.create_model("m", status="LIVE", commit="c" * 40)
    token = form_token(site.get("/")[2])
    status, _, page = site.post("/models/m/latest/predict", {"input": "{oops", "form_token": token})
    assert status == 200
    assert text_of(page, "prediction-error").startswith("The input is not JSON: ")
    assert text_of(page, "input") == "{oops"


def test_the_prediction_goes_through_the_rest_api_and_its_refusal_shows(emulator, site):
    # The fake deployments run no model: the REST API's prediction route refuses, and the page
    # shows its reason as the client would.
    emulator.create_model("m", status="LIVE", commit="c" * 40)
    token = form_token(site.get("/")[2])
    status, _, page = site.post("/models/m/latest/predict",
                                {"input": '{"text": "a fine film"}', "form_token": token})
    assert status == 200
    assert text_of(page, "prediction-error") == (
        "Error: model m:latest of user alice has no driver to answer: this emulator runs no "
        "models (--fake-deployments)")
    assert text_of(page, "input") == '{"text": "a fine film"}'


@pytest.mark.parametrize("size", [10_000, 1 << 20], ids=["10KB", "1MiB"])
def test_a_large_prediction_input_is_sent_from_the_page(emulator, site, size):
    emulator.create_model("m", status="LIVE", commit="c" * 40)
    token = form_token(site.get("/")[2])
    text = json.dumps({"text": "a" * size})
    status, _, page = site.post("/models/m/latest/predict", {"input": text, "form_token": token})
    # The fake deployments run no model: the prediction route's refusal shows that it was sent.
    assert status == 200
    assert text_of(page, "prediction-error").startswith("Error: model m:latest of user alice")
    assert text_of(page, "input") == text


def test_a_form_up_to_8_mib_is_read_and_a_larger_one_refused(emulator, site):
    emulator.create_model("m", status="LIVE", commit="c" * 40)
    fields = "form_token=" + urllib.parse.quote(form_token(site.get("/")[2])) + "&input="
    limit = 8 << 20
    form = {"Content-Type": "application/x-www-form-urlencoded"}
    status, _, page = site.request("POST", WEBSITE + "/models/m/latest/predict",
                                   fields + "x" * (limit - len(fields)), form)
    assert status == 200 and text_of(page, "prediction-error").startswith("The input is not JSON")
    status, _, page = site.request("POST", WEBSITE + "/models/m/latest/predict",
                                   fields + "x" * (limit + 1 - len(fields)), form)
    assert status == 413 and "The form is larger than the website takes (8 MiB)." in page
    # The website goes on answering that browser.
    assert site.get("/models/m/latest")[0] == 200


def test_a_prediction_from_the_page_is_the_running_models_answer(deploying, home, tmp_path):
    deploying.create_model("sentiment")
    write_session(home, token=deploying.token)
    push = Running(home, "push", "--detach", cwd=sentiment_repository(tmp_path))
    try:
        assert push.finish(timeout=180)[0] == 0
    finally:
        push.kill()
    site = signed_in(deploying)
    status, _, page = site.get("/models/sentiment/latest")
    assert status == 200 and text_of(page, "status") == "LIVE"
    assert "nimbo-emulator: the driver answers" in text_of(page, "log")
    token = form_token(page)
    # Its one declared input has a field of its own.
    assert 'id="input-text" name="input.text" data-type="str"' in page
    for text, label in [("a wonderful film, great acting", "positive"),
                        ("dull and boring, a waste", "negative")]:
        status, _, page = site.post("/models/sentiment/latest/predict",
                                    {"input.text": text, "form_token": token})
        assert status == 200 and 'id="prediction-error"' not in page, page
        answer = json.loads(text_of(page, "answer"))
        assert answer["label"] == label and isinstance(answer["score"], float)
    status, _, page = site.post("/models/sentiment/latest/teardown", {"form_token": token})
    assert text_of(page, "notice") == "Teardown of sentiment:latest started."
    wait_until("the model is INACTIVE",
               lambda: deploying.model("sentiment")["status"] == "INACTIVE", 60)
    assert processes_under(tmp_path / "emulator-data" / "deployments") == []


def test_pages_say_what_they_allow_and_the_unknown_is_a_page(emulator, site):
    status, headers, page = site.request("GET", WEBSITE + "/")
    headers = dict(headers)
    policy = headers["Content-Security-Policy"]
    assert "default-src 'none'" in policy and "script-src 'self'" in policy
    assert "frame-ancestors 'none'" in policy and "form-action 'self'" in policy
    assert headers["Cache-Control"] == "no-store" and headers["X-Content-Type-Options"] == "nosniff"
    status, _, page = site.get("/no/such/page")
    assert status == 404 and "There is no such page here." in page
    for asset, kind in [("/static/site.css", "text/css"), ("/static/site.js", "text/javascript")]:
        status, headers, _ = site.request("GET", WEBSITE + asset)
        assert status == 200 and dict(headers)["Content-Type"].startswith(kind)


def test_a_website_beyond_loopback_is_warned_about(tmp_path):
    proc = start_emulator(tmp_path / "data", "--website-host", "0.0.0.0")
    stop_emulator(proc)
    assert proc.stderr.read() == (
        "nimbo-emulator: warning: the website listens on 0.0.0.0:3000, beyond loopback: other "
        "machines that reach it, and web pages through any host name that points at it, can use "
        "the website's pages and its sign-in (the control API answers loopback peers only)\n")


def wait_for_status(emulator, name, status, timeout=20):
    deadline = time.monotonic() + timeout
    while emulator.model(name)["status"] != status:
        assert time.monotonic() < deadline, f"{name} never became {status}"
        time.sleep(0.1)


# --- In a real browser ----------------------------------------------------------------------

def spki_hash(cert_file):
    """The base64 SHA-256 of the certificate's public key, as Chromium's
    --ignore-certificate-errors-spki-list takes it: the browser then trusts the identity
    provider's certificate, and nothing else that fails."""
    public = subprocess.run(["openssl", "x509", "-in", cert_file, "-pubkey", "-noout"],
                            capture_output=True, check=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=public,
                         capture_output=True, check=True).stdout
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


@pytest.fixture
def browser(deploying, tmp_path):
    """Headless Chromium in a fresh profile, trusting the identity provider's certificate. Skips
    only when Chromium cannot start here."""
    driver = start_chromium(
        tmp_path / "chromium-profile", "--ignore-certificate-errors-spki-list=" + spki_hash(
            os.path.join(os.path.dirname(deploying.ca_file), "identity-cert.pem")))
    try:
        yield driver
    finally:
        driver.quit()


def phone_width(driver):
    """Shows what follows as a 390-pixel phone does, until the next screenshot."""
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": 390, "height": 900, "deviceScaleFactor": 1, "mobile": True})


def screenshot(driver, name, width):
    """The whole page at a width (390: a phone, with its viewport), kept as a test artifact."""
    os.makedirs(ARTIFACTS, exist_ok=True)
    metrics = {"width": width, "height": 900, "deviceScaleFactor": 1, "mobile": width < 500}
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", metrics)
    height = driver.execute_script("return document.documentElement.scrollHeight")
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {**metrics, "height": height})
    # No page of the website may be wider than the screen.
    assert driver.execute_script("return document.documentElement.scrollWidth") <= width, name
    path = os.path.join(ARTIFACTS, f"{name}-{width}.png")
    assert driver.save_screenshot(path)
    driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
    return path


def test_a_new_user_creates_pushes_watches_tries_and_tears_down_a_model(
        deploying, browser, home, tmp_path):
    from selenium.common.exceptions import (NoAlertPresentException, NoSuchElementException,
                                            StaleElementReferenceException)
    from selenium.webdriver.common.by import By

    emulator = deploying

    def text(css):
        return browser.find_element(By.CSS_SELECTOR, css).text

    def shows(css, want):
        """Whether the page shows want in css, the page that replaces it possibly on its way."""
        try:
            return text(css) == want
        except (NoSuchElementException, StaleElementReferenceException):
            return False

    emulator.control("users", {"username": "bob", "password": BOB_PASSWORD, "nickname": "bob"})
    emulator.create_model("bobs", user="bob", status="INACTIVE", commit="b" * 40)

    # Sign in on the identity provider's login page.
    browser.get("http://localhost:3000/")
    browser.find_element(By.ID, "signin").click()
    wait_until("the login page shows", lambda: browser.current_url.startswith(
        "https://127.0.0.1:8443/authorize"))
    browser.find_element(By.NAME, "username").send_keys(emulator.user)
    browser.find_element(By.NAME, "password").send_keys(emulator.password)
    browser.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
    wait_until("the listing shows", lambda: browser.title.startswith("Models"))
    assert text("main p") == "You have no models yet."
    cookie = browser.get_cookie("nimbo_session")
    assert cookie["httpOnly"] and cookie["sameSite"] == "Lax"
    assert browser.execute_script("return document.cookie") == ""  # no script sees it

    # A name with markup is refused, and shown as text.
    browser.get("http://localhost:3000/new")
    browser.find_element(By.ID, "name").send_keys("<b>x</b>")
    browser.find_element(By.CSS_SELECTOR, "main button[type=submit]").click()
    assert text("#refusal") == "Ill-formatted model name <b>x</b>: shouldn't contain /"
    assert browser.find_elements(By.CSS_SELECTOR, "main b") == []

    # A form posted without the session's token is refused.
    browser.get("http://localhost:3000/new")
    browser.execute_script("document.querySelector('main input[name=form_token]').remove()")
    browser.find_element(By.ID, "name").send_keys("sentiment")
    browser.find_element(By.CSS_SELECTOR, "main button[type=submit]").click()
    wait_until("the form is refused", lambda: shows("h1", "Form refused"))
    assert emulator.model("sentiment") is None

    # Create the model; its page says what to type next.
    browser.get("http://localhost:3000/new")
    browser.find_element(By.ID, "name").send_keys("sentiment")
    browser.find_element(By.CSS_SELECTOR, "main button[type=submit]").click()
    wait_until("the model's page shows", lambda: browser.title.startswith("sentiment:latest"))
    assert text("#notice") == "Model sentiment:latest is created."
    assert "nimbo init sentiment:latest\nnimbo push" in text("main pre")

    # The listing, open before the push, follows the model to LIVE without a reload.
    browser.get("http://localhost:3000/")
    browser.execute_script("window.notReloaded = true")
    row = 'tr[data-name="sentiment"]'
    assert (text(row + " .status"), text(row + " .commit")) == ("INACTIVE", "—")
    write_session(home, token=emulator.token)
    push = Running(home, "push", "--detach", cwd=sentiment_repository(tmp_path))
    try:
        wait_until("the listing shows LIVE", lambda: text(row + " .status") == "LIVE", 180)
        assert browser.execute_script("return window.notReloaded === true")
        assert re.fullmatch(r"[0-9a-f]{7}", text(row + " .commit"))
        assert push.finish(timeout=60)[0] == 0
    finally:
        push.kill()
    for width in (1280, 390):
        screenshot(browser, "models", width)

    # Its page: the record, and the driver's log.
    browser.find_element(By.LINK_TEXT, "sentiment").click()
    wait_until("the model's page shows", lambda: browser.title.startswith("sentiment:latest"))
    assert text("#status") == "LIVE"
    assert "memory" in text("main") and "256Mi" in text("main")
    assert "nimbo-emulator: the driver answers" in text("#log")

    # A prediction from the page: the running model's answer.
    field = browser.find_element(By.ID, "input-text")
    field.clear()
    field.send_keys("a wonderful film, great acting")
    browser.find_element(By.CSS_SELECTOR, "#predict-fields button").click()
    wait_until("the answer shows", lambda: browser.find_elements(By.CSS_SELECTOR,
                                                                 "#answer, #prediction-error"))
    assert browser.find_elements(By.ID, "prediction-error") == []
    assert json.loads(text("#answer"))["label"] == "positive"
    # The log is followed while the page is open: the driver's line for that request comes in.
    wait_until("the driver's request line shows", lambda: '"POST / HTTP/1.1" 200' in text("#log"))
    screenshot(browser, "model", 1280)
    # The same on a phone, the page loaded at its width as a phone loads it.
    phone_width(browser)
    browser.find_element(By.CSS_SELECTOR, "#predict-fields button").click()
    wait_until("the answer shows again", lambda: browser.find_elements(By.ID, "answer"))
    screenshot(browser, "model", 390)

    # Another user's model is not found.
    browser.get("http://localhost:3000/models/bobs/latest")
    assert text("h1") == "Not found"

    # On a phone the log is longer than its box: it opens at its end, where new lines come in.
    phone_width(browser)
    browser.get("http://localhost:3000/models/sentiment/latest")
    assert browser.execute_script(
        "const log = document.getElementById('log');"
        "return log.scrollHeight > log.clientHeight &&"
        "       log.scrollTop + log.clientHeight >= log.scrollHeight - 4")
    browser.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

    # Tear it down from its page and watch it go.
    browser.get("http://localhost:3000/models/sentiment/latest")
    browser.find_element(By.ID, "teardown").click()
    wait_until("the teardown starts", lambda: text("#notice") ==
               "Teardown of sentiment:latest started.")
    wait_until("the page shows INACTIVE", lambda: text("#status") == "INACTIVE", 60)
    assert browser.find_element(By.ID, "deploy").is_enabled()
    assert not browser.find_element(By.ID, "teardown").is_enabled()
    assert processes_under(tmp_path / "emulator-data" / "deployments") == []
    with pytest.raises(NoAlertPresentException):
        browser.switch_to.alert.text


# A model with one input of each kind of field, which answers what it received as JSON and the
# digest of its image's bytes.
TYPED_MODEL_FILE = """name: typed
tag: latest
image: python3
input_space:
  text: str
  count: int
  ratio: float64
  flag: bool
  items: array
  photo: image
output_space:
  seen: json
main:
  type: python
  entrypoint: serve.py::predict
"""

TYPED_FUNCTION = """import hashlib

def predict(inputs):
    seen = dict(inputs, photo=hashlib.sha256(inputs["photo"]).hexdigest())
    return {"seen": seen}
"""


def test_the_typed_form_sends_what_nimbo_predict_i_sends(deploying, browser, nimbo, home,
                                                         tmp_path):
    from selenium.webdriver.common.by import By

    tree = push_model(nimbo, deploying, home, tmp_path / "typed",
                      {"nimbo.yml": TYPED_MODEL_FILE, "serve.py": TYPED_FUNCTION})
    photo = tmp_path / "photo.png"
    photo.write_bytes(bytes(range(256)) * 64)
    r = nimbo("predict", "-i", "text=two words", "-i", "count=12", "-i", "ratio=0.25",
              "-i", "flag=true", "-i", 'items=[1, "b"]', "-i", f"photo=@{photo}",
              "typed:latest", cwd=tree)
    assert r.rc == 0, r.out
    from_client = json.loads(r.out)["seen"]
    assert from_client["photo"] == hashlib.sha256(photo.read_bytes()).hexdigest()

    browser.get("http://localhost:3000/")
    browser.find_element(By.ID, "signin").click()
    wait_until("the login page shows", lambda: browser.current_url.startswith(
        "https://127.0.0.1:8443/authorize"))
    browser.find_element(By.NAME, "username").send_keys(deploying.user)
    browser.find_element(By.NAME, "password").send_keys(deploying.password)
    browser.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
    wait_until("the listing shows", lambda: browser.title.startswith("Models"))
    browser.get("http://localhost:3000/models/typed/latest")

    def field(name):
        return browser.find_element(By.ID, "input-" + name)

    # A field of the kind each type needs.
    kinds = {name: (field(name).tag_name, field(name).get_attribute("type"))
             for name in ("text", "count", "ratio", "flag", "items", "photo")}
    assert kinds == {"text": ("textarea", "textarea"), "count": ("input", "number"),
                     "ratio": ("input", "number"), "flag": ("input", "checkbox"),
                     "items": ("textarea", "textarea"), "photo": ("input", "file")}
    assert field("photo").get_attribute("accept") == "image/*"
    assert browser.find_elements(By.ID, "input") == []  # no JSON field beside them

    field("text").send_keys("two words")
    field("count").send_keys("12")
    field("ratio").send_keys("0.25")
    field("flag").click()
    field("items").send_keys('[1, "b"]')
    field("photo").send_keys(str(photo))
    screenshot(browser, "typed-form", 1280)
    browser.find_element(By.CSS_SELECTOR, "#predict-fields button").click()
    wait_until("the answer shows", lambda: browser.find_elements(By.CSS_SELECTOR,
                                                                 "#answer, #prediction-error"))
    assert browser.find_elements(By.ID, "prediction-error") == []
    assert json.loads(browser.find_element(By.ID, "answer").text)["seen"] == from_client
    # What was typed stays in the fields (a file must be chosen again).
    assert (field("count").get_attribute("value"), field("flag").is_selected()) == ("12", True)

    # A value the model cannot take is refused in the client's words, and nothing is sent.
    browser.execute_script("document.getElementById('input-items').value = '{}'")
    field("photo").send_keys(str(photo))
    browser.find_element(By.CSS_SELECTOR, "#predict-fields button").click()
    wait_until("the refusal shows", lambda: browser.find_elements(By.ID, "prediction-error"))
    assert browser.find_element(By.ID, "prediction-error").text == (
        'input "items" must be a JSON array, not "{}"')
