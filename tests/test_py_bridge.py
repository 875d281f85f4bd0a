"""The asyncio bridge under a forked child, atexit handlers, a stalled
control plane and a low thread limit: Python programs in a subprocess submit
jobs to two fake control planes, one of which may stall."""
import fcntl
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from conftest import HOLD_LOG, VENV_PYTHON, preload_library, slow_disk_library

from fake_controlplane import FakeControlPlane, Stall, fake, wire_fields  # noqa: F401  (fixture)
from fake_store import wait_for
from stalled_planes import StalledPlanes
from test_kit import kit_env, store, write_config  # noqa: F401  (fixtures)
from test_py_client import PRELUDE, WAIT_FOR, marking, python

# Whether the module under test carries AddressSanitizer. GCC 12's runtime
# does not hold its own locks across fork(): a child forked while a parent
# thread was inside the sanitizer's allocator waits on that lock for ever
# (seen: the child's submission threads in __sanitizer::FutexWait on the
# runtime's own memory), so the fork tests run in the plain build only.
_SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

# `stalled` talks to the fake `fake`, `healthy` to the fake `healthy`.
TWO_CLIENTS = """
import os
stalled = tarn._Client.default()
os.environ["HOME"] = os.environ["HEALTHY_HOME"]
healthy = tarn._Client.default()

async def submit(client, tag):
    await asyncio.wait_for(client.run(job, {"tag": tag}), 30)
"""


# For programs that fork: a child's exit code once it has ended, or "hung"
# when it has not within `within` seconds (it is killed then).
REAP = """
def reap(pid, within):
    import os, time
    end = time.monotonic() + within
    while (ended := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < end:
        time.sleep(0.002)
    if ended[0]:
        return os.waitstatus_to_exitcode(ended[1])
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return "hung"
"""


@pytest.fixture
def healthy(store):
    """A second fake control plane, answering everything."""
    plane = FakeControlPlane().start()
    store.urls(plane)
    yield plane
    plane.stop()


@pytest.fixture
def two_env(kit_env, healthy, tmp_path):
    home = tmp_path / "home-healthy"
    write_config(home, healthy.url)
    return dict(kit_env, HEALTHY_HOME=str(home))


def job_tags(plane):
    """The value of the one job argument of each job created, in order."""
    return [[v.decode() for n, v in wire_fields(c.raw) if n == 3][1]
            for c in plane.calls_to("CreateJob")]


def test_a_forked_child_submits_on_its_own_while_the_parent_goes_on(fake, healthy, two_env, tmp_path):
    # The parent has a connection to the healthy plane and a call in flight to
    # the stalled one when it forks; neither may be the child's.
    marker = tmp_path / "stalled-call-arrived"
    fake.on("CreatePackage", marking(marker, Stall()))
    proc = python(WAIT_FOR + REAP + TWO_CLIENTS + """
import threading
asyncio.run(submit(healthy, "parent-1"))
loop = asyncio.new_event_loop()
threading.Thread(target=loop.run_forever, daemon=True).start()
async def start_stalled():
    return stalled.run(job, {"tag": "stalled"})
pending = asyncio.run_coroutine_threadsafe(start_stalled(), loop).result(30)
wait_for(MARKER)
pid = os.fork()
if pid == 0:
    try:
        asyncio.run(submit(healthy, "child"))
        os._exit(0)
    except BaseException as e:
        print("child:", repr(e), flush=True)
        os._exit(1)
print("child", reap(pid, 40), flush=True)
asyncio.run(submit(healthy, "parent-2"))
print("stalled pending:", not pending.done())
""".replace("MARKER", repr(str(marker))), two_env, timeout=120)
    assert proc.stdout.splitlines() == ["child 0", "stalled pending: True"], proc.stderr
    assert job_tags(healthy) == ["parent-1", "child", "parent-2"]
    assert fake.calls_to("CreateJob") == []


