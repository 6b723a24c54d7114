"""Writing a computed grid: CSV, bounds CSV, .npz, PNG, parameters, metadata.

docs/outputs.md describes every file.  How a folder is written:

1. Before the computation (`OutputFolder.prepare`): the folder is checked
   and created, and a staging folder ``.tbsm-staging-XXXX`` is made *inside*
   it, so writing is proven possible and the final renames stay on one file
   system and under one set of permissions.  The staging folder is locked
   (flock) for the life of the run (`tbsm._files.Staging`).
2. After the computation (`OutputFolder.write`): the complete new set is
   written into the staging folder and flushed to disk.
3. The switch (`OutputFolder.commit`), under an exclusive lock on the
   folder itself, so runs into the same folder switch one at a time: a
   manifest of the new set is written into the staging folder, every file
   of the old set (every name in OUTPUTS that exists) is moved into the
   staging folder, the new files are moved in (metadata.json last), and
   the manifest is removed.  A failed rename rolls the switch back.
   Ctrl-C, SIGTERM and SIGHUP are held back for these renames.
4. The staging folder, with the old set, is removed.

A run killed outright (SIGKILL, power loss) leaves its staging folder,
unlocked.  The next run into the folder finishes what it finds: without a
manifest the dead run never started its switch and the staging folder is
removed; with one, the switch is rolled forward to the dead run's complete
set.  So the folder holds one complete set, old or new, never a mix.
"""
from __future__ import annotations

import contextlib
import dataclasses
import errno
import hashlib
import json
import os
import stat
from typing import Sequence

import numpy as np

from . import grid_game
from ._files import (FileError, Staging, file_mode, fsync_path, locked, make_folders,
                     remove_abandoned, remove_folders)
from ._json import dumps
from ._lib import TbsmError
from ._signals import deferred_signals
from .figstyle import DPI
from .grid import OmegaData
from .params import FIELD_NAMES, Params
from .work import setting_name

GRID_CSV = "omega_grid.csv"
BOUNDS_CSV = "bounds.csv"
NPZ = "omega.npz"
PNG = "omega.png"
# The figure in the other formats `--format` may ask for.
FIGURE_STEM = "omega"
PDF, SVG = "omega.pdf", "omega.svg"
FIGURES = (PNG, PDF, SVG)
PARAMS = "params.toml"
METADATA = "metadata.json"
# Every file a grid run writes; files by these names in an output folder
# belong to tbsm and are replaced or removed as one set.
OUTPUTS = (GRID_CSV, BOUNDS_CSV, NPZ, PNG, PDF, SVG, PARAMS, METADATA)
# Written only when asked for (`tbsm grid --nfg`), and owned like the rest.
NFG = "omega.nfg"  # the grid game for Gambit
# The certified equilibria's table (`tbsm grid --table`): a table of an
# earlier run must not stay beside a later run's files.
TABLE_STEM = "certified_equilibria"
TABLES = tuple(TABLE_STEM + ext for ext in (".csv", ".tex", ".md"))
OWNED = OUTPUTS + (NFG,) + TABLES

STAGING_PREFIX = ".tbsm-staging-"
MANIFEST = "switch.json"
OLD = "old"
METADATA_FORMAT = "tbsm-grid 1"

# The picture's size in pixels follows from these (tests check it).
FIG_INCHES = (12.0, 5.4)
FIG_DPI = DPI


class OutputError(FileError):
    """The output folder cannot take the outputs (one line naming it and the reason)."""


# --------------------------------------------------------------------------
# The files
# --------------------------------------------------------------------------
def write_grid_csv(path: str | os.PathLike, data: OmegaData) -> None:
    """One row per cell, row-major: pa, pb, ka, kb, omega_a, omega_b."""
    table = np.column_stack([getattr(data, name).ravel()
                             for name in ("pa", "pb", "ka", "kb", "omega_a", "omega_b")])
    np.savetxt(path, table, fmt="%.17g", delimiter=",", comments="",
               header="pa,pb,ka,kb,omega_a,omega_b")


