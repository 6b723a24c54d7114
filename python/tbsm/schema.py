"""The schema of the model's inputs, as data: the parameter record's fields
with their domains and the conditions between them, the work area's
settings, and the one set of validators every reader of an input uses.

- `FIELD_SPECS`: each field of tbsm_params in the record's order, with its
  role, scale, `Domain` (open or closed ends, or "not 0"), the `Condition`
  on other fields under which the domain applies, the conditions it shares
  with other fields, and what happens outside.  `tbsm.FIELDS`, the
  comments of a parameter file, ``tbsm params --fields``, the explorer's
  controls and docs/parameters.md (tools/gen_param_docs.py) are made from
  it; `violations` checks a record against it.
- `SETTINGS`: each setting of the work area, with its kind, range or
  choices; `ANALYSIS` (the research setting) and `LIBRARY_DEFAULTS`.
- The validators, `number`, `integer`, `c_int`, `choice` and `tolerance`:
  the command line, the sweep files, the explorer's requests, parameter
  files and `tbsm.Work` check their values with these, so that one input
  is refused the same way wherever it comes from.  Each raises `Invalid`
  (a ValueError; `InvalidType` is also a TypeError, `InvalidSize` also an
  OverflowError), whose message starts with the name it was given; a
  reader adds where the value came from.

The domains are what the formulas need, not checks the library makes: the
library computes with any record and reports what fails.  `violations`
names the fields a failure is likely about.

This module uses the standard library only: tools/gen_param_docs.py loads
it on its own, without the package (which would load the library).
"""
from __future__ import annotations

import dataclasses
import math
import operator
import re
from typing import Any, Mapping

# --------------------------------------------------------------------------
# The validators
# --------------------------------------------------------------------------
INT_MIN, INT_MAX = -(2 ** 31), 2 ** 31 - 1


class Invalid(ValueError):
    """A value an input cannot take; the message names it and says why."""


class InvalidType(Invalid, TypeError):
    """A value of the wrong type (a string for a number, a bool for an integer)."""


class InvalidSize(Invalid, OverflowError):
    """An integer beyond what the library's record holds."""


def number(value: Any, name: str, needs: str = "it must be a finite number") -> float:
    """`value` as a finite double.

    Parameters
    ----------
    value
        An int or a float (numpy's included); not a bool, which is a
        typing mistake in a file or a request.
    name : str
        How the message names the value (``"field 'rho'"``, ``"tol"``).
    needs : str, optional
        The end of the message for a NaN or an infinity.

    Raises
    ------
    InvalidType
        Not a number.
    Invalid
        Beyond the largest double, NaN or infinite.
    """
    if isinstance(value, bool) or not _is_number(value):
        raise InvalidType(f"{name} must be a number, not {type(value).__name__}")
    try:
        value = float(value)
    except OverflowError:
        raise Invalid(f"{name} does not fit a double (its magnitude exceeds 1.8e308)") from None
    if not math.isfinite(value):
        raise Invalid(f"{name} is {value}; {needs}")
    return value


def _is_number(value: Any) -> bool:
    if isinstance(value, (int, float)):
        return True
    # numpy's scalars, without importing numpy here
    kind = getattr(getattr(value, "dtype", None), "kind", None)
    return kind in ("i", "u", "f") and getattr(value, "ndim", 1) == 0


def integer(value: Any, name: str, low: int | None = None, high: int | None = None) -> int:
    """`value` as an int within [low, high] (either end may be None).

    Raises
    ------
    InvalidType
        Not an integer (a bool or a float with an integral value included).
    Invalid
        Outside the range: "NAME must be from LOW to HIGH" when both ends
        are given, else "at least LOW" or "at most HIGH".
    """
    if isinstance(value, bool) or not (isinstance(value, int) or _is_integer(value)):
        raise InvalidType(f"{name} must be an integer, not {value!r}")
    value = int(value)
    below = low is not None and value < low
    above = high is not None and value > high
    if below or above:
        if low is not None and high is not None:
            raise Invalid(f"{name} must be from {low} to {high}, not {value}")
        raise Invalid(f"{name} must be at least {low}, not {value}" if below else
                      f"{name} must be at most {high}, not {value}")
    return value


def _is_integer(value: Any) -> bool:
    kind = getattr(getattr(value, "dtype", None), "kind", None)
    return kind in ("i", "u") and getattr(value, "ndim", 1) == 0


