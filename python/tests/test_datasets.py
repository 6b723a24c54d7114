"""Results as Datasets and netCDF-4 files: every result's Dataset through a
file and back with both of xarray's netCDF engines gives the same arrays
and attributes, compressed, without a warning; every attribute is a number
or a string, and each text that claims to be JSON parses; the writer never
replaces a file unless asked and leaves nothing behind."""
import dataclasses
import json
import os
import warnings

import numpy as np
import pytest

import tbsm
from tbsm import datasets, grid_game, netcdf
from tbsm.certified import Failure
import tbsm._json
import tbsm.provenance
from tbsm.sweep.plan import VARIABLES

xr = pytest.importorskip("xarray")
pytest.importorskip("netCDF4")




@pytest.fixture(scope="module")
def results():
    """One of each result, small: a grid, a certified set with derivatives
    and the planner, a search along a field with a failure recorded, and a
    regime diagram."""
    base = tbsm.Params.baseline()
    with tbsm.Work(**tbsm.ANALYSIS) as w:
        grid = tbsm.compute_Omega_data(6, base.replace(price_slope=2.2), w)
    eq = tbsm.equilibria(base.replace(price_slope=2.2), derivatives=True, planner=True)
    along = tbsm.equilibria_along(base, "price_slope", 1.8, 2.6, 5)
    failed = Failure(2.0, 5, "tbsm_equilibria", ("gsl error @ tbsm(1): first [5]",
                                                 "gsl error @ tbsm(2): \"second\" [5]"))
    assert along.values[1] == failed.value
    along = dataclasses.replace(along, sets=(along.sets[0], None, *along.sets[2:]),
                                failures=(failed,))
    regimes = tbsm.regimes(base, "price_slope", (1.8, 2.2), "rho", (0.3, 0.5), lines=3)
    return {"grid": grid, "equilibria": eq, "along": along, "regimes": regimes,
            "planner": eq.planner}


KINDS = ["grid", "equilibria", "along", "regimes", "planner"]


@pytest.mark.parametrize("kind", KINDS)
def test_a_result_reads_back_from_its_file_identical(results, kind, tmp_path):
    ds = results[kind].to_dataset()
    path = tmp_path / f"{kind}.nc"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert results[kind].to_netcdf(path) == str(path)
        for engine in netcdf.engines():
            with xr.open_dataset(path, engine=engine) as back:
                back = back.load()
            xr.testing.assert_identical(back, ds)
            for name in ds.variables:  # the same types, texts as texts
                assert (back[name].dtype == ds[name].dtype
                        or ds[name].dtype.kind in "OU" and back[name].dtype == object), name
    assert os.listdir(tmp_path) == [f"{kind}.nc"]  # no staging folder left
    # Every variable compressed, texts included (as character arrays), but
    # scalars, which HDF5 stores whole.
    for name, f in netcdf.filters(path).items():
        if name.endswith(netcdf.STRLEN) or ds[name].ndim == 0:
            continue
        assert f.get("zlib") and f.get("shuffle") and f.get("complevel") == netcdf.COMPLEVEL, name


def _check_attrs(attrs, where):
    named = set(attrs.get(datasets.JSON_ATTRIBUTES, "").split())
    for key, value in attrs.items():
        if isinstance(value, (list, tuple, np.ndarray)):  # CF's codes: numbers only
            assert all(isinstance(v, (int, np.integer)) and not isinstance(v, bool)
                       for v in value), (where, key, value)
            continue
        assert isinstance(value, (str, int, float, np.integer, np.floating)), (where, key, value)
        assert not isinstance(value, bool), (where, key)
        if key in named:
            json.loads(value)
        elif isinstance(value, str):
            # A mapping or a list that is not declared JSON is a repr.
            assert not value.lstrip().startswith(("{", "[", "(")), (where, key, value)
    return named


