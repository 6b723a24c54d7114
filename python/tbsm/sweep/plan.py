"""The plan of a sweep: what the runner, the workers and the store all read.

A checked sweep file (`SweepSpec`) resolves once into a `Plan`: the design,
its chunks (one chunk of points is one task and one block of every stored
variable), the work area settings in the form ``Work(**plan.work)`` takes
(with what a work area made with them holds, for the record), and the
stored variables with their attributes.  Nothing else decides any of these.

Chunks follow the design's axes: the trailing dimensions are taken whole
while they fit in a task, the next one is cut into equal parts (never a
near-empty remainder), the leading ones one index at a time.  A task is
about TASK_SECONDS of one core by the cost model below.
"""
from __future__ import annotations

import dataclasses
import math

import numpy as np

from ..certified import FLAGS
from .sweepfile import SweepSpec

# --------------------------------------------------------------------------
# The cost model
# --------------------------------------------------------------------------
# A point costs a fixed part (a fresh work area, the bounds, the grid's best
# responses, the certified equilibria, packing and writing its share of the
# chunk) and a part per grid cell, which depends on the engine and the
# search.  Both are a fit of a task's CPU time per point against n^2 over
# n = 2, 5, 11, 21 (`bench/sweep_bench.py costs`, one core of the reference
# machine, baseline record, median of five runs): 1.13 ms + 4.5 us a cell
# with the closed form and the fast search, 9.4 ms + 37 us with Brent's,
# 100 ms + 430 us and 169 ms + 865 us with the quadrature (its fixed part
# nearly all the certified equilibria), plus about 0.18 ms of writing.
TASK_SECONDS = 0.25
SECONDS_PER_POINT = {("closed-form", "fast"): 1.3e-3, ("closed-form", "brent"): 9.6e-3,
                     ("quadrature", "fast"): 1.0e-1, ("quadrature", "brent"): 1.7e-1}
SECONDS_PER_CELL = {("closed-form", "fast"): 4.5e-6, ("closed-form", "brent"): 3.7e-5,
                    ("quadrature", "fast"): 4.3e-4, ("quadrature", "brent"): 8.65e-4}
# Small sweeps still spread over the cores of one machine.
MIN_CHUNKS = 4


# The optional variables cost certified sets of the point's record: the
# planner about 3.5, the derivatives about 0.6 an equilibrium (1.2 for the
# two a point has at most in most regimes); a certified set's CPU time on
# the baseline (tbsm.equilibria, tbsm.planner and tbsm.statics timed side
# by side on one core).
SECONDS_PER_SET = {("closed-form", "fast"): 6e-4, ("closed-form", "brent"): 4.6e-3,
                   ("quadrature", "fast"): 5.3e-2, ("quadrature", "brent"): 1.4e-1}
PLANNER_SETS = 3.5
DERIVATIVE_SETS = 1.2


def point_seconds(n: int, work: dict, planner: bool = False, derivatives: bool = False) -> float:
    """Estimated seconds of one core for one point of an n x n grid (with
    the planner's and the derivatives' variables when asked)."""
    key = (work["engine"], work["search"])
    extra = (PLANNER_SETS if planner else 0.0) + (DERIVATIVE_SETS if derivatives else 0.0)
    return SECONDS_PER_POINT[key] + n * n * SECONDS_PER_CELL[key] + extra * SECONDS_PER_SET[key]


# Beyond this many tasks, tasks grow with the design instead: the client
# and the scheduler each spend about 2 ms on a task whatever its size, and
# every chunk is a file per variable.  A design of a million points has at
# most this many chunks (under 50,000 files), in tasks of 500 points.
MAX_TASKS = 2000


