"""The one encoding of certified equilibria as data.

Every place that turns equilibria into numbers or text, or reads them
back, goes through this module, as xarray's `conventions.py` is the one
place its variables are encoded: the JSON records (`tbsm equilibria
--json`, metadata.json, the explorer's replies), the arrays of a sweep
store and of a grid's .npz, and the xarray Datasets of `to_dataset`.

One equilibrium has eight numbers (`NUMBERS`), its stability and its
flags:

- ``stable`` is True, False or None (undecided): ``true``/``false``/``null``
  in JSON; as a number the signed byte of `STABLE_CODES` (1 stable,
  0 unstable, -1 undecided), described in CF's ``flag_values`` and
  ``flag_meanings``;
- ``flags`` is a tuple of names: a JSON list of the names; as a number the
  library's bit mask (`FLAGS`), described by ``flag_masks`` and
  ``flag_meanings``.

Arrays hold several equilibria along a trailing dimension, padded past
the last with NaN (the numbers) and `NOT_AN_EQUILIBRIUM` (stability and
flags); the count of each set says how many slots are real, -1 where no
set could be computed.  The branches and the boundaries of a search along
a parameter are encoded here too, so that the records of a sweep and of a
search can join them later.
"""
from __future__ import annotations

import dataclasses
from typing import TYPE_CHECKING, Any, Iterable, Mapping, Sequence

import numpy as np

if TYPE_CHECKING:  # the result classes import this module
    from .results import Equilibrium

# The library's flags of an equilibrium (tbsm_equilibrium.flags), by bit.
FLAGS: dict[int, str] = {1: "tie_a", 2: "tie_b", 4: "flat_a", 8: "flat_b", 16: "unconverged"}
# `Equilibrium.stable` as a signed byte.
STABLE_CODES: tuple[tuple[int, str], ...] = ((-1, "undecided"), (0, "unstable"), (1, "stable"))
# The fill of stability and flags past a set's equilibria (netCDF 3 has no
# unsigned bytes, so both are signed).
NOT_AN_EQUILIBRIUM = int(np.iinfo(np.int8).min)
# The floating-point fields of an equilibrium, in the order of the record.
NUMBERS: tuple[str, ...] = ("pa", "pb", "omega_a", "omega_b", "regret_a", "regret_b",
                            "slope_a", "slope_b")
_BITS = {name: bit for bit, name in FLAGS.items()}


# --------------------------------------------------------------------------
# One equilibrium's stability and flags
# --------------------------------------------------------------------------
def encode_stable(stable: bool | None) -> int:
    """True, False, None -> 1, 0, -1."""
    return -1 if stable is None else int(bool(stable))


def decode_stable(code) -> bool | None:
    """1, 0, -1 -> True, False, None; ValueError for anything else."""
    code = int(code)
    if code not in (-1, 0, 1):
        raise ValueError(f"a stability code is -1, 0 or 1, not {code}")
    return None if code == -1 else bool(code)


def encode_flags(flags: Iterable[str]) -> int:
    """Flag names -> the library's bit mask; ValueError for an unknown name.

    >>> encode_flags(("tie_a", "flat_b")), decode_flags(9)
    (9, ('tie_a', 'flat_b'))
    """
    mask = 0
    for name in flags:
        if name not in _BITS:
            raise ValueError(f"unknown equilibrium flag {name!r}; the flags are "
                             f"{', '.join(_BITS)}")
        mask |= _BITS[name]
    return mask


def decode_flags(mask) -> tuple[str, ...]:
    """The library's bit mask -> flag names, in bit order."""
    mask = int(mask)
    return tuple(name for bit, name in FLAGS.items() if mask & bit)


def stable_attrs() -> dict[str, Any]:
    """CF attributes of an array of stability codes."""
    return {"flag_values": [v for v, _ in STABLE_CODES],
            "flag_meanings": " ".join(m for _, m in STABLE_CODES)}


