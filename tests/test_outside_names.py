"""Names, ids and messages from the control plane on a terminal and through a pipe.

On a terminal, every value the control plane (or a configuration it filled)
hands over is shown with its control characters as U+FFFD, so a name cannot
retitle, clear or recolour the user's terminal; into a pipe it goes byte for
byte. The lines' own layout stays either way."""
from pathlib import Path

import grpc
import pytest

from conftest import TARN, run_tarn
from fake_controlplane import (Fail, Reply, auth_pb2, cluster_pb2, deployment_pb2, fake,  # noqa: F401
                               fake_env, job_pb2, space_pb2, tarnpackage_pb2, write_home)
from resource_world import FRONTEND, cluster, deployment, space, write_config

pexpect = pytest.importorskip("pexpect")

EVIL = "ev\x1b]0;TITLE\x07\x1b[2J\x1b[31mil"
CLEAN = "ev\ufffd]0;TITLE\ufffd\ufffd[2J\ufffd[31mil"
# A C1 control in a status message: the status text escapes it, as it does C0
# controls, on a terminal and in a pipe alike.
CSI = "bad\u009b2J news"
CSI_SHOWN = "bad\\u{9b}2J news"
NO_DETAILS = ", details: [], metadata: MetadataMap { headers: {} }"
UUID = "00000000-0000-0000-0000-000000000001"


def on_terminal(args, env, cwd=None):
    """Standard output and error of `tarn ARGS` on a pseudo-terminal, line feeds as written."""
    child = pexpect.spawn(str(TARN), args, env=env, cwd=cwd, encoding="utf-8", timeout=60,
                          dimensions=(50, 200))
    out = child.read()
    child.close()
    assert child.exitstatus == 0, out
    return out.replace("\r\n", "\n")


def through_pipe(args, env, cwd=None):
    proc = run_tarn(args, env, cwd=cwd)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


CASES = {
    "cluster created in a deployment with an odd id": (
        ["clusters", "create", "--deployment", "deploy-1", "--name", "c", "--nodes", "1"],
        {"CreateCluster": Reply(cluster_pb2.CreateClusterResponse(
            cluster=cluster(UUID, "c", deployment_id=EVIL)))},
        f"View in dashboard: {FRONTEND}/demo-org/~/deployments/%s/", EVIL, CLEAN),
    "deployment found by name under an odd id": (
        ["clusters", "list", "--deployment", "prod"],
        {"GetDeploymentByName": Reply(deployment_pb2.GetDeploymentResponse(
            deployment=deployment(EVIL, "prod"))),
         "ListClusters": Reply(cluster_pb2.ListClustersResponse())},
        f"View in dashboard: {FRONTEND}/demo-org/~/deployments/%s/", EVIL, CLEAN),
    "cluster lookup refused with a control sequence": (
        ["clusters", "show", "--deployment", "deploy-1", "--cluster", UUID],
        {"GetCluster": Fail(grpc.StatusCode.INTERNAL, CSI)},
        'Error retrieving cluster details: Failed to get cluster: status: Internal, message: "%s"' + NO_DETAILS,
        CSI_SHOWN, CSI_SHOWN),
    "deployment deletion refused with a control sequence": (
        ["deployments", "delete", "--id", "deploy-1"],
        {"DeleteDeployment": Fail(grpc.StatusCode.INTERNAL, CSI)},
        'Error deleting deployment: Failed to delete deployment: status: Internal, message: "%s"' + NO_DETAILS,
        CSI_SHOWN, CSI_SHOWN),
    "agent token": (
        ["deployments", "create", "--name", "d"],
        {"GetAgentAuthToken": Reply(auth_pb2.GetAgentAuthTokenResponse(auth_token=EVIL))},
        "     --from-literal=SORVANE_API_TOKEN=%s \\", EVIL, CLEAN),
    "created deployment's id in the agent instructions": (
        ["deployments", "create", "--name", "d"],
        {"CreateDeployment": Reply(deployment_pb2.CreateDeploymentResponse(
            deployment=deployment(EVIL, "d")))},
        "   helm upgrade -i sorvane oci://registry.sorvane.cloud/charts/sorvane --set deploymentId=%s -n sorvane",
        EVIL, CLEAN),
    "created space's id": (
        ["spaces", "create", "--name", "s"],
        {"CreateSpace": Reply(space_pb2.CreateSpaceResponse(space=space(EVIL, "s")))},
        f"View in dashboard: {FRONTEND}/demo-org/%s/", EVIL, CLEAN),
}


