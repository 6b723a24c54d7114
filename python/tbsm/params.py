"""The model parameter record: dataclass, TOML/JSON files, field descriptions.

The fields, their domains and what happens outside them are data in
`tbsm.schema` (FIELD_SPECS); FIELDS here is their one-line descriptions,
which the `params` command prints and parameter files carry as comments.

Parameter files follow one rule, on reading and on writing: the suffix
decides, ``.toml`` for TOML and ``.json`` for JSON (in any letter case);
any other name is refused.  A file holds exactly the 22 fields, each a
finite number that fits a double, and is at most MAX_FILE_BYTES long.
"""
from __future__ import annotations

import ctypes
import dataclasses
import json
import math
import os
import stat
import tomllib
from importlib import resources
from typing import Any

from .schema import FIELD_NAMES, FIELD_SPECS, SPECS, Invalid, number, split_doc

# (name, description), in the order of tbsm_params: each field's
# description made from its entry in the schema (tbsm.schema.FIELD_SPECS,
# where the domains are data), one line in four labelled parts,
# "ROLE. Scale: ... Range: ... Outside: ...".
FIELDS: tuple[tuple[str, str], ...] = tuple((f.name, f.doc) for f in FIELD_SPECS)



def field_parts(name: str, doc: str | None = None) -> dict[str, str]:
    """The four parts of a field's description: ``role``, ``scale``, ``range``
    and ``outside``, from the schema's data (`tbsm.schema.SPECS`), or read
    back from the description `doc` when one is given
    (`tbsm.schema.split_doc`, ValueError naming the field when its labels
    are missing, repeated or out of order)."""
    if doc is not None:
        return split_doc(name, doc)
    spec = SPECS[name]
    return {"role": spec.role, "scale": spec.scale, "range": spec.range,
            "outside": spec.outside}


class DuplicateKey(Exception):
    """A JSON object that names a key twice (`unique_keys`)."""

    def __init__(self, key: str):
        super().__init__(key)
        self.key = key


def unique_keys(pairs: list[tuple[str, Any]]) -> dict:
    """``object_pairs_hook`` of json.loads: the object, or DuplicateKey for a
    key given twice (json would keep the last value silently)."""
    out = {}
    for key, value in pairs:
        if key in out:
            raise DuplicateKey(key)
        out[key] = value
    return out


class ParamsError(ValueError):
    """A parameter file or record that cannot be used (one-line message).

    Attributes
    ----------
    field : str or None
        The field the message is about, if one is.
    """

    def __init__(self, message: str, field: str | None = None):
        super().__init__(message)
        self.field = field


# A parameter file is a few kilobytes (the commented baseline is about 6 KB);
# reading stops here, so a wrong path (a device, an endless pipe) fails fast.
MAX_FILE_BYTES = 1 << 20

SUFFIXES = {".toml": "TOML", ".json": "JSON"}


def file_format(path: str | os.PathLike) -> str:
    """"TOML" or "JSON" by the suffix of `path`; ParamsError for any other name."""
    suffix = os.path.splitext(os.fspath(path))[1].lower()
    try:
        return SUFFIXES[suffix]
    except KeyError:
        raise ParamsError(f"'{os.fspath(path)}': a parameter file's name must end in .toml or "
                          f".json (the suffix decides the format)") from None


class CParams(ctypes.Structure):
    """Mirror of the C record tbsm_params: 22 doubles in the order of FIELDS."""
    _fields_ = [(name, ctypes.c_double) for name in FIELD_NAMES]


class _TooLarge(str):
    """A number in a file whose value is beyond the largest double."""


def _read_number(text: str):
    """A file's number as a double: non-finite literals (nan, inf) stay
    themselves, finite literals that overflow become _TooLarge."""
    value = float(text)
    if math.isfinite(value) or text.strip().lstrip("+-").lower() in ("inf", "nan", "infinity"):
        return value
    return _TooLarge(text)


def _json_constant(name: str) -> float:
    return float(name.replace("Infinity", "inf"))


