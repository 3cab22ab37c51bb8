"""nimbo-python-driver: runs a model's Python function behind HTTP on port 5900.

    nimbo-python-driver [--port PORT] --json SPEC

--port: the port to answer on instead of 5900. Handed a listening socket the systemd way
(LISTEN_FDS, as the emulator's deployments are), it answers on that socket and opens no port.

SPEC is the driver spec, a JSON object: "code_root", "asset_root", "work_path", "entrypoint"
("FILE::FUNCTION", the file relative to code_root/work_path), "input_space" and "output_space"
(variable name to type name), "setup" (shell lines run first, in the model's directory), "assets".

A POST of a JSON object holding every input gets a JSON object of the outputs. The function is
called with one argument, the dict of the inputs, each checked and converted by its declared type
as nimbo.schema says ("bytes" and "image" inputs arrive base64-encoded and are passed as bytes); a
body with an input missing, undeclared or of the wrong type is refused with 422 before the
function runs. The function returns the dict of the outputs; a model with a single output may
return that output's value alone. Bytes in the outputs go back base64-encoded. GET /openapi.json
answers with the OpenAPI document of the prediction; any other GET with the entrypoint and the two
spaces. A body of more than MAX_BODY_BYTES is refused with 413 before it is read: the body is
held in memory while it is decoded.
"""
import base64
import importlib.util
import os
import sys
import traceback

import nimbo
from nimbo import schema

PROGRAM = "nimbo-python-driver"
USAGE = f"usage: {PROGRAM} [--port PORT] --json SPEC"
# The largest request body taken: base64 images of tens of megabytes fit, and one request cannot
# make the driver hold gigabytes.
MAX_BODY_BYTES = 64 * 1024 * 1024


def load_function(directory, entrypoint):
    """The function named by "FILE::FUNCTION", its file imported from directory."""
    file_name, sep, function_name = entrypoint.partition("::")
    if not sep or not file_name or not function_name:
        raise nimbo.DriverError(f"entrypoint {entrypoint!r} is not of the form FILE::FUNCTION")
    path = os.path.join(directory, file_name)
    if not os.path.isfile(path):
        raise nimbo.DriverError(f"entrypoint file {path} does not exist")
    module_name = os.path.splitext(os.path.basename(file_name))[0]
    spec = importlib.util.spec_from_file_location(module_name, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[module_name] = module
    try:
        spec.loader.exec_module(module)
    except Exception as e:
        traceback.print_exc()
        raise nimbo.DriverError(f"importing {path} failed: {type(e).__name__}: {e}") from e
    function = getattr(module, function_name, None)
    if not callable(function):
        raise nimbo.DriverError(f"{path} has no function {function_name}")
    return function


def convert_output(value):
    if isinstance(value, (bytes, bytearray)):
        return base64.b64encode(bytes(value)).decode("ascii")
    return value


def make_handler(spec, function):
    inputs = dict(spec.get("input_space") or {})
    outputs = dict(spec.get("output_space") or {})

    class PredictHandler(nimbo.Handler):
        program = PROGRAM

        def do_GET(self):
            if self.path.split("?", 1)[0] == schema.OPENAPI_PATH:
                return self.send_json(200, schema.openapi_document(
                    inputs, outputs, str(spec.get("entrypoint", ""))))
            self.send_json(200, {"entrypoint": spec.get("entrypoint"), "input_space": inputs,
                                 "output_space": outputs})

        def do_POST(self):
            try:
                body = nimbo.read_body(self, MAX_BODY_BYTES)
            except nimbo.BodyTooLarge:
                self.send_error_json(
                    413, f"the request body is larger than {MAX_BODY_BYTES // 2**20} MiB", close=True)
                self.wfile.flush()
                return nimbo.discard_body(self)
            except ValueError as e:
                self.close_connection = True
                return self.send_error_json(400, f"cannot read the request body: {e}")
            try:
                arguments = schema.check_inputs(inputs, schema.parse_body(body, inputs))
            except schema.BadBody as e:
                return self.send_error_json(400, str(e))
            except schema.InputError as e:
                return self.send_json(422, e.answer())
            try:
                result = function(arguments)
            except Exception as e:
                traceback.print_exc()
                return self.send_error_json(500, f"the model failed: {type(e).__name__}: {e}")
            if not (isinstance(result, dict) and set(result) == set(outputs)):
                if len(outputs) == 1:
                    result = {next(iter(outputs)): result}
                else:
                    got = sorted(result) if isinstance(result, dict) else type(result).__name__
                    return self.send_error_json(
                        500, f"the model returned {got}, not a dict of the outputs " +
                        ", ".join(sorted(outputs)))
            try:
                self.send_json(200, {k: convert_output(v) for k, v in result.items()})
            except (TypeError, ValueError) as e:
                return self.send_error_json(500, f"the model's outputs are not JSON: {e}")

    return PredictHandler


def parse_args(argv):
    """The values of --json (required) and --port, each given once, in any order."""
    values = {}
    if len(argv) % 2 != 0:
        raise nimbo.DriverError(USAGE)
    for name, value in zip(argv[::2], argv[1::2]):
        if name not in ("--json", "--port") or name in values:
            raise nimbo.DriverError(USAGE)
        values[name] = value
    if "--json" not in values:
        raise nimbo.DriverError(USAGE)
    return values["--json"], values.get("--port")


def main(argv):
    """nimbo-python-driver [--port PORT] --json SPEC; returns the exit status."""
    try:
        spec_text, port_text = parse_args(argv)
    except nimbo.DriverError as e:
        sys.stderr.write(f"{e}\n")
        return 2
    try:
        # Taken first, so that no setup line and nothing the model starts is handed it.
        handed = nimbo.take_handed_socket()
        port = nimbo.parse_port(port_text) if port_text is not None else nimbo.DRIVER_PORT
        spec = nimbo.parse_spec(spec_text)
        directory = nimbo.work_dir(spec.get("code_root", "."), spec.get("work_path", "."))
        nimbo.run_setup(PROGRAM, spec.get("setup") or [], directory)
        # The model finds its files and its sibling modules where its model file is.
        os.chdir(directory)
        sys.path.insert(0, directory)
        function = load_function(directory, str(spec.get("entrypoint", "")))
        nimbo.serve_until_stopped(PROGRAM, make_handler(spec, function), port, handed=handed)
    except nimbo.DriverError as e:
        nimbo.log(PROGRAM, str(e))
        return 1
    return 0
