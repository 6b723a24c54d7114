"""Certified equilibria along one parameter, followed as branches.

The library (`tbsm_equilibrium_branches`) seeds a branch at every
certified equilibrium of the sets at the sample values, follows each by
pseudo-arclength continuation of the first-order conditions through folds
(the unstable part too), certifies every point by both banks' global best
responses, and locates every event on the way: folds (a pair appears or
vanishes) as regular roots of the minimally augmented system, corners (a
bank's slope crosses 0 at an end of the range), switches (another maximum
of a bank ties with the branch's), breaks (the objectives jump in the
field) and changes of stability.  Events at one value, within each other's
brackets, are one boundary: one real change of the set.

One policy for a value the library cannot evaluate serves every caller
(`tbsm equilibria --along`, the explorer's panel): by default the failure
is raised; with ``failures="record"`` it is kept as a `Failure`, the
branches are followed over each run of values between failures and none
is followed across one.
"""
from __future__ import annotations

import math
from ctypes import byref, c_int
from typing import Any, Callable, Sequence

import numpy as np

from .._lib import (GSL_EBADLEN, PROGRESS_T, TBSM_ECANCELLED, CBranchEvent, CBranchPoint,
                    TbsmCancelled, TbsmError, load)
from .. import printing
from ..params import FIELD_NAMES, Params
from ..work import c_record
from . import search
from .codec import FLAGS
from .results import (P_MIN, Boundary, Branch, Equilibria, EquilibriaAlong, Equilibrium,
                      Failure)

# The library's kinds of event and changes (tbsm_branch_event).
KINDS = {1: "fold", 2: "corner", 3: "switch", 4: "stability", 5: "break", 6: "failed"}
FAILED = 6
CHANGES = {0: "fails", 1: "appears", 2: "vanishes", 3: "enters corner", 4: "leaves corner", 5: "jumps",
           6: "stability"}
# The library stops its event searches at this relative resolution in the
# parameter; a boundary's bracket is never narrower.
BOUNDARY_RTOL = 1e-10
# Two certified sets have the same structure when their equilibria pair up
# with the same corners and flags and no pair is further apart than this in
# p (the sweeps' figures link their sets with it).
JUMP = 0.05
FAILURE_POLICIES = ("raise", "record")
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


def digits(value: float, lower: float, upper: float) -> str:
    """`value` to the digits its bracket [lower, upper] supports
    (`tbsm.printing.located`)."""
    return printing.located(value, lower, upper)


def boundary_text(b: Boundary) -> str:
    """``2.620148 [2.6201480, 2.6201486] (vanishes: fold)``: the value to the
    digits its bracket supports, the bracket one digit further
    (`tbsm.printing.located_text`), the change and its events."""
    kind = f": {b.kind}" if b.kind else ""
    return f"{printing.located_text(b.value, b.lower, b.upper)} ({b.change}{kind})"


def _follow(params: Params, field: str, start: float, stop: float, num: int, w,
            progress: Callable[[], bool] | None, capacity: int = 4096,
            event_capacity: int = 256):
    """The library's branches over [start, stop] with num seed values:
    (points, events, stopped, error), the buffers (of `capacity` points and
    `event_capacity` events first) grown when too small;
    stopped when `progress` asked to stop, error the TbsmError of a failed
    evaluation (the library still followed everything else: the points and
    events are what it found)."""
    lib = load()
    cparams = c_record(params)
    failure: list[BaseException] = []

    def ask(done, total, ctx):
        if progress is None:
            return 0
        try:
            return 1 if progress() else 0
        except BaseException as err:  # stopped; raised again below
            failure.append(err)
            return 1
    # No callback at all without a progress function: the library then
    # does not call back into Python every 16 points.
    callback = PROGRESS_T(ask) if progress is not None else PROGRESS_T()
    while True:
        points = (CBranchPoint * capacity)()
        events = (CBranchEvent * event_capacity)()
        n, ne = c_int(), c_int()
        stopped = False
        error = None
        with w.use() as ptr:
            try:
                lib.call("tbsm_equilibrium_branches", FIELD_NAMES.index(field), start, stop,
                         num, byref(cparams), ptr, points, capacity, byref(n), events,
                         event_capacity, byref(ne), callback, None)
            except TbsmCancelled:
                stopped = True
            except TbsmError as err:
                if err.status == GSL_EBADLEN:
                    capacity = max(capacity, n.value)
                    event_capacity = max(event_capacity, ne.value)
                    continue
                if n.value > capacity or ne.value > event_capacity:
                    raise  # a failure and a short buffer: nothing complete to keep
                error = err
        if failure:
            raise failure[0]
        return (points[:min(n.value, capacity)], events[:min(ne.value, event_capacity)],
                stopped, error)


