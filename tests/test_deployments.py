"""`tarn deployments` and the agent installation text, against the fake control plane."""
import grpc
import pytest

from conftest import run_tarn
from fake_controlplane import (Empty, Fail, Reply, auth_pb2, deployment_pb2, fake,  # noqa: F401
                               fake_env, wire_fields)
from resource_world import (BOLD, BOLD_CYAN, BOLD_GREEN, CYAN, FRONTEND, RED, YELLOW, deployment,
                            styled, table, ts, write_config)


def agent_text(token, deployment_id, org="demo-org"):
    return (
        "\nKUBERNETES AGENT INSTALLATION\n\nPrerequisites:\n"
        " \u2022 Have kubectl installed and have its context configured to point to the Kubernetes"
        " cluster you want to deploy the agent to\n"
        " \u2022 Have Helm installed\n\n"
        "Installation Steps:\n"
        "1. Create a namespace for the Sorvane agent (recommended):\n"
        "   kubectl create namespace sorvane\n\n"
        "2. Create secrets needed by the agent:\n"
        "   kubectl create secret generic sorvane-agent-secrets \\\n"
        f"     --from-literal=OPEN_TELEMETRY_COLLECTOR_AUTH_TOKEN={token} \\\n"
        f"     --from-literal=SORVANE_API_TOKEN={token} \\\n"
        f"     --from-literal=SORVANE_METERING_TOKEN={token} \\\n"
        "     --output=yaml \\\n"
        "     -n sorvane\n\n"
        "3. Install the Sorvane agent:\n"
        "   helm upgrade -i sorvane oci://registry.sorvane.cloud/charts/sorvane"
        f" --set deploymentId={deployment_id} -n sorvane\n\n"
        "4. Verify agent installation status:\n"
        f"   Check the agent connection status at: {FRONTEND}/{org}/~/deployments\n"
        "   After installation, the agent should show 'Connected' status in the dashboard.\n\n")


def created_table(rows):
    return "\nDEPLOYMENT CREATED SUCCESSFULLY\n" + table(["PROPERTY", "VALUE"], *rows) + "\n"


