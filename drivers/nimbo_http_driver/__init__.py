"""nimbo-http-driver: runs a model that is its own HTTP server, behind port 5900.

    nimbo-http-driver [--port PORT] --code_root DIR --asset_root DIR --work_path PATH
                      [--spaces JSON] --cmd [SETUP...] ENTRYPOINT

The setup lines run first, each with the shell, in code_root/work_path. Then ENTRYPOINT starts
there with the shell, with the environment variable PORT naming the port of 127.0.0.1 it is to
listen on; every request to port 5900 (or to --port, or to the listening socket the driver was
handed the systemd way, LISTEN_FDS, as the emulator's deployments are; any method, path, query,
headers and body) is forwarded to it and its answer comes back. The driver ends with the model's command, and
stops the command when it gets SIGINT, SIGTERM or SIGHUP. The command never outlives the driver:
it runs in a process group of its own, which the driver ends on every way out, and which is
killed whole when the driver itself is killed (see nimbo.start_guarded).

--spaces gives the model file's input_space and output_space as one JSON object
({"input_space": {...}, "output_space": {...}}). With it, the driver answers GET /openapi.json
itself with the OpenAPI document of the prediction, and checks each prediction, a POST to "/"
with a JSON body (Content-Type: application/json, as nimbo predict and the website send it), as
the python driver does (nimbo.schema): a body that is no JSON object is refused with 400, one
with an input missing, undeclared or of the wrong type with 422, before the model sees it. A body
that passes is forwarded unchanged: the model's server reads the JSON itself, and decodes the
base64 text of "image" and "bytes" inputs itself (the driver checks that it decodes). Every other
request is forwarded as it is: a model that is its own server may take bodies of its own kinds
(an image as it is, a form), which the model's schema does not describe.
"""
import http.client
import os
import signal
import socket
import subprocess
import sys
import threading
import time

import nimbo
from nimbo import schema

PROGRAM = "nimbo-http-driver"
PORT_VARIABLE = "PORT"
# Headers of one connection, not of the message: never forwarded.
HOP_BY_HOP = {"connection", "proxy-connection", "keep-alive", "proxy-authenticate",
              "proxy-authorization", "te", "trailer", "transfer-encoding", "upgrade"}
STOP_GRACE = 5  # seconds the model's command gets to end after SIGTERM


def parse_args(argv):
    """The three places, the port and the spaces' JSON text (each None when not given) and,
    after --cmd, the setup lines and the entrypoint (the last)."""
    usage = (f"usage: {PROGRAM} [--port PORT] --code_root DIR --asset_root DIR --work_path PATH "
             "[--spaces JSON] --cmd [SETUP...] ENTRYPOINT")
    places = {}
    i = 0
    while i < len(argv) and argv[i] != "--cmd":
        name = argv[i]
        if (name not in ("--code_root", "--asset_root", "--work_path", "--port", "--spaces")
                or name[2:] in places or i + 1 >= len(argv)):
            raise nimbo.DriverError(usage)
        places[name[2:]] = argv[i + 1]
        i += 2
    rest = argv[i + 1:]
    port = places.pop("port", None)
    spaces = places.pop("spaces", None)
    if i >= len(argv) or not rest or set(places) != {"code_root", "asset_root", "work_path"}:
        raise nimbo.DriverError(usage)
    return places, port, spaces, rest[:-1], rest[-1]


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def is_json(headers):
    """Whether the request's body is declared JSON: its media type, in any case, without its
    parameters."""
    media_type = headers.get("Content-Type", "").split(";", 1)[0].strip().lower()
    return media_type == "application/json"


