"""Loading libtbsm and declaring every export for ctypes; the report collector.

The library reports failures through GSL's process-wide error handler.  At
load time the binding installs a handler of its own (a ctypes callback kept
alive for the life of the process) that files each report under the call
that made it:

- a report made on a Python thread belongs to the innermost binding call
  open on that thread;
- a report made on a thread Python does not know (a worker thread the
  library started for a parallel grid) belongs to the one parallel grid
  allowed to run worker threads while reports are collected.  Such grids
  therefore take turns (a process-wide lock), so that no grid's chain can
  hold another grid's reports.
"""
from __future__ import annotations

import contextlib
import ctypes
import ctypes.util
import os
import sys
import threading
from ctypes import POINTER, c_char_p, c_double, c_int, c_long, c_void_p
from typing import Iterator, NamedTuple

from .params import CParams
from .schema import ENGINES, SEARCHES  # noqa: F401 (the codes of tbsm_work's settings)

BITS = ctypes.sizeof(c_void_p) * 8
LIBNAME = f"tbsm{BITS}"
SONAME = f"lib{LIBNAME}.so"

GSL_EINVAL = 4
GSL_EFAILED = 5
GSL_EBADLEN = 19
TBSM_ECANCELLED = 1000

# The package's own copy of the library, placed there by its build.
PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


# --------------------------------------------------------------------------
# Errors
# --------------------------------------------------------------------------
class Report(NamedTuple):
    """One report of a chain, as GSL's error handler received it.

    Attributes
    ----------
    reason : str
        What failed, e.g. ``"Numerical integration failed"``.
    file : str
        ``"tbsm"`` for the library's own reports, a GSL source file for GSL's.
    line : int
        Source line of the report.
    status : int
        GSL status of the report (5 ``GSL_EFAILED``, 4 ``GSL_EINVAL``, ...).
    """
    reason: str
    file: str
    line: int
    status: int

    def __str__(self) -> str:
        # The line errhandler prints for the same report.
        return f"gsl error @ {self.file}({self.line}): {self.reason} [{self.status}]"


class TbsmError(RuntimeError):
    """A library call returned a non-zero status.

    Parameters
    ----------
    status : int
        The status the export returned.
    chain : sequence of Report, optional
        The reports made during the call, innermost first.
    function : str, optional
        The export that failed.

    Attributes
    ----------
    status : int
        5 (``GSL_EFAILED``) for a failed search or integral, 4
        (``GSL_EINVAL``) for an argument the export refuses, 1000
        (``TBSM_ECANCELLED``) for a grid stopped by its progress callback.
    chain : list of Report
        The reports made by this call and no other, innermost first: GSL's
        own report (if any), then one per level of the library up to the
        export.  Reports made on the library's worker threads during a
        parallel grid belong to that grid's call.  Empty when reporting is
        ``"print"`` or ``"off"`` (see `tbsm.set_reporting`).
    function : str
        Name of the C export, e.g. ``"tbsm_two_objectives"``.

    Notes
    -----
    ``str(err)`` names the export, the status and the outermost reason;
    `format_chain` gives every report as the library's ``errhandler`` would
    print it.

    Examples
    --------
    >>> import tbsm
    >>> try:
    ...     tbsm.lowlevel.work_stdinteg(7, 0.0, 1.0, 0.0, 0.0, 0.0)
    ... except tbsm.TbsmError as err:
    ...     print(err.status, err.chain[0].reason)
    4 Invalid integration range spec
    """

    def __init__(self, status: int, chain=(), function: str = ""):
        self.status = int(status)
        self.chain = list(chain)
        self.function = function
        where = f"{function} " if function else ""
        last = f": {self.chain[-1].reason}" if self.chain else ""
        super().__init__(f"{where}failed with status {self.status}{last}")

    def format_chain(self) -> str:
        """The chain as ``errhandler`` would have printed it, one line per report."""
        return "\n".join(str(r) for r in self.chain)

    def record(self) -> dict:
        """The failure as a JSON record (grid files, the explorer): ``status``,
        ``function`` and ``chain``, its reports as ``errhandler`` prints them,
        innermost first."""
        return {"status": self.status, "function": self.function,
                "chain": [str(r) for r in self.chain]}


