"""The software kit's client end to end: kit_probe submits a job described in
JSON against the fake control plane and the fake object store."""
import base64
import hashlib
import io
import json
import os
import subprocess
import time
import zipfile
from pathlib import Path

import grpc
import pytest

from fake_controlplane import (  # noqa: F401  (fixtures)
    TOKEN, Fail, Reply, Stall, artifact_pb2, common_pb2, environment_pb2, tarnpackage_pb2, fake, job_pb2, map_keys, wire_fields)
from fake_store import SECRET, FakeStore, wait_for

ROOT = Path(__file__).resolve().parent.parent
PROBE = Path(os.environ.get("TARN_BUILD_DIR", ROOT / "build" / "cmake")) / "kit_probe"
CLUSTER_ID = "00000000-0000-0000-0000-000000000001"


def write_config(home, url, org_id="org-1", deployment=True, space=True, cluster=True):
    tarn = Path(home) / ".tarn"
    tarn.mkdir(parents=True, exist_ok=True)
    org = (f"  name: Demo Org\n  id: {org_id}\n  slug: demo-org\n" if org_id
           else "  name: Personal Account\n  id: null\n  slug: null\n")
    (tarn / "config.yaml").write_text(
        "service:\n"
        f"  controlplane_url: {url}\n"
        "  frontend_url: http://127.0.0.1:9\n"
        f"default_organization:\n{org}"
        + ("default_deployment:\n  name: demo-deployment\n  id: deploy-1\n" if deployment
           else "default_deployment: null\n")
        + (f"default_cluster:\n  name: demo-cluster\n  id: {CLUSTER_ID}\n" if cluster
           else "default_cluster: null\n")
        + ("default_space:\n  name: demo-space\n  id: space-1\n" if space else "default_space: null\n"))
    (tarn / "auth_token.json").write_text(json.dumps(
        {"access_token": TOKEN, "expires_in_secs": None,
         "retrieved_at_timestamp": int(time.time())}, separators=(",", ":")))


@pytest.fixture
def store():
    s = FakeStore().start()
    yield s
    s.stop()


@pytest.fixture
def kit_env(env, fake, store):
    write_config(env["HOME"], fake.url)
    store.urls(fake)
    return env


@pytest.fixture
def project(tmp_path):
    """A small project: a folder include with a hidden and an ignored file, and a file include."""
    p = tmp_path / "project"
    (p / "data" / "sub").mkdir(parents=True)
    (p / "data" / "a.csv").write_text("a,b\n1,2\n")
    (p / "data" / "sub" / "b.csv").write_text("x\n")
    (p / "data" / ".secret").write_text("hidden")
    (p / "data" / ".ignore").write_text("*.log\n")
    (p / "data" / "debug.log").write_text("ignored")
    (p / "config.yaml").write_text("k: v\n")
    (p / "empty.txt").write_text("")
    return p


def job(project=None, **overrides):
    spec = {"name": "demo", "python_version": "3.11", "function": "f",
            "code": "def f(**kw):\n    print(kw)", "includes": [], "requirements": [],
            "environ": {}, "args": []}
    if project is not None:
        spec["includes"] = [str(project / "data"), str(project / "config.yaml"),
                            str(project / "missing"), str(project / "empty.txt")]
    spec.update(overrides)
    return spec


def run_probe(spec, env, tmp_path, timeout=60):
    path = tmp_path / "job.json"
    path.write_text(json.dumps(spec))
    return subprocess.run([str(PROBE), str(path)], env=env, capture_output=True, text=True,
                          timeout=timeout, cwd=tmp_path)


def sha(data):
    return hashlib.sha256(data).hexdigest()


