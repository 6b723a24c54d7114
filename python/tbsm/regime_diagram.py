"""Regime diagrams (`tbsm.regimes`): the boundaries of the certified equilibrium set as curves
in the plane of two parameters, and the regions between them.

Along one parameter the library (`tbsm_equilibrium_branches`) locates every
value where the set of certified equilibria changes: folds, corner entries
and exits, best-response switches (a jump where a branch ends at a switch
and another starts), breaks and changes of stability, each to its bracket
(about 1e-9 relative).  A boundary of the set in the plane (x, y) is a
curve of such events, and is continued here as one:

    seeds     every event along lines of x at `lines` values of y across
              y's range, and along lines of y at `lines` values of x (so a
              curve that never crosses a line of one field, or a closed
              curve between two lines, is still seeded by the other);
    continue  from the last two points of a curve the secant predicts the
              next one a step h further, in coordinates scaled to the
              plot's axes ([0, 1] each); the field the curve moves along
              more (|dy| >= |dx|: y) is held at its predicted value and
              the event of the same kind and bank is located in the other
              field by the branches over a window of half width h around
              the prediction.  Every point of a curve is so an event the
              library located with one field held: to its bracket, a
              relative 1e-9 to 1e-8;
    steps     the predictor's miss e estimates the curvature (e ~ k h^2
              with a secant of the last step), and the chord between two
              points strays from the curve by k h^2 / 8 ~ e / 8: a step is
              taken when g e / 8 <= `deviation` (1e-4 of the axes), g the
              growth of e / h^2 from the last step's, between 1 and 4 (the
              curvature grows within a step towards a cusp), halved
              otherwise (the refused point is kept when the shorter step
              lands so that both chords stray little), and the next grows
              by at most 2;
    ends      a curve ends at the range's edge (located on it), where it
              closes on its first point, or where the event is no longer
              found however short the step (h below 2.5e-5 of the axes): a
              codimension-two point, classified by the events beside it on
              the held line: "cusp" (two folds meet), "fold-corner",
              "switch-fold", else the kinds met ("corner-switch", ...), or
              "end" when nothing is beside it.

Regions are the connected parts of the box without the curves, on a raster
of `raster` x `raster` cells; each is labelled by the certified set at its
representative point (the cell farthest from every curve), computed by
`tbsm.equilibria`: the equilibria's corners and interiors and their
stability.

What can be missed: a curve no seed line crosses (a closed curve smaller
than the lines' spacing in both fields, or one lying between two lines of
each field); an event the branches along a line do not find (see
include/tbsm.h: a branch whose equilibrium no seed value's certified set
holds); a region narrower than a raster cell (it is drawn as the curve
between its neighbours and gets no representative); a codimension-two
point is located to the step's resolution (2.5e-5 of the axes), not to 1e-8, and
where two curves end within 0.02 of each other without either seeing the
other (a switch meeting a corner, where the tie band is wide) the point is
placed between their ends and the gap is closed for the regions only.
"""
from __future__ import annotations

import dataclasses
import math
import time
from typing import Sequence

import numpy as np

from ._lib import TBSM_ECANCELLED, TbsmCancelled, TbsmError
from .certified import along as _along
from .certified import search
from .certified.results import P_MAX, P_MIN, Equilibria
from .params import FIELD_NAMES, Params
from .datasets import DatasetResult

# Kinds of curve, in the order the figure's legend lists them.
CURVE_KINDS = ("fold", "corner", "switch", "jump", "stability", "break")
# The polyline's largest distance from the curve, relative to the axes.
DEVIATION = 1e-4
# Steps along a curve, relative to the axes: the first, the largest, and
# the shortest before the curve is declared ended.
FIRST_STEP = 0.01
MAX_STEP = 0.1
MIN_STEP = 2.5e-5
# Two ends closer than this (relative to the axes) are one codimension-two
# point; a seed this close to a traced curve of its kind lies on it.
SAME_POINT = 6e-3
JOIN = 0.02
ON_CURVE = 2e-3
# Corners of the strategy range: an equilibrium's coordinate this close to
# one is at it.
CORNER_SLACK = 1e-9
MAX_POINTS = 4000


@dataclasses.dataclass(frozen=True)
class Curve:
    """A boundary of the certified set: ``kind`` (fold, corner, switch, jump,
    stability, break), ``bank`` ("A", "B" or None), ``points`` (n x 2:
    x, y, each located to the library's bracket with the other field held),
    ``located`` ("x" or "y" per point: the field located), ``ends`` (how
    each end came about: "edge", "closed", or a codimension-two kind) and
    ``errors`` (per point, half the bracket the library states for the
    located field's value, in its units)."""
    kind: str
    bank: str | None
    points: np.ndarray
    located: tuple[str, ...]
    ends: tuple[str, str]
    errors: np.ndarray

    def to_dict(self) -> dict:
        return {"kind": self.kind, "bank": self.bank, "points": self.points.tolist(),
                "located": list(self.located), "errors": self.errors.tolist(),
                "ends": list(self.ends)}