def flags_attrs() -> dict[str, Any]:
    """CF attributes of an array of flag masks."""
    return {"flag_masks": list(FLAGS), "flag_meanings": " ".join(FLAGS.values())}


# --------------------------------------------------------------------------
# JSON records
# --------------------------------------------------------------------------
def equilibrium_record(e: "Equilibrium") -> dict[str, Any]:
    """One equilibrium as JSON: its numbers as floats, ``stable`` as
    true/false/null and ``flags`` as a list of names."""
    return {**{name: float(getattr(e, name)) for name in NUMBERS}, "stable": e.stable,
            "flags": list(e.flags)}


def equilibrium_from_record(record: Mapping[str, Any]) -> "Equilibrium":
    """The inverse of `equilibrium_record` (a null number reads as NaN)."""
    from .results import Equilibrium
    stable = record["stable"]
    if stable is not None and not isinstance(stable, bool):
        raise ValueError(f"stable is true, false or null, not {stable!r}")
    encode_flags(record["flags"])  # refuses an unknown name
    return Equilibrium(*(np.nan if record[name] is None else float(record[name])
                         for name in NUMBERS), stable, tuple(record["flags"]))


# --------------------------------------------------------------------------
# Arrays
# --------------------------------------------------------------------------
def to_arrays(sets: Sequence[Sequence["Equilibrium"] | None],
              width: int | None = None) -> dict[str, np.ndarray]:
    """Sets of equilibria as arrays over (set, slot).

    Parameters
    ----------
    sets : sequence of (sequence of Equilibrium, or None)
        None where a set could not be computed.
    width : int, optional
        The number of slots (default: the largest set, at least 1); a larger
        set keeps its first `width` equilibria, and ``count`` says how many
        it has.

    Returns
    -------
    dict
        Each of `NUMBERS` (float64, NaN-padded), ``stable`` and ``flags``
        (int8, `NOT_AN_EQUILIBRIUM`-padded), each (len(sets), width), and
        ``count`` (int32, -1 for None).
    """
    if width is None:
        width = max([len(s) for s in sets if s is not None] + [1])
    k = len(sets)
    out = {name: np.full((k, width), np.nan) for name in NUMBERS}
    out["stable"] = np.full((k, width), NOT_AN_EQUILIBRIUM, dtype=np.int8)
    out["flags"] = np.full((k, width), NOT_AN_EQUILIBRIUM, dtype=np.int8)
    out["count"] = np.full(k, -1, dtype=np.int32)
    for i, s in enumerate(sets):
        if s is None:
            continue
        out["count"][i] = len(s)
        for m, e in enumerate(list(s)[:width]):
            for name in NUMBERS:
                out[name][i, m] = getattr(e, name)
            out["stable"][i, m] = encode_stable(e.stable)
            out["flags"][i, m] = encode_flags(e.flags)
    return out


def from_arrays(arrays: Mapping[str, np.ndarray], i: int) -> list["Equilibrium"] | None:
    """Set `i` of `to_arrays`'s arrays (None where its count is negative).

    A number missing from `arrays` (a store keeps no slopes) reads as NaN;
    a set longer than the slots gives the slots' equilibria.
    """
    from .results import Equilibrium
    count = int(arrays["count"][i])
    if count < 0:
        return None
    width = np.shape(arrays["pa"])[1]
    out = []
    for m in range(min(count, width)):
        numbers = [float(arrays[name][i, m]) if name in arrays else np.nan for name in NUMBERS]
        out.append(Equilibrium(*numbers, decode_stable(arrays["stable"][i, m]),
                               decode_flags(arrays["flags"][i, m])))
    return out


def table(points: Sequence["Equilibrium"], columns: Sequence[str]) -> np.ndarray:
    """A (k, len(columns)) float array of the named numbers of k equilibria."""
    return np.array([[getattr(e, c) for c in columns] for e in points],
                    dtype=float).reshape(-1, len(columns))


