"""The sweep's results: a Zarr store that xarray opens as a labelled Dataset.

The variables, their dimensions, fill values and attributes are the plan's
(`tbsm.sweep.plan.VARIABLES`); D are the point dimensions, one per axis of
a product design named after its field, or `point` for a sample design.

Each chunk of points is one task and one block of every variable.  Whoever
computes a chunk writes it (a worker that sees the store's folder, or the
client, or the process itself for a small sweep) with `write_chunk`: every
variable's block through zarr, `done` last, each file in one rename, and
returns a receipt with the checksum of the bytes written.  The client alone
records receipts, one line each, in the completion record
(`completion.jsonl`); a chunk is complete when the record holds it and its
files still have that checksum (`verify`).  A killed writer therefore
leaves chunks that are either recorded and whole, or not recorded and
computed again; a file damaged later is found by its checksum.

The store is laid out in a staging folder beside the destination
(`tbsm._files.Staging`) and renamed into place in one step: a store that
exists is complete in layout.  Its writer holds a lock on a file inside it
(released by the system however the writer ends), so a second client
cannot write it at the same time.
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

import numpy as np

from .. import _files
from .._files import Staging, file_mode, lock, remove_abandoned
from .._json import dumps
from .._lib import load
from .._signals import deferred_signals
from .plan import DONE, VARIABLES, Plan, field_attrs

_DONE = next(v for v in VARIABLES if v.name == DONE)

FORMAT = 2
MARKER = "tbsm_sweep"
LOCK = ".tbsm-writer.lock"
RECORD = "completion.jsonl"
PART = ".tbsm-part-"      # a file being written, renamed into place when whole
CHECKSUM = "blake2b-128"
ROOT_FILES = (".zgroup", ".zattrs", ".zmetadata", RECORD, LOCK)
# Attributes whose value is a mapping, stored as JSON text so that every
# attribute is a number or a string (netCDF takes nothing else).
JSON_ATTRS = ("base", "identity", "provenance", "work")


class SweepStoreError(ValueError):
    """An output path that cannot take this sweep, or a damaged store (one-line message)."""


# --------------------------------------------------------------------------
# Provenance
# --------------------------------------------------------------------------
def provenance() -> dict:
    """How the results are made: what every output records (package and
    library versions, the library's build and file), the digest of the
    library file, and the versions of the Python stack the sweep runs on
    (read from the installed packages' metadata: importing them all would
    cost a small sweep more than its computing)."""
    from importlib import metadata
    from ..output import versions
    info = versions()
    info["library_sha256"] = library_sha256()
    for name in ("scipy", "dask", "distributed", "zarr", "numcodecs", "xarray"):
        with contextlib.suppress(Exception):
            info[name] = metadata.version(name)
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
    file in one rename and keeps the checksum of every value written.

    ``written`` maps each key set or deleted through this object to the
    digest of its bytes (None once deleted).
    """

    def __init__(self, root: str):
        self.root = os.fspath(root)
        self.written: dict[str, str | None] = {}

    def _path(self, key: str) -> str:
        if key.startswith("/") or ".." in key.split("/"):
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
        folder, name = os.path.split(path)
        os.makedirs(folder, exist_ok=True)
        tmp = os.path.join(folder, f"{PART}{name}.{os.getpid()}.{secrets.token_hex(4)}")
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, file_mode())
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(data)
            os.replace(tmp, path)
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(tmp)
            raise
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
        for folder, _, names in os.walk(self.root):
            for name in names:
                if not name.startswith(PART):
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
    if attrs is None:
        raise SweepStoreError(f"'{path}' exists and is not a sweep store; not touching it")
    if mode == "overwrite":
        foreign = foreign_files(path, attrs)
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
        return cls(dims, shape, chunks, extent, coords)

    def variable_shape(self, v):
        return self.shape + tuple(self.extent[d] for d in v.trailing)

    def variable_chunks(self, v):
        return self.chunks + tuple(self.extent[d] for d in v.trailing)

    @property
    def chunk_grid(self):
        return tuple(-(-s // c) for s, c in zip(self.shape, self.chunks))

    def owned(self) -> set[str]:
        """Every file the sweep may write in the store (relative paths)."""
        files = set(ROOT_FILES)
        for name in self.coords:
            files.update({f"{name}/.zarray", f"{name}/.zattrs", f"{name}/0"})
        for v in VARIABLES:
            files.update({f"{v.name}/.zarray", f"{v.name}/.zattrs"})
            files.update(block_key(v, index) for index in np.ndindex(*self.chunk_grid))
        return files


def _walk(path):
    for folder, _, names in os.walk(path):
        for name in names:
            yield os.path.relpath(os.path.join(folder, name), path), name


def foreign_files(path, attrs) -> list[str]:
    """Files in the store the sweep did not write, sorted (all of them
    when the attributes do not say what the sweep wrote)."""
    try:
        owned = Expected.from_attrs(attrs).owned()
    except Exception:  # noqa: BLE001 -- damaged attributes: nothing can be vouched for
        owned = set(ROOT_FILES)
    return sorted(rel for rel, name in _walk(path)
                  if rel not in owned and not name.startswith(PART))


def remove_partial_files(path) -> int:
    """Removes files a killed writer left half-written (never renamed into place)."""
    count = 0
    for rel, name in list(_walk(path)):
        if name.startswith(PART):
            with contextlib.suppress(OSError):
                os.unlink(os.path.join(path, rel))
                count += 1
    return count


# --------------------------------------------------------------------------
# Creating
# --------------------------------------------------------------------------
def lock_writer(folder) -> int:
    """Takes a store's writer lock; returns the descriptor that holds it."""
    fd = lock(os.path.join(folder, LOCK), blocking=False, create=True)
    if fd is None:
        raise SweepStoreError(f"another tbsm sweep is writing '{folder}'")
    return fd


def create(path, plan: Plan, replace: bool = False) -> "SweepStore":
    """Lays out the store in a staging folder next to `path` and moves it
    into place in one rename (replacing an existing store when asked; the
    caller holds that store's lock).  Writes a fixed number of files,
    whatever the number of points.  The new store comes locked.  Raises
    SweepStoreError when another run has created a store at `path`
    meanwhile."""
    import zarr
    path = real_path(path)
    parent, name = os.path.split(path)
    prefix = f".{name}.tbsm-"  # staging folders of this store's creators
    remove_abandoned(parent, prefix)
    staging = Staging(parent, prefix + "new-")
    try:
        store = FolderStore(staging.path)
        group = zarr.open_group(store, mode="w")
        _layout(group, plan)
        zarr.consolidate_metadata(store)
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
    return SweepStore(path, plan, lock_fd=fd)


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
        "provenance": dumps(provenance()),
    })


