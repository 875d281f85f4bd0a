"""Shared fixtures: every test runs tarn in a subprocess with its own HOME."""
import ast
import io
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
from pathlib import Path

import grpc
import pytest

# This process serves the fakes from threads and forks for pseudo-terminals
# meanwhile. gRPC's own fork handlers then abort it now and then ("assertion
# failed: state_ == State::kRunning" in its thread pool, ending the whole
# run), and they are on wherever the kit's module is the first to start
# gRPC, as it is here once a test module that imports the kit is collected.
# So the fakes' gRPC starts first, without them.
grpc.insecure_channel("localhost:1").close()

ROOT = Path(__file__).resolve().parent.parent
# TARN_VENV names another environment to test, such as the sanitized build's.
VENV = Path(os.environ.get("TARN_VENV", ROOT / ".venv"))
VENV_PYTHON = VENV / "bin" / "python"
TARN = VENV / "bin" / "tarn"

# The sanitized suite (make sanitize-pytest) names the sanitizer runtime in
# TARN_TEST_PRELOAD, and every process started from here, the kit's among
# them, gets it from the start. This process has it only in a second pass
# that runs the modules that load the kit into the test process itself:
# elsewhere it serves the fakes from threads and forks terminal tests, and
# that runtime takes no lock around fork(), so a child could inherit one of
# its allocator locks held by another thread and wait on it for ever. Those
# modules fork nothing themselves (subprocess's vfork runs no fork handler).
_RUNTIME = os.environ.get("TARN_TEST_PRELOAD", "").split()
_RUNTIME_HERE = bool(_RUNTIME) and set(_RUNTIME) <= set(os.environ.get("LD_PRELOAD", "").split())
if _RUNTIME:
    _preloaded = os.environ.get("LD_PRELOAD", "").split()
    os.environ["LD_PRELOAD"] = " ".join([*(lib for lib in _RUNTIME if lib not in _preloaded), *_preloaded])


def _loads_the_kit(module_path):
    """Whether a test module imports the kit into the test process itself."""
    for node in ast.parse(module_path.read_bytes()).body:
        if isinstance(node, ast.Import) and any(alias.name == "tarn" for alias in node.names):
            return True
        if isinstance(node, ast.ImportFrom) and node.module == "tarn":
            return True
    return False


class _OtherPass(pytest.File):
    """A module of the sanitized suite's other pass: not imported here."""

    def collect(self):
        return []


@pytest.hookimpl(tryfirst=True)
def pytest_pycollect_makemodule(module_path, parent):
    if _RUNTIME and _loads_the_kit(module_path) != _RUNTIME_HERE:
        return _OtherPass.from_parent(parent, path=module_path)
    return None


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
    # The hold limit goes through, so that the suite can be run with it
    # (scripts/hold-check); no other setting of the kit's does.
    e = {k: v for k, v in os.environ.items()
         if k.lower() not in ("http_proxy", "https_proxy", "grpc_proxy", "no_proxy")
         and (k == "TARN_FIBER_HOLD_LIMIT_MS" or not k.startswith(("TARN_", "CLICOLOR", "NO_COLOR")))}
    e.update(HOME=str(home), TMPDIR=str(tmp), USER="tester", TZ="UTC", NO_COLOR="1",
             XDG_CONFIG_HOME=str(home / ".config"), no_proxy="127.0.0.1,localhost")
    return e


def run_tarn(args, env, cwd=None, input=None, timeout=60):
    """Runs `tarn ARGS` as a user would; returns the CompletedProcess (text)."""
    return subprocess.run([str(TARN), *args], env=env, cwd=cwd, input=input,
                          capture_output=True, text=True, timeout=timeout)


def preload_library(tmp_path, stem):
    """tests/STEM.c built into `tmp_path` as a library for a kit's process to
    preload. Skips without a C compiler."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip(f"needs a C compiler for tests/{stem}.c")
    shim = tmp_path / f"{stem}.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", str(shim),
                    str(Path(__file__).parent / f"{stem}.c"), "-ldl", "-lpthread"], check=True)
    return shim


def slow_disk_library(tmp_path):
    """tests/slow_disk.c built: preloaded, it makes file calls under $SLOW_DISK
    wait $SLOW_DISK_MS each."""
    return preload_library(tmp_path, "slow_disk")


def run_python(code, env, cwd=None, timeout=60):
    """Runs Python code with the installed module in a fresh interpreter."""
    return subprocess.run([str(VENV_PYTHON), "-c", code], env=env, cwd=cwd,
                          capture_output=True, text=True, timeout=timeout)


# The hold check (scripts/hold-check): with TARN_FIBER_HOLD_LIMIT_MS and
# TARN_HOLD_CHECK_LOG set, every hold report that the kit's processes write
# reaches that file as a line of JSON, named with the test that started the
# process. Reports arrive on the kit's standard error, which tests read
# themselves; so the streams are read on their way to the test: the pipes of
# every kit process that subprocess starts go through a thread here that
# copies them on unchanged, what pexpect reads from a terminal is looked
# through as it is read, and what reaches the test process's own standard
# error (a kit started with it inherited, or the module run inside the test
# process) is taken from pytest's capture of each test.
HOLD_LOG = os.environ.get("TARN_HOLD_CHECK_LOG") if os.environ.get("TARN_FIBER_HOLD_LIMIT_MS") else None
BUILD = Path(os.environ.get("TARN_BUILD_DIR", ROOT / "build"))

_HOLD = re.compile(r"tarn: a fiber held its worker thread for ([\d.]+) ms "
                   r"\(limit ([\d.]+) ms; ([\d.]+) ms of it on a CPU\)")
# A line of backtrace_symbols: "module(symbol+0xoff) [0xaddr]" or "[0xaddr]".
_FRAME = re.compile(r"(?:.*\(.*\) ?)?\[0x[0-9a-f]+\]")
_log_lock = threading.Lock()


def _current_test():
    return os.environ.get("PYTEST_CURRENT_TEST", "").rsplit(" (", 1)[0]


class _Reports:
    """Cuts hold reports out of a stream fed in pieces: a report's heading,
    then the backtrace's lines up to the first line that is not one."""

    def __init__(self, source, test=None):
        self.source, self.test = source, test or _current_test()
        self.rest, self.report = "", None

    def feed(self, text):
        lines = (self.rest + text.replace("\r", "")).split("\n")
        self.rest = lines.pop()
        for line in lines:
            self._line(line)

    def _line(self, line):
        if self.report is not None and _FRAME.fullmatch(line):
            self.report["frames"].append(line)
            return
        self._end()
        held = _HOLD.search(line)
        if held:
            self.report = dict(test=self.test, source=self.source, held=float(held[1]),
                               limit=float(held[2]), cpu=float(held[3]), frames=[])

    def _end(self):
        if self.report is not None:
            with _log_lock, open(HOLD_LOG, "a") as log:
                log.write(json.dumps(self.report) + "\n")
        self.report = None

    def close(self):
        if self.rest:
            self._line(self.rest)
        self.rest = ""
        self._end()