@dataclasses.dataclass(frozen=True)
class Point:
    """A codimension-two point: where a curve ends inside the box."""
    kind: str
    x: float
    y: float
    curves: tuple[int, ...]

    def to_dict(self) -> dict:
        return {"kind": self.kind, "x": self.x, "y": self.y, "curves": list(self.curves)}


@dataclasses.dataclass(frozen=True)
class Region:
    """A connected part of the box between curves: its certified set at the
    representative point (x, y), ``label`` its short description, ``cells``
    the raster cells it covers."""
    label: str
    x: float
    y: float
    equilibria: Equilibria
    cells: int

    def to_dict(self) -> dict:
        return {"label": self.label, "x": self.x, "y": self.y, "cells": self.cells,
                "equilibria": [e.to_dict() for e in self.equilibria]}


@dataclasses.dataclass(frozen=True)
class Regimes(DatasetResult):
    """A regime diagram: the curves, codimension-two points and regions over
    ``range_x`` x ``range_y`` of ``field_x`` and ``field_y``, every other
    field as in ``params``.  ``region_map`` (raster x raster, rows in y) holds
    each cell's region index (-1 on a curve); ``run`` how it was computed."""
    params: Params
    field_x: str
    range_x: tuple[float, float]
    field_y: str
    range_y: tuple[float, float]
    curves: tuple[Curve, ...]
    points: tuple[Point, ...]
    regions: tuple[Region, ...]
    region_map: np.ndarray
    run: dict = dataclasses.field(default_factory=dict, compare=False)

    @property
    def base(self) -> tuple[float, float]:
        """The record's own (x, y)."""
        return (getattr(self.params, self.field_x), getattr(self.params, self.field_y))

    def region_at(self, x: float, y: float) -> int:
        """The index of the region whose raster cell holds (x, y), -1 on a curve."""
        n = self.region_map.shape[0]
        u, v = _unit(x, self.range_x), _unit(y, self.range_y)
        i = min(n - 1, max(0, int(v * n)))
        j = min(n - 1, max(0, int(u * n)))
        return int(self.region_map[i, j])

    def distance_to_curves(self, x: float, y: float) -> float:
        """The distance of (x, y) from the nearest curve, relative to the axes."""
        p = np.array([_unit(x, self.range_x), _unit(y, self.range_y)])
        best = math.inf
        for c in self.curves:
            best = min(best, _polyline_distance(p, _scaled(c.points, self.range_x,
                                                            self.range_y)))
        return best

    def to_dict(self) -> dict:
        """JSON-ready: ``fields``, ``ranges``, ``base``, ``curves``, ``points``,
        ``regions`` and ``run``."""
        return {"field_x": self.field_x, "field_y": self.field_y,
                "range_x": list(self.range_x), "range_y": list(self.range_y),
                "base": {"x": self.base[0], "y": self.base[1]},
                "params": self.params.to_dict() if hasattr(self.params, "to_dict")
                else dataclasses.asdict(self.params),
                "curves": [c.to_dict() for c in self.curves],
                "points": [p.to_dict() for p in self.points],
                "regions": [r.to_dict() for r in self.regions],
                "run": dict(self.run)}

    def to_dataset(self, provenance=None):
        """An xarray Dataset: the curves' points over ``vertex`` (``x``, ``y``,
        ``vertex_curve``, ``located``, ``error``), the curves' ``kind``, ``bank`` and ``ends`` over
        ``curve``, the codimension-two points over ``point``, the regions over
        ``region`` and ``region_map`` over (``y_cell``, ``x_cell``); ``run`` and
        ``provenance`` (`provenance`, a record of `tbsm.provenance`; default:
        one made now with the diagram's record) as JSON text
        (``json_attributes`` names them).  `to_netcdf` writes it."""
        import xarray as xr
        from .datasets import CONVENTIONS, field_attrs, json_attrs, with_provenance
        fx, fy = field_attrs(self.field_x), field_attrs(self.field_y)
        xs, ys, owner, located, errors = [], [], [], [], []
        for k, c in enumerate(self.curves):
            xs += c.points[:, 0].tolist()
            ys += c.points[:, 1].tolist()
            owner += [k] * len(c.points)
            located += list(c.located)
            errors += c.errors.tolist()
        n = self.region_map.shape[0]
        cx = self.range_x[0] + (np.arange(n) + 0.5) / n * (self.range_x[1] - self.range_x[0])
        cy = self.range_y[0] + (np.arange(n) + 0.5) / n * (self.range_y[1] - self.range_y[0])
        ds = xr.Dataset(
            {"x": ("vertex", np.array(xs, float), {**fx, "long_name": self.field_x}),
             "y": ("vertex", np.array(ys, float), {**fy, "long_name": self.field_y}),
             "vertex_curve": ("vertex", np.array(owner, np.int32),
                              {"long_name": "index of the curve the vertex belongs to"}),
             "located": ("vertex", np.array(located, dtype=str),
                         {"long_name": "the field located with the other held"}),
             "error": ("vertex", np.array(errors, float),
                       {"long_name": "half the bracket of the located field's value"}),
             "kind": ("curve", np.array([c.kind for c in self.curves], dtype=str),
                      {"long_name": "what changes along the curve"}),
             "bank": ("curve", np.array([c.bank or "" for c in self.curves], dtype=str),
                      {"long_name": "the bank concerned (A or B; empty for both)"}),
             "start_end": ("curve", np.array([c.ends[0] for c in self.curves], dtype=str),
                           {"long_name": "how the curve's first end came about"}),
             "stop_end": ("curve", np.array([c.ends[1] for c in self.curves], dtype=str),
                          {"long_name": "how the curve's last end came about"}),
             "point_kind": ("point", np.array([p.kind for p in self.points], dtype=str),
                            {"long_name": "kind of the point where curves end inside"}),
             "point_x": ("point", np.array([p.x for p in self.points], float),
                         {**fx, "long_name": f"{self.field_x} of the point"}),
             "point_y": ("point", np.array([p.y for p in self.points], float),
                         {**fy, "long_name": f"{self.field_y} of the point"}),
             "region_label": ("region", np.array([r.label for r in self.regions], dtype=str),
                              {"long_name": "the region's certified set"}),
             "region_x": ("region", np.array([r.x for r in self.regions], float),
                          {**fx, "long_name": f"{self.field_x} of the region's representative"}),
             "region_y": ("region", np.array([r.y for r in self.regions], float),
                          {**fy, "long_name": f"{self.field_y} of the region's representative"}),
             "region_count": ("region", np.array([len(r.equilibria) for r in self.regions],
                                                 np.int32),
                              {"long_name": "number of certified equilibria in the region",
                               "units": "1"}),
             "region_map": (("y_cell", "x_cell"), self.region_map.astype(np.int32),
                            {"long_name": "region index of the cell, -1 on a curve"})},
            coords={"x_cell": cx, "y_cell": cy},
            attrs=json_attrs(with_provenance(
                {"Conventions": CONVENTIONS, "field_x": self.field_x, "field_y": self.field_y,
                 "range_x": list(self.range_x), "range_y": list(self.range_y),
                 "base_x": self.base[0], "base_y": self.base[1], "run": dict(self.run)},
                provenance, params=self.params, work=self.run.get("work"))))
        return ds