def test_a_run_against_the_fakes(fake, store, kit_env, project, tmp_path):
    spec = job(project, requirements=["numpy==1.26.4"], environ={"B": "2", "A": "secret-value"},
               args=[["name", "demo"], ["--rows", "10"]])
    kit_env["TARN_LOG"] = "info"
    # Replies that echo the variables: the log records must not show their values.
    fake.on("CreatePackage", Reply(tarnpackage_pb2.CreatePackageResponse(package=tarnpackage_pb2.Package(
        id="pkg-1", environment_variables={"A": "secret-value"}))))
    fake.on("CreateEnvironment", Reply(environment_pb2.CreateEnvironmentResponse(
        environment=common_pb2.Environment(environment_id="env-1", environment_variables={"A": "secret-value"}))))
    r = run_probe(spec, kit_env, tmp_path)
    assert r.stdout == "ok\n", r.stdout + r.stderr

    # The package: the includes without the folder level, and the two runner files.
    upload = fake.calls_to("UploadPackageData")[0]
    archive = zipfile.ZipFile(io.BytesIO(b"".join(m.chunk for m in upload.request)))
    files = {n for n in archive.namelist() if not n.endswith("/")}
    assert files == {"a.csv", "sub/b.csv", "config.yaml", "empty.txt", "runner.py", "__init__.py"}
    runner = archive.read("runner.py")
    assert runner.startswith(b'"""GENERATED TARN SOURCE. DO NOT MODIFY."""\n\ndef f(**kw):\n')

    # The artifacts: one URL request and one PUT per file, hidden and ignored files left out.
    expected = {
        "data/a.csv": (project / "data" / "a.csv").read_bytes(),
        "data/sub/b.csv": (project / "data" / "sub" / "b.csv").read_bytes(),
        "config.yaml": (project / "config.yaml").read_bytes(),
        "empty.txt": b"",
        "__init__.py": b"",
        "runner.py": runner,
    }
    url_calls = fake.calls_to("GetArtifactUploadUrls")
    assert sorted(list(c.request.sha256_hashes) for c in url_calls) == sorted(
        [sha(b)] for b in expected.values())
    assert len(store.puts) == len(expected)
    for put in store.puts:
        assert put.checks_ok, put
        names = [k for k, _ in put.headers]
        assert names.index("Content-Length") < names.index("x-amz-checksum-sha256") \
            < names.index("x-amz-sdk-checksum-algorithm")
        assert put.query == SECRET
    assert sorted(p.body for p in store.puts) == sorted(expected.values())
    empty = [p for p in store.puts if p.body == b""][0]
    assert dict(empty.headers)["Content-Length"] == "0"
    assert dict(empty.headers)["x-amz-checksum-sha256"] == base64.b64encode(
        hashlib.sha256(b"").digest()).decode()

    # The environment: organization, version, requirements, variables and the artifact map in key order.
    env_call = fake.calls_to("CreateEnvironment")[0]
    req = env_call.request
    assert req.organization_id == "org-1" and req.python_version == "3.11"
    assert list(req.python_requirements) == ["numpy==1.26.4"]
    assert dict(req.environment_variables) == {"A": "secret-value", "B": "2"}
    assert map_keys(env_call.raw, 4) == ["A", "B"]
    assert dict(req.artifact_path_to_sha256_hash) == {k: sha(v) for k, v in expected.items()}
    assert map_keys(env_call.raw, 5) == sorted(expected)

    # The job: fields 1 to 8, parameters in order, execution location 3.
    job_call = fake.calls_to("CreateJob")[0]
    assert wire_fields(job_call.raw) == [
        (1, b"pkg-1"), (2, b"tester"), (3, b"--name"), (3, b"demo"), (3, b"----rows"), (3, b"10"),
        (4, 3), (5, b"deploy-1"), (6, CLUSTER_ID.encode()), (7, b"space-1"), (8, b"env-1")]
    assert [c.name for c in fake.calls if c.name != "GetArtifactUploadUrls"] == [
        "CreatePackage", "UploadPackageData", "CreateEnvironment", "CreateJob"]

    # The log: progress records, but no presigned query string and no variable value.
    for text in ("Creating package with metadata: TarnPackageMetadata", "Uploading artifact to S3: ",
                 "Created environment: ", "Job execution details: "):
        assert text in r.stderr
    assert "s3cr3t" not in r.stderr and "secret-value" not in r.stderr


