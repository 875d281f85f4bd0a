"""A submission cancelled while its include is copied or archived stops that
work: a Python program in a subprocess submits a job with a large include,
cancels the future once the work is under way, and watches its own CPU time
and temporary folder."""
import os

import pytest

from conftest import run_python
from fake_controlplane import Stall, fake  # noqa: F401  (fixture)
from test_kit import kit_env, store  # noqa: F401  (fixtures)

# Incompressible bytes, cheap to make: a random MiB over and over, further
# apart than deflate's window, so archiving them is long work.
FILES, FILE_MIB = 4, 16

PROGRAM = """
import asyncio, glob, os, time, tarn
tmp = os.environ["TMPDIR"]
env = tarn._Env.new("3.11")
env.include([DATA])
job = tarn._Job.new("demo", env)
job.main = tarn._Function.from_code("main", "def main(**kw):\\n    print(kw)\\n")

def under_way(phase):
    copied = glob.glob(os.path.join(tmp, "tarn", "*", "*"))
    archive = glob.glob(os.path.join(tmp, "tarn-package-*", "package.zip"))
    return copied if phase == "copy" else archive

async def main():
    fut = tarn._Client.default().run(job, {})
    end = time.monotonic() + 60
    while not under_way(PHASE) and not fut.done() and time.monotonic() < end:
        await asyncio.sleep(0.002)
    fut.cancel()
    await asyncio.sleep(0.5)  # the work in hand ends: a buffer, a piece per thread
    cpu = time.process_time()
    await asyncio.sleep(1.5)
    print(fut.cancelled(), round(time.process_time() - cpu, 3))
    print(sorted(os.path.basename(p) for p in glob.glob(os.path.join(tmp, "tarn-package-*"))))

asyncio.run(main())
"""


@pytest.mark.parametrize("phase", ["copy", "archive"])
def test_cancelling_stops_the_include_work(fake, kit_env, tmp_path, phase):
    data = tmp_path / "data"
    data.mkdir()
    block = os.urandom(1 << 20)
    for i in range(FILES):
        with open(data / f"part{i}.bin", "wb") as f:
            for _ in range(FILE_MIB):
                f.write(block)
    fake.on("CreatePackage", Stall(30))
    # One worker beside the writer: the archive is long enough to be caught
    # under way on a machine of many CPUs.
    kit_env["TARN_POOL_THREADS"] = "1"
    proc = run_python(f"DATA = {str(data)!r}\nPHASE = {phase!r}\n" + PROGRAM, kit_env, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    lines = proc.stdout.splitlines()
    cancelled, cpu = lines[0].split()
    assert cancelled == "True", proc.stdout
    # The cancel came before the archive was done.
    assert fake.calls_to("CreatePackage") == []
    # Left alone, the rest of the copy and the archive take seconds of CPU.
    assert float(cpu) < 0.2, proc.stdout
    assert lines[1] == "[]", proc.stdout