def _is_kit(args):
    """Whether a command runs the kit: a program of its environment or of its build."""
    words = [args] if isinstance(args, (str, bytes, os.PathLike)) else list(args)
    places = (str(VENV), str(BUILD))
    return any(place in os.fsdecode(w) for w in words for place in places)


def _pump(source, sink, reports):
    """Copies `source` to `sink` (None: nowhere) until its end, looking for reports."""
    try:
        while data := os.read(source, 65536):
            reports.feed(data.decode("utf-8", "replace"))
            while sink is not None and data:
                try:
                    data = data[os.write(sink, data):]
                except BrokenPipeError:  # the reader is gone: so is the writer's pipe
                    return
    finally:
        reports.close()
        os.close(source)
        if sink is not None:
            os.close(sink)


class _Tee:
    """Stands between a kit process and where its stream was to go."""

    def __init__(self, target):
        self.target = target
        self.read, self.child_end = os.pipe()
        self.pipe = None  # the test's end, when the test asked for a pipe
        if target == subprocess.PIPE:
            self.pipe, sink = os.pipe()
        elif target == subprocess.DEVNULL:
            sink = None
        else:
            sink = os.dup(target if isinstance(target, int) else target.fileno())
        self.thread = threading.Thread(target=_pump, args=(self.read, sink, _Reports("pipe")),
                                       daemon=True)

    def started(self, popen, bufsize, stream):
        os.close(self.child_end)
        self.thread.start()
        if self.pipe is None:
            return
        file = io.open(self.pipe, "rb", -1 if bufsize == 1 else bufsize)
        if popen.text_mode:
            file = io.TextIOWrapper(file, encoding=popen.encoding, errors=popen.errors)
        setattr(popen, stream, file)

    def failed(self):
        for fd in (self.read, self.child_end, self.pipe):
            if fd is not None:
                os.close(fd)


if HOLD_LOG:
    _popen_init = subprocess.Popen.__init__

    def _teed_popen_init(self, args, *rest, **kw):
        # A stream left to the test process's own goes to pytest's capture.
        stream = None
        if rest or not _is_kit(args):
            pass
        elif kw.get("stderr") == subprocess.STDOUT:
            if kw.get("stdout") is not None:
                stream = "stdout"
        elif kw.get("stderr") is not None:
            stream = "stderr"
        if stream is None:
            return _popen_init(self, args, *rest, **kw)
        tee = _Tee(kw[stream])
        kw[stream] = tee.child_end
        try:
            _popen_init(self, args, **kw)
        except BaseException:
            tee.failed()
            raise
        tee.started(self, kw.get("bufsize", -1), stream)

    subprocess.Popen.__init__ = _teed_popen_init

    try:
        import pexpect
    except ImportError:
        pexpect = None
    if pexpect is not None:
        _read_nonblocking = pexpect.spawn.read_nonblocking

        def _looked_through(self, *args, **kw):
            reports = self.__dict__.setdefault("_hold_reports", _Reports("terminal"))
            try:
                data = _read_nonblocking(self, *args, **kw)
            except pexpect.EOF:
                reports.close()
                raise
            reports.feed(data if isinstance(data, str) else data.decode("utf-8", "replace"))
            return data

        pexpect.spawn.read_nonblocking = _looked_through
        _close = pexpect.spawn.close

        def _closed(self, *args, **kw):
            if "_hold_reports" in self.__dict__:
                self._hold_reports.close()
            return _close(self, *args, **kw)

        pexpect.spawn.close = _closed

    def pytest_runtest_logreport(report):
        for name, text in report.sections:
            if name in (f"Captured stderr {report.when}", f"Captured stdout {report.when}"):
                reports = _Reports("captured", report.nodeid)
                reports.feed(text)
                reports.close()
