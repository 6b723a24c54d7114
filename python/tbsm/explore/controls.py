"""The explorer's controls: one per field of the record, from the schema.

Each field's domain in `tbsm.schema` (what the formulas need: "-1 < rho <
1", ">= 0", "any real") becomes the control's bounds: the slider spans the
domain where it is bounded and a stretch around the starting value where
it is not; the text box beside it takes any number.  The sizes are the
fields whose scale is a ratio (only their ratio reaches the price impact),
so their sliders are logarithmic: equal steps are equal ratios.

The domains and the conditions between fields are hints, not checks: the
library is called with whatever the page sends, and a field outside what
its formulas need is named next to the report chain of a failure.
"""
from __future__ import annotations

import dataclasses
import math
from typing import Any

from .._lib import ENGINES, SEARCHES
from ..params import FIELD_NAMES, FIELDS, Params
from ..schema import P_MIN_DEFAULT, P_MIN_SMALLEST, SPECS, Domain, violations
from ..work import ANALYSIS, Work

# The fields by role, in the record's order within each group.
GROUPS: tuple[tuple[str, tuple[str, ...]], ...] = (
    ("Systematic factor and correlation", ("rho", "rho2", "x_decay", "x_vol", "x")),
    ("Map coefficients", ("sigma1", "sigma2", "gamma2")),
    ("Price impact and k-dagger", ("price_base", "kdag_base", "price_slope", "kdag_weight")),
    ("Banks", ("cap_a", "cap_b", "size_a", "size_b")),
    ("Objective", ("w_cap", "w_spread", "q_1", "q_2", "w_tail", "tail_cap")),
)

# Limits of one request: a grid of MAX_N x MAX_N cells takes about 0.1 s
# of one core at the research setting and about 13 s at the library's
# defaults.  The panel along a field computes a certified set of equilibria
# at each of its `num` values (1 to 2 ms each at the research setting,
# 0.12 s at the library's defaults) and follows their branches (two best
# responses a point), whatever n is (docs/explore.md names the
# measurements).
MAX_N = 201
DEFAULT_N = 51
MAX_ALONG_NUM = 101
DEFAULT_ALONG_NUM = 21
DEFAULT_ALONG_FIELD = "price_slope"
# A panel's time budget (seconds): past it the panel answers with what it
# computed.  Near a fold the bisections can need thousands of certified
# sets (rho from -0.9 to 0.9 at price_slope 2.1: over 2,000 in a minute).
DEFAULT_ALONG_BUDGET = 20.0
MIN_ALONG_BUDGET, MAX_ALONG_BUDGET = 1.0, 600.0
# The regime diagram of two fields (`tbsm.regimes`): its default fields
# and budget (the baseline's price_slope x rho over the panel's default
# ranges takes about a minute on one core; a diagram stopped by its budget shows nothing
# and says so), and the cells per axis of the regions' raster the page
# shades (the regions' labels come from the full raster).
DEFAULT_REGIMES_FIELDS = ("price_slope", "rho")
DEFAULT_REGIMES_BUDGET = 120.0
REGIMES_RASTER = 120
# A panel along a field whose range is an open interval stops this share of
# the interval short of each end, which the field excludes (rho: -0.9 to 0.9).
ALONG_MARGIN = 0.05
# A value within this relative distance of an end its range excludes is
# named as the likely cause of a failure (rho = 0.99999999).
NEAR_END = 1e-6


@dataclasses.dataclass(frozen=True)
class Bounds(Domain):
    """A field's domain as the controls read it, with its text ("-1 < rho < 1")."""
    text: str = ""


def bounds(name: str) -> Bounds:
    """The domain of `name` (`tbsm.schema.SPECS`), with its text."""
    domain = SPECS[name].domain
    return Bounds(**dataclasses.asdict(domain), text=domain.describe(name))


def is_log(name: str) -> bool:
    """A size: only its ratio to the other matters."""
    return SPECS[name].ratio_scale


def slider(name: str, start: float) -> dict[str, Any]:
    """The slider of `name` around its starting value: ``{"lo", "hi", "log"}``."""
    b = bounds(name)
    if is_log(name):
        centre = start if start > 0 else 1.0
        return {"lo": centre / 100.0, "hi": centre * 100.0, "log": True}
    if b.lo is not None and b.hi is not None:
        return {"lo": b.lo, "hi": b.hi, "log": False}
    centre = start if math.isfinite(start) else 0.0
    if b.lo is not None:  # bounded below only: from the bound to four times the start
        return {"lo": b.lo, "hi": _round(max(b.lo + 1.0, b.lo + 4.0 * (centre - b.lo))),
                "log": False}
    span = max(1.0, 2.0 * abs(centre))
    return {"lo": _round(centre - span), "hi": _round(centre + span), "log": False}