# --- geometry in the axes' units ---------------------------------------------

def _unit(v: float, r: tuple[float, float]) -> float:
    return (v - r[0]) / (r[1] - r[0])


def _value(u: float, r: tuple[float, float]) -> float:
    return r[0] + u * (r[1] - r[0])


def _scaled(points: np.ndarray, rx, ry) -> np.ndarray:
    return np.column_stack([(points[:, 0] - rx[0]) / (rx[1] - rx[0]),
                            (points[:, 1] - ry[0]) / (ry[1] - ry[0])])


def _polyline_distance(p: np.ndarray, line: np.ndarray) -> float:
    if len(line) == 1:
        return float(np.hypot(*(line[0] - p)))
    a, b = line[:-1], line[1:]
    d = b - a
    length2 = np.maximum((d * d).sum(axis=1), 1e-300)
    t = np.clip(((p - a) * d).sum(axis=1) / length2, 0.0, 1.0)
    q = a + t[:, None] * d
    return float(np.min(np.hypot(q[:, 0] - p[0], q[:, 1] - p[1])))


# --- the located events along one field ---------------------------------------

@dataclasses.dataclass(frozen=True)
class _Event:
    value: float
    error: float  # half its bracket, in the field's units
    kind: str
    bank: str | None
    pa: float
    pb: float