# --------------------------------------------------------------------------
# Datasets
# --------------------------------------------------------------------------
# The slopes, which a sweep store does not keep (the store's variable
# table describes the other numbers).
_SLOPE_ATTRS = {
    "slope_a": {"long_name": "slope dp_A/dp_B of bank A's best response at each equilibrium",
                "units": "1"},
    "slope_b": {"long_name": "slope dp_B/dp_A of bank B's best response at each equilibrium",
                "units": "1"},
}


def number_attrs(name: str) -> dict[str, Any]:
    """CF attributes of one of an equilibrium's `NUMBERS`, ``stable`` or
    ``flags``, as the sweep store describes its ``equilibrium_*`` variables."""
    if name in _SLOPE_ATTRS:
        return dict(_SLOPE_ATTRS[name])
    from ..datasets import variable_attrs
    attrs = variable_attrs(f"equilibrium_{name}")
    return {**attrs, **(stable_attrs() if name == "stable" else
                        flags_attrs() if name == "flags" else {})}


def _variables(arrays: Mapping[str, np.ndarray], dims: tuple[str, ...], squeeze: bool):
    data = {}
    for name in NUMBERS + ("stable", "flags"):
        values = arrays[name][0] if squeeze else arrays[name]
        data[name] = (dims, values, number_attrs(name))
    return data


def _texts(values) -> np.ndarray:
    return np.array(list(values), dtype=object)


def equilibria_dataset(points: Sequence["Equilibrium"], attrs: Mapping[str, Any],
                       planner=None):
    """One certified set as an xarray Dataset over ``equilibrium``; with
    derivatives (every point has them) their numbers over (``equilibrium``,
    ``field``); with `planner` (a `Planner`) each equilibrium's welfare and
    the optimum as attributes.  `attrs` follow `tbsm.datasets.json_attrs`."""
    import xarray as xr
    from ..datasets import CONVENTIONS, json_attrs
    arrays = to_arrays([points], width=len(points))
    data = _variables(arrays, ("equilibrium",), squeeze=True)
    coords = {}
    if points and all(e.derivatives is not None for e in points):
        from .statics import STATICS_FLAGS
        fields = list(points[0].derivatives)
        coords["field"] = ("field", np.array(fields, dtype=object),
                           {"long_name": "the parameter field differentiated in"})
        for name, what in (("dpa", "dp_A*/dtheta"), ("dpb", "dp_B*/dtheta"),
                           ("domega_a", "dOmega_A/dtheta at the equilibrium"),
                           ("domega_b", "dOmega_B/dtheta at the equilibrium")):
            data[name] = (("equilibrium", "field"),
                          np.array([[getattr(e.derivatives[f], name) for f in fields]
                                    for e in points], dtype=float),
                          {"long_name": f"{what}, the total derivative in the field; NaN "
                                        f"where it does not exist (derivative_flags)"})
        bits = {v: k for k, v in STATICS_FLAGS.items()}
        data["derivative_flags"] = (
            ("equilibrium", "field"),
            np.array([[sum(bits[x] for x in e.derivatives[f].flags) for f in fields]
                      for e in points], dtype=np.int8),
            {"long_name": "why a derivative does not exist, a bit each", "units": "1",
             "flag_masks": list(STATICS_FLAGS), "flag_meanings": " ".join(STATICS_FLAGS.values())})
    extra = dict(attrs)
    if planner is not None:
        data["welfare"] = ("equilibrium", np.array([planner.welfare_of(e) for e in points], float),
                           {"long_name": "welfare W = w_a Omega_A + w_b Omega_B at each "
                                         "equilibrium", "units": "objective units"})
        data["welfare_gap"] = ("equilibrium", np.array([planner.gap(e) for e in points], float),
                               {"long_name": "the planner's optimum W* less W", "units":
                                "objective units"})
        extra["planner"] = planner.to_dict()
    return xr.Dataset(data, coords=coords, attrs=json_attrs({
        "Conventions": CONVENTIONS, "title": "tbsm certified equilibria of one record", **extra}))