@pytest.mark.parametrize("kind", KINDS)
def test_attributes_are_numbers_or_texts_and_the_json_ones_parse(results, kind):
    ds = results[kind].to_dataset()
    named = _check_attrs(ds.attrs, kind)
    assert "provenance" in named and ("run" in named) == hasattr(results[kind], "run")
    record = json.loads(ds.attrs["provenance"])
    assert record["format"] == tbsm.provenance.FORMAT and record["library"]["sha256"]
    # A record given is the one kept.
    given = tbsm.provenance.record(params=tbsm.Params.baseline(), command=["made", "here"])
    again = results[kind].to_dataset(provenance=given)
    assert json.loads(again.attrs["provenance"]) == json.loads(tbsm._json.dumps(given))
    # The run record is the result's own, through JSON.
    if hasattr(results[kind], "run"):
        assert datasets.decoded_attrs(ds.attrs)["run"] == json.loads(tbsm._json.dumps(
            results[kind].run))
    for name in ds.variables:
        _check_attrs(ds[name].attrs, f"{kind}.{name}")
        if ds[name].dtype.kind == "f" and name not in ds.coords:
            assert "long_name" in ds[name].attrs, (kind, name)


@pytest.mark.parametrize("kind", KINDS)
def test_tbsm_provenance_reads_the_record_of_a_file(results, kind, tmp_path):
    given = tbsm.provenance.record(params=tbsm.Params.baseline(), command=["tbsm", kind])
    path = results[kind].to_netcdf(tmp_path / "r.nc", provenance=given)
    assert tbsm.provenance.read(path) == json.loads(tbsm._json.dumps(given))


def test_json_attrs_keeps_numbers_and_texts_and_encodes_the_rest():
    attrs = datasets.json_attrs({"n": 5, "x": 0.5, "s": "text", "flag": True, "nan": np.nan,
                                 "m": {"a": [1, None]}, "l": [1, 2], "none": None,
                                 datasets.JSON_ATTRIBUTES: "earlier"})
    assert attrs == {"n": 5, "x": 0.5, "s": "text", "flag": "true", "nan": "null",
                     "m": '{"a": [1, null]}', "l": "[1, 2]", "none": "null",
                     datasets.JSON_ATTRIBUTES: "earlier flag nan m l none"}
    assert datasets.json_attrs(attrs) == attrs  # once is enough
    assert datasets.decoded_attrs(attrs)["m"] == {"a": [1, None]}


def test_the_grid_dataset_holds_the_grid_bit_for_bit_named_as_a_store(results):
    g = results["grid"]
    ds = g.to_dataset(source="test")
    assert ds.attrs["source"] == "test" and ds.attrs["n"] == g.n
    assert np.array_equal(ds.pa.values, g.p) and np.array_equal(ds.pb.values, g.p)
    for name in ("omega_a", "omega_b", "ka", "kb"):
        assert ds[name].dims == ("pa", "pb")
        assert ds[name].values.tobytes() == getattr(g, name).tobytes(), name
    assert ds.bound_a.dims == ("pb",) and ds.bound_a.values.tobytes() == g.bound_a.tobytes()
    assert ds.bound_b.dims == ("pa",) and ds.bound_b.values.tobytes() == g.bound_b.tobytes()
    assert np.array_equal(ds.best_response_a.values,
                          g.p[grid_game.best_response_a(g.omega_a)])
    assert np.array_equal(ds.best_response_b.values,
                          g.p[grid_game.best_response_b(g.omega_b)])
    cells = grid_game.equilibrium_cells(g.omega_a, g.omega_b)
    assert len(cells) and sorted(map(tuple, np.argwhere(ds.equilibrium_cell.values == 1))) == \
        sorted(map(tuple, cells))
    # Each quantity is described once: the sweep store's table.
    table = {v.name: v.attrs for v in VARIABLES}
    for name in ("omega_a", "ka", "bound_b", "best_response_a"):
        assert ds[name].attrs == table[name], name


