"""The model's schema as both reference drivers apply it: the inputs a prediction's body must
hold, each checked against the type the model file declares for it, and the OpenAPI 3.1
document built from the model file's input_space and output_space.

What the model receives for each input type (the python driver calls the model's function with
these values; the http driver checks the same and forwards the body unchanged, so the model's own
server reads the JSON text and decodes base64 itself):

    str            a str
    int            an int (a JSON integer; 1.0 and true are refused)
    float, float32, float64
                   a float (a JSON number, an integer included; true is refused)
    bool           a bool (JSON true or false)
    json           whatever JSON value was sent (dict, list, str, int, float, bool or None)
    array          a list (a JSON array)
    image, bytes   bytes, decoded from the base64 text sent (standard alphabet, with padding)

A body that misses a declared input, holds an undeclared one or a value of the wrong type is
refused (422, {"error": ..., "input": NAME}) before the model runs.
"""
import base64
import binascii
import json

OPENAPI_PATH = "/openapi.json"
FLOAT_TYPES = ("float", "float32", "float64")
BINARY_TYPES = ("image", "bytes")

# Each type's JSON Schema in the OpenAPI document.
_SCHEMAS = {
    "str": {"type": "string"},
    "int": {"type": "integer"},
    "float": {"type": "number"},
    "float32": {"type": "number", "format": "float"},
    "float64": {"type": "number", "format": "double"},
    "bool": {"type": "boolean"},
    "json": {"description": "any JSON value"},
    "array": {"type": "array"},
    "image": {"type": "string", "contentEncoding": "base64", "contentMediaType": "image/*"},
    "bytes": {"type": "string", "contentEncoding": "base64",
              "contentMediaType": "application/octet-stream"},
}


class InputError(ValueError):
    """A body the model cannot take: the message, and the input it names."""

    def __init__(self, name, message):
        super().__init__(message)
        self.name = name

    def answer(self):
        return {"error": str(self), "input": self.name}


class BadBody(ValueError):
    """A body that is no JSON object: refused with 400."""


def parse_body(body, input_space):
    """The JSON object of a prediction's body (bytes); raises BadBody."""
    try:
        given = json.loads(body or b"null")
    except ValueError as e:
        raise BadBody(f"the body is not JSON: {e}") from e
    if not isinstance(given, dict):
        raise BadBody("the body must be a JSON object of the inputs: " +
                      ", ".join(sorted(input_space)))
    return given


def _quoted(name):
    return json.dumps(name, ensure_ascii=False)


def decode_base64(text):
    """The bytes of base64 text (standard alphabet, padded); ValueError when it is not so."""
    try:
        return base64.b64decode(text, validate=True)
    except binascii.Error as e:
        raise ValueError(str(e)) from e


def convert_input(name, kind, value):
    """The value the model receives for one input; raises InputError naming it."""
    def refuse(what):
        return InputError(name, f"input {_quoted(name)} must be {what}")

    if kind == "str":
        if not isinstance(value, str):
            raise refuse("a text")
    elif kind == "int":
        if isinstance(value, bool) or not isinstance(value, int):
            raise refuse("an int")
    elif kind in FLOAT_TYPES:
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise refuse(f"a {kind}")
        return float(value)
    elif kind == "bool":
        if not isinstance(value, bool):
            raise refuse("true or false")
    elif kind == "array":
        if not isinstance(value, list):
            raise refuse("a JSON array")
    elif kind in BINARY_TYPES:
        if not isinstance(value, str):
            raise refuse("base64 text")
        try:
            return decode_base64(value)
        except ValueError as e:
            raise InputError(name, f"input {_quoted(name)} is not valid base64: {e}") from e
    return value


def check_inputs(input_space, given):
    """The inputs the model receives, by name, from the body's JSON object `given`: every
    declared input, no other, each of its type. Raises InputError for the first that is not."""
    for name in given:
        if name not in input_space:
            takes = ", ".join(sorted(input_space))
            raise InputError(name, f"the model has no input {_quoted(name)}" +
                             (f"; its inputs are: {takes}" if takes else ": it declares none"))
    for name in input_space:
        if name not in given:
            raise InputError(name, f"input {_quoted(name)} is missing")
    return {name: convert_input(name, kind, given[name]) for name, kind in input_space.items()}


def _object_schema(space):
    return {"type": "object",
            "properties": {name: {"title": name, "x-nimbo-type": kind, **_SCHEMAS.get(kind, {})}
                           for name, kind in space.items()},
            "required": sorted(space),
            "additionalProperties": False}


def openapi_document(input_space, output_space, title):
    """The OpenAPI 3.1 document of the prediction: POST to the model's prediction address (the
    document's own folder, hence the server ".") with a JSON object of the inputs, answered with
    a JSON object of the outputs, or 422 for a body the model cannot take."""
    error = {"type": "object", "properties": {"error": {"type": "string"},
                                              "input": {"type": "string"}},
             "required": ["error"]}

    def json_content(reference):
        return {"application/json": {"schema": {"$ref": f"#/components/schemas/{reference}"}}}

    return {
        "openapi": "3.1.0",
        "info": {"title": title, "version": "1"},
        "servers": [{"url": "."}],
        "paths": {"/": {"post": {
            "summary": "Predict",
            "operationId": "predict",
            "requestBody": {"required": True, "content": json_content("Input")},
            "responses": {
                "200": {"description": "The model's outputs", "content": json_content("Output")},
                "400": {"description": "A body that is not a JSON object",
                        "content": json_content("Error")},
                "422": {"description": "An input missing, undeclared or of the wrong type",
                        "content": json_content("Error")},
                "500": {"description": "The model failed", "content": json_content("Error")},
            },
        }}},
        "components": {"schemas": {"Input": _object_schema(input_space),
                                   "Output": _object_schema(output_space),
                                   "Error": error}},
    }


def parse_spaces(text):
    """The value of the http driver's --spaces: {"input_space": {...}, "output_space": {...}},
    each a JSON object of names to type names. Raises ValueError."""
    spaces = json.loads(text)
    if not isinstance(spaces, dict):
        raise ValueError("it must be a JSON object")
    result = {}
    for key in ("input_space", "output_space"):
        space = spaces.get(key) or {}
        if not isinstance(space, dict) or not all(isinstance(v, str) for v in space.values()):
            raise ValueError(f"{key} must map names to type names")
        result[key] = space
    return result["input_space"], result["output_space"]
