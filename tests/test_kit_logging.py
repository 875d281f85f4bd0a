"""The kit's log records with gRPC's own tracing routed into them: Python
programs in a subprocess submit jobs to the fake control plane while every
record is on, and standard error keeps everything written before exit."""
import os
import subprocess

import pytest

from conftest import VENV_PYTHON

from fake_controlplane import fake  # noqa: F401  (fixture)
from test_kit import kit_env, store  # noqa: F401  (fixtures)
from test_py_client import PRELUDE

GATHERED = """
client = tarn._Client.default()
async def main():
    await asyncio.wait_for(asyncio.gather(*(client.run(job, {"i": str(i)}) for i in range(16))), 120)
asyncio.run(main())
print("all complete", flush=True)
"""


def one_cpu():
    """The command prefix that keeps a program on one CPU this process may use,
    so that every submission shares the one fiber worker."""
    return ["taskset", "-c", str(min(os.sched_getaffinity(0)))]


def test_sixteen_submissions_on_one_cpu_with_every_record_and_grpc_trace_on(fake, kit_env, tmp_path):
    # gRPC writes its records from inside its own calls, holding its mutexes,
    # while the submission's fiber holds a gate pass. A record that gave the
    # worker to another fiber there let that one take the same locks: abseil
    # ended the process for a potential deadlock, or it crashed or hung.
    env = dict(kit_env, TARN_LOG="trace", GRPC_VERBOSITY="debug", GRPC_TRACE="all")
    err_path = tmp_path / "stderr"
    for _ in range(2):
        with open(err_path, "wb") as err:
            proc = subprocess.run([*one_cpu(), str(VENV_PYTHON), "-c", PRELUDE + GATHERED], env=env,
                                  stdout=subprocess.PIPE, stderr=err, text=True, timeout=180)
        tail = err_path.read_bytes()[-3000:].decode(errors="replace")
        assert proc.returncode == 0 and proc.stdout == "all complete\n", proc.stdout + tail
        assert b"TRACE grpc]" in err_path.read_bytes(), tail


def test_records_written_just_before_a_normal_exit_are_all_there(fake, kit_env):
    # The last submission's records are written as its result comes back, and
    # the interpreter ends right after: nothing of them is lost on the way.
    env = dict(kit_env, TARN_LOG="tarn_sdk::client=info")
    proc = subprocess.run([*one_cpu(), str(VENV_PYTHON), "-c", PRELUDE + GATHERED], env=env,
                          capture_output=True, text=True, timeout=180)
    assert proc.returncode == 0 and proc.stdout == "all complete\n", proc.stdout + proc.stderr
    assert proc.stderr.count("Job execution details: ") == 16, proc.stderr


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer runtime deadlocks children of a multithreaded fork")
def test_a_forked_child_writes_its_records_through_a_writer_of_its_own(fake, kit_env):
    # The parent's writer thread is not in the child: the child's records,
    # up to its normal exit, reach standard error all the same.
    code = PRELUDE + """
import os
client = tarn._Client.default()
async def submit(tag):
    await asyncio.wait_for(client.run(job, {"tag": tag}), 60)
asyncio.run(submit("parent-1"))
pid = os.fork()
if pid == 0:
    asyncio.run(submit("child"))
    sys.exit(0)
_, status = os.waitpid(pid, 0)
asyncio.run(submit("parent-2"))
print("child", os.waitstatus_to_exitcode(status), flush=True)
"""
    proc = subprocess.run([str(VENV_PYTHON), "-c", code], env=dict(kit_env, TARN_LOG="tarn_sdk::client=info"),
                          capture_output=True, text=True, timeout=180)
    assert proc.returncode == 0 and proc.stdout == "child 0\n", proc.stdout + proc.stderr
    details = [line for line in proc.stderr.splitlines() if "Job execution details: " in line]
    assert len(details) == 3, proc.stderr