def _group_kind(group) -> tuple[str, str | None]:
    """The kind and bank of the events at one value: a switch seen from both
    sides, or branches ending and starting there, is a jump."""
    kinds = [_along.KINDS[e.kind] for e in group]
    changes = {_along.CHANGES[e.change] for e in group}
    banks = {e.bank for e in group if e.bank >= 0}
    bank = "AB"[banks.pop()] if len(banks) == 1 else None
    if "break" in kinds:
        return "break", bank  # the objectives jump, and the equilibria with them
    if "jumps" in changes or {"appears", "vanishes"} <= changes:
        return "jump", bank
    for kind in ("fold", "corner", "switch", "break", "stability"):
        if kind in kinds:
            return kind, bank
    return kinds[0], bank


class _Locator:
    """The library's branches over windows of one field with the other held,
    counted."""

    def __init__(self, params: Params, w, fields, ranges, progress=None):
        self.params, self.w, self.fields, self.ranges = params, w, fields, ranges
        self.progress = progress
        self.calls = 0
        self.seed_values = 0
        self.failures = 0
        # Held values given exactly (the base record's own lines), by axis
        # and value in the axes' units.
        self.exact: dict[tuple[int, float], float] = {}

    def held_value(self, axis: int, held: float) -> float:
        """Field `axis` at `held` (its axis' units), exactly where given."""
        return self.exact.get((axis, held), _value(held, self.ranges[axis]))

    def events(self, axis: int, held: float, lo: float, hi: float, num: int) -> list[_Event]:
        """Events along field `axis` (0 x, 1 y) over [lo, hi] (axes' units),
        the other field at `held` (its axis' units)."""
        other = 1 - axis
        rec = self.params.replace(**{self.fields[other]: self.held_value(other, held)})
        a, b = _value(lo, self.ranges[axis]), _value(hi, self.ranges[axis])
        if not a < b:
            return []
        self.calls += 1
        self.seed_values += num
        ask = None
        if self.progress is not None:
            if self.progress(self.calls):
                raise TbsmCancelled(TBSM_ECANCELLED)
            ask = lambda: self.progress(self.calls)  # noqa: E731
        try:
            _pts, events, stopped, error = _along._follow(rec, self.fields[axis], a, b, num,
                                                          self.w, ask, 256, 32)
        except TbsmError:
            self.failures += 1
            return []
        if stopped:
            raise TbsmCancelled(TBSM_ECANCELLED)
        if error is not None:
            self.failures += 1
        out = []
        for g in _along.group_events(events):
            kind, bank = _group_kind(g)
            value = float(np.median([e.value for e in g]))
            half = 0.5 * (max(e.upper for e in g) - min(e.lower for e in g))
            out.append(_Event(_unit(value, self.ranges[axis]), half, kind, bank, g[0].pa,
                              g[0].pb))
        return out


# --- continuing one curve ------------------------------------------------------

# One boundary seen as a switch from one side and a jump from both is one
# curve: kinds are matched by family.
FAMILY = {"jump": "switch"}


def _same(e: _Event, kind: str, bank) -> bool:
    """Whether e continues a curve of `kind` and `bank` (a bank None where
    the events at one value were of both banks matches either)."""
    kinds = {FAMILY.get(e.kind, e.kind), FAMILY.get(kind, kind)}
    # A jump across a break of the objectives is the break's curve too.
    same = len(kinds) == 1 or kinds == {"switch", "break"} and "jump" in (e.kind, kind)
    return same and (e.bank == bank or e.bank is None or bank is None)


def _nearest(events: Sequence[_Event], kind: str, bank, guess: float) -> _Event | None:
    """The event continuing the curve: the one of its kind nearest the
    prediction, unless another of its kind is nearly as near (two folds
    about to meet at a cusp): then none, and the step is shortened."""
    same = sorted((e for e in events if _same(e, kind, bank)), key=lambda e: abs(e.value - guess))
    if not same:
        return None
    if len(same) > 1 and abs(same[1].value - guess) < 3.0 * abs(same[0].value - guess):
        return None
    return same[0]


