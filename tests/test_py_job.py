"""`_Job` and `_Function`, used in-process: no network involved."""
import sys
import textwrap

import pytest

from conftest import run_python
from tarn import _Env, _Function, _Job


def test_main_is_set_read_cleared_and_never_deleted():
    job = _Job.new("demo", _Env.new("3.11"))
    assert job.main is None
    fn = _Function.from_code("main", "def main():\n    pass\n")
    job.main = fn
    assert job.main is fn
    with pytest.raises(TypeError, match="'main'"):
        job.main = "def main(): pass"
    assert job.main is fn
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del job.main
    assert job.main is fn
    job.main = None
    assert job.main is None


def test_argument_errors_name_the_argument():
    env = _Env.new("3.11")
    for call, name in [(lambda: _Job.new(1, env), "name"),
                       (lambda: _Job.new("j", {"python_version": "3.11"}), "env"),
                       (lambda: _Job.new("j", env.environ), "env"),
                       (lambda: _Function.from_code(b"main", ""), "py_name"),
                       (lambda: _Function.from_code("main", None), "py_code"),
                       (lambda: _Function.from_callable(1, print), "py_name")]:
        with pytest.raises(TypeError, match=f"'{name}'"):
            call()
    for call in [lambda: _Job.new("j"), lambda: _Job.new("j", env, 1),
                 lambda: _Job.new("j", env=env, name="k"), lambda: _Job.new("j", envv=env)]:
        with pytest.raises(TypeError):
            call()
    assert _Job.new(env=env, name="j").main is None
    assert _Function.from_code(py_code="", py_name="")  # nothing is checked


def test_text_signatures_and_docs():
    assert _Job.new.__text_signature__ == "(name, env)"
    assert _Function.from_code.__text_signature__ == "(py_name, py_code)"
    assert _Function.from_callable.__text_signature__ == "(py_name, py_obj)"
    for method in (_Job.new, _Function.from_code, _Function.from_callable):
        assert method.__doc__ is None
    assert _Job.main.__doc__ == "The job's main callable with its env and signature."


@pytest.mark.parametrize("name,shown", [
    ("demo", '"demo"'),
    ('say "hi"\\', r'"say \"hi\"\\"'),
    ("a\nb\rc\td\0e", r'"a\nb\rc\td\0e"'),
    ("\x1b[1m\x7f\u200b", r'"\u{1b}[1m\u{7f}\u{200b}"'),
    ("café 日本 '", "\"café 日本 '\""),
])
def test_text_form(name, shown):
    env = _Env.new("3.11")
    job = _Job.new(name, env)
    assert repr(job) == f"_Job {{ name: {shown}, env: Py({hex(id(env))}), main: None }}"
    fn = _Function.from_code("main", "")
    job.main = fn
    assert repr(job).endswith(f"main: Some(Py({hex(id(fn))})) }}")
    assert str(job) == repr(job)


def test_from_callable_pickles_with_cloudpickle():
    fn = _Function.from_callable("main", lambda x: x + 1)
    job = _Job.new("j", _Env.new("3.11"))
    job.main = fn
    assert job.main is fn


def test_from_callable_raises_the_serialisers_own_errors(env):
    proc = run_python(textwrap.dedent("""
        import sys, types, tarn
        class Refused(Exception):
            pass
        fake = types.ModuleType("cloudpickle")
        def dumps(obj):
            if obj == "refuse":
                raise Refused("cannot pickle this")
            return obj
        fake.dumps = dumps
        sys.modules["cloudpickle"] = fake
        def outcome(obj):
            try:
                tarn._Function.from_callable("f", obj)
            except BaseException as e:
                return type(e).__name__ + ": " + str(e)
            return "ok"
        print(outcome("refuse"))
        print(outcome(b"\\x00\\xff"))
        print(outcome([1, 2, 255]))
        print(outcome("a str"))
        print(outcome([1, 256]).split(":")[0])
        print(outcome(42).split(":")[0])
        sys.modules["cloudpickle"] = None
        print(outcome(1).split(":")[0])
        """), env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "Refused: cannot pickle this", "ok", "ok", "TypeError: Can't extract `str` to a list of bytes",
        "OverflowError", "TypeError", "ModuleNotFoundError"]


def test_classes_work_without_the_network_layer(env):
    proc = run_python(textwrap.dedent("""
        import tarn
        env = tarn._Env.new("3.11")
        env.environ["A"] = "1"
        job = tarn._Job.new("j", env)
        job.main = tarn._Function.from_code("main", "def main(): pass")
        repr(job), env.dump(), env.to_tmp_dir()
        maps = open("/proc/self/maps").read()
        assert "libgrpc" not in maps and "libprotobuf" not in maps
        """), env)
    assert proc.returncode == 0, proc.stderr
