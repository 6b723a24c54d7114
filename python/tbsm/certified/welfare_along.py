"""The planner against the equilibria along a field, and the comparative
statics of every branch point in that field.

Along a field theta the planner's optimum W*(theta) is continuous where the
objectives are (a maximum of continuous functions) but kinks where its
argmax moves from one maximum to another; an equilibrium's welfare W(theta)
follows its branch.  The gap W* - W is taken at each branch point with the
planner's optimum at that point's own value, never interpolated between
values, so that a kink of W* between two values cannot bias a gap.

The derivatives of a branch point in theta are the implicit function
theorem's (`tbsm.certified.statics`): along a branch away from its events
they are the branch's own slope dp/dtheta.  Where the branch has an event
(a fold, a corner entered or left, a switch, a break) the derivative does
not exist there, and the point is flagged rather than given a number.
"""
from __future__ import annotations

import dataclasses
import math
from typing import Callable

import numpy as np

from .._lib import TbsmError
from ..params import Params
from .planner import Planner, planner, weights_of

# What a located event on a branch point makes of its derivative: the
# library's event kinds (tbsm_branch_event.kind) to the flags of
# `tbsm.certified.statics`; a change of stability alone leaves it.
EVENT_FLAGS = {1: ("fold",), 3: ("tie",), 5: ("break",)}
CORNER_EVENT = 2


@dataclasses.dataclass(frozen=True)
class PlannerAlong:
    """The planner's optimum along a field.

    Attributes
    ----------
    field : str
    values : ndarray
        Increasing: the sample values and every branch point's value.
    pa, pb, omega_a, omega_b, welfare : ndarray
        The optimum at each value (NaN where it could not be computed).
    flags : tuple of tuple of str
        The optimum's flags at each value ("tie", "unconverged"; "failed"
        where the library failed).
    weights : tuple of float
    tolerance : float
        tau: a gap within tau max(1, |W*|) is efficient.
    """
    field: str
    values: np.ndarray
    pa: np.ndarray
    pb: np.ndarray
    omega_a: np.ndarray
    omega_b: np.ndarray
    welfare: np.ndarray
    flags: tuple
    weights: tuple[float, float]
    tolerance: float

    def welfare_at(self, value: float) -> float:
        """W* at one of `values` exactly (KeyError for any other value)."""
        k = int(np.searchsorted(self.values, value))
        if k >= len(self.values) or self.values[k] != value:
            raise KeyError(value)
        return float(self.welfare[k])

    def to_dict(self) -> dict:
        return {"field": self.field, "values": self.values.tolist(), "pa": self.pa.tolist(),
                "pb": self.pb.tolist(), "omega_a": self.omega_a.tolist(),
                "omega_b": self.omega_b.tolist(), "welfare": self.welfare.tolist(),
                "flags": [list(f) for f in self.flags], "weights": list(self.weights)}


def welfare(weights: tuple[float, float], omega_a, omega_b):
    """W = w_a Omega_A + w_b Omega_B, a bank weighted 0 left out (even
    where its objective is NaN), elementwise."""
    wa, wb = weights
    a = wa * np.asarray(omega_a, dtype=float) if wa else 0.0
    b = wb * np.asarray(omega_b, dtype=float) if wb else 0.0
    return a + b


# Besides the sample values and the branch points' values, the planner is
# also taken at this many even values over the range (about 0.5 s at the
# research setting), so that W* is drawn finely where the branches are few.
DENSE = 121