class TbsmCancelled(TbsmError):
    """A grid, or a search along a parameter (`tbsm.equilibria_along`),
    stopped because its progress callback returned a true value.

    Its status is ``TBSM_ECANCELLED`` (1000); a grid's chain holds the
    library's report "Objective grid cancelled by the progress callback",
    a search's is empty (it stops between library calls).
    """


# --------------------------------------------------------------------------
# Locating the library
# --------------------------------------------------------------------------
def _repo_root() -> str | None:
    """The repository root when this package runs from its source tree."""
    root = os.path.dirname(os.path.dirname(PACKAGE_DIR))  # python/tbsm -> repo
    if os.path.exists(os.path.join(root, "include", "tbsm.h")):
        return root
    return None


def candidate_paths() -> list[str]:
    """Where the library is looked for, in order (``TBSM_LIBRARY`` comes first, apart).

    1. the copy inside the installed package (``pip install`` puts it there);
    2. ``$TBSM_BUILD/64`` and the repository's ``build/64`` when the package
       runs from its source tree;
    3. the interpreter's prefix, ``/usr/local`` and ``/usr`` (``cmake --install``).
    """
    paths = [os.path.join(PACKAGE_DIR, SONAME)]
    build = os.environ.get("TBSM_BUILD")
    if build:
        paths.append(os.path.join(os.path.abspath(build), str(BITS), SONAME))
    root = _repo_root()
    if root:
        paths.append(os.path.join(root, "build", str(BITS), SONAME))
    for prefix in dict.fromkeys([sys.prefix, "/usr/local", "/usr"]):
        for sub in ("lib", "lib64", "lib/x86_64-linux-gnu", "lib/i386-linux-gnu"):
            paths.append(os.path.join(prefix, sub, SONAME))
    return paths


def find_library() -> str:
    """Path of the library to load.

    Returns
    -------
    str
        ``TBSM_LIBRARY`` when set, else the first of `candidate_paths` that
        exists, else what the dynamic linker's cache knows.

    Raises
    ------
    OSError
        ``TBSM_LIBRARY`` names a missing file, or no library was found.
    """
    env = os.environ.get("TBSM_LIBRARY")
    if env:
        if not os.path.exists(env):
            raise OSError(f"TBSM_LIBRARY names '{env}', which does not exist")
        # That file, not one the dynamic linker finds by its name elsewhere.
        return os.path.abspath(env)
    for path in candidate_paths():
        if os.path.exists(path):
            return path
    found = ctypes.util.find_library(LIBNAME)  # ldconfig's cache, LD_LIBRARY_PATH
    if found:
        return found
    raise OSError(f"{SONAME} not found: install the package (pip install ./python), build the "
                  f"library (scripts/build.sh), or set TBSM_LIBRARY to its path")


# --------------------------------------------------------------------------
# The work area record and the exports
# --------------------------------------------------------------------------
class CWork(ctypes.Structure):
    """Mirror of the C record tbsm_work (fields in the header's order)."""
    _fields_ = [
        ("solver", c_void_p),
        ("max_iter", c_int),
        ("workspace", c_void_p),
        ("limit", c_int),
        ("epsrel", c_double),
        ("epsabs", c_double),
        ("engine", c_int),
        ("search", c_int),
    ]


class CMaximiser(ctypes.Structure):
    """Mirror of the C record tbsm_maximiser."""
    _fields_ = [(name, c_double) for name in ("p", "omega", "lower", "upper")]


class CEquilibrium(ctypes.Structure):
    """Mirror of the C record tbsm_equilibrium."""
    _fields_ = [*((name, c_double) for name in ("pa", "pb", "omega_a", "omega_b", "regret_a",
                                                 "regret_b", "slope_a", "slope_b")),
                ("stable", c_int), ("flags", c_int)]


class CBranchPoint(ctypes.Structure):
    """Mirror of the C record tbsm_branch_point."""
    _fields_ = [*((name, c_double) for name in ("value", "pa", "pb", "omega_a", "omega_b",
                                                 "regret_a", "regret_b", "slope_a", "slope_b")),
                ("stable", c_int), ("flags", c_int), ("branch", c_int), ("event", c_int)]


