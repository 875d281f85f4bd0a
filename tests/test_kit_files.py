"""The kit's job files on disk under awkward layouts: folders reached through
links, include paths holding NUL, a shared temporary folder whose `tarn`
parents another user planted, and a temporary folder that cannot be used."""
import io
import os
import shutil
import subprocess
import tempfile
import zipfile
from pathlib import Path

import pytest

from conftest import VENV_PYTHON
from fake_controlplane import fake  # noqa: F401  (fixture)
from tarn import _Env
from test_kit import job, kit_env, run_probe, sha, store  # noqa: F401  (fixtures)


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
