"""Loading libtbsm and declaring every export for ctypes; the report collector.

The library reports failures through GSL's process-wide error handler.  At
load time the binding installs a handler of its own (a ctypes callback kept
alive for the life of the process) that appends each report to a shared,
lock-protected list; a failing call takes the reports made during it and
raises TbsmError with them.  Reports may arrive from the library's worker
threads (the parallel grid): ctypes takes the GIL for each callback, and the
list is guarded by its own lock, so collection is safe from any thread.
"""
from __future__ import annotations

import ctypes
import ctypes.util
import itertools
import os
import sys
import threading
from ctypes import POINTER, c_char_p, c_double, c_int, c_long, c_void_p
from typing import NamedTuple

from .params import CParams

BITS = ctypes.sizeof(c_void_p) * 8
LIBNAME = f"tbsm{BITS}"

GSL_EINVAL = 4
GSL_EFAILED = 5
TBSM_ECANCELLED = 1000
ENGINES = {"quadrature": 0, "closed-form": 1}


# --------------------------------------------------------------------------
# Errors
# --------------------------------------------------------------------------
class Report(NamedTuple):
    """One report of the chain, as GSL's handler received it."""
    reason: str
    file: str
    line: int
    status: int

    def __str__(self) -> str:
        # The line errhandler prints for the same report.
        return f"gsl error @ {self.file}({self.line}): {self.reason} [{self.status}]"


class TbsmError(RuntimeError):
    """A library call returned a non-zero status.

    status: the status returned; chain: the reports made during the call,
    innermost first (empty when reporting is off or printed instead);
    function: the export that failed.
    """

    def __init__(self, status: int, chain=(), function: str = ""):
        self.status = int(status)
        self.chain = list(chain)
        self.function = function
        where = f"{function} " if function else ""
        last = f": {self.chain[-1].reason}" if self.chain else ""
        super().__init__(f"{where}failed with status {self.status}{last}")

    def format_chain(self) -> str:
        """The chain as errhandler would have printed it, one line per report."""
        return "\n".join(str(r) for r in self.chain)


class TbsmCancelled(TbsmError):
    """The parallel grid stopped because its progress callback asked it to."""


class TbsmUnavailable(RuntimeError):
    """The loaded library lacks an export that the request needs."""


# --------------------------------------------------------------------------
# Locating the library
# --------------------------------------------------------------------------
def _repo_root():
    """The repository root when this package runs from its source tree."""
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(os.path.dirname(here))  # python/tbsm -> repo
    if os.path.exists(os.path.join(root, "include", "tbsm.h")):
        return root
    return None


def candidate_paths():
    """Where the library is looked for, in order (TBSM_LIBRARY is handled apart)."""
    soname = f"lib{LIBNAME}.so"
    paths = []
    root = _repo_root()
    build = os.environ.get("TBSM_BUILD")
    if build:
        paths.append(os.path.join(os.path.abspath(build), str(BITS), soname))
    if root:
        paths.append(os.path.join(root, "build", str(BITS), soname))
    # An installed package: the interpreter's prefix, then the usual lib dirs.
    for prefix in dict.fromkeys([sys.prefix, "/usr/local", "/usr"]):
        for sub in ("lib", "lib64", "lib/x86_64-linux-gnu", "lib/i386-linux-gnu"):
            paths.append(os.path.join(prefix, sub, soname))
    return paths


def find_library() -> str:
    """Path of the library to load: TBSM_LIBRARY, the build tree, an install."""
    env = os.environ.get("TBSM_LIBRARY")
    if env:
        if not os.path.exists(env):
            raise OSError(f"TBSM_LIBRARY names '{env}', which does not exist")
        return env
    for path in candidate_paths():
        if os.path.exists(path):
            return path
    found = ctypes.util.find_library(LIBNAME)  # ldconfig's cache, LD_LIBRARY_PATH
    if found:
        return found
    raise OSError(f"lib{LIBNAME}.so not found: build it (scripts/build.sh), install it, "
                  f"or set TBSM_LIBRARY to its path")


# --------------------------------------------------------------------------
# The work area record
# --------------------------------------------------------------------------
_WORK_FIELDS = [
    ("solver", c_void_p),
    ("max_iter", c_int),
    ("workspace", c_void_p),
    ("limit", c_int),
    ("epsrel", c_double),
    ("epsabs", c_double),
]


class CWork6(ctypes.Structure):
    """tbsm_work without an engine field (libraries before the engine switch)."""
    _fields_ = _WORK_FIELDS


class CWork7(ctypes.Structure):
    """tbsm_work with its integration engine selector."""
    _fields_ = _WORK_FIELDS + [("engine", c_int)]


HANDLER_T = ctypes.CFUNCTYPE(None, c_char_p, c_char_p, c_int, c_int)
PROGRESS_T = ctypes.CFUNCTYPE(c_int, c_long, c_long, c_void_p)