class CBranchEvent(ctypes.Structure):
    """Mirror of the C record tbsm_branch_event."""
    _fields_ = [*((name, c_double) for name in ("value", "lower", "upper", "pa", "pb", "pa_to",
                                                 "pb_to")),
                ("kind", c_int), ("change", c_int), ("bank", c_int), ("branch", c_int)]


class CStatics(ctypes.Structure):
    """Mirror of the C record tbsm_statics."""
    _fields_ = [*((name, c_double) for name in ("dpa", "dpb", "domega_a", "domega_b", "step")),
                ("field", c_int), ("flags", c_int)]


class CPlanner(ctypes.Structure):
    """Mirror of the C record tbsm_planner."""
    _fields_ = [*((name, c_double) for name in ("pa", "pb", "omega_a", "omega_b", "welfare",
                                                 "scan_best", "pa_tie", "pb_tie")),
                ("maxima", c_int), ("flags", c_int)]


HANDLER_T = ctypes.CFUNCTYPE(None, c_char_p, c_char_p, c_int, c_int)
PROGRESS_T = ctypes.CFUNCTYPE(c_int, c_long, c_long, c_void_p)

_D, _P = c_double, POINTER(c_double)
_PAR, _W = POINTER(CParams), c_void_p

# name: (restype, argtypes).  Every one is required.
SIGNATURES = {
    "tbsm_version": (c_char_p, []),
    "tbsm_source_commit": (c_char_p, []),
    "tbsm_work_alloc": (c_void_p, []),
    "tbsm_work_free": (None, [_W]),
    "tbsm_work_set_engine": (c_int, [_W, c_int]),
    "tbsm_work_set_search": (c_int, [_W, c_int]),
    "tbsm_work_set_p_min": (c_int, [_W, _D]),
    "tbsm_work_p_min": (_D, [_W]),
    "gpdf": (_D, [_D]),
    "gcdf": (_D, [_D]),
    "gicdf": (_D, [_D]),
    "errhandler": (None, [c_char_p, c_char_p, c_int, c_int]),
    "tbsm_eps_star": (_D, [_D, _PAR]),
    "tbsm_N_star": (_D, [_D, _PAR]),
    "tbsm_N_star_inv": (_D, [_D, _PAR]),
    "tbsm_k_dags_impacted": (c_int, [_D, _D, _P, _P, _PAR]),
    "tbsm_work_stdinteg": (c_int, [c_int, _D, _D, _D, _D, _D, _P, _W]),
    "tbsm_map_coefs_period_1": (c_int, [_D, _D, _D, _P, _P, _P, _PAR, _W]),
    "tbsm_map_coefs_period_2": (c_int, [_D, _D, _D, _P, _P, _PAR, _W]),
    "tbsm_map_coefs": (c_int, [_D, _D, _D, _P, _P, _P, _P, _P, _PAR, _W]),
    "tbsm_find_eps_dag_2_given_c": (c_int, [_D, _D, c_int, _D, _D, _D, _P, _PAR, _W]),
    "tbsm_raw_cap2_pdf_cdf": (c_int, [_D, _D, _D, c_int, _D, _D, _D, _P, _P, _PAR, _W]),
    "tbsm_cap2_pdf_cdf": (c_int, [_D, _D, c_int, c_int, _D, _P, _P, _PAR, _W]),
    "tbsm_single_objective": (c_int, [_D, _D, _D, _D, _D, _P, _PAR, _W]),
    "tbsm_two_objectives": (c_int, [_D, _D, _P, _P, _P, _P, _PAR, _W]),
    "tbsm_find_k_fcl_global_ubound": (c_int, [_P, _PAR, _W]),
    "tbsm_find_k_fcl_bank_ubound": (c_int, [c_int, _D, _P, _D, _PAR, _W]),
    "tbsm_k_fcls_from_ps_given_bounds": (c_int, [_D, _D, _D, _D, _P, _P, _PAR, _W]),
    "tbsm_k_fcls_from_ps": (c_int, [_D, _D, _P, _P, _PAR, _W]),
    "tbsm_compute_Omega_data": (c_int, [c_int, _P, _P, _P, _P, _P, _P, _P, _P, _PAR, _W]),
    "tbsm_compute_Omega_data_parallel": (
        c_int, [c_int, _P, _P, _P, _P, _P, _P, _P, _P, _PAR, POINTER(c_void_p), c_int,
                PROGRESS_T, c_void_p]),
    "tbsm_grid_threads": (c_int, [c_long, _W, c_int]),
    "tbsm_equilibrium_tolerance": (_D, [_W]),
    "tbsm_best_response": (c_int, [c_int, _D, POINTER(CMaximiser), c_int, POINTER(c_int), _PAR,
                                   _W]),
    "tbsm_equilibria": (c_int, [POINTER(CEquilibrium), c_int, POINTER(c_int), _PAR, _W]),
    "tbsm_equilibria_parallel": (c_int, [POINTER(CEquilibrium), c_int, POINTER(c_int), _PAR,
                                         POINTER(c_void_p), c_int]),
    "tbsm_equilibrium_branches": (
        c_int, [c_int, _D, _D, c_int, _PAR, _W, POINTER(CBranchPoint), c_int, POINTER(c_int),
                POINTER(CBranchEvent), c_int, POINTER(c_int), PROGRESS_T, c_void_p]),
    "tbsm_equilibrium_statics": (c_int, [POINTER(CEquilibrium), POINTER(CStatics), c_int, _PAR,
                                         _W]),
    "tbsm_planner_optimum": (c_int, [_D, _D, POINTER(CPlanner), _PAR, _W]),
    # GSL's handler switches, reached through the library's own handle so
    # they act on the handler setting the library's reports consult.
    "gsl_set_error_handler": (c_void_p, [HANDLER_T]),
    "gsl_set_error_handler_off": (c_void_p, []),
}


