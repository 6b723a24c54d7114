"""The package's one JSON writer.

Every JSON text that tbsm prints or writes (metadata.json and the .npz's
``metadata``, ``tbsm eval --json``, ``tbsm equilibria --json`` and its
``--along`` record, the explorer's replies, a sweep store's JSON
attributes and completion record) goes through `dumps`, so one rule holds
for all of them: the text is valid JSON (RFC 8259), and a number that is
not finite (NaN, +inf, -inf) is written as ``null``, as JavaScript's
``JSON.stringify`` writes it.  Python's ``json.loads`` reads null as None,
``numpy.array(..., dtype=float)`` as NaN, pandas and xarray as a missing
value.  The sign of an infinity is not kept: where it matters, the binary
files (.npz, CSV, Zarr) hold the value itself.

A parameter file is the exception: it is an input that must read back to
the same record, so `tbsm.Params.to_json` refuses a non-finite field
instead (TOML holds them).
"""
from __future__ import annotations

import json
import math
from typing import Any


def plain(value: Any) -> Any:
    """`value` with every non-finite float replaced by None, tuples as lists,
    and numpy scalars and arrays as the Python values of their ``tolist``."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if hasattr(value, "tolist"):  # numpy, without importing it here
        return plain(value.tolist())
    return value


def dumps(value: Any, *, indent: int | None = None, sort_keys: bool = False,
          separators: tuple[str, str] | None = None) -> str:
    """JSON text of `value` under the package's rule (non-finite numbers as null).

    Parameters
    ----------
    value
        Dicts, lists, tuples, strings, numbers, booleans, None; numpy
        scalars and arrays.
    indent, sort_keys, separators
        As for `json.dumps`.

    Examples
    --------
    >>> dumps({"x": float("nan"), "y": [1.5, float("-inf")]})
    '{"x": null, "y": [1.5, null]}'
    """
    return json.dumps(plain(value), indent=indent, sort_keys=sort_keys,
                      separators=separators, allow_nan=False)