def test_the_along_dataset_holds_boundaries_events_branches_and_failures(results):
    along = results["along"]
    ds = along.to_dataset()
    assert ds.sizes["boundary"] == len(along.boundaries) > 0
    assert np.array_equal(ds.boundary_value.values, [b.value for b in along.boundaries])
    assert all(lo <= v <= hi for lo, v, hi in zip(ds.boundary_lower.values,
                                                   ds.boundary_value.values,
                                                   ds.boundary_upper.values))
    events = [(k, e) for k, b in enumerate(along.boundaries) for e in b.events]
    assert ds.event_boundary.values.tolist() == [k for k, _ in events]
    assert ds.event_kind.values.tolist() == [e["kind"] for _, e in events]
    assert ds.sizes["branch_point"] == sum(len(b.values) for b in along.branches)
    for k, b in enumerate(along.branches):
        on = ds.branch.values == k
        assert np.array_equal(ds.branch_pa.values[on], b.pa)
        assert [tbsm.certified.codec.decode_stable(c) for c in ds.branch_stable.values[on]] == \
            list(b.stable)
    assert ds.failure_chain.values.tolist() == ["\n".join(along.failures[0].chain)]
    assert ds.price_slope.attrs["units"] and ds.attrs["field"] == "price_slope"


def test_the_writer_refuses_an_existing_file_and_bad_paths(results, tmp_path):
    ds = results["equilibria"].to_dataset()
    target = tmp_path / "eq.nc"
    target.write_bytes(b"sentinel")
    with pytest.raises(netcdf.ExportError, match="exists"):
        netcdf.write_netcdf(ds, target)
    assert target.read_bytes() == b"sentinel"
    netcdf.write_netcdf(ds, target, overwrite=True, complevel=9)
    assert netcdf.filters(target)["pa"]["complevel"] == 9
    with xr.open_dataset(target) as back:
        assert back.pa.values.tolist() == ds.pa.values.tolist()
    for bad, says in ((tmp_path, "is a folder"), (tmp_path / "no" / "x.nc", "does not exist"),
                      ("", "empty")):
        with pytest.raises(netcdf.ExportError, match=says):
            netcdf.write_netcdf(ds, bad)
    assert sorted(os.listdir(tmp_path)) == ["eq.nc"]


def test_export_of_a_grid_folder_checks_it_and_keeps_its_record(tmp_path, capsys):
    from tbsm import cli
    folder = tmp_path / "grid"
    assert cli.main(["grid", "-n", "4", "-o", str(folder), "-q", "--no-plot"]) == 0
    capsys.readouterr()
    out = tmp_path / "grid.nc"
    assert cli.main(["export", str(folder), str(out)]) == 0
    saved = tbsm.read_grid(folder)
    with xr.open_dataset(out) as ds:
        assert ds.omega_b.values.tobytes() == saved.data.omega_b.tobytes()
        attrs = datasets.decoded_attrs(ds.attrs)
    assert attrs["params"] == saved.params.as_dict()
    assert attrs["provenance"] == saved.metadata["provenance"]
    assert attrs["metadata"]["work"] == saved.metadata["work"]
    # A file of the folder changed after the run: refused, nothing written.
    with open(folder / "bounds.csv", "a") as f:
        f.write("0,0,0\n")
    assert cli.main(["export", str(folder), str(tmp_path / "again.nc")]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "differs" in err
    assert not (tmp_path / "again.nc").exists()
    assert cli.main(["export", str(tmp_path), str(tmp_path / "x.nc")]) == 2
    assert "neither a sweep store, a grid's output folder nor a record" in \
        capsys.readouterr().err
    # OUT one of the files the export reads: refused even with --overwrite.
    npz = (folder / "omega.npz").read_bytes()
    assert cli.main(["export", str(folder), str(folder / "omega.npz"), "--overwrite"]) == 2
    assert "is a file of the source" in capsys.readouterr().err
    assert (folder / "omega.npz").read_bytes() == npz
    assert cli.main(["export", str(folder / "metadata.json"), str(folder / "metadata.json"),
                     "--overwrite"]) == 2
    assert "is the source" in capsys.readouterr().err
    assert json.loads((folder / "metadata.json").read_text())["provenance"]


# A disk that fills while the file is written: the netCDF library's error
# (RuntimeError) or the system's (OSError), after part of the file is out.
FULL_DISK = """
import errno, sys
from tbsm import cli, netcdf
def to_file(ds, path, complevel=None):
    with open(path, "wb") as f:
        f.write(b"\\x89HDF part of a file")
    raise {error}
netcdf.to_file = to_file
sys.exit(cli.main(sys.argv[1:]))
"""


@pytest.mark.parametrize("error", ['RuntimeError("NetCDF: HDF error")',
                                   'OSError(errno.ENOSPC, "No space left on device")'])
def test_an_export_that_fails_while_writing_leaves_nothing(tmp_path, error):
    """The work began and failed: status 1, one line, no file and no staging
    folder left beside OUT."""
    import io
    import subprocess
    import sys
    from contextlib import redirect_stdout
    from tbsm import cli
    out = io.StringIO()
    with redirect_stdout(out):
        assert cli.main(["equilibria", "--set", "rho=0.2", "--json"]) == 0
    record = tmp_path / "eq.json"
    record.write_text(out.getvalue())
    (tmp_path / "out").mkdir()
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(tbsm.__file__)))
    done = subprocess.run([sys.executable, "-c", FULL_DISK.format(error=error), "export",
                           str(record), str(tmp_path / "out" / "eq.nc")],
                          env=env, capture_output=True, text=True)
    assert done.returncode == 1, done.stderr
    assert done.stderr.count("\n") == 1 and "cannot write" in done.stderr, done.stderr
    assert "nothing written" in done.stderr
    assert os.listdir(tmp_path / "out") == []


