"""Certified pure-strategy equilibria of the continuous two-bank game.

Bank A chooses p_A and bank B chooses p_B, each in [0.01, 1]; each maximises
its own objective, computed exactly as a grid cell computes it.  The
library finds every equilibrium its scan can see, locates it (corners
exactly, interior points to about 1e-8), and certifies it with both banks'
global best responses: the regrets

    regret_a = max_p Omega_A(p, p_B*) - Omega_A(p_A*, p_B*),   regret_b likewise,

are at most the work area's tolerance (`tolerance`), 1e-10 at the research
setting.  Along a parameter, the certified sets at a few values are linked
into branches, and every value where the set changes is located by
bisection on the certified sets to a relative 1e-8 in the parameter.

    import tbsm
    eq = tbsm.equilibria(tbsm.Params.baseline())
    eq[0].pa, eq[0].regret_a, eq.to_dict()
    along = tbsm.equilibria_along(tbsm.Params.baseline(), "price_slope", 0.0, 3.0, 31)
    [b.value for b in along.boundaries]

docs/model.md states the game, the rule for stability and what the scan
can miss; include/tbsm.h the tolerances and why.
"""
from __future__ import annotations

import contextlib
import dataclasses
import math
from ctypes import byref, c_int
from typing import Any, Callable, Iterator, Sequence

import numpy as np

from ._lib import (GSL_EBADLEN, TBSM_ECANCELLED, CEquilibrium, CMaximiser, TbsmCancelled,
                   TbsmError, load)
from .params import FIELD_NAMES, Params

P_MIN, P_MAX = 0.01, 1.0
# The library's flags, by bit.
FLAGS = {1: "tie_a", 2: "tie_b", 4: "flat_a", 8: "flat_b", 16: "unconverged"}
# Bisection stops once the bracket on a change is this small relative to
# the parameter's value.
BOUNDARY_RTOL = 1e-8
# Two certified sets have the same structure when their equilibria pair up
# with the same corners and flags and no pair is further apart than this in
# p: a continuous branch moves less than that between neighbouring values
# once they are close, a jump does not.
JUMP = 0.05


def _work(work):
    """The work area to use: the caller's, or a new one at the research
    setting (closed either way by the caller's context)."""
    from .work import ANALYSIS, Work
    if work is None:
        return Work(**ANALYSIS)
    if not isinstance(work, Work):
        raise TypeError(f"work must be a tbsm.Work or None, not {type(work).__name__}")
    return contextlib.nullcontext(work)


def _cparams(params: Params):
    if not isinstance(params, Params):
        raise TypeError(f"params must be a tbsm.Params, not {type(params).__name__}")
    return params.to_c()


def _grown(call: Callable[[Any, int], int], record, start: int):
    """Calls call(buffer, capacity) -> count with a buffer of `record`s,
    again with a larger one when the library says it was too small."""
    capacity = start
    while True:
        buffer = (record * capacity)()
        try:
            count = call(buffer, capacity)
        except TbsmError as err:
            if err.status != GSL_EBADLEN:
                raise
            capacity = max(2 * capacity, err.count)
            continue
        return buffer[:count]


def _ask(name: str, args, count: c_int, lib):
    """One call of a buffer-filling export; TbsmError carries the count
    when the buffer was too small."""
    try:
        lib.call(name, *args)
    except TbsmError as err:
        err.count = count.value
        raise
    return count.value


def tolerance(work=None) -> float:
    """tau: objectives closer than tau max(1, |Omega|) are not told apart.

    Parameters
    ----------
    work : Work, optional
        Its engine and tolerances decide tau (default: the research
        setting, where tau = 1e-10).

    Returns
    -------
    float
        ``max(1e-10, 10 tol)`` with the closed-form engine and
        ``max(1e-10, 300 tol)`` with the quadrature, tol = max(epsabs,
        epsrel): about 3e-3 at the library's defaults.
    """
    with _work(work) as w, w._use() as ptr:
        return float(load().tbsm_equilibrium_tolerance(ptr))