def along_dataset(field: str, values: np.ndarray, sets: Sequence[Sequence["Equilibrium"] | None],
                  boundaries: Sequence[Any], attrs: Mapping[str, Any], branches: Sequence = (),
                  failures: Sequence = ()):
    """Sets along a parameter as an xarray Dataset.

    - the equilibria over (`field`, ``equilibrium``), padded; ``count``
      over `field` (-1 where a value could not be computed);
    - the boundaries over ``boundary``: ``boundary_value``, its bracket
      ``boundary_lower``/``_upper``, ``boundary_change``, ``boundary_kind``;
    - their events over ``event``: ``event_boundary`` (the boundary's
      index), ``event_value``/``_lower``/``_upper``, ``event_kind``,
      ``event_change``, ``event_bank``, the point ``event_pa``/``_pb`` and,
      at a switch or jump, ``event_pa_to``/``_pb_to``;
    - the branches' points over ``branch_point``: ``branch`` (the branch's
      index), ``branch_value``, ``branch_pa``, ``branch_pb``,
      ``branch_omega_a``, ``branch_omega_b``, ``branch_stable`` (codes);
    - the failures over ``failure``: ``failure_value``, ``failure_status``,
      ``failure_function``, ``failure_chain`` (one report a line).
    """
    import xarray as xr
    from ..datasets import CONVENTIONS, field_attrs, json_attrs
    arrays = to_arrays(sets)
    data = _variables(arrays, (field, "equilibrium"), squeeze=False)
    data["count"] = (field, arrays["count"], {
        "long_name": "number of certified equilibria at the value; -1 where it could not be "
                     "computed", "units": "1"})
    unit = field_attrs(field).get("units", "1")

    def located(dim, name, what, numbers):
        data[name] = (dim, np.array(numbers, dtype=float), {"long_name": what, "units": unit})

    located("boundary", "boundary_value", f"{field} where the certified set changes",
            [b.value for b in boundaries])
    located("boundary", "boundary_lower", "lower end of the bracket the value is right to",
            [b.lower for b in boundaries])
    located("boundary", "boundary_upper", "upper end of that bracket",
            [b.upper for b in boundaries])
    data["boundary_change"] = ("boundary", _texts(b.change for b in boundaries),
                               {"long_name": "what changes there"})
    data["boundary_kind"] = ("boundary", _texts(b.kind for b in boundaries),
                             {"long_name": "what the events are"})
    events = [(k, e) for k, b in enumerate(boundaries) for e in b.events]
    data["event_boundary"] = ("event", np.array([k for k, _ in events], dtype=np.int32),
                              {"long_name": "index of the event's boundary", "units": "1"})
    located("event", "event_value", f"{field} of the located event",
            [e["value"] for _, e in events])
    located("event", "event_lower", "lower end of the event's bracket",
            [e["lower"] for _, e in events])
    located("event", "event_upper", "upper end of the event's bracket",
            [e["upper"] for _, e in events])
    for key in ("kind", "change"):
        data[f"event_{key}"] = ("event", _texts(e[key] for _, e in events),
                                {"long_name": f"the event's {key}"})
    data["event_bank"] = ("event", _texts(e.get("bank") or "" for _, e in events),
                          {"long_name": "the bank concerned (A or B; empty for both)"})
    for key, what in (("pa", "p_A of the equilibrium at the event"),
                      ("pb", "p_B of the equilibrium at the event"),
                      ("pa_to", "p_A it switches or jumps to (NaN otherwise)"),
                      ("pb_to", "p_B it switches or jumps to (NaN otherwise)")):
        data[f"event_{key}"] = ("event", np.array([np.nan if e.get(key) is None else e[key]
                                                   for _, e in events], dtype=float),
                                {"long_name": what, "units": "1"})
    owner = [k for k, b in enumerate(branches) for _ in b.values]
    data["branch"] = ("branch_point", np.array(owner, dtype=np.int32),
                      {"long_name": "index of the branch the point lies on", "units": "1"})

    def joined(name):
        return np.concatenate([np.asarray(getattr(b, name), dtype=float) for b in branches])             if branches else np.zeros(0)

    data["branch_value"] = ("branch_point", joined("values"),
                            {**field_attrs(field), "long_name": f"{field} at the branch's point, "
                                                               f"in order along the branch"})
    for name in ("pa", "pb", "omega_a", "omega_b"):
        data[f"branch_{name}"] = ("branch_point", joined(name), number_attrs(name))
    data["branch_stable"] = ("branch_point", np.array(
        [encode_stable(s) for b in branches for s in b.stable], dtype=np.int8),
        number_attrs("stable"))
    # The welfare and the derivatives along the branches, where they were
    # followed with the branches (every branch has them, or none).
    if branches and all(getattr(b, "welfare", None) is not None for b in branches):
        for name, what in (("welfare", "welfare W = w_a Omega_A + w_b Omega_B at the point"),
                           ("welfare_gap", "the planner's optimum W* at the value less W")):
            data[f"branch_{name}"] = ("branch_point", joined(name),
                                      {"long_name": what, "units": "objective units"})
    if branches and all(getattr(b, "derivatives", None) is not None for b in branches):
        for name in ("dpa", "dpb", "domega_a", "domega_b"):
            data[f"branch_{name}"] = ("branch_point", np.concatenate(
                [np.asarray(b.derivatives[name], dtype=float) for b in branches]),
                {"long_name": f"{name} in {field} at the point (NaN where it does not exist)"})
    located("failure", "failure_value", f"{field} where the certified set could not be computed",
            [f.value for f in failures])
    data["failure_status"] = ("failure", np.array([f.status for f in failures], dtype=np.int32),
                              {"long_name": "the library's status", "units": "1"})
    data["failure_function"] = ("failure", _texts(f.function for f in failures),
                                {"long_name": "the export that failed"})
    data["failure_chain"] = ("failure", _texts("\n".join(f.chain) for f in failures),
                             {"long_name": "its report chain, innermost first, one report a "
                                           "line"})
    coords = {field: (field, np.asarray(values, dtype=float), field_attrs(field))}
    return xr.Dataset(data, coords=coords, attrs=json_attrs({
        "Conventions": CONVENTIONS, "title": f"tbsm certified equilibria along {field}",
        "field": field, **dict(attrs)}))


