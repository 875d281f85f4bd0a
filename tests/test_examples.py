"""`tarn examples` writes the starter project."""
import os

from conftest import run_tarn

SIZES = {"README.md": 168, "helloworld/helloworld.py": 701, "helloworld/pyproject.toml": 141}


def test_writes_the_project_into_missing_nested_folders(env, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    proc = run_tarn(["examples", "a/b/demo/"], env, cwd=work)
    assert proc.returncode == 0, proc.stderr
    target = work / "a/b/demo"
    for name, size in SIZES.items():
        assert (target / name).stat().st_size == size
    assert proc.stdout == (
        f"\nExamples ready in: {os.path.realpath(target)}\n\nTry it out:\n"
        "Run remotely: `tarn run a/b/demo/helloworld/helloworld.py`\n\n")
    assert proc.stderr == ""


def test_rewrites_an_existing_example_and_keeps_other_files(env, tmp_path):
    (tmp_path / "demo").mkdir()
    (tmp_path / "demo" / "README.md").write_text("changed")
    (tmp_path / "demo" / "mine.txt").write_text("keep")
    proc = run_tarn(["examples", "demo"], env, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert (tmp_path / "demo" / "README.md").read_text().startswith("# Sorvane Examples\n")
    assert (tmp_path / "demo" / "mine.txt").read_text() == "keep"


def test_a_regular_file_as_target_fails_before_printing(env, tmp_path):
    (tmp_path / "taken").write_text("x")
    proc = run_tarn(["examples", "taken"], env, cwd=tmp_path)
    assert proc.returncode == 1
    assert proc.stdout == ""
    assert "RuntimeError: Not a directory (os error 20)" in proc.stderr


def test_styled_output(env, tmp_path):
    env = dict(env, CLICOLOR_FORCE="1")
    del env["NO_COLOR"]
    proc = run_tarn(["examples", "demo"], env, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.split("\n")
    assert lines[1] == f"\x1b[1mExamples ready in: {os.path.realpath(tmp_path / 'demo')}\x1b[0m"
    assert lines[3] == "\x1b[1mTry it out:\x1b[0m"
    assert lines[4] == "Run remotely: \x1b[33m`tarn run demo/helloworld/helloworld.py`\x1b[0m"
