"""`tarn clusters`: choices, lookups, output and requests against the fake control plane."""
import os

import grpc
import pytest

from conftest import run_tarn
from fake_controlplane import Empty, Fail, Reply, cluster_pb2, deployment_pb2, fake, fake_env  # noqa: F401
from resource_world import (BOLD, BOLD_GREEN, CYAN, FRONTEND, RED, YELLOW, cluster, deployment,
                            styled, table, ts, write_config)

UUID = "00000000-0000-0000-0000-000000000001"
LINK = f"{FRONTEND}/demo-org/~/deployments/deploy-1/"


@pytest.fixture
def defaults_env(env, fake):
    """A config with a default deployment ("prod", "deploy-1") and default cluster ("gpu", stored id)."""
    write_config(env["HOME"], fake.url, default_deployment=("prod", "deploy-1"),
                 default_cluster=("gpu", "stored-cluster-id"))
    return env


def names(fake):
    return [c.name for c in fake.calls]


@pytest.mark.parametrize("sub", [["list"], ["create", "--name", "c", "--nodes", "1"],
                                 ["delete", "--cluster", "c"], ["show"]])
def test_no_deployment_anywhere_prints_error_and_hint_only(fake, fake_env, sub):
    proc = run_tarn(["clusters", *sub], dict(fake_env, CLICOLOR_FORCE="1"))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == (
        styled("Error: No deployment specified and no default deployment configured", RED) + "\n"
        "Hint: Provide a deployment with --deployment or set a default with 'tarn init'\n")
    assert fake.calls == []


@pytest.mark.parametrize("sub", ["delete", "show"])
def test_no_cluster_anywhere(fake, fake_env, sub):
    proc = run_tarn(["clusters", sub, "--deployment", "deploy-1"], fake_env)
    assert proc.returncode == 0
    assert proc.stdout == ("Error: No cluster specified and no default cluster configured\n"
                           "Hint: Provide a cluster with --cluster or set a default with 'tarn init'\n")
    assert fake.calls == []