def c_int(value: Any, name: str) -> int:
    """`value` as a C int: InvalidType for a non-integer, InvalidSize outside int32."""
    if isinstance(value, bool) or not (isinstance(value, int) or _is_integer(value)):
        raise InvalidType(f"{name} must be an integer, not {type(value).__name__}")
    value = int(value)
    if not INT_MIN <= value <= INT_MAX:
        raise InvalidSize(f"{name} = {value} does not fit a C int ({INT_MIN} .. {INT_MAX})")
    return value


def choice(value: Any, name: str, choices) -> Any:
    """`value` if it is one of `choices`: "NAME must be one of A, B, not V" otherwise."""
    if not isinstance(value, str) or value not in choices:
        raise Invalid(f"{name} must be one of {', '.join(choices)}, not {value!r}")
    return value


def tolerance(value: Any, name: str) -> float:
    """A tolerance a user asks for: a positive finite number.  (A work area
    takes 0 too, `SETTINGS`; the searches then stop only at their step
    limits, which no input should ask for.)"""
    value = number(value, name, needs="a tolerance must be positive and finite")
    if not value > 0.0:
        raise Invalid(f"{name} must be positive and finite, not {value!r}")
    return value


# --------------------------------------------------------------------------
# Domains and conditions
# --------------------------------------------------------------------------
@dataclasses.dataclass(frozen=True)
class Domain:
    """The values a field's formulas need on their own.

    lo, hi: the ends (None: unbounded on that side); lo_closed, hi_closed:
    whether each end belongs to it; nonzero: 0 excluded.
    """
    lo: float | None = None
    hi: float | None = None
    lo_closed: bool = True
    hi_closed: bool = True
    nonzero: bool = False

    @property
    def closed(self) -> bool:
        """Both ends belong to the domain."""
        return self.lo_closed and self.hi_closed

    def holds(self, value: float) -> bool:
        """Whether `value` lies in the domain (NaN and the infinities never
        do: no formula evaluates at them, "any real" included)."""
        if not math.isfinite(value) or (self.nonzero and value == 0.0):
            return False
        if self.lo is not None and (value < self.lo or (not self.lo_closed and value == self.lo)):
            return False
        if self.hi is not None and (value > self.hi or (not self.hi_closed and value == self.hi)):
            return False
        return True

    def describe(self, name: str) -> str:
        """The domain as the docs write it: "any real", ">= 0", "!= 0", "-1 < rho < 1",
        "0 < pa <= 1"."""
        above = ">=" if self.lo_closed else ">"
        below = "<=" if self.hi_closed else "<"
        if self.lo is not None and self.hi is not None:
            return f"{self.lo:g} {'<=' if self.lo_closed else '<'} {name} {below} {self.hi:g}"
        if self.lo is not None:
            return f"{above} {self.lo:g}"
        if self.hi is not None:
            return f"{below} {self.hi:g}"
        return "!= 0" if self.nonzero else "any real"


ANY_REAL = Domain()
NON_NEGATIVE = Domain(lo=0.0)
NONZERO = Domain(nonzero=True)


def open_interval(lo: float, hi: float) -> Domain:
    return Domain(lo, hi, lo_closed=False, hi_closed=False)


_OPS = {">": operator.gt, ">=": operator.ge, "<": operator.lt, "<=": operator.le,
        "!=": operator.ne}


@dataclasses.dataclass(frozen=True)
class Condition:
    """A condition between fields: the sum of `fields` compared with `value`
    by `op`, required only where `when` holds."""
    fields: tuple[str, ...]
    op: str
    value: float
    when: "Condition | None" = None

    @property
    def text(self) -> str:
        """As the docs write it, e.g. "size_a + size_b > 0", "rho != 0 when w_tail != 0"."""
        core = f"{' + '.join(self.fields)} {self.op} {self.value:g}"
        return core if self.when is None else f"{core} when {self.when.text}"

    def holds(self, record: Mapping[str, float]) -> bool:
        """Whether `record` (field -> value) meets it; a NaN meets nothing."""
        if self.when is not None and not self.when.holds(record):
            return True
        total = sum(record[f] for f in self.fields)
        return not math.isnan(total) and _OPS[self.op](total, self.value)


