"""Results as xarray Datasets, for other tools: one rule for attributes,
and the grid's Dataset.

Every `to_dataset()` of the package (`OmegaData`, `Equilibria`,
`EquilibriaAlong`, `Regimes`) and every netCDF file it writes
(`tbsm.netcdf`) keeps to one rule for attributes, so that R, Stata,
MATLAB or ncdump read them as they are:

- a variable's attributes are CF's: ``long_name`` and ``units`` (from the
  one description of each quantity: the sweep store's variable table, or
  a parameter's description in `tbsm.params.FIELDS`), ``flag_values`` /
  ``flag_masks`` with ``flag_meanings`` for codes;
- a Dataset's attribute is a number or a string; anything else (a
  mapping, a list, None, a bool, a number that is not finite) is JSON text
  (`tbsm._json.dumps`), and the attribute ``json_attributes`` names those
  attributes, space-separated: ``json.loads(ds.attrs[name])`` for each;
- the Dataset's ``provenance`` is the record of `tbsm.provenance` (how the
  result was made: values, settings, library, versions, command), as JSON
  text, given by the caller or made when the Dataset is.

So nothing is a Python repr, and a reader knows which texts to parse.
"""
from __future__ import annotations

import math
import numbers
from typing import Any, Mapping

import numpy as np

from ._json import dumps

# The Dataset attribute that names the attributes holding JSON text.
JSON_ATTRIBUTES = "json_attributes"
CONVENTIONS = "CF-1.8"


# --------------------------------------------------------------------------
# The rule for attributes
# --------------------------------------------------------------------------
def _plain_attr(value: Any) -> bool:
    """A number or a string, which netCDF keeps as it is."""
    if isinstance(value, (bool, np.bool_)):
        return False
    if isinstance(value, str):
        return True
    if isinstance(value, numbers.Integral):
        return True
    if isinstance(value, numbers.Real):
        return math.isfinite(float(value))
    return False


def json_attrs(attrs: Mapping[str, Any]) -> dict:
    """`attrs` under the rule: numbers and strings kept, everything else as
    JSON text, and ``json_attributes`` naming the JSON ones (merged with a
    ``json_attributes`` already among `attrs`).

    >>> json_attrs({"n": 5, "run": {"path": "serial"}, "title": "x"})
    {'n': 5, 'run': '{"path": "serial"}', 'title': 'x', 'json_attributes': 'run'}
    """
    out: dict[str, Any] = {}
    named = list(str(attrs.get(JSON_ATTRIBUTES, "")).split())
    for key, value in attrs.items():
        if key == JSON_ATTRIBUTES:
            continue
        if _plain_attr(value):
            out[key] = value.item() if isinstance(value, np.generic) else value
        else:
            out[key] = dumps(value)
            named.append(key)
    if named:
        out[JSON_ATTRIBUTES] = " ".join(dict.fromkeys(named))
    return out


def decoded_attrs(attrs: Mapping[str, Any]) -> dict:
    """The inverse of `json_attrs`: every attribute ``json_attributes``
    names parsed back (the others as they are; ``json_attributes`` left out)."""
    import json
    named = set(str(attrs.get(JSON_ATTRIBUTES, "")).split())
    return {k: json.loads(v) if k in named else v for k, v in attrs.items()
            if k != JSON_ATTRIBUTES}


# --------------------------------------------------------------------------
# What each quantity is called and measured in
# --------------------------------------------------------------------------
def p_attrs(bank: str) -> dict:
    """A bank's relative probability as a coordinate."""
    return {"long_name": f"bank {bank}'s relative probability p_{bank}", "units": "1"}


def variable_attrs(name: str) -> dict:
    """``long_name`` and ``units`` of a quantity the sweep store keeps (its
    variable table is the one description of them), as a copy."""
    from .sweep.plan import VARIABLES
    for v in VARIABLES:
        if v.name == name:
            return dict(v.attrs)
    raise KeyError(name)


def field_attrs(field: str) -> dict:
    """CF attributes of a parameter field, from its description."""
    from .sweep.plan import field_attrs as attrs
    return attrs(field)


