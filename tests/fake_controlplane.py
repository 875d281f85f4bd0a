"""A fake control plane: all nine gRPC services on 127.0.0.1, in this process.

Every call is recorded (method path, decoded request, raw request bytes, the
`authorization` metadata) and each method can be scripted:

    fake.on("CreateJob", Reply(job_pb2.CreateJobResponse(...)))
    fake.on("GetSpace", Fail(grpc.StatusCode.NOT_FOUND, "no such space"))
    fake.on("ListSpaces", Empty())            # status OK without a message
    fake.on("GetCluster", Raw(b"\\x0a\\x01"))   # these exact reply bytes
    fake.on("CreateJob", Stall())             # never answers (until stop)
    fake.on("CreateJob", lambda call: ...)    # decide per call; return one of the above

Unscripted methods answer with the canned replies of `canned_replies()`;
CreatePackage's package carries the entrypoint it was sent, as a real
control plane's does.
Tests use the fixtures `fake` (a started fake) and `fake_env` (an env whose
HOME holds a config pointing at the fake and an unexpired token `TOKEN`).

Run standalone as a local demo control plane (scripts/try-local adds the
fake object store and a HOME configured for it):
    .venv/bin/python tests/fake_controlplane.py --port 50051
"""
import argparse
import dataclasses
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
from concurrent import futures
from pathlib import Path

import grpc

ROOT = Path(__file__).resolve().parent.parent
PROTO_ROOT = ROOT / "proto"
GEN = Path(__file__).resolve().parent / "gen"


def _generate_stubs():
    """Python messages and stubs from proto/, into tests/gen (rebuilt when a .proto is newer)."""
    protos = sorted(PROTO_ROOT.rglob("*.proto"))
    stamp = GEN / ".stamp"
    newest = max(p.stat().st_mtime for p in protos)
    if stamp.exists() and stamp.stat().st_mtime >= newest:
        return
    GEN.parent.mkdir(parents=True, exist_ok=True)
    tmp = Path(tempfile.mkdtemp(prefix="gen.", dir=GEN.parent))
    subprocess.run(
        ["protoc", f"-I{PROTO_ROOT}", "-I/usr/include", f"--python_out={tmp}",
         f"--grpc_python_out={tmp}", "--plugin=protoc-gen-grpc_python=/usr/bin/grpc_python_plugin",
         *[str(p) for p in protos]],
        check=True)
    (tmp / ".stamp").touch()
    if GEN.exists():
        old = GEN.with_name(f"gen.old.{os.getpid()}")
        GEN.rename(old)
        tmp.rename(GEN)
        subprocess.run(["rm", "-rf", str(old)], check=True)
    else:
        tmp.rename(GEN)


_generate_stubs()
sys.path.insert(0, str(GEN))

from common.v1 import common_pb2  # noqa: E402
from public.artifact.v1 import artifact_pb2  # noqa: E402
from public.auth.v1 import auth_pb2  # noqa: E402
from public.cluster.v1 import cluster_pb2  # noqa: E402
from public.deployment.v1 import deployment_pb2  # noqa: E402
from public.environment.v1 import environment_pb2  # noqa: E402
from public.job.v1 import job_pb2  # noqa: E402
from public.space.v1 import space_pb2  # noqa: E402
from public.tarnpackage.v1 import tarnpackage_pb2  # noqa: E402
from public.user.v1 import user_pb2  # noqa: E402
from google.protobuf import timestamp_pb2  # noqa: E402

TOKEN = "test-token"


@dataclasses.dataclass(frozen=True)
class Method:
    name: str
    path: str
    request: type
    response: type
    streaming: bool = False


