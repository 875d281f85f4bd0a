"""`tarn run` end to end against the fake control plane."""
import io
import os
import resource
import subprocess
import zipfile
from pathlib import Path

import grpc
import pytest

from conftest import TARN, run_tarn
from fake_controlplane import Fail, Reply, TOKEN, fake, job_pb2, write_home  # noqa: F401 (fixture)

FRONTEND = "http://127.0.0.1:9"
CLUSTER_ID = "00000000-0000-0000-0000-000000000001"
SCRIPT = """# /// script
# requires-python = ">=3.11"
# dependencies = ["numpy==1.26.4"]
# [tools.tarn]
# job_name = "demo"
# ///
print("hello")
"""

OK_LINES = [
    "✓ Resolve deployment and cluster",
    f" ‣ Using deployment `dep` (deploy-9), cluster `clu` ({CLUSTER_ID}), and space `spc` (space-9)",
    "✓ Create Package",
    f" ‣ Package: {FRONTEND}/demo-org/~/packages",
    " ‣ Entrypoint file: job.py",  # the fake echoes the entrypoint it was sent
    "✓ Start Remote Job",
    f" ‣ Job Dashboard: {FRONTEND}/demo-org/space-9/jobs/job-1",
]


def configure(home, url, deployment=("dep", "deploy-9"), cluster=("clu", CLUSTER_ID),
              space=("spc", "space-9"), slug="demo-org"):
    write_home(home, url)
    def pair(key, value):
        return f"{key}: null\n" if value is None else f"{key}:\n  name: {value[0]}\n  id: {value[1]}\n"
    org = (f"  id: org-1\n  slug: {slug}\n" if slug else "  id: null\n  slug: null\n")
    (Path(home) / ".tarn" / "config.yaml").write_text(
        f"service:\n  controlplane_url: {url}\n  frontend_url: {FRONTEND}\n"
        "default_organization:\n  name: Demo Org\n" + org
        + pair("default_deployment", deployment) + pair("default_cluster", cluster)
        + pair("default_space", space))


