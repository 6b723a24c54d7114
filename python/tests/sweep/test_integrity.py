"""A sweep store that stays right: points not computed read as such, every
chunk recorded with a checksum, damage found by `sweep-check` and repaired
by `--resume`, `--overwrite` that touches only what the sweep wrote, grids
without a finite objective told apart from "no equilibrium".  All in this
process (--workers 0): no cluster, a second or two each."""
import json
import os
import shutil

import numpy as np
import pytest

from tbsm import cli
from tbsm.sweep import plan as plan_mod, store as store_mod, sweepfile
from tbsm.sweep.worker import compute_chunk

from sweeptools import assert_same_store, store_files

# Nine points of 5 x 5 grids in three chunks of three; rho = 1 makes the
# grid fail, sigma1 = 40 without the tail term makes every objective NaN.
SPEC = """
[sweep]
n = 5
points_per_chunk = 3
[axes]
sigma1 = [0.2, 40.0, 0.3]
rho = [0.2, 0.6, 1.0]
"""
BASE = "w_tail = 0.0\n"


def run(capsys, *argv):
    code = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    """The sweep, uninterrupted, in this process."""
    import tbsm
    folder = tmp_path_factory.mktemp("integrity")
    tbsm.Params.baseline().replace(w_tail=0.0).save(folder / "base.toml")
    spec = folder / "sweep.toml"
    spec.write_text(SPEC.replace("[sweep]\n", "[sweep]\nbase = \"base.toml\"\n"))
    out = folder / "reference.zarr"
    assert cli.main(["sweep", str(spec), "-o", str(out), "--workers", "0", "-q"]) == 0
    return spec, out


@pytest.fixture
def copy(reference, tmp_path):
    spec, out = reference
    target = tmp_path / "store.zarr"
    shutil.copytree(out, target)
    return spec, target


def delete(path):
    os.unlink(path)


