"""Shared fixtures of the integration tests: the built binaries, a private home per test."""
import os
import subprocess
from dataclasses import dataclass

import pytest

NIMBO_BIN = os.environ.get("NIMBO_BIN", os.path.join(os.path.dirname(__file__), "../../build/nimbo"))
EMULATOR_BIN = os.environ.get(
    "NIMBO_EMULATOR_BIN", os.path.join(os.path.dirname(__file__), "../../build/nimbo-emulator"))


@dataclass
class Run:
    rc: int
    out: str
    err: str


@pytest.fixture
def home(tmp_path):
    """A private home directory; the session file is home/.nimbo (through NIMBO_CONFIG)."""
    h = tmp_path / "home"
    h.mkdir()
    return h


@pytest.fixture
def nimbo(home, tmp_path):
    """Runs the built nimbo binary: nimbo("ls", env={...}, input="y\\n", cwd=...)."""

    def run(*args, env=None, input=None, cwd=None, timeout=60):
        full_env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(home),
            "NIMBO_CONFIG": str(home / ".nimbo"),
            "ENV": "local",
            "LANG": "C.UTF-8",
        }
        if env:
            full_env.update(env)
        full_env = {k: v for k, v in full_env.items() if v is not None}
        p = subprocess.run([NIMBO_BIN, *args], env=full_env, input=input, cwd=cwd or tmp_path,
                           capture_output=True, text=True, timeout=timeout)
        return Run(p.returncode, p.stdout, p.stderr)

    return run
