"""What the certified searches return: maximisers, equilibria, and the sets,
branches and boundaries along a parameter.

Each result turns itself into JSON (`to_dict`) and, where it is a table,
into an xarray Dataset (`to_dataset`) through `tbsm.certified.codec`, the
one encoding of equilibria as data.
"""
from __future__ import annotations

import dataclasses
from typing import Iterator, Sequence

import numpy as np

from ..datasets import DatasetResult
from . import codec

# Each bank's p lies in [p_min, P_MAX]; a corner equilibrium sits exactly on an
# end.  P_MIN is the default lower end (the work area's p_min, `tbsm.Work`).
P_MIN, P_MAX = 0.01, 1.0
# An interior equilibrium's p is located to about this either side (its
# searches' brackets stop at 1e-10, the slopes' error limits them).
P_ACCURACY = 1e-8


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
    # With `tbsm.equilibria(..., derivatives=True)`: field name ->
    # `tbsm.certified.statics.Derivative`.
    derivatives: dict | None = dataclasses.field(default=None, compare=False)
    # With derivatives: "edge_a", "edge_b" for a bank at p = p_min whose
    # objective still rises below it (`tbsm.certified.statics.edges`).
    edges: tuple[str, ...] = dataclasses.field(default=(), compare=False)
    # The lower end of the range the search ran on (the work area's p_min).
    p_min: float = dataclasses.field(default=P_MIN, compare=False)

    @classmethod
    def _from_c(cls, e, p_min: float = P_MIN) -> "Equilibrium":
        """From the library's record (`tbsm._lib.CEquilibrium`)."""
        return cls(e.pa, e.pb, e.omega_a, e.omega_b, e.regret_a, e.regret_b, e.slope_a,
                   e.slope_b, None if e.stable < 0 else bool(e.stable),
                   codec.decode_flags(e.flags), p_min=p_min)

    def corners(self) -> tuple[str, str]:
        """Each bank's place: "low" (p = p_min), "high" (p = 1) or "interior"."""
        return _place(self.pa, self.p_min), _place(self.pb, self.p_min)

    def to_dict(self) -> dict:
        """Plain floats, ``stable`` as true/false/null and ``flags`` as a
        list; ``derivatives`` by field when computed; ``edges`` with them,
        and wherever an edge was found (a grid's equilibria look for edges
        without the derivatives, and its table shows them)."""
        out = codec.equilibrium_record(self)
        if self.derivatives is not None:
            out["derivatives"] = {name: d.to_dict() for name, d in self.derivatives.items()}
        if self.derivatives is not None or self.edges:
            out["edges"] = list(self.edges)
        return out


def _welfare_of(s, e) -> dict:
    """An equilibrium's welfare, gap and efficiency against its set's planner, if any."""
    pl = getattr(s, "planner", None)
    if pl is None:
        return {}
    return {"welfare": pl.welfare_of(e), "welfare_gap": pl.gap(e), "efficient": pl.efficient(e)}


def _place(p: float, p_min: float = P_MIN) -> str:
    return "low" if p == p_min else "high" if p == P_MAX else "interior"


