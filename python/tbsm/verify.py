"""An independent dense check of a certified set (`tbsm equilibria --verify`).

The library's search (a 15 x 15 scan, traced best-response curves, Newton's
method and a reduced game) is checked here by methods that share nothing
with it but the objective, as an audit would:

1. a dense grid game (default 401 x 401, the grid cells of
   `tbsm.compute_Omega_data_parallel`): both banks' best responses on the
   grid, column by column and row by row;
2. every candidate the grid shows: each equilibrium of the grid game, and
   each crossing of the two banks' grid best responses drawn as polylines
   (a steep best response crosses the other between grid cells without a
   grid equilibrium);
3. each candidate confirmed by a reduced-game root search: one bank's p q
   is sampled across a few grid spacings around the candidate, the other
   bank sits at the local maximum of its objective there (a golden-section
   search), and every sign change of the first bank's slope along q (and
   an end of the range the slope points out of) is located by bisection;
4. each point found is certified on dense lines (default 2001 ps per bank,
   the best of them refined by a golden-section search): an equilibrium
   when neither bank gains more than the tolerance tau max(1, |Omega|);
5. every confirmed equilibrium must lie within `COVER` of a certified
   point, and no dense line may beat a certified point by more than the
   tolerance.

What this check itself can miss: two equilibria closer together in the
sampled p than its sampling (8 grid spacings over 32 samples, 6e-4 at
n = 401) whose slope does not change sign between samples, and an
equilibrium whose crossing lies more than 4 grid spacings from every
candidate.  It costs about a second per record at n = 401.
"""
from __future__ import annotations

import dataclasses
import math
from typing import Sequence

import numpy as np

from .certified import P_MAX, P_MIN, Equilibria, tolerance
from .params import Params

# A confirmed equilibrium is covered by a certified point this close in both
# ps (the library locates interior points to about 1e-8, this check its own
# to about 1e-8 as well).
COVER = 1e-5
# The reduced game's samples: REACH grid spacings on either side of a
# candidate, SAMPLES values across.
REACH = 4
SAMPLES = 33
# The slope's central-difference step (rounding 1e-11 over it: 1e-6).
DELTA = 1e-5
INV_GOLDEN = (3.0 - math.sqrt(5.0)) / 2.0


@dataclasses.dataclass(frozen=True)
class Verification:
    """What the dense check found.

    Attributes
    ----------
    n, line : int
        The grid game's size and the dense lines' length.
    candidates : int
        Candidates the grid showed (grid equilibria and crossings).
    confirmed : tuple of (pa, pb)
        Equilibria confirmed by the reduced game and the dense lines.
    uncovered : tuple of (pa, pb)
        Those that no certified point covers: what the search missed.
    beaten : tuple of (pa, pb, gain)
        Certified points that a dense line beats by more than the tolerance.
    """
    n: int
    line: int
    candidates: int
    confirmed: tuple
    uncovered: tuple
    beaten: tuple

    @property
    def ok(self) -> bool:
        return not self.uncovered and not self.beaten

    def to_dict(self) -> dict:
        return {"n": self.n, "line": self.line, "candidates": self.candidates,
                "confirmed": [list(p) for p in self.confirmed],
                "uncovered": [list(p) for p in self.uncovered],
                "beaten": [list(b) for b in self.beaten], "ok": self.ok}


class _Game:
    """Both objectives at a pair of ps, each on its own through the exported
    chain (as a grid cell computes it)."""

    def __init__(self, params: Params, work):
        from .lowlevel import k_fcls_from_ps, two_objectives
        self.params, self.work = params, work
        self._k, self._two = k_fcls_from_ps, two_objectives

    def omega(self, bank: int, pa: float, pb: float) -> float:
        ka, kb = self._k(pa, pb, self.params, self.work)
        value = self._two(ka, kb, self.params, self.work)[2 + bank]
        return -math.inf if math.isnan(value) else value

    def along(self, bank: int, p: float, other: float) -> float:
        """Bank `bank`'s objective at its own p, the other bank at `other`."""
        return self.omega(bank, p, other) if bank == 0 else self.omega(bank, other, p)

    def slope(self, bank: int, p: float, other: float) -> float:
        lo, hi = max(P_MIN, p - DELTA), min(P_MAX, p + DELTA)
        return (self.along(bank, hi, other) - self.along(bank, lo, other)) / (hi - lo)

    def golden_max(self, bank: int, other: float, a: float, b: float,
                   tol: float = 1e-10) -> tuple[float, float]:
        """The largest of bank `bank`'s objective on [a, b] that a golden
        section search reaches (ends included), and its value."""
        f = lambda p: self.along(bank, p, other)  # noqa: E731
        fa, fb = f(a), f(b)
        x1, x2 = a + INV_GOLDEN * (b - a), b - INV_GOLDEN * (b - a)
        f1, f2 = f(x1), f(x2)
        lo, hi = a, b
        while hi - lo > tol:
            if f1 >= f2:
                hi, x2, f2 = x2, x1, f1
                x1 = lo + INV_GOLDEN * (hi - lo)
                f1 = f(x1)
            else:
                lo, x1, f1 = x1, x2, f2
                x2 = hi - INV_GOLDEN * (hi - lo)
                f2 = f(x2)
        best = max(((fa, a), (fb, b), (f1, x1), (f2, x2)))
        return best[1], best[0]

    def global_max(self, bank: int, other: float, n: int) -> float:
        """Bank `bank`'s largest objective against `other`: a dense line, its
        three best points refined within a line spacing."""
        ps = np.linspace(P_MIN, P_MAX, n)
        values = np.array([self.along(bank, p, other) for p in ps])
        d = ps[1] - ps[0]
        best = float(values.max())
        for k in np.argsort(values)[-3:]:
            _, v = self.golden_max(bank, other, max(P_MIN, ps[k] - d), min(P_MAX, ps[k] + d),
                                   tol=1e-9)
            best = max(best, v)
        return best


