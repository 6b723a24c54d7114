"""netCDF-4 files of results and sweep stores, for R, Stata, MATLAB and
ncdump.

`write_netcdf` is the one writer: every variable compressed (zlib with the
shuffle filter, `COMPLEVEL` unless asked otherwise), text variables (a
store's `chain` and `regime`, the labels of a result) as fixed-width
character arrays in UTF-8 (netCDF-4 cannot compress variable-length
strings, and a character array is what every reader of netCDF-3 knows
too), the Dataset's attributes under the rule of `tbsm.datasets`, and the
file written beside its destination and renamed into place, never over an
existing file unless asked.  What xarray decodes from the file equals
what it decoded from the source, values and attributes, except that a
text of a point not computed (None in a store) is empty: the store's
``done`` says which points were computed.

`export` turns a sweep store (verified against its checksums first: a
damaged one is refused, nothing written), a grid's output folder (checked
against the digests of its metadata.json) or a JSON record of certified
equilibria (one set, or along a field) into one file; `tbsm export SOURCE
OUT.nc` is the command.
"""
from __future__ import annotations

import contextlib
import datetime
import errno
import os
from typing import Any

import numpy as np

from . import _files
from ._files import Staging, commit_file, file_mode, fsync_path, remove_abandoned
from .datasets import JSON_ATTRIBUTES, json_attrs

# zlib's level 4: on the example map (examples/sweeps/price_slope_rho_map.toml,
# 336 grids of 21 x 21) 3.74 MB against 5.16 MB without compression and
# 3.72 MB at level 9, in 0.90 s against 1.14 s at level 9 (`tbsm export
# map.zarr map.nc --complevel 0|4|9`, whole commands on this project's machine).
COMPLEVEL = 4
FORMAT = "NETCDF4"
# The suffix of the character dimension of a text variable.
STRLEN = "_strlen"


class ExportError(ValueError):
    """A source that cannot be exported, or an output that cannot be written (one line)."""


class WriteFailed(ExportError):
    """The file could not be written once the writing began (a full disk);
    nothing is left of it.  ``unclosed``: the netCDF library failed inside
    (RuntimeError), and may keep a handle of the removed file that it
    cannot close."""

    def __init__(self, message: str, unclosed: bool = False):
        super().__init__(message)
        self.unclosed = unclosed


# --------------------------------------------------------------------------
# Encoding
# --------------------------------------------------------------------------
def _is_text(var) -> bool:
    return var.dtype == object or var.dtype.kind in ("U", "S")


def _text_values(values) -> np.ndarray:
    """An array of texts as fixed-width unicode: None (a point not
    computed) as the empty text."""
    flat = ["" if v is None else v.decode("utf-8") if isinstance(v, bytes) else str(v)
            for v in np.asarray(values, dtype=object).ravel()]
    width = max([len(s) for s in flat] + [1])
    return np.array(flat, dtype=f"<U{width}").reshape(np.shape(values))


# The encoding a variable read from a store keeps: its type and fill value
# (so that a point not computed stays missing, and integers stay integers).
_KEPT = ("dtype", "_FillValue", "units", "calendar")


def prepared(ds, complevel: int | None = None):
    """`ds` ready for netCDF-4: (Dataset, encoding).  Text variables are
    loaded and made fixed-width; every variable gets zlib and shuffle; the
    Dataset's attributes follow `tbsm.datasets.json_attrs`."""
    level = COMPLEVEL if complevel is None else int(complevel)
    if not 0 <= level <= 9:
        raise ValueError(f"complevel must be 0 to 9, not {level}")
    ds = ds.copy()
    encoding: dict[str, dict[str, Any]] = {}
    for name in list(ds.variables):
        var = ds[name].variable
        # A scalar is stored whole: HDF5 compresses chunked data only.
        on = level > 0 and (var.ndim > 0 or _is_text(var))
        compress = {"zlib": on, "complevel": level if on else 0, "shuffle": on}
        if _is_text(var):
            text = var.copy(data=_text_values(var.values))
            text.encoding = {}
            ds[name] = text
            encoding[name] = {"dtype": "S1", "char_dim_name": f"{name}{STRLEN}", **compress}
        else:
            kept = {k: v for k, v in var.encoding.items() if k in _KEPT}
            encoding[name] = {**kept, **compress}
    ds.attrs = json_attrs(ds.attrs)
    return ds, encoding