# --------------------------------------------------------------------------
# Writing a chunk (any process) and the completion record (the client)
# --------------------------------------------------------------------------
def write_chunk(path, plan: Plan, index, results: dict) -> dict:
    """Writes every variable's block of chunk `index`, `done` last, and
    returns the receipt: the chunk, its points, failed points and checksum.
    Runs wherever the chunk was computed."""
    import zarr
    store = FolderStore(path)
    group = zarr.open_consolidated(store, mode="r+")
    where = plan.chunk_slices(index)
    block = tuple(s.stop - s.start for s in where)
    for v in plan.variables:
        values = results[v.name]
        group[v.name][where] = values.reshape(block + values.shape[1:])
    keys = chunk_keys(plan, index)
    return {"chunk": [int(i) for i in index],
            "checksum": chunk_checksum([store.written[k] for k in keys]),
            "points": int(len(results["status"])),
            "failed": int((results["status"] != 0).sum())}


def _record_line(receipt) -> str:
    return dumps({"chunk": receipt["chunk"], "checksum": receipt["checksum"]},
                 separators=(",", ":")) + "\n"


def read_record(path) -> dict[tuple[int, ...], str]:
    """The completion record: chunk -> checksum.  A line that does not
    parse (the last one of a killed writer) is left out."""
    entries = {}
    try:
        with open(os.path.join(path, RECORD), encoding="utf-8") as f:
            for line in f:
                with contextlib.suppress(ValueError, KeyError, TypeError):
                    entry = json.loads(line)
                    entries[tuple(int(i) for i in entry["chunk"])] = str(entry["checksum"])
    except FileNotFoundError:
        pass
    return entries


def write_record(path, entries: dict) -> None:
    """Rewrites the completion record, in chunk order, in one rename."""
    lines = "".join(_record_line({"chunk": list(k), "checksum": entries[k]})
                    for k in sorted(entries))
    FolderStore(path)[RECORD] = lines.encode()


@dataclasses.dataclass
class Check:
    """What `verify` found."""
    chunks: int                        # chunks of the design
    complete: list                     # recorded and whole
    damaged: list                      # (chunk, reason): recorded, but not whole
    unrecorded: list                   # marked done without a record: cannot be vouched for
    foreign: list                      # files the sweep did not write
    partial: int                       # half-written files of a killed writer

    @property
    def ok(self) -> bool:
        return not (self.damaged or self.unrecorded or self.foreign)


