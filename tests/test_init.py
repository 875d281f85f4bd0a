"""`tarn init` and `tarn init-dev` on a pseudo-terminal against the fake control
plane: the prompts as drawn (read back through a terminal emulator), the
configuration file after each step, and the ways out (Ctrl-C, signals, no
terminal, a failed login)."""
import io
import signal
import subprocess
import termios
from pathlib import Path

import grpc
import pexpect
import pyte
import pytest
from wcwidth import wcwidth

from conftest import TARN, default_sigint, run_python, run_tarn
from fake_controlplane import (Fail, Reply, Stall, cluster_pb2, deployment_pb2, fake,  # noqa: F401
                               space_pb2, user_pb2, write_home)
from fake_store import wait_for
from resource_world import cluster, deployment, space

UP, DOWN, ENTER, CTRL_C = "\x1b[A", "\x1b[B", "\r", "\x03"
WARN = "\u26a0\ufe0f"
PRODUCTION_FRONTEND = "https://app.sorvane.cloud"
DEV_CONFIRM = ("Use default local endpoints (controlplane: localhost:50051, "
               "frontend: localhost:3000)? [y/n] ")


class WrappingScreen(pyte.Screen):
    """pyte's screen, wrapping as terminals do a wide character that does not
    fit in the last column: whole, onto the next row, the column left blank."""

    def draw(self, data):
        for char in data:
            if (wcwidth(char) == 2 and self.cursor.x == self.columns - 1
                    and pyte.modes.DECAWM in self.mode):
                super().draw(" ")
            super().draw(char)


class Tty:
    """`tarn ARGS` on a pseudo-terminal of `rows` x `cols`, its output kept
    whole and replayed into a terminal emulator on demand."""

    def __init__(self, args, env, rows=24, cols=80):
        self.log = io.StringIO()
        # A user's terminal: Ctrl-C interrupts, whatever the suite started with.
        self.child = pexpect.spawn(str(TARN), args, env=env, dimensions=(rows, cols),
                                   encoding="utf-8", codec_errors="replace", timeout=20,
                                   preexec_fn=default_sigint)
        self.child.logfile_read = self.log
        self.screen = WrappingScreen(cols, rows)
        self.stream = pyte.Stream(self.screen)
        self.fed = 0

    def wait(self, text):
        self.child.expect_exact(text)

    def send(self, keys):
        self.child.send(keys)

    def lines(self):
        """The screen's lines, trailing blanks cut, empty lines at the bottom dropped."""
        text = self.log.getvalue()
        self.stream.feed(text[self.fed:])
        self.fed = len(text)
        lines = [line.rstrip() for line in self.screen.display]
        while lines and not lines[-1]:
            lines.pop()
        return lines

    def output(self):
        """Everything written so far, line breaks as the program wrote them."""
        return self.log.getvalue().replace("\r\n", "\n")

    def end(self):
        self.child.expect(pexpect.EOF)
        mode = termios.tcgetattr(self.child.child_fd)
        self.child.close()
        return mode

    def name_a_new_space(self, keys):
        """From the organization list on: the first organization and
        deployment, then `keys` typed into the new space's name."""
        self.wait("  Personal Account")
        self.send(ENTER)
        self.wait("Choose your default deployment:")
        self.send(DOWN + ENTER)
        self.wait("Enter a name for your new space: ")
        self.send(keys)

    def answer_lists(self):
        """Picks the first item of every list until the command ends."""
        kinds = ("organization", "deployment", "space", "cluster")
        # A list while waiting: its prompt line ends there (the answer's line goes on).
        choices = [f"Choose your default {kind}:\r\n" for kind in kinds] + [pexpect.EOF]
        while True:
            i = self.child.expect_exact(choices)
            if i == 4:
                return
            self.send(ENTER if i == 0 else DOWN + ENTER)
            # Past the redraws, which show the waiting list again.
            self.wait(f"Choose your default {kinds[i]}: ")


