"""A sweep store as one netCDF-4 file: what both netCDF engines read is what
xarray reads from the store (report chains and regimes included, failed
points too), with no warning; a store that is damaged, being written or
incomplete is refused with one line and nothing is written."""
import json
import os
import shutil
import subprocess
import sys
import warnings

import numpy as np
import pytest

import tbsm
from tbsm import datasets, netcdf
from tbsm.sweep import from_mapping, run, store as store_mod

from sweeptools import env

xr = pytest.importorskip("xarray")
pytest.importorskip("netCDF4")  # before warnings turn into errors: its import warns of numpy

# A product with points whose grid fails (rho = 1: their report chains are
# texts of several lines) and a sample design (one `point` dimension, the
# fields as its coordinates).
DESIGNS = {
    "product": {"sweep": {"n": 3, "points_per_chunk": 2},
                "axes": {"price_slope": [0.5, 2.5], "rho": [0.2, 1.0]}},
    "sample": {"sweep": {"n": 3, "points_per_chunk": 3},
               "sample": {"design": "random", "size": 6, "seed": 3,
                          "price_slope": {"low": 0.5, "high": 2.5},
                          "rho": {"low": 0.5, "high": 1.0}}},
}


@pytest.fixture(scope="module")
def stores(tmp_path_factory):
    folder = tmp_path_factory.mktemp("export")
    made = {}
    for name, mapping in DESIGNS.items():
        spec = from_mapping(mapping, source=name)
        result = run(spec, folder / f"{name}.zarr", workers=0, quiet=True, say=lambda *a: None)
        assert result.state == "complete"
        made[name] = folder / f"{name}.zarr"
    return made



@pytest.mark.parametrize("design", list(DESIGNS))
def test_the_file_reads_back_as_the_store_reads(stores, design, tmp_path):
    out = tmp_path / f"{design}.nc"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert netcdf.export_store(stores[design], out) == str(out)
        with xr.open_zarr(stores[design]) as z:
            z = z.load()
        chains = [c for c in z.chain.values.ravel() if c]
        if design == "product":  # rho = 1: two failed grids
            assert len(chains) == 2 and all(c.count("\n") >= 1 for c in chains), chains
        for engine in netcdf.engines():
            with xr.open_dataset(out, engine=engine) as back:
                back = back.load()
            assert set(back.variables) == set(z.variables)
            for name in z.variables:
                a, b = z[name], back[name]
                assert a.dims == b.dims and a.attrs == _plain(b.attrs), name
                if a.dtype == object:
                    assert b.dtype == object and a.values.tolist() == b.values.tolist(), name
                else:
                    assert a.dtype == b.dtype, name
                    assert np.array_equal(a.values, b.values, equal_nan=True), name
            attrs = datasets.decoded_attrs(back.attrs)
            assert attrs.pop("store_verdict") == "complete"
            assert attrs.pop("history").endswith(f"from {store_mod.real_path(stores[design])}")
            assert attrs == store_mod.read_attrs(stores[design])
    assert os.listdir(tmp_path) == [out.name]
    assert all(f["zlib"] and f["shuffle"] for f in netcdf.filters(out).values())


def _plain(attrs):
    """Attributes as lists where netCDF gives arrays, as zarr keeps them."""
    return {k: v.tolist() if isinstance(v, np.ndarray) else v for k, v in attrs.items()}


def test_a_point_of_the_store_is_the_grid_of_its_record(stores, tmp_path):
    """The names, dimensions and descriptions of a grid's Dataset are those
    of a store's point, and so are its values, bit for bit."""
    with xr.open_zarr(stores["product"]) as z:
        point = z.isel(price_slope=1, rho=0).load()
    params = tbsm.Params.baseline().replace(price_slope=2.5, rho=0.2)
    with tbsm.Work("closed-form", search="fast", epsabs=1e-12, epsrel=1e-12) as w:
        grid = tbsm.compute_Omega_data(3, params, w).to_dataset()
    for name in ("omega_a", "omega_b", "ka", "kb", "bound_a", "bound_b", "best_response_a",
                 "best_response_b"):
        assert point[name].dims == grid[name].dims, name
        assert point[name].attrs == grid[name].attrs, name
        assert point[name].values.tobytes() == grid[name].values.tobytes(), name


def _flip_chunk(store):
    path = os.path.join(store, "omega_a", "1.0.0.0")
    data = bytearray(open(path, "rb").read())
    data[len(data) // 2] ^= 0x01
    open(path, "wb").write(bytes(data))


def _edit_attrs(store):
    path = os.path.join(store, ".zattrs")
    attrs = json.load(open(path))
    attrs["n"] = 4
    open(path, "w").write(json.dumps(attrs))


def _remove_chunk(store):
    os.unlink(os.path.join(store, "chain", "0.0"))


def _foreign(store):
    open(os.path.join(store, "notes.txt"), "w").write("mine")


@pytest.mark.parametrize("damage, says", [
    (_flip_chunk, "chunk (1, 0): its files do not match their checksum"),
    (_remove_chunk, "chunk (0, 0): chain/0.0 is missing"),
    (_edit_attrs, ".zattrs does not match its checksum"),
    (_foreign, "notes.txt, which the sweep did not write"),
])
def test_a_damaged_store_is_refused_and_nothing_written(stores, tmp_path, damage, says):
    store = tmp_path / "copy.zarr"
    shutil.copytree(stores["product"], store)
    damage(str(store))
    out = tmp_path / "out.nc"
    r = subprocess.run([sys.executable, "-m", "tbsm", "export", str(store), str(out)],
                       env=env(), capture_output=True, text=True)
    assert r.returncode == 2 and r.stdout == ""
    assert r.stderr.count("\n") == 1 and says in r.stderr and "nothing written" in r.stderr, \
        r.stderr
    assert sorted(os.listdir(tmp_path)) == ["copy.zarr"]


def test_a_store_being_written_or_incomplete_is_refused(stores, tmp_path):
    store = tmp_path / "copy.zarr"
    shutil.copytree(stores["product"], store)
    out = tmp_path / "out.nc"
    fd = store_mod.lock_writer(str(store))  # as a running sweep holds it
    try:
        with pytest.raises(netcdf.ExportError, match="is writing"):
            netcdf.export_store(store, out)
    finally:
        os.close(fd)
    # An interrupted sweep: the last chunk never written nor recorded.
    record = (store / store_mod.RECORD).read_text().splitlines(keepends=True)
    (store / store_mod.RECORD).write_text("".join(record[:-1]))
    os.unlink(store / "done" / "1.0")
    with pytest.raises(netcdf.ExportError, match="incomplete"):
        netcdf.export_store(store, out)
    assert not out.exists()
    netcdf.export_store(store, out, incomplete=True)
    with xr.open_dataset(out) as back:
        assert back.attrs["store_verdict"] == "incomplete"
        assert int(np.isnan(back.done.values).sum()) == 2  # the chunk's two points
    with pytest.raises(netcdf.ExportError, match="inside the store"):
        netcdf.export_store(store, store / "x.nc")