def write_bounds_csv(path: str | os.PathLike, data: OmegaData) -> None:
    """p, bound_a (bank A's bound when bank B plays p), bound_b (bank B's
    bound when bank A plays p)."""
    table = np.column_stack([data.p, data.bound_a, data.bound_b])
    np.savetxt(path, table, fmt="%.17g", delimiter=",", comments="",
               header="p,bound_a,bound_b")


# The columns of the .npz's certified_equilibria (docs/outputs.md).
CERTIFIED_COLUMNS = ("pa", "pb", "omega_a", "omega_b", "regret_a", "regret_b")


def write_npz(path: str | os.PathLike, data: OmegaData, params: Params,
              metadata: dict | None = None, certified=None) -> None:
    """Every array, the grid game's best responses and equilibrium cells, the
    parameters and the metadata (as JSON text); with `certified` (a
    `tbsm.Equilibria`), its points as ``certified_equilibria`` (k x 6:
    `CERTIFIED_COLUMNS`, through the results' codec)."""
    br_a = grid_game.best_response_a(data.omega_a)
    br_b = grid_game.best_response_b(data.omega_b)
    extra = {} if metadata is None else {"metadata": np.array(to_json(metadata))}
    if certified is not None:
        from .certified import codec
        extra["certified_equilibria"] = codec.table(certified, CERTIFIED_COLUMNS)
    with open(path, "wb") as f:
        np.savez(f, p=data.p, **{name: getattr(data, name) for name in OmegaData.ARRAYS},
                 best_response_a=br_a, best_response_b=br_b,
                 equilibria=grid_game.equilibrium_cells(data.omega_a, data.omega_b),
                 params=np.array([getattr(params, n) for n in FIELD_NAMES]),
                 param_names=np.array(FIELD_NAMES), **extra)


def write_png(path: str | os.PathLike, data: OmegaData, title: str = "",
              certified=None, provenance: dict | None = None) -> None:
    """The heatmaps of both objectives with best responses and equilibria,
    as PNG; `provenance` (`tbsm.provenance.record`) goes into the file's
    metadata."""
    from . import figstyle
    from .plot import plot_grid
    fig = plot_grid(data, title=title, figsize=FIG_INCHES, certified=certified)
    try:
        figstyle.write_file(fig, path, "png", title=title, provenance=provenance, dpi=FIG_DPI)
    finally:
        figstyle.close(fig)


def write_figures(stem: str | os.PathLike, data: OmegaData, title: str = "", certified=None,
                  formats=("png",), provenance: dict | None = None,
                  replace: bool = True) -> list[str]:
    """The heatmaps of both objectives with best responses and equilibria,
    as ``stem.FORMAT`` for each of `formats`; the files' metadata carry
    `provenance` (`tbsm.provenance.record`).  Returns the paths."""
    from . import figstyle
    from .plot import plot_grid
    fig = plot_grid(data, title=title, figsize=FIG_INCHES, certified=certified)
    try:
        return figstyle.save(fig, stem, formats, title=title, provenance=provenance,
                             dpi=FIG_DPI, replace=replace)
    finally:
        figstyle.close(fig)


def to_json(value) -> str:
    """The JSON text of a grid's records (metadata.json, the .npz's
    ``metadata``): indented, non-finite numbers as null (`tbsm._json`)."""
    return dumps(value, indent=1)


def versions(record: dict | None = None) -> dict:
    """The short ``versions`` mapping outputs carry beside their provenance
    (package, library, library_bits, library_path, python, numpy), taken from
    `record` (`tbsm.provenance.record`; default: a new one)."""
    from . import provenance
    return provenance.legacy_versions(record or provenance.record())