def _step(loc: _Locator, point, tangent, h: float, kind, bank, deviation: float = DEVIATION):
    """The next point a step h along `tangent` (axes' units): (point, axis
    located, predictor's miss, at_edge) or None when not found."""
    pred = point + h * tangent
    axis_held = 1 if abs(tangent[1]) >= abs(tangent[0]) else 0
    axis = 1 - axis_held
    held = pred[axis_held]
    edge = False
    if held <= 0.0 or held >= 1.0:
        held = min(1.0, max(0.0, held))
        edge = True
        # The prediction where the secant meets the edge.
        s = (held - point[axis_held]) / tangent[axis_held] if tangent[axis_held] else 0.0
        guess = point[axis] + s * tangent[axis]
    else:
        guess = pred[axis]
    if not edge and not 0.0 <= guess <= 1.0:
        # The curve leaves through the other field's edge: held there.
        axis_held, axis = axis, axis_held
        held = min(1.0, max(0.0, guess))
        edge = True
        s = (held - point[axis_held]) / tangent[axis_held] if tangent[axis_held] else 0.0
        guess = point[axis] + s * tangent[axis]
    # A window of a quarter step first (a step is kept only when the secant
    # misses by less than 4 deviations, which it then holds; the branches
    # follow a short stretch), the whole step when the event is not in it.
    found = None
    for half in (max(0.25 * h, 8.0 * deviation), h):
        lo, hi = max(0.0, guess - half), min(1.0, guess + half)
        found = _nearest(loc.events(axis, held, lo, hi, 2), kind, bank, guess)
        if found is not None or half >= h:
            break
    if found is None:
        return None
    q = np.empty(2)
    q[axis_held], q[axis] = held, found.value
    return q, "xy"[axis], abs(found.value - guess), edge, found


def _classify(loc: _Locator, point, tangent, kind, bank) -> str:
    """What meets a curve that ends at `point`: the events beside it on the
    line through it across the curve."""
    axis_held = 1 if abs(tangent[1]) >= abs(tangent[0]) else 0
    axis = 1 - axis_held
    lo, hi = max(0.0, point[axis] - 0.02), min(1.0, point[axis] + 0.02)
    near = [e for e in loc.events(axis, point[axis_held], lo, hi, 9)
            if abs(e.value - point[axis]) <= 0.02
            and not (_same(e, kind, bank) and abs(e.value - point[axis]) < 1e-6)]
    others = {e.kind for e in near}
    if kind == "fold" and "fold" in others:
        return "cusp"
    if others - {kind}:
        return _meeting({kind} | others)
    if kind in others:
        return f"two {kind}es" if kind.endswith("h") else f"two {kind}s"
    return "end"


def _meeting(kinds: set) -> str:
    """The name of a point where curves of these kinds meet: "fold-corner",
    "switch-fold" (a jump is a switch seen from both sides), else the kinds
    joined ("break-fold", "corner-switch", ...)."""
    if kinds >= {"fold", "corner"}:
        return "fold-corner"
    if "fold" in kinds and kinds & {"switch", "jump"}:
        return "switch-fold"
    return "-".join(sorted(kinds))


def _trace(loc: _Locator, seed, first_tangent, kind, bank, deviation):
    """Points from `seed` along the curve (axes' units), the first step along
    `first_tangent`: (points, located axes, end, kinds of the events)."""
    pts, located, kinds, errors = [np.asarray(seed, float)], [], [], []
    h = FIRST_STEP
    last_bend = 0.0
    ahead = None
    tangent = np.asarray(first_tangent, float)
    while len(pts) < MAX_POINTS:
        if len(pts) >= 2:
            d = pts[-1] - pts[-2]
            tangent = d / np.hypot(*d)
        got = _step(loc, pts[-1], tangent, h, kind, bank, deviation)
        if got is None and len(pts) == 1:
            # No secant yet: the curve may cross the seed's line at a slant the
            # first guess missed; try moving along the other field.
            alt = np.array([tangent[1], tangent[0]])
            got = _step(loc, pts[-1], alt, h, kind, bank, deviation)
            if got is not None:
                tangent = alt
        if got is None:
            # Not found: the curve ends within h (or bends away); a quarter
            # of the step next, so that an end costs few searches.
            h *= 0.25
            if h < MIN_STEP:
                return pts, located, _classify(loc, pts[-1], tangent, kind, bank), kinds, errors
            continue
        q, axis, miss, edge, found = got
        # The chord strays by about miss / 8 where the curvature stays
        # (miss / h^2 its measure); where it grows from the last step's (as
        # towards a cusp) by as much more, up to 4.
        bend = miss / (h * h)
        growth = min(4.0, max(1.0, bend / last_bend)) if last_bend > 0 else 2.0
        if len(pts) >= 2 and growth * miss / 8.0 > deviation and h > MIN_STEP:
            h *= 0.5
            ahead = got  # a point of the curve all the same: kept for below
            continue
        if len(pts) >= 2 and np.dot(q - pts[-1], tangent) <= 0.0:
            h *= 0.5  # turned back onto itself: another point of the curve
            if h < MIN_STEP:
                return pts, located, _classify(loc, pts[-1], tangent, kind, bank), kinds, errors
            continue
        pts.append(q)
        located.append(axis)
        kinds.append(found.kind)
        errors.append(found.error)
        if edge:
            return pts, located, "edge", kinds, errors
        if len(pts) > 8 and np.hypot(*(q - pts[0])) < max(1.5 * h, SAME_POINT):
            pts.append(pts[0].copy())
            located.append(located[0] if located else axis)
            errors.append(errors[0] if errors else found.error)
            return pts, located, "closed", kinds, errors
        if len(pts) >= 3:
            last_bend = bend
        grow = 2.0 if miss <= 0 else min(2.0, 0.9 * math.sqrt(8.0 * deviation / (growth * miss)))
        h = min(MAX_STEP, max(MIN_STEP, h * max(grow, 0.5)))
        if ahead is not None and len(pts) >= 3:
            # The point of a step refused as too long, now a step further:
            # kept without a search when the chords to it and to the point
            # before stray little (each by about a quarter of the middle
            # point's distance from the chord over both).
            a, b, r = pts[-2], pts[-1], ahead[0]
            chord = r - a
            length = np.hypot(*chord)
            sag = abs(chord[0] * (b - a)[1] - chord[1] * (b - a)[0]) / length if length else 1.0
            if np.dot(r - b, b - a) > 0.0 and 2.0 * sag / 4.0 <= deviation:
                r, axis, _miss, edge, found = ahead
                pts.append(r)
                located.append(axis)
                kinds.append(found.kind)
                errors.append(found.error)
                if edge:
                    return pts, located, "edge", kinds, errors
        ahead = None
    return pts, located, "end", kinds, errors


