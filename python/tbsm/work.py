"""Work areas: the scratch space and settings of the library's calls.

`Work` owns one work area of the library; its settings (integration
engine, period-2 threshold search, tolerances, limits) come from one table,
`SETTINGS`, from which Work's keywords and attributes, their checks and the
metadata saved with every result are made.  `ANALYSIS` is the recommended
setting for research use.

Threads: a `Work` serves one call at a time.  Each carries a lock that every
call using it holds, so threads sharing a work area take turns; give each
thread its own work area to run in parallel.
"""
from __future__ import annotations

import contextlib
import ctypes
import dataclasses
import math
from ctypes import POINTER, c_void_p
from typing import Any, Iterator, Mapping

import numpy as np

from ._lib import CWork, ENGINES, SEARCHES, OwnedLock, load
from .params import CParams, Params

INT_MIN, INT_MAX = -(2 ** 31), 2 ** 31 - 1
# The subinterval limit of an integral cannot exceed the workspace's size.
WORKSPACE_SIZE = 128

# The recommended setting for research use: the exact integrals, the fast
# period-2 threshold search, and tolerances at which the searches converge
# as far as the exact integrals allow.  Objectives come within about 1e-11
# of a 30-digit evaluation (tools/check_engine_accuracy.py), against errors
# up to 2e-3 with the library's defaults; a grid cell is about sixty times
# cheaper than with the defaults (scripts/bench.sh).  The command line's
# default.
#     tbsm.Work(**tbsm.ANALYSIS)
#     tbsm.compute_Omega_data_parallel(51, p, **tbsm.ANALYSIS)
ANALYSIS: dict[str, Any] = {"engine": "closed-form", "search": "fast", "epsabs": 1e-12,
                            "epsrel": 1e-12}
# The settings of a newly allocated work area (tbsm_work_alloc): the
# library's own defaults, which the golden tables pin bit for bit.
LIBRARY_DEFAULTS: dict[str, Any] = {"engine": "quadrature", "search": "brent", "epsabs": 1e-5,
                                    "epsrel": 1e-5}
# The limits of a newly allocated work area, which both settings keep.
DEFAULT_LIMITS: dict[str, int] = {"max_iter": 64, "limit": WORKSPACE_SIZE}


def setting_name(settings: Mapping[str, Any]) -> str:
    """The name of a work area's settings (as `Work.settings` gives them), as
    summaries and metadata record it: "analysis" (`ANALYSIS`),
    "library-defaults" (`LIBRARY_DEFAULTS`) or "custom"."""
    for name, setting in (("analysis", ANALYSIS), ("library-defaults", LIBRARY_DEFAULTS)):
        if dict(settings) == {**setting, **DEFAULT_LIMITS}:
            return name
    return "custom"


def _c_int(value: Any, name: str) -> int:
    """`value` as a C int: TypeError for a non-integer, OverflowError outside int32."""
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    value = int(value)
    if not INT_MIN <= value <= INT_MAX:
        raise OverflowError(f"{name} = {value} does not fit a C int "
                            f"({INT_MIN} .. {INT_MAX})")
    return value


def _cparams(params: Params | CParams) -> CParams:
    if isinstance(params, CParams):
        return params
    if isinstance(params, Params):
        return params.to_c()
    raise TypeError(f"params must be a tbsm.Params, not {type(params).__name__}")