def _methods():
    table = [
        ("public.auth.v1.AuthService", auth_pb2, [("GetAgentAuthToken", "GetAgentAuthTokenRequest", "GetAgentAuthTokenResponse")]),
        ("public.user.v1.UserService", user_pb2, [("ListOrganizations", "ListOrganizationsRequest", "ListOrganizationsResponse")]),
        ("public.space.v1.SpaceService", space_pb2, [
            ("ListSpaces", "ListSpacesRequest", "ListSpacesResponse"),
            ("CreateSpace", "CreateSpaceRequest", "CreateSpaceResponse"),
            ("GetSpace", "GetSpaceRequest", "GetSpaceResponse")]),
        ("public.deployment.v1.DeploymentService", deployment_pb2, [
            ("GetDeployment", "GetDeploymentRequest", "GetDeploymentResponse"),
            ("ListDeployments", "ListDeploymentsRequest", "ListDeploymentsResponse"),
            ("CreateDeployment", "CreateDeploymentRequest", "CreateDeploymentResponse"),
            ("DeleteDeployment", "DeleteDeploymentRequest", "DeleteDeploymentResponse"),
            ("GetDeploymentByName", "GetDeploymentByNameRequest", "GetDeploymentResponse")]),
        ("public.cluster.v1.ClusterService", cluster_pb2, [
            ("GetCluster", "GetClusterRequest", "GetClusterResponse"),
            ("ListClusters", "ListClustersRequest", "ListClustersResponse"),
            ("CreateCluster", "CreateClusterRequest", "CreateClusterResponse"),
            ("DeleteCluster", "DeleteClusterRequest", "DeleteClusterResponse")]),
        ("public.tarnpackage.v1.PackageService", tarnpackage_pb2, [
            ("CreatePackage", "CreatePackageRequest", "CreatePackageResponse"),
            ("UploadPackageData", "UploadPackageDataRequest", "UploadPackageDataResponse")]),
        ("public.environment.v1.EnvironmentService", environment_pb2, [
            ("CreateEnvironment", "CreateEnvironmentRequest", "CreateEnvironmentResponse")]),
        ("public.artifact.v1.ArtifactService", artifact_pb2, [
            ("GetArtifactUploadUrls", "GetArtifactUploadUrlsRequest", "GetArtifactUploadUrlsResponse")]),
        ("public.job.v1.JobService", job_pb2, [("CreateJob", "CreateJobRequest", "CreateJobResponse")]),
    ]
    out = {}
    for service, module, methods in table:
        for name, req, resp in methods:
            out[name] = Method(name, f"/{service}/{name}", getattr(module, req), getattr(module, resp),
                               streaming=name == "UploadPackageData")
    return out


METHODS = _methods()
BY_PATH = {m.path: m for m in METHODS.values()}


# What a scripted method does with a call.
@dataclasses.dataclass
class Reply:
    message: object  # a response message (any protobuf message)


@dataclasses.dataclass
class Raw:
    data: bytes  # the reply message's exact bytes


@dataclasses.dataclass
class Empty:
    """Ends the call with status OK and no reply message."""


@dataclasses.dataclass
class Fail:
    code: grpc.StatusCode
    message: str = ""


@dataclasses.dataclass
class Stall:
    seconds: float = None  # None: until the fake stops; then the call is aborted


@dataclasses.dataclass
class Call:
    name: str                 # "CreateJob"
    path: str                 # "/public.job.v1.JobService/CreateJob"
    request: object           # the decoded request; a list of them for UploadPackageData
    raw: object               # the request's bytes; a list for UploadPackageData
    metadata: dict            # invocation metadata (last value of each key)
    authorization: str        # the "authorization" entry, or None
    started: float = 0.0      # time.monotonic() when the call began
    finished: float = 0.0     # ... and when its last request message had arrived


def _ts(seconds):
    return timestamp_pb2.Timestamp(seconds=seconds)