def flag_attrs(pairs) -> dict:
    """``flag_values`` and ``flag_meanings`` of (code, meaning) pairs."""
    return {"flag_values": np.array([v for v, _ in pairs], dtype=np.int8),
            "flag_meanings": " ".join(m for _, m in pairs)}


def with_provenance(attrs: Mapping[str, Any], given=None, *, params=None, work=None) -> dict:
    """`attrs` with ``provenance``: `given` (a record of `tbsm.provenance`,
    or its JSON text), else one made now with what the result knows (its
    record's values where it keeps them, its work settings)."""
    import json
    from . import provenance
    if given is None:
        given = attrs.get("provenance")
    if given is None:
        given = provenance.record(params=params, work=work)
    elif isinstance(given, str):
        given = json.loads(given)
    return {**dict(attrs), "provenance": given}


# --------------------------------------------------------------------------
# The grid
# --------------------------------------------------------------------------
def _p_or_nan(p: np.ndarray, index: np.ndarray) -> np.ndarray:
    return np.where(index >= 0, p[np.maximum(index, 0)], np.nan)


def grid_dataset(data, attrs: Mapping[str, Any] | None = None):
    """An `OmegaData` as a Dataset over (``pa``, ``pb``), named as a sweep
    store names one point's variables, with the grid game's best responses
    and equilibrium cells.  `attrs` are added to the Dataset's (under the
    rule of `json_attrs`)."""
    import xarray as xr
    from . import grid_game
    p = data.p
    square = ("pa", "pb")
    variables = {name: (square, getattr(data, name), variable_attrs(name))
                 for name in ("omega_a", "omega_b", "ka", "kb")}
    variables["bound_a"] = (("pb",), data.bound_a, variable_attrs("bound_a"))
    variables["bound_b"] = (("pa",), data.bound_b, variable_attrs("bound_b"))
    variables["best_response_a"] = (("pb",), _p_or_nan(p, grid_game.best_response_a(data.omega_a)),
                                    variable_attrs("best_response_a"))
    variables["best_response_b"] = (("pa",), _p_or_nan(p, grid_game.best_response_b(data.omega_b)),
                                    variable_attrs("best_response_b"))
    cells = np.zeros((data.n, data.n), dtype=np.int8)
    for i, j in grid_game.equilibrium_cells(data.omega_a, data.omega_b):
        cells[i, j] = 1
    variables["equilibrium_cell"] = (square, cells, {
        "long_name": "pure-strategy equilibrium of the grid game: omega_a the maximum of its "
                     "column and omega_b of its row (ties count)", "units": "1",
        **flag_attrs(((0, "no"), (1, "equilibrium")))})
    coords = {"pa": ("pa", p, p_attrs("A")), "pb": ("pb", p.copy(), p_attrs("B"))}
    run = dict(data.run or {})
    return xr.Dataset(variables, coords=coords, attrs=json_attrs(with_provenance({
        "Conventions": CONVENTIONS,
        "title": f"tbsm objective grid: {data.n} x {data.n} relative probabilities",
        "n": data.n, "run": run, **dict(attrs or {})}, params=(attrs or {}).get("params"),
        work=run.get("work"))))


class DatasetResult:
    """What every result with a `to_dataset` also has: its netCDF file."""

    def to_netcdf(self, path, *, overwrite: bool = False, complevel: int | None = None,
                  provenance=None) -> str:
        """Writes ``to_dataset(provenance=provenance)`` as a compressed
        netCDF-4 file, in one rename (`tbsm.netcdf.write_netcdf`: refuses an
        existing `path` unless `overwrite`).  Returns the path written."""
        from .netcdf import write_netcdf
        return write_netcdf(self.to_dataset(provenance=provenance), path, overwrite=overwrite,
                            complevel=complevel)


__all__ = ["JSON_ATTRIBUTES", "json_attrs", "decoded_attrs", "p_attrs", "variable_attrs",
           "field_attrs", "flag_attrs", "with_provenance", "grid_dataset", "DatasetResult"]
