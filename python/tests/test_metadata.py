"""A grid folder says how it was made, enough to reproduce it bit for bit."""
import datetime
import json
import os

import numpy as np
import pytest

import tbsm
from conftest import REPO
from tbsm import cli, output


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    """A run with settings other than the defaults."""
    out = tmp_path_factory.mktemp("meta") / "out"
    argv = ["grid", "-n", "6", "-o", str(out), "--engine", "quadrature", "--tol", "1e-7",
            "-j", "2", "-q", "--no-plot"]
    assert cli.main(argv) == 0
    return out


def test_folder_alone_reproduces_the_grid_bit_for_bit(folder):
    saved = tbsm.read_grid(folder)
    meta = saved.metadata
    assert meta["versions"]["library"] == tbsm.load().version
    with tbsm.Work(**meta["work"]) as w:
        again = tbsm.compute_Omega_data(meta["grid"]["n"], saved.params, w)
    for name in tbsm.OmegaData.ARRAYS:
        assert getattr(again, name).tobytes() == getattr(saved.data, name).tobytes(), name


def test_metadata_records_settings_versions_and_command(folder, lib):
    meta = tbsm.read_grid(folder).metadata
    assert meta["format"] == output.METADATA_FORMAT
    assert meta["grid"] == {"n": 6, "path": "parallel", "threads": 2}
    # Every setting of the work area, from the one table that defines them.
    assert meta["work"] == {"engine": "quadrature", "search": "fast", "max_iter": 64,
                            "limit": 128, "epsrel": 1e-7, "epsabs": 1e-7, "p_min": 0.01}
    assert list(meta["work"]) == [s.name for s in tbsm.SETTINGS]
    assert meta["setting"] == "custom"
    assert meta["versions"]["package"] == tbsm.__version__
    assert (meta["versions"]["library"], meta["versions"]["library_bits"]) == (lib.version, 64)
    assert meta["command"][:4] == ["tbsm", "grid", "-n", "6"]
    assert meta["params"] == tbsm.Params.baseline().as_dict()
    assert meta["params_source"] == "baseline"
    created = datetime.datetime.fromisoformat(meta["created"])
    assert abs(datetime.datetime.now(datetime.timezone.utc) - created).total_seconds() < 600
    with np.load(folder / output.NPZ) as npz:
        inside = json.loads(npz["metadata"].item())
    assert inside == {k: v for k, v in meta.items() if k != "files"}


def test_a_folder_holding_a_mix_is_detected(tmp_path, folder):
    mixed = tmp_path / "mixed"
    mixed.mkdir()
    for name in os.listdir(folder):
        (mixed / name).write_bytes((folder / name).read_bytes())
    (mixed / output.BOUNDS_CSV).write_text("p,bound_a,bound_b\n")
    with pytest.raises(ValueError, match="does not hold one run's complete set"):
        tbsm.read_grid(mixed)


def test_one_version_for_package_and_library(lib):
    assert tbsm.__version__ == lib.version == lib.tbsm_version().decode()
    if REPO is not None:
        with open(os.path.join(REPO, "VERSION")) as f:
            assert f.read().strip() == lib.version