TAIL_ON = Condition(("w_tail",), "!=", 0.0)
SPREAD_ON = Condition(("w_spread",), "!=", 0.0)
SIZES_POSITIVE = Condition(("size_a", "size_b"), ">", 0.0)
# rho = 0 with the tail term on: the innovation is divided by 0, the tail
# term becomes a 0/1 step; every formula still evaluates.
RHO_WITH_TAIL = Condition(("rho",), "!=", 0.0, when=TAIL_ON)
# The requirements a record may break with the formulas still evaluating
# (the results then mean little): a record breaking one is warned about,
# one breaking any other is refused.
EVALUATES_OUTSIDE: tuple[Condition, ...] = (RHO_WITH_TAIL,)


# --------------------------------------------------------------------------
# The fields
# --------------------------------------------------------------------------
# A field's description, "ROLE. Scale: ... Range: ... Outside: ...": the
# labels and how the description is read back.
_LABELS = ("Scale:", "Range:", "Outside:")
_PARTS = re.compile(r"^(?P<role>.+?) Scale: (?P<scale>.+?)\. Range: (?P<range>.+?)\. "
                    r"Outside: (?P<outside>.+)$")


@dataclasses.dataclass(frozen=True)
class FieldSpec:
    """One field of the record.

    Attributes
    ----------
    name, role, scale, outside : str
        What the field does, its unit or scale, what happens outside its range.
    domain : Domain
        The values its formulas need...
    when : Condition or None
        ...where this holds (q_1 matters only with the spread term on).
    conditions : tuple of (str, Condition)
        Conditions it shares with other fields, each with the word that
        joins it to the domain in the docs ("with", "and").
    note : str
        The rest of the range's prose, as the docs continue it.
    ratio_scale : bool
        Only ratios of the field to another matter (the sizes): its
        natural axis is logarithmic.
    """
    name: str
    role: str
    scale: str
    domain: Domain
    outside: str
    when: Condition | None = None
    conditions: tuple[tuple[str, Condition], ...] = ()
    note: str = ""
    ratio_scale: bool = False

    def __post_init__(self):
        # A spec the readers of its description or its domain would misread
        # is refused where it is written.
        d = self.domain
        if d.lo is not None and d.hi is not None and (d.lo > d.hi or
                                                      (d.lo == d.hi and not d.closed)):
            raise ValueError(f"FIELDS['{self.name}']: cannot read the range "
                             f"'{self.range}': it is empty")
        for label in _LABELS:
            if any(label in part for part in (self.role, self.scale, self.range, self.outside)):
                raise ValueError(f"FIELDS['{self.name}']: cannot read the range "
                                 f"'{self.range}': a part of the description holds the label "
                                 f"'{label}'")

    @property
    def domain_text(self) -> str:
        """The domain, with the condition it applies under: "0 < q_1 < 1 when w_spread != 0"."""
        text = self.domain.describe(self.name)
        return text if self.when is None else f"{text} when {self.when.text}"

    @property
    def range(self) -> str:
        """The range the formulas need, as the docs write it."""
        joined = "".join(f", {word} {c.text}" for word, c in self.conditions)
        return f"{self.domain_text}{joined}{self.note}"

    @property
    def doc(self) -> str:
        """One line in four labelled parts: "ROLE. Scale: ... Range: ... Outside: ..."."""
        return f"{self.role}. Scale: {self.scale}. Range: {self.range}. Outside: {self.outside}"

    def violation(self, record: Mapping[str, float]) -> str | None:
        """The first requirement `record` breaks for this field (its text), or None."""
        if (self.when is None or self.when.holds(record)) and \
                not self.domain.holds(record[self.name]):
            return self.domain_text
        for _, c in self.conditions:
            if not c.holds(record):
                return c.text
        return None


_NO_RANGE = "no range is assumed"
_RHO_OUTSIDE = (
    "|rho| >= 1 makes s zero or NaN and the global bound search fails (status 5, "
    "\"Failed computing k global upper bound\"); rho = 0 with the tail term on divides the "
    "innovation by 0, so the tail term is a 0/1 step; near |rho| = 1 (from about 0.9999 at "
    "the baseline) s is so small that N* is exactly 0 or 1 at the bounds: the bounds are "
    "still found, but the thresholds N*^-1(p N*(bound)) are -inf or +inf, and the objectives "
    "fail (the quadrature engine, status 5) or mean nothing")