def planner_along(params: Params, field: str, values, weights, work, raise_failures: bool,
                  check: Callable[[], None]) -> tuple[PlannerAlong, dict]:
    """The planner's optimum at each of `values` and at DENSE even values
    between their ends (sorted, duplicates once): the PlannerAlong and, by
    value, the `Planner` (None where it failed).  `check()` is called
    before each optimum (it raises to stop)."""
    values = np.asarray(values, dtype=float)
    values = np.unique(np.concatenate([values, np.linspace(values.min(), values.max(), DENSE)]))
    wa, wb = weights_of(weights, params)
    found: dict[float, Planner | None] = {}
    rows, tau = [], math.nan
    for v in values:
        check()
        try:
            pl = planner(params.replace(**{field: float(v)}), (wa, wb), work)
            tau = pl.tolerance
            rows.append((pl.pa, pl.pb, pl.omega_a, pl.omega_b, pl.welfare, pl.flags))
        except TbsmError:
            if raise_failures:
                raise
            pl = None
            rows.append((math.nan,) * 5 + (("failed",),))
        found[float(v)] = pl
    cols = list(zip(*rows)) if rows else [()] * 6
    arrays = [np.array(c, dtype=float) for c in cols[:5]]
    return PlannerAlong(field, values, *arrays, tuple(cols[5]), (wa, wb), tau), found


def with_welfare(branch, optimum: PlannerAlong):
    """The branch with W, W* - W and efficiency at each point."""
    w = welfare(optimum.weights, branch.omega_a, branch.omega_b)
    best = np.array([optimum.welfare_at(v) for v in branch.values], dtype=float)
    gap = best - w
    efficient = np.array([None if not math.isfinite(b) else
                          bool(g <= optimum.tolerance * max(1.0, abs(b)))
                          for b, g in zip(best, gap)], dtype=object)
    return dataclasses.replace(branch, welfare=w, welfare_gap=gap, efficient=efficient)


def event_flags(kind: int, bank: int) -> tuple[str, ...]:
    """The derivative's flags at a branch point where an event of `kind`
    (on `bank`, for a corner) was located."""
    if kind == CORNER_EVENT:
        return ("corner_a",) if bank == 0 else ("corner_b",) if bank == 1 else ("corner_a",
                                                                               "corner_b")
    return EVENT_FLAGS.get(kind, ())


# The field's differences reach 4 steps to each side (steps h, 2h, 4h): a
# point closer than that to a value where the objectives jump has them
# straddle the jump, and its derivative is not the branch's.
STENCIL_STEPS = 4


def field_statics(pa: float, pb: float, flags: int, fields, params: Params,
                  work) -> dict:
    """The derivatives of the equilibrium (pa, pb) with the library's
    equilibrium flag bits `flags` in each of `fields`: field name ->
    `Derivative`, or None where the library could not take them in that
    field (a failure of the whole call is raised)."""
    from ..params import FIELD_NAMES
    from .statics import Derivative, _flags, library_statics
    out, err = library_statics(pa, pb, flags, params, work)
    if err is not None and err.status != 5:
        raise err
    found = {}
    for field in fields:
        k = FIELD_NAMES.index(field)
        d = out[k]
        found[field] = (None if d.field != k else
                        Derivative(field, d.dpa, d.dpb, d.domega_a, d.domega_b, d.step,
                                   _flags(d.flags)))
    return found


def branch_derivatives(points, marks: dict, field: str, params: Params, work,
                       check: Callable[[], None], breaks=()) -> dict:
    """The derivatives in `field` at each of one branch's library points:
    ``dpa``, ``dpb``, ``domega_a``, ``domega_b`` (NaN where flagged) and
    ``flags`` per point, the library's (`tbsm.certified.statics`) with those
    of an event located at the point (`marks`: id of the point -> (kind,
    bank)), and "break" within the differences' reach of a value in
    `breaks` (where the objectives jump); "undefined" where the library
    could not take the differences in the field."""
    numbers = np.full((4, len(points)), math.nan)
    flags = []
    for k, p in enumerate(points):
        check()
        extra = event_flags(*marks[id(p)]) if id(p) in marks else ()
        d = field_statics(p.pa, p.pb, p.flags, (field,), params.replace(**{field: p.value}),
                          work)[field]
        if d is None:  # the differences in the field leave the formulas' ranges
            got = tuple(dict.fromkeys(extra + ("undefined",)))
        else:
            if any(abs(p.value - b) <= STENCIL_STEPS * d.step for b in breaks):
                extra += ("break",)
            got = tuple(dict.fromkeys(d.flags + extra))
            if not got:
                numbers[:, k] = (d.dpa, d.dpb, d.domega_a, d.domega_b)
        flags.append(got)
    return {"dpa": numbers[0], "dpb": numbers[1], "domega_a": numbers[2],
            "domega_b": numbers[3], "flags": tuple(flags)}


