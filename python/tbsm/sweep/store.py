"""The sweep's results: a Zarr store that xarray opens as a labelled Dataset.

The variables, their dimensions, fill values and attributes are the plan's
(`tbsm.sweep.plan.VARIABLES`); D are the point dimensions, one per axis of
a product design named after its field, or `point` for a sample design.

Each chunk of points is one task and one block of every variable.  Whoever
computes a chunk writes it (a worker that sees the store's folder, or the
client, or the process itself for a small sweep) with `write_chunk`: every
variable's block through zarr, `done` last, each file in one rename, and
returns a receipt with the checksum of the bytes written.  The client
records receipts, one line each, in the completion record
(`completion.jsonl`); a chunk is complete when the record holds it and its
files still have that checksum (`verify`).  A worker also appends its
receipts to a log of its own in the sweep's folder of work in progress
(TMP): a client stopped before a finished chunk's receipt reached it
(Ctrl-C, a kill) finds the receipt there, and the chunk is verified against
it and kept rather than computed again.  A killed writer therefore leaves
chunks that are either recorded (or logged) and whole, or computed again;
a file damaged later is found by its checksum.

Everything else the layout writes (the metadata, the attributes, the
coordinates) has its checksum in the layout's manifest (MANIFEST): an
edited attribute or a flipped bit in a coordinate is damage too, and
`--resume` restores those files from the plan.

The store is laid out in a staging folder beside the destination
(`tbsm._files.Staging`) and renamed into place in one step: a store that
exists is complete in layout.  Its writer holds a lock on a file inside it
(released by the system however the writer ends), so a second client
cannot write it at the same time.  The one entry point for a run is
`open_store`: it checks the output path, takes the lock, and returns the
`SweepStore` that creates or resumes the store (`begin`) and records the
chunks.
"""
from __future__ import annotations

import collections.abc
import contextlib
import dataclasses
import errno
import functools
import hashlib
import json
import os
import secrets
import shutil
import socket
import time

import numpy as np

from .. import _files
from .._files import Staging, lock, remove_abandoned, write_atomic
from .._json import dumps
from .._lib import load
from .._signals import deferred_signals
from .plan import DONE, VARIABLES, Plan, chunk_grid, chunk_slices, field_attrs, stored_variables

_DONE = next(v for v in VARIABLES if v.name == DONE)

FORMAT = 3
MARKER = "tbsm_sweep"
LOCK = ".tbsm-writer.lock"
RECORD = "completion.jsonl"
# The sweep's own folder of work in progress: files being written (renamed
# into place when whole), the writers' receipt logs, the client's probe.
# Nothing outside it is ever taken for a temporary file, so no file of a
# user's can be mistaken for one.
TMP = ".tbsm-tmp"
RECEIPTS = "receipts-"     # a writer's receipt log in TMP: receipts-HOST-PID.jsonl
MANIFEST = "layout.json"   # checksum of every file of the layout
RUNS = "runs.jsonl"        # how each run was made: one line each (cluster, options, time)
CHECKSUM = "blake2b-128"
ROOT_FILES = (".zgroup", ".zattrs", ".zmetadata", RECORD, LOCK, MANIFEST, RUNS)
# Attributes whose value is a mapping, stored as JSON text so that every
# attribute is a number or a string (netCDF takes nothing else).
JSON_ATTRS = ("base", "identity", "provenance", "work")


class SweepStoreError(ValueError):
    """An output path that cannot take this sweep, or a damaged store (one-line message)."""


class LayoutDamaged(SweepStoreError):
    """A store whose metadata, attributes or coordinates do not match their
    checksums: damage (`sweep-check` exits 1), which `--resume` restores."""

    def __init__(self, message: str, files: list):
        super().__init__(message)
        self.files = files


# --------------------------------------------------------------------------
# Provenance
# --------------------------------------------------------------------------
def provenance(plan: Plan | None = None) -> dict:
    """How the results are made: the provenance record (`tbsm.provenance`:
    the base record's values, the work settings, the library's file and
    digest, source commits, the true versions of the Python stack), without
    the moment and folder of the run, so that a fresh layout of the same
    plan writes the same attributes; its command is the sweep file's.  The
    library's digest is also ``library_sha256``, which a resume compares."""
    from .. import provenance as _provenance
    spec = plan.spec if plan is not None else None
    info = _provenance.record(
        params=spec.base if spec else None,
        params_source={"name": "sweep base", "path": spec.base_source} if spec else None,
        work=plan.effective if plan else None,
        command=["tbsm", "sweep", spec.source] if spec else [],
        extra={"sweep_source": spec.source,
               "sweep_sha256": hashlib.sha256(spec.text.encode()).hexdigest()} if spec else None,
        timeless=True)
    info["library_sha256"] = library_sha256()
    return info


@functools.lru_cache(maxsize=None)
def library_sha256() -> str:
    """Digest of the loaded library's file: two processes with the same
    digest compute the same bits (the provenance record's)."""
    from ..provenance import cached_sha256
    return cached_sha256(os.path.realpath(load().path))