def test_create_prints_the_table_link_and_agent_instructions(fake, fake_env):
    fake.on("CreateDeployment", Reply(deployment_pb2.CreateDeploymentResponse(
        deployment=deployment("deploy-42", "name-from-reply", status=2, created=ts(1700000000)))))
    fake.on("GetAgentAuthToken", Reply(auth_pb2.GetAgentAuthTokenResponse(auth_token="tok-1")))
    proc = run_tarn(["deployments", "create", "--name", "prod"], fake_env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == created_table([
        ["ID", "deploy-42"], ["Name", "prod"], ["Type", "kubernetes"],
        ["Created at", "Nov 14, 2023 22:13:20 UTC"], ["Status", "Offline"],
    ]) + f"\nView in dashboard: {FRONTEND}/demo-org/~/deployments/deploy-42/\n" + agent_text("tok-1", "deploy-42")
    create, token = fake.calls
    assert (create.request.name, create.request.deployment_type, create.request.organization_id) == (
        "prod", 1, "org-1")
    assert token.name == "GetAgentAuthToken" and token.request.deployment_id == "deploy-42"


def test_create_for_the_personal_account_omits_the_organization(fake, env):
    write_config(env["HOME"], fake.url, personal=True)
    fake.on("CreateDeployment", Reply(deployment_pb2.CreateDeploymentResponse(
        deployment=deployment("deploy-42", "prod", status=9))))
    proc = run_tarn(["deployments", "create", "--name", "prod", "--type", "kubernetes"], env)
    assert proc.returncode == 0, proc.stderr
    # No creation time in the reply: no "Created at" row.
    assert proc.stdout.startswith(created_table([
        ["ID", "deploy-42"], ["Name", "prod"], ["Type", "kubernetes"], ["Status", "Unknown"]])
        + f"\nView in dashboard: {FRONTEND}/personal/~/deployments/deploy-42/\n")
    assert proc.stdout.endswith(agent_text("agent-token-1", "deploy-42", org="personal"))
    assert [n for n, _ in wire_fields(fake.calls[0].raw)] == [1, 2]


def test_failed_token_fetch_prints_a_red_line_and_the_placeholder(fake, fake_env):
    fake.on("GetAgentAuthToken", Fail(grpc.StatusCode.PERMISSION_DENIED, "not yours"))
    proc = run_tarn(["deployments", "create", "--name", "prod"], dict(fake_env, CLICOLOR_FORCE="1"))
    assert proc.returncode == 0, proc.stderr
    link = styled("View in dashboard:", BOLD) + f" {FRONTEND}/demo-org/~/deployments/deploy-1/\n"
    assert proc.stdout.startswith("\n" + styled("DEPLOYMENT CREATED SUCCESSFULLY", BOLD_GREEN) + "\n")
    after = proc.stdout.split(link, 1)[1]
    error, rest = after.split("\n", 1)
    assert error.startswith(RED + 'Error fetching agent token: Failed to get agent token: '
                            'status: PermissionDenied, message: "not yours"')
    assert error.endswith("\x1b[0m")
    assert rest.count("FAILED_TO_FETCH_TOKEN \\\n") == 3
    assert "\n" + styled("KUBERNETES AGENT INSTALLATION", BOLD_CYAN) + "\n" in rest
    assert styled("Prerequisites:", BOLD) in rest
    assert styled("3. Install the Sorvane agent:", YELLOW) in rest


def test_failed_token_fetch_plain(fake, fake_env):
    fake.on("GetAgentAuthToken", Fail(grpc.StatusCode.NOT_FOUND, "x"))
    proc = run_tarn(["deployments", "create", "--name", "prod"], fake_env)
    assert proc.returncode == 0
    assert proc.stdout.endswith(
        f"/deploy-1/\nError fetching agent token: Deployment not found: deploy-1\n"
        + agent_text("FAILED_TO_FETCH_TOKEN", "deploy-1"))


@pytest.mark.parametrize("behaviour,message", [
    (Fail(grpc.StatusCode.ALREADY_EXISTS, "dup"),
     'Failed to create deployment: status: AlreadyExists, message: "dup", details: [], metadata: '),
    (Reply(deployment_pb2.CreateDeploymentResponse()),
     'Failed to create deployment: status: Internal, message: "No deployment in create response"'),
])
def test_create_failures_are_the_commands_error(fake, fake_env, behaviour, message):
    fake.on("CreateDeployment", behaviour)
    proc = run_tarn(["deployments", "create", "--name", "prod"], fake_env)
    assert proc.returncode == 1 and proc.stdout == ""
    assert proc.stderr.strip().splitlines()[-1].startswith("RuntimeError: " + message)


def test_list(fake, fake_env):
    fake.on("ListDeployments", Reply(deployment_pb2.ListDeploymentsResponse(deployments=[
        deployment("deploy-1", "prod", created=ts(1700000000)),
        deployment("deploy-2", "edge", type_=7, status=-1),
        deployment("deploy-3", "laptop", type_=2, status=0, created=ts(-1)),
    ])))
    proc = run_tarn(["deployments", "list"], fake_env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "Listing deployments...\n\nDEPLOYMENTS\n" + table(
        ["ID", "NAME", "TYPE", "CREATED AT", "STATUS"],
        ["deploy-1", "prod", "Kubernetes", "Nov 14, 2023 22:13:20 UTC", "Online"],
        ["deploy-2", "edge", "Unknown", "N/A", "Unknown"],
        ["deploy-3", "laptop", "Local", "Dec 31, 1969 23:59:59 UTC", "Unspecified"],
    ) + f"\n\nView all deployments in dashboard: {FRONTEND}/demo-org/~/deployments\n"
    assert fake.calls[0].request.organization_id == "org-1"


def test_list_empty_for_the_personal_account(fake, env):
    write_config(env["HOME"], fake.url, personal=True)
    fake.on("ListDeployments", Reply(deployment_pb2.ListDeploymentsResponse()))
    proc = run_tarn(["deployments", "list"], env)
    assert proc.stdout == ("Listing deployments...\nNo deployments found.\n"
                           f"\nView all deployments in dashboard: {FRONTEND}/personal/~/deployments\n")
    [call] = fake.calls
    assert not call.request.HasField("organization_id")


def test_list_failure_is_the_commands_error(fake, fake_env):
    fake.on("ListDeployments", Fail(grpc.StatusCode.UNAVAILABLE, "down"))
    proc = run_tarn(["deployments", "list"], fake_env)
    assert proc.returncode == 1
    assert proc.stdout == "Listing deployments...\n"
    assert proc.stderr.strip().splitlines()[-1].startswith(
        'RuntimeError: Failed to list deployments: status: Unavailable, message: "down"')


@pytest.mark.parametrize("args,calls", [
    (["--id", "anything"], [("DeleteDeployment", "anything")]),
    (["--name", "deploy-"], [("DeleteDeployment", "deploy-")]),
    (["--name", "Deploy-1"], [("GetDeploymentByName", "Deploy-1"), ("DeleteDeployment", "deploy-1")]),
])
def test_delete_resolves_only_names(fake, fake_env, args, calls):
    proc = run_tarn(["deployments", "delete", *args], fake_env)
    assert proc.returncode == 0, proc.stderr
    kind = "ID" if args[0] == "--id" else "name"
    assert proc.stdout == f"Deleting deployment with {kind}: {args[1]}...\nDeployment deleted successfully!\n"
    seen = [(c.name, c.request.name if c.name == "GetDeploymentByName" else c.request.deployment_id)
            for c in fake.calls]
    assert seen == calls
    if calls[0][0] == "GetDeploymentByName":
        assert fake.calls[0].request.organization_id == "org-1"


def test_delete_styles(fake, fake_env):
    proc = run_tarn(["deployments", "delete", "--id", "deploy-1"], dict(fake_env, CLICOLOR_FORCE="1"))
    assert proc.stdout == ("Deleting deployment with ID: " + styled("deploy-1", CYAN) + "...\n"
                           + styled("Deployment deleted successfully!", BOLD_GREEN) + "\n")


@pytest.mark.parametrize("behaviours,line", [
    ({"GetDeploymentByName": Fail(grpc.StatusCode.NOT_FOUND, "")},
     "Error: Deployment not found: No deployment found with name 'prod'"),
    ({"GetDeploymentByName": Reply(deployment_pb2.GetDeploymentResponse())},
     "Error: Deployment not found: No deployment found with name 'prod'"),
    ({"GetDeploymentByName": Fail(grpc.StatusCode.INTERNAL, "boom")},
     'Error: Failed to get deployment: status: Internal, message: "boom"'),
    ({"DeleteDeployment": Fail(grpc.StatusCode.NOT_FOUND, "gone")},
     'Error deleting deployment: Failed to delete deployment: status: NotFound, message: "gone"'),
])
def test_delete_failures_print_an_error_line(fake, fake_env, behaviours, line):
    for name, behaviour in behaviours.items():
        fake.on(name, behaviour)
    proc = run_tarn(["deployments", "delete", "--name", "prod"], fake_env)
    assert proc.returncode == 0, proc.stderr
    first, error = proc.stdout.splitlines()
    assert first == "Deleting deployment with name: prod..."
    assert error.startswith(line)


def test_show_with_the_default_deployment_looks_it_up_by_name(fake, env):
    write_config(env["HOME"], fake.url, default_deployment=("prod", "deploy-stored"))
    fake.on("GetDeployment", Reply(deployment_pb2.GetDeploymentResponse(
        deployment=deployment("deploy-1", "prod", created=ts(1700000000)))))
    proc = run_tarn(["deployments", "show"], env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == (
        "Using default deployment from config: prod\n"
        "Showing details for deployment with name: prod...\n"
        "\nDEPLOYMENT DETAILS\n" + table(
            ["PROPERTY", "VALUE"], ["ID", "deploy-1"], ["Name", "prod"], ["Type", "Kubernetes"],
            ["Created at", "Nov 14, 2023 22:13:20 UTC"], ["Status", "Online"])
        + f"\n\nView in dashboard: {FRONTEND}/demo-org/~/deployments/deploy-1/\n")
    assert [(c.name) for c in fake.calls] == ["GetDeploymentByName", "GetDeployment"]
    assert fake.calls[1].request.deployment_id == "deploy-1"


def test_show_without_name_or_default(fake, fake_env):
    proc = run_tarn(["deployments", "show"], dict(fake_env, CLICOLOR_FORCE="1"))
    assert proc.returncode == 0
    assert proc.stdout == (
        styled("Error: No deployment name provided and no default deployment configured", RED) + "\n"
        "Hint: Provide a deployment name with --name or set a default with 'tarn init'\n")
    assert fake.calls == []


@pytest.mark.parametrize("behaviour,line", [
    (Fail(grpc.StatusCode.NOT_FOUND, "no"), "Deployment not found"),
    (Reply(deployment_pb2.GetDeploymentResponse()), "Deployment not found"),
    (Fail(grpc.StatusCode.PERMISSION_DENIED, "no"),
     'Error retrieving deployment: Failed to get deployment: status: PermissionDenied, message: "no"'),
])
def test_show_failures_print_an_error_line(fake, fake_env, behaviour, line):
    fake.on("GetDeployment", behaviour)
    proc = run_tarn(["deployments", "show", "--name", "deploy-9"], fake_env)
    assert proc.returncode == 0, proc.stderr
    progress, error = proc.stdout.splitlines()
    assert progress == "Showing details for deployment with name: deploy-9..."
    assert error == line or (line != "Deployment not found" and error.startswith(line))
    assert [c.name for c in fake.calls] == ["GetDeployment"]


def test_debug_records(fake, fake_env):
    proc = run_tarn(["deployments", "create", "--name", "prod"],
                    dict(fake_env, TARN_LOG="tarn_sdk::internal::deployment=debug"))
    assert proc.returncode == 0
    records = [line.split("tarn_sdk::internal::deployment", 1)[1] for line in proc.stderr.splitlines()
               if "tarn_sdk::internal::deployment" in line]
    assert [r.lstrip(" :]") for r in records] == [
        "Deployment created successfully!", "Deployment ID: deploy-1", "Name: demo-deployment",
        "Type: 1", "Created At: Nov 14, 2023 22:13:20 UTC", "Status: Online"]