def make_handler(model_port, spaces=None, title=""):
    """The handler that forwards to the model's server on model_port; with spaces (the input
    and output spaces), it answers the OpenAPI document and checks predictions first."""
    class ForwardHandler(nimbo.Handler):
        program = PROGRAM

        def answered_here(self, body):
            """Whether the driver answered the request itself: the OpenAPI document, or a
            prediction the model cannot take."""
            if spaces is None:
                return False
            inputs, outputs = spaces
            path = self.path.split("?", 1)[0]
            if self.command == "GET" and path == schema.OPENAPI_PATH:
                self.send_json(200, schema.openapi_document(inputs, outputs, title))
                return True
            if self.command != "POST" or path != "/" or not is_json(self.headers):
                return False
            try:
                schema.check_inputs(inputs, schema.parse_body(body, inputs))
            except schema.BadBody as e:
                self.send_error_json(400, str(e))
                return True
            except schema.InputError as e:
                self.send_json(422, e.answer())
                return True
            return False

        def forward(self):
            try:
                body = nimbo.read_body(self)
            except ValueError as e:
                self.close_connection = True
                return self.send_error_json(400, f"cannot read the request body: {e}")
            if self.answered_here(body):
                return None
            headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP_BY_HOP}
            if body or self.command in ("POST", "PUT", "PATCH"):
                headers["Content-Length"] = str(len(body))
            connection = http.client.HTTPConnection("127.0.0.1", model_port, timeout=3600)
            try:
                connection.request(self.command, self.path, body=body or None, headers=headers)
                answer = connection.getresponse()
                data = answer.read()
            except ConnectionRefusedError:
                return self.send_error_json(
                    503, f"the model is not listening on port {model_port} (yet)")
            except (OSError, http.client.HTTPException) as e:
                return self.send_error_json(502, f"the model's answer failed: {e}")
            finally:
                connection.close()
            self.send_response(answer.status, answer.reason)
            for name, value in answer.getheaders():
                if name.lower() not in HOP_BY_HOP and name.lower() != "content-length":
                    self.send_header(name, value)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(data)

        do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = forward

    return ForwardHandler


def wait_ended(process, timeout=None):
    """Whether the command has ended (within timeout seconds; None: waits), without collecting
    it: while it is not collected its process id, and so its group's, cannot be taken by another
    process, and signalling the group stays safe."""
    deadline = None if timeout is None else time.monotonic() + timeout
    while True:
        try:
            flags = os.WEXITED | os.WNOWAIT | (0 if deadline is None else os.WNOHANG)
            if os.waitid(os.P_PID, process.pid, flags) is not None:
                return True
        except ChildProcessError:
            return True  # collected already
        except InterruptedError:
            continue
        if deadline is not None and time.monotonic() >= deadline:
            return False
        time.sleep(0.05)


def signal_group(process, signum):
    try:
        os.killpg(process.pid, signum)
    except (ProcessLookupError, PermissionError):
        pass


def stop_command(process):
    """Ends the command's process group: SIGTERM, SIGKILL after STOP_GRACE seconds (at once for
    what is left in the group when the command has ended), then collects the command."""
    if process.returncode is None:
        signal_group(process, signal.SIGTERM)
        wait_ended(process, STOP_GRACE)
        signal_group(process, signal.SIGKILL)
    process.wait()


def main(argv):
    """The driver's command line without the program name; returns the exit status."""
    try:
        places, port_text, spaces_text, setup, entrypoint = parse_args(argv)
    except nimbo.DriverError as e:
        sys.stderr.write(f"{e}\n")
        return 2
    try:
        # Taken first, so that no setup line and nothing the model starts is handed it.
        handed = nimbo.take_handed_socket()
        driver_port = nimbo.parse_port(port_text) if port_text is not None else nimbo.DRIVER_PORT
        spaces = None
        if spaces_text is not None:
            try:
                spaces = schema.parse_spaces(spaces_text)
            except ValueError as e:
                raise nimbo.DriverError(f"--spaces is not the model's spaces: {e}") from e
        directory = nimbo.work_dir(places["code_root"], places["work_path"])
        nimbo.run_setup(PROGRAM, setup, directory)
        port = free_port()
        environment = dict(os.environ, **{PORT_VARIABLE: str(port)})
        environment.pop(nimbo.HOST_VARIABLE, None)  # the driver's setting, not the model's
        nimbo.log(PROGRAM, f"starting {entrypoint!r} with {PORT_VARIABLE}={port}")
        # A session of its own: a Ctrl-C on the terminal reaches the driver, which stops the
        # command in order. Started from the main thread, which lives as long as the driver.
        process = nimbo.start_guarded(entrypoint, cwd=directory, env=environment,
                                      stdin=subprocess.DEVNULL)
        stopped = threading.Event()
        ended = threading.Event()

        def watch():
            wait_ended(process)
            ended.set()
            stopped.set()

        threading.Thread(target=watch, name="model", daemon=True).start()
        try:
            signum = nimbo.serve_until_stopped(PROGRAM, make_handler(port, spaces, entrypoint),
                                               driver_port, stopped=stopped, handed=handed)
        finally:
            stop_command(process)
        if signum is None and ended.is_set():
            status = process.returncode
            nimbo.log(PROGRAM, f"the model's command ended with status {status}")
            return status if status > 0 else 1
        return 0
    except nimbo.DriverError as e:
        nimbo.log(PROGRAM, str(e))
        return 1