@pytest.mark.parametrize("kind", ["equilibria", "along"])
def test_a_json_record_exports_as_the_result_itself(results, kind, tmp_path):
    """The JSON a command writes reads back into the result: its file is the
    result's own Dataset (with the record's provenance)."""
    result = results[kind]
    given = tbsm.provenance.record(params=tbsm.Params.baseline(), command=["tbsm", kind])
    source = tmp_path / "record.json"
    source.write_text(tbsm._json.dumps({"provenance": given, **result.to_dict()}))
    out = tmp_path / "record.nc"
    assert netcdf.export(source, out) == (kind, str(out))
    with xr.open_dataset(out) as back:
        back = back.load()
    assert back.attrs.pop("history").endswith(str(source))
    xr.testing.assert_identical(back, result.to_dataset(provenance=given))
    source.write_text('{"something": "else"}')
    with pytest.raises(netcdf.ExportError, match="not a record of tbsm's certified"):
        netcdf.export(source, tmp_path / "other.nc")


def test_the_along_command_folder_exports(tmp_path, capsys):
    from tbsm import cli
    folder = tmp_path / "along"
    assert cli.main(["equilibria", "--along", "price_slope", "1.8", "2.2", "--num", "3",
                     "-o", str(folder)]) == 0
    capsys.readouterr()
    assert cli.main(["export", str(folder), str(tmp_path / "along.nc")]) == 0
    assert "equilibria along a field" in capsys.readouterr().out
    record = json.loads((folder / netcdf.ALONG_RECORD).read_text())
    with xr.open_dataset(tmp_path / "along.nc") as ds:
        assert ds.boundary_value.values.tolist() == [b["value"] for b in record["boundaries"]]
        assert json.loads(ds.attrs["provenance"]) == record["provenance"]


def test_branches_followed_with_welfare_and_derivatives_carry_them(results):
    """Branches that hold the welfare and the derivatives along them (every
    branch, or none) give variables of their own over branch_point."""
    import types
    along = results["along"]
    rich = [types.SimpleNamespace(
        **{k: getattr(b, k) for k in ("values", "pa", "pb", "omega_a", "omega_b", "stable")},
        welfare=b.omega_a + b.omega_b, welfare_gap=np.zeros(len(b.values)),
        derivatives={k: np.full(len(b.values), float(m)) for m, k in
                     enumerate(("dpa", "dpb", "domega_a", "domega_b"))})
        for b in along.branches]
    ds = tbsm.certified.codec.along_dataset(along.field, along.values, along.sets,
                                            along.boundaries, {}, rich)
    assert np.array_equal(ds.branch_welfare.values,
                          np.concatenate([b.omega_a + b.omega_b for b in along.branches]))
    assert set(ds.branch_domega_b.values) == {3.0}
    plain = tbsm.certified.codec.along_dataset(along.field, along.values, along.sets,
                                               along.boundaries, {}, rich[:1] + list(
                                                   along.branches[1:]))
    assert "branch_welfare" not in plain and "branch_dpa" not in plain