# --------------------------------------------------------------------------
# The work area
# --------------------------------------------------------------------------
@dataclasses.dataclass(frozen=True)
class Setting:
    """A setting of the work area: a field of the C record.

    name: the field and the keyword of `Work`; doc: one line for the docs;
    kind: int or float; low, high: the range accepted (ints); choices: names
    of the codes an enumerated setting takes (its value may be a name or a
    code); setter: the export that sets the field and checks the code
    (None: the field is written directly).
    """
    name: str
    doc: str
    kind: type = int
    low: int = 0
    high: int = INT_MAX
    choices: Mapping[str, int] | None = None
    setter: str | None = None

    def check(self, value: Any) -> int | float:
        """The value to store, or TypeError/OverflowError/ValueError."""
        if self.kind is float:
            if isinstance(value, bool) or not isinstance(value, (int, float, np.floating,
                                                                 np.integer)):
                raise TypeError(f"{self.name} must be a number, not {type(value).__name__}")
            value = float(value)
            if not (math.isfinite(value) and value >= 0.0):
                raise ValueError(f"{self.name} must be a finite number >= 0, not {value}")
            return value
        if self.choices is not None and isinstance(value, str):
            try:
                return self.choices[value]
            except KeyError:
                names = ", ".join(self.choices)
                raise ValueError(f"{self.name} must be one of {names}, not {value!r}") from None
        value = _c_int(value, self.name)
        if self.choices is None and not self.low <= value <= self.high:
            raise ValueError(f"{self.name} must be from {self.low} to {self.high}, not {value}")
        return value

    def describe(self, code: int | float) -> int | float | str:
        """The value as saved in metadata: the name of an enumerated code."""
        if self.choices is not None:
            for name, c in self.choices.items():
                if c == code:
                    return name
        return code


# Every setting of the work area, in one table: Work's keywords and
# attributes, their checks, and the metadata saved with a grid come from it.
SETTINGS: tuple[Setting, ...] = (
    Setting("engine", "integration engine: 'quadrature' (0, GSL's adaptive quadrature, the "
                      "default) or 'closed-form' (1, exact through the bivariate normal)",
            choices=ENGINES, setter="tbsm_work_set_engine"),
    Setting("search", "period-2 threshold search: 'brent' (0, GSL's Brent, the default) or "
                      "'fast' (1, safeguarded Newton on Lambda2's slope)",
            choices=SEARCHES, setter="tbsm_work_set_search"),
    Setting("max_iter", "iterations of every root search (default 64)", low=1),
    Setting("limit", f"subintervals of every adaptive integral, 1 to {WORKSPACE_SIZE} "
                     f"(default {WORKSPACE_SIZE})", low=1, high=WORKSPACE_SIZE),
    Setting("epsrel", "relative tolerance of integrals and root searches (default 1e-5)",
            kind=float),
    Setting("epsabs", "absolute tolerance of integrals and root searches (default 1e-5)",
            kind=float),
)
_SETTINGS = {s.name: s for s in SETTINGS}