def grid_values(n: int) -> np.ndarray:
    """The library's grid values p_i = i step + 0.01, step = 0.99/(n - 1),
    in the same two roundings (a product, then a sum)."""
    step = 0.99 / (n - 1)
    return np.arange(n) * step + 0.01


# --------------------------------------------------------------------------
# The folder, as zarr sees it
# --------------------------------------------------------------------------
class FolderStore(collections.abc.MutableMapping):
    """A zarr store on a folder (keys are relative paths) that writes each
    file in one rename (`tbsm._files.write_atomic`, its temporary file in
    the store's TMP folder) and keeps the checksum of every value written.

    ``written`` maps each key set or deleted through this object to the
    digest of its bytes (None once deleted).  `fsync` flushes every file to
    the disk: the layout and the record are; chunk blocks are not (a block
    lost in a crash fails its checksum and is computed again).
    """

    def __init__(self, root: str, fsync: bool = False):
        self.root = os.fspath(root)
        self.fsync = fsync
        self.written: dict[str, str | None] = {}

    def _path(self, key: str) -> str:
        if key.startswith("/") or ".." in key.split("/") or key.split("/")[0] == TMP:
            raise KeyError(key)
        return os.path.join(self.root, key)

    def __getitem__(self, key):
        try:
            with open(self._path(key), "rb") as f:
                return f.read()
        except (FileNotFoundError, NotADirectoryError, IsADirectoryError):
            raise KeyError(key) from None

    def __setitem__(self, key, value):
        data = bytes(memoryview(value))
        path = self._path(key)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        tmp = os.path.join(self.root, TMP)
        os.makedirs(tmp, exist_ok=True)
        write_atomic(path, data, tmp_dir=tmp, fsync=self.fsync)
        self.written[key] = file_digest(data)

    def __delitem__(self, key):
        try:
            os.unlink(self._path(key))
        except FileNotFoundError:
            raise KeyError(key) from None
        self.written[key] = None

    def __contains__(self, key):
        try:
            return os.path.isfile(self._path(key))
        except KeyError:
            return False

    def __iter__(self):
        for folder, dirs, names in os.walk(self.root):
            if folder == self.root and TMP in dirs:
                dirs.remove(TMP)
            for name in names:
                yield os.path.relpath(os.path.join(folder, name), self.root).replace(
                    os.sep, "/")

    def __len__(self):
        return sum(1 for _ in self)


def file_digest(data: bytes | None) -> str | None:
    return None if data is None else hashlib.blake2b(data, digest_size=16).hexdigest()


def block_key(v, index) -> str:
    """The key of variable `v`'s block of chunk `index` (zarr's format 2
    names: the block's indices joined by dots; trailing dimensions whole)."""
    return f"{v.name}/" + ".".join(map(str, tuple(index) + (0,) * len(v.trailing)))


def chunk_keys(plan: Plan, index) -> list[str]:
    """The key of every variable's block of chunk `index`."""
    return [block_key(v, index) for v in plan.variables]


def chunk_checksum(digests: list[str | None]) -> str:
    """One checksum of a chunk's files, from each file's digest in the
    order of `chunk_keys` (a missing file counts as such)."""
    h = hashlib.blake2b(digest_size=16)
    for d in digests:
        h.update((d or "-").encode() + b"\n")
    return h.hexdigest()


# --------------------------------------------------------------------------
# Attributes
# --------------------------------------------------------------------------
def read_attrs(path) -> dict | None:
    """The store's attributes with the mappings decoded, or None where
    `path` holds no sweep store."""
    import zarr
    try:
        attrs = zarr.open_group(os.fspath(path), mode="r").attrs.asdict()
        if attrs.get(MARKER) != FORMAT:
            return None
        for key in JSON_ATTRS:
            attrs[key] = json.loads(attrs[key])
    except Exception:  # noqa: BLE001 -- zarr raises many kinds for a folder of something else
        return None
    return attrs


def is_store(path) -> bool:
    return read_attrs(path) is not None


def real_path(path) -> str:
    """The store's own absolute path: a symbolic link to a store stands for
    the store, for every sweep command."""
    return os.path.realpath(os.fspath(path))


# --------------------------------------------------------------------------
# The output path
# --------------------------------------------------------------------------
def check_target(path, plan: Plan, mode: str) -> str:
    """What the sweep will do with `path`: "create" (nothing there, or an
    empty folder), "resume" (a store of this very sweep) or "replace".
    mode is "new", "resume" or "overwrite".  Reads only; raises
    SweepStoreError for a path the sweep must not touch."""
    if not os.fspath(path):
        raise SweepStoreError("the output path is empty: give the store's path with -o")
    path = real_path(path)
    if not os.path.lexists(path):
        parent = os.path.dirname(path)
        if not os.path.isdir(parent):
            raise SweepStoreError(f"folder '{parent}' does not exist")
        return "create"
    if not os.path.isdir(path):
        raise SweepStoreError(f"'{path}' exists and is not a sweep store")
    if not os.listdir(path):
        return "create"
    attrs = read_attrs(path)
    if attrs is None and mode == "resume" and _attrs_restorable(path, plan):
        return "resume"  # its attributes are damaged, and were this very sweep's
    if attrs is None:
        raise SweepStoreError(f"'{path}' exists and is not a sweep store{_older(path)}; "
                              f"not touching it")
    if mode == "overwrite":
        foreign = foreign_entries(path, attrs)
        if foreign:
            raise SweepStoreError(f"'{path}' holds files the sweep did not write "
                                  f"({', '.join(foreign[:3])}{', ...' if len(foreign) > 3 else ''}"
                                  f"); not replacing it")
        return "replace"
    if mode != "resume":
        raise SweepStoreError(f"'{path}' exists: --resume to complete it, --overwrite to "
                              f"replace it")
    difference = _difference(attrs, plan)
    if difference:
        raise SweepStoreError(f"'{path}' holds a different sweep ({difference}); "
                              f"--overwrite to replace it")
    return "resume"


