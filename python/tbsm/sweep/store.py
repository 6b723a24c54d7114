"""The sweep's results: a Zarr store that xarray opens as a labelled Dataset.

Layout (D are the point dimensions: one per axis of a product design, named
after its field, or `point` for a sample design):

    omega_a, omega_b, ka, kb   D + (pa, pb)   float64, NaN where not computed
    bound_a, best_response_a   D + (pb,)      bank A's bound and best-response p_A
                                              when bank B plays p_B
    bound_b, best_response_b   D + (pa,)      the same for bank B
    equilibrium_pa, _pb        D + (eq,)      the grid's pure-strategy equilibria,
                                              row-major, NaN-padded
    equilibrium_omega_a, _b    D + (eq,)      both objectives at each of them
    n_equilibria               D              int32; -1 where the grid failed
    status                     D              int32; 0, or the library's status
    chain                      D              the report chain as text ("" on success)
    done                       D              uint8; 1 once the point is written

A point's data are written by the single writer (the sweep's client), chunk
by chunk, each chunk once; its `done` entries are set after all of its data.
Zarr replaces every chunk file in one rename, so a killed writer leaves
each chunk either absent, or old, or new, and `done` never runs ahead of the
data.  The store itself is laid out in a staging folder beside the
destination (`tbsm._files.Staging`) and renamed into place in one step: a
store that exists is complete in layout.  The writer holds a lock on a file inside the store
(released by the system however the writer ends), so a second client
cannot write the same store at the same time.
"""
from __future__ import annotations

import contextlib
import functools
import glob
import hashlib
import json
import os

import numpy as np

from .._files import Staging, lock, remove_abandoned
from .._lib import load
from .._signals import deferred_signals
from .sweepfile import SweepSpec

FORMAT = 1
MARKER = "tbsm_sweep"
LOCK = ".tbsm-writer.lock"

# name: (trailing dimensions, dtype, fill value, description).  Integer and
# text variables have no fill value so that xarray keeps their type; every
# one of their chunks is written with the point's data.
VARIABLES = {
    "omega_a": (("pa", "pb"), "f8", np.nan, "bank A's objective Omega_A(p_A, p_B)"),
    "omega_b": (("pa", "pb"), "f8", np.nan, "bank B's objective Omega_B(p_A, p_B)"),
    "ka": (("pa", "pb"), "f8", np.nan, "bank A's threshold k_A(p_A, p_B)"),
    "kb": (("pa", "pb"), "f8", np.nan, "bank B's threshold k_B(p_A, p_B)"),
    "bound_a": (("pb",), "f8", np.nan, "bank A's threshold bound when bank B plays p_B"),
    "bound_b": (("pa",), "f8", np.nan, "bank B's threshold bound when bank A plays p_A"),
    "best_response_a": (("pb",), "f8", np.nan,
                        "bank A's best response p_A to p_B (first maximiser; NaN if none)"),
    "best_response_b": (("pa",), "f8", np.nan,
                        "bank B's best response p_B to p_A (first maximiser; NaN if none)"),
    "equilibrium_pa": (("eq",), "f8", np.nan,
                       "p_A of the grid's pure-strategy equilibria, row-major, NaN-padded"),
    "equilibrium_pb": (("eq",), "f8", np.nan,
                       "p_B of the grid's pure-strategy equilibria, row-major, NaN-padded"),
    "equilibrium_omega_a": (("eq",), "f8", np.nan,
                            "bank A's objective at each equilibrium, NaN-padded"),
    "equilibrium_omega_b": (("eq",), "f8", np.nan,
                            "bank B's objective at each equilibrium, NaN-padded"),
    "n_equilibria": ((), "i4", None,
                     "number of pure-strategy equilibria of the grid (may exceed the eq "
                     "dimension); -1 where the grid failed"),
    "status": ((), "i4", None, "the grid's status: 0, or the library's failure status"),
    "chain": ((), object, None, "the library's report chain, one report a line; empty on "
                                "success"),
}
DONE = "done"


class SweepStoreError(ValueError):
    """An output path that cannot take this sweep (one-line message)."""


# --------------------------------------------------------------------------
# Provenance
# --------------------------------------------------------------------------
def provenance() -> dict:
    """How the results are made: what every output records (package and
    library versions, the library's build and file), the digest of the
    library file, and the versions of the Python stack the sweep runs on."""
    from ..output import versions
    info = versions()
    info["library_sha256"] = library_sha256()
    for name in ("scipy", "dask", "distributed", "zarr", "numcodecs", "xarray"):
        with contextlib.suppress(Exception):
            info[name] = __import__(name).__version__
    return info


