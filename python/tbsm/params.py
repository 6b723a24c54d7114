"""The model parameter record: field table, dataclass, TOML/JSON files.

FIELDS is the one place where every field is described (order of the C
record, role, scale, the range the formulas need); the `params` command and
the documentation are generated from it.
"""
from __future__ import annotations

import ctypes
import dataclasses
import json
import math
import os
import tomllib
from importlib import resources

# (name, one-line description).  The order is the order of tbsm_params.
FIELDS: tuple[tuple[str, str], ...] = (
    ("sigma1", "period-1 scale: g = exp((sigma1/2 - a) sigma1) and the shifted arguments "
               "a - sigma1, b - sigma1 of I, K, L; any real"),
    ("sigma2", "period-2 scale: weights and offsets of the four Lambda2 integrals and the "
               "factors G, H; any real"),
    ("gamma2", "period-2 loading of the first map argument a (eps* of the price impact); "
               "enters as gamma2 + rho2 and gamma2 a; any real"),
    ("price_base", "intercept of the price impact and constant term of the bound equations; "
                   "on the scale of the thresholds k; any real"),
    ("kdag_base", "level blended with the price impact in k-dagger, "
                  "kdag = (1 - kdag_weight) kdag_base + kdag_weight impact; scale of k; any real"),
    ("cap_a", "bank A's capital term, entering period-2 capitalisation as cap + I - 1; any real"),
    ("cap_b", "bank B's capital term, as cap_a; any real"),
    ("size_a", "bank A's size: weight w_a = size_a/(size_a + size_b) in the price impact and "
               "multiplier of the capital level; >= 0 for the bounds, size_a + size_b != 0"),
    ("size_b", "bank B's size, as size_a; >= 0 for the bounds, size_a + size_b != 0"),
    ("rho", "loading of the assets on the systematic factor: s = sqrt(1 - rho^2), "
            "eps*(k) = (k - rho x)/s; |rho| < 1, rho != 0 when w_tail != 0"),
    ("rho2", "period-2 correlation: s2 = sqrt(1 - rho2^2) in the Lambda2 integrals; |rho2| < 1"),
    ("x_decay", "decay of the systematic factor into period 2, "
                "X2(z) = (1 - x_decay) x + x_vol z; any real (typically 0..1)"),
    ("x_vol", "scale of the standard normal period-2 innovation z in X2(z); "
              "!= 0 when w_tail != 0"),
    ("price_slope", "slope of the price impact in w_a N*(ka) + w_b N*(kb); "
                    ">= 0 for the threshold bounds"),
    ("kdag_weight", "weight of the price impact in k-dagger; any real (typically 0..1)"),
    ("w_cap", "weight of the capital term (period-2 capital level at z = 0); 0 switches it off"),
    ("w_spread", "weight of the spread term |S2 - S1| between the innovations z1, z2; "
                 "0 switches it off"),
    ("q_1", "first probability level, z1 = Phi^-1(q_1) of the spread term; "
            "0 < q_1 < 1 when w_spread != 0"),
    ("q_2", "second probability level, z2 = Phi^-1(q_2) of the spread term; "
            "0 < q_2 < 1 when w_spread != 0"),
    ("w_tail", "weight of the tail-risk term (distribution of the period-2 capital ratio "
               "at tail_cap); 0 switches it off"),
    ("tail_cap", "capital-ratio floor whose distribution value is the tail risk; "
                 "read only when w_tail != 0; any real"),
    ("x", "current value of the systematic factor: shift rho x of every conditional shock "
          "and (1 - x_decay) x in period 2; any real"),
)

FIELD_NAMES: tuple[str, ...] = tuple(name for name, _ in FIELDS)


class ParamsError(ValueError):
    """A parameter file or record that cannot be used (one-line message)."""


class CParams(ctypes.Structure):
    """Mirror of the C record tbsm_params: 22 doubles in the order of FIELDS."""
    _fields_ = [(name, ctypes.c_double) for name in FIELD_NAMES]


@dataclasses.dataclass
class Params:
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
    def from_mapping(cls, data, source: str = "parameters") -> "Params":
        """Builds a record from a flat mapping of all 22 fields, each a number.

        Raises ParamsError naming the first missing, unknown or mistyped field.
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
            # bool is an int in Python; a true/false field is a typing mistake.
            if isinstance(v, bool) or not isinstance(v, (int, float)):
                raise ParamsError(
                    f"{source}: field '{name}' must be a number, not {type(v).__name__}")
            values[name] = float(v)
        return cls(**values)

    @classmethod
    def baseline(cls) -> "Params":
        """The bundled baseline record."""
        text = resources.files(__package__).joinpath("baseline.json").read_text()
        return cls.from_mapping(json.loads(text), "baseline.json")

    @classmethod
    def load(cls, path) -> "Params":
        """Reads a .toml or .json file (TOML when the suffix is .toml)."""
        path = os.fspath(path)
        try:
            with open(path, "rb") as f:
                raw = f.read()
        except OSError as e:
            raise ParamsError(f"cannot read parameter file '{path}': "
                              f"{e.strerror or e}") from None
        toml = path.lower().endswith(".toml")
        try:
            text = raw.decode("utf-8")
            data = tomllib.loads(text) if toml else json.loads(text)
        except (UnicodeDecodeError, tomllib.TOMLDecodeError, json.JSONDecodeError) as e:
            raise ParamsError(f"{path}: not valid {'TOML' if toml else 'JSON'}: "
                              f"{str(e).splitlines()[0]}") from None
        return cls.from_mapping(data, path)

    # --- output -----------------------------------------------------------
    def as_dict(self) -> dict:
        return {name: getattr(self, name) for name in FIELD_NAMES}

    def to_json(self) -> str:
        return json.dumps(self.as_dict(), indent=1) + "\n"

    def to_toml(self, comments: bool = True) -> str:
        """Flat TOML, one `name = value` per field, each preceded by its description."""
        lines = ["# tbsm model parameters (tbsm_params), in the record's order"]
        for name, doc in FIELDS:
            if comments:
                lines.append(f"# {doc}")
            lines.append(f"{name} = {_toml_float(getattr(self, name))}")
        return "\n".join(lines) + "\n"

    def save(self, path) -> None:
        """Writes TOML when the suffix is .toml, JSON otherwise."""
        path = os.fspath(path)
        text = self.to_toml() if path.lower().endswith(".toml") else self.to_json()
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def to_c(self) -> CParams:
        return CParams(*(getattr(self, name) for name in FIELD_NAMES))

    def replace(self, **changes) -> "Params":
        return dataclasses.replace(self, **changes)


def _toml_float(v: float) -> str:
    """A TOML float that reads back to the same double."""
    if math.isnan(v):
        return "nan"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    text = repr(float(v))  # shortest round-trip form, always with '.' or 'e'
    return text