def task_points(n: int, work: dict, npoints: int, planner: bool = False,
                derivatives: bool = False) -> int:
    """Points per task: about TASK_SECONDS each, at least MIN_CHUNKS tasks,
    and at most about MAX_TASKS of them."""
    by_cost = max(1, round(TASK_SECONDS / point_seconds(n, work, planner, derivatives)))
    by_count = -(-npoints // MAX_TASKS)
    by_balance = -(-npoints // MIN_CHUNKS)
    return max(1, min(max(by_cost, by_count), by_balance))


def even_part(size: int, most: int) -> int:
    """A part of at most `most` (>= 1) that cuts `size` into parts of equal
    length but for a last one of at least half a part."""
    if size <= most:
        return size
    parts = -(-size // most)
    part = -(-size // parts)
    for candidate in range(part, 0, -1):
        rest = size % candidate
        if rest == 0 or 2 * rest >= candidate:
            return candidate
    return 1  # not reached: 1 divides everything


def chunk_shape(shape: tuple[int, ...], points: int) -> tuple[int, ...]:
    """A chunk of about `points` points (at most that many) aligned with
    the axes: trailing dimensions whole while they fit, the next one cut by
    `even_part`, the leading ones one index at a time."""
    chunk = [1] * len(shape)
    room = max(1, points)
    for d in range(len(shape) - 1, -1, -1):
        chunk[d] = even_part(shape[d], room)
        if chunk[d] < shape[d]:
            break
        room //= shape[d]
        if room < 1:
            break
    return tuple(chunk)


def chunk_grid(shape, chunks) -> tuple[int, ...]:
    """Chunks along each point dimension."""
    return tuple(-(-s // c) for s, c in zip(shape, chunks))


def chunk_slices(index, shape, chunks) -> tuple[slice, ...]:
    """The points of chunk `index` along each point dimension: the one
    formula of the chunk layout, for the plan, the store and its checks."""
    return tuple(slice(i * c, min((i + 1) * c, s)) for i, c, s in zip(index, chunks, shape))


# --------------------------------------------------------------------------
# The stored variables
# --------------------------------------------------------------------------
# A point not computed reads as missing: NaN in the floating-point
# variables, NOT_COMPUTED in `status` and `n_equilibria` (xarray, which
# reads the fill value as CF's _FillValue, shows both as NaN), None in
# `chain`, 0 in `done`.  NOT_COMPUTED is no status the library or the sweep
# gives.
NOT_COMPUTED = int(np.iinfo(np.int32).min)
# A grid computed without a failure whose objectives are all NaN: no
# equilibrium can be read from it, which is not "no equilibrium".
NO_FINITE_OBJECTIVE = 1000
STATUS_FLAGS = ((NOT_COMPUTED, "not_computed"), (0, "ok"), (4, "invalid_argument"),
                (5, "failed"), (NO_FINITE_OBJECTIVE, "no_finite_objective"))
DONE_FLAGS = ((0, "not_computed"), (1, "computed"))
# An equilibrium's stability (tbsm.Equilibrium.stable: True, False, None)
# and flags (the library's bits), as stored in signed bytes (netCDF 3 has
# no unsigned ones); the fill value marks the slots past the point's
# equilibria (and points not computed).
STABLE_FLAGS = ((-1, "undecided"), (0, "unstable"), (1, "stable"))
EQUILIBRIUM_FLAGS = tuple(FLAGS.items())
NOT_AN_EQUILIBRIUM = int(np.iinfo(np.int8).min)


@dataclasses.dataclass(frozen=True)
class Variable:
    """A stored variable: its dimensions after the point dimensions, dtype,
    fill value (what a point not computed holds) and attributes."""
    name: str
    trailing: tuple[str, ...]
    dtype: object
    fill: object
    attrs: dict


def _flags(pairs) -> dict:
    return {"flag_values": [v for v, _ in pairs],
            "flag_meanings": " ".join(m for _, m in pairs)}


def _var(name, trailing, dtype, fill, long_name, units, **extra):
    attrs = {"long_name": long_name, **({"units": units} if units else {}), **extra}
    return Variable(name, trailing, dtype, fill, attrs)


NAN = float("nan")
# In the order of the store's listing.  The per-equilibrium variables
# (trailing dimension `eq`) come from `tbsm.sweep.worker.point_equilibria`,
# one entry per name: a new per-equilibrium field is one line here and one
# there.
VARIABLES: tuple[Variable, ...] = (
    _var("omega_a", ("pa", "pb"), "f8", NAN, "bank A's objective Omega_A(p_A, p_B)",
         "objective units"),
    _var("omega_b", ("pa", "pb"), "f8", NAN, "bank B's objective Omega_B(p_A, p_B)",
         "objective units"),
    _var("ka", ("pa", "pb"), "f8", NAN, "bank A's threshold k_A(p_A, p_B)", "threshold units"),
    _var("kb", ("pa", "pb"), "f8", NAN, "bank B's threshold k_B(p_A, p_B)", "threshold units"),
    _var("bound_a", ("pb",), "f8", NAN, "bank A's threshold bound when bank B plays p_B",
         "threshold units"),
    _var("bound_b", ("pa",), "f8", NAN, "bank B's threshold bound when bank A plays p_A",
         "threshold units"),
    _var("best_response_a", ("pb",), "f8", NAN,
         "bank A's best response p_A to p_B (first maximiser; NaN if none)", "1"),
    _var("best_response_b", ("pa",), "f8", NAN,
         "bank B's best response p_B to p_A (first maximiser; NaN if none)", "1"),
    _var("equilibrium_pa", ("eq",), "f8", NAN,
         "p_A of the certified equilibria of the continuous game, in increasing p_A, "
         "NaN-padded", "1"),
    _var("equilibrium_pb", ("eq",), "f8", NAN,
         "p_B of the certified equilibria, NaN-padded", "1"),
    _var("equilibrium_omega_a", ("eq",), "f8", NAN,
         "bank A's objective at each equilibrium, NaN-padded", "objective units"),
    _var("equilibrium_omega_b", ("eq",), "f8", NAN,
         "bank B's objective at each equilibrium, NaN-padded", "objective units"),
    _var("equilibrium_regret_a", ("eq",), "f8", NAN,
         "bank A's regret at each equilibrium: its global best response's objective less its "
         "own, at most equilibrium_tolerance * max(1, |omega_a|); NaN-padded",
         "objective units"),
    _var("equilibrium_regret_b", ("eq",), "f8", NAN,
         "bank B's regret at each equilibrium, likewise; NaN-padded", "objective units"),
    _var("equilibrium_stable", ("eq",), "i1", NOT_AN_EQUILIBRIUM,
         "stability of each equilibrium under best-response dynamics", "1",
         **_flags(STABLE_FLAGS)),
    _var("equilibrium_flags", ("eq",), "i1", NOT_AN_EQUILIBRIUM,
         "what else is known of each equilibrium, a bit each", "1",
         flag_masks=[bit for bit, _ in EQUILIBRIUM_FLAGS],
         flag_meanings=" ".join(name for _, name in EQUILIBRIUM_FLAGS)),
    _var("n_equilibria", (), "i4", NOT_COMPUTED,
         "number of certified equilibria (exact; may exceed the eq dimension); -1 where the "
         "point failed or no objective is finite", "1"),
    _var("status", (), "i4", NOT_COMPUTED,
         "the point's status: 0, the library's failure status (of the grid or of the "
         "equilibria), or no finite objective", "1", **_flags(STATUS_FLAGS)),
    _var("chain", (), object, None,
         "the library's report chain of a failed point, one report a line; empty on success",
         None),
    _var("regime", (), object, None,
         "the point's regime: the class of its certified set, each equilibrium's (p_A, p_B) "
         "place in increasing p_A (0.01, 1 or interior), as the map colours it; or none, "
         "more than N equilibria, library failed, no finite objective", None),
    _var("done", (), "u1", 0, "1 once every variable of the point is written", "1",
         **_flags(DONE_FLAGS)),
)
DONE = "done"
# The grids, which a store of kind "equilibria" does not keep.
GRIDS = ("omega_a", "omega_b", "ka", "kb", "best_response_a", "best_response_b")


# The planner's optimum (tbsm.planner), with [sweep] planner: one value a
# point, and each equilibrium's gap W* - W and whether it is efficient.
PLANNER_FLAGS = ((1, "tie"), (2, "unconverged"))
EFFICIENT_FLAGS = ((0, "inefficient"), (1, "efficient"))
PLANNER_VARIABLES: tuple[Variable, ...] = (
    _var("planner_pa", (), "f8", NAN, "p_A of the planner's optimum of the welfare W", "1"),
    _var("planner_pb", (), "f8", NAN, "p_B of the planner's optimum of the welfare W", "1"),
    _var("planner_omega_a", (), "f8", NAN, "bank A's objective at the planner's optimum",
         "objective units"),
    _var("planner_omega_b", (), "f8", NAN, "bank B's objective at the planner's optimum",
         "objective units"),
    _var("planner_welfare", (), "f8", NAN,
         "the planner's optimum W* of W = w_a Omega_A + w_b Omega_B (the store's planner_weights)",
         "objective units"),
    _var("planner_flags", (), "i1", NOT_AN_EQUILIBRIUM, "what else is known of the optimum, a "
         "bit each", "1", flag_masks=[b for b, _ in PLANNER_FLAGS],
         flag_meanings=" ".join(n for _, n in PLANNER_FLAGS)),
    _var("equilibrium_welfare_gap", ("eq",), "f8", NAN,
         "W* - W at each equilibrium: what it leaves on the table against the planner; "
         "NaN-padded", "objective units"),
    _var("equilibrium_efficient", ("eq",), "i1", NOT_AN_EQUILIBRIUM,
         "whether each equilibrium's gap is within equilibrium_tolerance * max(1, |W*|)", "1",
         **_flags(EFFICIENT_FLAGS)),
)
# The comparative statics of each equilibrium (tbsm.statics) in the fields
# [sweep] derivatives names: five variables a field, over `eq`.
STATICS_FLAGS = ((1, "fold"), (2, "corner_a"), (4, "corner_b"), (8, "tie"), (16, "undefined"))
DERIVATIVES = (("dpa", "dp_A*/d{f} at each equilibrium", "1"),
               ("dpb", "dp_B*/d{f} at each equilibrium", "1"),
               ("domega_a", "the total derivative of bank A's objective at each equilibrium in "
                            "{f}", "objective units"),
               ("domega_b", "the total derivative of bank B's objective at each equilibrium in "
                            "{f}", "objective units"))


def derivative_name(quantity: str, field: str) -> str:
    """The stored variable of one derivative: "dpa_drho", "domega_b_dprice_slope";
    "derivative_flags_drho" for its flags."""
    return f"{quantity}_d{field}"


def derivative_variables(field: str) -> tuple[Variable, ...]:
    """The five variables of the derivatives in `field`."""
    out = [_var(derivative_name(q, field), ("eq",), "f8", NAN,
                text.format(f=field) + " (NaN where flagged or past the equilibria)", units)
           for q, text, units in DERIVATIVES]
    out.append(_var(derivative_name("derivative_flags", field), ("eq",), "i1",
                    NOT_AN_EQUILIBRIUM, f"why the derivatives in {field} do not exist at each "
                    f"equilibrium, a bit each (0: they do)", "1",
                    flag_masks=[b for b, _ in STATICS_FLAGS],
                    flag_meanings=" ".join(n for _, n in STATICS_FLAGS)))
    return tuple(out)


def stored_variables(kind: str, planner: bool = False,
                     derivatives: tuple[str, ...] = ()) -> tuple[Variable, ...]:
    """The variables a store of `kind` ("full" or "equilibria") keeps, in
    order: with `planner` the planner's, with `derivatives` those of each
    field named, before `done` (written last)."""
    kept = VARIABLES if kind == "full" else tuple(v for v in VARIABLES if v.name not in GRIDS)
    extra = (PLANNER_VARIABLES if planner else ()) + tuple(
        v for f in derivatives for v in derivative_variables(f))
    return tuple(v for v in kept if v.name != DONE) + extra + tuple(
        v for v in kept if v.name == DONE)


# Where a certified equilibrium lies in one bank's p, in a regime's text; the
# low end reads as the range's lower end p_min (0.01 by default).
PLACES = {"low": "0.01", "high": "1", "interior": "interior"}


def place_text(place: str, p_min: float = 0.01) -> str:
    """A place's text: the low end as its p_min ("0.01" by default)."""
    return f"{p_min:g}" if place == "low" else PLACES[place]


def class_text(key, p_min: float = 0.01) -> str:
    """A certified set's class (each equilibrium's places, see
    `tbsm.certified.Equilibrium.corners`) as text: "(0.01, 1), (interior, interior)",
    the low end as the range's p_min."""
    return ", ".join(f"({place_text(a, p_min)}, {place_text(b, p_min)})" for a, b in key)


def regime(count: int, status: int, key, slots: int, p_min: float = 0.01) -> str:
    """The regime class of a computed point, in the map's terms."""
    if status == NO_FINITE_OBJECTIVE:
        return "no finite objective"
    if status != 0:
        return "library failed"
    if count == 0:
        return "none"
    if count > slots:
        return f"more than {slots} equilibria"
    return class_text(key, p_min)


def field_attrs(field: str) -> dict:
    """CF attributes of a parameter field, from its description in
    `tbsm.params.FIELDS`: the role's first phrase as long_name, the scale's
    first phrase as units ("1" where it is dimensionless or a probability)."""
    from ..params import FIELDS
    text = dict(FIELDS)[field]
    role, _, rest = text.partition(" Scale: ")
    scale = rest.split(". Range:")[0]
    name = role
    for stop in (": ", ", ", " ("):
        name = name.split(stop)[0]
    units = ("1" if "dimensionless" in scale or scale.startswith("probability")
             else scale.split(" (")[0].split("; ")[0])
    return {"long_name": name, "units": units, "comment": f"Scale: {scale}"}


# --------------------------------------------------------------------------
# The plan
# --------------------------------------------------------------------------
@dataclasses.dataclass(frozen=True, eq=False)
class Plan:
    """A sweep resolved for running.

    Attributes
    ----------
    spec : SweepSpec
        The design and the grid (n, base record, fields and their values).
    chunks : tuple of int
        The chunk shape over the point dimensions: one chunk is one task.
    work : dict
        The work area settings, as ``Work(**work)`` takes them.
    effective : dict
        What a work area made with `work` holds (limits included).
    equilibrium_tolerance : float
        The certificates' tolerance with these settings
        (`tbsm.certified.tolerance`): every stored regret is at most this
        times max(1, |omega|).
    variables : tuple of Variable
    """
    spec: SweepSpec
    chunks: tuple[int, ...]
    work: dict
    effective: dict
    equilibrium_tolerance: float
    variables: tuple[Variable, ...] = VARIABLES

    @property
    def p_min(self) -> float:
        """The lower end of the game's range the equilibria are found on."""
        return float(self.effective.get("p_min", 0.01))

    @classmethod
    def from_spec(cls, spec: SweepSpec) -> "Plan":
        """Resolves `spec`, checking its work settings against the loaded
        library (raises ValueError, TbsmError or OSError as `Work` does)."""
        from ..certified import tolerance
        from ..work import Work
        work = dict(spec.work)
        with Work(**work) as w:
            effective = w.settings()
            tau = tolerance(w)
        per_task = spec.points_per_chunk or task_points(spec.n, work, spec.npoints,
                                                        spec.planner is not None,
                                                        bool(spec.derivatives))
        return cls(spec, chunk_shape(spec.shape, per_task), work, effective, tau,
                   stored_variables(spec.store, spec.planner is not None, spec.derivatives))

    def seconds_per_point(self) -> float:
        """The cost model's seconds of one core for one point (`point_seconds`)."""
        return point_seconds(self.n, self.work, self.spec.planner is not None,
                             bool(self.spec.derivatives))

    # The design, through the spec
    @property
    def n(self) -> int:
        return self.spec.n

    @property
    def dims(self) -> tuple[str, ...]:
        return self.spec.dims

    @property
    def shape(self) -> tuple[int, ...]:
        return self.spec.shape

    @property
    def npoints(self) -> int:
        return self.spec.npoints

    @property
    def extent(self) -> dict[str, int]:
        """The length of every trailing dimension."""
        return {"pa": self.n, "pb": self.n, "eq": self.spec.max_equilibria}

    def variable_shape(self, v: Variable) -> tuple[int, ...]:
        return self.shape + tuple(self.extent[d] for d in v.trailing)

    def variable_chunks(self, v: Variable) -> tuple[int, ...]:
        return self.chunks + tuple(self.extent[d] for d in v.trailing)

    # Chunks, numbered by their index in the chunk grid
    @property
    def chunk_grid(self) -> tuple[int, ...]:
        return chunk_grid(self.shape, self.chunks)

    @property
    def ntasks(self) -> int:
        return math.prod(self.chunk_grid)

    def chunk_indices(self):
        """Every chunk's index, in C order."""
        return np.ndindex(*self.chunk_grid)

    def chunk_slices(self, index) -> tuple[slice, ...]:
        return chunk_slices(index, self.shape, self.chunks)

    def chunk_size(self, index) -> int:
        return math.prod(s.stop - s.start for s in self.chunk_slices(index))

    def chunk_points(self, index) -> np.ndarray:
        """Flat (C-order) numbers of the chunk's points, in C order."""
        ranges = [np.arange(s.start, s.stop) for s in self.chunk_slices(index)]
        grids = np.meshgrid(*ranges, indexing="ij")
        return np.ravel_multi_index([g.ravel() for g in grids], self.shape)

    def point_values(self, k: int) -> dict[str, float]:
        return self.spec.point_values(k)