def _attrs_restorable(path, plan: Plan) -> bool:
    """Whether the damaged attributes of the store at `path` are those
    `plan` would write: the manifest holds the checksum of the very file a
    fresh layout of `plan` gives."""
    import tempfile
    manifest = _read_manifest(path)
    if ".zattrs" not in manifest:
        return False
    with tempfile.TemporaryDirectory(prefix="tbsm-layout-") as fresh:
        lay_out(fresh, plan)
        with open(os.path.join(fresh, ".zattrs"), "rb") as f:
            return file_digest(f.read()) == manifest[".zattrs"]


def check_writable(path, action: str) -> None:
    """Creates and removes a staging folder where the sweep will write: a
    folder it cannot write in is refused before any work."""
    path = real_path(path)
    folder = path if action == "resume" else os.path.dirname(path)
    try:
        _files.check_writable(folder, f".{os.path.basename(path)}.tbsm-probe-")
    except OSError as e:
        raise SweepStoreError(f"cannot write in '{folder}': {e.strerror or e}") from None


def _difference(attrs, plan: Plan):
    """The first thing that makes a store's sweep differ from `plan`'s, or ""."""
    theirs, ours = attrs.get("identity", {}), plan.spec.identity()
    for key in ours:
        if theirs.get(key) != ours[key]:
            return f"{key} differs"
    for key in theirs:
        if key not in ours:
            return f"{key} differs"
    if attrs.get("provenance", {}).get("library_sha256") != library_sha256():
        return "made with another build of the library"
    if tuple(attrs.get("chunks", ())) != plan.chunks:
        return "its chunks differ"
    return ""


def stored_chunks(path) -> tuple[int, ...] | None:
    """The chunk shape of the store at `path`, if it is one."""
    attrs = read_attrs(real_path(path))
    return None if attrs is None else tuple(attrs.get("chunks", ()))


# --------------------------------------------------------------------------
# What the sweep writes
# --------------------------------------------------------------------------
@dataclasses.dataclass(frozen=True)
class Expected:
    """The layout a store's attributes promise: point dimensions, their
    shape and chunks, and the coordinate arrays."""
    dims: tuple[str, ...]
    shape: tuple[int, ...]
    chunks: tuple[int, ...]
    extent: dict
    coords: tuple[str, ...]
    variables: tuple = VARIABLES  # those the store keeps, in the plan's order

    @classmethod
    def from_attrs(cls, attrs) -> "Expected":
        identity = attrs["identity"]
        shape, fields = tuple(identity["shape"]), tuple(identity["fields"])
        product = identity["design"] == "product"
        dims = fields if product else ("point",)
        chunks = tuple(attrs["chunks"])
        if len(chunks) != len(shape):
            raise ValueError("chunks and shape disagree")
        extent = {"pa": identity["n"], "pb": identity["n"], "eq": identity["max_equilibria"]}
        coords = ("pa", "pb", "eq", *fields, *(() if product else ("point",)))
        return cls(dims, shape, chunks, extent, coords,
                   stored_variables(identity.get("store", "full")))

    def variable_shape(self, v):
        return self.shape + tuple(self.extent[d] for d in v.trailing)

    def variable_chunks(self, v):
        return self.chunks + tuple(self.extent[d] for d in v.trailing)

    @property
    def chunk_grid(self):
        return chunk_grid(self.shape, self.chunks)

    def chunk_slices(self, index):
        return chunk_slices(index, self.shape, self.chunks)

    def folders(self) -> set[str]:
        """Every folder the sweep makes in the store."""
        return {TMP, *self.coords, *(v.name for v in self.variables)}

    def owns(self, rel: str) -> bool:
        """Whether the file at `rel` (a relative path) is one the sweep may write."""
        if rel in ROOT_FILES:
            return True
        folder, _, name = rel.partition("/")
        if folder in self.coords:
            return name in (".zarray", ".zattrs", "0")
        v = next((v for v in self.variables if v.name == folder), None)
        if v is None:
            return False
        if name in (".zarray", ".zattrs"):
            return True
        parts = name.split(".")
        want = len(self.shape) + len(v.trailing)
        if len(parts) != want or not all(p.isdigit() and str(int(p)) == p for p in parts):
            return False
        index = [int(p) for p in parts]
        return (all(i < g for i, g in zip(index, self.chunk_grid))
                and all(i == 0 for i in index[len(self.shape):]))


