#!/usr/bin/env python3
"""Log streaming latency: the time from a line being appended to the service's log to that line
on the console, for `nimbo logs -f` beside `curl -N` on the same followed log route, in one run.

Run: tests/integration/run_isolated /usr/bin/python3 bench/log_latency.py [build-dir]
(run_isolated gives it a private network namespace, so the emulator can take port 8080)."""
import json
import os
import selectors
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
API = "http://127.0.0.1:8080"
LINES = 200


def control(route, body):
    req = urllib.request.Request(f"{API}/_emulator/{route}", data=json.dumps(body).encode(),
                                 method="POST", headers={"Content-Type": "application/json"})
    urllib.request.urlopen(req, timeout=10).read()


def measure(command, env):
    proc = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    buffer = b""

    def wait_for(marker):
        nonlocal buffer
        while marker not in buffer:
            assert sel.select(10), f"{command[0]}: no output"
            buffer += os.read(proc.stdout.fileno(), 65536)
        buffer = buffer.split(marker, 1)[1]

    control("log", {"user": "alice", "name": "m", "tag": "latest", "text": "ready\n"})
    wait_for(b"ready\n")
    latencies = []
    for i in range(LINES):
        line = f"line {command[0]} {i}\n"
        start = time.perf_counter()
        control("log", {"user": "alice", "name": "m", "tag": "latest", "text": line})
        wait_for(line.encode())
        latencies.append((time.perf_counter() - start) * 1000)
    proc.kill()
    proc.wait()
    return latencies


def main():
    with tempfile.TemporaryDirectory() as work:
        emulator = subprocess.Popen([os.path.join(BUILD, "nimbo-emulator"), "--user", "alice",
                                     "--token", "alice-token", "--identity-port", "0",
                                     "--test-controls"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            emulator.stdout.readline()
            control("models", {"user": "alice", "name": "m", "tag": "latest", "status": "LIVE"})
            session = os.path.join(work, "session")
            with open(session, "w") as f:
                json.dump({"JWT": "alice-token", "profile": {"username": "alice"}}, f)
            env = dict(os.environ, ENV="local", NIMBO_CONFIG=session)
            route = f"{API}/users/alice/models/m/latest/log?follow=true"
            results = {
                "curl -N": measure(["curl", "-sN", "-H", "Authorization: Bearer alice-token",
                                    route], env),
                "nimbo logs -f": measure([os.path.join(BUILD, "nimbo"), "logs", "-f", "m:latest"],
                                         env),
            }
        finally:
            emulator.terminate()
            emulator.wait()
    print(f"append-to-console latency over {LINES} lines (includes the append request itself)")
    for name, values in results.items():
        values.sort()
        print(f"  {name:14} median {statistics.median(values):6.2f} ms   "
              f"p95 {values[int(len(values) * 0.95)]:6.2f} ms   max {values[-1]:6.2f} ms")


if __name__ == "__main__":
    main()
