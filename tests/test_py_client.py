"""`_Client` and the asyncio bridge: Python programs in a subprocess submit
jobs against the fake control plane and the fake object store."""
import textwrap
from pathlib import Path

import grpc

from conftest import run_python
from fake_controlplane import Fail, Reply, Stall, _unscripted_reply, fake, wire_fields  # noqa: F401  (fixture)
from fake_store import wait_for
from test_kit import kit_env, store  # noqa: F401  (fixtures)

PRELUDE = """
import asyncio, sys, tarn
env = tarn._Env.new("3.11")
env.pip_install(["numpy==1.26.4"])
env.environ = {"A": "1"}
job = tarn._Job.new("demo", env)
job.main = tarn._Function.from_code("main", "def main(**kw):\\n    print(kw)\\n")
"""


def marking(path, behaviour):
    """`behaviour` for a scripted method that first creates the file `path`, so the
    program under test can wait for the call to have arrived."""
    def answer(call):
        Path(path).touch()
        return behaviour
    return answer


WAIT_FOR = """
def wait_for(path):
    import os, time
    end = time.monotonic() + 30
    while not os.path.exists(path) and time.monotonic() < end:
        time.sleep(0.02)
"""


def python(code, env, timeout=60):
    proc = run_python(PRELUDE + textwrap.dedent(code), env, timeout=timeout)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc


def test_a_submission_creates_package_environment_and_job(fake, kit_env):
    proc = python("""
        client = tarn._Client.default()
        print(repr(client) == str(client), repr(client).count("\\n") >= 1)
        async def go():
            fut = client.run(job, {"a": "1", "b": "2"})
            # The submission took its copy: later changes do not reach it.
            env.environ["LATE"] = "x"
            env.pip_install(["late==1"])
            job.main = None
            print(await fut)
        asyncio.run(go())
        """, kit_env)
    assert proc.stdout.splitlines() == ["True True", "None"]
    assert [c.name for c in fake.calls if c.name != "GetArtifactUploadUrls"] == [
        "CreatePackage", "UploadPackageData", "CreateEnvironment", "CreateJob"]
    created = fake.calls_to("CreateEnvironment")[0].request
    assert dict(created.environment_variables) == {"A": "1"}
    assert list(created.python_requirements) == ["numpy==1.26.4"]
    fields = wire_fields(fake.calls_to("CreateJob")[0].raw)
    assert [v for n, v in fields if n == 3] == [b"--a", b"1", b"--b", b"2"]


def test_submissions_waiting_on_the_plane_keep_no_file_open(fake, kit_env, tmp_path):
    # A job without includes has its archive made and read before the plane
    # is asked for its package: while 32 of them wait on the plane (as many as
    # one plane takes at once), the process has no more files open than
    # before, and each uploads its whole archive once the plane answers.
    waiting, go = tmp_path / "waiting", tmp_path / "go"
    arrived = []

    def held(call):
        arrived.append(call)
        if len(arrived) > 1:  # the first is the warm-up's
            if len(arrived) >= 17:  # every one of the fake's 16 workers holds one
                waiting.touch()
            wait_for(go.exists, timeout=60)
        return Reply(_unscripted_reply("CreatePackage", call.request))

    fake.on("CreatePackage", held)
    proc = python(WAIT_FOR + textwrap.dedent(f"""
        import os
        client = tarn._Client.default()
        async def go():
            await client.run(job, {{"i": "warm-up"}})
            before = len(os.listdir("/proc/self/fd"))
            runs = [asyncio.ensure_future(client.run(job, {{"i": str(i)}})) for i in range(32)]
            await asyncio.to_thread(wait_for, {str(waiting)!r})
            await asyncio.sleep(0.5)
            print("more files open while they wait:", len(os.listdir("/proc/self/fd")) - before)
            open({str(go)!r}, "w").close()
            results = await asyncio.gather(*runs, return_exceptions=True)
            print(sum(r is None for r in results), "ok", *{{str(r).splitlines()[0] for r in results if r}})
        asyncio.run(go())
        """), kit_env, timeout=120)
    more, done = proc.stdout.splitlines()
    assert int(more.rsplit(":", 1)[1]) < 8, proc.stdout
    assert done == "32 ok", proc.stdout + proc.stderr
    assert len(fake.calls_to("UploadPackageData")) == 33


def test_text_form_is_the_configuration_display(fake, kit_env):
    proc = python("""
        print(repr(tarn._Client.default()))
        """, kit_env)
    assert fake.url in proc.stdout and "demo-deployment" in proc.stdout


def test_gathered_submissions_all_complete(fake, kit_env):
    python("""
        async def go():
            client = tarn._Client.default()
            results = await asyncio.gather(*(client.run(job, {"i": str(i)}) for i in range(6)))
            assert results == [None] * 6, results
        asyncio.run(go())
        """, kit_env)
    sent = sorted(wire_fields(c.raw)[3][1] for c in fake.calls_to("CreateJob"))
    assert sent == [str(i).encode() for i in range(6)]


