"""The module's surface as the interpreter sees it."""
import textwrap

from conftest import run_python, run_tarn
from fake_controlplane import fake, fake_env  # noqa: F401 (fixtures)


def check(code, env):
    proc = run_python(textwrap.dedent(code), env)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def test_module_surface(env):
    check("""
        import inspect, tarn
        assert tarn.__all__ == ["_Client", "_Env", "_Environ", "_Function", "_Job", "main"]
        assert tarn.__doc__ == "See tarn.pyi for stubs."
        assert tarn._Client.__doc__ == "Python wrapper of the tarn-sdk client."
        assert tarn._Environ.__doc__ == "Implements the mutable mapping protocol over a reference to the env."
        for name in ("_Env", "_Job", "_Function"):
            assert getattr(tarn, name).__doc__ is None, name
        assert tarn.main.__text_signature__ == "()"
        assert tarn.main.__doc__ == "Invokes the tarn-cli main."
        assert tarn.main.__module__ == "tarn"
        assert str(inspect.signature(tarn.main)) == "()"
        """, env)


def test_classes_cannot_be_called_or_subclassed(env):
    check("""
        import tarn
        for name in ("_Client", "_Env", "_Environ", "_Function", "_Job"):
            cls = getattr(tarn, name)
            try:
                cls()
            except TypeError:
                pass
            else:
                raise AssertionError(name + " was callable")
            try:
                type("Sub", (cls,), {})
            except TypeError:
                pass
            else:
                raise AssertionError(name + " could be subclassed")
        """, env)


def test_second_initialisation_is_an_import_error(env):
    check("""
        import sys, tarn
        del sys.modules["tarn"]
        try:
            import tarn
        except ImportError:
            pass
        else:
            raise AssertionError("second import succeeded")
        """, env)


def test_main_refuses_bad_argv(env):
    check("""
        import sys, tarn
        for bad in ("tarn --version", ["tarn", 3], 42, None):
            sys.argv = bad
            try:
                tarn.main()
            except TypeError as e:
                if bad == ["tarn", 3]:
                    assert str(e) == "sys.argv[1] must be str, not int", e
            else:
                raise AssertionError(repr(bad))
        try:
            tarn.main(1)
        except TypeError:
            pass
        else:
            raise AssertionError("main took an argument")
        """, env)


def test_an_argument_holding_nul_is_refused_before_anything_runs(fake, fake_env):
    # Cut at the NUL on its way to the command, the first would delete
    # deploy-c3, the second create the space "ab".
    check("""
        import sys, tarn
        for argv, index in [
                (["tarn", "deployments", "delete", "--id", "deploy-c3\\x00-keep"], 4),
                (["tarn", "spaces", "create", "--name", "ab\\x00cd"], 4),
                (["tarn", "run", "job.py", "--name", "x\\x00y"], 4)]:
            sys.argv = argv
            try:
                tarn.main()
            except ValueError as e:
                assert str(e) == f"embedded null character in sys.argv[{index}]", e
            else:
                raise AssertionError(argv)
        """, fake_env)
    assert fake.calls == []


def test_main_raises_the_outermost_message(env):
    proc = run_python("import sys, tarn\nsys.argv = ['tarn', 'auth', 'logout']\ntarn.main()", env)
    assert proc.returncode == 1
    assert proc.stderr.rstrip().endswith("RuntimeError: Logout functionality not yet implemented")


def test_version(env):
    proc = run_tarn(["--version"], env)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "tarn-cli 0.1.0\n", "")


def test_output_printed_before_a_help_exit_is_kept(env):
    proc = run_python("import sys, tarn\nprint('before')\nsys.argv = ['tarn', '--version']\ntarn.main()", env)
    assert (proc.returncode, proc.stdout) == (0, "before\ntarn-cli 0.1.0\n")


def test_import_starts_no_thread(env):
    check("""
        import os
        before = len(os.listdir("/proc/self/task"))
        import tarn
        assert len(os.listdir("/proc/self/task")) == before
        """, env)


