"""Work areas: the scratch space and settings of the library's calls.

`Work` owns one work area of the library; its settings (integration
engine, period-2 threshold search, tolerances, limits) come from one table,
`SETTINGS` (in `tbsm.schema`, with the record's fields), from which Work's
keywords and attributes, their checks and the metadata saved with every
result are made.  `ANALYSIS` is the recommended setting for research use.

Bindings pass a work area and a record to the library through `using`
(the locked pointer of the caller's work area, or of one of the call's
own) and `c_record`; `work_area` says what ``work=None`` means.

Threads: a `Work` serves one call at a time.  Each carries a lock that every
call using it holds, so threads sharing a work area take turns; give each
thread its own work area to run in parallel.
"""
from __future__ import annotations

import contextlib
import ctypes
from ctypes import POINTER, c_void_p
from typing import Any, Iterator, Mapping

from ._lib import CWork, OwnedLock, load
from .params import CParams, Params
from .schema import (ANALYSIS, DEFAULT_LIMITS, DEFAULT_RANGE, INT_MAX, INT_MIN,  # noqa: F401
                     LIBRARY_DEFAULTS, SETTINGS, WORKSPACE_SIZE, Setting)


def setting_name(settings: Mapping[str, Any]) -> str:
    """The name of a work area's settings (as `Work.settings` gives them), as
    summaries and metadata record it: "analysis" (`ANALYSIS`),
    "library-defaults" (`LIBRARY_DEFAULTS`) or "custom"."""
    for name, setting in (("analysis", ANALYSIS), ("library-defaults", LIBRARY_DEFAULTS)):
        if dict(settings) == {**setting, **DEFAULT_LIMITS, **DEFAULT_RANGE}:
            return name
    return "custom"


def c_record(params: Params | CParams) -> CParams:
    """The C record of `params` for a call of the library (TypeError for
    anything but a `tbsm.Params` or a `CParams`)."""
    if isinstance(params, CParams):
        return params
    if isinstance(params, Params):
        return params.to_c()
    raise TypeError(f"params must be a tbsm.Params, not {type(params).__name__}")


_SETTINGS = {s.name: s for s in SETTINGS}


# --------------------------------------------------------------------------
# The work area
# --------------------------------------------------------------------------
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
        >= 0), ``p_min`` (the lower end of the game's range [p_min, 1] of
        best responses, equilibria, branches, statics and the planner: 1e-6
        to 0.01, default 0.01; the grids keep [0.01, 1]).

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
    engine, search, max_iter, limit, epsrel, epsabs, p_min
        The settings, read and written as attributes (engine and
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
    def use(self) -> Iterator[int]:
        """Holds the work area's lock for one call of the library and yields
        its C pointer: every binding passes a work area to the library this
        way (see `using`).  ValueError once closed."""
        self._lock.acquire()
        try:
            if not self._address:
                raise ValueError("the work area has been closed")
            yield self._address
        finally:
            self._lock.release()

    _use = use  # the earlier name, for code written against it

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
        if setting.getter is not None:
            return float(getattr(self.lib, setting.getter)(self._address))
        return getattr(self._record, setting.name)

    def _store(self, setting: Setting, value) -> None:
        """Stores a checked value, holding the lock."""
        with self.use() as address:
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


def work_area(work: "Work | None", default: Mapping[str, Any] = LIBRARY_DEFAULTS):
    """The work area a call uses, as a context manager: `work` itself (left
    open), or, for ``work=None``, a new one with the settings `default`,
    closed when the call ends.

    This is the one meaning of ``work=None`` across the package: a work
    area of the call's own, at the setting the function documents, which
    is the library's defaults (`LIBRARY_DEFAULTS`, results pinned bit for
    bit) except for the certified searches (`tbsm.certified`), whose
    certificates hold at the research setting (`ANALYSIS`) and which
    default to it.  Every function taking ``work=`` resolves it here.
    """
    if work is None:
        # A new work area holds the library's defaults already.
        return Work() if default is LIBRARY_DEFAULTS else Work(**default)
    if not isinstance(work, Work):
        raise TypeError(f"work must be a tbsm.Work or None, not {type(work).__name__}")
    return contextlib.nullcontext(work)


@contextlib.contextmanager
def using(work: "Work | None", default: Mapping[str, Any] = LIBRARY_DEFAULTS) -> Iterator[int]:
    """The C pointer of the work area a call uses (`work_area`), locked for
    the call (`Work.use`): how a binding passes a work area to the library.

        with using(work) as ptr:
            lib.call("tbsm_grid", ..., byref(c_record(params)), ptr)
    """
    with work_area(work, default) as w, w.use() as address:
        yield address


__all__ = ["Work", "Setting", "SETTINGS", "ANALYSIS", "LIBRARY_DEFAULTS", "WORKSPACE_SIZE",
           "setting_name", "c_record", "using", "work_area"]