def _equilibrium(p, p_min: float = P_MIN) -> Equilibrium:
    return Equilibrium(p.pa, p.pb, p.omega_a, p.omega_b, p.regret_a, p.regret_b, p.slope_a,
                       p.slope_b, None if p.stable < 0 else bool(p.stable),
                       tuple(name for bit, name in FLAGS.items() if p.flags & bit), p_min=p_min)


def _branches(points) -> list[list]:
    """The library's points, one list per branch, in order along it."""
    out: dict[int, list] = {}
    for p in points:
        out.setdefault(p.branch, []).append(p)
    return [out[k] for k in sorted(out)]


def _set_at(branches: Sequence[Sequence], value: float, tolerance: float,
            side: int = 0, p_min: float = P_MIN) -> Equilibria:
    """The branches' equilibria at `value`: each crossing of the value by
    two neighbouring points of a branch, linearly between them (the nearer
    point's objectives, certificate, stability and flags; with `side` -1
    or +1, those of the point below or above the value: beside an event
    its own point is on neither side)."""
    found = []
    for br in branches:
        for p, q in zip(br, br[1:] or br):
            lo, hi = min(p.value, q.value), max(p.value, q.value)
            if not lo <= value <= hi:
                continue
            u = 0.0 if hi == lo else (value - p.value) / (q.value - p.value)
            near = p if u <= 0.5 else q
            if side and hi > lo:
                near = p if (p.value - q.value) * side > 0 else q
            e = _equilibrium(near)
            found.append(Equilibrium(p.pa + u * (q.pa - p.pa), p.pb + u * (q.pb - p.pb),
                                     e.omega_a, e.omega_b, e.regret_a, e.regret_b, e.slope_a,
                                     e.slope_b, e.stable, e.flags, p_min=p_min))
            if len(br) == 1:
                break
    found.sort(key=lambda e: (e.pa, e.pb))
    unique = [e for k, e in enumerate(found)
              if k == 0 or max(abs(e.pa - found[k - 1].pa), abs(e.pb - found[k - 1].pb)) > 1e-6]
    return Equilibria(tuple(unique), tolerance)


def _set_beside(branches: Sequence[Sequence], value: float, side: int, reach: float,
                tolerance: float, p_min: float = P_MIN) -> Equilibria:
    """The branches' equilibria at `value` (`_set_at`), and those of branches
    that end within `reach` of it on `side` (-1 below, +1 above) without
    crossing it: where the objectives jump, a branch can be followed only
    to a little before the jump, and it is the equilibrium there."""
    crossing = list(_set_at(branches, value, tolerance, side, p_min))
    for br in branches:
        values = [p.value for p in br]
        if min(values) <= value <= max(values):
            continue
        for end in (br[0], br[-1]) if len(br) > 1 else (br[0],):
            if 0.0 <= side * (end.value - value) <= reach:  # both ends of a folded one
                crossing.append(_equilibrium(end, p_min))
    crossing.sort(key=lambda e: (e.pa, e.pb))
    return Equilibria(tuple(crossing), tolerance)


def group_events(events) -> list[list]:
    """Events within each other's brackets, in increasing value, as groups:
    each group is one real change of the set (several branches end and
    start at one break, a switch is seen from both of its sides).  A failed
    evaluation can leave events the library did not fill (kind 0) past what
    it located: they are no change."""
    groups: list[list] = []
    for e in sorted((e for e in events if e.kind in KINDS), key=lambda e: e.value):
        slack = 1e-9 * max(1.0, abs(e.value))
        if groups and e.lower <= max(g.upper for g in groups[-1]) + slack:
            groups[-1].append(e)
        else:
            groups.append([e])
    return groups