@pytest.mark.parametrize("run_before_exit", [True, False])
def test_a_submission_awaited_in_an_atexit_handler_completes(fake, kit_env, run_before_exit):
    # The handler is registered before the first submission, so it runs after
    # anything the bridge registers.
    code = """
import atexit
client = tarn._Client.default()
def at_exit():
    async def go():
        await asyncio.wait_for(client.run(job, {"when": "exit"}), 20)
    asyncio.run(go())
    print("exit run done", flush=True)
atexit.register(at_exit)
"""
    if run_before_exit:
        code += """
async def main():
    await asyncio.wait_for(client.run(job, {"when": "main"}), 20)
asyncio.run(main())
"""
    proc = python(code + 'print("main done", flush=True)\n', kit_env)
    assert proc.stdout.splitlines() == ["main done", "exit run done"], proc.stderr
    assert len(fake.calls_to("CreateJob")) == (2 if run_before_exit else 1)


def test_stalled_submissions_hold_up_no_other(fake, healthy, two_env):
    # More submissions than any fixed number of threads would serve stall on
    # one plane; one to the other plane completes while they all still wait.
    fake.on("CreatePackage", Stall())
    proc = python(TWO_CLIENTS + """
async def main():
    waiting = [stalled.run(job, {"tag": str(i)}) for i in range(80)]
    await submit(healthy, "healthy")
    print(sum(not f.done() for f in waiting), "still pending")
    for f in waiting:
        f.cancel()
asyncio.run(main())
""", two_env, timeout=120)
    assert proc.stdout.splitlines() == ["80 still pending"], proc.stderr
    assert job_tags(healthy) == ["healthy"]


def test_waiting_submissions_hold_few_threads_and_sleep(fake, kit_env):
    # Three hundred submissions wait on a stalled call: the process keeps a
    # bounded number of threads for them, and none of its threads wakes while
    # they wait.
    fake.on("CreatePackage", Stall())
    proc = python("""
import glob
client = tarn._Client.default()

def threads_and_switches():
    switches = 0
    tasks = glob.glob("/proc/self/task/*/status")
    for status in tasks:
        try:
            for line in open(status):
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    switches += int(line.split()[1])
        except OSError:
            pass
    return len(tasks), switches

async def main():
    waiting = [client.run(job, {"i": str(i)}) for i in range(300)]
    await asyncio.sleep(2)  # the first calls reach the stall, the rest queue
    threads, before = threads_and_switches()
    await asyncio.sleep(1)
    print(threads, threads_and_switches()[1] - before)
    for f in waiting:
        f.cancel()
asyncio.run(main())
""", kit_env, timeout=120)
    threads, switches = map(int, proc.stdout.split())
    assert threads < 120, proc.stdout
    assert switches < 100, proc.stdout


MANY_PLANES = """
import os
stalled = []
for home in os.environ["STALLED_HOMES"].split(os.pathsep):
    os.environ["HOME"] = home
    stalled.append(tarn._Client.default())
os.environ["HOME"] = os.environ["HEALTHY_HOME"]
healthy = tarn._Client.default()

def threads():
    return len(os.listdir("/proc/self/task"))

async def main():
    try:
        waiting = [c.run(job, {"i": str(i)}) for c in stalled for i in range(PER_PLANE)]
    except RuntimeError as e:
        print("run:", e, flush=True)
        return
    print("started", flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
    print("threads while they wait:", threads(), flush=True)
    try:
        await asyncio.wait_for(healthy.run(job, {"tag": "healthy"}), 30)
        print("healthy done", flush=True)
    except Exception as e:
        print("healthy:", type(e).__name__, str(e).splitlines()[0], flush=True)
    print(sum(not f.done() for f in waiting), "still pending", flush=True)
    for f in waiting:
        f.cancel()
asyncio.run(main())
"""


NEIGHBOURS = """
import os
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})  # one worker thread for every submission
big = tarn._Env.new("3.11")
big.include([os.environ["BIG"]])
big_job = tarn._Job.new("big", big)
big_job.main = job.main
client = tarn._Client.default()

async def main():
    login = client.run(job, {"tag": "login"})
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
    futures = [login, client.run(big_job, {"tag": "big"}), client.run(job, {"tag": "small"})]
    for f, tag in zip(futures, ["login", "big", "small"]):
        f.add_done_callback(lambda _, tag=tag: print("ended:", tag, flush=True))
    results = await asyncio.gather(*futures, return_exceptions=True)
    for r in results:
        print(" | ".join(str(r).splitlines()) if r else "ok")

asyncio.run(main())
"""