def canned_replies():
    """A small consistent world: one organization, deployment, cluster and space."""
    space = common_pb2.Space(space_id="space-1", name="demo-space", organization_id="org-1",
                             created_at=_ts(1700000000), updated_at=_ts(1700000000),
                             creator_name="demo")
    deployment = common_pb2.Deployment(deployment_id="deploy-1", deployment_name="demo-deployment",
                                       deployment_type=common_pb2.DEPLOYMENT_TYPE_KUBERNETES,
                                       created_at=_ts(1700000000), status=1)
    cluster = common_pb2.Cluster(deployment_id="deploy-1",
                                 cluster_id="00000000-0000-0000-0000-000000000001",
                                 cluster_name="demo-cluster",
                                 spec=common_pb2.ClusterSpec(num_nodes=1, cluster_name="demo-cluster"),
                                 created_at=_ts(1700000000))
    package = tarnpackage_pb2.Package(id="pkg-1", name="demo", python_version="3.11",
                                      created_at=_ts(1700000000))
    environment = common_pb2.Environment(environment_id="env-1", python_version="3.11",
                                         created_at=_ts(1700000000))
    job = job_pb2.Job(id="job-1", package_id="pkg-1", deployment_id="deploy-1",
                      cluster_id=cluster.cluster_id, space_id="space-1",
                      status=job_pb2.JOB_STATUS_SUBMITTED, created_at=_ts(1700000000))
    return {
        "GetAgentAuthToken": auth_pb2.GetAgentAuthTokenResponse(auth_token="agent-token-1"),
        "ListOrganizations": user_pb2.ListOrganizationsResponse(
            organizations=[user_pb2.Organization(id="org-1", name="Demo Org", slug="demo-org")]),
        "ListSpaces": space_pb2.ListSpacesResponse(spaces=[space]),
        "CreateSpace": space_pb2.CreateSpaceResponse(space=space),
        "GetSpace": space_pb2.GetSpaceResponse(space=space),
        "GetDeployment": deployment_pb2.GetDeploymentResponse(deployment=deployment),
        "ListDeployments": deployment_pb2.ListDeploymentsResponse(deployments=[deployment]),
        "CreateDeployment": deployment_pb2.CreateDeploymentResponse(deployment=deployment),
        "DeleteDeployment": deployment_pb2.DeleteDeploymentResponse(),
        "GetDeploymentByName": deployment_pb2.GetDeploymentResponse(deployment=deployment),
        "GetCluster": cluster_pb2.GetClusterResponse(cluster=cluster),
        "ListClusters": cluster_pb2.ListClustersResponse(clusters=[cluster]),
        "CreateCluster": cluster_pb2.CreateClusterResponse(cluster=cluster),
        "DeleteCluster": cluster_pb2.DeleteClusterResponse(),
        "CreatePackage": tarnpackage_pb2.CreatePackageResponse(package=package),
        "UploadPackageData": tarnpackage_pb2.UploadPackageDataResponse(package_id="pkg-1"),
        "CreateEnvironment": environment_pb2.CreateEnvironmentResponse(environment=environment),
        "GetArtifactUploadUrls": artifact_pb2.GetArtifactUploadUrlsResponse(),
        "CreateJob": job_pb2.CreateJobResponse(job=job),
    }


def _unscripted_reply(name, request):
    reply = canned_replies()[name]
    if name == "CreatePackage" and request is not None:
        reply.package.entrypoint = request.entrypoint
    return reply


def sized_reply(total):
    """Reply bytes of exactly `total` bytes: one text field 1 (valid for every
    response whose field 1 is a text, e.g. GetAgentAuthTokenResponse)."""
    for header in range(2, 12):
        body = total - header
        if body >= 0 and 1 + len(_varint(body)) == header:
            return b"\x0a" + _varint(body) + b"x" * body
    raise ValueError(total)


def _varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def wire_fields(data):
    """Top-level fields of encoded bytes, in wire order: [(number, value)]; a
    varint as int, a length-delimited value as bytes."""
    out, i = [], 0
    while i < len(data):
        key, i = _read_varint(data, i)
        number, wt = key >> 3, key & 7
        if wt == 0:
            value, i = _read_varint(data, i)
        elif wt == 2:
            n, i = _read_varint(data, i)
            value, i = data[i:i + n], i + n
        elif wt == 1:
            value, i = data[i:i + 8], i + 8
        elif wt == 5:
            value, i = data[i:i + 4], i + 4
        else:
            raise ValueError(f"wire type {wt}")
        out.append((number, value))
    return out


def map_keys(data, number):
    """The keys of map field `number` in the order they are on the wire."""
    keys = []
    for n, entry in wire_fields(data):
        if n == number:
            keys.append(dict(wire_fields(entry)).get(1, b"").decode())
    return keys


def _read_varint(data, i):
    shift = value = 0
    while True:
        b = data[i]
        i += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, i