class Work:
    """A work area of the library: the scratch space and settings of its calls.

    Parameters
    ----------
    engine : {"quadrature", "closed-form"} or int, optional
        Integration engine (default: the library's, "quadrature").
    **settings
        Any of the other settings in `tbsm.work.SETTINGS`: ``search``
        ("brent" or "fast", or the code 0 or 1), ``max_iter`` (int, >= 1),
        ``limit`` (int, 1 to 128), ``epsrel`` and ``epsabs`` (finite floats
        >= 0).

    Raises
    ------
    TypeError
        A setting of the wrong type, or an unknown keyword.
    OverflowError
        An integer beyond a C int.
    ValueError
        A value outside the setting's range or an unknown engine name.
    TbsmError
        An engine or search code the library refuses (status 4).

    Attributes
    ----------
    engine, search, max_iter, limit, epsrel, epsabs
        The record's fields, read and written as attributes (engine and
        search as their codes, 0 or 1); each assignment is checked as in the
        constructor.

    Notes
    -----
    Threads: a work area serves one call at a time.  Every call that uses
    it, and every assignment to a setting, holds the work area's lock, so
    threads sharing one take turns and never run the library on it at the
    same time.  Use one work area per thread to run in parallel.  A call
    from a grid's progress callback that uses one of that grid's own work
    areas raises RuntimeError instead of waiting forever.

    Lifetime: use it as a context manager or call `close`; afterwards every
    use raises ValueError.  `close` waits for a call using it to finish.

    Accuracy: the defaults (quadrature, tolerances 1e-5) reproduce earlier
    results bit for bit but leave objectives up to about 2e-3 off on the
    baseline grid; ``Work("closed-form", epsrel=1e-12, epsabs=1e-12)``
    brings them within about 1e-11 of exact (see docs/model.md).

    Examples
    --------
    >>> import tbsm
    >>> with tbsm.Work("closed-form", epsrel=1e-12, epsabs=1e-12) as w:
    ...     ka, kb = tbsm.lowlevel.k_fcls_from_ps(0.5, 0.5, tbsm.Params.baseline(), w)
    ...     w.settings()["engine"], w.epsrel
    ('closed-form', 1e-12)
    """

    def __init__(self, engine: str | int | None = None, **settings: Any):
        unknown = [k for k in settings if k not in _SETTINGS]
        if unknown:
            raise TypeError(f"Work() got an unknown setting '{unknown[0]}'; the settings are "
                            f"{', '.join(_SETTINGS)}")
        if engine is not None:
            settings = {"engine": engine, **settings}
        checked = {name: _SETTINGS[name].check(v) for name, v in settings.items()
                   if v is not None}
        self._lock = OwnedLock("this work area is in use by a call on this thread (a progress "
                               "callback cannot use its own grid's work areas)")
        self._address = None
        self.lib = load()
        address = self.lib.tbsm_work_alloc()
        if not address:
            raise MemoryError("tbsm_work_alloc returned NULL")
        self._address = address
        self._record = ctypes.cast(c_void_p(address), POINTER(CWork)).contents
        try:
            for name, value in checked.items():
                self._store(_SETTINGS[name], value)
        except BaseException:
            self.close()
            raise

    # --- lifetime -----------------------------------------------------------
    def close(self) -> None:
        """Frees the work area (waiting for a call that uses it); idempotent."""
        self._lock.acquire()
        try:
            if self._address:
                self.lib.tbsm_work_free(self._address)
                self._address = None
                self._record = None
        finally:
            self._lock.release()

    @property
    def closed(self) -> bool:
        """True once `close` has freed the work area."""
        return not self._address

    def __enter__(self) -> "Work":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __del__(self):
        # Nothing can be using an unreferenced work area: free without the lock.
        address = getattr(self, "_address", None)
        if address:
            with contextlib.suppress(Exception):
                self.lib.tbsm_work_free(address)
            self._address = None

    @contextlib.contextmanager
    def _use(self) -> Iterator[int]:
        """Holds the lock for a call; yields the C pointer."""
        self._lock.acquire()
        try:
            if not self._address:
                raise ValueError("the work area has been closed")
            yield self._address
        finally:
            self._lock.release()

    @property
    def ptr(self) -> int:
        """The C pointer, for the raw exports (not locked: see `Work`'s notes)."""
        if not self._address:
            raise ValueError("the work area has been closed")
        return self._address

    # --- settings -----------------------------------------------------------
    def _load(self, setting: Setting):
        if not self._address:
            raise ValueError("the work area has been closed")
        return getattr(self._record, setting.name)

    def _store(self, setting: Setting, value) -> None:
        """Stores a checked value, holding the lock."""
        with self._use() as address:
            if setting.setter is not None:
                self.lib.call(setting.setter, address, value)
            else:
                setattr(self._record, setting.name, value)

    def settings(self) -> dict[str, int | float | str]:
        """Every setting, enumerated ones by name: ``Work(**w.settings())`` is a like work area.

        Raises
        ------
        ValueError
            The work area has been closed.
        """
        return {s.name: s.describe(self._load(s)) for s in SETTINGS}

    def set_engine(self, engine: str | int) -> None:
        """Selects the integration engine: "quadrature" (0) or "closed-form" (1)."""
        self.engine = engine

    def __repr__(self) -> str:
        if not self._address:
            return "Work(closed)"
        return "Work(" + ", ".join(f"{k}={v!r}" for k, v in self.settings().items()) + ")"


def _setting_property(setting: Setting) -> property:
    return property(lambda self: self._load(setting),
                    lambda self, value: self._store(setting, setting.check(value)),
                    doc=setting.doc)


for _s in SETTINGS:
    setattr(Work, _s.name, _setting_property(_s))
del _s


@contextlib.contextmanager
def _using(work: Work | None) -> Iterator[int]:
    """The pointer of `work` (locked for the call), or of a new work area."""
    if work is None:
        with Work() as w, w._use() as address:
            yield address
    elif isinstance(work, Work):
        with work._use() as address:
            yield address
    else:
        raise TypeError(f"work must be a tbsm.Work or None, not {type(work).__name__}")


__all__ = ["Work", "Setting", "SETTINGS", "ANALYSIS", "LIBRARY_DEFAULTS", "WORKSPACE_SIZE",
           "setting_name"]