def test_a_failed_step_awaits_to_the_full_report(fake, kit_env):
    fake.on("CreateJob", Fail(grpc.StatusCode.PERMISSION_DENIED, "not yours"))
    proc = python("""
        async def go():
            try:
                await tarn._Client.default().run(job, {})
            except RuntimeError as e:
                print(str(e))
        asyncio.run(go())
        """, kit_env)
    lines = proc.stdout.splitlines()
    assert lines[0] == "Failed to create job"
    assert len(lines) > 1 and "not yours" in proc.stdout


def test_a_callable_main_fails_when_awaited(fake, kit_env):
    proc = python("""
        job.main = tarn._Function.from_callable("main", print)
        async def go():
            fut = tarn._Client.default().run(job, {})
            print("started")
            try:
                await fut
            except RuntimeError as e:
                print(str(e).splitlines()[0])
        asyncio.run(go())
        """, kit_env)
    assert proc.stdout.splitlines() == ["started", "Callable-based functions are not yet possible."]
    assert fake.calls == []


def test_bad_calls_raise_at_once_and_send_nothing(fake, kit_env):
    proc = python("""
        client = tarn._Client.default()
        def outcome(call):
            try:
                call()
            except Exception as e:
                return type(e).__name__ + ": " + str(e)
        print(outcome(lambda: client.run(job, {})))  # no running loop
        async def go():
            print(outcome(lambda: client.run(job, {"a": 1})))
            print(outcome(lambda: client.run(job, [("a", "b")])))
            print(outcome(lambda: client.run("job", {})))
            print(outcome(lambda: client.run(job)))
            print(outcome(lambda: client.run(job=job, args={}, extra=1)))
            bare = tarn._Job.new("bare", env)
            print(outcome(lambda: client.run(bare, {})))
        asyncio.run(go())
        print(tarn._Client.default.__text_signature__, tarn._Client.default.__doc__)
        print(tarn._Client.run.__doc__)
        """, kit_env)
    lines = proc.stdout.splitlines()
    assert lines[0].startswith("RuntimeError: ") and "loop" in lines[0]
    assert lines[1].startswith("TypeError: ") and "'int'" in lines[1]
    assert lines[2].startswith("TypeError: ") and "'args'" in lines[2]
    assert lines[3].startswith("TypeError: ") and "'job'" in lines[3]
    assert lines[4].startswith("TypeError: ") and lines[5].startswith("TypeError: ")
    assert lines[6] == "RuntimeError: Job is missing main function!"
    assert lines[7:] == ["() None", "Runs the job, returning a Future<()>."]
    assert fake.calls == []


def test_cancelling_a_stalled_submission_creates_no_job(fake, kit_env, tmp_path):
    marker = tmp_path / "package-call-arrived"
    fake.on("CreatePackage", marking(marker, Stall(30)))
    proc = python(WAIT_FOR + f"""
async def go():
    fut = tarn._Client.default().run(job, {{}})
    await asyncio.get_running_loop().run_in_executor(None, wait_for, {str(marker)!r})
    fut.cancel()
    await asyncio.sleep(0.5)
    print(fut.cancelled())
asyncio.run(go())
""", kit_env)
    assert proc.stdout.splitlines() == ["True"]
    assert len(fake.calls_to("CreatePackage")) == 1
    assert fake.calls_to("CreateJob") == []


def test_exit_during_a_submission_neither_hangs_nor_crashes(fake, kit_env, tmp_path):
    marker = tmp_path / "package-call-arrived"
    fake.on("CreatePackage", marking(marker, Stall(60)))
    proc = python(WAIT_FOR + f"""
async def go():
    tarn._Client.default().run(job, {{}})
    await asyncio.get_running_loop().run_in_executor(None, wait_for, {str(marker)!r})
asyncio.run(go())
print("leaving")
""", kit_env, timeout=20)
    assert proc.stdout == "leaving\n"
    assert fake.calls_to("CreateJob") == []


def test_a_loop_closed_before_delivery_prints_the_error(fake, kit_env):
    fake.on("CreateJob", Fail(grpc.StatusCode.UNAVAILABLE, "gone"))
    proc = python("""
import sys, threading
printed = threading.Event()
def report(*exc_info, print_it=sys.excepthook):
    print_it(*exc_info)
    printed.set()
sys.excepthook = report  # where the refused delivery is printed
loop = asyncio.new_event_loop()
async def start():
    return tarn._Client.default().run(job, {})
fut = loop.run_until_complete(start())
loop.close()
printed.wait(30)
print(fut.done())
""", kit_env)
    assert proc.stdout == "False\n"
    assert "Event loop is closed" in proc.stderr


def test_default_without_configuration(env):
    proc = run_python(textwrap.dedent("""
        import tarn
        try:
            tarn._Client.default()
        except RuntimeError as e:
            print(str(e))
        """), env)
    assert proc.stdout == "Missing config at `~/.tarn/config.yaml`: please run `tarn init`\n", \
        proc.stderr