_D, _P = c_double, POINTER(c_double)
_PAR, _W = POINTER(CParams), c_void_p

# name: (restype, argtypes).  Optional exports are bound only when present.
SIGNATURES = {
    "tbsm_work_alloc": (c_void_p, []),
    "tbsm_work_free": (None, [_W]),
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
    # Optional: libraries with the parallel grid and the engine switch.
    "tbsm_compute_Omega_data_parallel": (
        c_int, [c_int, _P, _P, _P, _P, _P, _P, _P, _P, _PAR, POINTER(c_void_p), c_int,
                PROGRESS_T, c_void_p]),
    "tbsm_work_set_engine": (c_int, [_W, c_int]),
    # GSL's handler switches, reached through the library's own handle so
    # they act on the handler setting the library's reports consult.
    "gsl_set_error_handler": (c_void_p, [HANDLER_T]),
    "gsl_set_error_handler_off": (c_void_p, []),
}
OPTIONAL = {"tbsm_compute_Omega_data_parallel", "tbsm_work_set_engine"}


# --------------------------------------------------------------------------
# Report collection
# --------------------------------------------------------------------------
class _Collector:
    """Reports received by the handler, matched to the calls that made them.

    Each entry is (sequence number, thread id, Report).  A call opens a scope
    that notes the next sequence number; on leaving, it takes the reports
    made since then by its own thread (and, for a call that runs worker
    threads, by any thread not itself inside a binding call).
    """

    def __init__(self):
        self.lock = threading.Lock()
        self.entries = []
        self.seq = itertools.count()
        self.callers = {}  # thread id -> number of open scopes

    def add(self, reason, file, line, status):
        report = Report(reason.decode(errors="replace") if reason else "",
                        file.decode(errors="replace") if file else "", int(line), int(status))
        with self.lock:
            self.entries.append((next(self.seq), threading.get_ident(), report))

    def open(self):
        me = threading.get_ident()
        with self.lock:
            self.callers[me] = self.callers.get(me, 0) + 1
            return next(self.seq)

    def close(self, mark, any_thread=False):
        me = threading.get_ident()
        with self.lock:
            mine, rest = [], []
            for entry in self.entries:
                seq, ident, report = entry
                if seq > mark and (ident == me or (any_thread and ident not in self.callers)):
                    mine.append(report)
                else:
                    rest.append(entry)
            self.callers[me] -= 1
            if not self.callers[me]:
                del self.callers[me]
            # Reports nobody can claim any more (made outside every call) go.
            self.entries = rest if self.callers else []
            return mine


class Library:
    """The loaded library: ctypes functions with their signatures, and the
    report handler."""

    def __init__(self, path: str):
        self.path = path
        self.cdll = ctypes.CDLL(path)
        self.missing = set()
        for name, (restype, argtypes) in SIGNATURES.items():
            try:
                fn = getattr(self.cdll, name)
            except AttributeError:
                if name in OPTIONAL:
                    self.missing.add(name)
                    continue
                raise OSError(f"{path} lacks the export {name}") from None
            fn.restype = restype
            fn.argtypes = argtypes
            setattr(self, name, fn)
        self.CWork = CWork6 if "tbsm_work_set_engine" in self.missing else CWork7
        self.collector = _Collector()
        self._handler = HANDLER_T(self.collector.add)  # alive as long as the library
        self.reporting = None
        self.set_reporting("collect")

    def has(self, name: str) -> bool:
        return hasattr(self, name)

    def require(self, name: str, what: str):
        if not self.has(name):
            raise TbsmUnavailable(f"{what} needs {name}, which {self.path} does not export")
        return getattr(self, name)

    def set_reporting(self, mode: str) -> str:
        """Chooses how failures are reported; returns the previous mode.

        "collect": reports are gathered into TbsmError.chain (the default);
        "print": the library's errhandler prints one stderr line per report;
        "off": GSL drops reports, only statuses tell of failures.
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

    def call(self, name: str, *args, any_thread: bool = False):
        """Calls a status-returning export; raises TbsmError on a non-zero status."""
        fn = getattr(self, name)
        mark = self.collector.open()
        try:
            status = fn(*args)
        finally:
            chain = self.collector.close(mark, any_thread)
        if status != 0:
            cls = TbsmCancelled if status == TBSM_ECANCELLED else TbsmError
            raise cls(status, chain, name)
        return status


_library = None
_library_lock = threading.Lock()


def load(path: str | None = None) -> Library:
    """The process's library, loaded on first use (from `path` if given)."""
    global _library
    with _library_lock:
        if _library is None:
            _library = Library(path or find_library())
        elif path is not None and os.path.realpath(path) != os.path.realpath(_library.path):
            raise RuntimeError(f"the library is already loaded from {_library.path}")
        return _library