# The loosest tau the library certifies at (TBSM_EQUILIBRIUM_TOLERANCE_MAX):
# above it tbsm_equilibria and tbsm_best_response refuse with status 5.
TOLERANCE_MAX = 1e-6


def certifying(settings: dict) -> dict:
    """The work settings the certified searches can run on: `settings` when
    their tau is at most TOLERANCE_MAX, else the research setting (a host
    that shows equilibria beside a grid computed at looser settings)."""
    from .work import ANALYSIS, Work
    with Work(**settings) as w:
        return dict(settings) if tolerance(w) <= TOLERANCE_MAX else dict(ANALYSIS)


# --------------------------------------------------------------------------
# Results
# --------------------------------------------------------------------------
@dataclasses.dataclass(frozen=True)
class Maximiser:
    """One maximiser of a bank's objective over its own p.

    Attributes
    ----------
    p : float
        The maximiser: 0.01 or 1 exactly at a corner, else located to about
        1e-8 (the search's bracket is 1e-10).
    omega : float
        The objective there.
    lower, upper : float
        The stretch around p where the objective stays within the
        tolerance of the maximum, when it spans a scan spacing or more (a
        flat best response); both equal p otherwise.
    """
    p: float
    omega: float
    lower: float
    upper: float

    @property
    def flat(self) -> bool:
        """True for a stretch of maximisers rather than one point."""
        return self.lower < self.upper

    def to_dict(self) -> dict:
        """Plain floats and a bool, for JSON."""
        return {**dataclasses.asdict(self), "flat": self.flat}


@dataclasses.dataclass(frozen=True)
class Equilibrium:
    """One certified pure-strategy equilibrium.

    Attributes
    ----------
    pa, pb : float
        The banks' ps: 0.01 or 1 exactly at a corner.
    omega_a, omega_b : float
        Both objectives there.
    regret_a, regret_b : float
        The certificate: how much a bank gains at most by moving alone
        (global best response minus its objective), never more than the
        tolerance.
    slope_a, slope_b : float
        The best responses' slopes, dp_A/dp_B along bank A's and dp_B/dp_A
        along bank B's; 0 for a bank at a strict corner.
    stable : bool or None
        Under best-response dynamics: stable when |slope_a slope_b| < 1;
        None (undecided) when a best response ties or is flat there.
    flags : tuple of str
        Any of "tie_a", "tie_b" (the bank's best response has another
        maximiser), "flat_a", "flat_b" (a stretch of maximisers: a
        continuum), "unconverged" (the location stopped after its step
        limit; the certificate still holds).
    """
    pa: float
    pb: float
    omega_a: float
    omega_b: float
    regret_a: float
    regret_b: float
    slope_a: float
    slope_b: float
    stable: bool | None
    flags: tuple[str, ...] = ()

    @classmethod
    def _from_c(cls, e: CEquilibrium) -> "Equilibrium":
        return cls(e.pa, e.pb, e.omega_a, e.omega_b, e.regret_a, e.regret_b, e.slope_a,
                   e.slope_b, None if e.stable < 0 else bool(e.stable),
                   tuple(name for bit, name in FLAGS.items() if e.flags & bit))

    def corners(self) -> tuple[str, str]:
        """Each bank's place: "low" (p = 0.01), "high" (p = 1) or "interior"."""
        return _place(self.pa), _place(self.pb)

    def to_dict(self) -> dict:
        """Plain floats, ``stable`` as true/false/null and ``flags`` as a list."""
        d = dataclasses.asdict(self)
        d["flags"] = list(self.flags)
        return d


def _place(p: float) -> str:
    return "low" if p == P_MIN else "high" if p == P_MAX else "interior"