@dataclasses.dataclass(frozen=True)
class Equilibria(Sequence[Equilibrium], DatasetResult):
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
    # With `tbsm.equilibria(..., planner=True)`: the planner's optimum
    # (`tbsm.certified.planner.Planner`).
    planner: object = dataclasses.field(default=None, compare=False)

    def __len__(self) -> int:
        return len(self.points)

    def __getitem__(self, i):
        return self.points[i]

    def __iter__(self) -> Iterator[Equilibrium]:
        return iter(self.points)

    def to_dict(self) -> dict:
        """``{"tolerance", "run", "equilibria": [...]}``, JSON-ready; with the
        planner, ``planner`` and each equilibrium's ``welfare``,
        ``welfare_gap`` (W* - W) and ``efficient``."""
        out = {"tolerance": self.tolerance, "run": dict(self.run),
               "equilibria": [e.to_dict() for e in self.points]}
        if self.planner is not None:
            out["planner"] = self.planner.to_dict()
            for e, record in zip(self.points, out["equilibria"]):
                record.update(_welfare_of(self, e))
        return out

    def to_dataset(self, provenance=None):
        """An xarray Dataset over the dimension ``equilibrium``: the numbers
        as floats, ``stable`` and ``flags`` as the codes of
        `tbsm.certified.codec`, each with CF ``long_name``, ``units`` and
        codes' meanings; with derivatives, ``dpa``, ``dpb``, ``domega_a``,
        ``domega_b`` and ``derivative_flags`` over (``equilibrium``,
        ``field``); with the planner, ``welfare`` and ``welfare_gap``.
        Attributes: ``tolerance``, and ``run``, ``provenance`` (`provenance`,
        a record of `tbsm.provenance`; default: one made now) and
        ``planner`` as JSON text (``json_attributes`` names them).
        `to_netcdf` writes it."""
        from ..datasets import with_provenance
        return codec.equilibria_dataset(self.points, with_provenance(
            {"tolerance": self.tolerance, "run": dict(self.run)}, provenance,
            work=self.run.get("work")), self.planner)


@dataclasses.dataclass(frozen=True)
class Boundary:
    """A value of the parameter where the certified set changes: one real
    change, made of the located events within each other's brackets.

    Attributes
    ----------
    value : float
        Where the set changes (the median of its events' values).
    lower, upper : float
        The bracket the value is right to: the events' brackets together
        (at a fold and a corner the slopes' error carried to the field, at
        a switch the tie band of the two maxima, at a break the search's
        resolution).
    change : str
        "appears", "vanishes" (an equilibrium, a pair at a fold),
        "jumps" (an equilibrium ends where another starts: a switch seen
        from both sides, or a break), "enters corner", "leaves corner",
        "stability".
    before, after : Equilibria
        The branches' equilibria at lower and at upper.
    kind : str
        What the events are: "fold", "corner", "switch", "break",
        "stability" (several joined by commas).
    events : tuple of dict
        The library's events: value, bracket, kind, change, bank, the
        point and, at a switch or jump, the other one.
    """
    value: float
    lower: float
    upper: float
    change: str
    before: Equilibria
    after: Equilibria
    kind: str = ""
    events: tuple = ()

    def to_dict(self) -> dict:
        return codec.boundary_record(self)


@dataclasses.dataclass(frozen=True)
class Branch:
    """One equilibrium followed along the parameter.

    Attributes
    ----------
    values : ndarray
        The parameter's value at each point of the branch, in order along
        it (not monotone through a fold, where the branch turns).
    pa, pb, omega_a, omega_b : ndarray
        The equilibrium at each point.
    stable : ndarray of object
        True, False or None at each value.
    welfare, welfare_gap : ndarray or None
        With ``equilibria_along(..., planner=True)``: W at each point and
        W* - W, W* the planner's optimum at the point's value (NaN where
        the planner could not be computed).
    efficient : ndarray of object or None
        Whether the gap is within the tolerance (None where W* is NaN).
    derivatives : dict or None
        With ``equilibria_along(..., derivatives=True)``: the comparative
        statics in the field followed at each point, ``dpa``, ``dpb``,
        ``domega_a``, ``domega_b`` (arrays, NaN where flagged) and
        ``flags`` (a tuple of str per point: why the derivative does not
        exist there, `tbsm.certified.statics.STATICS_FLAGS`).
    """
    values: np.ndarray
    pa: np.ndarray
    pb: np.ndarray
    omega_a: np.ndarray
    omega_b: np.ndarray
    stable: np.ndarray
    welfare: np.ndarray | None = dataclasses.field(default=None, compare=False)
    welfare_gap: np.ndarray | None = dataclasses.field(default=None, compare=False)
    efficient: np.ndarray | None = dataclasses.field(default=None, compare=False)
    derivatives: dict | None = dataclasses.field(default=None, compare=False)

    def to_dict(self) -> dict:
        return codec.branch_record(self)