def certified_equilibria(params: Params, p_min: float | None = None):
    """The certified equilibria of the continuous game that a grid's files
    record (`tbsm.equilibria`): always at the research setting, whatever
    the grid's, so that they are the positions a paper can cite; on the
    game's range [p_min, 1] (default 0.01, the grid's own), each with its
    `Equilibrium.edges` (which the figure shows).

    Returns
    -------
    (Equilibria, None), or (None, dict) when the search fails
        The failure as the files record it in the equilibria's place:
        ``status``, ``function`` and ``chain`` (the report lines as the
        library's ``errhandler`` prints them, innermost first).  The grid
        does not depend on the search, so its files are still written.
    """
    import dataclasses
    from .certified import search
    from .certified.statics import edges
    from .work import ANALYSIS, Work
    try:
        with Work(**ANALYSIS, **({} if p_min is None else {"p_min": p_min})) as w:
            found = search.equilibria(params, w)
            # Each bank the range's lower end holds, for the figure.
            return dataclasses.replace(found, points=tuple(
                dataclasses.replace(e, edges=edges(e, params, w)) for e in found)), None
    except TbsmError as err:
        return None, err.record()


def grid_metadata(data: OmegaData, params: Params, command: Sequence[str] | None = None,
                  params_source: str | None = None, certified=None,
                  certified_failure: dict | None = None,
                  sets: dict | None = None) -> dict:
    """How a grid was made, for the .npz and metadata.json.

    Parameters
    ----------
    data : OmegaData
        Its ``run`` gives the grid path, threads and work area settings.
    params : Params
    command : sequence of str, optional
        The command line that made the grid.
    params_source : str, optional
        Where the parameters came from (a file name).
    certified : tbsm.Equilibria, optional
        The certified equilibria (`certified_equilibria`), recorded as
        ``certified_equilibria``.
    certified_failure : dict, optional
        Where that search failed (`certified_equilibria`), recorded as
        ``certified_equilibria_failure`` instead.
    sets : dict, optional
        The ``--set`` assignments over the parameter file (for the
        provenance).

    Returns
    -------
    dict
        ``format``, ``created`` (UTC, ISO 8601), ``command``, ``cwd``,
        ``versions`` (package, library, library_bits, library_path, python,
        numpy), ``grid`` (n, path, threads), ``work`` (every setting of
        `tbsm.work.SETTINGS`: engine, search, max_iter, limit, epsrel,
        epsabs), ``setting`` (their name: "analysis", "library-defaults" or
        "custom", see `tbsm.work.setting_name`), ``params_source``,
        ``params`` and ``provenance`` (`tbsm.provenance.record`, of which
        the others repeat parts).
    """
    from . import provenance
    run = data.run or {}
    # Without a command (write_grid from a script), the record names the
    # script's own command line.
    record = provenance.record(params=params, params_source=params_source, sets=sets,
                               work=run.get("work"),
                               command=list(command) if command is not None else None)
    return {
        "format": METADATA_FORMAT,
        "created": record["created"],
        "command": list(command) if command is not None else None,
        "cwd": record["cwd"],
        "provenance": record,
        "versions": provenance.legacy_versions(record),
        "grid": {"n": data.n, "path": run.get("path"), "threads": run.get("threads")},
        "work": run.get("work"),
        "setting": setting_name(run["work"]) if run.get("work") else None,
        "params_source": params_source,
        "params": params.as_dict(),
        **({} if certified is None else {"certified_equilibria": certified.to_dict()}),
        **({} if certified_failure is None else
           {"certified_equilibria_failure": certified_failure}),
    }


def _file_digest(path: str) -> dict:
    h = hashlib.sha256()
    size = 0
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
            size += len(block)
    return {"bytes": size, "sha256": h.hexdigest()}