def assert_cooked(mode):
    """The terminal is back in its ordinary line mode."""
    lflag = mode[3]
    assert lflag & termios.ICANON and lflag & termios.ECHO and lflag & termios.ISIG


@pytest.fixture
def home(env, fake):
    """A cached token and no configuration; `init` points at the fake."""
    write_home(env["HOME"], fake.url)
    config_file(env).unlink()
    env["TARN_INIT_CONTROLPLANE_URL"] = fake.url
    return env


def config_file(env):
    return Path(env["HOME"]) / ".tarn" / "config.yaml"


def config_text(url, frontend=PRODUCTION_FRONTEND, org=("Demo Org", "org-1", "demo-org"),
                deployment=None, cluster=None, space=None):
    def pair(key, value):
        return f"{key}: null\n" if value is None else f"{key}:\n  name: {value[0]}\n  id: {value[1]}\n"

    name, org_id, slug = org
    return (f"service:\n  controlplane_url: {url}\n  frontend_url: {frontend}\n"
            f"default_organization:\n  name: {name}\n  id: {org_id or 'null'}\n"
            f"  slug: {slug or 'null'}\n"
            + pair("default_deployment", deployment) + pair("default_cluster", cluster)
            + pair("default_space", space))


def display(url, frontend=PRODUCTION_FRONTEND, org="Demo Org", space="None", deployment="None",
            cluster="None"):
    return (f"Service Configuration:\n  Frontend URL: {frontend}\n  Controlplane URL: {url}\n\n"
            f"Default Organization: {org}\nDefault Space: {space}\n"
            f"Default Deployment: {deployment}\nDefault Cluster: {cluster}\n")


def test_init_from_nothing_walks_through_the_four_lists(fake, home):
    fake.on("ListDeployments", Reply(deployment_pb2.ListDeploymentsResponse(deployments=[
        deployment("deploy-1", "first-k8s"),
        deployment("deploy-2", "laptop", type_=2),
        deployment("deploy-3", "second-k8s"),
    ])))
    tty = Tty(["init"], home)
    tty.wait("  Personal Account")
    assert tty.lines()[-3:] == ["Choose your default organization:", "> Demo Org",
                                "  Personal Account"]
    assert not config_file(home).exists()
    tty.send(ENTER)

    tty.wait("  second-k8s")
    # Only Kubernetes deployments, nothing marked; the organization line replaced its list.
    assert tty.lines()[-4:] == ["Choose your default organization: Demo Org",
                                "Choose your default deployment:", "  first-k8s", "  second-k8s"]
    assert config_file(home).read_text() == config_text(fake.url)
    tty.send(ENTER)  # nothing marked: nothing happens
    tty.send(UP + ENTER)  # up from no mark goes to the last item
    tty.wait("Choose your default space:")
    tty.send(DOWN + ENTER)
    tty.wait("Choose your default cluster:")
    assert config_file(home).read_text() == config_text(
        fake.url, deployment=("second-k8s", "deploy-3"), space=("demo-space", "space-1"))
    tty.send(DOWN + ENTER)
    mode = tty.end()

    assert tty.child.exitstatus == 0, tty.output()
    assert_cooked(mode)
    final = display(fake.url, space="demo-space (space-1)", deployment="second-k8s (deploy-3)",
                    cluster="demo-cluster (00000000-0000-0000-0000-000000000001)")
    assert tty.output().endswith("Configuration:\n" + final + "\n")
    assert tty.lines()[:4] == ["Choose your default organization: Demo Org",
                               "Choose your default deployment: second-k8s",
                               "Choose your default space: demo-space",
                               "Choose your default cluster: demo-cluster"]
    assert [c.name for c in fake.calls] == ["ListOrganizations", "ListDeployments", "ListSpaces",
                                            "ListClusters"]
    assert fake.calls[1].request.organization_id == "org-1"
    assert fake.calls[3].request.deployment_id == "deploy-3"