def _round(x: float) -> float:
    """A slider end at six significant digits (1.2 - 4.8 is -3.5999999999999996)."""
    return float(f"{x:.6g}")


def outside(params: Params) -> list[dict[str, str]]:
    """The fields whose values break what their formulas need: the domain
    (where its condition holds) or a condition between fields
    (`tbsm.schema.violations`), each with the requirement broken."""
    return violations(params.as_dict())


def near_ends(params: Params) -> list[tuple[str, float, float]]:
    """The fields inside their open ranges but within `NEAR_END` (of the
    range's length) of an end: ``(name, value, end)``."""
    found = []
    for name in FIELD_NAMES:
        b = bounds(name)
        value = getattr(params, name)
        if b.closed or b.lo is None or b.hi is None or not b.holds(value):
            continue
        for end in (b.lo, b.hi):
            if abs(value - end) <= NEAR_END * (b.hi - b.lo):
                found.append((name, value, end))
    return found


def along_range(name: str, start: float) -> tuple[float, float]:
    """The panel's default range for `name`: its slider's span, stopped
    `ALONG_MARGIN` of the way short of the ends an open range excludes."""
    s, b = slider(name, start), bounds(name)
    if not b.closed and b.lo is not None and b.hi is not None:
        margin = ALONG_MARGIN * (b.hi - b.lo)
        return _round(b.lo + margin), _round(b.hi - margin)
    return s["lo"], s["hi"]


def regime_styles() -> dict[str, Any]:
    """The diagram's curve styles and words by kind, and its point markers,
    as `tbsm.plot.plot_regimes` draws them (colour, dashes in line widths)."""
    from .. import plot
    dashes = {"-": [], "--": [3.7, 1.6], "-.": [6.4, 1.6, 1, 1.6], ":": [1, 1.65]}
    curves = {}
    for kind, style in plot.REGIME_STYLE.items():
        ls = style["ls"]
        dash = dashes.get(ls) if isinstance(ls, str) else list(ls[1])
        curves[kind] = {"color": style["color"], "width": style["lw"],
                        "dash": [d * style["lw"] for d in dash or []],
                        "text": plot.REGIME_CURVE_TEXT.get(kind, kind)}
    return {"curves": curves, "markers": dict(plot.REGIME_POINT_MARKER),
            "other_markers": list(plot.REGIME_OTHER_MARKERS), "shades": list(plot.REGIME_SHADES)}


def page_controls(start: Params, p_min: float = P_MIN_DEFAULT) -> dict[str, Any]:
    """What the page builds its controls from (embedded into it as JSON);
    p_min: the game's range the page starts from."""
    with Work() as w:
        defaults = w.settings()
    fields = {}
    for name, doc in FIELDS:
        value = getattr(start, name)
        along_lo, along_hi = along_range(name, value)
        fields[name] = {"value": value, "doc": doc, "range": bounds(name).text,
                        "along_lo": along_lo, "along_hi": along_hi, **slider(name, value)}
    return {
        "groups": [{"title": title, "fields": list(names)} for title, names in GROUPS],
        "fields": fields,
        "settings": {"n": DEFAULT_N, "engine": ANALYSIS["engine"],
                     "search": ANALYSIS["search"], "tol": ANALYSIS["epsabs"],
                     "p_min": p_min},
        "engines": list(ENGINES), "searches": list(SEARCHES),
        "library_defaults": {"engine": defaults["engine"], "search": defaults["search"],
                             "tol": defaults["epsabs"]},
        "limits": {"max_n": MAX_N, "max_along_num": MAX_ALONG_NUM,
                   "p_min": [P_MIN_SMALLEST, P_MIN_DEFAULT],
                   "budget": [MIN_ALONG_BUDGET, MAX_ALONG_BUDGET]},
        "along": {"field": DEFAULT_ALONG_FIELD, "num": DEFAULT_ALONG_NUM,
                  "start": fields[DEFAULT_ALONG_FIELD]["along_lo"],
                  "stop": fields[DEFAULT_ALONG_FIELD]["along_hi"],
                  "budget": DEFAULT_ALONG_BUDGET},
        "regimes": {"field_x": DEFAULT_REGIMES_FIELDS[0], "field_y": DEFAULT_REGIMES_FIELDS[1],
                    "start_x": fields[DEFAULT_REGIMES_FIELDS[0]]["along_lo"],
                    "stop_x": fields[DEFAULT_REGIMES_FIELDS[0]]["along_hi"],
                    "start_y": fields[DEFAULT_REGIMES_FIELDS[1]]["along_lo"],
                    "stop_y": fields[DEFAULT_REGIMES_FIELDS[1]]["along_hi"],
                    "budget": DEFAULT_REGIMES_BUDGET, **regime_styles()},
    }