def test_no_includes_and_already_uploaded_files(fake, store, kit_env, tmp_path):
    store.urls(fake, already={sha(b"")})
    r = run_probe(job(), kit_env, tmp_path)
    assert r.stdout == "ok\n", r.stdout + r.stderr
    env_call = fake.calls_to("CreateEnvironment")[0]
    assert map_keys(env_call.raw, 5) == ["__init__.py", "runner.py"]
    assert [p.path.rsplit("/", 1)[1] for p in store.puts] == [
        env_call.request.artifact_path_to_sha256_hash["runner.py"]]
    # Empty requirement list and variable map are left out of the request.
    assert [n for n, _ in wire_fields(env_call.raw)] == [1, 2, 5, 5]
    assert [n for n, _ in wire_fields(fake.calls_to("CreateJob")[0].raw)] == [1, 2, 4, 5, 6, 7, 8]


def test_same_relative_path_keeps_the_later_file(fake, store, kit_env, tmp_path):
    (tmp_path / "one").mkdir()
    (tmp_path / "two").mkdir()
    (tmp_path / "one" / "x.txt").write_text("first")
    (tmp_path / "two" / "x.txt").write_text("second")
    (tmp_path / "runner.py").write_text("mine")
    spec = job(includes=[str(tmp_path / "one" / "x.txt"), str(tmp_path / "two" / "x.txt"),
                         str(tmp_path / "runner.py")])
    r = run_probe(spec, kit_env, tmp_path)
    assert r.stdout == "ok\n", r.stdout + r.stderr
    artifact_map = fake.calls_to("CreateEnvironment")[0].request.artifact_path_to_sha256_hash
    assert artifact_map["x.txt"] == sha(b"second")
    assert artifact_map["runner.py"] != sha(b"mine")
    assert sorted(p.body for p in store.puts if p.body in (b"first", b"second", b"mine")) == [
        b"first", b"mine", b"second"]


def test_git_ignore_applies_inside_a_repository_only(fake, store, kit_env, tmp_path):
    for inc, repo in ((tmp_path / "repo" / "inc", True), (tmp_path / "plain", False)):
        inc.mkdir(parents=True)
        if repo:
            (inc.parent / ".git").mkdir()
        (inc / ".gitignore").write_text("skip.txt\n")
        (inc / "skip.txt").write_text("s")
        (inc / "keep.txt").write_text("k")
    # An absolute include is named from its last folder on; a bare name keeps its whole path.
    spec = job(includes=[str(tmp_path / "repo" / "inc"), "plain"])
    r = run_probe(spec, kit_env, tmp_path)
    assert r.stdout == "ok\n", r.stdout + r.stderr
    keys = map_keys(fake.calls_to("CreateEnvironment")[0].raw, 5)
    assert keys == ["__init__.py", "inc/keep.txt", "plain/keep.txt", "plain/skip.txt", "runner.py"]


def status_text(code, message):
    return (f'status: {code}, message: "{message}", details: [], '
            "metadata: MetadataMap {{ headers: {{}} }}")  # braces doubled: lines are formatted


UPLOAD = "Failed to upload artifacts to artifact store"
COLLECT = ["Failed to collect artifact upload results", "Failed to upload artifact"]


def store_answer(status, body):
    def setup(fake, store, env):
        store.answer = (status, body)
    return setup


def script(method, behaviour):
    def setup(fake, store, env):
        fake.on(method, behaviour)
    return setup


def config(**kw):
    def setup(fake, store, env):
        write_config(env["HOME"], fake.url, **kw)
    return setup


def no_user(fake, store, env):
    env.pop("USER", None)
    env.pop("USERNAME", None)


def no_config(fake, store, env):
    (Path(env["HOME"]) / ".tarn" / "config.yaml").unlink()


PUT_FAILED = "Failed to upload file {file} to artifact store url {url}"