# --------------------------------------------------------------------------
# Along a parameter
# --------------------------------------------------------------------------
def boundary_record(b) -> dict[str, Any]:
    """A `Boundary` as JSON: its value, bracket, change and both sets."""
    return {"value": b.value, "lower": b.lower, "upper": b.upper, "change": b.change,
            "kind": b.kind, "events": [dict(e) for e in b.events],
            "before": [equilibrium_record(e) for e in b.before],
            "after": [equilibrium_record(e) for e in b.after]}


def branch_record(b) -> dict[str, Any]:
    """A `Branch` as JSON: its values and each equilibrium's pa, pb, objectives, stability."""
    return {"values": b.values.tolist(), "pa": b.pa.tolist(), "pb": b.pb.tolist(),
            "omega_a": b.omega_a.tolist(), "omega_b": b.omega_b.tolist(),
            "stable": list(b.stable), **_branch_extras(b)}


def _branch_extras(b) -> dict[str, Any]:
    """A branch's welfare and derivatives, when they were computed."""
    out: dict[str, Any] = {}
    if getattr(b, "welfare", None) is not None:
        out.update(welfare=b.welfare.tolist(), welfare_gap=b.welfare_gap.tolist(),
                   efficient=list(b.efficient))
    if getattr(b, "derivatives", None) is not None:
        d = b.derivatives
        out["derivatives"] = {**{k: np.asarray(d[k]).tolist()
                                 for k in ("dpa", "dpb", "domega_a", "domega_b")},
                              "flags": [list(f) for f in d["flags"]]}
    return out