# The order is the order of tbsm_params.
FIELD_SPECS: tuple[FieldSpec, ...] = (
    FieldSpec("sigma1",
              "period-1 scale of the map coefficients: g = exp(sigma1^2/2 - a sigma1), "
              "K = g Phi(a - sigma1) - Phi(a), I = g Phi(b - sigma1) = E[exp(sigma1 (u - a)); "
              "u < b]",
              "per unit of the standard normal shock u (dimensionless)", ANY_REAL,
              "no range is assumed; once sigma1^2/2 - a sigma1 exceeds 709, g overflows and "
              "objectives turn infinite or NaN, and the tail term's search fails (status 5)",
              note="; 0 gives K = 0 and I = Phi(b)"),
    FieldSpec("sigma2",
              "period-2 scale of Lambda2, the exponent of exp(sigma2 (eps2 - t)) in its "
              "reading: weights sigma2 (rho2 + gamma2) and sigma2 rho2 of the integrals, "
              "factors G and H",
              "per unit of the standard normal period-2 shock (dimensionless)", ANY_REAL,
              "no range is assumed; once G = exp(sigma2^2 (1 - rho2^2)/2 - c sigma2) "
              "overflows at the bracket end c = -5 (sigma2 above about 34 at the baseline), "
              "the tail term's search fails (status 5)",
              note="; 0 gives Lambda2 = 1 - Phi(b)"),
    FieldSpec("gamma2",
              "period-2 loading of the first map argument a = eps*(impact): the period-2 "
              "threshold of the band b < u < a is t(u) = c + gamma2 (a - u)",
              "dimensionless", ANY_REAL, _NO_RANGE),
    FieldSpec("price_base",
              "intercept of the price impact, impact = price_base + price_slope "
              "(w_a N*(ka) + w_b N*(kb)), and constant term of every bound equation",
              "threshold units (those of k, a unit-variance asset shock)", ANY_REAL, _NO_RANGE),
    FieldSpec("kdag_base",
              "level that k-dagger blends with the price impact, "
              "kdag = (1 - kdag_weight) kdag_base + kdag_weight impact",
              "threshold units", ANY_REAL, _NO_RANGE),
    FieldSpec("cap_a",
              "bank A's capital term: period-2 capitalisation is built on cap + I - 1 (ratio "
              "(cap + I - 1)/Lambda2 + 1, level (cap + I - 1 + Lambda2) size)",
              "capital per unit of size (capital-ratio units, as tail_cap)", ANY_REAL,
              _NO_RANGE),
    FieldSpec("cap_b", "bank B's capital term, as cap_a", "capital per unit of size", ANY_REAL,
              _NO_RANGE),
    FieldSpec("size_a",
              "bank A's size: weight w_a = size_a/(size_a + size_b) in the price impact and "
              "the bank bounds; multiplies bank A's capital level (capital and spread terms)",
              "any unit shared with size_b; the impact sees only the ratio", NON_NEGATIVE,
              "a negative own weight reverses the bound bracket and a zero total makes the "
              "weights NaN; either way the bank bound search fails (status 5, \"Failed "
              "computing bank A k bound\")",
              conditions=(("with", SIZES_POSITIVE),), ratio_scale=True),
    FieldSpec("size_b",
              "bank B's size: w_b = size_b/(size_a + size_b), as size_a for bank B",
              "any unit shared with size_a", NON_NEGATIVE,
              "as size_a (\"Failed computing bank B k bound\")",
              conditions=(("with", SIZES_POSITIVE),), ratio_scale=True),
    FieldSpec("rho",
              "loading of the asset shock on the systematic factor: shock = rho x + s eps, "
              "s = sqrt(1 - rho^2), eps*(k) = (k - rho x)/s, N*(k) = Phi(eps*(k))",
              "correlation (dimensionless)", open_interval(-1.0, 1.0), _RHO_OUTSIDE,
              conditions=(("and", RHO_WITH_TAIL),),
              note="; near |rho| = 1 double precision ends it first (below)"),
    FieldSpec("rho2",
              "period-2 correlation: eps2 = rho2 u + s2 w, s2 = sqrt(1 - rho2^2), in the "
              "Lambda2 integrals",
              "correlation (dimensionless)", open_interval(-1.0, 1.0),
              "s2 is 0 or NaN, the Lambda2 quadrature fails and so does every objective "
              "(status 5, \"Could not evaluate objective funcs\" in the grid)"),
    FieldSpec("x_decay",
              "decay of the systematic factor into period 2: X2(z) = (1 - x_decay) x + x_vol z",
              "dimensionless fraction", ANY_REAL, _NO_RANGE,
              note=" (0 keeps x, 1 forgets it)"),
    FieldSpec("x_vol", "scale of the standard normal period-2 innovation z in X2(z)",
              "standard deviations of the systematic factor", NONZERO,
              "0 with the tail term on makes the innovation infinite and the tail term a 0/1 "
              "step; a negative x_vol flips z, so the tail term reads the other tail",
              when=TAIL_ON, note=" (normally > 0)"),
    FieldSpec("price_slope",
              "slope of the price impact in the size-weighted probability "
              "w_a N*(ka) + w_b N*(kb), and scale term of the bound equations",
              "threshold units per unit of probability", NON_NEGATIVE,
              "a negative slope reverses the bound bracket and the global bound fails "
              "(status 5)",
              note="; 0 makes every bound equal price_base"),
    FieldSpec("kdag_weight", "weight of the price impact in k-dagger", "dimensionless",
              ANY_REAL, _NO_RANGE, note="; 0 gives kdag = kdag_base, 1 gives kdag = impact"),
    FieldSpec("w_cap",
              "weight of the capital term T = (cap + I - 1 + Lambda2(t(0))) size, the "
              "period-2 capital level at the central innovation z = 0; added",
              "objective units per unit of capital level", ANY_REAL,
              "NaN evaluates the term and makes the objective NaN",
              note="; exactly 0 skips the term"),
    FieldSpec("w_spread",
              "weight of the spread term |S2 - S1|, S = (Lambda2(t(z)) - L) size at "
              "z1 = Phi^-1(q_1) and z2 = Phi^-1(q_2); subtracted",
              "objective units per unit of capital level", ANY_REAL,
              "NaN makes the objective NaN", note="; exactly 0 skips the term"),
    FieldSpec("q_1", "first probability level of the spread term, z1 = Phi^-1(q_1)",
              "probability", open_interval(0.0, 1.0),
              "outside [0, 1] z1 is NaN and the Lambda2 quadrature fails (status 5); 0 gives "
              "the finite limit z1 = -inf, 1 (z1 = +inf) a NaN objective",
              when=SPREAD_ON),
    FieldSpec("q_2", "second probability level of the spread term, z2 = Phi^-1(q_2)",
              "probability", open_interval(0.0, 1.0), "as q_1", when=SPREAD_ON),
    FieldSpec("w_tail",
              "weight of the tail risk R = Phi(z*), the distribution value of the period-2 "
              "capital ratio at tail_cap; subtracted",
              "objective units per unit of probability", ANY_REAL,
              "NaN makes the objective NaN",
              note="; exactly 0 skips the term and the root search it needs"),
    FieldSpec("tail_cap",
              "capital-ratio level of the tail risk: eps_dag_2 in [-5, 5] with "
              "C(eps_dag_2) = tail_cap is solved for; read only when w_tail != 0",
              "capital ratio", ANY_REAL,
              "a level the ratio does not reach on [-5, 5] clamps eps_dag_2 to -5 or 5 and the "
              "tail term saturates near 0 or 1 (status 0)"),
    FieldSpec("x",
              "current value of the systematic factor: shift rho x of every conditional shock "
              "and (1 - x_decay) x in period 2",
              "standard deviations of the factor", ANY_REAL, _NO_RANGE),
)