# --- labels --------------------------------------------------------------------

def _coordinate(p: float, p_min: float = P_MIN) -> str:
    if abs(p - P_MAX) <= CORNER_SLACK:
        return "1"
    if abs(p - p_min) <= CORNER_SLACK:
        return f"{p_min:g}"  # "0.01" at the default range
    return "int"


def set_label(eq: Equilibria) -> str:
    """A certified set's label: each equilibrium as (p_A, p_B) with corners
    as 1 or the range's lower end (0.01 by default) and interiors as "int",
    followed by "u" when unstable and
    "?" when undecided; "none" for an empty set."""
    if len(eq) == 0:
        return "none"
    parts = []
    for e in eq:
        mark = {True: "", False: " u", None: " ?"}[e.stable]
        parts.append(f"({_coordinate(e.pa, e.p_min)}, {_coordinate(e.pb, e.p_min)}){mark}")
    return " ".join(parts)


def short_description(field: str) -> str:
    """An axis label from the field's description and its symbol
    (`tbsm.figstyle.field_label`)."""
    from .figstyle import field_label
    return field_label(field)


# --- the diagram ---------------------------------------------------------------

def _rasterise(curves, rx, ry, n: int) -> np.ndarray:
    """Cells crossed by a curve, True (rows in y)."""
    mask = np.zeros((n, n), bool)
    for c in curves:
        s = _scaled(c.points, rx, ry)
        for a, b in zip(s[:-1], s[1:]):
            m = max(2, int(math.ceil(np.hypot(*(b - a)) * n * 3)) + 1)
            t = np.linspace(0.0, 1.0, m)
            u = a[0] + t * (b[0] - a[0])
            v = a[1] + t * (b[1] - a[1])
            j = np.clip((u * n).astype(int), 0, n - 1)
            i = np.clip((v * n).astype(int), 0, n - 1)
            mask[i, j] = True
        if len(s) == 1:
            mask[min(n - 1, int(s[0, 1] * n)), min(n - 1, int(s[0, 0] * n))] = True
    return mask