def truncate(path):
    data = path.read_bytes()
    path.write_bytes(data[:len(data) // 2])


def garble(path):
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0xFF  # same length, one byte changed
    path.write_bytes(bytes(data))


def foreign(store):
    (store / "NOTES.txt").write_text("mine")
    (store / "omega_a" / "figures").mkdir()
    (store / "omega_a" / "figures" / "a.png").write_bytes(b"png")


# (damage, check's exit status, what check says, chunks resume computes again)
CORRUPTIONS = [
    ("omega_a/1.0.0.0", delete, 1, "damaged: chunk (1, 0): omega_a/1.0.0.0 is missing", 1),
    ("ka/0.0.0.0", truncate, 1, "damaged: chunk (0, 0): its files do not match their "
                                "checksum", 1),
    ("omega_b/2.0.0.0", garble, 1, "damaged: chunk (2, 0): its files do not match", 1),
    ("status/2.0", delete, 1, "damaged: chunk (2, 0): status/2.0 is missing", 1),
    ("done/1.0", delete, 1, "damaged: chunk (1, 0): done/1.0 is missing", 1),
    ("done/0.0", garble, 1, "damaged: chunk (0, 0): its files do not match", 1),
    (store_mod.RECORD, delete, 1, "chunk (2, 0) is marked done without a checksum", 3),
    (".tbsm-tmp/.tbsm-write-0.0.0.0.99.abcd", None, 0, "1 half-written file", 0),
    # The layout's files are covered by the manifest's checksums, and
    # restored from the plan by --resume (no chunk is computed again).
    ("rho/0", garble, 1, "damaged: rho/0 does not match its checksum", 0),
    ("sigma1/.zattrs", "edit", 1, "damaged: sigma1/.zattrs does not match its checksum", 0),
    (".zattrs", "edit", 1, "damaged: .zattrs does not match its checksum", 0),
    (".zmetadata", delete, 1, "damaged: .zmetadata is missing", 0),
    ("NOTES.txt", None, 1, "foreign: NOTES.txt", 0),
    # Named like a temporary file, it is the user's all the same.
    ("omega_a/.tbsm-write-1.0.0.0.99.abcd", None, 1,
     "foreign: omega_a/.tbsm-write-1.0.0.0.99.abcd", 0),
]


def edit(path):
    """A change that keeps the JSON valid: a title rewritten."""
    attrs = json.loads(path.read_text())
    attrs["long_name" if "long_name" in attrs else "title"] = "edited"
    path.write_text(json.dumps(attrs))


def _id(case):
    damage = case[1]
    return f"{case[0]}-{damage if isinstance(damage, str) else damage.__name__ if damage else 'added'}"


@pytest.mark.parametrize("name, damage, status, said, again", CORRUPTIONS,
                         ids=[_id(c) for c in CORRUPTIONS])
def test_damage_is_found_by_check_and_repaired_by_resume(capsys, reference, copy, name, damage,
                                                         status, said, again):
    _, ref = reference
    spec, store = copy
    added = damage is None and name != "NOTES.txt" and not name.startswith(".tbsm-tmp")
    if name == "NOTES.txt":
        foreign(store)
    elif damage is None:
        (store / name).write_bytes(b"half")
    elif damage == "edit":
        edit(store / name)
    else:
        damage(store / name)
    code, out, err = run(capsys, "sweep-check", store)
    assert code == status, out + err
    assert said in out

    code, out, err = run(capsys, "sweep", spec, "-o", store, "--resume", "--workers", "0")
    assert code == 0, err
    done_before = 9 - 3 * again
    assert f"computed {3 * again} points ({done_before} done before" in out
    if again:
        assert f"{again} chunk{'s' if again > 1 else ''} failed verification" in out
    if added:
        assert (store / name).read_bytes() == b"half"  # the user's: never removed
        (store / name).unlink()
    if name == "NOTES.txt":
        # Left alone by resume; --overwrite refuses to delete it.
        assert (store / "NOTES.txt").read_text() == "mine"
        code, _, err = run(capsys, "sweep", spec, "-o", store, "--overwrite")
        assert code == 2 and "holds files the sweep did not write (NOTES.txt, " \
                             "omega_a/figures/)" in err
        assert (store / "omega_a" / "figures" / "a.png").exists()
        mine = store_files(store)
        theirs = store_files(ref)
        theirs.pop(store_mod.RUNS)  # the log of runs: one more line
        assert {k: v for k, v in mine.items() if k in theirs} == theirs
        return
    assert_same_store(store, ref)
    code, out, _ = run(capsys, "sweep-check", store)
    assert code == 0 and "no damage; complete" in out


def test_overwrite_replaces_a_store_of_only_its_own_files(capsys, reference, copy):
    _, ref = reference
    spec, store = copy
    (store / "omega_a" / "0.0.0.0").unlink()
    code, _, err = run(capsys, "sweep", spec, "-o", store, "--overwrite", "--workers", "0", "-q")
    assert code == 0, err
    assert_same_store(store, ref)


def partial_store(folder):
    """The sweep's store with only its middle chunk computed."""
    import tbsm
    tbsm.Params.baseline().replace(w_tail=0.0).save(folder / "base.toml")
    (folder / "sweep.toml").write_text(SPEC.replace("[sweep]\n",
                                                    "[sweep]\nbase = \"base.toml\"\n"))
    plan = plan_mod.Plan.from_spec(sweepfile.load(folder / "sweep.toml"))
    store = store_mod.create(folder / "partial.zarr", plan)
    try:
        store.write((1, 0), compute_chunk(plan, (1, 0)))
    finally:
        store.close()
    return folder / "partial.zarr"


def test_points_not_computed_read_as_missing_the_same_way_every_time(tmp_path):
    """Every variable has a fill value: a point not computed is NaN in
    xarray (NOT_COMPUTED, 0 and None in zarr itself), never whatever the
    memory held."""
    import xarray as xr
    import zarr
    path = partial_store(tmp_path)
    for _ in range(2):
        ds = xr.open_zarr(path)
        status = ds["status"].values
        assert np.isnan(status[[0, 2]]).all() and not np.isnan(status[1]).any()
        assert int((ds["done"] == 1).sum()) == 3 and int(ds["done"].isnull().sum()) == 6
        assert int(ds["n_equilibria"].isnull().sum()) == 6
        assert np.isnan(ds["omega_a"].values[[0, 2]]).all()
    group = zarr.open_group(str(path), mode="r")
    raw = {name: group[name][...] for name in ("status", "n_equilibria", "done", "chain")}
    assert (raw["status"][[0, 2]] == plan_mod.NOT_COMPUTED).all()
    assert (raw["n_equilibria"][[0, 2]] == plan_mod.NOT_COMPUTED).all()
    assert (raw["done"][[0, 2]] == 0).all() and (raw["done"][1] == 1).all()
    assert set(raw["chain"][[0, 2]].ravel()) == {None}
    computed = {int(s) for s in raw["status"][1]}
    assert plan_mod.NOT_COMPUTED not in computed


def test_grids_without_a_finite_objective_have_their_own_status(reference):
    """sigma1 = 40: every objective is NaN although the grid succeeds; that
    is not "no equilibrium"."""
    import xarray as xr
    from tbsm.sweep import plot
    _, ref = reference
    ds = xr.open_zarr(ref)
    row = ds.sel(sigma1=40.0)
    assert (row["status"].values[:2] == plan_mod.NO_FINITE_OBJECTIVE).all()
    assert (row["n_equilibria"].values[:2] == -1).all()
    assert np.isnan(row["omega_a"].values).all()
    assert int(row["status"].values[2]) == 5  # rho = 1 fails before any objective
    good = ds.sel(sigma1=0.2, rho=0.2)
    assert int(good["status"]) == 0 and int(good["n_equilibria"]) >= 1
    view = plot._View(ds)
    assert int(view.no_finite.sum()) == 2 and int(view.failed.sum()) == 3
    assert not (view.count[view.no_finite] == 0).any()  # never drawn as "none"


def test_the_store_describes_itself_and_exports_to_netcdf(reference, tmp_path):
    import xarray as xr
    _, ref = reference
    ds = xr.open_zarr(ref)
    for name in ds.variables:
        if name not in ("chain", "regime"):  # text
            assert ds[name].attrs.get("long_name") and ds[name].attrs.get("units"), name
    assert ds["chain"].attrs["long_name"]
    assert ds["sigma1"].attrs["long_name"] == "period-1 scale of the map coefficients"
    assert ds["sigma1"].attrs["units"] == "1"
    status = ds["status"].attrs
    assert plan_mod.NOT_COMPUTED in status["flag_values"]
    assert len(status["flag_values"]) == len(status["flag_meanings"].split())
    assert ds["done"].attrs["flag_meanings"] == "not_computed computed"
    assert list(ds["eq"].values) == list(range(8))
    identity = json.loads(ds.attrs["identity"])
    assert identity["fields"] == ["sigma1", "rho"]
    nc = tmp_path / "sweep.nc"
    ds.to_netcdf(nc)
    back = xr.open_dataset(nc)
    assert np.array_equal(back["omega_a"].values, ds["omega_a"].values, equal_nan=True)
    assert json.loads(back.attrs["base"]) == json.loads(ds.attrs["base"])


def test_creating_a_million_point_store_writes_a_fixed_number_of_files(tmp_path):
    """The layout is metadata and coordinates; no chunk of results exists
    before it is computed."""
    def files(points):
        text = (f"[sweep]\nn = 5\nmax_points = {points}\n[axes]\n"
                f"rho = {{start = 0.1, stop = 0.5, num = {points // 1000}}}\n"
                f"x = {{start = 0.0, stop = 1.0, num = 1000}}\n")
        (tmp_path / "s.toml").write_text(text)
        plan = plan_mod.Plan.from_spec(sweepfile.load(tmp_path / "s.toml"))
        out = tmp_path / f"{points}.zarr"
        store_mod.create(out, plan).close()
        return len(store_files(out)), plan.ntasks
    small, small_tasks = files(10_000)
    big, big_tasks = files(1_000_000)
    assert big_tasks > 10 * small_tasks
    assert big == small


def test_a_link_to_a_store_stands_for_the_store(capsys, reference, copy, tmp_path):
    _, ref = reference
    spec, store = copy
    (store / "kb" / "1.0.0.0").unlink()
    link = tmp_path / "link.zarr"
    link.symlink_to(store)
    code, out, _ = run(capsys, "sweep-check", link)
    assert code == 1 and "kb/1.0.0.0 is missing" in out
    code, out, err = run(capsys, "sweep", spec, "-o", link, "--resume", "--workers", "0")
    assert code == 0, err
    assert_same_store(store, ref)
    code, out, err = run(capsys, "sweep-plot", link, "-o", tmp_path / "figures")
    assert code == 0, err
    code, out, err = run(capsys, "sweep", spec, "-o", link, "--overwrite", "--workers", "0", "-q")
    assert code == 0, err
    assert link.is_symlink() and link.resolve() == store.resolve()
    assert_same_store(store, ref)


def remove_variable(store):
    shutil.rmtree(store / "omega_b")


def garble_metadata(store):
    (store / "ka" / ".zarray").write_text("{ not json")


def wrong_shape(store):
    meta = json.loads((store / "status" / ".zarray").read_text())
    meta["shape"] = [4, 3]
    (store / "status" / ".zarray").write_text(json.dumps(meta))


def garble_attributes(store):
    attrs = json.loads((store / ".zattrs").read_text())
    attrs["identity"] = "{"
    (store / ".zattrs").write_text(json.dumps(attrs))


def garble_without_manifest(store):
    garble_metadata(store)
    (store / store_mod.MANIFEST).unlink()


# (damage, what check says, chunks resume computes again; None: resume refuses)
LAYOUT_DAMAGE = [
    (remove_variable, "damaged: omega_b/.zarray is missing", 3),
    (garble_metadata, "damaged: ka/.zarray does not match its checksum", 0),
    (wrong_shape, "damaged: status/.zarray does not match its checksum", 0),
    (garble_attributes, "damaged: .zattrs does not match its checksum", 0),
    (garble_without_manifest, "the layout's manifest is missing", None),
]


@pytest.mark.parametrize("damage, said, again", LAYOUT_DAMAGE,
                         ids=[c[0].__name__ for c in LAYOUT_DAMAGE])
def test_a_damaged_layout_is_damage_refused_by_plot_and_restored_by_resume(
        capsys, monkeypatch, reference, copy, tmp_path, damage, said, again):
    """sweep-check exits 1 (damage, not "no store"), sweep-plot refuses in
    one line without a figure, --resume restores the layout's files from
    the plan where they are this sweep's, before any cluster starts."""
    from tbsm.sweep import runner

    def refuse(*a, **k):
        raise AssertionError("a cluster was started for a damaged store")
    monkeypatch.setattr(runner, "cluster", refuse)
    spec, store = copy
    damage(store)
    before = store_files(store)
    code, out, err = run(capsys, "sweep-check", store)
    assert code == 1 and said in out, out + err
    code, out, err = run(capsys, "sweep-plot", store, "-o", tmp_path / "figures")
    assert code == 2 and "is damaged" in err and len(err.splitlines()) == 1, err
    assert store_files(store) == before and not (tmp_path / "figures").exists()
    code, out, err = run(capsys, "sweep", spec, "-o", store, "--resume", "--workers", "0")
    if again is None:
        assert code == 2 and "--overwrite computes it again" in err, err
        assert len(err.splitlines()) == 1, err
        assert store_files(store) == before
        return
    assert code == 0, err
    assert f"computed {3 * again} points" in out
    assert_same_store(store, reference[1])


def test_a_store_of_the_grid_games_equilibria_is_refused_not_mixed(capsys, copy, reference,
                                                                   tmp_path):
    """A store of an earlier version, which kept the grid game's equilibria
    (its identity does not say how they were found; no regrets, stability
    or flags), is neither resumed, checked nor plotted; --overwrite
    replaces it."""
    spec, store = copy
    for name in (".zattrs", ".zmetadata"):
        meta = json.loads((store / name).read_text())
        attrs = meta if name == ".zattrs" else meta["metadata"][".zattrs"]
        identity = json.loads(attrs["identity"])
        del identity["equilibria"]
        attrs["identity"] = json.dumps(identity)
        (store / name).write_text(json.dumps(meta))
    for name in ("regret_a", "regret_b", "stable", "flags"):
        shutil.rmtree(store / f"equilibrium_{name}")
    before = store_files(store)
    for command, said in (
            (["sweep", spec, "-o", store, "--resume", "--workers", "0"],
             "holds a different sweep (equilibria differs); --overwrite to replace it"),
            (["sweep-check", store], "was made by an earlier version of tbsm"),
            (["sweep-plot", store, "-o", tmp_path / "figures"],
             "was made by an earlier version of tbsm")):
        code, out, err = run(capsys, *command)
        assert code == 2 and said in err and len(err.splitlines()) == 1, err
    assert store_files(store) == before
    code, _, err = run(capsys, "sweep", spec, "-o", store, "--overwrite", "--workers", "0", "-q")
    assert code == 0, err
    assert_same_store(store, reference[1])


def test_a_store_with_a_damaged_chunk_is_not_plotted(capsys, copy, tmp_path):
    _, store = copy
    truncate(store / "status" / "1.0")
    code, _, err = run(capsys, "sweep-plot", store, "-o", tmp_path / "figures")
    assert code == 2 and "1 damaged chunk" in err and len(err.splitlines()) == 1, err


def test_every_point_has_the_maps_regime_class_and_a_light_store_keeps_no_grid(reference,
                                                                             tmp_path):
    """`regime` is the class the map colours a point by (its certified
    set's corners, or why it has none); `store = "equilibria"` keeps the
    same values, bit for bit, without the grids."""
    import xarray as xr
    from tbsm.sweep import plot
    spec, ref = reference
    ds = xr.open_zarr(ref)
    view = plot._View(ds)
    regimes = ds["regime"].values.ravel()
    for k, text in enumerate(regimes):
        if view.no_finite[k]:
            assert text == "no finite objective"
        elif view.failed[k]:
            assert text == "library failed"
        else:
            assert text == plan_mod.class_text(view.set_key(k)) and text.startswith("(")
            assert text.count("(") == int(view.count[k])
    assert {"no finite objective", "library failed"} <= set(regimes)

    light_spec = spec.parent / "light.toml"  # beside its base record
    light_spec.write_text(spec.read_text().replace("[sweep]\n", "[sweep]\nstore = \"equilibria\"\n"))
    light = tmp_path / "light.zarr"
    assert cli.main(["sweep", str(light_spec), "-o", str(light), "--workers", "0", "-q"]) == 0
    lds = xr.open_zarr(light)
    assert not set(plan_mod.GRIDS) & set(lds.variables)
    for name in lds.data_vars:
        a, b = lds[name].values, ds[name].values
        assert a.dtype == b.dtype and a.tobytes() == b.tobytes() if a.dtype != object \
            else list(a.ravel()) == list(b.ravel()), name
    assert sum(map(len, store_files(light).values())) < sum(map(len, store_files(ref).values()))
    assert cli.main(["sweep-check", str(light)]) == 0


def test_a_users_folder_named_like_a_staging_folder_stays(capsys, reference, tmp_path):
    """Creating a store removes the staging folders its killed creators
    left beside it, and nothing else of that name."""
    spec, ref = reference
    theirs = tmp_path / ".new.zarr.tbsm-new-mine"       # a user's, named like ours
    theirs.mkdir()
    (theirs / "notes.txt").write_text("mine")
    dead = tmp_path / ".new.zarr.tbsm-new-dead"         # a killed creator's
    (dead / store_mod.TMP).mkdir(parents=True)
    code, _, err = run(capsys, "sweep", spec, "-o", tmp_path / "new.zarr", "--workers", "0",
                       "-q")
    assert code == 0, err
    assert (theirs / "notes.txt").read_text() == "mine" and not dead.exists()
    assert_same_store(tmp_path / "new.zarr", ref)