FIELD_NAMES: tuple[str, ...] = tuple(f.name for f in FIELD_SPECS)



def split_doc(name: str, doc: str) -> dict[str, str]:
    """A description read back into its parts, ``role``, ``scale``, ``range``
    and ``outside`` (the inverse of `FieldSpec.doc`, for a description
    written by hand); ValueError naming the field when a label is missing,
    repeated or out of order."""
    m = _PARTS.match(doc)
    if m is None or any(doc.count(label) != 1 for label in _LABELS):
        raise ValueError(f"FIELDS['{name}']: the description must read "
                         f"'ROLE. Scale: ... Range: ... Outside: ...', each label once")
    parts = m.groupdict()
    parts["role"] = parts["role"].rstrip(".")
    return parts
SPECS: dict[str, FieldSpec] = {f.name: f for f in FIELD_SPECS}

# Each field's symbol in math text (matplotlib's, TeX's), as figures and
# tables print it: the names of the formulas above, a Greek letter where
# the name is one, the bank or the part as a subscript.
SYMBOLS: dict[str, str] = {
    "sigma1": r"\sigma_1", "sigma2": r"\sigma_2", "gamma2": r"\gamma_2",
    "price_base": r"\mathrm{price}_{\mathrm{base}}",
    "kdag_base": r"k^{\dagger}_{\mathrm{base}}",
    "cap_a": r"\mathrm{cap}_A", "cap_b": r"\mathrm{cap}_B",
    "size_a": r"\mathrm{size}_A", "size_b": r"\mathrm{size}_B",
    "rho": r"\rho", "rho2": r"\rho_2", "x_decay": r"x_{\mathrm{decay}}",
    "x_vol": r"x_{\mathrm{vol}}", "price_slope": r"\mathrm{price}_{\mathrm{slope}}",
    "kdag_weight": r"k^{\dagger}_{\mathrm{weight}}", "w_cap": r"w_{\mathrm{cap}}",
    "w_spread": r"w_{\mathrm{spread}}", "q_1": r"q_1", "q_2": r"q_2",
    "w_tail": r"w_{\mathrm{tail}}", "tail_cap": r"\mathrm{tail}_{\mathrm{cap}}", "x": r"x",
}