@pytest.mark.parametrize("case", CASES)
def test_resource_commands(fake, fake_env, case):
    args, replies, line, raw, clean = CASES[case]
    for method, behaviour in replies.items():
        fake.on(method, behaviour)
    shown = on_terminal(args, fake_env)
    assert line % clean in shown.splitlines(), shown
    assert not any(c in shown for c in "\x1b\x07\u009b"), shown
    assert line % raw in through_pipe(args, fake_env).splitlines()


def test_default_names_on_a_terminal(fake, env):
    # Names the setup stored from the control plane are outside text too.
    write_config(env["HOME"], fake.url, default_deployment=('"pr\\eod"', "deploy-1"),
                 default_cluster=('"g\\apu"', UUID))
    shown = on_terminal(["clusters", "show"], env)
    assert shown.splitlines()[:3] == [
        "Using default deployment from config: pr\ufffdod",
        "Using default cluster from config: g\ufffdpu",
        "Showing details for cluster 'g\ufffdpu' in deployment 'pr\ufffdod'...",
    ]


def test_run_step_lines(fake, env, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    (work / "job.py").write_text(
        "# /// script\n# [tools.tarn]\n# job_name = \"demo\"\n# ///\nprint('hi')\n")
    write_home(env["HOME"], fake.url)
    (Path(env["HOME"]) / ".tarn" / "config.yaml").write_text(
        f"service:\n  controlplane_url: {fake.url}\n  frontend_url: {FRONTEND}\n"
        "default_organization:\n  name: Demo Org\n  id: org-1\n  slug: demo-org\n"
        "default_deployment: null\n"
        f"default_cluster:\n  name: clu\n  id: {UUID}\n"
        "default_space:\n  name: \"sp\\e[2Jc\"\n  id: space-9\n")
    fake.on("GetDeploymentByName", Reply(deployment_pb2.GetDeploymentResponse(
        deployment=deployment("deploy-\x1b[2J", "dep"))))
    fake.on("CreatePackage", Reply(tarnpackage_pb2.CreatePackageResponse(
        package=tarnpackage_pb2.Package(id="pkg-1", entrypoint="main\x1b[31m.py"))))
    fake.on("CreateJob", Reply(job_pb2.CreateJobResponse(job=job_pb2.Job(id="job\x1b[2J"))))
    args = ["run", "--deployment", "dep", "job.py"]

    expected = [
        "✓ Resolve deployment and cluster",
        f" ‣ Using deployment `dep` (deploy-{{E}}[2J), cluster `clu` ({UUID}), and space `sp{{E}}[2Jc` (space-9)",
        "✓ Create Package",
        f" ‣ Package: {FRONTEND}/demo-org/~/packages",
        " ‣ Entrypoint file: main{E}[31m.py",
        "✓ Start Remote Job",
        f" ‣ Job Dashboard: {FRONTEND}/demo-org/space-9/jobs/job{{E}}[2J",
    ]
    assert on_terminal(args, env, cwd=work).splitlines() == [
        line.format(E="\ufffd") for line in expected]
    assert through_pipe(args, env, cwd=work).splitlines() == [
        line.format(E="\x1b") for line in expected]


def test_log_records(fake, fake_env):
    # Log records go to standard error: on a terminal they are cleaned too,
    # keeping their own line breaks; into a pipe they stay byte for byte.
    env = dict(fake_env, TARN_LOG="tarn_sdk::internal::cluster=debug", TARN_LOG_STYLE="never")
    fake.on("ListClusters", Reply(cluster_pb2.ListClustersResponse()))
    args = ["clusters", "show", "--deployment", "deploy-1", "--cluster", "gpu\x1b]0;T\x07"]
    shown = on_terminal(args, env)
    assert "Looking up cluster ID for name: gpu\ufffd]0;T\ufffd" in shown, shown
    assert not any(c in shown for c in "\x1b\x07"), shown
    proc = run_tarn(args, env)
    assert "Looking up cluster ID for name: gpu\x1b]0;T\x07" in proc.stderr, proc.stderr