def _walk(path):
    """(relative path, name) of every file outside the TMP folder."""
    for folder, dirs, names in os.walk(path):
        if folder == path and TMP in dirs:
            dirs.remove(TMP)
        for name in names:
            yield os.path.relpath(os.path.join(folder, name), path), name


def foreign_entries(path, attrs) -> list[str]:
    """Entries in the store the sweep did not write, sorted: files,
    folders (with a trailing "/", not looked into) and symbolic links of
    any kind (the sweep makes none).  All of them when the attributes do
    not say what the sweep wrote."""
    try:
        expected = Expected.from_attrs(attrs)
    except Exception:  # noqa: BLE001 -- damaged attributes: nothing can be vouched for
        expected = None
    found = []
    for folder, dirs, names in os.walk(path):
        top = folder == path
        for name in list(dirs):
            full = os.path.join(folder, name)
            rel = os.path.relpath(full, path)
            if os.path.islink(full):
                found.append(rel)
                dirs.remove(name)
            elif not (top and expected is not None and name in expected.folders()):
                found.append(rel + "/")
                dirs.remove(name)
            elif name == TMP:
                dirs.remove(name)  # the sweep's own, whatever it holds
        for name in names:
            full = os.path.join(folder, name)
            rel = os.path.relpath(full, path).replace(os.sep, "/")
            if os.path.islink(full) or expected is None or not expected.owns(rel):
                found.append(rel)
    return sorted(found)


def partial_files(path) -> list[str]:
    """Files a killed writer left half-written in the TMP folder (never
    renamed into place), and the client's probes."""
    tmp = os.path.join(path, TMP)
    try:
        return sorted(name for name in os.listdir(tmp) if not name.startswith(RECEIPTS))
    except FileNotFoundError:
        return []


def clear_tmp(path) -> None:
    """Empties the TMP folder: half-written files, probes, receipt logs
    (once the client has taken them in)."""
    tmp = os.path.join(path, TMP)
    with contextlib.suppress(FileNotFoundError):
        for entry in os.scandir(tmp):
            with contextlib.suppress(OSError):
                if entry.is_dir(follow_symlinks=False):
                    shutil.rmtree(entry.path)
                else:
                    os.unlink(entry.path)


# --------------------------------------------------------------------------
# Creating
# --------------------------------------------------------------------------
def lock_writer(folder) -> int:
    """Takes a store's writer lock; returns the descriptor that holds it."""
    fd = lock(os.path.join(folder, LOCK), blocking=False, create=True)
    if fd is None:
        raise SweepStoreError(f"another tbsm sweep is writing '{folder}'")
    return fd


def lay_out(folder, plan: Plan) -> None:
    """Writes the layout of `plan`'s store into the empty `folder`: the
    metadata and coordinates, consolidated, with their manifest.  A fixed
    number of files, whatever the number of points."""
    import zarr
    store = FolderStore(folder, fsync=True)
    group = zarr.open_group(store, mode="w")
    _layout(group, plan)
    zarr.consolidate_metadata(store)
    manifest = {k: d for k, d in sorted(store.written.items()) if d is not None}
    store[MANIFEST] = (dumps({"checksum": CHECKSUM, "files": manifest}, indent=1) + "\n").encode()


def create(path, plan: Plan, replace: bool = False) -> "SweepStore":
    """Lays out the store in a staging folder next to `path` and moves it
    into place in one rename (replacing an existing store when asked; the
    caller holds that store's lock).  The new store comes locked.  Raises
    SweepStoreError when another run has created a store at `path`
    meanwhile."""
    path = real_path(path)
    parent, name = os.path.split(path)
    prefix = f".{name}.tbsm-"  # staging folders of this store's creators
    remove_abandoned(parent, prefix, owned=_staged)
    staging = Staging(parent, prefix + "new-")
    try:
        lay_out(staging.path, plan)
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
        except OSError as e:
            os.close(fd)
            if e.errno in (errno.ENOTEMPTY, errno.EEXIST):
                raise SweepStoreError(f"'{path}' was created by another run meanwhile; "
                                      f"nothing written") from None
            raise
        except BaseException:
            os.close(fd)
            raise
    except BaseException:
        staging.close()
        raise
    staging.close(remove=False)  # it is the store now
    store = SweepStore(path, plan)
    store.lock_fd = fd
    store._open()
    return store


def _staged(folder) -> bool:
    """Whether a folder named like a staging folder is one a sweep made:
    empty, or holding the sweep's TMP folder (the first thing its layout
    writes) or an old store moved aside (`store`)."""
    names = set(os.listdir(folder))
    return not names or TMP in names or names == {"store"}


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