@dataclasses.dataclass
class Params:
    """The model's parameter record: 22 doubles in the order of the C record.

    Build one with `Params.baseline` and `replace`, from a file with
    `Params.load`, from a mapping with `Params.from_mapping`, or directly
    with all 22 fields as keyword arguments.  `tbsm.FIELDS` describes each
    field; ``tbsm params --fields`` prints that table.

    Attributes
    ----------
    sigma1, sigma2, gamma2, price_base, kdag_base, cap_a, cap_b, size_a, size_b, rho, rho2, \
x_decay, x_vol, price_slope, kdag_weight, w_cap, w_spread, q_1, q_2, w_tail, tail_cap, x : float
        The fields, in the C record's order; `tbsm.FIELDS` gives each one's
        role, scale and valid range (docs/parameters.md).

    Notes
    -----
    Files and mappings are checked: every field present, none unknown, each
    a finite number that fits a double.  A record built in code is not: it
    may hold NaN or infinities, which the library accepts and carries
    through to NaN or infinite results (see docs/parameters.md for what each
    field needs).

    Examples
    --------
    >>> import tbsm
    >>> p = tbsm.Params.baseline().replace(price_slope=3.0)
    >>> p.price_slope
    3.0
    """
    sigma1: float
    sigma2: float
    gamma2: float
    price_base: float
    kdag_base: float
    cap_a: float
    cap_b: float
    size_a: float
    size_b: float
    rho: float
    rho2: float
    x_decay: float
    x_vol: float
    price_slope: float
    kdag_weight: float
    w_cap: float
    w_spread: float
    q_1: float
    q_2: float
    w_tail: float
    tail_cap: float
    x: float

    # --- construction ---------------------------------------------------
    @classmethod
    def from_mapping(cls, data: dict, source: str = "parameters") -> "Params":
        """A record from a flat mapping of all 22 fields.

        Parameters
        ----------
        data : dict
            Field name to number (int or float; not bool).
        source : str
            Named in error messages (a file name).

        Returns
        -------
        Params

        Raises
        ------
        ParamsError
            Naming the first missing, unknown or mistyped field, or a value
            that is not finite or does not fit a double.
        """
        if not isinstance(data, dict):
            raise ParamsError(f"{source}: expected a table of the 22 fields")
        unknown = [k for k in data if k not in FIELD_NAMES]
        if unknown:
            raise ParamsError(f"{source}: unknown field '{unknown[0]}'", unknown[0])
        missing = [k for k in FIELD_NAMES if k not in data]
        if missing:
            raise ParamsError(f"{source}: missing field '{missing[0]}'", missing[0])
        values = {}
        for name in FIELD_NAMES:
            v = data[name]
            if isinstance(v, _TooLarge):
                raise ParamsError(f"{source}: field '{name}' does not fit a double "
                                  f"(its magnitude exceeds 1.8e308)", name)
            try:
                values[name] = number(v, f"field '{name}'", needs="parameter files and "
                                      "mappings need finite numbers")
            except Invalid as e:
                raise ParamsError(f"{source}: {e}", name) from None
        return cls(**values)

    @classmethod
    def baseline(cls) -> "Params":
        """The bundled baseline record (data/baseline.json of the repository)."""
        text = resources.files(__package__).joinpath("baseline.json").read_text()
        return cls.from_mapping(json.loads(text), "baseline.json")

    @classmethod
    def load(cls, path: str | os.PathLike) -> "Params":
        """Reads a parameter file.

        Parameters
        ----------
        path : str or os.PathLike
            A ``.toml`` or ``.json`` file (the suffix decides the format) of
            at most `MAX_FILE_BYTES`; a regular file or a pipe.

        Returns
        -------
        Params

        Raises
        ------
        ParamsError
            One line naming the file and the problem: unreadable, another
            suffix, a device, too long, not valid TOML/JSON, or a bad field
            (see `from_mapping`).
        """
        path = os.fspath(path)
        fmt = file_format(path)
        raw = _read_limited(path)
        try:
            text = raw.decode("utf-8")
            if fmt == "TOML":
                data = tomllib.loads(text, parse_float=_read_number)
            else:
                data = json.loads(text, parse_float=_read_number, parse_int=_read_number,
                                  parse_constant=_json_constant, object_pairs_hook=unique_keys)
        except (UnicodeDecodeError, tomllib.TOMLDecodeError, json.JSONDecodeError) as e:
            raise ParamsError(f"{path}: not valid {fmt}: {str(e).splitlines()[0]}") from None
        except DuplicateKey as e:  # TOML refuses one itself; JSON would keep the last
            raise ParamsError(f"{path}: not valid {fmt}: the key '{e.key}' appears twice",
                              e.key if e.key in FIELD_NAMES else None) from None
        except RecursionError:  # [[[[... : the reader's recursion, not a traceback
            raise ParamsError(f"{path}: not valid {fmt}: nested too deeply (a parameter "
                              f"file is one flat table)") from None
        except ValueError:  # an integer beyond Python's digit limit for conversions
            raise ParamsError(f"{path}: not valid {fmt}: a number too long to read") from None
        return cls.from_mapping(data, path)

    # --- output -----------------------------------------------------------
    def as_dict(self) -> dict:
        """``{field: value}`` in the record's order."""
        return {name: getattr(self, name) for name in FIELD_NAMES}

    def to_json(self) -> str:
        """The record as a JSON object, one field per line.

        Raises
        ------
        ParamsError
            A field is NaN or infinite, which JSON cannot hold (TOML can).
        """
        from ._json import dumps  # here: tools/gen_param_docs.py loads this file alone
        bad = next((n for n, v in self.as_dict().items() if not math.isfinite(v)), None)
        if bad is not None:  # null would not read back: refused, unlike in records
            raise ParamsError(f"field '{bad}' is {getattr(self, bad)}, which JSON cannot "
                              f"hold; write TOML instead")
        return dumps(self.as_dict(), indent=1) + "\n"

    def to_toml(self, comments: bool = True) -> str:
        """Flat TOML, one ``name = value`` per field, each preceded by its description."""
        lines = ["# tbsm model parameters (tbsm_params), in the record's order"]
        for name, doc in FIELDS:
            if comments:
                lines.append(f"# {doc}")
            lines.append(f"{name} = {_toml_float(getattr(self, name))}")
        return "\n".join(lines) + "\n"

    def save(self, path: str | os.PathLike) -> None:
        """Writes the record atomically: TOML for ``.toml``, JSON for ``.json``.

        The file is written beside its destination and renamed over it, so
        the destination holds either its old content or the whole record.

        Raises
        ------
        ParamsError
            Another suffix, or a non-finite field in a JSON file.
        OSError
            The file cannot be written (the message names it).
        """
        from ._files import atomic_write_text  # params.py also loads alone (tools/)
        path = os.fspath(path)
        text = self.to_toml() if file_format(path) == "TOML" else self.to_json()
        atomic_write_text(path, text)

    def to_c(self) -> CParams:
        """The C record, for the raw exports."""
        return CParams(*(getattr(self, name) for name in FIELD_NAMES))

    def replace(self, **changes) -> "Params":
        """A copy with the given fields changed (`dataclasses.replace`)."""
        return dataclasses.replace(self, **changes)


def _read_limited(path: str) -> bytes:
    """The file's bytes; refuses devices and anything over MAX_FILE_BYTES."""
    try:
        mode = os.stat(path).st_mode
        if not (stat.S_ISREG(mode) or stat.S_ISFIFO(mode)):
            raise ParamsError(f"cannot read parameter file '{path}': not a regular file")
        with open(path, "rb") as f:
            raw = f.read(MAX_FILE_BYTES + 1)
    except OSError as e:
        raise ParamsError(f"cannot read parameter file '{path}': "
                          f"{e.strerror or e}") from None
    if len(raw) > MAX_FILE_BYTES:
        raise ParamsError(f"{path}: longer than {MAX_FILE_BYTES >> 20} MiB, too long for a "
                          f"parameter file")
    return raw


def _toml_float(v: float) -> str:
    """A TOML float that reads back to the same double."""
    if math.isnan(v):
        return "nan"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    return repr(float(v))  # shortest round-trip form, always with '.' or 'e'
