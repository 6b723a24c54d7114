"""How located values and the changes at a boundary are printed.

A located value (a boundary along a field, an event, a vertex of a regime
diagram's curve) comes with a bracket [lower, upper] that holds the true
value.  It is printed to the last decimal place at which both ends of the
bracket round alike: then every point of the bracket prints the same
string, so the digits shown are the ones the bracket supports and no
more.  A bracket that straddles a rounding edge ([0.149, 0.151]) still
prints its shared digits ("0.15"); a wide one rounds to tens or hundreds.
The bracket itself is printed one decimal further, its lower end rounded
down and its upper end up, so that the printed bracket still holds the
computed one.  A bracket of no width (an exact value) prints the shortest
string that reads back as the same double; a value without a bracket
(NaN or infinite ends) gets six significant digits; NaN prints "nan".

Every printer of such values (`tbsm equilibria --along`, `tbsm regimes`,
the figures' labels, `tbsm.tables`) goes through `located` and
`bracket_text`.

A boundary's before and after (`boundary_changes`) name each equilibrium
that changes and what changes (it appears, vanishes, jumps, enters or
leaves a corner, changes stability), each position printed to as many
digits as it takes to tell before from after.
"""
from __future__ import annotations

import math
from decimal import ROUND_CEILING, ROUND_FLOOR, Decimal
from typing import Sequence

import numpy as np

# Beyond this many decimals a double has no more digits to give (its
# shortest round-trip string is then printed instead).
MAX_DECIMALS = 17
# Equilibria within this (max-norm, in p) on both sides of a boundary are
# one equilibrium that stayed, moved into or out of a corner or changed
# stability: a corner is entered or left continuously, and a jump moves
# further than this.
SAME_EQUILIBRIUM = 1e-3


def _rounded(x: float, d: int) -> str:
    """`x` rounded to `d` decimals (d < 0: to tens, hundreds, ...), without "-0"."""
    if d >= 0:
        text = f"{x:.{d}f}"
    else:
        text = f"{Decimal(x).quantize(Decimal(1).scaleb(-d)):f}"
    if text.startswith("-") and float(text) == 0.0:
        text = text[1:]
    return text


def decimals(lower: float, upper: float) -> int | None:
    """The decimals a value bracketed by [lower, upper] is printed to: the
    most at which both ends round to the same string (negative: tens,
    hundreds); None for a bracket of no width (the value is exact) or one
    that is not finite."""
    if not (math.isfinite(lower) and math.isfinite(upper)):
        return None
    lower, upper = min(lower, upper), max(lower, upper)
    width = upper - lower
    if width == 0.0:
        return None
    # Two ends more than a unit apart never round alike, so the search
    # starts at the unit just above the width.
    d = min(MAX_DECIMALS, int(math.floor(-math.log10(width))) + 1)
    while _rounded(lower, d) != _rounded(upper, d):
        d -= 1
    return d


def _exact(value: float) -> str:
    """The shortest positional string that reads back as `value`."""
    text = np.format_float_positional(value, trim="-")
    return "0" if text in ("-0", "0") else text


def located(value: float, lower: float, upper: float) -> str:
    """`value` to the digits its bracket [lower, upper] supports (see the
    module's note).

    >>> located(1.93835826022, 1.93835825989, 1.93835826056)
    '1.93835826'
    >>> located(0.150003, 0.149, 0.151), located(2.5, 2.5, 2.5), located(float("nan"), 0, 1)
    ('0.15', '2.5', 'nan')
    """
    value, lower, upper = float(value), float(lower), float(upper)
    if math.isnan(value):
        return "nan"
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    if not (math.isfinite(lower) and math.isfinite(upper)):
        return _exact(float(f"{value:.6g}"))
    lower, upper = min(lower, upper, value), max(lower, upper, value)
    d = decimals(lower, upper)
    # A double holds 17 significant digits: decimals past them are noise.
    held = MAX_DECIMALS - 1 - (int(math.floor(math.log10(abs(value)))) if value else 0)
    if d is None or d > held:
        return _exact(value)
    return _rounded(value, d)


def _directed(x: float, d: int, rounding) -> str:
    # From the shortest string that reads back as x: 0.149 rounded down
    # stays 0.149 (the double's exact 0.1489999... would give 0.148).
    q = Decimal(repr(float(x))).quantize(Decimal(1).scaleb(-d), rounding=rounding)
    text = f"{q:f}"
    return text[1:] if text.startswith("-") and q == 0 else text