def test_no_submission_holds_the_worker_thread_it_shares(fake, kit_env, tmp_path):
    # One worker thread runs three submissions: the first waits for a browser
    # login that nobody completes (its token had expired; the others find a
    # fresh one), one includes a file large enough to take a while to copy,
    # archive and hash. Neither may keep the worker from the others: with the
    # hold check on, every long stretch that a submission keeps the worker is
    # reported.
    big = tmp_path / "big.bin"
    big.write_bytes(os.urandom(24 << 20))
    token = Path(kit_env["HOME"]) / ".tarn" / "auth_token.json"
    fresh = token.read_text()
    token.write_text('{"access_token":"old","expires_in_secs":1,"retrieved_at_timestamp":1}')
    # Under the sanitizer every step is several times slower, and its
    # allocator's mappings keep the worker waiting on the kernel now and then.
    limit = "1000" if _SANITIZED else "250"
    env = dict(kit_env, BIG=str(big), TARN_LOGIN_TIMEOUT_SECS="5", TARN_FIBER_HOLD_LIMIT_MS=limit)
    proc = subprocess.Popen([str(VENV_PYTHON), "-c", PRELUDE + NEIGHBOURS], env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().startswith("To complete your login, open this address")
        token.write_text(fresh)
        out, err = proc.communicate("go\n", timeout=120)
    finally:
        proc.kill()
    ended, (login, *others) = out.splitlines()[:3], out.splitlines()[3:]
    # The small one is done long before the login gives up.
    assert ended.index("ended: small") < ended.index("ended: login"), out + err
    assert login.startswith("Failed to get package service client | ") and (
        "timeout waiting for token: deadline has elapsed" in login), out + err
    assert others == ["ok", "ok"], out + err
    assert "held its worker thread" not in err, err
    assert sorted(job_tags(fake)) == ["big", "small"]


SLOW_DISK = """
import os
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})  # one worker thread for every submission
client = tarn._Client.default()

async def main():
    runs = [client.run(job, {"tag": f"small-{i}"}) for i in range(3)]
    for r in await asyncio.gather(*runs, return_exceptions=True):
        print(" | ".join(str(r).splitlines()) if r else "ok")

asyncio.run(main())
"""


def test_file_calls_that_wait_on_the_disk_hold_up_no_worker(fake, kit_env, tmp_path):
    # On a disk that keeps every file call waiting, as a loaded machine's does
    # (a preloaded library makes each open, read and mkdtemp under TMPDIR wait
    # a moment), the submissions' file work (their temporary folders, runner
    # files, archives, hashes and the package upload's reads) waits off the
    # one worker thread they share: with the hold check on, none is reported.
    shim = slow_disk_library(tmp_path)
    pause, limit = ("1100", "1000") if _SANITIZED else ("300", "250")
    env = dict(kit_env, SLOW_DISK=kit_env["TMPDIR"], SLOW_DISK_MS=pause, TARN_FIBER_HOLD_LIMIT_MS=limit,
               LD_PRELOAD=" ".join(filter(None, [kit_env.get("LD_PRELOAD"), str(shim)])))
    proc = subprocess.run([str(VENV_PYTHON), "-c", PRELUDE + SLOW_DISK], env=env, capture_output=True,
                          text=True, timeout=240)
    assert proc.stdout.splitlines() == ["ok"] * 3, proc.stdout + proc.stderr
    slowed = re.search(r"slow disk: (\d+) calls slowed", proc.stderr)
    assert slowed and int(slowed.group(1)) >= 10, proc.stderr
    assert "held its worker thread" not in proc.stderr, proc.stderr
    assert sorted(job_tags(fake)) == ["small-0", "small-1", "small-2"]


def writing_to_a_pipe(pid):
    """Whether a thread of process `pid` waits in a write to a full pipe."""
    for task in Path(f"/proc/{pid}/task").glob("*"):
        try:
            if "pipe_write" in (task / "wchan").read_text():
                return True
        except OSError:
            pass
    return False


def test_log_records_to_a_slow_reader_hold_up_no_worker(fake, kit_env):
    # Standard error is a full pipe, as a terminal under flow control or a
    # loaded log collector leaves it: each time a log record waits for it, the
    # reader takes a little of it only after longer than the hold limit. The
    # three submissions' records wait for it off the one worker thread they
    # share, and none of them is reported as holding it.
    if HOLD_LOG:
        pytest.skip("the hold check's tee drains the kit's standard error as it comes")
    full_for, limit = (1.2, "1000") if _SANITIZED else (0.4, "250")
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
    os.write(write_end, b"\n" * 4096)
    os.set_blocking(read_end, False)
    proc = subprocess.Popen([str(VENV_PYTHON), "-c", PRELUDE + SLOW_DISK],
                            env=dict(kit_env, TARN_LOG="tarn_sdk::client=info", TARN_FIBER_HOLD_LIMIT_MS=limit),
                            stdout=subprocess.PIPE, stderr=write_end, text=True)
    os.close(write_end)
    err, waits = b"", 0
    try:
        while wait_for(lambda: writing_to_a_pipe(proc.pid) or proc.poll() is not None, timeout=60) \
                and proc.poll() is None:
            waits += 1
            time.sleep(full_for)
            err += os.read(read_end, 1024)
        out, _ = proc.communicate(timeout=60)
    finally:
        proc.kill()
    os.set_blocking(read_end, True)
    with os.fdopen(read_end, "rb") as rest:
        err = (err + rest.read()).decode().strip("\n")
    assert proc.returncode == 0 and out.splitlines() == ["ok"] * 3, out + err
    assert waits >= 5 and err.count("Created package: ") == 3, err
    assert "held its worker thread" not in err, err
    assert sorted(job_tags(fake)) == ["small-0", "small-1", "small-2"]


def thread_limited(top, limit):
    """The command prefix that runs a program as a user of its own, so that
    RLIMIT_NPROC counts its threads alone, under `limit` threads; the files
    below `top` become that user's. Needs root."""
    uid = 0x40000000 + os.getpid()
    for path in (top, *top.rglob("*")):
        os.chown(path, uid, uid)
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "prlimit", f"--nproc={limit}"]