def test_answering_no_leaves_the_existing_file_untouched(fake, home):
    config_file(home).write_text(config_text(fake.url, deployment=("d", "deploy-1")))
    before = config_file(home).stat()
    tty = Tty(["init"], home)
    tty.wait("Would you like to override it? [y/n] ")
    tty.send("x\rn")  # only y or n answers
    mode = tty.end()
    assert tty.child.exitstatus == 0
    assert_cooked(mode)
    out = tty.output()
    assert out.startswith("Existing config detected\n")
    assert tty.lines()[1] == "Would you like to override it? no"
    assert out.endswith("Configuration:\n" + display(fake.url, deployment="d (deploy-1)") + "\n")
    after = config_file(home).stat()
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
    assert fake.calls == []


def test_every_kept_value_is_offered_in_turn(fake, home):
    text = config_text(fake.url, deployment=("demo-deployment", "deploy-1"),
                       cluster=("gpu", "c-1"), space=("lab", "space-9"))
    config_file(home).write_text(text)
    tty = Tty(["init"], home)
    for prompt in ["Would you like to override it?",
                   "Found existing default organization name (Demo Org), would you like to use it?",
                   "Found existing default deployment name (demo-deployment), would you like to use it?",
                   "Found existing default space name (lab), would you like to use it?",
                   "Found existing default cluster name (gpu), would you like to use it?"]:
        tty.wait(prompt + " [y/n] ")
        tty.send("Y")
    tty.end()
    assert tty.child.exitstatus == 0, tty.output()
    assert config_file(home).read_text() == text
    assert fake.calls == []  # nothing listed when everything is kept


def test_a_changed_organization_stops_offering_the_rest(fake, home):
    fake.on("ListOrganizations", Reply(user_pb2.ListOrganizationsResponse(organizations=[
        user_pb2.Organization(id="org-1", name="Demo Org", slug="demo-org"),
        user_pb2.Organization(id="org-2", name="Other Org", slug=""),
    ])))
    config_file(home).write_text(config_text(fake.url, deployment=("demo-deployment", "deploy-1"),
                                             cluster=("gpu", "c-1"), space=("lab", "space-9")))
    home["TARN_LOG"] = "tarn_sdk::internal::config=info"
    tty = Tty(["init"], home)
    tty.wait("override it? [y/n] ")
    tty.send("y")
    tty.wait("would you like to use it? [y/n] ")
    tty.send("n")
    tty.wait("  Personal Account")
    tty.send(DOWN + ENTER)
    tty.answer_lists()
    tty.child.close()
    out = tty.output()
    assert tty.child.exitstatus == 0, out
    assert "Found existing default deployment" not in out
    assert "Found existing default space" not in out
    assert "Organization changed, clearing deployment, cluster, and space selections" in out
    assert "Default Organization: Other Org\n" in out
    # The organization id and slug are kept even when empty.
    assert "  id: org-2\n  slug: ''\n" in config_file(home).read_text()


LISTING_CASES = {
    "deployments fail": (
        {"ListDeployments": Fail(grpc.StatusCode.UNAVAILABLE, "down")},
        "\n  Unable to retrieve deployments from your account.\n"),
    "no deployments": (
        {"ListDeployments": Reply(deployment_pb2.ListDeploymentsResponse())},
        "\nNo deployments found in your account.\n"
        "To get started, you'll need to create a deployment first:\n"
        "  tarn deployments create --name <deployment-name>\n"
        "\nSkipping deployment and cluster configuration for now.\n"
        "You can run 'tarn init' again after creating a deployment.\n\n"),
    "no kubernetes deployments": (
        {"ListDeployments": Reply(deployment_pb2.ListDeploymentsResponse(
            deployments=[deployment("deploy-2", "laptop", type_=2)]))},
        "\nNo deployments found in your account.\n"
        "To get started, you'll need to create a deployment:\n"
        "  tarn deployments create --name <deployment-name>\n"
        "\nSkipping deployment and cluster configuration for now.\n"
        "You can run 'tarn init' again after creating a deployment and cluster.\n\n"),
    "spaces fail": (
        {"ListSpaces": Fail(grpc.StatusCode.INTERNAL, "boom")},
        f"\n{WARN}  Unable to retrieve spaces for your organization.\n"
        "Please check your connection and try again.\n"
        "If the problem persists, you may need to create a space:\n"
        "  tarn spaces create --name <space-name>\n\n"),
    "clusters fail": (
        {"ListClusters": Fail(grpc.StatusCode.INTERNAL, "boom")},
        f"\n{WARN}  Unable to retrieve clusters for deployment 'demo-deployment'.\n"
        "Please check your connection and try again.\n"
        "If the problem persists, you may need to create a cluster:\n"
        "  tarn clusters create --deployment demo-deployment --name <cluster-name> "
        "--nodes <node-count>\n\n"),
    "no clusters": (
        {"ListClusters": Reply(cluster_pb2.ListClustersResponse())},
        "\nNo clusters found in deployment 'demo-deployment'.\n"
        "To run jobs, you'll need to create a cluster first:\n"
        "  tarn clusters create --name <cluster-name> --nodes <node-count>\n"
        "\nSkipping cluster configuration for now.\n"
        "You can run 'tarn init' again after creating a cluster.\n\n"),
}