# --------------------------------------------------------------------------
# Writing
# --------------------------------------------------------------------------
def check_output(path, overwrite: bool = False) -> str:
    """The output's path, checked before any work: a name, in a folder that
    exists and can be written, not a folder, not an existing file unless
    `overwrite`.  Raises ExportError."""
    path = os.fspath(path)
    if not path:
        raise ExportError("the output file's name is empty")
    if os.path.isdir(path):
        raise ExportError(f"'{path}' is a folder; give a file name")
    if os.path.lexists(path) and not overwrite:
        raise ExportError(f"'{path}' exists; overwrite (--overwrite) replaces it")
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise ExportError(f"folder '{folder}' does not exist")
    try:
        _files.check_writable(folder)
    except OSError as e:
        raise ExportError(f"cannot write in '{folder}': {e.strerror or e}") from None
    return path


def _publish(tmp: str, path: str, overwrite: bool) -> None:
    """`tmp` into place: replacing `path` with `overwrite`, else as a new
    name only (a hard link fails on a file made meanwhile), flushed."""
    if overwrite:
        commit_file(tmp, path)
        return
    os.chmod(tmp, file_mode())
    fsync_path(tmp)
    try:
        os.link(tmp, path)
    except FileExistsError:
        raise ExportError(f"'{path}' was created meanwhile; nothing written") from None
    except OSError as e:
        if e.errno not in (errno.EPERM, errno.EOPNOTSUPP, errno.EXDEV):
            raise
        # A file system without hard links: the check and the rename are
        # then two steps.
        if os.path.lexists(path):
            raise ExportError(f"'{path}' was created meanwhile; nothing written") from None
        os.replace(tmp, path)
    fsync_path(os.path.dirname(os.path.abspath(path)))


def to_file(ds, path, complevel: int | None = None) -> None:
    """Writes `ds` as `prepared` makes it to the file name `path` (of a
    writer that stages its files itself; `write_netcdf` does the staging)."""
    ready, encoding = prepared(ds, complevel)
    ready.to_netcdf(os.fspath(path), format=FORMAT, engine="netcdf4", encoding=encoding)


def skip_hdf5_exit(status: int) -> None:
    """Ends a command's process with `status` once its message is out, before
    HDF5's own exit handler runs: HDF5, left holding a file it failed to
    write and close (a full disk), crashes in that handler.  For a
    command's process only (a Python exit handler, run after the
    command's return)."""
    import atexit
    import sys

    def leave():
        for stream in (sys.stdout, sys.stderr):
            with contextlib.suppress(OSError, ValueError):
                stream.flush()
        os._exit(status)
    atexit.register(leave)


def write_netcdf(ds, path, *, overwrite: bool = False, complevel: int | None = None) -> str:
    """Writes an xarray Dataset as a compressed netCDF-4 file, atomically.

    Parameters
    ----------
    ds : xarray.Dataset
        From a `to_dataset()`, or a sweep store (`xarray.open_zarr`).
    path : str or os.PathLike
    overwrite : bool
        Replace an existing file (default: refuse it).
    complevel : int, optional
        zlib's level, 0 (none) to 9; default `COMPLEVEL`.

    Returns
    -------
    str
        The path written.

    Raises
    ------
    ExportError
        The path cannot take the file (exists, a folder, its folder
        missing or not writable); nothing written.
    """
    path = check_output(path, overwrite)
    folder = os.path.dirname(os.path.abspath(path))
    remove_abandoned(folder, _files.WRITE_PREFIX)
    with Staging(folder, _files.WRITE_PREFIX) as staging:
        tmp = os.path.join(staging.path, os.path.basename(path))
        try:
            to_file(ds, tmp, complevel)
            _publish(tmp, path, overwrite)
        except OSError as e:
            raise WriteFailed(f"cannot write '{path}': {e.strerror or e}; nothing "
                              f"written") from None
        except RuntimeError as e:  # netCDF4's errors (a full disk: "NetCDF: HDF error")
            raise WriteFailed(f"cannot write '{path}': {e}; nothing written",
                              unclosed=True) from None
    return path