# --------------------------------------------------------------------------
# Report collection
# --------------------------------------------------------------------------
class OwnedLock:
    """A lock that refuses, instead of deadlocking, a second acquisition by the
    thread holding it (RuntimeError with `reentry`)."""

    def __init__(self, reentry: str):
        self._lock = threading.Lock()
        self.reentry = reentry
        self.owner: int | None = None

    def acquire(self) -> None:
        if self.owner == threading.get_ident():
            raise RuntimeError(self.reentry)
        self._lock.acquire()
        self.owner = threading.get_ident()

    def release(self) -> None:
        self.owner = None
        self._lock.release()

    def __enter__(self) -> "OwnedLock":
        self.acquire()
        return self

    def __exit__(self, *exc) -> None:
        self.release()


class _Scope:
    """The reports of one binding call."""
    __slots__ = ("reports",)

    def __init__(self):
        self.reports: list[Report] = []


class _Collector:
    """Files each report under the binding call that made it (see the module's note)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.stacks: dict[int, list[_Scope]] = {}  # thread -> its open calls, innermost last
        self.foreign: _Scope | None = None  # the call that owns reports from library threads
        # The right to own them, held by one grid at a time (see `scope`).
        self.turn = OwnedLock("a grid on several threads cannot be started from the progress "
                              "callback of another one")

    def add(self, reason, file, line, status) -> None:
        report = Report(reason.decode(errors="replace") if reason else "",
                        file.decode(errors="replace") if file else "", int(line), int(status))
        me = threading.get_ident()
        with self.lock:
            stack = self.stacks.get(me)
            if stack:
                stack[-1].reports.append(report)
            elif self.foreign is not None:
                self.foreign.reports.append(report)
            # Otherwise the report was made outside every binding call: dropped.

    @contextlib.contextmanager
    def scope(self, foreign: bool = False) -> Iterator[_Scope]:
        """A call's scope; `foreign`: the call runs library worker threads and
        holds `turn`."""
        me = threading.get_ident()
        scope = _Scope()
        with self.lock:
            self.stacks.setdefault(me, []).append(scope)
            if foreign:
                self.foreign = scope
        try:
            yield scope
        finally:
            with self.lock:
                stack = self.stacks[me]
                stack.pop()
                if not stack:
                    del self.stacks[me]
                if foreign:
                    self.foreign = None


class Library:
    """The loaded library: its exports as ctypes functions, and the report handler.

    Obtain it with `tbsm.load`.  The ctypes functions (``lib.tbsm_...``) are
    the raw exports: they check nothing, and a wrong pointer passed to them
    can crash the process like any ctypes call.  The package's functions are
    the checked way in.

    Attributes
    ----------
    path : str
        The file loaded.
    version : str
        ``tbsm_version()`` of the library.
    source_commit : str
        ``tbsm_source_commit()``: the commit it was built from, with
        "-dirty" for a tree with changes, or "unknown".
    bits : int
        64 for libtbsm64.so (the width of the ELF file, which matches the
        interpreter's pointers).
    reporting : str
        The current reporting mode (see `set_reporting`).
    """

    def __init__(self, path: str):
        self.path = path
        self.cdll = ctypes.CDLL(path)
        missing = [name for name in SIGNATURES if not hasattr(self.cdll, name)]
        if missing:
            raise OSError(f"{path} is not a library of this package: it lacks "
                          f"{', '.join(missing)}")
        for name, (restype, argtypes) in SIGNATURES.items():
            fn = getattr(self.cdll, name)
            fn.restype = restype
            fn.argtypes = argtypes
            setattr(self, name, fn)
        self.version = self.tbsm_version().decode("ascii")
        self.source_commit = self.tbsm_source_commit().decode("ascii", "replace")
        self.bits = _elf_bits(path) or BITS
        self.collector = _Collector()
        self._handler = HANDLER_T(self.collector.add)  # alive as long as the library
        self.reporting = None
        self.set_reporting("collect")

    def set_reporting(self, mode: str) -> str | None:
        """Chooses how failures are reported; returns the previous mode.

        ``"collect"``: reports are gathered into `TbsmError.chain` (the
        default); ``"print"``: the library's ``errhandler`` prints one stderr
        line per report; ``"off"``: GSL drops reports, only statuses tell of
        failures.
        """
        if mode == "collect":
            self.gsl_set_error_handler(self._handler)
        elif mode == "print":
            self.gsl_set_error_handler(ctypes.cast(self.errhandler, HANDLER_T))
        elif mode == "off":
            self.gsl_set_error_handler_off()
        else:
            raise ValueError(f"reporting mode must be collect, print or off, not {mode!r}")
        previous, self.reporting = self.reporting, mode
        return previous

    def call(self, name: str, *args, worker_threads: bool = False) -> None:
        """Calls a status-returning export; raises TbsmError on a non-zero status.

        `worker_threads`: the export may report from threads it starts (the
        parallel grid); such calls take turns while reports are collected
        (a caller may take ``collector.turn`` beforehand).
        """
        fn = getattr(self, name)
        foreign = worker_threads and self.reporting == "collect"
        turn = self.collector.turn
        if not foreign or turn.owner == threading.get_ident():
            turn = contextlib.nullcontext()
        with turn, self.collector.scope(foreign) as scope:
            status = fn(*args)
        if status != 0:
            cls = TbsmCancelled if status == TBSM_ECANCELLED else TbsmError
            raise cls(status, scope.reports, name)

    def info(self) -> dict:
        """``{"version", "bits", "path"}`` of the loaded library."""
        return {"version": self.version, "bits": self.bits, "path": os.path.abspath(self.path)}


def _elf_bits(path: str) -> int | None:
    """32 or 64 from the ELF header's class byte; None when unreadable."""
    try:
        with open(path, "rb") as f:
            head = f.read(5)
    except OSError:
        return None
    if head[:4] != b"\x7fELF":
        return None
    return {1: 32, 2: 64}.get(head[4])


_library = None
_library_lock = threading.Lock()


def load(path: str | None = None) -> Library:
    """The process's library, loaded on first use.

    Parameters
    ----------
    path : str, optional
        The library file to load (default: `find_library`).  Once a library
        is loaded, a different path raises RuntimeError.

    Returns
    -------
    Library

    Raises
    ------
    OSError
        The library is not found, cannot be loaded, or lacks an export of
        this package's library.
    """
    global _library
    with _library_lock:
        if _library is None:
            _library = Library(path or find_library())
        elif path is not None and os.path.realpath(path) != os.path.realpath(_library.path):
            raise RuntimeError(f"the library is already loaded from {_library.path}")
        return _library
