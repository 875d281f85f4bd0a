"""The service clients end to end, driven through api_probe against the fake control plane."""
import os
import random
import socket
import subprocess
import threading
import time
import urllib.request
from pathlib import Path

import grpc
import pytest

from fake_controlplane import (  # noqa: F401  (fixtures)
    TOKEN, Empty, Fail, FakeControlPlane, Raw, Reply, artifact_pb2, fake, fake_env, map_keys, sized_reply,
    wire_fields)

ROOT = Path(__file__).resolve().parent.parent
PROBE = Path(os.environ.get("TARN_BUILD_DIR", ROOT / "build" / "cmake")) / "api_probe"


def probe(env, url, method, *requests, token=TOKEN, timeout=60):
    args = [str(PROBE), "--url", url, "--token", token, method, *requests]
    proc = subprocess.run(args, env=env, capture_output=True, text=True, timeout=timeout)
    assert proc.returncode >= 0, f"probe died of signal {-proc.returncode}: {proc.stderr}"
    return proc


def status_line(code, message):
    return f'status: status: {code}, message: "{message}", details: [], metadata: MetadataMap {{ headers: '


# Keys in an order no hash map keeps by chance: they must reach the wire sorted.
KEYS = [f"k{i:02d}" for i in range(20)]
random.Random(7).shuffle(KEYS)


def map_text(field):
    return " ".join(f'{field} {{ key: "{k}" value: "v" }}' for k in KEYS)


# (method, request text, expected top-level field numbers on the wire)
METHOD_CASES = [
    ("GetAgentAuthToken", 'deployment_id: "deploy-1"', [1]),
    ("ListOrganizations", "", []),
    ("ListSpaces", 'organization_id: "org-1"', [1]),
    ("CreateSpace", 'name: "s" organization_id: "org-1"', [1, 2]),
    ("GetSpace", 'space_id: "space-1"', [1]),
    ("GetDeployment", 'deployment_id: "deploy-1"', [1]),
    ("ListDeployments", "", []),
    ("ListDeployments", 'organization_id: ""', [1]),
    ("CreateDeployment", 'name: "d" deployment_type: DEPLOYMENT_TYPE_KUBERNETES', [1, 2]),
    ("DeleteDeployment", 'deployment_id: "deploy-1"', [1]),
    ("GetDeploymentByName", 'name: " My Deployment "', [1]),
    ("GetCluster", 'deployment_id: "deploy-1" cluster_id: "c-1"', [1, 2]),
    ("ListClusters", 'deployment_id: "deploy-1"', [1]),
    ("CreateCluster", 'deployment_id: "deploy-1" name: "c" spec { num_nodes: 0 cluster_name: "c" }', [1, 2, 3]),
    ("DeleteCluster", 'deployment_id: "deploy-1" cluster_id: "c-1"', [1, 2]),
    ("CreatePackage", f'name: "p" python_version: "3.11" {map_text("pip_dependencies")} entrypoint: "main.py"',
     [1, 2] + [3] * 20 + [5]),
    ("CreateEnvironment",
     'organization_id: "org-1" python_version: "3.11" python_requirements: "b" python_requirements: "a" '
     + map_text("environment_variables") + " " + map_text("artifact_path_to_sha256_hash"),
     [1, 2, 3, 3] + [4] * 20 + [5] * 20),
    ("GetArtifactUploadUrls", 'sha256_hashes: "ab12"', [1]),
    ("CreateJob", 'package_id: "pkg-1" user_id: "tester" input_params: "--name" input_params: "demo" '
                  'execution_location: EXECUTION_LOCATION_REMOTE_RAY deployment_id: "deploy-1" '
                  'cluster_id: "c-1" space_id: "space-1" environment_id: ""', [1, 2, 3, 3, 4, 5, 6, 7]),
]

MAP_FIELDS = {"CreatePackage": (3,), "CreateEnvironment": (4, 5)}


@pytest.mark.parametrize("method,request_text,numbers", METHOD_CASES,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(METHOD_CASES)])
def test_each_method_reaches_its_path_with_the_token(fake, env, method, request_text, numbers):
    proc = probe(env, fake.url, method, request_text)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.startswith("reply: ")
    [call] = fake.calls
    assert call.path == fake_path(method)
    assert call.authorization == f"Bearer {TOKEN}"
    assert [n for n, _ in wire_fields(call.raw)] == numbers
    for number in MAP_FIELDS.get(method, ()):
        assert map_keys(call.raw, number) == sorted(KEYS)


