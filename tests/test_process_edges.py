"""How `tarn` behaves at the edges of its process: standard streams that the
caller closed, and Ctrl-C while a command waits on the network."""
import os
import re
import signal
import socket
import subprocess
import sys
import time

import pytest

from conftest import TARN, default_sigint
from fake_controlplane import Stall, fake, fake_env  # noqa: F401 (fixtures)
from test_run import SCRIPT, configure

EBADF = "Bad file descriptor (os error 9)"


def run_with_stdout_closed(args, env):
    """Runs tarn with descriptor 1 closed, as `tarn ARGS >&-` does."""
    return subprocess.run([str(TARN), *args], env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                          timeout=60, preexec_fn=lambda: os.close(1))


@pytest.mark.parametrize("args,message", [
    # The table is written after the channel's descriptors are open.
    (["spaces", "list"], EBADF),
    # The login line is written after the callback server's socket is open.
    (["auth", "login"], "Credential provider encountered an error: failed to write to console: "
                        + EBADF),
])
def test_a_closed_standard_output_stays_closed(fake_env, args, message):
    proc = run_with_stdout_closed(args, fake_env)
    assert proc.returncode == 1
    assert proc.stderr.rstrip().endswith("RuntimeError: " + message), proc.stderr


def interrupt(proc, timeout=10):
    """Sends Ctrl-C's signal and waits for the process; (stdout, stderr)."""
    proc.send_signal(signal.SIGINT)
    try:
        return proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise


def test_ctrl_c_ends_the_login_wait(env):
    proc = subprocess.Popen([str(TARN), "auth", "login"], env=env, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=default_sigint)
    line = proc.stdout.readline()
    port = int(re.search(r"callback_port=(\d+)\n$", line).group(1))
    out, err = interrupt(proc)  # the wait would last 30 seconds
    assert proc.returncode == -signal.SIGINT
    assert err.rstrip().endswith("KeyboardInterrupt"), err
    assert "RuntimeError" not in err
    assert out == ""
    assert not os.path.exists(os.path.join(env["HOME"], ".tarn", "auth_token.json"))
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", port), timeout=5).close()


@pytest.mark.parametrize("method", ["CreatePackage", "UploadPackageData"])
def test_ctrl_c_cancels_a_stalled_call_and_removes_the_package_folder(fake, env, tmp_path, method):
    configure(env["HOME"], fake.url)
    work = tmp_path / "work"
    work.mkdir()
    (work / "job.py").write_text(SCRIPT)
    fake.on(method, Stall())
    proc = subprocess.Popen([str(TARN), "run", "job.py"], env=env, cwd=work, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=default_sigint)
    deadline = time.monotonic() + 30
    while not fake.calls_to(method) and time.monotonic() < deadline and proc.poll() is None:
        time.sleep(0.05)
    assert fake.calls_to(method), proc.communicate(timeout=10)
    assert [p for p in os.listdir(env["TMPDIR"]) if p.startswith("tarn-package-")]
    _, err = interrupt(proc)
    assert proc.returncode == -signal.SIGINT
    assert err.rstrip().endswith("KeyboardInterrupt"), err
    assert not [p for p in os.listdir(env["TMPDIR"]) if p.startswith("tarn-package-")]


def test_ctrl_c_tests_pass_when_the_suite_starts_with_sigint_ignored():
    # As `make test &` from a script starts it: the tests that send Ctrl-C
    # must not pass the ignored signal on to the processes they start.
    here = os.path.dirname(os.path.abspath(__file__))
    proc = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
         os.path.join(here, "test_process_edges.py") + "::test_ctrl_c_ends_the_login_wait",
         os.path.join(here, "test_init.py") + "::test_ctrl_c_at_a_prompt_ends_like_any_python_program[signal]"],
        cwd=os.path.dirname(here), capture_output=True, text=True, timeout=120,
        # Started as this suite was: a sanitizer runtime that this process
        # hands its children (tests/conftest.py) stays out of that pytest too.
        env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD" or "TARN_TEST_PRELOAD" not in os.environ},
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
    assert proc.returncode == 0, proc.stdout[-2000:]


def test_a_hung_test_ends_the_run_showing_where_it_waited(tmp_path):
    # Under the suite's settings (pyproject.toml, which pytest finds above
    # any test of tests/, however it is run), a test that never returns ends
    # the run with every thread's stack, its own among them.
    hung = tmp_path / "test_hung.py"
    hung.write_text("import threading\n\n\ndef test_waits_for_ever():\n    threading.Event().wait()\n")
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                           "-c", os.path.join(root, "pyproject.toml"), "-o", "timeout=2", str(hung)],
                          cwd=root, capture_output=True, text=True, timeout=120)
    assert proc.returncode != 0
    err = proc.stderr
    assert "+ Timeout +" in err and "Stack of MainThread" in err, proc.stdout + err
    assert re.search(r'test_hung.py", line 5, in test_waits_for_ever\n\s+threading.Event\(\).wait\(\)', err), err