@dataclasses.dataclass(frozen=True)
class Equilibria(Sequence[Equilibrium]):
    """The certified equilibria of one parameter record, in increasing p_A.

    A sequence of `Equilibrium`; empty when the game has no pure-strategy
    equilibrium the search can find.

    Attributes
    ----------
    tolerance : float
        tau of the work area: regrets are at most tau max(1, |omega|).
    run : dict
        How they were computed: the work area's settings and the library's
        version.
    """
    points: tuple[Equilibrium, ...]
    tolerance: float
    run: dict = dataclasses.field(default_factory=dict, compare=False)

    def __len__(self) -> int:
        return len(self.points)

    def __getitem__(self, i):
        return self.points[i]

    def __iter__(self) -> Iterator[Equilibrium]:
        return iter(self.points)

    def to_dict(self) -> dict:
        """``{"tolerance", "run", "equilibria": [...]}``, JSON-ready."""
        return {"tolerance": self.tolerance, "run": dict(self.run),
                "equilibria": [e.to_dict() for e in self.points]}

    def to_dataset(self):
        """An xarray Dataset over the dimension ``equilibrium``."""
        import xarray as xr
        fields = [f.name for f in dataclasses.fields(Equilibrium) if f.name not in
                  ("stable", "flags")]
        data = {name: ("equilibrium", np.array([getattr(e, name) for e in self.points],
                                               dtype=float)) for name in fields}
        data["stable"] = ("equilibrium", np.array(
            [np.nan if e.stable is None else float(e.stable) for e in self.points]))
        data["flags"] = ("equilibrium", np.array([",".join(e.flags) for e in self.points],
                                                 dtype=object))
        return xr.Dataset(data, attrs={"tolerance": self.tolerance,
                                       **{k: str(v) for k, v in self.run.items()}})


def _run(w) -> dict:
    return {"work": w.settings(), "library": load().version}


def objective_line(bank: int | str, p_other: float, params: Params, n: int = 1001,
                   work=None) -> tuple[np.ndarray, np.ndarray]:
    """One bank's objective at n evenly spaced own ps, the other's p held.

    Each value goes through `tbsm.lowlevel.k_fcls_from_ps` and
    `tbsm.lowlevel.two_objectives` on its own, as a grid cell: a check of a certificate that shares
    nothing with the search but the objective.

    Parameters
    ----------
    bank : {0, 1, "A", "B"}
    p_other : float
        The other bank's p.
    params : Params
    n : int, optional
        Values from 0.01 to 1 (default 1001).
    work : Work, optional
        Default: the research setting.

    Returns
    -------
    p, omega : ndarray
    """
    from .lowlevel import k_fcls_from_ps, two_objectives
    code = _bank(bank)
    p = np.linspace(P_MIN, P_MAX, n)
    omega = np.empty(n)
    with _work(work) as w:
        for k, q in enumerate(p):
            pa, pb = (q, p_other) if code == 0 else (p_other, q)
            ka, kb = k_fcls_from_ps(pa, pb, params, w)
            omega[k] = two_objectives(ka, kb, params, w)[2 + code]
    return p, omega


def _bank(bank) -> int:
    code = {"A": 0, "B": 1, 0: 0, 1: 1}.get(bank)
    if code is None:
        raise ValueError(f"bank must be 0, 1, 'A' or 'B', not {bank!r}")
    return code


# --------------------------------------------------------------------------
# The searches
# --------------------------------------------------------------------------
def best_response(bank: int | str, p_other: float, params: Params,
                  work=None) -> tuple[Maximiser, ...]:
    """A bank's global best response to the other bank's p.

    Parameters
    ----------
    bank : {0, 1, "A", "B"}
        The bank that responds.
    p_other : float
        The other bank's p.
    params : Params
    work : Work, optional
        Engine and tolerances (default: the research setting).

    Returns
    -------
    tuple of Maximiser
        Every global maximiser within the tolerance of the largest, in
        increasing p (several when they tie).

    Raises
    ------
    TbsmError
        Status 5 with the report chain when a bound or an objective fails.
    """
    code = _bank(bank)
    cparams = _cparams(params)
    lib = load()
    count = c_int()
    with _work(work) as w, w._use() as ptr:
        found = _grown(lambda buf, cap: _ask(
            "tbsm_best_response", (code, float(p_other), buf, cap, byref(count),
                                   byref(cparams), ptr), count, lib), CMaximiser, 4)
    return tuple(Maximiser(m.p, m.omega, m.lower, m.upper) for m in found)