def fake_path(method):
    from fake_controlplane import METHODS
    return METHODS[method].path


def test_cluster_spec_sends_only_what_is_set(fake, env):
    probe(env, fake.url, "CreateCluster", 'deployment_id: "d" name: "c" spec { num_nodes: 0 cluster_name: "c" }')
    probe(env, fake.url, "CreateCluster", 'deployment_id: "d" name: "c" spec { num_nodes: -1 cluster_name: "c" }')
    zero, negative = (dict(wire_fields(c.raw))[3] for c in fake.calls)
    assert zero == b"\x12\x01c"
    assert wire_fields(negative)[0] == (1, 2**64 - 1)  # int32 -1 as a ten-byte varint
    assert fake.calls[1].request.spec.num_nodes == -1


def test_upload_streams_every_message_in_order(fake, env):
    chunks = ['package_id: "pkg-1" chunk: "one"', 'package_id: "pkg-1" chunk: "two"',
              'package_id: "pkg-1" chunk: "three"']
    proc = probe(env, fake.url, "UploadPackageData", *chunks)
    assert proc.stdout == 'reply: UploadPackageDataResponse { package_id: "pkg-1" }\n'
    [call] = fake.calls
    assert call.authorization == f"Bearer {TOKEN}"
    assert [(r.package_id, r.chunk) for r in call.request] == [
        ("pkg-1", b"one"), ("pkg-1", b"two"), ("pkg-1", b"three")]


@pytest.mark.parametrize("method", ["GetSpace", "UploadPackageData"])
def test_a_reply_without_message_is_internal(fake, env, method):
    fake.on(method, Empty())
    proc = probe(env, fake.url, method)
    assert proc.returncode == 1
    assert proc.stdout.startswith(status_line("Internal", "Missing response message."))


def test_reply_size_limit(fake, env):
    fake.on("GetAgentAuthToken", Raw(sized_reply(4_194_304)))
    proc = probe(env, fake.url, "GetAgentAuthToken")
    assert proc.returncode == 0 and proc.stdout.startswith('reply: GetAgentAuthTokenResponse { auth_token: "xxx')

    fake.on("GetAgentAuthToken", Raw(sized_reply(4_194_305)))
    proc = probe(env, fake.url, "GetAgentAuthToken")
    assert proc.stdout.startswith(status_line(
        "OutOfRange",
        "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes"))


def nested_groups(depth):
    return b"\x9b\x06" * depth + b"\x9c\x06" * depth  # unknown field 99 as groups


@pytest.mark.parametrize("method,data,expected", [
    ("GetSpace", b"\x0a\x04\x12\x02\xff\xfe",
     "failed to decode Protobuf message: Space.name: GetSpaceResponse.space: "
     "invalid string value: data is not UTF-8 encoded"),
    ("GetAgentAuthToken", b"\x08\x01",
     "failed to decode Protobuf message: GetAgentAuthTokenResponse.auth_token: "
     "invalid wire type: Varint (expected LengthDelimited)"),
    ("ListClusters", b"\x0a\x04\x22\x03\x08\x01",
     "failed to decode Protobuf message: Cluster.spec: ListClustersResponse.clusters: buffer underflow"),
    ("GetAgentAuthToken", nested_groups(101), "failed to decode Protobuf message: recursion limit reached"),
    ("GetAgentAuthToken", b"\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff",
     "failed to decode Protobuf message: invalid varint"),
    ("GetAgentAuthToken", b"\x0a\x80\x80\x80\x80\x01",
     "failed to decode Protobuf message: GetAgentAuthTokenResponse.auth_token: buffer underflow"),
])
def test_malformed_replies_fail_the_call(fake, env, method, data, expected):
    fake.on(method, Raw(data))
    proc = probe(env, fake.url, method)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert proc.stdout.startswith(status_line("Internal", expected))


def test_tolerable_replies_decode(fake, env):
    # Unknown fields are dropped; a deep but legal group nesting is skipped.
    fake.on("DeleteCluster", Raw(b"\xaa\x06\x03abc" + nested_groups(99)))
    assert probe(env, fake.url, "DeleteCluster").stdout == "reply: DeleteClusterResponse\n"
    # Out-of-range enum values are kept; an empty optional text stays present.
    fake.on("GetDeployment", Raw(b"\x0a\x06\x18\x07\x32\x00\x38\x09"))
    out = probe(env, fake.url, "GetDeployment").stdout
    assert "deployment_type: 7" in out and 'clerk_org_id: Some("")' in out and "status: 9" in out


