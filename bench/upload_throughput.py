#!/usr/bin/env python3
"""`nimbo push` of a model with a 1 GiB asset to the emulator (standard output a pipe, the
progress bar included) beside `curl -T FILE` and `curl -T -` (chunked, as the push sends it) to
signed URLs of the same storage, alternating, in one run. Reports the median throughput of the
upload (for the push: from its "> Uploading model files..." line to its "> Deploying model"
line, so the snapshot, the code push and the deployment are left out; the whole command's time
is shown beside), the CPU time of each uploading process and its peak resident memory (VmHWM,
polled every 5 ms). Targets: the push's upload at least 0.9x curl -T FILE, peak memory under
64 MiB.

Run: tests/integration/run_isolated /usr/bin/python3 bench/upload_throughput.py [build-dir] [runs]
(run_isolated gives it a private network namespace, so the emulator can take port 8080)."""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
API = "http://127.0.0.1:8080"
SIZE = 1 << 30
COMMIT = "3f2a9c0d1e2f3a4b5c6d7e8f9a0b1c2d3e4f5a6b"  # where curl's copies go
MODEL_FILE = """name: bench
tag: latest
image: python3
assets:
  - weights.bin
resources:
  cpu: 1
  memory: 1Gi
input_space:
  text: str
output_space:
  label: str
main:
  type: python
  entrypoint: serve.py::predict
"""


def control(route, body):
    request = urllib.request.Request(f"{API}/_emulator/{route}", data=json.dumps(body).encode(),
                                     method="POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as r:
        r.read()


def signed_url(path):
    query = urllib.parse.urlencode({"cloud": "gcloud", "name": "bench", "path": path,
                                    "user": "alice", "verb": "PUT"})
    request = urllib.request.Request(f"{API}/url/data?{query}",
                                     headers={"Authorization": "Bearer alice-token"})
    with urllib.request.urlopen(request, timeout=10) as r:
        return json.loads(r.read())["url"]


def last_upload():
    with urllib.request.urlopen(f"{API}/_emulator/storage/uploads", timeout=10) as r:
        return json.loads(r.read())[-1]


def peak_resident_mib(pid):
    """The process's resident memory high-water mark so far (VmHWM), or 0 once it is gone. Read
    from /proc while it runs: the rusage of a child started from this (large) interpreter counts
    the interpreter's own pages from before the exec, and a push's own children (git) too."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0


def timed(command, cwd, stdin=None, env=None):
    """Runs command; returns (seconds, upload seconds, CPU seconds, peak resident memory in MiB).
    The upload's seconds are the whole run's, or, for a push, the time between its upload line
    and its deployment line."""
    lines = []
    start = time.perf_counter()
    proc = subprocess.Popen(command, cwd=cwd, stdin=stdin, env=env, stdout=subprocess.PIPE)

    def read():
        for line in proc.stdout:
            lines.append((time.perf_counter(), line.decode().rstrip("\n")))

    reader = threading.Thread(target=read)
    reader.start()
    peak = 0
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            break
        peak = max(peak, peak_resident_mib(proc.pid))
        time.sleep(0.005)
    seconds = time.perf_counter() - start
    reader.join()
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{command[0]} failed: " + "\n".join(line for _, line in lines))
    upload = last_upload()
    if (upload["status"], upload["size"]) != (200, SIZE):
        raise SystemExit(f"{command[0]}: the storage got {upload}")
    marks = {line: at for at, line in lines}
    if "> Uploading model files..." in marks:
        uploading = marks["> Deploying model bench:latest"] - marks["> Uploading model files..."]
    else:
        uploading = seconds
    return seconds, uploading, usage.ru_utime + usage.ru_stime, peak


def main():
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_TMPDIR")) as work:
        tree = os.path.join(work, "tree")
        os.mkdir(tree)
        git_env = {"GIT_CONFIG_NOSYSTEM": "1", "HOME": work, "PATH": os.environ["PATH"],
                   "GIT_AUTHOR_NAME": "B", "GIT_AUTHOR_EMAIL": "b@example.com",
                   "GIT_COMMITTER_NAME": "B", "GIT_COMMITTER_EMAIL": "b@example.com"}
        with open(os.path.join(tree, "nimbo.yml"), "w") as f:
            f.write(MODEL_FILE)
        for args in (["init", "-q"], ["add", "nimbo.yml"], ["commit", "-q", "-m", "model"]):
            subprocess.run(["git", *args], cwd=tree, env=git_env, check=True)
        asset = os.path.join(tree, "weights.bin")  # untracked: only the upload reads it
        with open(asset, "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(SIZE >> 20):
                f.write(block)
        session = os.path.join(work, "session.json")
        with open(session, "w") as f:
            json.dump({"AccessToken": "a", "JWT": "alice-token",
                       "profile": {"username": "alice", "nickname": "alice"}}, f)
        nimbo_env = {"PATH": os.environ["PATH"], "HOME": work, "NIMBO_CONFIG": session,
                     "ENV": "local"}
        data = os.path.join(work, "emulator")
        os.mkdir(data)
        emulator = subprocess.Popen([os.path.join(BUILD, "nimbo-emulator"), "--data-dir", data,
                                     "--user", "alice", "--token", "alice-token",
                                     "--fake-deployments", "--delay-ms", "0",
                                     "--identity-port", "0",
                                     "--test-controls"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            assert "listening" in emulator.stdout.readline().decode()
            control("models", {"user": "alice", "name": "bench", "tag": "latest"})
            # Every run reads the file from the page cache.
            with open(asset, "rb") as f:
                while f.read(1 << 24):
                    pass

            def push():
                # The log answers at once, so that the command ends after the deployment.
                control("answer", {"method": "GET", "path": "/users/alice/models/bench/latest/log",
                                   "body": "", "content_type": "text/plain"})
                return timed([os.path.join(BUILD, "nimbo"), "push", "-y"], tree, env=nimbo_env)

            tools = {
                "nimbo push": push,
                "curl -T FILE": lambda: timed(
                    ["curl", "-sS", "-f", "-o", "/dev/null", "-T", asset,
                     signed_url(f"{COMMIT}/weights.bin")], tree),
                "curl -T - (chunked)": lambda: timed(
                    ["curl", "-sS", "-f", "-o", "/dev/null", "-H", "Expect:", "-T", "-",
                     signed_url(f"{COMMIT}/weights.bin")], tree, stdin=open(asset, "rb")),
            }
            results = {name: [] for name in tools}
            for _ in range(RUNS):
                for name, run in tools.items():
                    results[name].append(run())
        finally:
            emulator.terminate()
            emulator.wait()

    print(f"upload of 1 GiB to the emulator's storage, {RUNS} runs each, median (upload: for the "
          "push, its upload step; CPU: the process's user+system time)")
    print(f"{'':22} {'MiB/s':>8} {'upload s':>9} {'command s':>10} {'CPU s':>6} "
          f"{'peak RSS MiB':>13}")
    medians = {}
    for name, runs in results.items():
        seconds = statistics.median(r[0] for r in runs)
        uploading = statistics.median(r[1] for r in runs)
        cpu = statistics.median(r[2] for r in runs)
        medians[name] = SIZE / (1 << 20) / uploading
        print(f"{name:22} {medians[name]:8.0f} {uploading:9.2f} {seconds:10.2f} {cpu:6.2f} "
              f"{max(r[3] for r in runs):13.1f}")
    ratio = medians["nimbo push"] / medians["curl -T FILE"]
    print(f"nimbo push / curl -T FILE: {ratio:.2f}x (target at least 0.9x; peak RSS under 64 MiB)")


if __name__ == "__main__":
    main()