def _boundaries(events, branches, tolerance: float, reach: float,
                p_min: float = P_MIN) -> list[Boundary]:
    """One boundary per group of events (group_events); sets on the range
    [p_min, 1]."""
    out = []
    for g in group_events(events):
        lower = min(e.lower for e in g)
        upper = max(e.upper for e in g)
        value = float(np.median([e.value for e in g]))
        changes = [CHANGES[e.change] for e in g]
        if len(set(changes)) == 1:
            change = changes[0]
        elif "jumps" in changes or {"appears", "vanishes"} <= set(changes):
            change = "jumps"
        else:
            change = ", ".join(dict.fromkeys(changes))
        kind = ", ".join(dict.fromkeys(KINDS[e.kind] for e in g))
        records = tuple({"value": e.value, "lower": e.lower, "upper": e.upper,
                         "kind": KINDS[e.kind], "change": CHANGES[e.change],
                         "bank": None if e.bank < 0 else "AB"[e.bank], "pa": e.pa, "pb": e.pb,
                         "pa_to": e.pa_to, "pb_to": e.pb_to} for e in g)
        out.append(Boundary(value, lower, upper, change,
                            _set_beside(branches, lower, -1, reach, tolerance, p_min),
                            _set_beside(branches, upper, 1, reach, tolerance, p_min), kind,
                            records))
    return out