def check_layout(path):
    """The store's (at `path`, resolved) attributes and expected layout, after checking that every
    array is there with the layout the attributes promise.  Raises
    SweepStoreError naming the first fault."""
    import zarr
    path = real_path(path)
    attrs = read_attrs(path)
    if attrs is None:
        raise SweepStoreError(f"'{path}' is not a sweep store")
    if isinstance(attrs["identity"], dict) and "equilibria" not in attrs["identity"]:
        raise SweepStoreError(f"'{path}' was made by an earlier version of tbsm, which kept the "
                              f"grid game's equilibria; `tbsm sweep SPEC -o STORE --overwrite` "
                              f"computes it again")
    try:
        expected = Expected.from_attrs(attrs)
    except Exception:  # noqa: BLE001
        raise SweepStoreError(f"'{path}' is damaged: its attributes do not describe its "
                              f"layout") from None
    for consolidated in (False, True):
        try:
            group = (zarr.open_consolidated if consolidated else zarr.open_group)(path, mode="r")
        except Exception as e:  # noqa: BLE001
            raise SweepStoreError(f"'{path}' is damaged: its metadata cannot be read "
                                  f"({type(e).__name__})") from None
        for v in VARIABLES:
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


def verify(path) -> tuple[dict, Check]:
    """Checks a store without computing: its layout (SweepStoreError when
    it is damaged), then every chunk the completion record holds against
    its checksum, chunks marked done that the record lacks, and files the
    sweep did not write.  Returns (attributes, Check)."""
    import zarr
    path = real_path(path)
    attrs, expected = check_layout(path)
    record = read_record(path)
    store = FolderStore(path)
    complete, damaged = [], []
    grid = expected.chunk_grid
    for index in np.ndindex(*grid):
        if index not in record:
            continue
        digests, missing = [], []
        for v in VARIABLES:
            key = block_key(v, index)
            try:
                digests.append(file_digest(store[key]))
            except KeyError:
                digests.append(None)
                missing.append(key)
        if missing:
            damaged.append((index, f"{missing[0]} is missing"))
        elif chunk_checksum(digests) != record[index]:
            damaged.append((index, "its files do not match their checksum"))
        else:
            complete.append(index)
    unrecorded = []
    done = zarr.open_group(path, mode="r")[DONE]
    for index in np.ndindex(*grid):
        if index in record or block_key(_DONE, index) not in store:
            continue
        where = tuple(slice(i * c, min((i + 1) * c, s))
                      for i, c, s in zip(index, expected.chunks, expected.shape))
        try:
            marked = bool((done[where] == 1).any())
        except Exception:  # noqa: BLE001 -- a block that does not decode
            marked = True
        if marked:
            unrecorded.append(index)
    partial = sum(1 for _, name in _walk(path) if name.startswith(PART))
    check = Check(int(np.prod(grid)), complete, damaged, unrecorded,
                  foreign_files(path, attrs), partial)
    return attrs, check


# --------------------------------------------------------------------------
# The store open for its writer
# --------------------------------------------------------------------------
class SweepStore:
    """A store opened by its one client: the lock, the completion record,
    and the chunks still to compute."""

    def __init__(self, path, plan: Plan, lock_fd=None):
        self.path = real_path(path)
        self.plan = plan
        self.lock_fd = lock_fd
        self.attrs = read_attrs(self.path)
        self.record: dict[tuple[int, ...], str] = {}
        self.recomputed = 0  # chunks found damaged or unrecorded on opening
        self.foreign: list[str] = []  # files found that the sweep did not write
        self._appender = None

    @classmethod
    def resume(cls, path, plan: Plan, lock_fd) -> "SweepStore":
        """Opens an existing store for completion: every chunk the record
        holds is verified; those that fail, and those marked done without
        a record, lose their `done` block and are computed again."""
        path = real_path(path)
        _, check = verify(path)
        self = cls(path, plan, lock_fd)
        remove_partial_files(path)
        record = read_record(path)
        self.record = {k: record[k] for k in check.complete}
        redo = [index for index, _ in check.damaged] + list(check.unrecorded)
        store = FolderStore(path)
        for index in redo:
            with contextlib.suppress(KeyError):
                del store[block_key(_DONE, index)]
        self.recomputed = len(redo)
        self.foreign = check.foreign
        write_record(path, self.record)
        return self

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
        receipt = write_chunk(self.path, self.plan, index, results)
        self.accept(receipt)
        return receipt

    def finish(self) -> None:
        """The record in chunk order once every chunk is in: a complete
        store's bytes do not depend on the order the chunks came in."""
        if self._appender is not None:
            self._appender.close()
            self._appender = None
        if not self.pending_chunks():
            write_record(self.path, self.record)
        remove_partial_files(self.path)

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
