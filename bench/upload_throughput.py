#!/usr/bin/env python3
"""Asset upload of a 1 GiB file to the emulator's storage: the upload of a push (nimbo-upload-
driver: the asset collection and PushData, progress bar included, standard output a pipe) beside
`curl -T FILE` and `curl -T -` (chunked, as the push sends it) to signed URLs of the same storage,
alternating, in one run. Reports the median throughput of each and the peak resident memory of
each uploading process (its VmHWM, polled every 5 ms).

Run: tests/integration/run_isolated /usr/bin/python3 bench/upload_throughput.py [build-dir] [runs]
(run_isolated gives it a private network namespace, so the emulator can take port 8080)."""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
API = "http://127.0.0.1:8080"
SIZE = 1 << 30
COMMIT = "3f2a9c0d1e2f3a4b5c6d7e8f9a0b1c2d3e4f5a6b"


def signed_url(path):
    query = urllib.parse.urlencode({"cloud": "gcloud", "name": "bench", "path": path,
                                    "user": "alice", "verb": "PUT"})
    with urllib.request.urlopen(f"{API}/url/data?{query}", timeout=10) as r:
        return json.loads(r.read())["url"]


def last_upload():
    with urllib.request.urlopen(f"{API}/_emulator/storage/uploads", timeout=10) as r:
        return json.loads(r.read())[-1]


def peak_resident_mib(pid):
    """The process's resident memory high-water mark so far (VmHWM), or 0 once it is gone. Read
    from /proc while it runs: the rusage of a child started from this (large) interpreter counts
    the interpreter's own pages from before the exec."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0


def timed(command, cwd, stdin=None):
    """Runs command; returns (seconds, CPU seconds, peak resident memory in MiB)."""
    start = time.perf_counter()
    proc = subprocess.Popen(command, cwd=cwd, stdin=stdin, stdout=subprocess.DEVNULL)
    peak = 0
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            break
        peak = max(peak, peak_resident_mib(proc.pid))
        time.sleep(0.005)
    seconds = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise SystemExit(f"{command[0]} failed")
    upload = last_upload()
    if (upload["status"], upload["size"]) != (200, SIZE):
        raise SystemExit(f"{command[0]}: the storage got {upload}")
    return seconds, usage.ru_utime + usage.ru_stime, peak


def main():
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_TMPDIR")) as work:
        tree = os.path.join(work, "tree")
        os.mkdir(tree)
        subprocess.run(["git", "init", "-q", tree], check=True)
        asset = os.path.join(tree, "weights.bin")
        with open(asset, "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(SIZE >> 20):
                f.write(block)
        data = os.path.join(work, "emulator")
        os.mkdir(data)
        emulator = subprocess.Popen([os.path.join(BUILD, "nimbo-emulator"), "--data-dir", data,
                                     "--user", "alice", "--token", "alice-token",
                                     "--identity-port", "0"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            assert "listening" in emulator.stdout.readline().decode()
            # Every run reads the file from the page cache.
            with open(asset, "rb") as f:
                while f.read(1 << 24):
                    pass
            tools = {
                "nimbo (PushData)": lambda: timed(
                    [os.path.join(BUILD, "nimbo-upload-driver"), API, "alice", "bench", COMMIT,
                     "weights.bin"], tree),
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

    print(f"upload of 1 GiB to the emulator's storage, {RUNS} runs each, median "
          "(CPU: the uploading process's user+system time)")
    print(f"{'':22} {'MiB/s':>8} {'seconds':>8} {'CPU s':>6} {'peak RSS MiB':>13}")
    medians = {}
    for name, runs in results.items():
        seconds = statistics.median(s for s, _, _ in runs)
        cpu = statistics.median(c for _, c, _ in runs)
        medians[name] = SIZE / (1 << 20) / seconds
        print(f"{name:22} {medians[name]:8.0f} {seconds:8.2f} {cpu:6.2f} "
              f"{max(m for _, _, m in runs):13.1f}")
    ratio = medians["nimbo (PushData)"] / medians["curl -T FILE"]
    print(f"nimbo / curl -T FILE: {ratio:.2f}x (target at least 0.9x; peak RSS under 64 MiB)")


if __name__ == "__main__":
    main()