# --------------------------------------------------------------------------
# The folder
# --------------------------------------------------------------------------
class OutputFolder:
    """An output folder prepared before a grid is computed and switched after.

    Parameters
    ----------
    folder : str or os.PathLike
        The destination; created (with missing parents) by `prepare`.
    inputs : sequence of str
        Files the run reads (the parameter file): refused when an output
        would replace one of them.

    Notes
    -----
    Use `prepare` before computing, then `write` and `commit`, and `discard`
    in every case (a ``finally``): it removes the staging folder and, when
    nothing was committed, the folders `prepare` created.  The module's
    note gives the whole sequence.
    """

    def __init__(self, folder: str | os.PathLike, inputs: Sequence[str] = ()):
        shown = os.fspath(folder)
        if not shown:
            raise OutputError(errno.EINVAL, "the output folder is an empty name")
        self.shown = shown
        self.path = os.path.abspath(shown)
        self.inputs = [os.fspath(p) for p in inputs if p]
        self.created: list[str] = []
        self.staging: str | None = None
        self._staging: Staging | None = None
        self.names: list[str] = []
        self.nfg_failure: str | None = None
        self.committed = False

    def _fail(self, what: str, e: OSError | None = None) -> OutputError:
        reason = f": {e.strerror or e}" if e is not None else ""
        return OutputError(getattr(e, "errno", None) or errno.EINVAL,
                           f"output folder '{self.shown}': {what}{reason}")

    # --- before the computation --------------------------------------------
    def prepare(self) -> None:
        """Checks and creates the folder and its staging folder; OutputError if it cannot
        take the outputs."""
        if os.path.lexists(self.path) and not os.path.isdir(self.path):
            raise self._fail("exists and is not a folder")
        real = os.path.realpath(self.path)
        targets = {os.path.join(real, name): name for name in OWNED}
        for source in self.inputs:
            name = targets.get(os.path.realpath(source))
            if name is not None:
                raise self._fail(f"the grid writes its own {name} there, which would replace "
                                 f"the input '{source}'; choose another output folder or "
                                 f"rename the input")
        try:
            self.created = make_folders(self.path)
        except OSError as e:
            self.discard()
            raise self._fail("cannot be created", e) from None
        try:
            self._check_names()
            remove_abandoned(self.path, STAGING_PREFIX, finish=self._roll_forward)
            self._staging = Staging(self.path, STAGING_PREFIX)
            self.staging = self._staging.path
        except OutputError:
            self.discard()
            raise
        except OSError as e:
            self.discard()
            raise self._fail("cannot be written", e) from None

    def _check_names(self) -> None:
        """Every output name is free or a file this process may replace."""
        folder = os.stat(self.path)
        sticky = folder.st_mode & stat.S_ISVTX
        me = os.geteuid()
        for name in OWNED:
            target = os.path.join(self.path, name)
            try:
                st = os.lstat(target)
            except FileNotFoundError:
                continue
            if stat.S_ISDIR(st.st_mode):
                raise self._fail(f"'{name}' there is a folder; the grid writes a file of "
                                 f"that name")
            if sticky and me != 0 and me not in (st.st_uid, folder.st_uid):
                raise self._fail(f"'{name}' there belongs to another user and the folder "
                                 f"is sticky")

    def _roll_forward(self, staging: str) -> None:
        """Completes the switch a dead run began from `staging` (its manifest
        exists once the switch has begun); without one there is nothing to do."""
        manifest = os.path.join(staging, MANIFEST)
        if os.path.exists(manifest):
            with open(manifest, encoding="utf-8") as f:
                names = json.load(f)
            self._switch(staging, names)

    # --- after the computation ---------------------------------------------
    def write(self, data: OmegaData, params: Params, metadata: dict | None = None,
              plot: bool = True, title: str = "", certified=None,
              nfg: bool = False, formats=("png",),
              table: tuple[str, str] | None = None) -> list[str]:
        """Writes the complete new set into the staging folder; returns the names.
        `certified` (a `tbsm.Equilibria`) goes into the .npz and the figure,
        written in each of `formats` (omega.png, .pdf, .svg) with `metadata`
        in its own; with `nfg`, the grid game as omega.nfg, unless a cell is
        not finite (then ``nfg_failure`` says why and the rest is written);
        `table`, (name of `TABLES`, text), the certified equilibria's table."""
        if self.staging is None:
            raise RuntimeError("prepare() the output folder first")
        s = self.staging
        try:
            write_grid_csv(os.path.join(s, GRID_CSV), data)
            write_bounds_csv(os.path.join(s, BOUNDS_CSV), data)
            write_npz(os.path.join(s, NPZ), data, params, metadata, certified)
            with open(os.path.join(s, PARAMS), "w", encoding="utf-8") as f:
                f.write(params.to_toml())
            if plot:
                write_figures(os.path.join(s, FIGURE_STEM), data, title, certified, formats,
                              None if metadata is None else metadata.get("provenance"),
                              replace=False)
            self.nfg_failure = None
            if nfg:
                from .nfg import grid_comment, nfg_text
                try:
                    text = nfg_text(data.omega_a, data.omega_b, f"tbsm grid game, {data.n} x "
                                    f"{data.n}", comment=grid_comment(data.n))
                except ValueError as e:
                    self.nfg_failure = str(e)
                else:
                    with open(os.path.join(s, NFG), "w", encoding="utf-8") as f:
                        f.write(text)
            if table is not None:
                name, text = table
                if name not in TABLES:
                    raise ValueError(f"a grid's table is one of {', '.join(TABLES)}, not {name}")
                with open(os.path.join(s, name), "w", encoding="utf-8") as f:
                    f.write(text)
            names = [n for n in OWNED if n != METADATA and os.path.exists(os.path.join(s, n))]
            if metadata is not None:
                record = dict(metadata, files={n: _file_digest(os.path.join(s, n))
                                               for n in names})
                with open(os.path.join(s, METADATA), "w", encoding="utf-8") as f:
                    f.write(to_json(record) + "\n")
                names.append(METADATA)
            mode = file_mode()
            for n in names:
                os.chmod(os.path.join(s, n), mode)
                fsync_path(os.path.join(s, n))
            fsync_path(s)
        except OSError as e:
            raise self._fail("cannot write the outputs", e) from None
        self.names = names
        return names

    def commit(self) -> list[str]:
        """Switches the folder to the new set; returns the paths written.

        Raises
        ------
        OutputError
            A rename failed; the switch was rolled back and the folder holds
            its earlier files.
        """
        if not self.names:
            raise RuntimeError("write() the outputs first")
        with deferred_signals():
            try:
                with locked(self.path):
                    manifest = os.path.join(self.staging, MANIFEST)
                    with open(manifest, "w", encoding="utf-8") as f:
                        f.write(dumps(self.names))
                        f.flush()
                        os.fsync(f.fileno())
                    fsync_path(self.staging)
                    self._switch(self.staging, self.names)
                    os.unlink(manifest)
                    self.committed = True
            except OSError as e:
                raise self._fail("cannot switch to the new outputs (the folder keeps its "
                                 "earlier files)", e) from None
        self.discard()
        return [os.path.join(self.path, n) for n in self.names]

    def _switch(self, staging: str, names: list[str]) -> None:
        """Moves the old set into staging/old and the new set in; on a failed
        rename, moves everything back.  Also finishes a switch begun by a dead
        run: names already moved are skipped."""
        old = os.path.join(staging, OLD)
        os.makedirs(old, exist_ok=True)
        done: list[tuple[str, str]] = []
        try:
            for name in OWNED:
                target = os.path.join(self.path, name)
                new = os.path.join(staging, name)
                if name in names and not os.path.lexists(new):
                    continue  # moved in by the run that began this switch
                if os.path.lexists(target):
                    os.rename(target, os.path.join(old, name))
                    done.append((os.path.join(old, name), target))
            for name in names:  # metadata.json comes last
                new = os.path.join(staging, name)
                if os.path.lexists(new):
                    os.rename(new, os.path.join(self.path, name))
                    done.append((os.path.join(self.path, name), new))
            fsync_path(self.path)
        except OSError:
            for moved, back in reversed(done):
                with contextlib.suppress(OSError):
                    os.rename(moved, back)
            raise

    def discard(self) -> None:
        """Removes the staging folder; without a commit, also the folders `prepare` made."""
        if self._staging is not None:
            self._staging.close()
            self._staging = None
            self.staging = None
        if not self.committed:
            remove_folders(self.created)
            self.created = []