def restore_layout(path, plan: Plan, files) -> None:
    """Writes again the layout files named (damaged: they fail the
    manifest's checksums) from a fresh layout of `plan`, each only where
    the fresh file has the manifest's checksum; SweepStoreError otherwise
    (the store was made with other versions, and cannot be restored)."""
    manifest = _read_manifest(path)
    with Staging(os.path.join(path, TMP), "restore-") as fresh:
        lay_out(fresh.path, plan)
        if MANIFEST in files:
            # Nothing vouches for the other files: the manifest is written
            # again only over a layout that is the fresh one, file for file.
            fresh_store, store = FolderStore(fresh.path), FolderStore(path)
            for rel in _read_manifest(fresh.path):
                if store.get(rel) != fresh_store[rel]:
                    raise SweepStoreError(f"'{path}' is damaged: its manifest is missing and "
                                          f"{rel} differs from this sweep's; --overwrite "
                                          f"computes it again")
        for rel in files:
            with open(os.path.join(fresh.path, rel), "rb") as f:
                data = f.read()
            if rel != MANIFEST and file_digest(data) != manifest.get(rel):
                raise SweepStoreError(f"'{path}' is damaged: {rel} cannot be restored (the "
                                      f"store was made by other versions); --overwrite "
                                      f"computes it again")
            FolderStore(path, fsync=True)[rel] = data


def _layout(group, plan: Plan):
    import numcodecs
    spec = plan.spec
    coords = []

    def array(name, dims, shape, chunks, dtype, fill, attrs, data=None):
        kw = {"object_codec": numcodecs.VLenUTF8()} if dtype is object else {}
        a = group.create(name, shape=shape, chunks=chunks, dtype=dtype, fill_value=fill,
                         write_empty_chunks=True, **kw)
        a.attrs.update({"_ARRAY_DIMENSIONS": list(dims), **attrs})
        if data is not None:
            a[...] = data

    p = grid_values(plan.n)
    for name, bank in (("pa", "A"), ("pb", "B")):
        array(name, (name,), (plan.n,), (plan.n,), "f8", None,
              {"long_name": f"bank {bank}'s relative probability p_{bank}", "units": "1"}, p)
    neq = spec.max_equilibria
    array("eq", ("eq",), (neq,), (neq,), "i4", None,
          {"long_name": "equilibrium slot, in increasing p_A", "units": "1"}, np.arange(neq))
    point_dims = plan.dims
    if not spec.is_product:
        array("point", ("point",), plan.shape, plan.shape, "i8", None,
              {"long_name": "sample point", "units": "1"}, np.arange(spec.size))
        coords = list(spec.fields)
    for field, values, scale in zip(spec.fields, spec.values, spec.scales):
        dim = (field,) if spec.is_product else ("point",)
        array(field, dim, values.shape, values.shape, "f8", None,
              {**field_attrs(field), "scale": scale}, values)
    common = {"coordinates": " ".join(coords)} if coords else {}
    for v in plan.variables:
        array(v.name, point_dims + v.trailing, plan.variable_shape(v), plan.variable_chunks(v),
              v.dtype, v.fill, {**v.attrs, **common})

    group.attrs.update({
        MARKER: FORMAT,
        "Conventions": "CF-1.8",
        "title": f"tbsm sweep: {plan.npoints} objective grids of {plan.n} x {plan.n}",
        "sweep": spec.text,
        "sweep_source": spec.source,
        "base_source": spec.base_source,
        "design": spec.design,
        **({"seed": spec.seed, "size": spec.size} if not spec.is_product else {}),
        "n": plan.n,
        **plan.effective,
        "equilibrium_tolerance": plan.equilibrium_tolerance,
        "chunks": list(plan.chunks),
        "checksum": CHECKSUM,
        "fingerprint": spec.fingerprint(),
        "base": dumps(spec.base.as_dict()),
        "identity": dumps(spec.identity()),
        "work": dumps(plan.work),
        "provenance": dumps(provenance(plan)),
    })


# --------------------------------------------------------------------------
# Writing a chunk (any process) and the completion record (the client)
# --------------------------------------------------------------------------
def write_chunk(path, plan: Plan, index, results: dict, log: bool = True) -> dict:
    """Writes every variable's block of chunk `index`, `done` last, and
    returns the receipt: the chunk, its points, failed points and checksum.
    Runs wherever the chunk was computed; with `log`, the receipt goes to
    this process's receipt log too, after the files."""
    import zarr
    store = FolderStore(path)
    group = zarr.open_consolidated(store, mode="r+")
    where = plan.chunk_slices(index)
    block = tuple(s.stop - s.start for s in where)
    for v in plan.variables:
        values = results[v.name]
        group[v.name][where] = values.reshape(block + values.shape[1:])
    keys = chunk_keys(plan, index)
    receipt = {"chunk": [int(i) for i in index],
               "checksum": chunk_checksum([store.written[k] for k in keys]),
               "points": int(len(results["status"])),
               "failed": int((results["status"] != 0).sum())}
    if log:
        name = f"{RECEIPTS}{socket.gethostname()}-{os.getpid()}.jsonl"
        with open(os.path.join(path, TMP, name), "a", encoding="utf-8") as f:
            f.write(_record_line(receipt))
    return receipt


def _record_line(receipt) -> str:
    return dumps({"chunk": receipt["chunk"], "checksum": receipt["checksum"]},
                 separators=(",", ":")) + "\n"