def test_many_stalled_planes_hold_few_threads_and_refuse_or_hold_up_no_submission(
        healthy, store, env, tmp_path):
    # Twelve control planes that never answer, twenty submissions each: a
    # thread per waiting submission would need 240. Under a thread limit that
    # the submissions would exceed that way (as root, as a user of its own, so
    # that RLIMIT_NPROC counts this process's threads alone), every run() is
    # accepted, the waiting ones hold few threads, and a submission to a
    # healthy plane completes meanwhile.
    planes, per_plane = 12, 20
    stalled = StalledPlanes(planes)
    top = Path(tempfile.mkdtemp())
    try:
        homes = []
        for i, url in enumerate(stalled.urls):
            homes.append(top / f"home-{i}")
            write_config(homes[-1], url)
        write_config(top / "healthy", healthy.url)
        (top / "tmp").mkdir()
        command = [str(VENV_PYTHON), "-c", PRELUDE + MANY_PLANES.replace("PER_PLANE", str(per_plane))]
        if os.geteuid() == 0:
            command = thread_limited(top, 150) + command
        proc = subprocess.Popen(
            command, env=dict(env, HOME=str(top / "healthy"), HEALTHY_HOME=str(top / "healthy"),
                              STALLED_HOMES=os.pathsep.join(map(str, homes)), TMPDIR=str(top / "tmp")),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            first = proc.stdout.readline()
            if first != "started\n":
                rest, err = proc.communicate(timeout=60)
                pytest.fail(first + rest + err)
            assert wait_for(lambda: stalled.counts()["arrived"] == planes * per_plane, timeout=60), \
                stalled.counts()
            out, err = proc.communicate("go\n", timeout=60)
        finally:
            proc.kill()
    finally:
        stalled.stop()
        shutil.rmtree(top)
    lines = out.splitlines()
    assert lines[1:] == ["healthy done", f"{planes * per_plane} still pending"], out + err
    threads = int(lines[0].rsplit(":", 1)[1])
    assert threads < 64, out
    assert job_tags(healthy) == ["healthy"]


@pytest.mark.parametrize("limit", [3, 12, 40])
def test_a_low_thread_limit_never_aborts_and_every_submission_ends(fake, store, env, limit):
    # Run as a user of its own, so that RLIMIT_NPROC counts this process's
    # threads alone. A limit too low for any submission thread fails run()
    # itself, saying why; above it the submissions share the threads there
    # are, and each one ends, done or failed with the reason.
    if os.geteuid() != 0:
        pytest.skip("becoming another user needs root")
    top = Path(tempfile.mkdtemp())
    try:
        write_config(top / "home", fake.url)
        store.urls(fake)
        (top / "tmp").mkdir()
        code = PRELUDE + """
import collections
client = tarn._Client.default()
async def main():
    try:
        runs = [client.run(job, {"i": str(i)}) for i in range(60)]
    except RuntimeError as e:
        print("run:", e)
        return
    results = await asyncio.wait_for(asyncio.gather(*runs, return_exceptions=True), 60)
    print("done:", sum(r is None for r in results))
    for r in results:
        if r is not None:
            print("failed:", type(r).__name__, str(r).splitlines()[-1])
asyncio.run(main())
"""
        proc = subprocess.run(
            thread_limited(top, limit) + [str(VENV_PYTHON), "-c", code],
            env=dict(env, HOME=str(top / "home"), TMPDIR=str(top / "tmp")),
            capture_output=True, text=True, timeout=120)
    finally:
        shutil.rmtree(top)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    lines = proc.stdout.splitlines()
    if lines[0].startswith("run:"):
        # Python starts the delivering thread, and a refusal comes in its
        # words; a worker's refused start gives the system's reason.
        assert len(lines) == 1 and lines[0] in [
            "run: Failed to start a thread for the submission: can't start new thread",
            "run: Failed to start a thread for the submission: Resource temporarily unavailable"], lines
    else:
        assert lines[0].startswith("done:"), proc.stdout
        assert all(line.startswith("failed: RuntimeError") and "Resource temporarily unavailable" in line
                   for line in lines[1:]), proc.stdout
    if limit >= 40:
        assert lines[0] == "done: 60", proc.stdout



@pytest.mark.skipif(_SANITIZED, reason="the sanitizer runtime deadlocks children of a multithreaded fork")
def test_pool_workers_forked_while_the_parent_submits_complete_theirs(fake, kit_env):
    # Each fork copies the parent mid-submission, with its uploads, calls and
    # threads in flight; no state of theirs may hold up a worker's own.
    proc = python("""
import multiprocessing as mp, threading
mp.set_start_method("fork")
client = tarn._Client.default()
def work(i):
    async def go():
        r = await asyncio.wait_for(asyncio.gather(*(client.run(job, {"w": str(i)}) for _ in range(3)),
                                                  return_exceptions=True), 30)
        return sum(x is None for x in r)
    return asyncio.run(go())
def parent_submits(out):
    async def go():
        r = await asyncio.gather(*(client.run(job, {"p": "1"}) for _ in range(10)), return_exceptions=True)
        out.append(sum(x is None for x in r))
    asyncio.run(go())
for _ in range(3):
    out = []
    t = threading.Thread(target=parent_submits, args=(out,))
    t.start()
    with mp.Pool(4) as pool:
        done = sum(pool.map_async(work, range(8)).get(60))
    t.join(60)
    print(done, out, flush=True)
""", kit_env, timeout=240)
    assert proc.stdout.splitlines() == ["24 [10]"] * 3, proc.stderr


@pytest.mark.skipif(_SANITIZED, reason="the sanitizer runtime deadlocks children of a multithreaded fork")
def test_forks_while_submissions_run_and_wait_leave_the_parent_working(fake, healthy, two_env):
    # Every fork stops gRPC's threads and starts them again while a thread of
    # the parent keeps calls in flight and others wait at a stalled plane: the
    # parent's submissions must all end, and its heap and locks stay sound for
    # the children that submit and for the parent's next submission.
    fake.on("CreatePackage", Stall())
    proc = python(REAP + TWO_CLIENTS + """
import threading, time
stop = threading.Event()
ended = {"ok": 0, "failed": 0, "stalled_pending": 0}
def parent():
    async def keep_going():
        while not stop.is_set():
            try:
                await submit(healthy, "parent")
                ended["ok"] += 1
            except Exception as e:
                ended["failed"] += 1
                print("parent:", repr(e), flush=True)
    async def go():
        parked = [stalled.run(job, {"tag": "stalled"}) for _ in range(20)]
        await asyncio.gather(*(keep_going() for _ in range(8)))
        ended["stalled_pending"] = sum(not f.done() for f in parked)
        for f in parked:
            f.cancel()
    asyncio.run(go())
thread = threading.Thread(target=parent)
thread.start()
while ended["ok"] < 8:
    time.sleep(0.01)
children = {}
for i in range(300):
    pid = os.fork()
    if pid == 0:
        try:
            if i % 50 == 49:
                asyncio.run(submit(healthy, "child"))
        finally:
            os._exit(0)
    outcome = reap(pid, 40)
    children[outcome] = children.get(outcome, 0) + 1
stop.set()
thread.join(60)
asyncio.run(submit(healthy, "after"))
print("children", children, "parent failed", ended["failed"], "stalled pending", ended["stalled_pending"],
      "alive", thread.is_alive(), flush=True)
""", two_env, timeout=240)
    assert proc.stdout.splitlines() == [
        "children {0: 300} parent failed 0 stalled pending 20 alive False"], proc.stderr
    tags = job_tags(healthy)
    assert tags.count("child") == 6 and tags[-1] == "after"


@pytest.mark.skipif(_SANITIZED, reason="the sanitizer runtime deadlocks children of a multithreaded fork")
def test_a_child_forked_while_a_result_is_delivered_ends(fake, kit_env, tmp_path):
    # Python 3.8-3.11 take the lock on their list of thread states in a forked
    # child before making it afresh, so a fork made while another thread holds
    # it leaves the child waiting for ever; a thread that makes its thread
    # state without the interpreter lock holds it for a moment, at a time no
    # fork waits for. A preloaded library catches any thread doing so and
    # keeps it there, the lock taken, while the program forks: no thread of
    # the kit may be caught, the child must end, and the result still arrives.
    shim = preload_library(tmp_path, "python_lock_hold")
    env = dict(kit_env, HOLD_LIBRARY=str(shim),
               LD_PRELOAD=" ".join(filter(None, [kit_env.get("LD_PRELOAD"), str(shim)])))
    proc = python(REAP + """
import ctypes, os
hold = ctypes.CDLL(os.environ["HOLD_LIBRARY"])
held_r, held_w = os.pipe()
client = tarn._Client.default()
assert hold.hold_arm(held_w) == 0
async def main():
    loop = asyncio.get_running_loop()
    held = loop.create_future()
    loop.add_reader(held_r, lambda: held.done() or held.set_result(None))
    future = client.run(job, {})
    await asyncio.wait([future, held], return_when=asyncio.FIRST_COMPLETED)
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    print("child", reap(pid, 10), flush=True)
    await asyncio.wait_for(future, 30)
    print("delivered")
asyncio.run(main())
print("thread states made without the interpreter lock:", hold.hold_count())
""", env, timeout=120)
    assert proc.stdout.splitlines() == [
        "child 0", "delivered", "thread states made without the interpreter lock: 0"], proc.stderr


@pytest.mark.skipif(_SANITIZED, reason="the sanitizer runtime deadlocks children of a multithreaded fork")
def test_forks_in_bursts_after_a_submission_leave_parent_and_children_working(fake, kit_env):
    # The way a process pool starts its workers: many forks in a row, each
    # child reaped only after the burst. One child of the last burst submits.
    proc = python("""
import os
client = tarn._Client.default()
async def submit(tag):
    await asyncio.wait_for(client.run(job, {"tag": tag}), 30)
asyncio.run(submit("before"))
for burst in range(40):
    pids = []
    for i in range(8):
        pid = os.fork()
        if pid == 0:
            if burst == 39 and i == 0:
                asyncio.run(submit("child"))
            os._exit(0)
        pids.append(pid)
    statuses = [os.waitpid(pid, 0)[1] for pid in pids]
    if any(statuses):
        print("burst", burst, statuses, flush=True)
asyncio.run(submit("after"))
print("done")
""", kit_env, timeout=180)
    assert proc.stdout.splitlines() == ["done"], proc.stderr
    assert job_tags(fake) == ["before", "child", "after"]