def bracket_text(value: float, lower: float, upper: float) -> tuple[str, str]:
    """The bracket's ends one decimal beyond `located`'s, the lower rounded
    down and the upper up (exact ends as they are).

    >>> bracket_text(1.93835826022, 1.93835825989, 1.93835826056)
    ('1.938358259', '1.938358261')
    """
    value, lower, upper = float(value), float(lower), float(upper)
    if not (math.isfinite(lower) and math.isfinite(upper)):
        return located(lower, lower, lower), located(upper, upper, upper)
    if math.isfinite(value):
        lower, upper = min(lower, upper, value), max(lower, upper, value)
    d = decimals(lower, upper)
    if d is None:
        return _exact(lower), _exact(upper)
    return (_directed(lower, max(d + 1, 0), ROUND_FLOOR),
            _directed(upper, max(d + 1, 0), ROUND_CEILING))


def located_text(value: float, lower: float, upper: float) -> str:
    """``value [lower, upper]`` as `located` and `bracket_text` print them."""
    lo, hi = bracket_text(value, lower, upper)
    return f"{located(value, lower, upper)} [{lo}, {hi}]"


def curve_vertex(diagram, curve, k: int) -> tuple[str, str]:
    """Vertex k of a regime diagram's curve as (x, y) text: the field located
    with the other held to the digits its bracket supports, the held one to
    as many digits relative to its axis (it is exact, but a vertex is a
    point of the curve only to the located field's bracket)."""
    (x, y), axis, err = curve.points[k], curve.located[k], float(curve.errors[k])
    wx = diagram.range_x[1] - diagram.range_x[0]
    wy = diagram.range_y[1] - diagram.range_y[0]
    if not math.isfinite(err):
        err = 0.0
    ex, ey = (err, err / wx * wy) if axis == "x" else (err / wy * wx, err)
    return located(x, x - ex, x + ex), located(y, y - ey, y + ey)


def diagram_point(diagram, point, resolution: float) -> tuple[str, str]:
    """A codimension-two point as (x, y) text.  It is placed between the ends
    of the curves that meet there, each located to the curves' shortest
    step (`resolution` of each axis): its bracket spans those ends and the
    point, widened by that step."""
    ex = resolution * (diagram.range_x[1] - diagram.range_x[0])
    ey = resolution * (diagram.range_y[1] - diagram.range_y[0])
    xs, ys = [float(point.x)], [float(point.y)]
    for k in point.curves:
        if 0 <= k < len(diagram.curves):
            ends = np.asarray(diagram.curves[k].points)[[0, -1]]
            near = ends[np.argmin(np.hypot((ends[:, 0] - point.x) / (ex or 1.0),
                                           (ends[:, 1] - point.y) / (ey or 1.0)))]
            xs.append(float(near[0]))
            ys.append(float(near[1]))
    return (located(point.x, min(xs) - ex, max(xs) + ex),
            located(point.y, min(ys) - ey, max(ys) + ey))


# --------------------------------------------------------------------------
# Equilibria on both sides of a boundary
# --------------------------------------------------------------------------
STABILITY_WORDS = {True: "stable", False: "unstable", None: "undecided"}


def position(e, digits: int = 6) -> str:
    """``(p_A, p_B)`` to `digits` significant digits, with ", unstable" or
    ", undecided" when it is not stable."""
    mark = "" if e.stable is True else f", {STABILITY_WORDS[e.stable]}"
    return f"({float(e.pa):.{digits}g}, {float(e.pb):.{digits}g}{mark})"


DIGITS = (6, 8, 10, 12, 14, 17)


def _coordinates(e, digits: int) -> str:
    return f"{float(e.pa):.{digits}g}, {float(e.pb):.{digits}g}"


def _telling(pairs) -> int:
    """The fewest significant digits (six at least) that print the
    coordinates of each pair (before, after) apart wherever they differ."""
    need = DIGITS[0]
    for b, a in pairs:
        if (b.pa, b.pb) == (a.pa, a.pb):
            continue
        for digits in DIGITS:
            if _coordinates(b, digits) != _coordinates(a, digits):
                break
        need = max(need, digits)
    return need


