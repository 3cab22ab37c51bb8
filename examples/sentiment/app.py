"""The same model as its own HTTP server, for the http driver (nimbo-http.yml): listens on
127.0.0.1 and the port in $PORT; a POST of {"text": ...} answers {"label": ..., "score": ...}."""
import http.server
import json
import os

from model import classify


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        try:
            text = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))))["text"]
            label, score = classify(str(text))
            status, answer = 200, {"label": label, "score": score}
        except (ValueError, KeyError, TypeError) as e:
            status, answer = 400, {"error": f"expected a JSON object with a text: {e}"}
        body = json.dumps(answer, sort_keys=True).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


http.server.HTTPServer(("127.0.0.1", int(os.environ["PORT"])), Handler).serve_forever()