# (id, setup, job overrides, expected report lines ({file}, {url}, {hash} filled in), calls that must not happen)
FAILURES = [
    ("store-403-xml", store_answer(403, "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code>"
                                        "<Message>Access Denied</Message></Error>"), {},
     [UPLOAD, *COLLECT, PUT_FAILED, "Artifact store upload failed with status (403), error: Access Denied"],
     ["CreateEnvironment"]),
    ("store-403-plain", store_answer(403, "nope"), {},
     [UPLOAD, *COLLECT, PUT_FAILED, "Artifact store upload failed with status (403), error: nope"],
     ["CreateEnvironment"]),
    # The store's text can neither retitle nor clear the terminal, nor start a forged line.
    ("store-403-controls", store_answer(403, "<Error><Message>\x1b]0;owned\x07\x1b[2J\rDone.\nerror: forged"
                                             "\x9b</Message></Error>"), {},
     [UPLOAD, *COLLECT, PUT_FAILED, "Artifact store upload failed with status (403), error: "
      "\\u{{1b}}]0;owned\\u{{7}}\\u{{1b}}[2J\\rDone.\\nerror: forged\\u{{9b}}"],
     ["CreateEnvironment"]),
    ("store-500-unclosed", store_answer(500, "<Message>broken"), {},
     [UPLOAD, *COLLECT, PUT_FAILED, "Artifact store upload failed with status (500), error: broken"],
     ["CreateEnvironment"]),
    ("store-redirect-not-followed", lambda fake, store, env: setattr(
        store, "answer", (307, "moved", {"Location": store.url_for("elsewhere")})), {},
     [UPLOAD, *COLLECT, PUT_FAILED, "Artifact store upload failed with status (307), error: moved"],
     ["CreateEnvironment"]),
    ("store-scheme-refused", script("GetArtifactUploadUrls", lambda call: Reply(
        artifact_pb2.GetArtifactUploadUrlsResponse(upload_urls=[artifact_pb2.UploadUrl(
            s3_presigned_upload_url=f"ftp://127.0.0.1/bucket/{call.request.sha256_hashes[0]}?{SECRET}")]))), {},
     [UPLOAD, *COLLECT, "Failed to upload file {file} to artifact store url ftp://127.0.0.1/bucket/{hash}?<redacted>",
      "Error in HTTP upload to artifact store: ftp://127.0.0.1/bucket/{hash}?<redacted>",
      "Protocol \"ftp\" not supported or disabled in libcurl"],
     ["CreateEnvironment"]),
    ("urls-status", script("GetArtifactUploadUrls", Fail(grpc.StatusCode.PERMISSION_DENIED, "no")), {},
     [UPLOAD, *COLLECT, "Failed to get presigned url for hash: {hash}",
      "Grpc error getting presigned upload url for hash: {hash}", status_text("PermissionDenied", "no")],
     ["CreateEnvironment"]),
    ("urls-empty", script("GetArtifactUploadUrls", Reply(artifact_pb2.GetArtifactUploadUrlsResponse())), {},
     [UPLOAD, *COLLECT, "Failed to get presigned url for hash: {hash}",
      "Server returned empty presigned url response for hash: {hash}"],
     ["CreateEnvironment"]),
    ("environment-status", script("CreateEnvironment", Fail(grpc.StatusCode.INTERNAL, "env broke")), {},
     [status_text("Internal", "env broke")], ["CreateJob"]),
    ("environment-missing", script("CreateEnvironment", Reply(environment_pb2.CreateEnvironmentResponse())),
     {}, ["Failed to create environment"], ["CreateJob"]),
    ("personal-account", config(org_id=None), {}, ["No organization id found in config"],
     ["CreateEnvironment", "CreateJob"]),
    ("no-deployment", config(deployment=False, space=False, cluster=False), {},
     ["client has no configured deployment."], ["CreateJob"]),
    ("no-space", config(space=False), {}, ["client has no configured space."], ["CreateJob"]),
    ("no-cluster", config(cluster=False), {}, ["client has no configured cluster."], ["CreateJob"]),
    ("no-user", no_user, {},
     ["No user ID found in environment variables USER or USERNAME)", "environment variable not found"],
     ["CreateJob"]),
    ("job-status", script("CreateJob", Fail(grpc.StatusCode.NOT_FOUND, "no such space")), {},
     ["Failed to create job", status_text("NotFound", "no such space")], []),
    ("job-missing", script("CreateJob", Reply(job_pb2.CreateJobResponse())), {},
     ["Failed to get job from response"], []),
    ("callable", lambda *a: None, {"callable": True},
     ["Callable-based functions are not yet possible."], ["CreatePackage", "GetArtifactUploadUrls"]),
    ("empty-include", lambda *a: None, {"includes": [""]},
     ['Failed to get parent directory of path: ""'], ["GetArtifactUploadUrls", "CreateEnvironment"]),
    ("missing-config", no_config, {},
     ["Missing config at `~/.tarn/config.yaml`: please run `tarn init`"], ["CreatePackage"]),
]