class FakeControlPlane:
    def __init__(self):
        self.calls = []
        self._behaviours = {}
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._server = None
        self.port = None
        self.tls = False

    @property
    def url(self):
        if self.tls:
            return f"https://localhost:{self.port}"
        return f"http://127.0.0.1:{self.port}"

    def on(self, name, behaviour):
        """Scripts method `name` ("CreateJob") for every later call."""
        assert name in METHODS, name
        with self._lock:
            self._behaviours[name] = behaviour

    def calls_to(self, name):
        with self._lock:
            return [c for c in self.calls if c.name == name]

    def start(self, port=0, host="127.0.0.1", tls=None, max_workers=16):
        """Listens on host:port (0: any free port); `tls` = (key PEM, certificate PEM)
        serves TLS, and `url` is then https://localhost:PORT. Calls are served
        on `max_workers` threads; more wait in line (a stalled call holds its
        thread)."""
        self._server = grpc.server(futures.ThreadPoolExecutor(max_workers=max_workers),
                                   handlers=[_Handler(self)],
                                   options=[("grpc.max_receive_message_length", -1),
                                            ("grpc.max_send_message_length", -1),
                                            ("grpc.so_reuseport", 0)])
        if tls:
            self.tls = True
            creds = grpc.ssl_server_credentials([tuple(tls)])
            self.port = self._server.add_secure_port(f"{host}:{port}", creds)
        else:
            self.port = self._server.add_insecure_port(f"{host}:{port}")
        if not self.port:
            raise OSError(f"cannot listen on {host}:{port}")
        self._server.start()
        return self

    def stop(self):
        self._stopping.set()
        if self._server is not None:
            self._server.stop(grace=None)

    # One call, from the server's thread pool.
    def _serve(self, method, request_iterator, context):
        started = time.monotonic()
        raws = list(request_iterator)
        finished = time.monotonic()
        requests = [method.request.FromString(r) for r in raws]
        metadata = dict(context.invocation_metadata())
        call = Call(method.name, method.path,
                    requests if method.streaming else (requests[0] if requests else None),
                    raws if method.streaming else (raws[0] if raws else None),
                    metadata, metadata.get("authorization"), started, finished)
        with self._lock:
            self.calls.append(call)
            behaviour = self._behaviours.get(method.name)
        if behaviour is None:
            behaviour = Reply(_unscripted_reply(method.name, call.request))
        if callable(behaviour) and not isinstance(behaviour, type):
            behaviour = behaviour(call)
        if isinstance(behaviour, Stall):
            self._stopping.wait(behaviour.seconds)
            context.abort(grpc.StatusCode.UNAVAILABLE, "fake control plane stopped")
        if isinstance(behaviour, Fail):
            context.abort(behaviour.code, behaviour.message)
        if isinstance(behaviour, Empty):
            return
        if isinstance(behaviour, Raw):
            yield behaviour.data
            return
        yield behaviour.message.SerializeToString()


class _Handler(grpc.GenericRpcHandler):
    """Every method as a bytes-in, bytes-out stream: a reply may then be
    absent, malformed or of any size."""

    def __init__(self, fake):
        self._fake = fake

    def service(self, handler_call_details):
        method = BY_PATH.get(handler_call_details.method)
        if method is None:
            return None
        return grpc.stream_stream_rpc_method_handler(
            lambda it, ctx: self._fake._serve(method, it, ctx))


def write_home(home, controlplane_url, frontend_url="http://127.0.0.1:9", token=TOKEN):
    """A HOME whose .tarn holds a config for `controlplane_url` and an unexpired token."""
    tarn = Path(home) / ".tarn"
    tarn.mkdir(parents=True, exist_ok=True)
    (tarn / "config.yaml").write_text(
        "service:\n"
        f"  controlplane_url: {controlplane_url}\n"
        f"  frontend_url: {frontend_url}\n"
        "default_organization:\n"
        "  name: Demo Org\n"
        "  id: org-1\n"
        "  slug: demo-org\n"
        "default_deployment: null\n"
        "default_cluster: null\n"
        "default_space: null\n")
    (tarn / "auth_token.json").write_text(json.dumps(
        {"access_token": token, "expires_in_secs": None,
         "retrieved_at_timestamp": int(time.time())}, separators=(",", ":")))


try:
    import pytest
except ImportError:  # standalone use needs no pytest
    pytest = None

if pytest is not None:
    @pytest.fixture
    def fake():
        """A started fake control plane, stopped after the test."""
        plane = FakeControlPlane().start()
        yield plane
        plane.stop()

    @pytest.fixture
    def fake_env(env, fake):
        """`env` with HOME set up for `fake` (config and unexpired token TOKEN)."""
        write_home(env["HOME"], fake.url)
        return env


def main():
    parser = argparse.ArgumentParser(description="Serve a fake control plane with canned replies.")
    parser.add_argument("--port", type=int, default=50051)
    parser.add_argument("--host", default="127.0.0.1")
    args = parser.parse_args()
    plane = FakeControlPlane().start(args.port, args.host)
    print(f"fake control plane listening on {args.host}:{plane.port}", flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        plane.stop()


if __name__ == "__main__":
    main()