# --------------------------------------------------------------------------
# Sources
# --------------------------------------------------------------------------
def _history(source: str) -> str:
    now = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")
    return f"{now} exported by tbsm from {source}"


def _first_damage(check) -> str:
    if check.layout:
        return check.layout[0][1]
    if check.damaged:
        index, reason = check.damaged[0]
        return f"chunk {tuple(index)}: {reason}"
    if check.unrecorded:
        return f"chunk {tuple(check.unrecorded[0])} is marked done without a checksum"
    return f"it holds {check.foreign[0]}, which the sweep did not write"


def _looks_like_store(path: str) -> bool:
    from .sweep import store as store_mod
    return any(os.path.isfile(os.path.join(path, name))
               for name in (".zgroup", ".zattrs", store_mod.MANIFEST))


def export_store(source, out, *, overwrite: bool = False, incomplete: bool = False,
                 complevel: int | None = None) -> str:
    """A sweep store as one netCDF-4 file, after verifying it.

    The store's writer lock is held while it is read (a sweep cannot
    write it meanwhile; one that is writing it makes the export refuse).
    Every chunk the completion record holds is checked against its
    checksum, and the layout against its manifest, before anything is
    written: a damaged store is refused (ExportError naming the first
    fault; `tbsm sweep-check` lists them all).  An incomplete store (an
    interrupted sweep) is refused unless `incomplete`.  Returns the path.
    """
    from .sweep import store as store_mod
    import xarray as xr
    path = store_mod.real_path(source)
    out_real = os.path.realpath(os.path.abspath(os.fspath(out))) if os.fspath(out) else ""
    if out_real == path or out_real.startswith(path + os.sep):
        raise ExportError(f"the output '{out}' lies inside the store '{path}'; write it "
                          f"elsewhere")
    check_output(out, overwrite)
    fd = None
    if os.path.exists(os.path.join(path, store_mod.LOCK)):
        fd = _files.lock(os.path.join(path, store_mod.LOCK), blocking=False)
        if fd is None:
            raise ExportError(f"a tbsm sweep is writing '{path}'; export it when it ends")
    try:
        try:
            attrs, check = store_mod.verify(path)
        except store_mod.SweepStoreError as e:
            raise ExportError(f"{e}; nothing written") from None
        if not check.ok:
            raise ExportError(f"'{path}' is damaged: {_first_damage(check)} (tbsm sweep-check "
                              f"lists the damage); nothing written")
        if check.verdict == "incomplete" and not incomplete:
            raise ExportError(f"'{path}' is incomplete (an interrupted sweep: --resume "
                              f"completes it); incomplete (--incomplete) exports the "
                              f"points it holds")
        with xr.open_zarr(path, consolidated=True) as ds:
            ds.attrs[JSON_ATTRIBUTES] = " ".join(store_mod.JSON_ATTRS)
            ds.attrs["history"] = _history(path)
            ds.attrs["store_verdict"] = check.verdict
            return write_netcdf(ds, out, overwrite=overwrite, complevel=complevel)
    finally:
        if fd is not None:
            os.close(fd)


def export_grid(source, out, *, overwrite: bool = False,
                complevel: int | None = None) -> str:
    """A grid's output folder (`tbsm grid -o DIR`) as one netCDF-4 file:
    `OmegaData.to_dataset` with the folder's parameters and metadata as
    JSON attributes, after checking every file against its digest."""
    from .output import read_grid
    check_output(out, overwrite)
    try:
        saved = read_grid(source)
    except (OSError, ValueError) as e:
        raise ExportError(f"'{source}' cannot be read as a grid's folder: {e}") from None
    metadata = {k: v for k, v in saved.metadata.items() if k not in ("files", "provenance")}
    ds = saved.data.to_dataset(provenance=saved.metadata.get("provenance"),
                               params=saved.params.as_dict(), metadata=metadata,
                               history=_history(os.path.abspath(source)))
    return write_netcdf(ds, out, overwrite=overwrite, complevel=complevel)


# The record `tbsm equilibria --along FIELD START STOP -o DIR` writes.
ALONG_RECORD = "equilibria_along.json"
_RECORD_LIMIT = 256 << 20


