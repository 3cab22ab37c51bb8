"""nimbo-http-driver: runs a model that is its own HTTP server, behind port 5900.

    nimbo-http-driver --code_root DIR --asset_root DIR --work_path PATH --cmd [SETUP...] ENTRYPOINT

The setup lines run first, each with the shell, in code_root/work_path. Then ENTRYPOINT starts
there with the shell, with the environment variable PORT naming the port of 127.0.0.1 it is to
listen on; every request to port 5900 (any method, path, query, headers and body) is forwarded
to it and its answer comes back. The driver ends with the model's command, and stops the
command when it gets SIGINT or SIGTERM.
"""
import http.client
import os
import signal
import socket
import subprocess
import sys
import threading

import nimbo

PROGRAM = "nimbo-http-driver"
PORT_VARIABLE = "PORT"
# Headers of one connection, not of the message: never forwarded.
HOP_BY_HOP = {"connection", "proxy-connection", "keep-alive", "proxy-authenticate",
              "proxy-authorization", "te", "trailer", "transfer-encoding", "upgrade"}
STOP_GRACE = 5  # seconds the model's command gets to end after SIGTERM


def parse_args(argv):
    """The three places and, after --cmd, the setup lines and the entrypoint (the last)."""
    usage = (f"usage: {PROGRAM} --code_root DIR --asset_root DIR --work_path PATH "
             "--cmd [SETUP...] ENTRYPOINT")
    places = {}
    i = 0
    while i < len(argv) and argv[i] != "--cmd":
        name = argv[i]
        if name not in ("--code_root", "--asset_root", "--work_path") or i + 1 >= len(argv):
            raise nimbo.DriverError(usage)
        places[name[2:]] = argv[i + 1]
        i += 2
    rest = argv[i + 1:]
    if i >= len(argv) or not rest or set(places) != {"code_root", "asset_root", "work_path"}:
        raise nimbo.DriverError(usage)
    return places, rest[:-1], rest[-1]


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_handler(model_port):
    class ForwardHandler(nimbo.Handler):
        program = PROGRAM

        def forward(self):
            try:
                body = nimbo.read_body(self)
            except ValueError as e:
                self.close_connection = True
                return self.send_error_json(400, f"cannot read the request body: {e}")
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


def stop_command(process):
    """SIGTERM to the command's process group, SIGKILL after STOP_GRACE seconds."""
    if process.poll() is not None:
        return
    try:
        os.killpg(process.pid, signal.SIGTERM)
        process.wait(timeout=STOP_GRACE)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
    except ProcessLookupError:
        pass


def main(argv):
    """The driver's command line without the program name; returns the exit status."""
    try:
        places, setup, entrypoint = parse_args(argv)
    except nimbo.DriverError as e:
        sys.stderr.write(f"{e}\n")
        return 2
    try:
        directory = nimbo.work_dir(places["code_root"], places["work_path"])
        nimbo.run_setup(PROGRAM, setup, directory)
        port = free_port()
        environment = dict(os.environ, **{PORT_VARIABLE: str(port)})
        nimbo.log(PROGRAM, f"starting {entrypoint!r} with {PORT_VARIABLE}={port}")
        process = subprocess.Popen(entrypoint, shell=True, cwd=directory, env=environment,
                                   stdin=subprocess.DEVNULL, start_new_session=True)
        stopped = threading.Event()
        ended = []

        def watch():
            ended.append(process.wait())
            stopped.set()

        threading.Thread(target=watch, name="model", daemon=True).start()
        try:
            signum = nimbo.serve_until_stopped(PROGRAM, make_handler(port), stopped=stopped)
        finally:
            stop_command(process)
        if signum is None and ended:
            nimbo.log(PROGRAM, f"the model's command ended with status {ended[0]}")
            return ended[0] if ended[0] > 0 else 1
        return 0
    except nimbo.DriverError as e:
        nimbo.log(PROGRAM, str(e))
        return 1