@pytest.mark.parametrize("case", LISTING_CASES)
def test_nothing_to_pick_is_explained_and_the_setup_goes_on(fake, home, case):
    script, text = LISTING_CASES[case]
    for method, behaviour in script.items():
        fake.on(method, behaviour)
    home["TARN_LOG"] = "tarn_sdk::internal::config=error"
    tty = Tty(["init"], home, cols=200)
    tty.answer_lists()
    tty.child.close()
    out = tty.output()
    assert tty.child.exitstatus == 0, out
    assert text in out
    saved = config_file(home).read_text()
    if "deployment" in case:
        assert "default_deployment: null\ndefault_cluster: null\n" in saved
        assert not fake.calls_to("ListClusters")  # no deployment, no cluster listing
    elif "spaces" in case:
        assert saved.endswith("default_space: null\n")
        assert "Failed to list spaces: Failed to list spaces: status: Internal" in out
    else:
        assert "default_cluster: null\n" in saved


def test_an_organization_without_spaces_gets_one(fake, home):
    fake.on("ListSpaces", Reply(space_pb2.ListSpacesResponse()))
    fake.on("CreateSpace", Reply(space_pb2.CreateSpaceResponse(space=space("space-7", "my-space"))))
    tty = Tty(["init"], home)
    tty.name_a_new_space(ENTER + "my spac\x7fce" + ENTER)  # an empty name is not taken
    tty.answer_lists()
    tty.child.close()
    out = tty.output()
    assert tty.child.exitstatus == 0, out
    assert ("\nNo spaces found in your organization.\n"
            "To run jobs, you'll need to create a space first.\n") in out
    assert "Creating space 'my space'...\nSpace 'my-space' created successfully.\n" in out
    assert "Enter a name for your new space: my space" in tty.lines()
    assert fake.calls_to("CreateSpace")[0].request.name == "my space"
    assert "default_space:\n  name: my-space\n  id: space-7\n" in config_file(home).read_text()


def test_a_failed_space_creation_skips_the_space(fake, home):
    fake.on("ListSpaces", Reply(space_pb2.ListSpacesResponse()))
    fake.on("CreateSpace", Fail(grpc.StatusCode.ALREADY_EXISTS, "taken"))
    tty = Tty(["init"], home)
    tty.name_a_new_space("x" + ENTER)
    tty.answer_lists()
    tty.child.close()
    assert tty.child.exitstatus == 0
    out = tty.output()
    assert "Creating space 'x'...\n" in out
    assert "ERROR tarn_sdk::internal::config] Failed to create space: Failed to create space: " \
           "status: AlreadyExists" in out
    assert ("\nFailed to create space. Skipping space configuration for now.\n"
            "You can run 'tarn init' again after creating a space.\n\n") in out
    assert config_file(home).read_text().endswith("default_space: null\n")


