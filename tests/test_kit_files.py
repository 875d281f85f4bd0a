"""The kit's job files on disk under awkward layouts: folders reached through
links, include paths holding NUL, a shared temporary folder whose `tarn`
parents another user planted, a temporary folder that cannot be used, a
package archive at the size where it stops being read ahead, and a disk
that keeps every file call waiting."""
import io
import json
import os
import random
import re
import shutil
import subprocess
import tempfile
import zipfile
from pathlib import Path

import pytest

from conftest import VENV_PYTHON, slow_disk_library
from fake_controlplane import Reply, _unscripted_reply, fake  # noqa: F401  (fixture)
from fake_store import wait_for
from tarn import _Env
from test_kit import PROBE, job, kit_env, run_probe, sha, store  # noqa: F401  (fixtures)
from test_py_client import PRELUDE

CHUNK = 65536  # the package upload's chunk
PIECE = 16 * CHUNK  # what is read in one trip to the blocking pool


def package_files(fake):
    upload = fake.calls_to("UploadPackageData")[0]
    archive = zipfile.ZipFile(io.BytesIO(b"".join(m.chunk for m in upload.request)))
    return {n: archive.read(n) for n in archive.namelist() if not n.endswith("/")}


def artifact_map(fake):
    return dict(fake.calls_to("CreateEnvironment")[0].request.artifact_path_to_sha256_hash)


def test_a_folder_reached_twice_is_packaged_twice_and_the_map_agrees(fake, store, kit_env, tmp_path):
    data = tmp_path / "data"
    (data / "b_real").mkdir(parents=True)
    (data / "top.txt").write_text("top")
    (data / "b_real" / "f.txt").write_text("f")
    (data / "a_link").symlink_to(data / "b_real")
    (data / "b_real" / "up").symlink_to(data)  # a cycle: ends the copy there
    r = run_probe(job(includes=[str(data)]), kit_env, tmp_path)
    assert r.stdout == "ok\n", r.stdout + r.stderr

    files = package_files(fake)
    assert files.keys() == {"top.txt", "b_real/f.txt", "a_link/f.txt", "__init__.py", "runner.py"}
    assert files["a_link/f.txt"] == files["b_real/f.txt"] == b"f"
    # Every artifact the environment lists is a file of the package, with the same bytes.
    listed = artifact_map(fake)
    assert listed.keys() == {"data/top.txt", "data/b_real/f.txt", "__init__.py", "runner.py"}
    for key, digest in listed.items():
        assert sha(files[key.removeprefix("data/")]) == digest, key


def test_include_paths_holding_nul_name_nothing(fake, store, kit_env, tmp_path, monkeypatch):
    (tmp_path / "secret").write_text("top secret")
    (tmp_path / "dir").mkdir()
    (tmp_path / "dir" / "x.txt").write_text("x")
    includes = [str(tmp_path / "secret\0.txt"), str(tmp_path / "dir\0")]
    r = run_probe(job(includes=includes), kit_env, tmp_path)
    assert r.stdout == "ok\n", r.stdout + r.stderr
    assert package_files(fake).keys() == {"__init__.py", "runner.py"}
    assert artifact_map(fake).keys() == {"__init__.py", "runner.py"}
    assert not [p for p in store.puts if p.body in (b"top secret", b"x")]

    monkeypatch.setenv("TMPDIR", kit_env["TMPDIR"])
    env = _Env.new("3.11")
    env.include(includes)
    assert os.listdir(env.to_tmp_dir()) == []


def plant_link(path, tmp_path):
    decoy = tmp_path / "decoy"
    decoy.mkdir()
    path.symlink_to(decoy)
    return decoy