def violations(record: Mapping[str, float]) -> list[dict[str, Any]]:
    """The fields of `record` (field -> value) outside what their formulas
    need: ``{"field", "range", "value"}`` each, ``range`` the requirement
    broken, in the record's order."""
    found = []
    for spec in FIELD_SPECS:
        broken = spec.violation(record)
        if broken is not None:
            found.append({"field": spec.name, "range": broken, "value": record[spec.name]})
    return found


def record_checks(record: Mapping[str, float]) -> tuple[list[dict], list[dict]]:
    """The record's `violations` split in two: those the formulas cannot
    evaluate (a command refuses the record) and those outside the
    documented ranges where they still evaluate (`EVALUATES_OUTSIDE`: a
    command warns, and records the warning)."""
    evaluates = {c.text for c in EVALUATES_OUTSIDE}
    found = violations(record)
    return ([v for v in found if v["range"] not in evaluates],
            [v for v in found if v["range"] in evaluates])


# --------------------------------------------------------------------------
# The work area's settings
# --------------------------------------------------------------------------
# The game's range [p_min, 1] (TBSM_P_MIN_DEFAULT, TBSM_P_MIN_SMALLEST):
# the default is the objective grid's lower end; below 1e-6 the range's end
# would lie closer to 0 than the equilibrium search tells points apart.
P_MIN_DEFAULT = 0.01
P_MIN_SMALLEST = 1e-6
# The codes of tbsm_work's enumerated settings (include/tbsm.h).
ENGINES: dict[str, int] = {"quadrature": 0, "closed-form": 1}
SEARCHES: dict[str, int] = {"brent": 0, "fast": 1}
# The subinterval limit of an integral cannot exceed the workspace's size.
WORKSPACE_SIZE = 128


def in_span(value: Any, name: str, low: float, high: float) -> float:
    """A number from low to high: "NAME must be from LOW to HIGH" otherwise."""
    needs = f"{name} must be from {low:g} to {high:g}"
    value = number(value, name, needs=needs)
    if not low <= value <= high:
        raise Invalid(f"{needs}, not {value}")
    return value


@dataclasses.dataclass(frozen=True)
class Setting:
    """A setting of the work area: a field of the C record, or one kept behind it.

    name: the field and the keyword of `Work`; doc: one line for the docs;
    kind: int or float; low, high: the range accepted (ints); choices: names
    of the codes an enumerated setting takes (its value may be a name or a
    code); setter: the export that sets the field and checks the code
    (None: the field is written directly); getter: the export that reads a
    setting kept beyond the record's fields (None: the field is read);
    span: the closed range a float setting takes (None: any finite
    number >= 0).
    """
    name: str
    doc: str
    kind: type = int
    low: int = 0
    high: int = INT_MAX
    choices: Mapping[str, int] | None = None
    setter: str | None = None
    getter: str | None = None
    span: tuple[float, float] | None = None

    def check(self, value: Any) -> int | float:
        """The value to store; InvalidType (a TypeError), InvalidSize (an
        OverflowError) or Invalid (a ValueError) otherwise."""
        if self.kind is float:
            if self.span is not None:
                return in_span(value, self.name, *self.span)
            value = number(value, self.name, needs=f"{self.name} must be a finite number >= 0")
            if not value >= 0.0:
                raise Invalid(f"{self.name} must be a finite number >= 0, not {value}")
            return value
        if self.choices is not None and isinstance(value, str):
            try:
                return self.choices[value]
            except KeyError:
                names = ", ".join(self.choices)
                raise Invalid(f"{self.name} must be one of {names}, not {value!r}") from None
        value = c_int(value, self.name)
        if self.choices is None and not self.low <= value <= self.high:
            raise Invalid(f"{self.name} must be from {self.low} to {self.high}, not {value}")
        return value

    def describe(self, code: int | float) -> int | float | str:
        """The value as saved in metadata: the name of an enumerated code."""
        if self.choices is not None:
            for name, c in self.choices.items():
                if c == code:
                    return name
        return code