def with_planner_sets(sets, optimum: dict):
    """The sample values' sets, each with the planner's optimum at its
    value (`Equilibria.planner`, which gives each equilibrium's gap)."""
    out = []
    for s, v in sets:
        pl = optimum.get(float(v)) if s is not None else None
        out.append(s if pl is None else dataclasses.replace(s, planner=pl))
    return tuple(out)


def welfare_table(along) -> list[str]:
    """Text lines: the planner's optimum at each sample value, then the
    welfare and gap of each equilibrium of the set there."""
    pl = along.planner
    lines = []
    if pl is None:
        return lines
    wa, wb = pl.weights
    name = "Omega_A + Omega_B" if (wa, wb) == (1.0, 1.0) else f"{wa:g} Omega_A + {wb:g} Omega_B"
    lines.append(f"  the planner's optimum of W = {name} at the values, and each equilibrium's "
                 f"welfare gap W* - W:")
    lines.append(f"    {along.field:>14} {'planner pa':>12} {'pb':>12} {'W*':>13}   "
                 f"equilibria (pa, pb): gap")
    for v, s in zip(along.values, along.sets):
        k = int(np.searchsorted(pl.values, v))
        if k >= len(pl.values) or pl.values[k] != v:
            continue
        shown = "failed" if s is None else (", ".join(
            f"({e.pa:.4g}, {e.pb:.4g}): {s.planner.gap(e):.4g}"
            + ("" if not s.planner.efficient(e) else " efficient") for e in s)
            if s.planner is not None else "planner failed") or "none"
        flags = f" {','.join(pl.flags[k])}" if pl.flags[k] else ""
        lines.append(f"    {v:14.6g} {pl.pa[k]:12.6g} {pl.pb[k]:12.6g} {pl.welfare[k]:+13.6g}"
                     f"{flags}   {shown}")
    return lines


def branch_derivative_table(along) -> list[str]:
    """Text lines: each branch's derivatives in the field at its points at
    the sample values and at its events (flagged ones by their flags)."""
    lines = [f"  comparative statics in {along.field} along the branches (implicit function "
             f"theorem; at the sample values and the events):",
             f"    {'branch':>6} {along.field:>14} {'pa':>10} {'pb':>10} {'dpa':>12} {'dpb':>12} "
             f"{'domega_a':>12} {'domega_b':>12}"]
    samples = set(float(v) for v in along.values)
    for k, br in enumerate(along.branches):
        d = br.derivatives
        if d is None:
            continue
        for m, v in enumerate(br.values):
            if float(v) not in samples and not d["flags"][m]:
                continue
            head = f"    {k + 1:>6} {v:14.8g} {br.pa[m]:10.6g} {br.pb[m]:10.6g}"
            if d["flags"][m]:
                lines.append(f"{head}  not differentiable: {', '.join(d['flags'][m])}")
            else:
                lines.append(f"{head} {d['dpa'][m]:+12.6g} {d['dpb'][m]:+12.6g} "
                             f"{d['domega_a'][m]:+12.6g} {d['domega_b'][m]:+12.6g}")
    return lines


__all__ = ["DENSE", "EVENT_FLAGS", "PlannerAlong", "branch_derivative_table", "branch_derivatives",
           "event_flags", "field_statics", "planner_along", "welfare", "welfare_table",
           "with_planner_sets", "with_welfare"]