@pytest.mark.parametrize("setup,overrides,expected,absent", [f[1:] for f in FAILURES],
                         ids=[f[0] for f in FAILURES])
def test_failures(fake, store, kit_env, tmp_path, setup, overrides, expected, absent):
    (tmp_path / "only.txt").write_text("only")
    spec = job(includes=[str(tmp_path / "only.txt")])
    spec.update(overrides)
    setup(fake, store, kit_env)
    r = run_probe(spec, kit_env, tmp_path)
    # A failure of every upload names the first artifact of the list: the include.
    h = sha(b"only")
    url = f"http://127.0.0.1:{store.port}/bucket/{h}?<redacted>"
    lines = [line.format(file=spec["includes"][0] if spec["includes"] else "", url=url, hash=h)
             for line in expected]
    assert r.returncode == 1, r.stdout + r.stderr
    assert r.stdout == "error: " + "\n".join(lines) + "\n"
    assert "s3cr3t" not in r.stdout + r.stderr
    for name in absent:
        assert not fake.calls_to(name), name


def test_personal_account_uploads_then_fails(fake, store, kit_env, tmp_path):
    write_config(kit_env["HOME"], fake.url, org_id=None)
    r = run_probe(job(), kit_env, tmp_path)
    assert r.stdout == "error: No organization id found in config\n"
    assert len(store.puts) == 2 and not fake.calls_to("CreateEnvironment")


def cancelled_when(arrived, spec, env, tmp_path):
    """Runs the probe and cancels its run once `arrived()` holds: the stall
    lasts 30 s, the run must end within 10 s of the cancel."""
    trigger = tmp_path / "cancel"
    path = tmp_path / "job.json"
    path.write_text(json.dumps({**spec, "cancel_when": str(trigger)}))
    proc = subprocess.Popen([str(PROBE), str(path)], env=env, cwd=tmp_path, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert wait_for(lambda: arrived() or proc.poll() is not None, timeout=30)
        trigger.touch()
        out, err = proc.communicate(timeout=10)
    finally:
        proc.kill()
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)


def test_cancelled_while_the_store_stalls(fake, store, kit_env, project, tmp_path):
    store.delay = 30
    r = cancelled_when(lambda: store.in_flight, job(project), kit_env, tmp_path)
    assert r.returncode == 1 and r.stdout.startswith("error: " + UPLOAD), r.stdout + r.stderr
    assert not fake.calls_to("CreateEnvironment") and not fake.calls_to("CreateJob")


def test_cancelled_while_a_call_stalls(fake, store, kit_env, tmp_path):
    fake.on("CreateEnvironment", Stall(30))
    r = cancelled_when(lambda: fake.calls_to("CreateEnvironment"), job(), kit_env, tmp_path)
    assert r.returncode == 1, r.stdout + r.stderr
    assert fake.calls_to("CreateEnvironment")
    time.sleep(0.5)
    assert not fake.calls_to("CreateJob")


@pytest.mark.parametrize("user,username,sent", [("", "alt", None), (None, "alt", b"alt")],
                         ids=["empty-USER-is-used", "USERNAME-without-USER"])
def test_user_identifier(fake, store, kit_env, tmp_path, user, username, sent):
    kit_env.pop("USER", None)
    if user is not None:
        kit_env["USER"] = user
    kit_env["USERNAME"] = username
    r = run_probe(job(), kit_env, tmp_path)
    assert r.stdout == "ok\n", r.stdout + r.stderr
    assert dict(wire_fields(fake.calls_to("CreateJob")[0].raw)).get(2) == sent
