"""Certified equilibria along one parameter: the sets at sample values,
linked into branches, and every value where the set changes, located by
bisection on the certified sets.

One policy for a value the library cannot evaluate serves every caller
(`tbsm equilibria --along`, the explorer's panel): by default the failure
is raised; with ``failures="record"`` it is kept as a `Failure`, each value
is computed once, the branches break there and no boundary is sought
across it.
"""
from __future__ import annotations

import math
from typing import Any, Callable, Sequence

import numpy as np

from .._lib import TBSM_ECANCELLED, TbsmCancelled, TbsmError
from ..params import FIELD_NAMES, Params
from . import search
from .results import Boundary, Branch, Equilibria, EquilibriaAlong, Equilibrium, Failure

# Bisection stops once the bracket on a change is this small relative to
# the parameter's value.
BOUNDARY_RTOL = 1e-8
# Two certified sets have the same structure when their equilibria pair up
# with the same corners and flags and no pair is further apart than this in
# p: a continuous branch moves less than that between neighbouring values
# once they are close, a jump does not.
JUMP = 0.05
FAILURE_POLICIES = ("raise", "record")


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


def _bisect(evaluate, lo: float, s_lo: Equilibria, hi: float, s_hi: Equilibria,
            scale: float) -> list[Boundary]:
    """Every change of structure in [lo, hi], by bisection on the sets.
    `evaluate` returns None where the value failed (a recorded failure):
    the change in that bracket is then left unlocated."""
    while hi - lo > BOUNDARY_RTOL * max(abs(lo), abs(hi), scale):
        mid = 0.5 * (lo + hi)
        if not lo < mid < hi:
            break
        s_mid = evaluate(mid)
        if s_mid is None:
            return []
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


def check_range(field: str, start, stop, num) -> tuple[float, float, int]:
    """The range of a search along `field`, checked: ValueError for an
    unknown field, a non-finite end, ``start >= stop`` or ``num < 2``."""
    if field not in FIELD_NAMES:
        raise ValueError(f"unknown field {field!r}; the fields are {', '.join(FIELD_NAMES)}")
    start, stop = float(start), float(stop)
    if not (math.isfinite(start) and math.isfinite(stop) and start < stop):
        raise ValueError(f"need finite start < stop, not {start} .. {stop}")
    if isinstance(num, bool) or not isinstance(num, (int, np.integer)) or num < 2:
        raise ValueError(f"num must be an integer >= 2, not {num!r}")
    return start, stop, int(num)


def equilibria_along(params: Params, field: str, start: float, stop: float, num: int = 31,
                     work=None, progress: Callable[[int, int], Any] | None = None,
                     failures: str = "raise") -> EquilibriaAlong:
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
    failures : {"raise", "record"}, optional
        What a value the library cannot evaluate does: ``"raise"`` (the
        default) raises its TbsmError; ``"record"`` keeps it in the
        result's ``failures`` (its set is None), breaks the branches there
        and seeks no boundary across it: each value is computed once.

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
        An unknown field, ``start >= stop``, a non-finite end, ``num < 2``
        or an unknown failure policy.
    TbsmError
        A bound or an objective failed at some value (status 5, its
        chain), with ``failures="raise"``.
    TbsmCancelled
        `progress` returned a true value (status ``TBSM_ECANCELLED``, no
        chain: nothing failed).

    Examples
    --------
    >>> import tbsm
    >>> a = tbsm.equilibria_along(tbsm.Params.baseline(), "price_slope", 1.8, 2.6, 9)
    >>> [(round(b.value, 6), b.change) for b in a.boundaries]  # doctest: +SKIP
    """
    start, stop, num = check_range(field, start, stop, num)
    if failures not in FAILURE_POLICIES:
        raise ValueError(f"failures must be one of {', '.join(FAILURE_POLICIES)}, not "
                         f"{failures!r}")
    values = np.linspace(start, stop, num)
    scale = 1e-3 * (stop - start)  # near 0, relative to a thousandth of the range
    calls = [0]
    failed: list[Failure] = []
    with search._work(work) as w:
        def evaluate(v: float) -> Equilibria | None:
            calls[0] += 1
            try:
                found = search.equilibria(params.replace(**{field: float(v)}), w)
            except TbsmError as err:
                if failures == "raise":
                    raise
                record = err.record()
                failed.append(Failure(float(v), record["status"], record["function"],
                                      tuple(record["chain"])))
                found = None
            if progress is not None and progress(min(calls[0], len(values)), len(values)):
                raise TbsmCancelled(TBSM_ECANCELLED)
            return found

        sets = [evaluate(v) for v in values]
        boundaries: list[Boundary] = []
        for k in range(len(values) - 1):
            if sets[k] is None or sets[k + 1] is None:
                continue
            if not _same(sets[k], sets[k + 1]):
                boundaries += _bisect(evaluate, float(values[k]), sets[k],
                                      float(values[k + 1]), sets[k + 1], scale)
        run = dict(search.run_record(w), sets_computed=calls[0], boundary_rtol=BOUNDARY_RTOL,
                   jump=JUMP)
    # A failed value is an empty set to the linking: the branches break there.
    points = [(float(v), () if s is None else s) for v, s in zip(values, sets)]
    for b in boundaries:
        points += [(b.lower, b.before), (b.upper, b.after)]
    points += [(f.value, ()) for f in failed if f.value not in values]
    points.sort(key=lambda t: t[0])
    failed.sort(key=lambda f: f.value)
    return EquilibriaAlong(field, values, tuple(sets), link_branches(points), tuple(boundaries),
                           run, tuple(failed))


__all__ = ["BOUNDARY_RTOL", "JUMP", "FAILURE_POLICIES", "check_range", "equilibria_along",
           "link_branches"]
