"""Comparative statics of certified equilibria: how each equilibrium and
both objectives there move with every field of the record.

Wraps `tbsm_equilibrium_statics`: the implicit function theorem on the
first-order conditions (a free bank's own slope 0, a bank at an end of the
range held there, derivative 0), the partial derivatives by differences
extrapolated twice.  Where the derivative does not exist (a fold, a corner
a bank enters or leaves, a tie or a flat best response) the numbers are NaN
and `flags` says why.
"""
from __future__ import annotations

import dataclasses
from ctypes import byref

from .._lib import CEquilibrium, CStatics, TbsmError, load
from ..params import FIELD_NAMES, Params
from ..work import c_record

# The library's flags of a derivative (tbsm_statics.flags), by bit.
STATICS_FLAGS: dict[int, str] = {1: "fold", 2: "corner_a", 4: "corner_b", 8: "tie",
                                 16: "undefined"}


@dataclasses.dataclass(frozen=True)
class Derivative:
    """The derivatives of one equilibrium in one field.

    Attributes
    ----------
    field : str
    dpa, dpb : float
        dp_A*/dtheta and dp_B*/dtheta: 0 exactly for a bank at an end of
        the range; NaN where flagged.
    domega_a, domega_b : float
        The total derivatives of both objectives at the equilibrium (the
        equilibrium's move included); NaN where flagged.
    step : float
        The field's difference step.
    flags : tuple of str
        Why the derivative does not exist: "fold", "corner_a", "corner_b"
        (the bank enters or leaves its corner here), "tie" (a best response
        ties or is flat: the equilibrium may jump), "undefined" (the
        differences are not finite).  Empty where it exists.
    """
    field: str
    dpa: float
    dpb: float
    domega_a: float
    domega_b: float
    step: float
    flags: tuple[str, ...] = ()

    def to_dict(self) -> dict:
        """The four numbers (NaN where flagged, null in JSON) and the flags."""
        return {"dpa": self.dpa, "dpb": self.dpb, "domega_a": self.domega_a,
                "domega_b": self.domega_b, "flags": list(self.flags)}


def _flags(mask: int) -> tuple[str, ...]:
    return tuple(name for bit, name in STATICS_FLAGS.items() if mask & bit)


def library_statics(pa: float, pb: float, flags: int, params: Params, work=None):
    """tbsm_equilibrium_statics at the equilibrium (pa, pb) with the
    library's flag bits `flags`: the `CStatics` of every field (``field``
    -1 where the call wrote none) and the call's TbsmError, or None."""
    from .search import _work
    e = CEquilibrium(pa=pa, pb=pb, flags=flags)
    out = (CStatics * len(FIELD_NAMES))()
    for d in out:
        d.field = -1
    cparams = c_record(params)
    with _work(work) as w, w.use() as ptr:
        try:
            load().call("tbsm_equilibrium_statics", byref(e), out, len(FIELD_NAMES),
                        byref(cparams), ptr)
        except TbsmError as err:
            return out, err
    return out, None


def statics(equilibrium, params: Params, work=None) -> dict[str, Derivative]:
    """The derivatives of one certified equilibrium in every field.

    Parameters
    ----------
    equilibrium : Equilibrium
        One of `tbsm.equilibria(params)`: its ps and flags are read.
    params : Params
        The record it is an equilibrium of.
    work : Work, optional
        Default: the research setting.

    Returns
    -------
    dict
        Field name -> `Derivative`, in the record's order; a field whose
        moved records the formulas cannot evaluate (price_slope at 0,
        whose bounds need it >= 0) is flagged "undefined".

    Raises
    ------
    TbsmError
        The objectives or bounds fail at the equilibrium itself.
    """
    from .codec import encode_flags
    out, err = library_statics(equilibrium.pa, equilibrium.pb, encode_flags(equilibrium.flags),
                               params, work)
    # A field whose moved records the formulas cannot evaluate (price_slope
    # at 0) comes back flagged "undefined" with every other field written; a
    # failure at the equilibrium writes none.
    if err is not None and (err.status != 5 or any(d.field != k for k, d in enumerate(out))):
        raise err
    return {FIELD_NAMES[d.field]: Derivative(FIELD_NAMES[d.field], d.dpa, d.dpb, d.domega_a,
                                             d.domega_b, d.step, _flags(d.flags))
            for d in out}


# How far below the range's lower end an edge is looked for: a bank at
# p = p_min is at an edge when its objective at p_min - EDGE_STEP beats the
# one at p_min by more than the tie; EDGE_STEP is 1e-4 at the default
# p_min = 0.01 and a hundredth of p_min below it (p stays positive, where
# the formulas hold).
EDGE_STEP = 1e-4


def edge_step(p_min: float) -> float:
    """The step below p_min at which an edge is looked for."""
    return min(EDGE_STEP, 0.01 * p_min)


def edges(equilibrium, params: Params, work=None) -> tuple[str, ...]:
    """"edge_a", "edge_b": a bank at the lower end of the range (p = p_min,
    the work area's) whose objective still rises towards smaller p, so that
    the range, not the model, sets its p there.  The objectives are
    evaluated just below p_min (`edge_step`), where the formulas still hold
    (p is a relative probability in (0, 1])."""
    from ..lowlevel import k_fcls_from_ps, two_objectives
    from .search import _work
    found = []
    with _work(work) as w:
        with w.use() as ptr:
            tau = float(load().tbsm_equilibrium_tolerance(ptr))
        p_min = w.p_min
        for bank, name in ((0, "edge_a"), (1, "edge_b")):
            if (equilibrium.pa, equilibrium.pb)[bank] != p_min:
                continue
            below = [equilibrium.pa, equilibrium.pb]
            below[bank] = p_min - edge_step(p_min)
            ka, kb = k_fcls_from_ps(*below, params, w)
            omega = two_objectives(ka, kb, params, w)[2 + bank]
            at = (equilibrium.omega_a, equilibrium.omega_b)[bank]
            if omega > at + tau * max(1.0, abs(at)):
                found.append(name)
    return tuple(found)


def derivative_table(equilibria, fields=None) -> list[str]:
    """Text lines: each equilibrium's derivatives in `fields` (default every
    field), flagged ones by their flags."""
    lines = []
    for e in equilibria:
        if e.derivatives is None:
            continue
        lines.append(f"    equilibrium ({e.pa:.10g}, {e.pb:.10g})")
        lines.append(f"      {'field':>12} {'dpa':>13} {'dpb':>13} {'domega_a':>13} "
                     f"{'domega_b':>13}")
        for name, d in e.derivatives.items():
            if fields is not None and name not in fields:
                continue
            if d.flags:
                lines.append(f"      {name:>12}  not differentiable: {', '.join(d.flags)}")
            else:
                lines.append(f"      {name:>12} {d.dpa:+13.6g} {d.dpb:+13.6g} "
                             f"{d.domega_a:+13.6g} {d.domega_b:+13.6g}")
    return lines


__all__ = ["Derivative", "EDGE_STEP", "STATICS_FLAGS", "derivative_table", "edge_step", "edges",
           "statics"]