def equilibria(params: Params, work=None) -> Equilibria:
    """Every certified pure-strategy equilibrium of the game on one record.

    Parameters
    ----------
    params : Params
    work : Work, optional
        Engine and tolerances.  Default: a work area at the research setting
        (`tbsm.ANALYSIS`: closed form, fast search, tolerances 1e-12), where
        the certificate's tolerance is 1e-10.  At the library's defaults
        (quadrature, 1e-5) objectives are up to 2e-3 off and the tolerance
        widens to 3e-3.

    Returns
    -------
    Equilibria
        A sequence of `Equilibrium` in increasing p_A, with the tolerance
        and how the search ran.

    Raises
    ------
    TbsmError
        Status 5 with the report chain when a bound or an objective fails.

    Notes
    -----
    The search scans both objectives at 15 values per bank, refines every
    crossing of the scanned best responses and certifies each point with
    both global best responses; include/tbsm.h states what such a scan can
    miss.  Costs about half of a 21 x 21 grid at the research setting.

    Examples
    --------
    >>> import tbsm
    >>> eq = tbsm.equilibria(tbsm.Params.baseline().replace(price_slope=2.2))
    >>> [(e.pa, e.pb) for e in eq]
    [(0.01, 1.0), (1.0, 0.01)]
    """
    cparams = _cparams(params)
    lib = load()
    count = c_int()
    with _work(work) as w, w._use() as ptr:
        found = _grown(lambda buf, cap: _ask(
            "tbsm_equilibria", (buf, cap, byref(count), byref(cparams), ptr), count, lib),
            CEquilibrium, 8)
        tau = float(lib.tbsm_equilibrium_tolerance(ptr))
        run = _run(w)
    return Equilibria(tuple(Equilibrium._from_c(e) for e in found), tau, run)


# --------------------------------------------------------------------------
# Along a parameter
# --------------------------------------------------------------------------
def _same(x: Equilibria, y: Equilibria) -> bool:
    """Whether two certified sets have one structure (see JUMP)."""
    if len(x) != len(y):
        return False
    for e, f in zip(x, y):
        if e.corners() != f.corners() or set(e.flags) != set(f.flags):
            return False
        if abs(e.pa - f.pa) > JUMP or abs(e.pb - f.pb) > JUMP:
            return False
    return True


def _change(x: Equilibria, y: Equilibria) -> str:
    """What happens between two sets of different structure."""
    if len(y) > len(x):
        return "appears"
    if len(y) < len(x):
        return "vanishes"
    for e, f in zip(x, y):
        if abs(e.pa - f.pa) > JUMP or abs(e.pb - f.pb) > JUMP:
            return "jumps"
    for e, f in zip(x, y):
        if e.corners() != f.corners():
            return "corner"
    return "tie"


@dataclasses.dataclass(frozen=True)
class Boundary:
    """A value of the parameter where the certified set changes.

    Attributes
    ----------
    value : float
        Where the set changes: the middle of [lower, upper].
    lower, upper : float
        The final bracket, at most a relative 1e-8 of the value wide.
    change : str
        "appears", "vanishes" (the number of equilibria rises or falls),
        "jumps" (an equilibrium moves by more than `JUMP` in p across the
        bracket), "corner" (one reaches or leaves a corner) or "tie" (a
        best response starts or stops tying).
    before, after : Equilibria
        The certified sets at lower and at upper.
    """
    value: float
    lower: float
    upper: float
    change: str
    before: Equilibria
    after: Equilibria

    def to_dict(self) -> dict:
        return {"value": self.value, "lower": self.lower, "upper": self.upper,
                "change": self.change,
                "before": [e.to_dict() for e in self.before],
                "after": [e.to_dict() for e in self.after]}