# Every setting of the work area, in one table: Work's keywords and
# attributes, their checks, and the metadata saved with a grid come from it.
SETTINGS: tuple[Setting, ...] = (
    Setting("engine", "integration engine: 'quadrature' (0, GSL's adaptive quadrature, the "
                      "default) or 'closed-form' (1, exact through the bivariate normal)",
            choices=ENGINES, setter="tbsm_work_set_engine"),
    Setting("search", "period-2 threshold search: 'brent' (0, GSL's Brent, the default) or "
                      "'fast' (1, safeguarded Newton on Lambda2's slope)",
            choices=SEARCHES, setter="tbsm_work_set_search"),
    Setting("max_iter", "iterations of every root search (default 64)", low=1),
    Setting("limit", f"subintervals of every adaptive integral, 1 to {WORKSPACE_SIZE} "
                     f"(default {WORKSPACE_SIZE})", low=1, high=WORKSPACE_SIZE),
    Setting("epsrel", "relative tolerance of integrals and root searches (default 1e-5)",
            kind=float),
    Setting("epsabs", "absolute tolerance of integrals and root searches (default 1e-5)",
            kind=float),
    Setting("p_min", f"lower end of the game's range [p_min, 1] of both banks' p, "
                     f"{P_MIN_SMALLEST:g} to {P_MIN_DEFAULT:g} (default {P_MIN_DEFAULT:g}, the "
                     f"grid's own lower end)",
            kind=float, setter="tbsm_work_set_p_min", getter="tbsm_work_p_min",
            span=(P_MIN_SMALLEST, P_MIN_DEFAULT)),
)

SETTINGS_BY_NAME: dict[str, Setting] = {s.name: s for s in SETTINGS}

# The recommended setting for research use: the exact integrals, the fast
# period-2 threshold search, and tolerances at which the searches converge
# as far as the exact integrals allow.  Objectives come within about 1e-11
# of a 30-digit evaluation (tools/check_engine_accuracy.py), against errors
# up to 2e-3 with the library's defaults; a grid cell is about sixty times
# cheaper than with the defaults (scripts/bench.sh).  The command line's
# default.
ANALYSIS: dict[str, Any] = {"engine": "closed-form", "search": "fast", "epsabs": 1e-12,
                            "epsrel": 1e-12}
# The settings of a newly allocated work area (tbsm_work_alloc): the
# library's own defaults, which the golden tables pin bit for bit.
LIBRARY_DEFAULTS: dict[str, Any] = {"engine": "quadrature", "search": "brent", "epsabs": 1e-5,
                                    "epsrel": 1e-5}
# The limits of a newly allocated work area, which both settings keep.
DEFAULT_LIMITS: dict[str, int] = {"max_iter": 64, "limit": WORKSPACE_SIZE}
# The game's range of a newly allocated work area, which both settings keep.
DEFAULT_RANGE: dict[str, float] = {"p_min": P_MIN_DEFAULT}


__all__ = ["Invalid", "InvalidType", "InvalidSize", "number", "integer", "c_int", "choice",
           "tolerance", "in_span", "Domain", "Condition", "FieldSpec", "FIELD_SPECS", "FIELD_NAMES",
           "SPECS", "SYMBOLS", "split_doc", "violations", "record_checks", "EVALUATES_OUTSIDE",
           "ENGINES", "SEARCHES",
           "WORKSPACE_SIZE", "Setting", "SETTINGS", "SETTINGS_BY_NAME", "ANALYSIS",
           "LIBRARY_DEFAULTS",
           "DEFAULT_LIMITS", "DEFAULT_RANGE", "P_MIN_DEFAULT", "P_MIN_SMALLEST"]