def equilibria_along(params: Params, field: str, start: float, stop: float, num: int = 31,
                     work=None, progress: Callable[[int, int], Any] | None = None,
                     failures: str = "raise", *, planner: bool = False, weights=None,
                     derivatives: bool = False) -> EquilibriaAlong:
    """Certified equilibria along one parameter, followed as branches, and
    every value where they change.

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
        (default 31).  Their certified sets seed the branches: an
        equilibrium no sample's set holds, on a branch that no sample
        value crosses, is not followed.
    work : Work, optional
        Engine and tolerances (default: the research setting).
    progress : callable, optional
        ``progress(done, total)`` after each certified set at a sample
        value (``done`` up to ``total``), then with ``done == total`` while
        the branches are followed.  A true return stops the search:
        `TbsmCancelled` is raised with what was computed as its
        ``partial`` (an EquilibriaAlong: the sets so far, the branches and
        boundaries found so far).
    failures : {"raise", "record"}, optional
        What a value the library cannot evaluate does: ``"raise"`` (the
        default) raises its TbsmError; ``"record"`` keeps it in the
        result's ``failures`` (its set is None); the branches are then
        followed over each run of sample values between failures and
        none across one.
    planner : bool, optional
        Also the planner's optimum at the sample values and at every
        branch point's value (``result.planner``), each branch point's
        welfare and gap W* - W (`Branch.welfare`, `Branch.welfare_gap`)
        and each sample set's (`Equilibria.planner`): about three
        certified sets' cost per value (`tbsm.certified.welfare_along`).
    weights : None, "sum", "size" or (w_a, w_b)
        The planner's welfare weights (default the sum).
    derivatives : bool, optional
        Also each branch point's comparative statics in `field`
        (`Branch.derivatives`), flagged where the point is an event's:
        about one or two certified sets' cost per point.

    Returns
    -------
    EquilibriaAlong
        The sets at the sample values; the branches (every certified point
        the continuation computed, in order along each branch, through its
        folds); and the boundaries: one per real change of the set, with
        the events that make it (``kind``: fold, corner, switch, break,
        stability) and a bracket [lower, upper] the value is right to
        (include/tbsm.h says how each is found and what limits it).

    Raises
    ------
    ValueError
        An unknown field, ``start >= stop``, a non-finite end, ``num < 2``
        or an unknown failure policy.
    TbsmError
        A bound or an objective failed at some value (status 5, its
        chain), with ``failures="raise"``.
    TbsmCancelled
        `progress` returned a true value (status ``TBSM_ECANCELLED``), with
        ``partial``.

    Examples
    --------
    >>> import tbsm
    >>> a = tbsm.equilibria_along(tbsm.Params.baseline(), "price_slope", 1.8, 2.6, 9)
    >>> [(round(b.value, 6), b.change) for b in a.boundaries]
    [(1.938358, 'jumps'), (2.049965, 'appears'), (2.48499, 'vanishes')]
    """
    start, stop, num = check_range(field, start, stop, num)
    if failures not in FAILURE_POLICIES:
        raise ValueError(f"failures must be one of {', '.join(FAILURE_POLICIES)}, not "
                         f"{failures!r}")
    values = np.linspace(start, stop, num)
    failed: list[Failure] = []
    sets: list[Equilibria | None] = []
    points: list = []
    events: list = []
    marks: dict = {}  # id of a branch point -> (kind, bank) of the event located there
    tolerance = math.nan

    with search._work(work) as w:
        run = search.run_record(w)

        def result(stopped: bool) -> EquilibriaAlong:
            tau = tolerance if math.isfinite(tolerance) else search.tolerance(w)
            branches = _branches(points)
            out = [Branch(np.array([p.value for p in br]), np.array([p.pa for p in br]),
                          np.array([p.pb for p in br]), np.array([p.omega_a for p in br]),
                          np.array([p.omega_b for p in br]),
                          np.array([None if p.stable < 0 else bool(p.stable) for p in br],
                                   dtype=object)) for br in branches]
            info = dict(run, sets_computed=len(sets), branch_points=len(points),
                        events=len(events), boundary_rtol=BOUNDARY_RTOL)
            if stopped:
                info["stopped"] = True
            padded = tuple(sets) + (None,) * (num - len(sets))
            return EquilibriaAlong(field, values, padded, tuple(out),
                                   tuple(_boundaries(events, branches, tau,
                                                     1e-3 * (stop - start), w.p_min)), info,
                                   tuple(failed))

        def stop_here():
            err = TbsmCancelled(TBSM_ECANCELLED)
            err.partial = result(True)
            return err

        for k, v in enumerate(values):
            try:
                found = search.equilibria(params.replace(**{field: float(v)}), w)
                tolerance = found.tolerance
            except TbsmError as err:
                if failures == "raise":
                    raise
                record = err.record()
                failed.append(Failure(float(v), record["status"], record["function"],
                                      tuple(record["chain"])))
                found = None
            sets.append(found)
            if progress is not None and progress(k + 1, num):
                raise stop_here()

        # At a sample value a branch's point is its certified set's
        # equilibrium, bit for bit (the branch located it to about 1e-9).
        def snapped(p):
            k = int(np.clip(np.rint((p.value - start) / (stop - start) * (num - 1)), 0, num - 1))
            s = sets[k]
            if p.value != values[k] or s is None:
                return
            near = [e for e in s if abs(e.pa - p.pa) < 1e-6 and abs(e.pb - p.pb) < 1e-6]
            if len(near) == 1:
                e = near[0]
                p.pa, p.pb, p.omega_a, p.omega_b = e.pa, e.pb, e.omega_a, e.omega_b
                p.regret_a, p.regret_b, p.slope_a, p.slope_b = (e.regret_a, e.regret_b,
                                                                e.slope_a, e.slope_b)
                p.stable = -1 if e.stable is None else int(e.stable)
                p.flags = sum(bit for bit, name in FLAGS.items() if name in e.flags)

        # Runs of sample values between failures, each followed on its own.
        runs, first = [], None
        for k, s in enumerate(sets + [None]):
            if s is not None and first is None:
                first = k
            if s is None and first is not None:
                runs.append((first, k - 1))
                first = None
        ask = None if progress is None else (lambda: progress(num, num))
        for a, b in runs:
            if b == a:  # one value alone: its set, as points of their own branches
                continue
            got, found_events, stopped, error = _follow(params, field, float(values[a]),
                                                        float(values[b]), b - a + 1, w, ask)
            for p in got:  # a point's event indexes this run's events
                if 0 <= p.event < len(found_events):
                    e = found_events[p.event]
                    marks[id(p)] = (e.kind, e.bank)
            if error is not None:
                if failures == "raise":
                    raise error
                record = error.record()
                for e in found_events:
                    if e.kind == FAILED:
                        failed.append(Failure(float(e.value), record["status"],
                                              record["function"], tuple(record["chain"])))
                found_events = [e for e in found_events if e.kind != FAILED]
            offset = 1 + max([p.branch for p in points], default=-1)
            for p in got:
                p.branch += offset
                # A point at a sample value carries that value exactly (the
                # library's start + t (stop - start) may differ in its last
                # bit from numpy's).
                k = int(np.clip(np.rint((p.value - start) / (stop - start) * (num - 1)), 0,
                                num - 1))
                if abs(p.value - values[k]) <= 4e-16 * max(abs(start), abs(stop)):
                    p.value = float(values[k])
                    snapped(p)
            points += got
            events += found_events
            if stopped:
                raise stop_here()
        failed.sort(key=lambda f: f.value)
        found = result(False)
        if planner or derivatives:
            def check():
                if progress is not None and progress(num, num):
                    raise stop_here()
            found = _with_welfare(found, _branches(points), marks, params, w, planner, weights,
                                  derivatives, failures == "raise", check)
        return found