@dataclasses.dataclass(frozen=True)
class Branch:
    """One equilibrium followed along the parameter.

    Attributes
    ----------
    values : ndarray
        The parameter's values where the branch was computed (the sample
        values and the ends of the boundaries' brackets).
    pa, pb, omega_a, omega_b : ndarray
        The equilibrium at each value.
    stable : ndarray of object
        True, False or None at each value.
    """
    values: np.ndarray
    pa: np.ndarray
    pb: np.ndarray
    omega_a: np.ndarray
    omega_b: np.ndarray
    stable: np.ndarray

    def to_dict(self) -> dict:
        return {"values": self.values.tolist(), "pa": self.pa.tolist(), "pb": self.pb.tolist(),
                "omega_a": self.omega_a.tolist(), "omega_b": self.omega_b.tolist(),
                "stable": list(self.stable)}


@dataclasses.dataclass(frozen=True)
class EquilibriaAlong:
    """Certified equilibria along one parameter.

    Attributes
    ----------
    field : str
        The parameter varied; every other field as in the record given.
    values : ndarray
        The sample values, ``numpy.linspace(start, stop, num)``.
    sets : tuple of Equilibria
        The certified set at each sample value.
    branches : tuple of Branch
        The equilibria linked across values into branches.
    boundaries : tuple of Boundary
        Every value where the set changes, in increasing order.
    run : dict
        The work area's settings, the library's version, the tolerances of
        the bisection, and the number of certified sets computed.
    """
    field: str
    values: np.ndarray
    sets: tuple[Equilibria, ...]
    branches: tuple[Branch, ...]
    boundaries: tuple[Boundary, ...]
    run: dict = dataclasses.field(default_factory=dict, compare=False)

    def to_dict(self) -> dict:
        """JSON-ready: ``field``, ``values``, ``equilibria`` (one object per
        equilibrium and sample value, with its ``value``), ``branches``,
        ``boundaries`` and ``run``."""
        return {"field": self.field, "values": self.values.tolist(),
                "equilibria": [{"value": float(v), **e.to_dict()}
                               for v, s in zip(self.values, self.sets) for e in s],
                "branches": [b.to_dict() for b in self.branches],
                "boundaries": [b.to_dict() for b in self.boundaries],
                "run": dict(self.run)}

    def to_dataset(self):
        """An xarray Dataset: the equilibria over (``value``, ``equilibrium``),
        padded with NaN, and the boundaries over ``boundary``."""
        import xarray as xr
        width = max([len(s) for s in self.sets] + [1])
        names = ("pa", "pb", "omega_a", "omega_b", "regret_a", "regret_b", "slope_a", "slope_b")
        arrays = {n: np.full((len(self.values), width), np.nan) for n in names + ("stable",)}
        for k, s in enumerate(self.sets):
            for m, e in enumerate(s):
                for n in names:
                    arrays[n][k, m] = getattr(e, n)
                arrays["stable"][k, m] = np.nan if e.stable is None else float(e.stable)
        data = {n: ((self.field, "equilibrium"), a) for n, a in arrays.items()}
        data["count"] = (self.field, np.array([len(s) for s in self.sets]))
        data["boundary_value"] = ("boundary", np.array([b.value for b in self.boundaries]))
        data["boundary_change"] = ("boundary", np.array([b.change for b in self.boundaries],
                                                        dtype=object))
        return xr.Dataset(data, coords={self.field: self.values},
                          attrs={k: str(v) for k, v in self.run.items()})


def _bisect(evaluate, lo: float, s_lo: Equilibria, hi: float, s_hi: Equilibria,
            scale: float) -> list[Boundary]:
    """Every change of structure in [lo, hi], by bisection on the sets."""
    while hi - lo > BOUNDARY_RTOL * max(abs(lo), abs(hi), scale):
        mid = 0.5 * (lo + hi)
        if not lo < mid < hi:
            break
        s_mid = evaluate(mid)
        if _same(s_mid, s_lo):
            lo, s_lo = mid, s_mid
        elif _same(s_mid, s_hi):
            hi, s_hi = mid, s_mid
        else:  # a third structure: a change on each side
            return _bisect(evaluate, lo, s_lo, mid, s_mid, scale) + \
                _bisect(evaluate, mid, s_mid, hi, s_hi, scale)
    if _same(s_lo, s_hi):  # continuous motion seen as a jump over a wide step
        return []
    return [Boundary(0.5 * (lo + hi), lo, hi, _change(s_lo, s_hi), s_lo, s_hi)]