def test_random_garbage_never_crashes(fake, env):
    rng = random.Random(1)
    for size in (1, 7, 64, 1000, 20_000_000):
        fake.on("ListSpaces", Raw(bytes(rng.getrandbits(8) for _ in range(min(size, 5000))) * max(1, size // 5000)))
        proc = probe(env, fake.url, "ListSpaces")
        assert proc.returncode in (0, 1), proc.stderr
        assert proc.stdout.startswith(("reply: ", "status: status: Internal", "status: status: OutOfRange"))


def test_status_from_the_control_plane(fake, env):
    fake.on("GetSpace", Fail(grpc.StatusCode.PERMISSION_DENIED, 'no "access"\tnow'))
    proc = probe(env, fake.url, "GetSpace")
    assert proc.returncode == 1
    assert proc.stdout.startswith(
        'status: status: PermissionDenied, message: "no \\"access\\"\\tnow", details: [], metadata: MetadataMap { headers: {')


@pytest.mark.parametrize("token", ["line\nfeed", "tab\there", "del\x7f", "caf\u00e9"])
def test_unsendable_token_fails_each_call_unsent(fake, env, token):
    proc = probe(env, fake.url, "ListOrganizations", token=token)
    assert proc.stdout == status_line("InvalidArgument", "Failed to parse authorization header") + "{} }\n"
    assert fake.calls == []


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_control_plane_down(env):
    url = f"http://127.0.0.1:{free_port()}"
    proc = probe(env, url, "ListOrganizations", timeout=30)
    assert proc.returncode == 2
    assert proc.stdout.startswith(f"error: Failed to connect to endpoint {url}\n")
    assert proc.stderr == ""  # gRPC's own logging goes through our logger


@pytest.mark.parametrize("url,expected", [
    ("not a url", "error: Failed to create channel at path not a url\n"),
    ("unix:///tmp/tarn.sock", "error: cannot apply TLS config for unix domain socket\n"),
    ("ftp://127.0.0.1:1", "error: Failed to connect to endpoint ftp://127.0.0.1:1\n"),
])
def test_urls_that_cannot_be_used(env, url, expected):
    assert probe(env, url, "ListOrganizations").stdout.startswith(expected)


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    folder = tmp_path_factory.mktemp("tls")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                    "-keyout", folder / "key.pem", "-out", folder / "cert.pem"],
                   check=True, capture_output=True)
    return folder


@pytest.fixture
def tls_fake(certificate):
    plane = FakeControlPlane().start(tls=((certificate / "key.pem").read_bytes(),
                                          (certificate / "cert.pem").read_bytes()))
    yield plane
    plane.stop()


def test_https_trusts_the_system_roots_only(tls_fake, env, certificate, tmp_path):
    hashed = tmp_path / "certs"
    hashed.mkdir()
    (hashed / "fake.pem").write_bytes((certificate / "cert.pem").read_bytes())
    for roots in ({"SSL_CERT_FILE": str(certificate / "cert.pem")}, {"SSL_CERT_DIR": str(hashed)}):
        e = {k: v for k, v in env.items() if not k.startswith("SSL_CERT_")}
        proc = probe({**e, **roots}, tls_fake.url, "ListOrganizations")
        assert proc.returncode == 0, (roots, proc.stdout, proc.stderr)
    assert [c.authorization for c in tls_fake.calls] == [f"Bearer {TOKEN}"] * 2

    # The system bundle does not vouch for the fake's certificate.
    e = {k: v for k, v in env.items() if not k.startswith("SSL_CERT_")}
    proc = probe(e, tls_fake.url, "ListOrganizations")
    assert proc.stdout.startswith(f"error: Failed to connect to endpoint {tls_fake.url}\n")
    assert proc.stderr == ""
    proc = probe({**e, "TARN_LOG": "grpc=debug"}, tls_fake.url, "ListOrganizations")
    assert "DEBUG grpc]" in proc.stderr and "certificate verify failed" in proc.stderr


def test_no_root_certificates_fails_even_for_http(fake, env, tmp_path):
    e = {**env, "SSL_CERT_FILE": str(tmp_path / "none.pem"), "SSL_CERT_DIR": str(tmp_path)}
    proc = probe(e, fake.url, "ListOrganizations")
    assert proc.stdout == "error: no native root CA certificates found\n"
    assert fake.calls == []


@pytest.mark.parametrize("behaviour,expected", [
    (None, 'token: "agent-token-1"\n'),
    (Raw(b""), 'token: ""\n'),
    (Fail(grpc.StatusCode.NOT_FOUND, "unknown deployment"), "error: Deployment not found: deploy-9\n"),
    (Fail(grpc.StatusCode.PERMISSION_DENIED, "nope"),
     'error: Failed to get agent token: status: PermissionDenied, message: "nope", details: [], metadata: '),
])
def test_agent_token(fake, env, behaviour, expected):
    if behaviour is not None:
        fake.on("GetAgentAuthToken", behaviour)
    proc = probe({**env, "TARN_LOG": "tarn_sdk::internal::agent_auth=debug"}, fake.url, "agent-token", "deploy-9")
    assert proc.stdout.startswith(expected)
    assert fake.calls[0].request.deployment_id == "deploy-9"
    logged = "Error fetching agent token: Status { code: PermissionDenied" in proc.stderr
    assert logged == (expected.startswith("error: Failed to get agent token")), proc.stderr


def test_calls_run_at_once_over_one_channel(fake, env):
    # No reply goes out before all eight requests have arrived: the calls must be in flight together.
    barrier = threading.Barrier(8, timeout=20)

    def reply_when_all_arrived(call):
        barrier.wait()
        return Reply(artifact_pb2.GetArtifactUploadUrlsResponse(
            upload_urls=[artifact_pb2.UploadUrl(sha256_hash=call.request.sha256_hashes[0])]))

    fake.on("GetArtifactUploadUrls", reply_when_all_arrived)
    proc = probe(env, fake.url, "--parallel", "8", "GetArtifactUploadUrls", 'sha256_hashes: "ab"')
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.count('reply: GetArtifactUploadUrlsResponse { upload_urls: [UploadUrl { sha256_hash: "ab"') == 8
    assert [c.authorization for c in fake.calls] == [f"Bearer {TOKEN}"] * 8


# Through the client constructors: configuration, credentials chain, channel.

def probe_configured(env, method, *requests, url=None, timeout=60):
    args = [str(PROBE), *(["--url", url] if url else []), method, *requests]
    proc = subprocess.run(args, env=env, capture_output=True, text=True, timeout=timeout)
    assert proc.returncode >= 0, proc.stderr
    return proc


def test_constructors_use_the_cached_token(fake, fake_env):
    for method in ("ListOrganizations", "CreateJob", "UploadPackageData"):
        proc = probe_configured(fake_env, method)
        assert proc.returncode == 0, proc.stdout + proc.stderr
    assert [c.authorization for c in fake.calls] == [f"Bearer {TOKEN}"] * 3
    proc = probe_configured(fake_env, "agent-token", "deploy-1")
    assert proc.stdout == 'token: "agent-token-1"\n'


def test_control_plane_down_after_the_cached_token(fake_env):
    url = f"http://127.0.0.1:{free_port()}"
    proc = probe_configured(fake_env, "ListSpaces", url=url, timeout=30)
    assert proc.stdout.startswith(f"error: Failed to connect to endpoint {url}\n")
    assert "To complete your login" not in proc.stdout + proc.stderr

    proc = probe_configured(fake_env, "agent-token", "deploy-1", url=url, timeout=30)
    assert proc.stdout.startswith(f"error: Failed to create auth client: Failed to connect to endpoint {url}\n")


def test_login_runs_before_the_control_plane_is_contacted(fake_env):
    token_file = Path(fake_env["HOME"]) / ".tarn" / "auth_token.json"
    token_file.unlink()
    url = f"http://127.0.0.1:{free_port()}"
    proc = subprocess.Popen([str(PROBE), "--url", url, "ListSpaces"], env=fake_env, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        line = proc.stdout.readline()
        assert line.startswith("To complete your login, open this address in your browser: "), line
        port = int(line.rsplit("callback_port=", 1)[1])
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(f"http://127.0.0.1:{port}/?token=fresh&exp={int(time.time()) + 3600}", timeout=10) as res:
            assert res.status == 200
        out, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
    assert out.startswith(f"error: Failed to connect to endpoint {url}\n"), out + err
    assert '"access_token":"fresh"' in token_file.read_text()


def test_a_cached_token_that_is_no_header_value_fails_each_call(fake, fake_env):
    token_file = Path(fake_env["HOME"]) / ".tarn" / "auth_token.json"
    token_file.write_text('{"access_token":"a\\nb","expires_in_secs":null,"retrieved_at_timestamp":1700000000}')
    proc = probe_configured(fake_env, "ListOrganizations")
    assert proc.stdout == status_line("InvalidArgument", "Failed to parse authorization header") + "{} }\n"
    assert fake.calls == []