def test_the_personal_account_has_no_space(fake, home):
    fake.on("ListOrganizations", Reply(user_pb2.ListOrganizationsResponse()))
    tty = Tty(["init"], home)
    tty.wait("> Personal Account")
    tty.send(ENTER)
    tty.answer_lists()
    tty.child.close()
    out = tty.output()
    assert tty.child.exitstatus == 0, out
    assert f"\n{WARN}  Unable to retrieve spaces for your organization.\n" in out
    assert not fake.calls_to("ListSpaces")
    assert not fake.calls_to("ListDeployments")[0].request.HasField("organization_id")
    saved = config_file(home).read_text()
    assert "default_organization:\n  name: Personal Account\n  id: null\n  slug: null\n" in saved
    assert "Default Organization: Personal Account\n" in out


def test_init_dev_with_typed_urls_asks_for_the_space_first(fake, home):
    tty = Tty(["init-dev"], home)
    tty.wait(DEV_CONFIRM)
    tty.send("n")
    tty.wait("Enter controlplane URL [http://localhost:50051]: ")
    tty.send(fake.url + ENTER)
    tty.wait("Enter frontend URL [http://localhost:3000]: ")
    tty.send(ENTER)
    tty.wait("  Personal Account")
    tty.send(ENTER)
    i = tty.child.expect_exact(["Choose your default space:", "Choose your default deployment:"])
    assert i == 0
    tty.send(DOWN + ENTER)
    tty.wait("Choose your default space: ")
    tty.answer_lists()
    tty.child.close()
    out = tty.output()
    assert tty.child.exitstatus == 0, out
    assert out.startswith("Configuring development environment...\n")
    assert "Enter frontend URL: http://localhost:3000" in tty.lines()
    assert out.endswith("Development configuration:\n" + display(
        fake.url, frontend="http://localhost:3000", space="demo-space (space-1)",
        deployment="demo-deployment (deploy-1)",
        cluster="demo-cluster (00000000-0000-0000-0000-000000000001)") + "\n")


def test_init_dev_yes_takes_the_local_endpoints(fake, home):
    # Everything is kept, so nothing needs the local control plane.
    dev_url = "http://localhost:50051"
    config_file(home).write_text(config_text(dev_url, frontend="http://localhost:3000",
                                             deployment=("d", "deploy-1"), cluster=("c", "c-1"),
                                             space=("s", "space-1")))
    tty = Tty(["init-dev"], home, cols=120)
    tty.wait("override it? [y/n] ")
    tty.send("y")
    tty.wait(DEV_CONFIRM)
    tty.send("y")
    for _ in range(4):
        tty.wait("would you like to use it? [y/n] ")
        tty.send("y")
    tty.end()
    assert tty.child.exitstatus == 0, tty.output()
    assert "Use default local endpoints (controlplane: localhost:50051, frontend: localhost:3000)? yes" \
        in tty.lines()
    assert tty.output().endswith("Development configuration:\n" + display(
        dev_url, frontend="http://localhost:3000", space="s (space-1)", deployment="d (deploy-1)",
        cluster="c (c-1)") + "\n")
    assert fake.calls == []


def test_init_over_a_development_configuration_starts_over(fake, home):
    config_file(home).write_text(config_text("http://localhost:50051", frontend="http://localhost:3000",
                                             deployment=("d", "deploy-1"), cluster=("c", "c-1")))
    home["TARN_LOG"] = "tarn_sdk::internal::config=info"
    tty = Tty(["init"], home)
    tty.wait("override it? [y/n] ")
    tty.send("y")
    i = tty.child.expect_exact(["would you like to use it?", "Choose your default organization:"])
    assert i == 1  # no keep question after the URL change
    # The first snapshot: the new endpoints with the old choices.
    assert config_file(home).read_text() == config_text(
        fake.url, deployment=("d", "deploy-1"), cluster=("c", "c-1"))
    tty.send(ENTER)
    tty.answer_lists()
    tty.child.close()
    out = tty.output()
    assert tty.child.exitstatus == 0, out
    assert "Controlplane URL changed, clearing organization, deployment, and cluster selections" in out
    assert "Default Deployment: demo-deployment (deploy-1)\n" in out