def _read_lines(file) -> dict[tuple[int, ...], str]:
    """chunk -> checksum from a file of receipt lines; a line that does not
    parse (the last one of a killed writer) is left out."""
    entries = {}
    try:
        with open(file, encoding="utf-8") as f:
            for line in f:
                with contextlib.suppress(ValueError, KeyError, TypeError):
                    entry = json.loads(line)
                    entries[tuple(int(i) for i in entry["chunk"])] = str(entry["checksum"])
    except FileNotFoundError:
        pass
    return entries


def read_record(path) -> dict[tuple[int, ...], str]:
    """The completion record: chunk -> checksum."""
    return _read_lines(os.path.join(path, RECORD))


def read_logged(path) -> dict[tuple[int, ...], str]:
    """The receipts the writers logged in the TMP folder: chunk -> checksum."""
    entries = {}
    tmp = os.path.join(path, TMP)
    with contextlib.suppress(FileNotFoundError):
        for name in sorted(os.listdir(tmp)):
            if name.startswith(RECEIPTS):
                entries.update(_read_lines(os.path.join(tmp, name)))
    return entries


def write_record(path, entries: dict) -> None:
    """Rewrites the completion record, in chunk order, in one rename, flushed."""
    lines = "".join(_record_line({"chunk": list(k), "checksum": entries[k]})
                    for k in sorted(entries))
    FolderStore(path, fsync=True)[RECORD] = lines.encode()


def _read_manifest(path) -> dict:
    try:
        with open(os.path.join(path, MANIFEST), encoding="utf-8") as f:
            files = json.load(f)["files"]
        return {str(k): str(v) for k, v in files.items()}
    except (OSError, ValueError, KeyError, TypeError, AttributeError):
        return {}


def layout_damage(path) -> list[tuple[str, str]]:
    """(file, reason) for every layout file that fails its checksum in the
    manifest, or the manifest itself when it cannot be read."""
    manifest = _read_manifest(path)
    if not manifest:
        return [(MANIFEST, "the layout's manifest is missing or unreadable")]
    store = FolderStore(path)
    damage = []
    for rel, digest in manifest.items():
        try:
            data = store[rel]
        except KeyError:
            damage.append((rel, f"{rel} is missing"))
            continue
        if file_digest(data) != digest:
            damage.append((rel, f"{rel} does not match its checksum"))
    return damage


@dataclasses.dataclass
class Check:
    """What `verify` found."""
    chunks: int                        # chunks of the design
    complete: list                     # recorded and whole
    damaged: list                      # (chunk, reason): recorded, but not whole
    unrecorded: list                   # marked done without a receipt: cannot be vouched for
    finished: list                     # whole, with a receipt the client had not recorded
    foreign: list                      # entries the sweep did not write
    partial: int                       # half-written files of a killed writer
    layout: list = dataclasses.field(default_factory=list)  # (file, reason): damaged layout

    @property
    def ok(self) -> bool:
        return not (self.damaged or self.unrecorded or self.foreign or self.layout)

    @property
    def verdict(self) -> str:
        """"damaged", "complete" or "incomplete" (sound, to be resumed)."""
        if not self.ok:
            return "damaged"
        return "complete" if len(self.complete) == self.chunks else "incomplete"


def check_layout(path):
    """The store's (at `path`, resolved) attributes and expected layout,
    after checking the layout's files against their checksums (LayoutDamaged)
    and that every array is there with the layout the attributes promise.
    Raises SweepStoreError naming the first fault."""
    import zarr
    path = real_path(path)
    attrs = read_attrs(path)
    if attrs is None:
        damage = layout_damage(path) if os.path.isfile(os.path.join(path, MANIFEST)) else []
        if damage:
            raise LayoutDamaged(f"'{path}' is damaged: {damage[0][1]}", damage)
        raise SweepStoreError(f"'{path}' is not a sweep store" + _older(path))
    if isinstance(attrs["identity"], dict) and "equilibria" not in attrs["identity"]:
        raise SweepStoreError(f"'{path}' was made by an earlier version of tbsm, which kept the "
                              f"grid game's equilibria; `tbsm sweep SPEC -o STORE --overwrite` "
                              f"computes it again")
    try:
        expected = Expected.from_attrs(attrs)
    except Exception:  # noqa: BLE001
        raise SweepStoreError(f"'{path}' is damaged: its attributes do not describe its "
                              f"layout") from None
    damage = layout_damage(path)
    if damage:
        raise LayoutDamaged(f"'{path}' is damaged: {damage[0][1]}", damage)
    for consolidated in (False, True):
        try:
            group = (zarr.open_consolidated if consolidated else zarr.open_group)(path, mode="r")
        except Exception as e:  # noqa: BLE001
            raise SweepStoreError(f"'{path}' is damaged: its metadata cannot be read "
                                  f"({type(e).__name__})") from None
        for v in expected.variables:
            try:
                a = group[v.name]
                layout = (a.shape, a.chunks, a.dtype)
            except Exception:  # noqa: BLE001
                raise SweepStoreError(f"'{path}' is damaged: variable {v.name} is missing or "
                                      f"unreadable") from None
            want = (expected.variable_shape(v), expected.variable_chunks(v), np.dtype(v.dtype))
            if layout != want:
                raise SweepStoreError(f"'{path}' is damaged: variable {v.name} has shape "
                                      f"{a.shape} and chunks {a.chunks}, not {want[0]} and "
                                      f"{want[1]}")
    return attrs, expected