def write_grid(folder: str | os.PathLike, data: OmegaData, params: Params, *, plot: bool = True,
               title: str = "", command: Sequence[str] | None = None,
               params_source: str | None = None, formats: Sequence[str] = ("png",)) -> list[str]:
    """Writes a grid's outputs into a folder, atomically.

    Parameters
    ----------
    folder : str or os.PathLike
        Created if missing.  Files there named like the outputs (see
        `OUTPUTS`) are replaced as one set; other files are left alone.
    data : OmegaData
    params : Params
        The parameters of the grid (saved as params.toml).
    plot : bool
        Write the figure (needs matplotlib).
    title : str
        Title of the picture.
    command : sequence of str, optional
        Recorded in the metadata.
    params_source : str, optional
        Recorded in the metadata.
    formats : sequence of str
        The figure's formats, of "png", "pdf", "svg" (omega.png, .pdf,
        .svg; `tbsm.figstyle.parse_formats` reads "pdf,svg,png").

    Returns
    -------
    list of str
        The paths written.

    Raises
    ------
    OutputError
        The folder cannot take the outputs; it keeps its earlier files.

    Notes
    -----
    The folder ends with either its earlier files or the complete new set
    (see docs/outputs.md).  metadata.json and the .npz record how the grid
    was made; `read_grid` reads the folder back.
    """
    out = OutputFolder(folder)
    try:
        out.prepare()
        out.write(data, params, grid_metadata(data, params, command, params_source), plot,
                  title, formats=tuple(formats))
        return out.commit()
    finally:
        out.discard()