def export_record(source, out, *, overwrite: bool = False,
                  complevel: int | None = None) -> tuple[str, str]:
    """A JSON record of certified equilibria (``tbsm equilibria --json``,
    or ``--along``'s ``equilibria_along.json``) as a netCDF-4 file: the
    result's Dataset, with the record's provenance.  Returns (kind, path),
    kind "along" or "equilibria"."""
    import json
    from .certified import codec
    check_output(out, overwrite)
    try:
        record = json.loads(_files.read_capped(source, _RECORD_LIMIT).decode("utf-8"))
    except (OSError, ValueError) as e:
        raise ExportError(f"'{source}' cannot be read as JSON: {e}") from None
    try:
        if isinstance(record, dict) and "branches" in record:
            kind, result = "along", codec.along_from_record(record)
        else:
            kind, result = "equilibria", codec.equilibria_from_record(record)
    except (KeyError, ValueError, TypeError, AttributeError):
        raise ExportError(f"'{source}' is not a record of tbsm's certified equilibria (tbsm "
                          f"equilibria --json, or --along's {ALONG_RECORD})") from None
    ds = result.to_dataset(provenance=record.get("provenance"))
    ds.attrs["history"] = _history(os.path.abspath(source))
    return kind, write_netcdf(ds, out, overwrite=overwrite, complevel=complevel)


def _refuse_replacing_the_source(source: str, out) -> None:
    """ExportError when OUT is the source file or a file of the source
    folder: with --overwrite the export would replace what it reads."""
    out = os.fspath(out)
    if not out or not os.path.lexists(out):
        return
    target = os.path.realpath(out)
    if os.path.isdir(source):
        own = {os.path.realpath(os.path.join(source, n)) for n in os.listdir(source)}
    else:
        own = {os.path.realpath(source)}
    if target in own:
        raise ExportError(f"'{out}' is {'a file of ' if os.path.isdir(source) else ''}the "
                          f"source '{source}'; write the netCDF file elsewhere")


def export(source, out, *, overwrite: bool = False, incomplete: bool = False,
           complevel: int | None = None) -> tuple[str, str]:
    """A sweep store, a grid's folder, or a record of certified equilibria
    (a JSON file, or the folder of ``tbsm equilibria --along -o``) as a
    netCDF-4 file: (kind, path) with kind "store", "grid", "along" or
    "equilibria"."""
    from .output import METADATA
    source = os.fspath(source)
    if not source:
        raise ExportError("the source's path is empty")
    _refuse_replacing_the_source(source, out)
    if os.path.isfile(source):
        return export_record(source, out, overwrite=overwrite, complevel=complevel)
    if not os.path.isdir(source):
        raise ExportError(f"'{source}' does not exist")
    if os.path.isfile(os.path.join(source, ALONG_RECORD)):
        return export_record(os.path.join(source, ALONG_RECORD), out, overwrite=overwrite,
                             complevel=complevel)
    if _looks_like_store(source):
        return "store", export_store(source, out, overwrite=overwrite, incomplete=incomplete,
                                     complevel=complevel)
    if os.path.isfile(os.path.join(source, METADATA)):
        return "grid", export_grid(source, out, overwrite=overwrite, complevel=complevel)
    raise ExportError(f"'{source}' is neither a sweep store, a grid's output folder nor a "
                      f"record of certified equilibria")


def engines() -> list[str]:
    """xarray's engines that read the files here: "netcdf4" (Debian's
    python3-netcdf4, which writes them), and "h5netcdf" where installed."""
    found = ["netcdf4"]
    with contextlib.suppress(ImportError):
        import h5netcdf  # noqa: F401
        found.append("h5netcdf")
    return found


def filters(path) -> dict[str, dict]:
    """Each variable's netCDF-4 filters in the file at `path` (zlib,
    shuffle, complevel), as the netCDF library reports them."""
    import netCDF4
    with contextlib.closing(netCDF4.Dataset(os.fspath(path))) as nc:
        return {name: dict(v.filters() or {}) for name, v in nc.variables.items()}


__all__ = ["COMPLEVEL", "ExportError", "WriteFailed", "skip_hdf5_exit", "prepared", "to_file", "write_netcdf", "check_output",
           "export_store", "export_grid", "export_record", "export", "engines", "filters"]
