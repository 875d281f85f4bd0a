"""Help, version and usage errors end inside the parser: streams and exit statuses."""
import pytest

from conftest import run_python, run_tarn


def test_version_on_stdout(env):
    proc = run_tarn(["--version"], env)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "tarn-cli 0.1.0\n", "")


def test_bare_tarn_prints_short_help_on_stderr(env):
    proc = run_tarn([], env)
    assert proc.returncode == 2
    assert proc.stdout == ""
    assert proc.stderr.startswith("CLI for the Sorvane cloud platform\n\nUsage: tarn <COMMAND>\n")
    listed = [line.split()[0] for line in proc.stderr.split("Commands:\n")[1].split("\n\n")[0].splitlines()]
    assert listed == ["run", "auth", "init", "examples", "spaces", "deployments", "clusters", "help"]


@pytest.mark.parametrize("args", [["help", "deployments"], ["deployments", "--help"]])
def test_long_help_on_stdout(env, args):
    proc = run_tarn(args, env)
    assert proc.returncode == 0
    assert proc.stderr == ""
    assert proc.stdout.startswith("Manage deployments on the Sorvane cloud platform.\n\n")


@pytest.mark.parametrize("args, problem", [
    (["sp", "list"], "error: unrecognized subcommand 'sp'"),
    (["run", "--remote-executor", "EC2", "job.py"], "error: invalid value 'EC2'"),
    (["clusters", "create", "--name", "c", "--nodes", "-1"], "'--nodes <NODES>'"),
])
def test_usage_error_on_stderr_with_status_2(env, args, problem):
    proc = run_tarn(args, env)
    assert proc.returncode == 2
    assert proc.stdout == ""
    assert problem in proc.stderr
    assert proc.stderr.endswith("For more information, try '--help'.\n")


def test_empty_argv_names_the_program_tarn_cli(env):
    proc = run_python("import sys, tarn\nsys.argv = []\ntarn.main()\n", env)
    assert proc.returncode == 2
    assert "Usage: tarn-cli <COMMAND>\n" in proc.stderr