def link_branches(points: Sequence[tuple[float, Sequence[Equilibrium]]]) -> tuple[Branch, ...]:
    """Links the certified sets at increasing values of a parameter into branches.

    Each set's equilibria join the nearest open branch of the previous
    set's, within 2 `JUMP` in p; the rest start branches.  An empty set
    ends every open branch (a value that could not be evaluated, given as
    one, breaks them there).  `equilibria_along` and the sweeps' figures
    link their sets this way.
    """
    open_: list[list[tuple[float, Equilibrium]]] = []
    done: list[list[tuple[float, Equilibrium]]] = []
    for value, s in points:
        taken: set[int] = set()
        nxt = []
        for e in s:
            best, dist = None, 2 * JUMP
            for k, branch in enumerate(open_):
                if k in taken:
                    continue
                last = branch[-1][1]
                d = max(abs(last.pa - e.pa), abs(last.pb - e.pb))
                if d <= dist:
                    best, dist = k, d
            if best is None:
                nxt.append([(value, e)])
            else:
                taken.add(best)
                open_[best].append((value, e))
                nxt.append(open_[best])
        done += [b for k, b in enumerate(open_) if k not in taken]
        open_ = nxt
    done += open_
    done.sort(key=lambda b: (b[0][0], b[0][1].pa, b[0][1].pb))
    out = []
    for b in done:
        out.append(Branch(np.array([v for v, _ in b]), np.array([e.pa for _, e in b]),
                          np.array([e.pb for _, e in b]), np.array([e.omega_a for _, e in b]),
                          np.array([e.omega_b for _, e in b]),
                          np.array([e.stable for _, e in b], dtype=object)))
    return tuple(out)