def test_a_failed_login_writes_nothing(fake, home):
    (Path(home["HOME"]) / ".tarn" / "auth_token.json").unlink()
    home["TARN_LOGIN_TIMEOUT_SECS"] = "1"
    proc = run_tarn(["init"], home)
    assert proc.returncode == 1
    assert "Existing config detected" not in proc.stdout
    assert not config_file(home).exists()
    assert fake.calls == []


def test_without_a_terminal_the_prompt_fails_and_nothing_changes(fake, home):
    text = config_text(fake.url)
    config_file(home).write_text(text)
    proc = run_tarn(["init"], home)
    assert proc.returncode == 1
    assert proc.stdout == "Existing config detected\n"
    assert proc.stderr.strip().splitlines()[-1] == "RuntimeError: IO error: not a terminal"
    assert config_file(home).read_text() == text

    # From nothing, the organization list is reached after its listing call.
    config_file(home).unlink()
    proc = run_tarn(["init"], home)
    assert proc.returncode == 1
    assert proc.stderr.strip().splitlines()[-1] == "RuntimeError: Interactive input error"
    assert [c.name for c in fake.calls] == ["ListOrganizations"]
    assert not config_file(home).exists()

    # An unreadable file is reported, and the setup starts from nothing.
    config_file(home).write_text("service: [")
    proc = run_tarn(["init"], home)
    assert proc.stdout == "Could not retrieve config (Config parsing error)\n"
    assert proc.stderr.strip().splitlines()[-1] == "RuntimeError: Interactive input error"
    assert config_file(home).read_text() == "service: ["


@pytest.mark.parametrize("how", ["key", "signal"])
def test_ctrl_c_at_a_prompt_ends_like_any_python_program(fake, home, how):
    tty = Tty(["init"], home)
    tty.wait("  Personal Account")
    tty.send(ENTER)
    tty.wait("Choose your default deployment:")
    if how == "key":
        tty.send(CTRL_C)
    else:
        tty.child.kill(signal.SIGINT)
    mode = tty.end()
    assert tty.child.signalstatus == signal.SIGINT or tty.child.exitstatus == 130
    assert "KeyboardInterrupt" in tty.output()
    assert_cooked(mode)
    assert config_file(home).read_text() == config_text(fake.url)  # the organization's snapshot


def test_a_terminating_signal_restores_the_terminal(fake, home):
    tty = Tty(["init"], home)
    tty.wait("  Personal Account")
    tty.child.kill(signal.SIGTERM)
    mode = tty.end()
    assert tty.child.signalstatus == signal.SIGTERM
    assert_cooked(mode)
    assert "\x1b[?25h" in tty.log.getvalue()  # the cursor is shown again


def test_a_long_list_scrolls_and_odd_names_keep_the_redraw_intact(fake, home):
    names = [f"org {i:02}" for i in range(30)]
    names[1] = "\u65e5\u672c\u306e\u7d44\u7e54 " * 8  # wide, and wider than the terminal
    names[2] = "evil\x1b[2J\x1b[Hname"
    fake.on("ListOrganizations", Reply(user_pb2.ListOrganizationsResponse(organizations=[
        user_pb2.Organization(id=f"org-{i}", name=n, slug=f"s{i}") for i, n in enumerate(names)])))
    tty = Tty(["init"], home, rows=8, cols=40)
    tty.wait("org 05")
    screen = tty.lines()
    assert screen[0] == "Choose your default organization:"
    assert screen[1] == "> org 00"
    assert screen[2].startswith("  \u65e5\u672c") and len(screen) == 7  # one line each, cut to fit
    assert screen[3] == "  evil\ufffd[2J\ufffd[Hname"
    # A taller terminal shows more of the list at once.
    tty.child.setwinsize(12, 40)
    tty.screen.resize(12, 40)
    tty.wait("org 09")
    assert len(tty.lines()) == 11
    tty.send(UP)  # wraps to the last item, scrolling the list
    tty.wait("> Personal Account")
    screen = tty.lines()
    assert screen[0] == "Choose your default organization:"
    assert screen[1:] == [f"  org {i}" for i in range(21, 30)] + ["> Personal Account"]
    tty.send(DOWN * 3 + ENTER)  # around again to "evil..."
    tty.wait("Choose your default deployment:")
    screen = tty.lines()
    assert screen[0] + screen[1] == "Choose your default organization: evil\ufffd[2J\ufffd[Hname"
    assert screen[2] == "Choose your default deployment:"
    tty.child.kill(signal.SIGTERM)
    tty.end()
    assert "  id: org-2\n" in config_file(home).read_text()


