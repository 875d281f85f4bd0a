"""The kit's job files on disk under awkward layouts: a shared temporary
folder whose `tarn` parents another user planted."""
import os
from pathlib import Path

import pytest

from fake_controlplane import fake  # noqa: F401  (fixture)
from test_kit import job, kit_env, run_probe, store  # noqa: F401  (fixtures)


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