def _best_response_curves(omega_a: np.ndarray, omega_b: np.ndarray):
    """The grid best responses as index polylines: bank A's global maximiser
    at each column j (pb), bank B's at each row i (pa)."""
    a = np.where(np.isnan(omega_a), -np.inf, omega_a)
    b = np.where(np.isnan(omega_b), -np.inf, omega_b)
    ia = np.argmax(a, axis=0).astype(float)  # A's i at column j
    jb = np.argmax(b, axis=1).astype(float)  # B's j at row i
    return ia, jb


def _crossings(ia: np.ndarray, jb: np.ndarray) -> list[tuple[float, float]]:
    """Crossings, in index space (i, j), of bank A's polyline (ia[j], j) with
    bank B's (i, jb[i])."""
    n = len(ia)
    # A's segments: (ia[j], j) -> (ia[j+1], j+1); B's: (i, jb[i]) -> (i+1, jb[i+1]).
    p1 = np.stack([ia[:-1], np.arange(n - 1)], axis=1)
    p2 = np.stack([ia[1:], np.arange(1, n)], axis=1)
    q1 = np.stack([np.arange(n - 1), jb[:-1]], axis=1)
    q2 = np.stack([np.arange(1, n), jb[1:]], axis=1)
    out = []
    # Only pairs whose boxes overlap: B's segment k spans rows k..k+1, so it
    # can meet A's segments whose i range reaches [k, k+1].
    a_lo, a_hi = np.minimum(p1[:, 0], p2[:, 0]), np.maximum(p1[:, 0], p2[:, 0])
    for k in range(n - 1):
        js = np.nonzero((a_lo <= k + 1) & (a_hi >= k))[0]
        if not len(js):
            continue
        r = p2[js] - p1[js]
        s = q2[k] - q1[k]
        d = q1[k] - p1[js]
        den = r[:, 0] * s[1] - r[:, 1] * s[0]
        with np.errstate(divide="ignore", invalid="ignore"):
            t = (d[:, 0] * s[1] - d[:, 1] * s[0]) / den
            u = (d[:, 0] * r[:, 1] - d[:, 1] * r[:, 0]) / den
        hit = (den != 0) & (t >= -1e-9) & (t <= 1 + 1e-9) & (u >= -1e-9) & (u <= 1 + 1e-9)
        for m in np.nonzero(hit)[0]:
            x = p1[js[m]] + t[m] * r[m]
            out.append((float(x[0]), float(x[1])))
    return out


def _reduced_roots(game: _Game, outer: int, q0: float, inner0: float,
                   spacing: float) -> list[tuple[float, float]]:
    """Equilibrium candidates of the game reduced to bank `outer`'s p q near
    q0: the inner bank at its local maximum (a golden-section search within
    two grid spacings of its last p), the outer bank's slope psi(q) there
    sampled, and every sign change located by bisection; an end of the range
    that psi points out of is a candidate too.  Returns (pa, pb) pairs."""
    inner = 1 - outer
    reach = 2.0 * spacing

    def respond(q, near):
        lo, hi = max(P_MIN, near - reach), min(P_MAX, near + reach)
        return game.golden_max(inner, q, lo, hi, tol=1e-10)[0]

    qs = np.clip(np.linspace(q0 - REACH * spacing, q0 + REACH * spacing, SAMPLES), P_MIN, P_MAX)
    qs = np.unique(qs)
    centre = int(np.argmin(np.abs(qs - q0)))
    inners = np.empty(len(qs))
    # Follow the inner bank's maximum outwards from the candidate.
    inners[centre] = respond(qs[centre], inner0)
    for k in range(centre + 1, len(qs)):
        inners[k] = respond(qs[k], inners[k - 1])
    for k in range(centre - 1, -1, -1):
        inners[k] = respond(qs[k], inners[k + 1])
    psi = np.array([game.slope(outer, q, r) for q, r in zip(qs, inners)])

    def pair(q, r):
        return (r, q) if outer == 1 else (q, r)

    found = []
    for k, q in enumerate(qs):
        if (q == P_MIN and not psi[k] > 0) or (q == P_MAX and not psi[k] < 0):
            found.append(pair(q, inners[k]))
    for k in range(len(qs) - 1):
        if not (psi[k] < 0 < psi[k + 1] or psi[k] > 0 > psi[k + 1]):
            continue
        a, b, sa, r = qs[k], qs[k + 1], psi[k], inners[k]
        while b - a > 1e-11:
            m = 0.5 * (a + b)
            rm = respond(m, r)
            sm = game.slope(outer, m, rm)
            if sm == 0:
                a = b = m
                r = rm
                break
            if (sm < 0) == (sa < 0):
                a, sa, r = m, sm, rm
            else:
                b = m
                r = rm
        q = 0.5 * (a + b)
        found.append(pair(q, respond(q, r)))
    return found