def test_an_unreachable_user_service_ends_the_setup(fake, home):
    fake.on("ListOrganizations", Fail(grpc.StatusCode.UNAVAILABLE, "down"))
    proc = run_tarn(["init"], home)
    assert proc.returncode == 1
    assert proc.stderr.strip().splitlines()[-1] == "RuntimeError: Failed to get organizations"
    assert not config_file(home).exists()

    # A typed control-plane URL is taken as it is; the first snapshot keeps it.
    config_file(home).write_text(config_text(fake.url))
    tty = Tty(["init-dev"], home)
    tty.wait("override it? [y/n] ")
    tty.send("y")
    tty.wait("[y/n] ")
    tty.send("n")
    tty.wait("Enter controlplane URL [http://localhost:50051]: ")
    tty.send("not a url" + ENTER)
    tty.wait("Enter frontend URL [http://localhost:3000]: ")
    tty.send(ENTER)
    tty.end()
    assert tty.child.exitstatus == 1
    assert "RuntimeError: Failed to get user service client" in tty.output()
    assert config_file(home).read_text() == config_text("not a url", frontend="http://localhost:3000")


CLUSTER_ID = "00000000-0000-0000-0000-000000000001"
# The call that stalls, the keep question answered no to reach it, and how
# many saves came before it.
STALLED_CALLS = {
    "ListOrganizations": ("organization", 1),
    "ListDeployments": ("deployment", 2),
    "ListSpaces": ("space", 2),
    "CreateSpace": ("space", 2),
    "ListClusters": ("cluster", 3),
}


@pytest.mark.parametrize("method", STALLED_CALLS)
def test_ctrl_c_during_a_call_ends_the_setup_as_at_a_prompt(fake, home, method):
    declined, saves = STALLED_CALLS[method]
    text = config_text(fake.url, deployment=("demo-deployment", "deploy-1"),
                       cluster=("demo-cluster", CLUSTER_ID), space=("lab", "space-9"))
    config_file(home).write_text(text)
    fake.on(method, Stall())
    if method == "CreateSpace":
        fake.on("ListSpaces", Reply(space_pb2.ListSpacesResponse()))
    home["TARN_LOG"] = "tarn_sdk::internal::config=info"
    tty = Tty(["init"], home)
    tty.wait("override it? [y/n] ")
    tty.send("y")
    for kind in ("organization", "deployment", "space", "cluster"):
        tty.wait(f"Found existing default {kind} name")
        tty.wait("[y/n] ")
        tty.send("n" if kind == declined else "y")
        if kind == declined:
            break
    if method == "CreateSpace":
        tty.wait("Enter a name for your new space: ")
        tty.send("new" + ENTER)
    assert wait_for(lambda: fake.calls_to(method), timeout=20), tty.output()
    tty.send(CTRL_C)
    mode = tty.end()

    out = tty.output()
    assert tty.child.signalstatus == signal.SIGINT or tty.child.exitstatus == 130, out
    assert out.rstrip().endswith("KeyboardInterrupt")
    assert_cooked(mode)
    # Not taken as a failed call: nothing explained, logged, asked or saved after it.
    kinds = ["organization", "deployment", "space", "cluster"]
    assert [k for k in kinds if f"Found existing default {k} name" in out] == \
        kinds[:kinds.index(declined) + 1]
    for later in ("ERROR", "Unable to retrieve", "Configuration:\n"):
        assert later not in out
    assert out.count("Configuration file updated at: ") == saves
    assert config_file(home).read_text() == text  # the kept space too