# --------------------------------------------------------------------------
# Reading the JSON records back
# --------------------------------------------------------------------------
def _floats(values) -> np.ndarray:
    return np.array([np.nan if v is None else v for v in values], dtype=float)


def equilibria_from_record(record: Mapping[str, Any]):
    """The `Equilibria` of a JSON record (`Equilibria.to_dict`, `tbsm
    equilibria --json`), with the derivatives and the planner it holds (a
    derivative's step, not recorded, as NaN).  KeyError, ValueError or
    TypeError for a record of something else."""
    from .planner import Planner
    from .results import Equilibria
    from .statics import Derivative
    points = []
    for r in record["equilibria"]:
        e = equilibrium_from_record(r)
        if "edges" in r:
            e = dataclasses.replace(e, edges=tuple(r["edges"]))
        if "derivatives" in r:
            e = dataclasses.replace(e, derivatives={
                f: Derivative(f, *(np.nan if d[k] is None else float(d[k])
                                   for k in ("dpa", "dpb", "domega_a", "domega_b")),
                              np.nan, tuple(d["flags"]))
                for f, d in r["derivatives"].items()})
        points.append(e)
    tolerance = float(record["tolerance"])
    planner = None
    if record.get("planner"):
        q = record["planner"]
        planner = Planner(float(q["pa"]), float(q["pb"]), float(q["omega_a"]),
                          float(q["omega_b"]), float(q["welfare"]), tuple(q["weights"]),
                          tuple(q["tie"]) if q.get("tie") else None, int(q["maxima"]),
                          tuple(q["flags"]), tolerance)
    return Equilibria(tuple(points), tolerance, dict(record.get("run") or {}), planner)


def along_from_record(record: Mapping[str, Any]):
    """The `EquilibriaAlong` of a JSON record (`EquilibriaAlong.to_dict`,
    ``equilibria_along.json``): each value's set from the equilibria
    recorded at it (None where it failed), the branches, the boundaries
    with their events and the failures."""
    from .results import Boundary, Branch, Equilibria, EquilibriaAlong, Failure
    values = _floats(record["values"])
    failed = {float(f["value"]) for f in record.get("failures", ())}
    by_value: dict[float, list] = {float(v): [] for v in values}
    for r in record["equilibria"]:
        by_value[float(r["value"])].append(equilibrium_from_record(r))
    run = dict(record.get("run") or {})
    tau = float(run.get("tolerance", np.nan)) if "tolerance" in run else np.nan
    sets = tuple(None if float(v) in failed else Equilibria(tuple(by_value[float(v)]), tau, run)
                 for v in values)
    branches = tuple(Branch(_floats(b["values"]), _floats(b["pa"]), _floats(b["pb"]),
                            _floats(b["omega_a"]), _floats(b["omega_b"]),
                            np.array(b["stable"], dtype=object)) for b in record["branches"])

    def side(rs):
        return Equilibria(tuple(equilibrium_from_record(r) for r in rs), tau, run)

    boundaries = tuple(Boundary(float(b["value"]), float(b["lower"]), float(b["upper"]),
                                b["change"], side(b["before"]), side(b["after"]),
                                b.get("kind", ""), tuple(dict(e) for e in b.get("events", ())))
                       for b in record["boundaries"])
    failures = tuple(Failure(float(f["value"]), int(f["status"]), f["function"],
                             tuple(f["chain"])) for f in record.get("failures", ()))
    return EquilibriaAlong(record["field"], values, sets, branches, boundaries, run, failures)


__all__ = ["FLAGS", "STABLE_CODES", "NOT_AN_EQUILIBRIUM", "NUMBERS", "encode_stable",
           "decode_stable", "encode_flags", "decode_flags", "stable_attrs", "flags_attrs",
           "equilibrium_record", "equilibrium_from_record", "to_arrays", "from_arrays", "table",
           "equilibria_dataset", "along_dataset", "number_attrs", "boundary_record",
           "branch_record", "equilibria_from_record", "along_from_record"]