def test_import_and_help_do_not_load_the_network_libraries(env):
    check("""
        import tarn
        maps = open("/proc/self/maps").read()
        assert "libgrpc" not in maps and "libprotobuf" not in maps
        """, env)


# A seccomp filter that answers memfd_create (x86-64 system call 319) with EPERM,
# as some container profiles do.
REFUSE_MEMFD = """
import ctypes, errno, struct
libc = ctypes.CDLL(None, use_errno=True)
def op(code, k, jt=0, jf=0):
    return struct.pack("HBBI", code, jt, jf, k)
ALLOW = op(0x06, 0x7FFF0000)
program = b"".join([op(0x20, 4), op(0x15, 0xC000003E, 1, 0), ALLOW,  # x86-64 only
                    op(0x20, 0), op(0x15, 319, 0, 1), op(0x06, 0x00050000 | errno.EPERM), ALLOW])
code = ctypes.create_string_buffer(program, len(program))
class Program(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]
fprog = Program(len(program) // 8, ctypes.addressof(code))
assert libc.prctl(38, 1, 0, 0, 0) == 0  # PR_SET_NO_NEW_PRIVS
assert libc.prctl(22, 2, ctypes.byref(fprog), 0, 0) == 0  # PR_SET_SECCOMP, filter mode
assert libc.syscall(319, b"x", 0) == -1 and ctypes.get_errno() == errno.EPERM
"""


def test_commands_open_the_network_layer_installed_beside_the_module(env):
    import platform
    refuse = REFUSE_MEMFD if platform.machine() == "x86_64" else ""
    check(refuse + textwrap.dedent("""
        import os, sys, tarn
        sys.argv = ["tarn", "auth", "logout"]
        try:
            tarn.main()
        except RuntimeError as e:
            assert str(e) == "Logout functionality not yet implemented", e
        layer = os.path.join(os.path.dirname(tarn.__file__), "libtarn-net.so")
        maps = open("/proc/self/maps").read()
        assert " " + layer + "\\n" in maps, maps
        assert "memfd:" not in maps
        """), env)


# Stable-ABI functions added after 3.8: the headers declare some of them even
# under Py_LIMITED_API=0x03080000, and a module using one fails to load on 3.8.
NEWER_THAN_3_8 = {
    "PyCMethod_New", "PyModule_AddObjectRef", "PyModule_AddType", "PyType_FromModuleAndSpec",
    "PyType_GetModule", "PyType_GetModuleState", "PyUnicode_AsUTF8AndSize", "Py_NewRef",
    "Py_XNewRef", "Py_IsNone", "Py_IsTrue", "Py_IsFalse", "Py_Is", "PyObject_CallNoArgs",
    "PyObject_GetAIter", "PyAIter_Check", "PyIter_Send", "PyType_GetName", "PyType_GetQualName",
    "PyObject_GetBuffer", "PyBuffer_Release", "PyMemoryView_FromBuffer", "PyErr_GetRaisedException",
    "PyErr_SetRaisedException", "PyType_FromMetaclass", "PyObject_Vectorcall",
    "PyObject_VectorcallMethod", "PyVectorcall_Call", "PyVectorcall_NARGS",
    "PyErr_GetHandledException", "PyErr_SetHandledException", "PyType_GetModuleByDef",
    "PyModule_Add", "PyDict_GetItemRef", "PyWeakref_GetRef", "PyLong_AsInt",
}


def test_module_needs_nothing_newer_than_the_3_8_stable_abi():
    import subprocess
    from conftest import VENV
    so = next(VENV.glob("lib/python3*/site-packages/tarn.abi3.so"))
    out = subprocess.run(["nm", "-D", "--undefined-only", str(so)], capture_output=True,
                         text=True, check=True).stdout
    used = {line.split()[-1] for line in out.splitlines() if line.split()}
    assert not used & NEWER_THAN_3_8, sorted(used & NEWER_THAN_3_8)
    assert "libpython" not in subprocess.run(["ldd", str(so)], capture_output=True, text=True).stdout
