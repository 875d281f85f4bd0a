"""`_Env` and its live `_Environ` views, used in-process: no network involved."""
import os

import pytest

from tarn import _Env


def type_error_naming(name):
    return pytest.raises(TypeError, match=f"'{name}'")


def test_new_env_dumps_its_version_and_empty_lists():
    env = _Env.new("3.11")
    assert env.dump() == {"python_version": "3.11", "includes": [], "requirements": []}
    assert list(env.dump()) == ["python_version", "includes", "requirements"]
    assert len(env.environ) == 0


def test_include_and_pip_install_append_in_order():
    env = _Env.new("3.12")
    env.include(["data", "../x.txt", "data"])
    env.include([])
    env.include(("more",))
    env.pip_install(["numpy==1.26.0"])
    env.pip_install(["pandas>=2", "  anything goes  "])
    assert env.dump() == {"python_version": "3.12",
                          "includes": ["data", "../x.txt", "data", "more"],
                          "requirements": ["numpy==1.26.0", "pandas>=2", "  anything goes  "]}


@pytest.mark.parametrize("method,arg", [("include", "paths"), ("pip_install", "requirements")])
@pytest.mark.parametrize("bad", ["a-single-str", ["ok", 3], 7, None])
def test_list_arguments_refuse_a_str_and_non_str_items(method, arg, bad):
    env = _Env.new("3.11")
    with type_error_naming(arg):
        getattr(env, method)(bad)
    assert env.dump()["includes"] == [] and env.dump()["requirements"] == []


def test_argument_errors_of_new():
    with type_error_naming("python_version"):
        _Env.new(3.11)
    with pytest.raises(TypeError):
        _Env.new()
    with pytest.raises(TypeError):
        _Env.new("3.11", "extra")
    assert _Env.new(python_version="").dump()["python_version"] == ""


def test_undecodable_include_bytes_show_as_replacement_characters():
    env = _Env.new("3.11")
    env.include([os.fsdecode(b"dir/caf\xe9")])
    assert env.dump()["includes"] == ["dir/caf\ufffd"]


def test_text_signatures():
    assert _Env.new.__text_signature__ == "(python_version)"
    env = _Env.new("3.11")
    for name, sig in [("include", "($self, paths)"), ("pip_install", "($self, requirements)"),
                      ("dump", "($self)"), ("to_tmp_dir", "($self)")]:
        assert getattr(env, name).__text_signature__ == sig
        assert getattr(env, name).__doc__ is None
    assert env.environ.get.__text_signature__ == "($self, key, default=None)"
    assert env.environ.update.__text_signature__ == "($self, _other)"
    assert _Env.environ.__doc__ is None


def test_views_are_live_and_share_one_map():
    env = _Env.new("3.11")
    a, b = env.environ, env.environ
    assert a is not b
    a["K"] = "1"
    assert b["K"] == "1" and len(b) == 1
    env.environ = {"X": "x", "Y": "y"}
    assert dict(a) == {"X": "x", "Y": "y"}  # a view from before the replacement
    del b["X"]
    del b["missing"]  # no error
    assert list(a) == [("Y", "y")]


def test_view_reads():
    view = _Env.new("3.11").environ
    view["A"] = "1"
    with pytest.raises(KeyError) as err:
        view["B"]
    assert err.value.args == ("B",)
    assert view.get("B") is None
    assert view.get("B", "d") == "d"
    assert view.get("A", default="d") == "1"
    with type_error_naming("default"):
        view.get("A", 5)
    # `in` goes through iteration, which yields pairs
    assert ("A", "1") in view and "A" not in view


@pytest.mark.parametrize("op,name", [
    (lambda v: v[1], "key"),
    (lambda v: v.__setitem__(1, "x"), "key"),
    (lambda v: v.__setitem__("k", 1), "value"),
    (lambda v: v.__setitem__(1, 1), "key"),  # the key is checked first
    (lambda v: v.__delitem__(None), "key"),
    (lambda v: v.get(1), "key"),
    (lambda v: v.update([("a", "b")]), "_other"),
])
def test_view_argument_errors(op, name):
    with type_error_naming(name):
        op(_Env.new("3.11").environ)


def test_iteration_is_a_snapshot():
    env = _Env.new("3.11")
    env.environ = {"A": "1", "B": "2"}
    seen = []
    for key, value in env.environ:
        seen.append((key, value))
        env.environ["C"] = "3"
        del env.environ["B"]
    assert sorted(seen) == [("A", "1"), ("B", "2")]
    assert dict(env.environ) == {"A": "1", "C": "3"}


def test_update_inserts_a_dict_and_refuses_a_bad_item_whole():
    env = _Env.new("3.11")
    env.environ["A"] = "1"
    assert env.environ.update({"A": "2", "B": "3"}) is None
    assert dict(env.environ) == {"A": "2", "B": "3"}
    with pytest.raises(TypeError):
        env.environ.update({"C": "4", "D": 5})
    assert dict(env.environ) == {"A": "2", "B": "3"}


class Weird(dict):
    def items(self):
        raise AssertionError("a subclass's methods must not be called")

    __iter__ = keys = values = items


@pytest.mark.parametrize("bad", [{"A": "x", "B": 1}, {"A": "x", 2: "y"}, [("A", "x")], None])
def test_whole_map_replacement_is_all_or_nothing(bad):
    env = _Env.new("3.11")
    env.environ = {"OLD": "kept"}
    with pytest.raises(TypeError) as err:
        env.environ = bad
    assert ("'environ'" in str(err.value)) == (not isinstance(bad, dict))
    assert dict(env.environ) == {"OLD": "kept"}
    env.environ = Weird(NEW="v")
    assert dict(env.environ) == {"NEW": "v"}
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del env.environ


def test_to_tmp_dir_copies_includes(tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path / "tmp"))
    (tmp_path / "tmp").mkdir()
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "a.txt").write_text("A")
    (tmp_path / "one.py").write_text("print(1)")
    env = _Env.new("3.11")
    env.include([str(tmp_path / "src"), str(tmp_path / "one.py"), str(tmp_path / "absent")])
    out = env.to_tmp_dir()
    assert isinstance(out, str) and out.startswith(str(tmp_path / "tmp" / "tarn"))
    assert sorted(os.listdir(out)) == ["a.txt", "one.py"]


def test_to_tmp_dir_failure_is_the_outermost_message(tmp_path, monkeypatch):
    blocker = tmp_path / "not-a-folder"
    blocker.write_text("")
    monkeypatch.setenv("TMPDIR", str(blocker))
    env = _Env.new("3.11")
    with pytest.raises(RuntimeError) as err:
        env.to_tmp_dir()
    assert "\n" not in str(err.value) and str(err.value)


def test_to_tmp_dir_refuses_a_folder_path_that_is_not_utf8(tmp_path, monkeypatch):
    odd = os.path.join(os.fsencode(tmp_path), b"caf\xe9")
    os.mkdir(odd)
    monkeypatch.setenv("TMPDIR", os.fsdecode(odd))
    with pytest.raises(RuntimeError, match="^invalid utf-8 path$"):
        _Env.new("3.11").to_tmp_dir()
    assert os.listdir(os.path.join(odd, b"tarn"))  # the folder stays on disk