def set_texts(before: Sequence, after: Sequence) -> tuple[str, str]:
    """Both sets, each equilibrium as `position`, to the fewest digits (six
    at least) that print an equilibrium that enters or leaves a corner apart
    from its counterpart on the other side (a corner entered from
    1 - 1e-7); "none" for an empty set."""
    pairs, _, _ = _pair(list(before), list(after))
    digits = _telling([(b, a) for b, a in pairs if _corner_words(b) != _corner_words(a)])
    return (" ".join(position(e, digits) for e in before) or "none",
            " ".join(position(e, digits) for e in after) or "none")


def _corner_words(e) -> list[str]:
    from .certified.results import P_MAX, P_MIN
    out, p_min = [], getattr(e, "p_min", P_MIN)
    for bank, p in (("A", e.pa), ("B", e.pb)):
        if p == p_min or p == P_MAX:
            out.append(f"p_{bank} = {_exact(float(p))}")
    return out


def _pair(before: Sequence, after: Sequence) -> tuple[list, list, list]:
    """(pairs, vanished, appeared): equilibria on both sides within
    `SAME_EQUILIBRIUM` of each other paired, nearest first."""
    dist = sorted((max(abs(b.pa - a.pa), abs(b.pb - a.pb)), i, j)
                  for i, b in enumerate(before) for j, a in enumerate(after))
    used_b, used_a, pairs = set(), set(), []
    for d, i, j in dist:
        if d <= SAME_EQUILIBRIUM and i not in used_b and j not in used_a:
            used_b.add(i)
            used_a.add(j)
            pairs.append((before[i], after[j]))
    pairs.sort(key=lambda pa: (pa[0].pa, pa[0].pb))
    return (pairs, [b for i, b in enumerate(before) if i not in used_b],
            [a for j, a in enumerate(after) if j not in used_a])


def boundary_changes(boundary) -> list[str]:
    """What changes at a boundary, one phrase per equilibrium that changes:
    "(1, 1) jumps to (1, 0.01)", "(0.01, 1) appears", "(0.0386, 0.99999984)
    enters the corner p_B = 1: (0.0386, 1)", "(0.3, 0.4) becomes
    unstable"; each position to the digits that tell its before from its
    after.  When the set is the same on both sides (a break of the
    objectives that moves no equilibrium), one phrase says so."""
    before, after = list(boundary.before), list(boundary.after)
    pairs, vanished, appeared = _pair(before, after)
    out = []
    for b, a in pairs:
        digits = _telling([(b, a)])
        tb, ta = position(b, digits), position(a, digits)
        corners_b, corners_a = _corner_words(b), _corner_words(a)
        entered = [c for c in corners_a if c not in corners_b]
        left = [c for c in corners_b if c not in corners_a]
        what = []
        if entered:
            what.append(f"enters the corner {' and '.join(entered)}")
        if left:
            what.append(f"leaves the corner {' and '.join(left)}")
        if b.stable != a.stable:
            what.append(f"becomes {STABILITY_WORDS[a.stable]}")
        if not what and set(b.flags) != set(a.flags):
            what.append(f"changes its flags from {','.join(b.flags) or 'none'} to "
                        f"{','.join(a.flags) or 'none'}")
        if what:
            moved = _coordinates(b, digits) != _coordinates(a, digits)
            out.append(f"{tb} {' and '.join(what)}" + (f": {ta}" if moved else ""))
    if len(vanished) == 1 and len(appeared) == 1 and "jumps" in boundary.change:
        digits = _telling([(vanished[0], appeared[0])])
        tb, ta = position(vanished[0], digits), position(appeared[0], digits)
        out.append(f"{tb} jumps to {ta}")
    else:
        digits = 6
        for e in vanished + appeared:  # enough digits to tell them from each other
            for other in vanished + appeared + before + after:
                if other is not e:
                    while (position(e, digits) == position(other, digits) and digits < 17
                           and (e.pa, e.pb) != (other.pa, other.pb)):
                        digits += 2
        out += [f"{position(e, digits)} vanishes" for e in vanished]
        out += [f"{position(e, digits)} appears" for e in appeared]
    if not out:
        what = boundary.kind or boundary.change
        out.append(f"no equilibrium changes at this {what}: " +
                   (f"{' '.join(position(e) for e in before)} on both sides" if before else
                    "none on either side"))
    return out


__all__ = ["MAX_DECIMALS", "SAME_EQUILIBRIUM", "decimals", "located", "bracket_text",
           "located_text", "curve_vertex", "diagram_point", "position", "set_texts",
           "boundary_changes"]