def verify(params: Params, certified: Equilibria, work=None, n: int = 401,
           line: int = 2001, threads: int = 2) -> Verification:
    """Checks a certified set against a dense grid game, dense lines and
    reduced-game roots (see the module's notes).

    Parameters
    ----------
    params : Params
    certified : Equilibria
        What `tbsm.equilibria` gave for params.
    work : Work, optional
        The work area the set was computed on (its settings make the grid);
        default: the research setting.
    n : int
        The grid game's values per bank (default 401).
    line : int
        The dense lines' values (default 2001).
    threads : int
        Threads of the dense grid.
    """
    from .certified.search import _work
    from .grid import compute_Omega_data_parallel
    with _work(work) as w:
        if w.p_min != P_MIN:
            raise ValueError(f"the check covers the grid's range [{P_MIN:g}, 1], not the work "
                             f"area's [{w.p_min:g}, 1]")
        tau = tolerance(w)
        settings = w.settings()
        grid = compute_Omega_data_parallel(n, params, threads=threads, **settings)
        game = _Game(params, w)
        spacing = 0.99 / (n - 1)
        p = np.asarray(grid.p)
        starts = [(float(p[i]), float(p[j])) for i, j in
                  np.argwhere(_grid_equilibria(grid.omega_a, grid.omega_b))]
        ia, jb = _best_response_curves(grid.omega_a, grid.omega_b)
        for i, j in _crossings(ia, jb):
            starts.append((P_MIN + i * spacing, P_MIN + j * spacing))
        # Candidates closer than a grid spacing are one.
        candidates = []
        for s in starts:
            if not any(abs(s[0] - c[0]) < spacing and abs(s[1] - c[1]) < spacing
                       for c in candidates):
                candidates.append(s)
        points = []
        for pa, pb in candidates:
            for outer in (1, 0):
                q0, inner0 = (pb, pa) if outer == 1 else (pa, pb)
                points.extend(_reduced_roots(game, outer, q0, inner0, spacing))
        confirmed = []
        for pa, pb in points:
            if any(abs(pa - c[0]) <= COVER and abs(pb - c[1]) <= COVER for c in confirmed):
                continue
            oa, ob = game.omega(0, pa, pb), game.omega(1, pa, pb)
            gain_a = game.global_max(0, pb, line) - oa
            gain_b = game.global_max(1, pa, line) - ob
            if gain_a <= tau * max(1.0, abs(oa)) and gain_b <= tau * max(1.0, abs(ob)):
                confirmed.append((pa, pb))
        uncovered = tuple(c for c in confirmed
                          if not any(abs(c[0] - e.pa) <= COVER and abs(c[1] - e.pb) <= COVER
                                     for e in certified))
        beaten = []
        for e in certified:
            gain = max(game.global_max(0, e.pb, line) - e.omega_a,
                       game.global_max(1, e.pa, line) - e.omega_b)
            if gain > tau * max(1.0, abs(e.omega_a), abs(e.omega_b)):
                beaten.append((e.pa, e.pb, gain))
    return Verification(n, line, len(candidates), tuple(sorted(confirmed)), uncovered,
                        tuple(beaten))


def _grid_equilibria(omega_a: np.ndarray, omega_b: np.ndarray) -> np.ndarray:
    """Cells on both banks' grid best responses (a boolean array)."""
    with np.errstate(invalid="ignore"):
        a = np.where(np.isnan(omega_a), -np.inf, omega_a)
        b = np.where(np.isnan(omega_b), -np.inf, omega_b)
        return (a >= a.max(axis=0)[np.newaxis, :]) & (b >= b.max(axis=1)[:, np.newaxis])


def format_verification(v: Verification) -> Sequence[str]:
    """Lines for the command's output."""
    lines = [f"independent check ({v.n} x {v.n} grid game, dense lines of {v.line}, "
             f"reduced-game roots): {v.candidates} candidates, {len(v.confirmed)} equilibria "
             f"confirmed, {len(v.uncovered)} not covered by a certified point"]
    for pa, pb in v.uncovered:
        lines.append(f"    MISSED: ({pa:.8f}, {pb:.8f})")
    for pa, pb, gain in v.beaten:
        lines.append(f"    BEATEN: ({pa:.8f}, {pb:.8f}) by {gain:.3g} on a dense line")
    return lines