def _older(path) -> str:
    """", made by an earlier version of tbsm ..." for a store of an earlier format."""
    try:
        with open(os.path.join(path, ".zattrs"), encoding="utf-8") as f:
            marker = json.load(f).get(MARKER)
    except (OSError, ValueError, AttributeError):
        return ""
    if isinstance(marker, int) and marker < FORMAT:
        return (" of this version: an earlier version of tbsm made it; `tbsm sweep SPEC -o "
                "STORE --overwrite` computes it again")
    return ""


def verify(path) -> tuple[dict, Check]:
    """Checks a store without computing: its layout (SweepStoreError when
    it is not a store, or LayoutDamaged), then every chunk the completion
    record or a writer's receipt log holds against its checksum, chunks
    marked done without a receipt, and entries the sweep did not write.
    Returns (attributes, Check)."""
    import zarr
    path = real_path(path)
    attrs, expected = check_layout(path)
    record = read_record(path)
    logged = {k: v for k, v in read_logged(path).items() if k not in record}
    store = FolderStore(path)
    grid = expected.chunk_grid

    def whole(index, checksum):
        digests, missing = [], []
        for v in expected.variables:
            key = block_key(v, index)
            try:
                digests.append(file_digest(store[key]))
            except KeyError:
                digests.append(None)
                missing.append(key)
        if missing:
            return f"{missing[0]} is missing"
        if chunk_checksum(digests) != checksum:
            return "its files do not match their checksum"
        return None

    complete, damaged, finished = [], [], []
    for index in np.ndindex(*grid):
        if index in record:
            fault = whole(index, record[index])
            (damaged.append((index, fault)) if fault else complete.append(index))
        elif index in logged and whole(index, logged[index]) is None:
            finished.append(index)
    unrecorded = []
    done = zarr.open_group(path, mode="r")[DONE]
    for index in np.ndindex(*grid):
        if index in record or index in finished or block_key(_DONE, index) not in store:
            continue
        try:
            marked = bool((done[expected.chunk_slices(index)] == 1).any())
        except Exception:  # noqa: BLE001 -- a block that does not decode
            marked = True
        if marked:
            unrecorded.append(index)
    check = Check(int(np.prod(grid)), complete, damaged, unrecorded, finished,
                  foreign_entries(path, attrs), len(partial_files(path)))
    return attrs, check


# --------------------------------------------------------------------------
# The store open for its writer
# --------------------------------------------------------------------------
def open_store(spec, out, mode: str) -> "SweepStore":
    """The store of a run, checked and locked before any work: the one call
    a run makes here.  mode is "new", "resume" or "overwrite".

    Resolves the plan (on resuming, with the store's chunks unless the
    sweep file sets points_per_chunk: a store's layout is fixed, and one of
    other chunks is refused), checks the output path, that its folder can
    be written, and an existing store's layout, and takes the writer's lock
    of a store to resume or replace (a store another client writes is
    refused here).  Nothing is written until `SweepStore.begin`.  Raises
    SweepStoreError (LayoutDamaged for a store to resume whose layout files
    fail their checksums: `begin` restores them)."""
    plan = Plan.from_spec(spec)
    if mode == "resume" and spec.points_per_chunk is None and os.fspath(out):
        chunks = stored_chunks(out)
        if chunks and len(chunks) == len(plan.chunks):
            plan = dataclasses.replace(plan, chunks=chunks)
    action = check_target(out, plan, mode)
    check_writable(out, action)
    store = SweepStore(real_path(out), plan)
    store.action = action
    if action == "resume":
        try:
            check_layout(out)
        except LayoutDamaged as e:
            store.restore = [rel for rel, _ in e.files]
    if action in ("resume", "replace"):
        store.lock_fd = lock_writer(store.path)
    return store