@dataclasses.dataclass(frozen=True)
class Failure:
    """A value of the parameter where the certified set could not be computed.

    Attributes
    ----------
    value : float
    status : int
        The library's status (5: a bound or an objective failed).
    function : str
        The export that failed.
    chain : tuple of str
        Its report chain, innermost first, as the library's errhandler prints it.
    """
    value: float
    status: int
    function: str
    chain: tuple[str, ...]

    def to_dict(self) -> dict:
        return {"value": self.value, "status": self.status, "function": self.function,
                "chain": list(self.chain)}


@dataclasses.dataclass(frozen=True)
class EquilibriaAlong(DatasetResult):
    """Certified equilibria along one parameter.

    Attributes
    ----------
    field : str
        The parameter varied; every other field as in the record given.
    values : ndarray
        The sample values, ``numpy.linspace(start, stop, num)``.
    sets : tuple of (Equilibria or None)
        The certified set at each sample value; None where it could not be
        computed (only with ``failures="record"``, see `failures`).
    branches : tuple of Branch
        The equilibria linked across values into branches.
    boundaries : tuple of Boundary
        Every value where the set changes, in increasing order.
    run : dict
        The work area's settings, the library's version, the events'
        resolution, the number of certified sets computed at the values,
        of branch points and of events (``stopped`` when the progress
        callback stopped it).
    failures : tuple of Failure
        The values where the library failed, in increasing order (empty
        unless the search was asked to record failures).
    planner : PlannerAlong or None
        With ``equilibria_along(..., planner=True)``: the planner's optimum
        at the sample values and at every branch point's value
        (`tbsm.certified.welfare_along`).
    """
    field: str
    values: np.ndarray
    sets: tuple[Equilibria | None, ...]
    branches: tuple[Branch, ...]
    boundaries: tuple[Boundary, ...]
    run: dict = dataclasses.field(default_factory=dict, compare=False)
    failures: tuple[Failure, ...] = ()
    planner: object = dataclasses.field(default=None, compare=False)

    def to_dict(self) -> dict:
        """JSON-ready: ``field``, ``values``, ``equilibria`` (one object per
        equilibrium and sample value, with its ``value``), ``branches``,
        ``boundaries``, ``run``, and ``failures`` when there are any."""
        out = {"field": self.field, "values": self.values.tolist(),
               "equilibria": [{"value": float(v), **e.to_dict(), **_welfare_of(s, e)}
                              for v, s in zip(self.values, self.sets) if s is not None
                              for e in s],
               "branches": [b.to_dict() for b in self.branches],
               "boundaries": [b.to_dict() for b in self.boundaries],
               "run": dict(self.run)}
        if self.failures:
            out["failures"] = [f.to_dict() for f in self.failures]
        if self.planner is not None:
            out["planner"] = self.planner.to_dict()
        return out

    def to_dataset(self, provenance=None):
        """An xarray Dataset: the equilibria over (the field, ``equilibrium``),
        padded with NaN (and the codes' fill), ``count`` over the field (-1
        where a value failed), the boundaries over ``boundary`` with their
        brackets, their events over ``event``, the branches' points over
        ``branch_point`` and the failures over ``failure``
        (`tbsm.certified.codec.along_dataset`); ``field``, and ``run`` and
        ``provenance`` (`provenance`, a record of `tbsm.provenance`;
        default: one made now) as JSON text.  `to_netcdf` writes it."""
        from ..datasets import with_provenance
        return codec.along_dataset(self.field, self.values, self.sets, self.boundaries,
                                   with_provenance({"run": dict(self.run)}, provenance,
                                                   work=self.run.get("work")),
                                   self.branches, self.failures)


__all__ = ["Maximiser", "Equilibrium", "Equilibria", "Boundary", "Branch", "Failure",
           "EquilibriaAlong", "P_MIN", "P_MAX", "P_ACCURACY"]
