"""How `tarn` behaves at the edges of its process: standard streams that the
caller closed."""
import os
import subprocess

import pytest

from conftest import TARN
from fake_controlplane import fake, fake_env  # noqa: F401 (fixtures)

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