def regimes(params: Params, field_x: str, range_x, field_y: str, range_y, work=None, *,
            lines: int = 7, seed_num: int = 6, deviation: float = DEVIATION,
            raster: int = 240, progress=None) -> Regimes:
    """The regime diagram of `params` over `range_x` of `field_x` and `range_y`
    of `field_y` (see the module's text for the method and what it can miss).

    Parameters
    ----------
    params : Params
        The record; `field_x` and `field_y` are replaced.
    field_x, field_y : str
        Two different fields of `tbsm.FIELD_NAMES`.
    range_x, range_y : (float, float)
        ``start < stop`` each.
    work : Work, optional
        Engine and tolerances (default: the research setting).
    lines : int
        Seed lines per field (at least 2: the range's ends and evenly between).
    seed_num : int
        Sample values of each seed line's branches.
    deviation : float
        The polyline's largest distance from the curve, relative to the axes.
    raster : int
        Cells per axis of the raster the regions are read from.
    progress : callable, optional
        ``progress(calls)``, called with the number of searches along a line
        so far, before each and while it runs: a true value stops the
        diagram (`tbsm.TbsmCancelled`; nothing is returned).

    Returns
    -------
    Regimes
    """
    for f in (field_x, field_y):
        if f not in FIELD_NAMES:
            raise ValueError(f"unknown field {f!r}; the fields are {', '.join(FIELD_NAMES)}")
    if field_x == field_y:
        raise ValueError("the two fields must differ")
    rx = _along.check_range(field_x, *range_x, 2)[:2]
    ry = _along.check_range(field_y, *range_y, 2)[:2]
    if isinstance(lines, bool) or not isinstance(lines, int) or lines < 2:
        raise ValueError(f"lines must be an integer >= 2, not {lines!r}")
    if not (isinstance(raster, int) and raster >= 8):
        raise ValueError(f"raster must be an integer >= 8, not {raster!r}")
    if not deviation > 0:
        raise ValueError(f"deviation must be positive, not {deviation!r}")
    t0 = time.perf_counter()
    with search._work(work) as w:
        run = search.run_record(w)
        loc = _Locator(params, w, (field_x, field_y), (rx, ry), progress)
        # Seeds: the events along lines of each field at evenly spaced values of
        # the other (inset from the edges by a hair, where a curve may end).
        seeds = []
        base = (_unit(getattr(params, field_x), rx), _unit(getattr(params, field_y), ry))
        for axis in (0, 1):
            loc.exact[(axis, base[axis])] = float(getattr(params, (field_x, field_y)[axis]))
        for axis in (0, 1):
            helds = list(np.linspace(0.0, 1.0, lines))
            # The base record's own line first: its curves' crossings of it
            # are then vertices, located as the branches along it locate them.
            if 0.0 < base[1 - axis] < 1.0:
                helds.insert(0, base[1 - axis])
            for held in helds:
                for e in loc.events(axis, float(held), 0.0, 1.0, seed_num):
                    if not 1e-6 < e.value < 1.0 - 1e-6:
                        continue  # at the line's end: a curve crossing there is seeded inside
                    p = np.empty(2)
                    p[axis], p[1 - axis] = e.value, held
                    seeds.append((p, axis, e))
        seed_cost, seed_calls = loc.seed_values, loc.calls
        curves: list[Curve] = []
        scaled: list[np.ndarray] = []
        ends: list[tuple[np.ndarray, str, int]] = []
        for p, axis, e in seeds:
            if any(_same(e, c.kind, c.bank) and _polyline_distance(p, s) < ON_CURVE for c, s in zip(curves, scaled)):
                continue
            across = np.zeros(2)
            across[1 - axis] = 1.0  # the seed's line is along `axis`: step off it
            fwd, fwd_axes, fwd_end, kinds, fwd_errors = _trace(loc, p, across, e.kind, e.bank,
                                                               deviation)
            kinds = kinds + [e.kind]
            if fwd_end == "closed":
                pts, axes_, end_pair = fwd, ["xy"[axis]] + fwd_axes, ("closed", "closed")
                errors = [e.error] + fwd_errors
            else:
                back, back_axes, back_end, back_kinds, back_errors = _trace(
                    loc, p, -across, e.kind, e.bank, deviation)
                kinds += back_kinds
                errors = back_errors[::-1] + [e.error] + fwd_errors
                pts = back[::-1] + fwd[1:]
                axes_ = back_axes[::-1] + ["xy"[axis]] + fwd_axes
                end_pair = (back_end, fwd_end)
            pts_arr = np.array(pts)
            if len(pts_arr) < 2:
                continue  # not continued in either direction: no curve
            if "edge" not in end_pair and np.hypot(*np.ptp(pts_arr, axis=0)) < SAME_POINT:
                continue  # a piece beside a codimension-two point, between its curves
            k = len(curves)
            for end, q in zip(end_pair, (pts_arr[0], pts_arr[-1])):
                if end not in ("edge", "closed"):
                    ends.append((q, end, k))
            values = np.column_stack([_value_arr(pts_arr[:, 0], rx), _value_arr(pts_arr[:, 1], ry)])
            for i, axis_located in enumerate(axes_):
                held_axis = 1 if axis_located == "x" else 0
                values[i, held_axis] = loc.held_value(held_axis, float(pts_arr[i, held_axis]))
            # A switch curve seen mostly from both sides is a jump.
            kind = max(dict.fromkeys(kinds), key=kinds.count)
            curves.append(Curve(kind, e.bank, values, tuple(axes_), end_pair,
                                np.array(errors, float)))
            scaled.append(pts_arr)
        # A curve every point of which lies on longer curves of its kind is
        # one of them traced again (from a seed a step from a cusp, both of
        # its directions went down the same fold): dropped, with its ends.
        order = sorted(range(len(curves)), key=lambda k: len(curves[k].points))
        dropped: set[int] = set()
        for k in order:
            others = [j for j in range(len(curves)) if j != k and j not in dropped
                      and len(curves[j].points) >= len(curves[k].points)
                      and _same(_Event(0, 0, curves[k].kind, curves[k].bank, 0, 0),
                                curves[j].kind, curves[j].bank)]
            if others and all(min(_polyline_distance(q, scaled[j]) for j in others)
                              < 2 * ON_CURVE for q in scaled[k]):
                dropped.add(k)
        keep = [k for k in range(len(curves)) if k not in dropped]
        renumber = {k: n for n, k in enumerate(keep)}
        curves = [curves[k] for k in keep]
        scaled = [scaled[k] for k in keep]
        ends = [(q, end, renumber[k]) for q, end, k in ends if k in renumber]
        # Codimension-two points: the curves' inner ends, near ones merged.
        points: list[Point] = []
        merged: list[tuple[np.ndarray, str, list[int]]] = []
        links: list[tuple[np.ndarray, np.ndarray]] = []
        for q, kind, k in ends:
            for n, m in enumerate(merged):
                # Ends that saw nothing beside them join farther: near where
                # a switch meets a corner neither is located to its meeting.
                reach = JOIN if "end" in (m[1], kind) else SAME_POINT
                if np.hypot(*(m[0] - q)) < reach:
                    links.append((m[0].copy(), q.copy()))
                    ks = m[2] + [k]
                    if m[1] == "end" or kind == "end":
                        # Two curves ending beside each other without seeing
                        # the other: they meet between their ends.
                        met = {curves[j].kind for j in ks}
                        if len(met) > 1:
                            kind = _meeting(met)
                        elif met == {"fold"}:
                            kind = "cusp"  # two folds end at one point
                        else:
                            kind = kind if kind != "end" else m[1]
                        q = 0.5 * (m[0] + q)
                    else:
                        kind = m[1]
                        q = 0.5 * (m[0] + q)
                    merged[n] = (q, kind, ks)
                    break
            else:
                merged.append((q, kind, [k]))
        for q, kind, ks in merged:
            points.append(Point(kind, _value(q[0], rx), _value(q[1], ry),
                                tuple(sorted(set(ks)))))
        # Regions: the raster's connected parts without the curves, each
        # certified at its cell farthest from every curve.
        from scipy import ndimage
        # The gaps between ends joined at a point close the regions there
        # (drawn only under the point's marker, not as curves).
        gaps = [Curve("join", None, np.column_stack([_value_arr(np.array([a[0], b[0]]), rx),
                                                     _value_arr(np.array([a[1], b[1]]), ry)]),
                      ("x", "x"), ("end", "end"), np.zeros(2)) for a, b in links]
        on_curve = _rasterise(curves + gaps, rx, ry, raster)
        parts, count = ndimage.label(~on_curve)
        depth = ndimage.distance_transform_edt(np.pad(~on_curve, 1))[1:-1, 1:-1]
        regions: list[Region] = []
        region_map = np.full((raster, raster), -1, int)
        sets_certified = 0
        for k in range(1, count + 1):
            cells = parts == k
            n_cells = int(cells.sum())
            flat = np.argmax(np.where(cells, depth, -1.0))
            i, j = divmod(int(flat), raster)
            x, y = _value((j + 0.5) / raster, rx), _value((i + 0.5) / raster, ry)
            eq = search.equilibria(params.replace(**{field_x: x, field_y: y}), w)
            sets_certified += 1
            region_map[cells] = len(regions)
            regions.append(Region(set_label(eq), x, y, eq, n_cells))
        info = dict(run, seed_lines=2 * lines, seed_num=seed_num, deviation=deviation,
                    raster=raster, branch_calls=loc.calls, seed_values=loc.seed_values,
                    seed_line_values=seed_cost, seed_calls=seed_calls, regions_certified=sets_certified,
                    failed_calls=loc.failures, seconds=time.perf_counter() - t0)
        return Regimes(params, field_x, rx, field_y, ry, tuple(curves), tuple(points),
                       tuple(regions), region_map, info)


def _value_arr(u: np.ndarray, r) -> np.ndarray:
    return r[0] + u * (r[1] - r[0])


__all__ = ["CURVE_KINDS", "Curve", "Point", "Region", "Regimes", "regimes", "set_label",
           "short_description"]