def _with_welfare(found: EquilibriaAlong, raw, marks, params: Params, w, planner: bool, weights,
                  derivatives: bool, raise_failures: bool, check) -> EquilibriaAlong:
    """`found` with the planner along the field and each branch point's
    welfare gap, and with each branch point's derivatives in the field
    (`tbsm.certified.welfare_along`); `raw` the library's points of each
    branch, in the order of ``found.branches``."""
    import dataclasses
    from . import welfare_along as wa
    branches = list(found.branches)
    extra: dict = {}
    if derivatives:
        breaks = [e["value"] for b in found.boundaries for e in b.events if e["kind"] == "break"]
        for k, br in enumerate(raw):
            d = wa.branch_derivatives(br, marks, found.field, params, w, check, breaks)
            branches[k] = dataclasses.replace(branches[k], derivatives=d)
    if planner:
        values = np.concatenate([found.values, *(b.values for b in branches)])
        optimum, by_value = wa.planner_along(params, found.field, values, weights, w,
                                             raise_failures, check)
        branches = [wa.with_welfare(b, optimum) for b in branches]
        extra = dict(planner=optimum,
                     sets=wa.with_planner_sets(zip(found.sets, found.values), by_value))
    return dataclasses.replace(found, branches=tuple(branches), **extra)


def sets_at(params: Params, field: str, values: Sequence[float], work=None,
            stop: Callable[[], Any] | None = None) -> EquilibriaAlong:
    """The certified sets at `values` alone, linked into branches, with no
    boundary sought and failures recorded: what a search along the field
    that was stopped had reached (`equilibria_along` raises TbsmCancelled with
    what it computed as ``partial`` when its progress callback stops it).  ``stop()``, asked before each value, ends
    it early: the result then holds the values computed before."""
    reached, sets, failed = [], [], []
    with search._work(work) as w:
        for v in values:
            if stop is not None and stop():
                break
            try:
                found = search.equilibria(params.replace(**{field: float(v)}), w)
            except TbsmError as err:
                record = err.record()
                failed.append(Failure(float(v), record["status"], record["function"],
                                      tuple(record["chain"])))
                found = None
            reached.append(float(v))
            sets.append(found)
        run = dict(search.run_record(w), sets_computed=len(reached), branch_points=0, events=0,
                   boundary_rtol=BOUNDARY_RTOL, jump=JUMP)
    return linked_sets(field, reached, sets, failed, run)


def linked_sets(field: str, values: Sequence[float], sets: Sequence, failed: Sequence[Failure],
                run: dict) -> EquilibriaAlong:
    """Certified sets already computed at `values` (None where a value
    failed, as `failed` records) linked into branches, with no boundary
    sought: the panel of a stopped search from its ``partial`` sets."""
    points = [(v, () if s is None else s) for v, s in zip(values, sets)]
    return EquilibriaAlong(field, np.asarray(values, dtype=float), tuple(sets),
                           link_branches(points), (), run, tuple(failed))


def folds_on(along: EquilibriaAlong, branch: Branch) -> int:
    """How many of the located folds the branch turns through: those within
    its values whose point lies on it (within 1e-3 in (p_A, p_B))."""
    return sum(1 for b in along.boundaries for e in b.events if e["kind"] == "fold"
               and branch.values.min() <= e["value"] <= branch.values.max()
               and np.min(np.hypot(branch.pa - e["pa"], branch.pb - e["pb"])) < 1e-3)


__all__ = ["BOUNDARY_RTOL", "CHANGES", "JUMP", "KINDS", "FAILURE_POLICIES", "boundary_text",
           "check_range", "digits", "equilibria_along", "folds_on", "link_branches", "sets_at"]