def plant_other_owner(path, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("giving a folder to another user needs root")
    path.mkdir()
    os.chown(path, 4242, 4242)
    return path


@pytest.mark.parametrize("plant", [plant_link, plant_other_owner], ids=["link", "other-owner"])
@pytest.mark.parametrize("parent", ["tarn", "tarn_env"])
def test_a_planted_temporary_parent_is_refused(fake, store, kit_env, tmp_path, parent, plant):
    folder = Path(kit_env["TMPDIR"]) / parent
    target = plant(folder, tmp_path)
    r = run_probe(job(), kit_env, tmp_path)
    assert r.returncode == 1, r.stdout + r.stderr
    assert r.stdout == (f'error: The temporary folder "{folder}" is not a folder owned by the current '
                        "user; set TMPDIR to a folder of your own\n")
    assert os.listdir(target) == []  # nothing made inside what the other user controls
    assert not fake.calls_to("CreatePackage")


def under_a_file(top):
    (top / "file").write_text("")
    return top / "file" / "tmp", top / "file" / "tmp"


def a_file(top):
    (top / "file").write_text("")
    return top / "file", top / "file"


def read_only(top):
    (top / "ro").mkdir(mode=0o555)
    return top / "ro", top / "ro" / "tarn"


# (make the folder: returns TMPDIR and the folder named, the system's text)
UNUSABLE = [
    (a_file, "Not a directory (os error 20)"),
    (under_a_file, "Not a directory (os error 20)"),
    (read_only, "Permission denied (os error 13)"),
]


@pytest.mark.parametrize("make,text", UNUSABLE, ids=["a-file", "under-a-file", "read-only"])
def test_an_unusable_temporary_folder_is_named(make, text):
    # Root writes anywhere: the folder is made read-only for another user,
    # who must be able to reach it.
    top = Path(tempfile.mkdtemp())
    try:
        top.chmod(0o755)
        tmpdir, named = make(top)
        as_other = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if os.geteuid() == 0 else []
        code = "import tarn\ntry:\n    tarn._Env.new('3.11').to_tmp_dir()\nexcept RuntimeError as e:\n    print(e)"
        env = dict(os.environ, TMPDIR=str(tmpdir), HOME=str(top))
        r = subprocess.run([*as_other, str(VENV_PYTHON), "-c", code], env=env, cwd=top,
                           capture_output=True, text=True, timeout=60)
        assert r.stdout == f'{text} at path "{named}"\n', r.stdout + r.stderr
    finally:
        shutil.rmtree(top)


def open_archives(pid):
    """The package archives that process `pid` has open."""
    found = []
    for fd in Path(f"/proc/{pid}/fd").glob("*"):
        try:
            target = os.readlink(fd)
        except OSError:
            continue  # closed meanwhile
        if target.endswith("/package.zip"):
            found.append(target)
    return found


def run_watching_the_archive(fake, spec, env, tmp_path):
    """Runs the probe on `spec`; the package archives it had open while its
    CreatePackage call was in."""
    seen, running = [], {}

    def look(call):
        wait_for(lambda: "proc" in running)
        seen.extend(open_archives(running["proc"].pid))
        return Reply(_unscripted_reply("CreatePackage", call.request))

    fake.on("CreatePackage", look)
    path = tmp_path / "job.json"
    path.write_text(json.dumps(spec))
    running["proc"] = proc = subprocess.Popen([str(PROBE), str(path)], env=env, cwd=tmp_path, text=True,
                                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert out == "ok\n", out + err
    return seen


# (id, the archive's size)
ARCHIVES = [
    ("sixteen-full-chunks", PIECE),
    ("sixteen-chunks-the-last-short", PIECE - CHUNK + 1000),
    ("seventeen-chunks", PIECE + 1),
]


@pytest.mark.parametrize("size", [a[1] for a in ARCHIVES], ids=[a[0] for a in ARCHIVES])
def test_no_archive_is_open_while_the_plane_is_asked_for_its_package(fake, store, kit_env, tmp_path, size):
    # An archive that fits in one piece is read before the plane is asked for
    # the package, and closed once read, even when its last chunk fills the
    # piece; a larger one is opened only for its upload. Either way the
    # submission waits on the plane with no archive open, and the upload
    # sends the whole archive in full chunks. The archive holds an include of
    # random bytes (stored by deflate as they are) beside the runner files:
    # the include's size is tried until the archive has the size wanted.
    blob = tmp_path / "blob.bin"
    n = size - 1000
    for _ in range(6):
        data = random.Random(n).randbytes(n)
        blob.write_bytes(data)
        seen = run_watching_the_archive(fake, job(includes=[str(blob)]), kit_env, tmp_path)
        chunks = [m.chunk for m in fake.calls_to("UploadPackageData")[-1].request]
        got = sum(map(len, chunks))
        if got == size:
            break
        n += size - got
    assert got == size
    assert seen == [], "open while the plane was waited on"
    assert [len(c) for c in chunks[:-1]] == [CHUNK] * (len(chunks) - 1)
    assert len(chunks) == -(-size // CHUNK)
    assert zipfile.ZipFile(io.BytesIO(b"".join(chunks))).read("blob.bin") == data


SLOW_DISK = """
import os
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})  # one worker thread
env.include([os.environ["BIG"]])
job = tarn._Job.new("big", env)
job.main = tarn._Function.from_code("main", "def main(**kw):\\n    print(kw)\\n")
client = tarn._Client.default()

async def main():
    try:
        await client.run(job, {"tag": "big"})
        print("ok")
    except Exception as e:
        print(" | ".join(str(e).splitlines()))

asyncio.run(main())
"""


def test_a_large_archive_is_read_for_its_upload_off_the_worker(fake, store, kit_env, tmp_path):
    # On a disk that keeps every call on the package's temporary folder
    # waiting (a preloaded library), an archive larger than one piece is read
    # for its upload while its submission's worker thread is free: with the
    # hold check on, no stretch longer than one call's wait is reported.
    shim = slow_disk_library(tmp_path)
    big = tmp_path / "big.bin"
    big.write_bytes(random.Random(0).randbytes(PIECE))  # stored as it is: a little over one piece
    sanitized = "libasan" in kit_env.get("LD_PRELOAD", "")
    pause, limit = ("1100", "1000") if sanitized else ("300", "250")
    env = dict(kit_env, BIG=str(big), SLOW_DISK=os.path.join(kit_env["TMPDIR"], "tarn-package-"), SLOW_DISK_MS=pause,
               TARN_FIBER_HOLD_LIMIT_MS=limit,
               LD_PRELOAD=" ".join(filter(None, [kit_env.get("LD_PRELOAD"), str(shim)])))
    proc = subprocess.run([str(VENV_PYTHON), "-c", PRELUDE + SLOW_DISK], env=env, capture_output=True,
                          text=True, timeout=240)
    assert proc.stdout == "ok\n", proc.stdout + proc.stderr
    slowed = re.search(r"slow disk: (\d+) calls slowed", proc.stderr)
    assert slowed and int(slowed.group(1)) > 16, proc.stderr  # the archive's reads among them
    assert "held its worker thread" not in proc.stderr, proc.stderr
    chunks = [m.chunk for m in fake.calls_to("UploadPackageData")[0].request]
    assert len(chunks) > 16 and b"".join(chunks).startswith(b"PK")