@pytest.fixture
def project(tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    (work / "job.py").write_text(SCRIPT)
    (work / "data.txt").write_text("x" * 200_000)
    (work / ".hidden").write_text("secret")
    (work / ".ignore").write_text("*.log\n")
    (work / "debug.log").write_text("noise")
    return work


def tarn_run(args, env, cwd):
    return run_tarn(["run", *args], env, cwd=cwd)


def test_a_run_prints_the_three_steps_and_sends_the_package(fake, env, project):
    configure(env["HOME"], fake.url)
    proc = tarn_run(["job.py", "--name", "demo", "-v"], env, project)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == OK_LINES
    assert proc.stderr == ""

    assert [c.name for c in fake.calls] == ["CreatePackage", "UploadPackageData", "CreateJob"]
    assert all(c.authorization == f"Bearer {TOKEN}" for c in fake.calls)
    create = fake.calls_to("CreatePackage")[0].request
    assert create.name == "demo" and create.entrypoint.endswith("job.py")
    assert dict(create.pip_dependencies)["numpy"] == "1.26.4"
    assert create.organization_id == "org-1"

    upload = fake.calls_to("UploadPackageData")[0].request
    assert all(m.package_id == "pkg-1" and 0 < len(m.chunk) <= 65536 for m in upload)
    archive = zipfile.ZipFile(io.BytesIO(b"".join(m.chunk for m in upload)))
    assert archive.testzip() is None
    assert sorted(archive.namelist()) == ["data.txt", "job.py"]  # hidden and ignored files stay out

    job = fake.calls_to("CreateJob")[0].request
    assert (job.package_id, job.user_id, list(job.input_params)) == ("pkg-1", "tester", ["--name", "demo", "-v"])
    assert job.execution_location == job_pb2.EXECUTION_LOCATION_REMOTE_RAY
    assert (job.deployment_id, job.cluster_id, job.space_id, job.environment_id) == (
        "deploy-9", CLUSTER_ID, "space-9", "")
    assert not os.listdir(env["TMPDIR"])


def test_styled_lines(fake, env, project):
    configure(env["HOME"], fake.url)
    env = dict(env, CLICOLOR_FORCE="1")
    del env["NO_COLOR"]
    proc = tarn_run(["job.py"], env, project)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == "\x1b[32m✓\x1b[0m Resolve deployment and cluster"
    assert lines[1] == ("\x1b[2m ‣ Using deployment `\x1b[4mdep\x1b[0m` (deploy-9), cluster "
                        f"`\x1b[4mclu\x1b[0m` ({CLUSTER_ID}), and space `\x1b[4mspc\x1b[0m` (space-9)\x1b[0m")
    assert lines[6] == f"\x1b[2m ‣ Job Dashboard: \x1b[4m{FRONTEND}/demo-org/space-9/jobs/job-1\x1b[0m\x1b[0m"


@pytest.mark.parametrize("executor,location", [
    ("docker", job_pb2.EXECUTION_LOCATION_LOCAL_DOCKER),
    ("ec2", job_pb2.EXECUTION_LOCATION_REMOTE_RAY),
    ("ray", job_pb2.EXECUTION_LOCATION_REMOTE_RAY),
])
def test_executor_choice(fake, env, project, executor, location):
    configure(env["HOME"], fake.url)
    proc = tarn_run(["--remote-executor", executor, "job.py"], env, project)
    assert proc.returncode == 0, proc.stderr
    assert fake.calls_to("CreateJob")[0].request.execution_location == location


def test_names_on_the_command_line_are_resolved_identifiers_are_not(fake, env, project):
    configure(env["HOME"], fake.url)
    proc = tarn_run(["--deployment", "deploy-x", "--cluster", "12345678-1234-1234-1234-123456789012",
                     "job.py"], env, project)
    assert proc.returncode == 0, proc.stderr
    assert [c.name for c in fake.calls] == ["CreatePackage", "UploadPackageData", "CreateJob"]
    job = fake.calls_to("CreateJob")[0].request
    assert (job.deployment_id, job.cluster_id) == ("deploy-x", "12345678-1234-1234-1234-123456789012")

    fake.calls.clear()
    proc = tarn_run(["--deployment", "demo-deployment", "--cluster", "demo-cluster", "job.py"], env, project)
    assert proc.returncode == 0, proc.stderr
    assert [c.name for c in fake.calls][:2] == ["GetDeploymentByName", "ListClusters"]
    assert fake.calls[0].request.name == "demo-deployment"
    assert fake.calls[1].request.deployment_id == "deploy-1"
    assert proc.stdout.splitlines()[1] == (
        f" ‣ Using deployment `demo-deployment` (deploy-1), cluster `demo-cluster` ({CLUSTER_ID}), "
        "and space `spc` (space-9)")


def test_personal_account_links(fake, env, project):
    configure(env["HOME"], fake.url, slug=None)
    proc = tarn_run(["job.py"], env, project)
    assert proc.returncode == 0, proc.stderr
    assert f" ‣ Job Dashboard: {FRONTEND}/personal/space-9/jobs/job-1" in proc.stdout
    assert not fake.calls_to("CreatePackage")[0].request.HasField("organization_id")


NO_DEPLOYMENT = ("No deployment provided: run `tarn init` to specify a default deployment to use "
                 "or provide it manually with --deployment")


@pytest.mark.parametrize("case,setup,args,shown,error,calls", [
    ("no deployment", dict(deployment=None), [], 0, NO_DEPLOYMENT, []),
    ("no cluster", dict(cluster=None), [], 0,
     "No cluster provided: run `tarn init` to specify a default cluster to use or provide it manually with --cluster", []),
    ("no space", dict(space=None), [], 0,
     "No space provided: run `tarn init` to specify a default space to use", []),
    ("unknown deployment", {}, ["--deployment", "nope"], 0,
     "Deployment not found: No deployment found with name 'nope'", ["GetDeploymentByName"]),
    ("unknown cluster", {}, ["--cluster", "nope"], 0,
     "Cluster not found: No cluster found with name 'nope'", ["ListClusters"]),
    ("package creation fails", {}, [], 2, "Failed to create package", ["CreatePackage"]),
    ("upload fails", {}, [], 2, "Failed to create package", ["CreatePackage", "UploadPackageData"]),
    ("job creation fails", {}, [], 5, "Failed to create job",
     ["CreatePackage", "UploadPackageData", "CreateJob"]),
    ("empty job reply", {}, [], 5, "Failed to get job from response",
     ["CreatePackage", "UploadPackageData", "CreateJob"]),
])
def test_failures_show_a_red_step_and_stop(fake, env, project, case, setup, args, shown, error, calls):
    configure(env["HOME"], fake.url, **setup)
    fake.on("GetDeploymentByName", Fail(grpc.StatusCode.NOT_FOUND, "no such deployment"))
    if case == "package creation fails":
        fake.on("CreatePackage", Fail(grpc.StatusCode.INTERNAL, "disk full"))
    if case == "upload fails":
        fake.on("UploadPackageData", Fail(grpc.StatusCode.UNAVAILABLE, "store down"))
    if case == "job creation fails":
        fake.on("CreateJob", Fail(grpc.StatusCode.PERMISSION_DENIED, "not yours"))
    if case == "empty job reply":
        fake.on("CreateJob", Reply(job_pb2.CreateJobResponse()))
    proc = tarn_run([*args, "job.py"], env, project)
    assert proc.returncode == 1
    assert proc.stderr.rstrip().endswith("RuntimeError: " + error), proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[:shown] == OK_LINES[:shown]
    assert len(lines) == shown + 1 and lines[-1].startswith("✓ ")  # the failed step, last
    assert [c.name for c in fake.calls] == calls
    assert not os.listdir(env["TMPDIR"])


def test_an_unpinned_dependency_fails_before_any_call(fake, env, project):
    configure(env["HOME"], fake.url)
    (project / "job.py").write_text(SCRIPT.replace("numpy==1.26.4", "numpy>=1.0"))
    proc = tarn_run(["job.py"], env, project)
    assert proc.returncode == 1
    assert "RuntimeError: Failed to create package" in proc.stderr
    assert proc.stdout.splitlines()[-1] == "✓ Create Package"
    assert fake.calls == []


def test_no_user_name(fake, env, project):
    configure(env["HOME"], fake.url)
    env = {k: v for k, v in env.items() if k not in ("USER", "USERNAME")}
    proc = tarn_run(["job.py"], env, project)
    assert proc.returncode == 1
    assert proc.stderr.rstrip().endswith(
        "RuntimeError: No user ID found in environment variables USER or USERNAME)")
    assert [c.name for c in fake.calls] == ["CreatePackage", "UploadPackageData"]


def test_username_and_empty_user(fake, env, project):
    configure(env["HOME"], fake.url)
    e = {k: v for k, v in env.items() if k != "USER"}
    e["USERNAME"] = "winuser"
    assert tarn_run(["job.py"], e, project).returncode == 0
    assert fake.calls_to("CreateJob")[-1].request.user_id == "winuser"
    e = dict(env, USER="", USERNAME="ignored")
    assert tarn_run(["job.py"], e, project).returncode == 0
    assert fake.calls_to("CreateJob")[-1].request.user_id == ""


def test_metadata_failure_prints_nothing_and_calls_nothing(fake, env, project):
    configure(env["HOME"], fake.url)
    (project / "bad.py").write_bytes(b"# \xff\xfe not utf-8\n")
    proc = tarn_run(["bad.py"], env, project)
    assert proc.returncode == 1
    assert proc.stdout == ""
    assert fake.calls == []


# AddressSanitizer reserves terabytes of address space for its shadow memory,
# so under it the bound is its own limit on resident memory instead.
_SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def _at_most_2_gb():
    # Should a device ever be read again, the test fails instead of the machine.
    if not _SANITIZED:
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))


