"""A sweep store and its figures carry the provenance record: the base
record's values, the work settings, the library's digest, the stack's true
versions; a fresh layout of the same sweep writes the same attributes, so
damaged ones can still be restored.  Small stores computed in this process."""
import json
import os

import matplotlib
import pytest

import tbsm
from tbsm import cli, provenance
from tbsm.sweep import plan as plan_mod, store as store_mod, sweepfile

matplotlib.use("Agg")


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    folder = tmp_path_factory.mktemp("provenance")
    base = tbsm.Params.baseline().replace(x=0.25)
    base.save(folder / "base.toml")
    spec = folder / "s.toml"
    spec.write_text('[sweep]\nn = 4\nbase = "base.toml"\n'
                    '[axes]\nprice_slope = [1.5, 2.5]\nrho = [0.3, 0.4]\n')
    out = folder / "s.zarr"
    assert cli.main(["sweep", str(spec), "-o", str(out), "--workers", "0", "-q"]) == 0
    assert cli.main(["sweep-plot", str(out), "-o", str(folder / "figures")]) == 0
    return folder, base


def test_the_store_carries_the_record(made):
    folder, base = made
    rec = provenance.read(folder / "s.zarr")
    assert rec["params"] == base.as_dict()
    assert rec["params_source"] == {"name": "sweep base", "path": "base.toml"}
    assert rec["command"] == ["tbsm", "sweep", str(folder / "s.toml")]
    assert rec["extra"]["sweep_sha256"] == provenance.file_sha256(folder / "s.toml")
    assert rec["library"]["sha256"] == rec["library_sha256"] == store_mod.library_sha256()
    assert rec["work"]["engine"] == "closed-form" and len(rec["work"]) == len(tbsm.SETTINGS)
    # Debian's xarray says 999 of itself; the store says which it is.
    assert rec["versions"]["xarray"] not in provenance.PLACEHOLDERS
    assert rec["versions"]["xarray"][0].isdigit()
    assert rec["versions"]["zarr"] and rec["versions"]["dask"]
    # The run's own command and folder are in its log of runs.
    run = json.loads((folder / "s.zarr" / store_mod.RUNS).read_text().splitlines()[-1])
    assert run["command"] == ["tbsm", "sweep", str(folder / "s.toml"), "-o",
                              str(folder / "s.zarr"), "--workers", "0", "-q"]
    assert run["cwd"] == os.getcwd() and run["action"] == "create"


def test_a_fresh_layout_writes_the_same_attributes_anywhere(made, tmp_path, monkeypatch):
    folder, _ = made
    plan = plan_mod.Plan.from_spec(sweepfile.load(folder / "s.toml"))
    texts = []
    for where in ("a", "b"):
        (tmp_path / where).mkdir()
        monkeypatch.chdir(tmp_path / where)  # another folder, a later moment
        store_mod.lay_out(tmp_path / where / "fresh", plan)
        texts.append((tmp_path / where / "fresh" / ".zattrs").read_bytes())
    assert texts[0] == texts[1] == (folder / "s.zarr" / ".zattrs").read_bytes()


def test_the_figures_carry_the_store_s_record_and_their_own_command(made):
    folder, _ = made
    store = provenance.read(folder / "s.zarr")
    names = os.listdir(folder / "figures")
    assert names
    for name in names:
        rec = provenance.read(folder / "figures" / name)
        assert {k: v for k, v in rec.items() if k != "derived"} == store
        assert rec["derived"]["command"][:2] == ["tbsm", "sweep-plot"]