def test_list_with_a_deployment_name(fake, fake_env):
    fake.on("ListClusters", Reply(cluster_pb2.ListClustersResponse(clusters=[
        cluster(UUID, "gpu", nodes=4, created=ts(1700000000)),
        cluster("c-2", "cpu"),
    ])))
    proc = run_tarn(["clusters", "list", "--deployment", "prod"], fake_env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "Listing clusters in deployment 'prod'...\n\nCLUSTERS\n" + table(
        ["ID", "NAME", "NODES", "CREATED AT"],
        [UUID, "gpu", "4", "Nov 14, 2023 22:13:20 UTC"],
        ["c-2", "cpu", "0", "Unknown date"],
    ) + f"\n\nView in dashboard: {LINK}\n"
    lookup, listing = fake.calls
    assert (lookup.name, lookup.request.name, lookup.request.organization_id) == (
        "GetDeploymentByName", "prod", "org-1")
    assert (listing.name, listing.request.deployment_id) == ("ListClusters", "deploy-1")


def test_list_with_the_default_deployment_uses_its_stored_id(fake, defaults_env):
    fake.on("ListClusters", Reply(cluster_pb2.ListClustersResponse()))
    proc = run_tarn(["clusters", "list"], dict(defaults_env, CLICOLOR_FORCE="1"))
    assert proc.stdout == (
        "Using default deployment from config: " + styled("prod", CYAN) + "\n"
        "Listing clusters in deployment '" + styled("prod", CYAN) + "'...\n"
        "No clusters found in this deployment.\n\n" + styled("View in dashboard:", BOLD) + f" {LINK}\n")
    assert [(c.name, c.request.deployment_id) for c in fake.calls] == [("ListClusters", "deploy-1")]


def test_failed_list_prints_no_link(fake, fake_env):
    fake.on("ListClusters", Fail(grpc.StatusCode.UNAVAILABLE, "down"))
    proc = run_tarn(["clusters", "list", "--deployment", "deploy-1"], fake_env)
    assert proc.returncode == 0
    progress, error = proc.stdout.splitlines()
    assert error.startswith('Error listing clusters: Failed to list clusters: status: Unavailable, message: "down"')


@pytest.mark.parametrize("sub", ["delete", "show"])
def test_failed_deployment_lookup_prints_only_the_error(fake, fake_env, sub):
    fake.on("GetDeploymentByName", Fail(grpc.StatusCode.NOT_FOUND, ""))
    proc = run_tarn(["clusters", sub, "--deployment", "nope", "--cluster", "gpu"], fake_env)
    assert proc.returncode == 0
    assert proc.stdout == "Error: Deployment not found: No deployment found with name 'nope'\n"


def test_create_and_list_print_their_progress_before_a_failed_lookup(fake, fake_env):
    fake.on("GetDeploymentByName", Fail(grpc.StatusCode.NOT_FOUND, ""))
    proc = run_tarn(["clusters", "create", "--deployment", "nope", "--name", "c", "--nodes", "1"], fake_env)
    assert proc.stdout == ("Creating cluster 'c' in deployment 'nope'...\n"
                           "Error: Deployment not found: No deployment found with name 'nope'\n")


@pytest.mark.parametrize("text,lookup", [
    (UUID, False),
    ("abcdefghijklmnopqrstuvwxyzabcdef----", False),
    ("00000000-0000-0000-0000a000000000001", True),   # three hyphens
    ("00000000-0000-0000-0000-0000-0000001", True),   # five hyphens
    ("é0000000-0000-0000-0000-000000000001", True),   # 36 characters, 37 bytes
])
def test_cluster_identifier_rule(fake, fake_env, text, lookup):
    fake.on("ListClusters", Reply(cluster_pb2.ListClustersResponse(clusters=[cluster("c-found", text)])))
    proc = run_tarn(["clusters", "show", "--deployment", "deploy-1", "--cluster", text], fake_env)
    assert proc.returncode == 0, proc.stderr
    assert names(fake) == (["ListClusters"] if lookup else []) + ["GetCluster"]
    assert fake.calls[-1].request.cluster_id == ("c-found" if lookup else text)


def test_default_cluster_is_looked_up_by_name_in_the_chosen_deployment(fake, defaults_env):
    fake.on("ListClusters", Reply(cluster_pb2.ListClustersResponse(clusters=[
        cluster("c-0", "GPU"), cluster("c-1", "gpu"), cluster("c-2", "gpu")])))
    proc = run_tarn(["clusters", "delete"], defaults_env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == (
        "Using default deployment from config: prod\n"
        "Using default cluster from config: gpu\n"
        "Deleting cluster 'gpu' from deployment 'prod'...\n"
        "\nCluster deleted successfully!\n"
        f"\nView deployments in dashboard: {LINK}\n")
    assert [(c.name, c.request.deployment_id) for c in fake.calls] == [
        ("ListClusters", "deploy-1"), ("DeleteCluster", "deploy-1")]
    assert fake.calls[1].request.cluster_id == "c-1"


def test_default_cluster_missing_from_another_deployment(fake, defaults_env):
    fake.on("ListClusters", Reply(cluster_pb2.ListClustersResponse()))
    proc = run_tarn(["clusters", "show", "--deployment", "deploy-other"], dict(defaults_env, CLICOLOR_FORCE="1"))
    assert proc.returncode == 0
    assert proc.stdout == (
        "Using default cluster from config: " + styled("gpu", CYAN) + "\n"
        "Showing details for cluster '" + styled("gpu", CYAN) + "' in deployment '"
        + styled("deploy-other", CYAN) + "'...\n"
        + styled("Error: Cluster not found: No cluster found with name 'gpu'", RED) + "\n")


def test_delete_styles_and_failure(fake, fake_env):
    env = dict(fake_env, CLICOLOR_FORCE="1")
    proc = run_tarn(["clusters", "delete", "--deployment", "deploy-1", "--cluster", UUID], env)
    assert proc.stdout.endswith(styled("\nCluster deleted successfully!", BOLD) + "\n\n"
                                + styled("View deployments in dashboard:", BOLD) + f" {LINK}\n")
    fake.on("DeleteCluster", Fail(grpc.StatusCode.NOT_FOUND, "gone"))
    proc = run_tarn(["clusters", "delete", "--deployment", "deploy-1", "--cluster", UUID], fake_env)
    assert proc.returncode == 0
    assert proc.stdout.splitlines()[-1].startswith(
        'Error deleting cluster: Failed to delete cluster: status: NotFound, message: "gone"')


def test_show(fake, fake_env):
    fake.on("GetCluster", Reply(cluster_pb2.GetClusterResponse(
        cluster=cluster(UUID, "gpu", deployment_id="deploy-7", nodes=3))))
    proc = run_tarn(["clusters", "show", "--deployment", "deploy-1", "--cluster", UUID], fake_env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == (
        f"Showing details for cluster '{UUID}' in deployment 'deploy-1'...\n\nCLUSTER DETAILS\n" + table(
            ["PROPERTY", "VALUE"], ["Cluster ID", UUID], ["Name", "gpu"], ["Deployment ID", "deploy-7"],
            ["Nodes", "3"])
        + f"\n\nView clusters in dashboard: {FRONTEND}/demo-org/~/deployments/deploy-7/\n")
    assert (fake.calls[0].request.deployment_id, fake.calls[0].request.cluster_id) == ("deploy-1", UUID)


@pytest.mark.parametrize("behaviour,line", [
    (Fail(grpc.StatusCode.NOT_FOUND, "x"), f"Error retrieving cluster details: Cluster not found: {UUID}"),
    (Reply(cluster_pb2.GetClusterResponse()),
     'Error retrieving cluster details: Failed to get cluster: status: Internal, message: "No cluster in response"'),
    (Fail(grpc.StatusCode.PERMISSION_DENIED, "no"),
     'Error retrieving cluster details: Failed to get cluster: status: PermissionDenied, message: "no"'),
])
def test_show_failures(fake, fake_env, behaviour, line):
    fake.on("GetCluster", behaviour)
    proc = run_tarn(["clusters", "show", "--deployment", "deploy-1", "--cluster", UUID], fake_env)
    assert proc.returncode == 0
    assert proc.stdout.splitlines()[-1].startswith(line)


def test_create_sends_the_spec_and_shows_the_replys_nodes(fake, fake_env, tmp_path):
    templates = tmp_path / "pods.yaml"
    templates.write_bytes(b"kind: PodTemplate\n# caf\xc3\xa9\r\n")
    fake.on("CreateCluster", Reply(cluster_pb2.CreateClusterResponse(
        cluster=cluster(UUID, "gpu", created=ts(1700000000)))))
    proc = run_tarn(["clusters", "create", "--deployment", "deploy-1", "--name", "gpu", "--nodes=-2",
                     "--pod-templates-file", str(templates)], fake_env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == (
        "Creating cluster 'gpu' in deployment 'deploy-1'...\n"
        f"Using pod templates from file: {templates}\n"
        "\nCLUSTER CREATED SUCCESSFULLY\n" + table(
            ["PROPERTY", "VALUE"], ["Cluster ID", UUID], ["Name", "gpu"], ["Deployment ID", "deploy-1"],
            ["Nodes", "0"], ["Pod Templates", "Configured"], ["Created at", "Nov 14, 2023 22:13:20 UTC"])
        + f"\n\nView in dashboard: {LINK}\n")
    [call] = fake.calls
    assert (call.request.deployment_id, call.request.name) == ("deploy-1", "gpu")
    assert call.request.spec.num_nodes == -2 and call.request.spec.cluster_name == "gpu"
    assert call.request.spec.pod_templates.encode() == templates.read_bytes()


def test_create_with_an_empty_templates_file_sends_the_same_as_none(fake, fake_env, tmp_path):
    empty = tmp_path / "empty.yaml"
    empty.write_text("")
    base = ["clusters", "create", "--deployment", "deploy-1", "--name", "c", "--nodes", "2"]
    with_file = run_tarn(base + ["--pod-templates-file", str(empty)], fake_env)
    without = run_tarn(base, fake_env)
    assert "│ Pod Templates ┆ Configured" in with_file.stdout
    assert "Pod Templates" not in without.stdout
    assert fake.calls[0].raw == fake.calls[1].raw


@pytest.mark.parametrize("make,error", [
    (lambda p: p / "missing.yaml", "No such file or directory (os error 2)"),
    (lambda p: p, "Is a directory (os error 21)"),
    (lambda p: (p / "bin").write_bytes(b"\xff\xfe") and p / "bin", "stream did not contain valid UTF-8"),
    (lambda p: (p / "f").write_text("x") and p / "f" / "below", "Not a directory (os error 20)"),
    # Only a regular file is read: a named pipe would block, a device not end.
    (lambda p: os.mkfifo(p / "fifo") or p / "fifo", "Invalid argument (os error 22)"),
    (lambda p: (p / "dev").symlink_to("/dev/null") or p / "dev", "Invalid argument (os error 22)"),
])
def test_create_with_an_unreadable_templates_file(fake, fake_env, tmp_path, make, error):
    path = make(tmp_path)
    proc = run_tarn(["clusters", "create", "--deployment", "deploy-1", "--name", "c", "--nodes", "1",
                     "--pod-templates-file", str(path)], dict(fake_env, CLICOLOR_FORCE="1"))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == (
        "Creating cluster '" + styled("c", CYAN) + "' in deployment '" + styled("deploy-1", CYAN) + "'...\n"
        "Using pod templates from file: " + styled(str(path), YELLOW) + "\n"
        + styled("Error creating cluster: Failed to create cluster client: Failed to read pod templates file: "
                 + error, RED) + "\n")
    assert fake.calls == []


def test_create_failure_and_empty_reply(fake, fake_env):
    args = ["clusters", "create", "--deployment", "deploy-1", "--name", "c", "--nodes", "1"]
    fake.on("CreateCluster", Fail(grpc.StatusCode.INVALID_ARGUMENT, "bad"))
    failed = run_tarn(args, fake_env)
    fake.on("CreateCluster", Reply(cluster_pb2.CreateClusterResponse()))
    empty = run_tarn(args, fake_env)
    assert failed.returncode == 0 and empty.returncode == 0
    assert failed.stdout.splitlines()[-1].startswith(
        'Error creating cluster: Failed to create cluster: status: InvalidArgument, message: "bad"')
    assert empty.stdout.splitlines()[-1].startswith(
        'Error creating cluster: Failed to create cluster: status: Internal, message: "No cluster in create response"')


def test_create_success_title_is_bold_green(fake, fake_env):
    proc = run_tarn(["clusters", "create", "--deployment", "deploy-1", "--name", "c", "--nodes", "1"],
                    dict(fake_env, CLICOLOR_FORCE="1"))
    assert "\n\n" + styled("CLUSTER CREATED SUCCESSFULLY", BOLD_GREEN) + "\n" in proc.stdout


def test_personal_account_links(fake, env):
    write_config(env["HOME"], fake.url, personal=True)
    proc = run_tarn(["clusters", "list", "--deployment", "prod"], env)
    assert proc.stdout.endswith(f"View in dashboard: {FRONTEND}/personal/~/deployments/deploy-1/\n")
    assert not fake.calls[0].request.HasField("organization_id")


def test_unreachable_control_plane_is_a_client_error_line(env):
    write_config(env["HOME"], "http://127.0.0.1:9")  # nothing listens on the discard port
    proc = run_tarn(["clusters", "list", "--deployment", "deploy-1"], env)
    assert proc.returncode == 0, proc.stderr
    progress, error = proc.stdout.splitlines()
    assert error.startswith("Error listing clusters: Failed to create cluster client: ")


def test_lookup_records(fake, fake_env):
    debug = dict(fake_env, TARN_LOG="tarn_sdk::internal::cluster=debug")
    show = ["clusters", "show", "--deployment", "deploy-1", "--cluster"]
    by_name = run_tarn(show + ["demo-cluster"], debug).stderr
    by_id = run_tarn(show + [UUID], debug).stderr
    fake.on("GetCluster", Fail(grpc.StatusCode.INTERNAL, "boom"))
    failed = run_tarn(show + [UUID], debug).stderr
    assert "Looking up cluster ID for name: demo-cluster" in by_name
    assert "Looking up cluster ID" not in by_id
    assert 'Error fetching cluster: Status { code: Internal, message: "boom"' in failed