@functools.lru_cache(maxsize=None)
def library_sha256() -> str:
    """Digest of the loaded library's file: two processes with the same
    digest compute the same bits."""
    h = hashlib.sha256()
    with open(load().path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


# --------------------------------------------------------------------------
# The output path
# --------------------------------------------------------------------------
def grid_values(n: int) -> np.ndarray:
    """The library's grid values p_i = i step + 0.01, step = 0.99/(n - 1),
    in the same two roundings (a product, then a sum)."""
    step = 0.99 / (n - 1)
    return np.arange(n) * step + 0.01


def is_store(path) -> bool:
    return _read_attrs(path) is not None


def _read_attrs(path):
    try:
        with open(os.path.join(path, ".zattrs"), encoding="utf-8") as f:
            attrs = json.load(f)
    except (OSError, ValueError):
        return None
    if not isinstance(attrs, dict) or attrs.get(MARKER) != FORMAT:
        return None
    return attrs


def check_target(path, spec: SweepSpec, mode: str) -> str:
    """What the sweep will do with `path`: "create" (nothing there, or an
    empty folder), "resume" (a store of this very sweep) or "replace".
    mode is "new", "resume" or "overwrite".  Reads only; raises
    SweepStoreError for a path the sweep must not touch."""
    path = os.fspath(path)
    if not os.path.lexists(path):
        parent = os.path.dirname(os.path.abspath(path))
        if not os.path.isdir(parent):
            raise SweepStoreError(f"folder '{parent}' does not exist")
        return "create"
    if not os.path.isdir(path) or os.path.islink(path):
        raise SweepStoreError(f"'{path}' exists and is not a sweep store")
    if not os.listdir(path):
        return "create"
    attrs = _read_attrs(path)
    if attrs is None:
        raise SweepStoreError(f"'{path}' exists and is not a sweep store; not touching it")
    if mode == "overwrite":
        return "replace"
    if mode != "resume":
        raise SweepStoreError(f"'{path}' exists: --resume to complete it, --overwrite to "
                              f"replace it")
    difference = _difference(attrs, spec)
    if difference:
        raise SweepStoreError(f"'{path}' holds a different sweep ({difference}); "
                              f"--overwrite to replace it")
    return "resume"


def _difference(attrs, spec):
    """The first thing that makes a store's sweep differ from `spec`, or ""."""
    theirs, ours = attrs.get("identity", {}), spec.identity()
    for key in ours:
        if theirs.get(key) != ours[key]:
            return f"{key} differs"
    for key in theirs:
        if key not in ours:
            return f"{key} differs"
    built = attrs.get("provenance", {}).get("library_sha256")
    if built != library_sha256():
        return "made with another build of the library"
    return ""


# --------------------------------------------------------------------------
# Creating
# --------------------------------------------------------------------------
def lock_writer(folder) -> int:
    """Takes a store's writer lock; returns the descriptor that holds it."""
    fd = lock(os.path.join(folder, LOCK), blocking=False, create=True)
    if fd is None:
        raise SweepStoreError(f"another tbsm sweep is writing '{folder}'")
    return fd


def create(path, spec: SweepSpec, settings: dict, replace: bool = False) -> "SweepStore":
    """Lays out the store in a staging folder next to `path` and moves it
    into place in one rename (replacing an existing store when asked; the
    caller holds that store's lock).  settings: the work area's effective
    settings, recorded as attributes.  The new store comes locked."""
    import zarr
    path = os.path.abspath(os.fspath(path))
    parent, name = os.path.split(path)
    prefix = f".{name}.tbsm-"  # staging folders of this store's creators
    remove_abandoned(parent, prefix)
    staging = Staging(parent, prefix + "new-")
    try:
        group = zarr.open_group(staging.path, mode="w")
        _layout(group, spec, settings)
        zarr.consolidate_metadata(group.store)
        fd = lock_writer(staging.path)
        try:
            with deferred_signals():  # the renames complete or are undone
                if replace:
                    _replace(path, staging.path, prefix + "old-")
                elif os.path.isdir(path):  # an empty folder
                    os.rmdir(path)
                    os.rename(staging.path, path)
                else:
                    os.rename(staging.path, path)
        except BaseException:
            os.close(fd)
            raise
    except BaseException:
        staging.close()
        raise
    staging.close(remove=False)  # it is the store now
    return SweepStore(path, lock_fd=fd)


def _replace(path, new, prefix):
    """Moves the store at `path` into a staging folder, `new` to `path`, and
    removes the old store; the old store goes back if the second rename fails."""
    old = Staging(os.path.dirname(path), prefix)
    aside = os.path.join(old.path, "store")
    os.rename(path, aside)
    try:
        os.rename(new, path)
    except BaseException:
        os.rename(aside, path)
        old.close()
        raise
    old.close()


def _layout(group, spec: SweepSpec, settings: dict):
    import numcodecs
    n, dims, shape, chunks = spec.n, spec.dims, spec.shape, spec.chunk_shape
    coords = []

    def array(name, arr_dims, arr_shape, arr_chunks, dtype, fill, attrs=None, data=None):
        kw = {"object_codec": numcodecs.VLenUTF8()} if dtype is object else {}
        a = group.create(name, shape=arr_shape, chunks=arr_chunks, dtype=dtype,
                         fill_value=fill, **kw)
        a.attrs.update({"_ARRAY_DIMENSIONS": list(arr_dims), **(attrs or {})})
        if data is not None:
            a[...] = data
        return a

    p = grid_values(n)
    array("pa", ("pa",), (n,), (n,), "f8", None, {"long_name": "bank A relative probability"},
          p)
    array("pb", ("pb",), (n,), (n,), "f8", None, {"long_name": "bank B relative probability"},
          p)
    if spec.is_product:
        for field, values, scale in zip(spec.fields, spec.values, spec.scales):
            array(field, (field,), values.shape, values.shape, "f8", None,
                  {"long_name": f"parameter {field}", "scale": scale}, values)
    else:
        array("point", ("point",), shape, shape, "i8", None, {"long_name": "sample point"},
              np.arange(spec.size))
        for field, values, scale in zip(spec.fields, spec.values, spec.scales):
            array(field, ("point",), shape, shape, "f8", None,
                  {"long_name": f"parameter {field}", "scale": scale}, values)
            coords.append(field)
    extent = {"pa": n, "pb": n, "eq": spec.max_equilibria}
    common = {"coordinates": " ".join(coords)} if coords else {}
    for name, (trailing, dtype, fill, description) in VARIABLES.items():
        tail = tuple(extent[d] for d in trailing)
        array(name, dims + trailing, shape + tail, chunks + tail, dtype, fill,
              {"description": description, **common})
    done = array(DONE, dims, shape, chunks, "u1", None,
                 {"description": "1 once every variable of the point is written", **common})
    done[...] = 0  # every chunk present: done is 0 or 1, never undefined

    group.attrs.update({
        MARKER: FORMAT,
        "title": f"tbsm sweep: {spec.npoints} objective grids of {n} x {n}",
        "sweep": spec.text,
        "sweep_source": spec.source,
        "base": spec.base.as_dict(),
        "base_source": spec.base_source,
        "design": spec.design,
        **({"seed": spec.seed, "size": spec.size} if not spec.is_product else {}),
        "n": n,
        **settings,
        "points_per_chunk": spec.points_per_chunk,
        "identity": spec.identity(),
        "fingerprint": spec.fingerprint(),
        "provenance": provenance(),
    })


# --------------------------------------------------------------------------
# Writing and reading back
# --------------------------------------------------------------------------
class SweepStore:
    """An existing store, opened for the single writer (whose lock it
    releases on close)."""

    def __init__(self, path, lock_fd=None):
        import zarr
        self.lock_fd = lock_fd
        self.path = os.path.abspath(os.fspath(path))
        self.group = zarr.open_group(self.path, mode="r+")
        self.attrs = self.group.attrs.asdict()
        self.arrays = {name: self.group[name] for name in (*VARIABLES, DONE)}
        done = self.arrays[DONE]
        self.shape, self.chunks = done.shape, done.chunks

    def close(self) -> None:
        if self.lock_fd is not None:
            os.close(self.lock_fd)
            self.lock_fd = None

    def chunk_grid(self) -> tuple[int, ...]:
        return tuple(-(-s // c) for s, c in zip(self.shape, self.chunks))

    def chunk_slices(self, index) -> tuple[slice, ...]:
        return tuple(slice(i * c, min((i + 1) * c, s))
                     for i, c, s in zip(index, self.chunks, self.shape))

    def chunk_points(self, index) -> np.ndarray:
        """Flat (C-order) numbers of the chunk's points, in C order."""
        ranges = [np.arange(s.start, s.stop) for s in self.chunk_slices(index)]
        grids = np.meshgrid(*ranges, indexing="ij")
        return np.ravel_multi_index([g.ravel() for g in grids], self.shape)

    def pending_chunks(self) -> list[tuple[int, ...]]:
        """Chunks not yet marked done, in C order."""
        done = self.arrays[DONE][...]
        return [index for index in np.ndindex(*self.chunk_grid())
                if not done[self.chunk_slices(index)].all()]

    def write_chunk(self, index, results: dict) -> None:
        """Writes every variable of one chunk, then marks its points done."""
        where = self.chunk_slices(index)
        block = tuple(s.stop - s.start for s in where)
        for name, array in self.arrays.items():
            if name == DONE:
                continue
            values = results[name]
            array[where] = values.reshape(block + values.shape[1:])
        self.arrays[DONE][where] = 1

    def counts(self) -> tuple[int, int]:
        """(points done, points done whose grid failed)."""
        done = self.arrays[DONE][...] == 1
        status = self.arrays["status"][...]
        return int(done.sum()), int((done & (status != 0)).sum())

    def remove_partial_files(self) -> int:
        """Zarr's temporary chunk files left by a writer killed mid-write."""
        count = 0
        for f in glob.glob(os.path.join(glob.escape(self.path), "*", "*.partial")):
            with contextlib.suppress(OSError):
                os.unlink(f)
                count += 1
        return count
