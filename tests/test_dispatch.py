"""The dispatcher: which commands need a configuration, and how failures surface."""
import pytest

from conftest import run_python, run_tarn

MISSING = "RuntimeError: Missing config at `~/.tarn/config.yaml`: please run `tarn init`"


@pytest.mark.parametrize("args", [
    ["run", "job.py"],
    ["spaces", "list"],
    ["deployments", "list"],
    ["clusters", "list"],
])
def test_commands_that_need_a_configuration_fail_without_one(env, tmp_path, args):
    proc = run_tarn(args, env, cwd=tmp_path)
    assert proc.returncode == 1
    assert proc.stdout == ""
    assert proc.stderr.rstrip().endswith(MISSING)


def test_logout_changes_nothing(env, tmp_path):
    tarn_dir = tmp_path / "home" / ".tarn"
    tarn_dir.mkdir()
    (tarn_dir / "auth_token.json").write_text('{"access_token":"t","expires_in_secs":null,"retrieved_at_timestamp":1}')
    (tarn_dir / "config.yaml").write_text("default_organization:\n  name: me\n")
    before = {p.name: p.read_bytes() for p in tarn_dir.iterdir()}
    proc = run_tarn(["auth", "logout"], env)
    assert proc.returncode == 1
    assert proc.stderr.rstrip().endswith("RuntimeError: Logout functionality not yet implemented")
    assert {p.name: p.read_bytes() for p in tarn_dir.iterdir()} == before


def test_main_twice_in_one_process_keeps_the_logger(env, tmp_path):
    code = (
        "import sys, tarn\n"
        "for folder in ('one', 'two'):\n"
        "    sys.argv = ['tarn', 'examples', folder]\n"
        "    assert tarn.main() is None\n"
    )
    proc = run_python(code, dict(env, TARN_LOG="debug"), cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert (tmp_path / "two" / "README.md").exists()


def test_closed_stdout_ends_the_command_with_the_io_error(env, tmp_path):
    code = (
        "import os, sys, tarn\n"
        "r, w = os.pipe()\n"
        "os.close(r)\n"
        "os.dup2(w, 1)\n"
        "sys.argv = ['tarn', 'examples', 'demo']\n"
        "try:\n"
        "    tarn.main()\n"
        "except RuntimeError as e:\n"
        "    sys.stderr.write('ERR:' + str(e))\n"
    )
    proc = run_python(code, env, cwd=tmp_path)
    assert "ERR:Broken pipe (os error 32)" in proc.stderr
