"""`tarn spaces`: output, requests and failures against the fake control plane."""
import grpc
import pytest

from conftest import run_tarn
from fake_controlplane import Fail, Reply, fake, fake_env, space_pb2, wire_fields  # noqa: F401
from resource_world import (BOLD, BOLD_GREEN, FRONTEND, space, styled, table, ts,
                            write_config)


def test_list_shows_rfc3339_times_and_na_for_missing_ones(fake, fake_env):
    fake.on("ListSpaces", Reply(space_pb2.ListSpacesResponse(spaces=[
        space("space-1", "research", created=ts(1700000000), updated=ts(1700000000, 500000000)),
        space("space-2", "scratch", updated=ts(1700000000, 1000)),
        space("space-3", "later", created=ts(253402300800, 1)),
    ])))
    proc = run_tarn(["spaces", "list"], fake_env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "\nSPACES\n" + table(
        ["ID", "NAME", "CREATED AT", "UPDATED AT"],
        ["space-1", "research", "2023-11-14T22:13:20Z", "2023-11-14T22:13:20.500Z"],
        ["space-2", "scratch", "N/A", "2023-11-14T22:13:20.000001Z"],
        ["space-3", "later", "+10000-01-01T00:00:00.000000001Z", "N/A"],
    ) + f"\n\nView all spaces in dashboard: {FRONTEND}/demo-org/spaces\n"
    [call] = fake.calls
    assert call.name == "ListSpaces" and call.request.organization_id == "org-1"


def test_empty_list_still_links(fake, fake_env):
    fake.on("ListSpaces", Reply(space_pb2.ListSpacesResponse()))
    proc = run_tarn(["spaces", "list"], fake_env)
    assert proc.stdout == f"No spaces found.\n\nView all spaces in dashboard: {FRONTEND}/demo-org/spaces\n"


@pytest.mark.parametrize("args", [["spaces", "list"], ["spaces", "create", "--name", "x"],
                                  ["spaces", "show", "--name", "x"]])
def test_personal_account_cannot_list_or_create_spaces(fake, env, args):
    write_config(env["HOME"], fake.url, personal=True)
    proc = run_tarn(args, env)
    assert proc.returncode == 1
    assert proc.stdout == ""
    assert "no identifier" in proc.stderr.strip().splitlines()[-1]
    assert fake.calls == []


def test_create_sends_the_name_as_given_and_links_the_new_space(fake, fake_env):
    fake.on("CreateSpace", Reply(space_pb2.CreateSpaceResponse(space=space("space-9", " odd name "))))
    proc = run_tarn(["spaces", "create", "--name", " odd name "], fake_env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == ("\nSPACE CREATED SUCCESSFULLY\n"
                           f"\nView in dashboard: {FRONTEND}/demo-org/space-9/\n")
    [call] = fake.calls
    assert call.request.name == " odd name " and call.request.organization_id == "org-1"
    assert [n for n, _ in wire_fields(call.raw)] == [1, 2]  # the optional deployment is never set


def test_create_is_styled_on_a_colour_terminal(fake, fake_env):
    proc = run_tarn(["spaces", "create", "--name", "x"], dict(fake_env, CLICOLOR_FORCE="1"))
    assert proc.stdout == ("\n" + styled("SPACE CREATED SUCCESSFULLY", BOLD_GREEN) + "\n\n"
                           + styled("View in dashboard:", BOLD) + f" {FRONTEND}/demo-org/space-1/\n")


@pytest.mark.parametrize("args,behaviour,message", [
    (["spaces", "create", "--name", "x"], ("CreateSpace", Fail(grpc.StatusCode.ALREADY_EXISTS, "taken")),
     'Failed to create space: status: AlreadyExists, message: "taken"'),
    (["spaces", "list"], ("ListSpaces", Fail(grpc.StatusCode.PERMISSION_DENIED, "no")),
     'Failed to list spaces: status: PermissionDenied, message: "no"'),
    (["spaces", "show", "--id", "s-1"], ("GetSpace", Fail(grpc.StatusCode.NOT_FOUND, "gone")),
     'Failed to get space details: Failed to get space: status: NotFound, message: "gone"'),
])
def test_failures_are_the_commands_error(fake, fake_env, args, behaviour, message):
    fake.on(*behaviour)
    proc = run_tarn(args, fake_env)
    assert proc.returncode == 1
    assert proc.stdout == ""
    last = proc.stderr.strip().splitlines()[-1]
    assert last.startswith("RuntimeError: " + message + ", details: [], metadata: "), last


def test_show_by_name_takes_the_first_exact_match_then_reads_it_by_id(fake, fake_env):
    fake.on("ListSpaces", Reply(space_pb2.ListSpacesResponse(spaces=[
        space("space-a", "Research"), space("space-b", "research"), space("space-c", "research")])))
    fake.on("GetSpace", Reply(space_pb2.GetSpaceResponse(space=space(
        "space-b", "research", created=ts(1700000000, 123000000), clerk_user_id="user_7",
        creator_name="Ada"))))
    proc = run_tarn(["spaces", "show", "--name", "research"], fake_env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "\nSPACE DETAILS\n" + table(
        ["PROPERTY", "VALUE"],
        ["ID", "space-b"], ["Name", "research"], ["Organization ID", "org-1"],
        ["Created at", "2023-11-14T22:13:20.123Z"], ["Created by", "user_7"],
    ) + f"\n\nView in dashboard: {FRONTEND}/demo-org/spaces\n"
    assert [c.name for c in fake.calls] == ["ListSpaces", "GetSpace"]
    assert fake.calls[1].request.space_id == "space-b"


def test_show_by_id_makes_one_call(fake, fake_env):
    proc = run_tarn(["spaces", "show", "--id", "space-1"], fake_env)
    assert proc.returncode == 0, proc.stderr
    assert [(c.name, c.request.space_id) for c in fake.calls] == [("GetSpace", "space-1")]


@pytest.mark.parametrize("name", ["Demo-space", " demo-space", "demo"])
def test_show_by_name_is_exact(fake, fake_env, name):
    proc = run_tarn(["spaces", "show", "--name", name], fake_env)
    assert proc.returncode == 1
    assert proc.stderr.strip().splitlines()[-1] == (
        f"RuntimeError: Failed to get space details: Space not found: Space with name '{name}' not found")
    assert [c.name for c in fake.calls] == ["ListSpaces"]


def test_control_plane_text_cannot_break_the_table(fake, fake_env):
    fake.on("ListSpaces", Reply(space_pb2.ListSpacesResponse(spaces=[
        space("space-1", "two\nlines\x1b[31m\tand a bell\x07", created=ts(0))])))
    proc = run_tarn(["spaces", "list"], fake_env)
    assert proc.returncode == 0, proc.stderr
    assert "\x1b" not in proc.stdout and "\x07" not in proc.stdout
    rows = [line for line in proc.stdout.splitlines() if line.startswith(("│", "╭", "╞", "╰"))]
    assert len(rows) >= 6
    assert len({len(r) for r in rows}) == 1


def test_table_fits_a_known_terminal_width(fake, fake_env):
    pexpect = pytest.importorskip("pexpect")
    from conftest import TARN
    fake.on("ListSpaces", Reply(space_pb2.ListSpacesResponse(spaces=[
        space("space-with-a-rather-long-identifier", "a name that is long enough to wrap",
              created=ts(1700000000), updated=ts(1700000000))])))
    child = pexpect.spawn(str(TARN), ["spaces", "list"], env=fake_env, dimensions=(40, 60),
                          encoding="utf-8", timeout=30)
    out = child.read()
    child.close()
    assert child.exitstatus == 0, out
    lines = [line for line in out.replace("\r\n", "\n").splitlines() if line.startswith(("│", "╭", "╰"))]
    assert lines and max(len(line) for line in lines) <= 60
    assert "View all spaces in dashboard:" in out


def test_unreachable_control_plane_is_the_commands_error(env):
    write_config(env["HOME"], "http://127.0.0.1:9")  # nothing listens on the discard port
    proc = run_tarn(["spaces", "list"], env)
    assert proc.returncode == 1 and proc.stdout == ""
    assert proc.stderr.strip().splitlines()[-1].startswith("RuntimeError: Failed to create space client: ")


def test_list_writes_the_reply_as_a_debug_record(fake, fake_env):
    proc = run_tarn(["spaces", "list"], dict(fake_env, TARN_LOG="tarn_sdk::internal::space=debug"))
    assert proc.returncode == 0
    assert 'Spaces listed: Response { metadata: MetadataMap {' in proc.stderr
    assert 'message: ListSpacesResponse { spaces: [Space { space_id: "space-1"' in proc.stderr
