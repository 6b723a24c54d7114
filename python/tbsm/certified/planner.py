"""The planner's optimum and the welfare gap of each equilibrium.

Welfare is W = w_a Omega_A + w_b Omega_B (weights 1 and 1 by default,
``weights="size"`` for the banks' sizes).  Each bank alone sets its own
slope to zero; the planner also counts what a bank's p does to the other
bank through the price impact and the bounds.  Wraps
`tbsm_planner_optimum`: a scan of W at 29 values per bank, every scanned
maximum near the top climbed by Newton's method, ties flagged.
"""
from __future__ import annotations

import dataclasses
from ctypes import byref

from .._lib import CPlanner, load
from ..datasets import DatasetResult
from ..params import Params
from ..work import c_record

PLANNER_FLAGS: dict[int, str] = {1: "tie", 2: "unconverged"}


@dataclasses.dataclass(frozen=True)
class Planner(DatasetResult):
    """The planner's optimum of one record.

    Attributes
    ----------
    pa, pb : float
        The optimum: p_min (0.01 by default) or 1 exactly at a corner.
    omega_a, omega_b : float
        Both objectives there.
    welfare : float
        w_a omega_a + w_b omega_b, the largest W found.
    weights : tuple of float
    tie : tuple of float or None
        Another maximum of W within the tolerance of the optimum, if any.
    maxima : int
        Local maxima of W located.
    flags : tuple of str
        "tie", "unconverged".
    tolerance : float
        tau: welfare closer than tau max(1, |W|) is not told apart.
    """
    pa: float
    pb: float
    omega_a: float
    omega_b: float
    welfare: float
    weights: tuple[float, float]
    tie: tuple[float, float] | None
    maxima: int
    flags: tuple[str, ...]
    tolerance: float

    def welfare_of(self, e) -> float:
        """W at an equilibrium (or anything with omega_a, omega_b)."""
        wa, wb = self.weights
        return (wa * e.omega_a if wa else 0.0) + (wb * e.omega_b if wb else 0.0)

    def gap(self, e) -> float:
        """W* - W(e): what the equilibrium leaves on the table, >= 0 up to the tie."""
        return self.welfare - self.welfare_of(e)

    def efficient(self, e) -> bool:
        """Whether e's welfare is the optimum's within the tolerance."""
        return self.gap(e) <= self.tolerance * max(1.0, abs(self.welfare))

    def to_dict(self) -> dict:
        return {"pa": self.pa, "pb": self.pb, "omega_a": self.omega_a, "omega_b": self.omega_b,
                "welfare": self.welfare, "weights": list(self.weights),
                "tie": list(self.tie) if self.tie else None, "maxima": self.maxima,
                "flags": list(self.flags)}

    def to_dataset(self, provenance=None):
        """An xarray Dataset of the optimum: ``pa``, ``pb``, ``omega_a``,
        ``omega_b`` and ``welfare`` as scalars with CF attributes; the
        weights, tie, maxima, flags and tolerance, and ``provenance``
        (a record of `tbsm.provenance`; default: one made now) as
        attributes (JSON where they are not numbers).  `to_netcdf` writes it."""
        import xarray as xr
        from ..datasets import CONVENTIONS, json_attrs, with_provenance
        p_units = {"units": "1"}
        data = {"pa": ((), self.pa, {"long_name": "bank A's p at the planner's optimum",
                                     **p_units}),
                "pb": ((), self.pb, {"long_name": "bank B's p at the planner's optimum",
                                     **p_units}),
                "omega_a": ((), self.omega_a, {"long_name": "bank A's objective there",
                                               "units": "objective units"}),
                "omega_b": ((), self.omega_b, {"long_name": "bank B's objective there",
                                               "units": "objective units"}),
                "welfare": ((), self.welfare, {"long_name": "the optimum W* of w_a Omega_A + "
                                                            "w_b Omega_B",
                                               "units": "objective units"})}
        return xr.Dataset(data, attrs=json_attrs(with_provenance({
            "Conventions": CONVENTIONS, "title": "tbsm planner's optimum",
            "weights": list(self.weights), "tie": list(self.tie) if self.tie else None,
            "maxima": self.maxima, "flags": list(self.flags), "tolerance": self.tolerance},
            provenance)))


def weights_of(weights, params: Params) -> tuple[float, float]:
    """(1, 1) for None or "sum", (size_a, size_b) for "size", else the pair given."""
    if weights is None or weights == "sum":
        return 1.0, 1.0
    if weights == "size":
        return float(params.size_a), float(params.size_b)
    wa, wb = weights
    return float(wa), float(wb)


def planner(params: Params, weights=None, work=None) -> Planner:
    """The planner's optimum: the global maximum of W over [p_min, 1]^2 (the work area's p_min).

    Parameters
    ----------
    params : Params
    weights : None, "sum", "size" or (w_a, w_b)
        W = w_a Omega_A + w_b Omega_B; default the sum.
    work : Work, optional
        Default: the research setting.

    Examples
    --------
    >>> import tbsm
    >>> p = tbsm.planner(tbsm.Params.baseline())
    >>> (p.pa, p.pb), round(p.welfare, 4)
    ((1.0, 0.01), -0.0098)
    """
    from .search import _work
    wa, wb = weights_of(weights, params)
    out = CPlanner()
    cparams = c_record(params)
    lib = load()
    with _work(work) as w, w.use() as ptr:
        lib.call("tbsm_planner_optimum", wa, wb, byref(out), byref(cparams), ptr)
        tau = float(lib.tbsm_equilibrium_tolerance(ptr))
    tie = None if out.pa_tie != out.pa_tie else (out.pa_tie, out.pb_tie)
    return Planner(out.pa, out.pb, out.omega_a, out.omega_b, out.welfare, (wa, wb), tie,
                   out.maxima, tuple(n for b, n in PLANNER_FLAGS.items() if out.flags & b), tau)


__all__ = ["PLANNER_FLAGS", "Planner", "planner", "weights_of"]