EVIL = "ev\x1b]0;TITLE\x07\x1b[2J\x1b[31mil"
CLEAN = "ev\ufffd]0;TITLE\ufffd\ufffd[2J\ufffd[31mil"


def test_names_from_the_control_plane_cannot_drive_the_terminal(fake, home):
    fake.on("ListOrganizations", Reply(user_pb2.ListOrganizationsResponse(
        organizations=[user_pb2.Organization(id="org-1", name=EVIL, slug="evil")])))
    fake.on("ListDeployments", Reply(deployment_pb2.ListDeploymentsResponse(
        deployments=[deployment("deploy-1", EVIL)])))
    fake.on("ListSpaces", Reply(space_pb2.ListSpacesResponse()))
    fake.on("CreateSpace", Reply(space_pb2.CreateSpaceResponse(space=space("space-1", EVIL))))
    fake.on("ListClusters", Reply(cluster_pb2.ListClustersResponse(
        clusters=[cluster(CLUSTER_ID, EVIL)])))
    tty = Tty(["init"], home, cols=120)
    tty.wait("> " + CLEAN)
    tty.name_a_new_space("lab" + ENTER)
    tty.answer_lists()
    tty.child.close()
    assert tty.child.exitstatus == 0, tty.output()

    # Second run: the cluster declined, and the deployment has none left.
    fake.on("ListClusters", Reply(cluster_pb2.ListClustersResponse()))
    tty2 = Tty(["init"], home, cols=120)
    tty2.wait("override it? [y/n] ")
    tty2.send("y")
    for answer in "yyyn":
        tty2.wait("would you like to use it? [y/n] ")
        tty2.send(answer)
    tty2.end()
    assert tty2.child.exitstatus == 0, tty2.output()

    out = tty.output() + tty2.output()
    for sequence in ("\x1b]", "\x07", "\x1b[2J", "\x1b[31m"):
        assert sequence not in out
    assert f"Space '{CLEAN}' created successfully.\n" in out
    assert f"\nNo clusters found in deployment '{CLEAN}'.\n" in out
    # One by one: the display's own line breaks stay.
    assert tty.output().endswith("Configuration:\n" + display(
        fake.url, org=CLEAN, space=f"{CLEAN} (space-1)", deployment=f"{CLEAN} (deploy-1)",
        cluster=f"{CLEAN} ({CLUSTER_ID})") + "\n")
    assert tty2.output().endswith("Configuration:\n" + display(
        fake.url, org=CLEAN, space=f"{CLEAN} (space-1)", deployment=f"{CLEAN} (deploy-1)") + "\n")
    # The file keeps the names as they are, and a pipe gets them byte for byte.
    proc = run_python("import tarn; print(tarn._Client.default(), end='')", home)
    assert proc.stdout == display(fake.url, org=EVIL, space=f"{EVIL} (space-1)",
                                  deployment=f"{EVIL} (deploy-1)"), proc.stderr


def test_a_wide_character_at_the_edge_wraps_without_leaving_copies(fake, home):
    # At 10 columns the prompt leaves 9 in its last row: the first wide
    # character goes to the next row whole, and the typed text takes one row
    # more than its width says.
    typed = "\u65e5\u672c\u8a9e\u65e5\u672cbc"
    tty = Tty(["init-dev"], home, rows=40, cols=10)
    tty.wait("[y/n] ")
    tty.send("n")
    tty.wait("]: ")
    tty.send(typed)
    tty.wait("]: " + typed)
    screen = tty.lines()
    assert sum(line.startswith("Enter cont") for line in screen) == 1, screen
    assert screen[-7:] == ["Enter cont", "rolplane U", "RL [http:/", "/localhost", ":50051]:",
                           "\u65e5\u672c\u8a9e\u65e5\u672c", "bc"]
    tty.child.kill(signal.SIGTERM)
    tty.end()