# --------------------------------------------------------------------------
# Reading a folder back
# --------------------------------------------------------------------------
@dataclasses.dataclass
class GridFolder:
    """A grid read back from its output folder.

    Attributes
    ----------
    data : OmegaData
        The arrays of omega.npz (``run`` from the metadata).
    params : Params
        From params.toml.
    metadata : dict
        metadata.json (see `grid_metadata`), with ``files``.
    """
    data: OmegaData
    params: Params
    metadata: dict


def read_grid(folder: str | os.PathLike, verify: bool = True) -> GridFolder:
    """Reads a grid's output folder.

    Parameters
    ----------
    folder : str or os.PathLike
    verify : bool
        Check every file against the sizes and SHA-256 digests that
        metadata.json records.

    Returns
    -------
    GridFolder

    Raises
    ------
    ValueError
        A file differs from its record (the folder does not hold one run's
        complete set).
    OSError, ParamsError
        A file is missing or unreadable.

    Examples
    --------
    Recompute a saved grid with the same settings::

        saved = tbsm.read_grid("out")
        with tbsm.Work(**saved.metadata["work"]) as w:
            again = tbsm.compute_Omega_data(saved.data.n, saved.params, w)
    """
    folder = os.fspath(folder)
    with open(os.path.join(folder, METADATA), encoding="utf-8") as f:
        metadata = json.load(f)
    if verify:
        for name, record in metadata.get("files", {}).items():
            if _file_digest(os.path.join(folder, name)) != record:
                raise ValueError(f"{os.path.join(folder, name)} differs from the file "
                                 f"{METADATA} records: the folder does not hold one run's "
                                 f"complete set")
    params = Params.load(os.path.join(folder, PARAMS))
    with np.load(os.path.join(folder, NPZ)) as npz:
        arrays = {name: npz[name] for name in OmegaData.ARRAYS}
    run = dict(metadata.get("grid") or {}, work=metadata.get("work"))
    data = OmegaData(int(arrays["pa"].shape[0]), **arrays, run=run)
    return GridFolder(data, params, metadata)


__all__ = ["OUTPUTS", "FIGURES", "OutputError", "OutputFolder", "GridFolder", "grid_metadata",
           "read_grid", "write_grid", "write_figures"]
