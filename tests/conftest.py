"""Shared fixtures: every test runs tarn in a subprocess with its own HOME."""
import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
# TARN_VENV names another environment to test, such as the sanitized build's.
VENV = Path(os.environ.get("TARN_VENV", ROOT / ".venv"))
VENV_PYTHON = VENV / "bin" / "python"
TARN = VENV / "bin" / "tarn"


def default_sigint():
    """For a child that a test interrupts with Ctrl-C's signal (preexec_fn): a
    suite started with SIGINT ignored (`make test &` from a script) would pass
    that on, and an interpreter that starts with it ignored never raises
    KeyboardInterrupt."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


@pytest.fixture
def env(tmp_path):
    """An environment of the test's own: HOME, TMPDIR, USER, no colour, no proxies."""
    home = tmp_path / "home"
    home.mkdir()
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    e = {k: v for k, v in os.environ.items()
         if k.lower() not in ("http_proxy", "https_proxy", "grpc_proxy", "no_proxy")
         and not k.startswith(("TARN_", "CLICOLOR", "NO_COLOR"))}
    e.update(HOME=str(home), TMPDIR=str(tmp), USER="tester", TZ="UTC", NO_COLOR="1",
             XDG_CONFIG_HOME=str(home / ".config"), no_proxy="127.0.0.1,localhost")
    return e


def run_tarn(args, env, cwd=None, input=None, timeout=60):
    """Runs `tarn ARGS` as a user would; returns the CompletedProcess (text)."""
    return subprocess.run([str(TARN), *args], env=env, cwd=cwd, input=input,
                          capture_output=True, text=True, timeout=timeout)


def run_python(code, env, cwd=None, timeout=60):
    """Runs Python code with the installed module in a fresh interpreter."""
    return subprocess.run([str(VENV_PYTHON), "-c", code], env=env, cwd=cwd,
                          capture_output=True, text=True, timeout=timeout)