class SweepStore:
    """A store opened by its one client (`open_store`): the lock, the
    completion record, and the chunks still to compute."""

    def __init__(self, path, plan: Plan):
        self.path = real_path(path)
        self.plan = plan
        self.action = "create"
        self.lock_fd = None
        self.restore: list[str] = []  # damaged layout files that `begin` restores
        self.attrs: dict = {}
        self.record: dict[tuple[int, ...], str] = {}
        self.recomputed = 0  # chunks found damaged or unrecorded on opening
        self.kept = 0        # finished chunks whose receipt had not been recorded, kept
        self.foreign: list[str] = []  # entries found that the sweep did not write
        self._appender = None

    def begin(self, run: dict | None = None) -> "SweepStore":
        """Creates the store (or replaces the old one), or resumes it; then
        appends `run` (how this run is made: its cluster and options) to the
        store's log of runs.  On resuming every chunk the record holds is
        verified; those that fail, and those marked done without a receipt,
        lose their `done` block and are computed again; finished chunks
        whose receipt a writer logged but the client had not recorded are
        verified and kept."""
        if self.action in ("create", "replace"):
            made = create(self.path, self.plan, replace=(self.action == "replace"))
            if self.lock_fd is not None:  # the replaced store's, gone with it
                os.close(self.lock_fd)
            self.lock_fd, self.attrs = made.lock_fd, made.attrs
        else:
            self._resume()
        if run is not None:
            # The run's moment, folder and command line, which the store's
            # provenance leaves out (its attributes are the same every run).
            from ..provenance import command_line
            line = dumps({"time": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                          "action": self.action, "command": command_line(),
                          "cwd": os.getcwd(), **run}, separators=(",", ":")) + "\n"
            with open(os.path.join(self.path, RUNS), "a", encoding="utf-8") as f:
                f.write(line)
                f.flush()
                os.fsync(f.fileno())
        return self

    def _open(self):
        self.attrs = read_attrs(self.path)
        os.makedirs(os.path.join(self.path, TMP), exist_ok=True)

    def _resume(self):
        if self.restore:
            restore_layout(self.path, self.plan, self.restore)
        _, check = verify(self.path)
        self._open()
        record = read_record(self.path)
        logged = read_logged(self.path)
        self.record = {k: record[k] for k in check.complete}
        self.record.update({k: logged[k] for k in check.finished})
        redo = [index for index, _ in check.damaged] + list(check.unrecorded)
        store = FolderStore(self.path)
        for index in redo:
            with contextlib.suppress(KeyError):
                del store[block_key(_DONE, index)]
        self.recomputed = len(redo)
        self.kept = len(check.finished)
        self.foreign = check.foreign
        write_record(self.path, self.record)
        clear_tmp(self.path)

    def close(self) -> None:
        if self._appender is not None:
            self._appender.close()
            self._appender = None
        if self.lock_fd is not None:
            os.close(self.lock_fd)
            self.lock_fd = None

    def pending_chunks(self) -> list[tuple[int, ...]]:
        """Chunks not yet recorded, in C order."""
        return [index for index in self.plan.chunk_indices() if index not in self.record]

    def accept(self, receipt: dict) -> None:
        """Records a chunk written (by anyone), from its receipt."""
        index = tuple(receipt["chunk"])
        if self._appender is None:
            self._appender = open(os.path.join(self.path, RECORD), "a", encoding="utf-8")
        self._appender.write(_record_line(receipt))
        self._appender.flush()
        self.record[index] = receipt["checksum"]

    def write(self, index, results: dict) -> dict:
        """Writes a chunk computed elsewhere (the client-writes path) and records it."""
        receipt = write_chunk(self.path, self.plan, index, results, log=False)
        self.accept(receipt)
        return receipt

    def take_logged(self) -> int:
        """Records the chunks the writers finished whose receipt never
        reached this client (a run cancelled, or a result lost with the
        connection), after checking each against its files.  Returns how
        many."""
        logged = {k: v for k, v in read_logged(self.path).items() if k not in self.record}
        if not logged:
            return 0
        store = FolderStore(self.path)
        taken = 0
        for index, checksum in sorted(logged.items()):
            digests = []
            for key in chunk_keys(self.plan, index):
                try:
                    digests.append(file_digest(store[key]))
                except KeyError:
                    digests.append(None)
            if chunk_checksum(digests) == checksum:
                self.accept({"chunk": list(index), "checksum": checksum})
                taken += 1
        return taken

    @contextlib.contextmanager
    def probe(self):
        """A file of random name and content in the TMP folder, for the
        workers to look for (whether they see the store's folder): yields
        (folder, name)."""
        name = f"probe-{secrets.token_hex(8)}"
        path = os.path.join(self.path, TMP, name)
        with open(path, "w", encoding="ascii") as f:
            f.write(name)
        try:
            yield os.path.join(self.path, TMP), name
        finally:
            with contextlib.suppress(OSError):
                os.unlink(path)

    def finish(self) -> tuple[int, int]:
        """Ends the run's writing: the receipts of finished chunks that did
        not reach the client are taken in, the record is rewritten in chunk
        order once every chunk is in (a complete store's bytes do not depend
        on the order the chunks came in), and the TMP folder is emptied.
        Returns `counts()`."""
        self.take_logged()
        if self._appender is not None:
            self._appender.close()
            self._appender = None
        if not self.pending_chunks():
            write_record(self.path, self.record)
        clear_tmp(self.path)
        return self.counts()

    def counts(self) -> tuple[int, int]:
        """(points recorded, of those the grids that failed or have no
        finite objective)."""
        import zarr
        recorded = np.zeros(self.plan.shape, dtype=bool)
        for index in self.record:
            recorded[self.plan.chunk_slices(index)] = True
        status = zarr.open_group(self.path, mode="r")["status"][...]
        return int(recorded.sum()), int((recorded & (status != 0)).sum())

    def points_recorded(self) -> int:
        return sum(self.plan.chunk_size(index) for index in self.record)
