"""How many connections a command opens to the control plane, and where it
connects: counted by a TCP proxy in front of the fake control plane."""
import os
import socket
import threading
from pathlib import Path

import pytest

from conftest import run_python, run_tarn
from fake_controlplane import TOKEN, FakeControlPlane, fake, write_home  # noqa: F401 (fixture)
from tcp_proxy import TcpProxy
from fake_store import FakeStore
from test_api import certificate, probe  # noqa: F401 (fixture)
from test_kit import job, kit_env, run_probe, store, write_config  # noqa: F401 (fixtures)
from test_py_client import PRELUDE
from test_run import configure

SCRIPT = """# /// script
# dependencies = []
# [tools.tarn]
# job_name = "demo"
# ///
print("hello")
"""


@pytest.fixture
def proxy(fake):
    p = TcpProxy(fake.port).start()
    yield p
    p.stop()


def test_a_run_opens_one_connection(fake, proxy, env, tmp_path):
    configure(env["HOME"], proxy.url)
    (tmp_path / "job.py").write_text(SCRIPT)
    proc = run_tarn(["run", "job.py"], env, cwd=tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert [c.name for c in fake.calls] == ["CreatePackage", "UploadPackageData", "CreateJob"]
    assert proxy.accepted == 1


def test_a_run_connects_while_it_packages_the_folder(fake, env, tmp_path):
    # The connection is made as the run begins, not once the archive is
    # written: when it arrives, no finished archive exists yet.
    def finished_archives():
        done = []
        for path in Path(env["TMPDIR"]).rglob("package.zip"):
            with open(path, "rb") as f:
                f.seek(0, os.SEEK_END)
                f.seek(max(0, f.tell() - 22))
                if f.read(4) == b"PK\x05\x06":
                    done.append(path)
        return done

    seen = []
    proxy = TcpProxy(fake.port, on_accept=lambda: seen.append(finished_archives())).start()
    try:
        configure(env["HOME"], proxy.url)
        (tmp_path / "job.py").write_text(SCRIPT)
        (tmp_path / "data.bin").write_bytes(os.urandom(8 << 20))  # takes a while to pack
        proc = run_tarn(["run", "job.py"], env, cwd=tmp_path)
    finally:
        proxy.stop()
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert [c.name for c in fake.calls] == ["CreatePackage", "UploadPackageData", "CreateJob"]
    assert seen == [[]]


def test_a_name_lookup_and_a_listing_share_one_connection(fake, proxy, env):
    write_home(env["HOME"], proxy.url)
    proc = run_tarn(["clusters", "list", "--deployment", "demo-deployment"], env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert [c.name for c in fake.calls] == ["GetDeploymentByName", "ListClusters"]
    assert proxy.accepted == 1


def test_a_kit_run_opens_one_connection_to_the_control_plane(fake, proxy, env, tmp_path):
    # Package, artifact, environment and job clients: four services, one connection.
    store = FakeStore().start()
    try:
        write_config(env["HOME"], proxy.url)
        store.urls(fake)
        (tmp_path / "data.txt").write_text("x\n")
        r = run_probe(job(includes=[str(tmp_path / "data.txt")]), env, tmp_path)
    finally:
        store.stop()
    assert r.stdout == "ok\n", r.stdout + r.stderr
    assert [c.name for c in fake.calls][-2:] == ["CreateEnvironment", "CreateJob"]
    assert proxy.accepted == 1


def test_submissions_gathered_as_a_programs_first_make_one_channel(fake, proxy, kit_env):
    # They all find no channel kept: one makes it and the others wait for
    # it, rather than each making one to throw away (a TLS handshake each).
    write_config(kit_env["HOME"], proxy.url)
    code = PRELUDE + """
async def go():
    client = tarn._Client.default()
    results = await asyncio.gather(*(client.run(job, {"i": str(i)}) for i in range(16)))
    assert results == [None] * 16, results
asyncio.run(go())
"""
    proc = run_python(code,
                      dict(kit_env, TARN_LOG="tarn_sdk::internal::auth_client=debug"), timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert len(fake.calls_to("CreateJob")) == 16
    assert proc.stderr.count("Creating a channel to") == 1, proc.stderr
    assert proxy.accepted == 1


def test_a_host_named_unix_is_a_host_name(env, tmp_path):
    # Read as a gRPC target, "unix:80" is the Unix socket ./80: the token
    # must not go there.
    connected = threading.Event()
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(str(tmp_path / "80"))
    listener.listen(1)
    listener.settimeout(0.2)

    def watch():
        while not connected.is_set():
            try:
                listener.accept()[0].close()
                connected.set()
            except socket.timeout:
                continue
            except OSError:
                return

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    url = "http://unix:/"
    write_home(env["HOME"], url)
    try:
        proc = run_tarn(["spaces", "list"], env, cwd=tmp_path, timeout=60)
    finally:
        done = connected.is_set()
        connected.set()
        watcher.join()
        listener.close()
    assert not done, "tarn connected to the Unix socket ./80"
    assert f"Failed to connect to endpoint {url}" in proc.stdout + proc.stderr


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_https_to_an_address_literal_checks_the_certificate_for_it(certificate, env, host):
    # The certificate names localhost and 127.0.0.1: both targets (an ipv4:
    # address and a dns: name) must present the host of the URL to TLS.
    plane = FakeControlPlane().start(tls=((certificate / "key.pem").read_bytes(),
                                          (certificate / "cert.pem").read_bytes()))
    try:
        url = f"https://{host}:{plane.port}"
        e = {**env, "SSL_CERT_FILE": str(certificate / "cert.pem")}
        proc = probe(e, url, "ListOrganizations")
        assert proc.returncode == 0, proc.stdout + proc.stderr
        assert [c.authorization for c in plane.calls] == [f"Bearer {TOKEN}"]
    finally:
        plane.stop()