@pytest.mark.parametrize("name", ["job.py", "pyproject.toml"])
@pytest.mark.parametrize("make", [os.mkfifo, lambda p: p.symlink_to("/dev/zero")],
                         ids=["named pipe", "link to a device"])
def test_an_input_that_is_not_a_regular_file_fails_at_once(fake, env, project, name, make):
    # A cloned repository can ship either: a named pipe would block where
    # Ctrl-C cannot reach, a device would be read until memory ran out.
    configure(env["HOME"], fake.url)
    (project / name).unlink(missing_ok=True)
    make(project / name)
    if _SANITIZED:
        env = dict(env, ASAN_OPTIONS=env.get("ASAN_OPTIONS", "") + ":hard_rss_limit_mb=2048")
    proc = subprocess.run([str(TARN), "run", "job.py"], env=env, cwd=project, capture_output=True,
                          text=True, timeout=60, preexec_fn=_at_most_2_gb)
    assert proc.returncode == 1
    assert proc.stderr.rstrip().endswith("RuntimeError: IO error: Invalid argument (os error 22)")
    assert proc.stdout == "" and fake.calls == []


def test_a_temporary_folder_inside_the_working_folder_is_not_archived_into_itself(fake, env, project):
    configure(env["HOME"], fake.url)
    env = dict(env, TMPDIR=str(project / "tmp"))
    (project / "tmp").mkdir()
    proc = tarn_run(["job.py"], env, project)
    assert proc.returncode == 0, proc.stderr
    upload = fake.calls_to("UploadPackageData")[0].request
    names = zipfile.ZipFile(io.BytesIO(b"".join(m.chunk for m in upload))).namelist()
    assert not any(n.endswith("package.zip") for n in names), names
    assert not os.listdir(project / "tmp")
