"""Configurations and control-plane records for the resource command tests."""
from pathlib import Path

from fake_controlplane import common_pb2, timestamp_pb2, write_home

FRONTEND = "http://127.0.0.1:9"

# ANSI sequences of the five styles.
RESET = "\x1b[0m"
BOLD = "\x1b[1m"
RED = "\x1b[31m"
CYAN = "\x1b[36m"
YELLOW = "\x1b[33m"
BOLD_GREEN = "\x1b[32m\x1b[1m"
BOLD_CYAN = "\x1b[36m\x1b[1m"


def styled(text, style):
    return f"{style}{text}{RESET}"


def write_config(home, url, personal=False, default_deployment=None, default_cluster=None):
    """HOME set up for the fake at `url`; defaults are (name, id) pairs."""
    write_home(home, url)
    org = ("default_organization:\n  name: Personal Account\n  id: null\n  slug: null\n" if personal
           else "default_organization:\n  name: Demo Org\n  id: org-1\n  slug: demo-org\n")

    def pair(key, value):
        if value is None:
            return f"{key}: null\n"
        return f"{key}:\n  name: {value[0]}\n  id: {value[1]}\n"

    (Path(home) / ".tarn" / "config.yaml").write_text(
        f"service:\n  controlplane_url: {url}\n  frontend_url: {FRONTEND}\n" + org
        + pair("default_deployment", default_deployment) + pair("default_cluster", default_cluster)
        + "default_space: null\n")


def ts(seconds, nanos=0):
    return timestamp_pb2.Timestamp(seconds=seconds, nanos=nanos)


def space(space_id, name, created=None, updated=None, **kw):
    s = common_pb2.Space(space_id=space_id, name=name, organization_id="org-1", **kw)
    if created is not None:
        s.created_at.CopyFrom(created)
    if updated is not None:
        s.updated_at.CopyFrom(updated)
    return s


def deployment(deployment_id, name, type_=1, status=1, created=None):
    d = common_pb2.Deployment(deployment_id=deployment_id, deployment_name=name,
                              deployment_type=type_, status=status)
    if created is not None:
        d.created_at.CopyFrom(created)
    return d


def cluster(cluster_id, name, deployment_id="deploy-1", nodes=None, created=None):
    c = common_pb2.Cluster(cluster_id=cluster_id, cluster_name=name, deployment_id=deployment_id)
    if nodes is not None:
        c.spec.CopyFrom(common_pb2.ClusterSpec(num_nodes=nodes, cluster_name=name))
    if created is not None:
        c.created_at.CopyFrom(created)
    return c


def table(*rows):
    """A rendered table: header row first, then the data rows, full borders."""
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]

    def line(left, fill, cross, right):
        return left + cross.join(fill * (w + 2) for w in widths) + right

    def cells(r):
        return "│" + "┆".join(f" {c.ljust(w)} " for c, w in zip(r, widths)) + "│"

    out = [line("╭", "─", "┬", "╮"), cells(rows[0]), line("╞", "═", "╪", "╡")]
    for i, r in enumerate(rows[1:]):
        if i:
            out.append(line("├", "╌", "┼", "┤"))
        out.append(cells(r))
    out.append(line("╰", "─", "┴", "╯"))
    return "\n".join(out)