def equilibria_along(params: Params, field: str, start: float, stop: float, num: int = 31,
                     work=None, progress: Callable[[int, int], Any] | None = None
                     ) -> EquilibriaAlong:
    """Certified equilibria along one parameter, and every value where they change.

    Parameters
    ----------
    params : Params
        The record; `field` is replaced by each value.
    field : str
        One of `tbsm.FIELD_NAMES`.
    start, stop : float
        The range, ``start < stop``.
    num : int, optional
        Sample values, ``numpy.linspace(start, stop, num)``; at least 2
        (default 31).
    work : Work, optional
        Engine and tolerances (default: the research setting).
    progress : callable, optional
        ``progress(done, total)`` after each certified set: ``done`` counts
        the sample values up to ``total``, then stays at ``total`` for the
        sets the bisections compute.  A true return stops the search
        (`TbsmCancelled`), as it stops a grid.

    Returns
    -------
    EquilibriaAlong
        The sets at the sample values, the branches, and the boundaries:
        every value where the set changes (an equilibrium appears,
        vanishes, jumps, reaches or leaves a corner, or a best response
        starts or stops tying), located by bisection on the certified sets
        to a relative 1e-8 of the value (absolute 1e-11 (stop - start) near
        0).  A change between two sample values whose sets agree is not
        seen: the sample values must be fine enough to tell them apart.

    Raises
    ------
    ValueError
        An unknown field, ``start >= stop``, a non-finite end or ``num < 2``.
    TbsmError
        A bound or an objective failed at some value (status 5, its chain).
    TbsmCancelled
        `progress` returned a true value (status ``TBSM_ECANCELLED``, no
        chain: nothing failed).

    Examples
    --------
    >>> import tbsm
    >>> a = tbsm.equilibria_along(tbsm.Params.baseline(), "price_slope", 1.8, 2.6, 9)
    >>> [(round(b.value, 6), b.change) for b in a.boundaries]  # doctest: +SKIP
    """
    if field not in FIELD_NAMES:
        raise ValueError(f"unknown field {field!r}; the fields are {', '.join(FIELD_NAMES)}")
    start, stop = float(start), float(stop)
    if not (math.isfinite(start) and math.isfinite(stop) and start < stop):
        raise ValueError(f"need finite start < stop, not {start} .. {stop}")
    if isinstance(num, bool) or not isinstance(num, (int, np.integer)) or num < 2:
        raise ValueError(f"num must be an integer >= 2, not {num!r}")
    values = np.linspace(start, stop, int(num))
    scale = 1e-3 * (stop - start)  # near 0, relative to a thousandth of the range
    calls = [0]
    with _work(work) as w:
        def evaluate(v: float) -> Equilibria:
            calls[0] += 1
            found = equilibria(params.replace(**{field: float(v)}), w)
            if progress is not None and progress(min(calls[0], len(values)), len(values)):
                raise TbsmCancelled(TBSM_ECANCELLED)
            return found

        sets = [evaluate(v) for v in values]
        boundaries: list[Boundary] = []
        for k in range(len(values) - 1):
            if not _same(sets[k], sets[k + 1]):
                boundaries += _bisect(evaluate, float(values[k]), sets[k],
                                      float(values[k + 1]), sets[k + 1], scale)
        run = dict(_run(w), sets_computed=calls[0], boundary_rtol=BOUNDARY_RTOL, jump=JUMP)
    points = [(float(v), s) for v, s in zip(values, sets)]
    for b in boundaries:
        points += [(b.lower, b.before), (b.upper, b.after)]
    points.sort(key=lambda t: t[0])
    return EquilibriaAlong(field, values, tuple(sets), link_branches(points), tuple(boundaries),
                           run)


def plot_along(along: EquilibriaAlong, title: str = "", figsize=(11.0, 4.8)):
    """Both banks' equilibrium p along the parameter: branches as lines
    (solid where stable, dashed where not, dotted where undecided) and each
    boundary as a vertical line marked with its value."""
    import matplotlib
    matplotlib.use("Agg", force=False)
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, 2, figsize=figsize, sharex=True)
    fig.set_layout_engine("constrained")
    colours = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    for ax, name, label in ((axes[0], "pa", "bank A's $p_A^*$"),
                            (axes[1], "pb", "bank B's $p_B^*$")):
        for k, br in enumerate(along.branches):
            y = getattr(br, name)
            colour = colours[k % len(colours)]
            style = {True: "-", False: "--", None: ":"}
            for m in range(len(br.values)):  # one segment per pair, styled by its start
                if m + 1 < len(br.values):
                    ax.plot(br.values[m:m + 2], y[m:m + 2], style[br.stable[m]], color=colour,
                            lw=2)
            ax.plot(br.values, y, "o", color=colour, ms=3)
        for k, b in enumerate(along.boundaries):
            # Labels at staggered heights, clear of the corners' branches,
            # so that boundaries close together stay readable.
            ax.axvline(b.value, color="grey", lw=0.8, ls=":")
            ax.annotate(f"{b.value:.10g}\n{b.change}", (b.value, 0.75 - 0.14 * (k % 4)),
                        xycoords=("data", "axes fraction"), ha="center", va="center",
                        fontsize=7, color="black",
                        bbox=dict(boxstyle="round,pad=0.2", fc="white", ec="grey", lw=0.5))
        ax.set_xlabel(along.field)
        ax.set_ylabel(label)
        ax.set_ylim(-0.03, 1.03)
        ax.set_title(f"certified equilibria: {label}")
    if title:
        fig.suptitle(title)
    return fig


__all__ = ["Maximiser", "Equilibrium", "Equilibria", "Boundary", "Branch", "EquilibriaAlong",
           "best_response", "equilibria", "equilibria_along", "link_branches", "objective_line",
           "plot_along", "tolerance"]
