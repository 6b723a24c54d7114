"""The model parameter record: field table, dataclass, TOML/JSON files.

FIELDS is the one place where every field is described (order of the C
record, role, scale, the range the formulas need); the `params` command and
the documentation are generated from it.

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
import re
import stat
import tomllib
from importlib import resources

# (name, description).  The order is the order of tbsm_params.  Each
# description is one line in four labelled parts, "ROLE Scale: ... Range:
# ... Outside: ...": what the field does, its unit or scale, the values the
# formulas need, and what happens outside them (tools/gen_param_docs.py
# splits on the labels to build docs/parameters.md).
FIELDS: tuple[tuple[str, str], ...] = (
    ("sigma1", "period-1 scale of the map coefficients: g = exp(sigma1^2/2 - a sigma1), "
               "K = g Phi(a - sigma1) - Phi(a), I = g Phi(b - sigma1) = E[exp(sigma1 (u - a)); "
               "u < b]. Scale: per unit of the standard normal shock u (dimensionless). "
               "Range: any real; 0 gives K = 0 and I = Phi(b). Outside: no range is assumed; "
               "once sigma1^2/2 - a sigma1 exceeds 709, g overflows and objectives turn "
               "infinite or NaN, and the tail term's search fails (status 5)"),
    ("sigma2", "period-2 scale of Lambda2, the exponent of exp(sigma2 (eps2 - t)) in its "
               "reading: weights sigma2 (rho2 + gamma2) and sigma2 rho2 of the integrals, "
               "factors G and H. Scale: per unit of the standard normal period-2 shock "
               "(dimensionless). Range: any real; 0 gives Lambda2 = 1 - Phi(b). Outside: no "
               "range is assumed; once G = exp(sigma2^2 (1 - rho2^2)/2 - c sigma2) overflows "
               "at the bracket end c = -5 (sigma2 above about 34 at the baseline), the "
               "tail term's search fails (status 5)"),
    ("gamma2", "period-2 loading of the first map argument a = eps*(impact): the period-2 "
               "threshold of the band b < u < a is t(u) = c + gamma2 (a - u). "
               "Scale: dimensionless. Range: any real. Outside: no range is assumed"),
    ("price_base", "intercept of the price impact, impact = price_base + price_slope "
                   "(w_a N*(ka) + w_b N*(kb)), and constant term of every bound equation. "
                   "Scale: threshold units (those of k, a unit-variance asset shock). "
                   "Range: any real. Outside: no range is assumed"),
    ("kdag_base", "level that k-dagger blends with the price impact, "
                  "kdag = (1 - kdag_weight) kdag_base + kdag_weight impact. "
                  "Scale: threshold units. Range: any real. Outside: no range is assumed"),
    ("cap_a", "bank A's capital term: period-2 capitalisation is built on cap + I - 1 (ratio "
              "(cap + I - 1)/Lambda2 + 1, level (cap + I - 1 + Lambda2) size). "
              "Scale: capital per unit of size (capital-ratio units, as tail_cap). "
              "Range: any real. Outside: no range is assumed"),
    ("cap_b", "bank B's capital term, as cap_a. Scale: capital per unit of size. "
              "Range: any real. Outside: no range is assumed"),
    ("size_a", "bank A's size: weight w_a = size_a/(size_a + size_b) in the price impact and "
               "the bank bounds; multiplies bank A's capital level (capital and spread terms). "
               "Scale: any unit shared with size_b; the impact sees only the ratio. "
               "Range: >= 0, with size_a + size_b > 0. Outside: a negative own weight reverses "
               "the bound bracket and a zero total makes the weights NaN; either way the bank "
               "bound search fails (status 5, \"Failed computing bank A k bound\")"),
    ("size_b", "bank B's size: w_b = size_b/(size_a + size_b), as size_a for bank B. "
               "Scale: any unit shared with size_a. Range: >= 0, with size_a + size_b > 0. "
               "Outside: as size_a (\"Failed computing bank B k bound\")"),
    ("rho", "loading of the asset shock on the systematic factor: shock = rho x + s eps, "
            "s = sqrt(1 - rho^2), eps*(k) = (k - rho x)/s, N*(k) = Phi(eps*(k)). "
            "Scale: correlation (dimensionless). Range: -1 < rho < 1, and rho != 0 when "
            "w_tail != 0; near |rho| = 1 double precision ends it first (below). Outside: "
            "|rho| >= 1 makes s zero or NaN and the global bound search fails (status 5, "
            "\"Failed computing k global upper bound\"); rho = 0 with the tail term on divides "
            "the innovation by 0, so the tail term is a 0/1 step; near |rho| = 1 (from about "
            "0.9999 at the baseline) s is so small that N* is exactly 0 or 1 at the bounds: "
            "the bounds are still found, but the thresholds N*^-1(p N*(bound)) are -inf or "
            "+inf, and the objectives fail (the quadrature engine, status 5) or mean nothing"),
    ("rho2", "period-2 correlation: eps2 = rho2 u + s2 w, s2 = sqrt(1 - rho2^2), in the "
             "Lambda2 integrals. Scale: correlation (dimensionless). Range: -1 < rho2 < 1. "
             "Outside: s2 is 0 or NaN, the Lambda2 quadrature fails and so does every "
             "objective (status 5, \"Could not evaluate objective funcs\" in the grid)"),
    ("x_decay", "decay of the systematic factor into period 2: "
                "X2(z) = (1 - x_decay) x + x_vol z. Scale: dimensionless fraction. "
                "Range: any real (0 keeps x, 1 forgets it). Outside: no range is assumed"),
    ("x_vol", "scale of the standard normal period-2 innovation z in X2(z). "
              "Scale: standard deviations of the systematic factor. Range: != 0 when "
              "w_tail != 0 (normally > 0). Outside: 0 with the tail term on makes the "
              "innovation infinite and the tail term a 0/1 step; a negative x_vol flips z, so "
              "the tail term reads the other tail"),
    ("price_slope", "slope of the price impact in the size-weighted probability "
                    "w_a N*(ka) + w_b N*(kb), and scale term of the bound equations. "
                    "Scale: threshold units per unit of probability. Range: >= 0; 0 makes "
                    "every bound equal price_base. Outside: a negative slope reverses the "
                    "bound bracket and the global bound fails (status 5)"),
    ("kdag_weight", "weight of the price impact in k-dagger. Scale: dimensionless. "
                    "Range: any real; 0 gives kdag = kdag_base, 1 gives kdag = impact. "
                    "Outside: no range is assumed"),
    ("w_cap", "weight of the capital term T = (cap + I - 1 + Lambda2(t(0))) size, the "
              "period-2 capital level at the central innovation z = 0; added. "
              "Scale: objective units per unit of capital level. Range: any real; exactly 0 "
              "skips the term. Outside: NaN evaluates the term and makes the objective NaN"),
    ("w_spread", "weight of the spread term |S2 - S1|, S = (Lambda2(t(z)) - L) size at "
                 "z1 = Phi^-1(q_1) and z2 = Phi^-1(q_2); subtracted. Scale: objective units "
                 "per unit of capital level. Range: any real; exactly 0 skips the term. "
                 "Outside: NaN makes the objective NaN"),
    ("q_1", "first probability level of the spread term, z1 = Phi^-1(q_1). "
            "Scale: probability. Range: 0 < q_1 < 1 when w_spread != 0. Outside: outside "
            "[0, 1] z1 is NaN and the Lambda2 quadrature fails (status 5); 0 gives the finite "
            "limit z1 = -inf, 1 (z1 = +inf) a NaN objective"),
    ("q_2", "second probability level of the spread term, z2 = Phi^-1(q_2). "
            "Scale: probability. Range: 0 < q_2 < 1 when w_spread != 0. Outside: as q_1"),
    ("w_tail", "weight of the tail risk R = Phi(z*), the distribution value of the period-2 "
               "capital ratio at tail_cap; subtracted. Scale: objective units per unit of "
               "probability. Range: any real; exactly 0 skips the term and the root search "
               "it needs. Outside: NaN makes the objective NaN"),
    ("tail_cap", "capital-ratio level of the tail risk: eps_dag_2 in [-5, 5] with "
                 "C(eps_dag_2) = tail_cap is solved for; read only when w_tail != 0. "
                 "Scale: capital ratio. Range: any real. Outside: a level the ratio does not "
                 "reach on [-5, 5] clamps eps_dag_2 to -5 or 5 and the tail term saturates "
                 "near 0 or 1 (status 0)"),
    ("x", "current value of the systematic factor: shift rho x of every conditional shock "
          "and (1 - x_decay) x in period 2. Scale: standard deviations of the factor. "
          "Range: any real. Outside: no range is assumed"),
)

FIELD_NAMES: tuple[str, ...] = tuple(name for name, _ in FIELDS)

_LABELS = ("Scale:", "Range:", "Outside:")
_PARTS = re.compile(r"^(?P<role>.+?) Scale: (?P<scale>.+?)\. Range: (?P<range>.+?)\. "
                    r"Outside: (?P<outside>.+)$")


def field_parts(name: str, doc: str | None = None) -> dict[str, str]:
    """The four parts of a field's description: ``role``, ``scale``, ``range``
    and ``outside``.

    Parameters
    ----------
    name : str
        The field.
    doc : str, optional
        A description to split instead of the field's own in `FIELDS`.

    Raises
    ------
    ValueError
        Naming the field, when the description lacks a label, repeats one or
        has them out of order ("ROLE Scale: ... Range: ... Outside: ...").
    """
    if doc is None:
        doc = dict(FIELDS)[name]
    m = _PARTS.match(doc)
    if m is None or any(doc.count(label) != 1 for label in _LABELS):
        raise ValueError(f"FIELDS['{name}']: the description must read "
                         f"'ROLE. Scale: ... Range: ... Outside: ...', each label once")
    parts = m.groupdict()
    parts["role"] = parts["role"].rstrip(".")
    return parts


class ParamsError(ValueError):
    """A parameter file or record that cannot be used (one-line message)."""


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
            raise ParamsError(f"{source}: unknown field '{unknown[0]}'")
        missing = [k for k in FIELD_NAMES if k not in data]
        if missing:
            raise ParamsError(f"{source}: missing field '{missing[0]}'")
        values = {}
        for name in FIELD_NAMES:
            v = data[name]
            if isinstance(v, _TooLarge):
                raise ParamsError(f"{source}: field '{name}' does not fit a double "
                                  f"(its magnitude exceeds 1.8e308)")
            # bool is an int in Python; a true/false field is a typing mistake.
            if isinstance(v, bool) or not isinstance(v, (int, float)):
                raise ParamsError(
                    f"{source}: field '{name}' must be a number, not {type(v).__name__}")
            try:
                value = float(v)
            except OverflowError:
                raise ParamsError(f"{source}: field '{name}' does not fit a double "
                                  f"(its magnitude exceeds 1.8e308)") from None
            if not math.isfinite(value):
                raise ParamsError(f"{source}: field '{name}' is {value}; parameter files and "
                                  f"mappings need finite numbers")
            values[name] = value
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
                                  parse_constant=_json_constant)
        except (UnicodeDecodeError, tomllib.TOMLDecodeError, json.JSONDecodeError) as e:
            raise ParamsError(f"{path}: not valid {fmt}: {str(e).splitlines()[0]}") from None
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
