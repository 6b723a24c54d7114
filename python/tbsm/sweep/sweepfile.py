"""The sweep file: a TOML description of many parameter sets, read and checked.

A sweep varies some fields of a base parameter record and computes the
objective grid at every resulting parameter set (a "point").  The design is
either the Cartesian product of per-field axes (`[axes]`) or a sample of a
box of fields (`[sample]`: Sobol, Latin hypercube or plain random).  Every
problem is found here, before any cluster starts or anything is written, and
reported as one line naming it (SweepSpecError).
"""
from __future__ import annotations

import dataclasses
import hashlib
import math
import os
import tomllib
import warnings

import numpy as np

from .._files import read_capped
from .._json import dumps
from .. import schema
from ..schema import ENGINES, SEARCHES
from ..work import ANALYSIS
from ..params import FIELD_NAMES, Params

DEFAULT_N = 21
MAX_N = 1001
# Sweeps are analysis: the research setting unless the file says otherwise.
# The game's range: p_min (the lower end of [p_min, 1]) recorded with the
# work settings; the default is the grid's own lower end.
DEFAULT_SETTINGS = {**ANALYSIS, "p_min": schema.P_MIN_DEFAULT}
DEFAULT_MAX_POINTS = 100_000
DEFAULT_MAX_EQUILIBRIA = 8
# How a point's equilibria are found, part of a store's identity: the
# certified equilibria of the continuous game (tbsm.equilibria).  Stores of
# earlier versions, which kept the grid game's, lack it and are not resumed.
EQUILIBRIA = "certified"
DESIGNS = ("sobol", "latin", "random", "saltelli")

# Sweep files are small; reading stops here, so a wrong path (a device, an
# endless pipe) fails at once.
MAX_FILE_BYTES = 1 << 20

# The work area settings a sweep file may give, in the form Work(**settings)
# takes, each with its check (tbsm.schema's, as every input's): a new
# setting is one line here.
def _engine(value, where, key):
    return where.checked(schema.choice, value, f"[sweep] {key}", ENGINES)


def _search(value, where, key):
    return where.checked(schema.choice, value, f"[sweep] {key}", SEARCHES)


def _tolerance(value, where, key):
    return where.checked(schema.tolerance, value, f"[sweep] {key}")


def _p_min(value, where, key):
    return where.checked(schema.in_span, value, f"[sweep] {key}", schema.P_MIN_SMALLEST,
                         schema.P_MIN_DEFAULT)


WORK_KEYS = {"engine": _engine, "search": _search, "epsabs": _tolerance, "epsrel": _tolerance,
             "p_min": _p_min}

_SWEEP_KEYS = ("n", *WORK_KEYS, "base", "max_points", "points_per_chunk", "max_equilibria",
               "store", "planner", "derivatives")
# What a store keeps: "full", every variable; "equilibria", no grids (the
# bounds, the certified equilibria, their count, status and regime class).
STORE_KINDS = ("full", "equilibria")
_SAMPLE_KEYS = ("design", "size", "seed")


class SweepSpecError(ValueError):
    """A sweep file that cannot be run (one-line message naming the problem)."""


@dataclasses.dataclass
class SweepSpec:
    """A checked sweep: the grid settings, the base record and the design.

    Points are numbered in C order over `shape`; `point_values(k)` gives the
    varied fields of point k and `point_params(k)` its full record.
    """
    text: str
    source: str
    n: int
    work: dict                       # Work(**work): engine, search, epsabs, epsrel
    base: Params
    base_source: str
    design: str                      # "product" or one of DESIGNS
    fields: tuple[str, ...]          # the varied fields, in the file's order
    values: tuple[np.ndarray, ...]   # product: one axis each; sample: one column each
    scales: tuple[str, ...]          # "linear" or "log", one per field
    size: int | None = None          # sample designs
    seed: int | None = None
    max_points: int = DEFAULT_MAX_POINTS
    points_per_chunk: int | None = None  # None: the cost model's (tbsm.sweep.plan)
    max_equilibria: int = DEFAULT_MAX_EQUILIBRIA
    store: str = "full"              # one of STORE_KINDS
    # The optional variables: the planner's welfare weights ("sum", "size"
    # or (w_a, w_b)), None for no planner; the fields of the derivatives.
    planner: object = None
    derivatives: tuple[str, ...] = ()

    @property
    def engine(self) -> str:
        return self.work["engine"]

    @property
    def search(self) -> str:
        return self.work["search"]

    @property
    def is_product(self) -> bool:
        return self.design == "product"

    @property
    def dims(self) -> tuple[str, ...]:
        """Names of the point dimensions of the store."""
        return self.fields if self.is_product else ("point",)

    @property
    def shape(self) -> tuple[int, ...]:
        return tuple(len(v) for v in self.values) if self.is_product else (self.size,)

    @property
    def npoints(self) -> int:
        return math.prod(self.shape)

    def point_values(self, k: int) -> dict[str, float]:
        """The varied fields of point k (C order over `shape`)."""
        if self.is_product:
            index = np.unravel_index(k, self.shape)
            return {f: float(v[i]) for f, v, i in zip(self.fields, self.values, index)}
        return {f: float(v[k]) for f, v in zip(self.fields, self.values)}

    def point_params(self, k: int) -> Params:
        return self.base.replace(**self.point_values(k))

    def identity(self) -> dict:
        """What fixes the results, bit for bit: two sweeps with the same
        identity write the same store.  Floats are written in hexadecimal so
        that equality is exact; the design's values enter through a digest."""
        h = hashlib.sha256()
        for field, values in zip(self.fields, self.values):
            h.update(field.encode() + b"\0")
            h.update(np.ascontiguousarray(values, dtype="<f8").tobytes())
        return {
            "n": self.n,
            **{k: float(v).hex() if isinstance(v, float) else v for k, v in self.work.items()},
            "base": {k: float(v).hex() for k, v in self.base.as_dict().items()},
            "design": self.design,
            "fields": list(self.fields),
            "scales": list(self.scales),
            "shape": list(self.shape),
            "values_sha256": h.hexdigest(),
            "points_per_chunk": self.points_per_chunk,
            "max_equilibria": self.max_equilibria,
            "equilibria": EQUILIBRIA,
            "store": self.store,
            # Only when asked for, so that a store without them keeps its identity.
            **({"planner": self.planner if isinstance(self.planner, str) else
                [float(w).hex() for w in self.planner]} if self.planner is not None else {}),
            **({"derivatives": list(self.derivatives)} if self.derivatives else {}),
        }

    def fingerprint(self) -> str:
        text = dumps(self.identity(), sort_keys=True, separators=(",", ":"))
        return hashlib.sha256(text.encode()).hexdigest()


# --------------------------------------------------------------------------
# Reading
# --------------------------------------------------------------------------
def load(path) -> SweepSpec:
    """Reads and checks a sweep file; raises SweepSpecError."""
    path = os.fspath(path)
    try:
        raw = read_capped(path, MAX_FILE_BYTES)
    except OSError as e:
        raise SweepSpecError(f"cannot read sweep file '{path}': {e.strerror or e}") from None
    try:
        text = raw.decode("utf-8")
        data = tomllib.loads(text)
    except (UnicodeDecodeError, tomllib.TOMLDecodeError) as e:
        raise SweepSpecError(f"{path}: not valid TOML: {str(e).splitlines()[0]}") from None
    return from_mapping(data, text=text, source=path,
                        folder=os.path.dirname(os.path.abspath(path)))


def from_mapping(data: dict, text: str = "", source: str = "sweep",
                 folder: str | None = None) -> SweepSpec:
    """Checks a parsed sweep file; `folder` resolves a relative `base`."""
    where = _Where(source)
    unknown = [k for k in data if k not in ("sweep", "axes", "sample")]
    if unknown:
        raise where.error(f"unknown table [{unknown[0]}] (expected [sweep], [axes] or [sample])")
    settings = where.table(data.get("sweep", {}), "[sweep]")
    for key in settings:
        if key not in _SWEEP_KEYS:
            raise where.error(f"[sweep] unknown key '{key}' (expected one of "
                              f"{', '.join(_SWEEP_KEYS)})")

    n = where.integer(settings.get("n", DEFAULT_N), "[sweep] n", 2, MAX_N)
    work = {key: check(settings.get(key, DEFAULT_SETTINGS[key]), where, key)
            for key, check in WORK_KEYS.items()}
    if work["p_min"] == schema.P_MIN_DEFAULT:
        # The default range is the one every store made before the setting
        # existed was computed on: left out, their identities still match.
        del work["p_min"]
    max_points = where.integer(settings.get("max_points", DEFAULT_MAX_POINTS),
                               "[sweep] max_points", 1)
    max_eq = where.integer(settings.get("max_equilibria", DEFAULT_MAX_EQUILIBRIA),
                           "[sweep] max_equilibria", 1, 10_000)
    base, base_source = _base(settings.get("base"), where, folder)

    has_axes, has_sample = "axes" in data, "sample" in data
    if has_axes and has_sample:
        raise where.error("give either [axes] (a product design) or [sample], not both")
    if not (has_axes or has_sample):
        raise where.error("nothing to sweep: add an [axes] or a [sample] table")
    if has_axes:
        design, size, seed = "product", None, None
        fields, values, scales = _axes(data["axes"], where, max_points)
    else:
        design, fields, values, scales, size, seed = _sample(data["sample"], where, max_points)
    store = settings.get("store", "full")
    if store not in STORE_KINDS:
        raise where.error(f"[sweep] store: '{store}' is not one of "
                          f"{', '.join(repr(k) for k in STORE_KINDS)}")
    per_chunk = settings.get("points_per_chunk")
    if per_chunk is not None:
        per_chunk = where.integer(per_chunk, "[sweep] points_per_chunk", 1)
    planner = _planner(settings.get("planner", False), where)
    derivatives = _derivatives(settings.get("derivatives", False), fields, where)
    return SweepSpec(text=text, source=source, n=n, work=work, base=base,
                     base_source=base_source, design=design, fields=fields, values=values,
                     scales=scales, size=size, seed=seed, max_points=max_points,
                     points_per_chunk=per_chunk, max_equilibria=max_eq, store=store,
                     planner=planner, derivatives=derivatives)


def _planner(value, where):
    """[sweep] planner: false (none), true or "sum", "size", or [w_a, w_b]
    (finite, not negative, not both 0)."""
    if value is False:
        return None
    if value is True:
        return "sum"
    if value in ("sum", "size"):
        return value
    if isinstance(value, list) and len(value) == 2:
        wa, wb = (where.number(v, "[sweep] planner weight") for v in value)
        if min(wa, wb) >= 0 and max(wa, wb) > 0 and math.isfinite(wa + wb):
            return (wa, wb)
    raise where.error(f"[sweep] planner must be true, false, \"sum\", \"size\" or [w_a, w_b] "
                      f"(finite, >= 0, not both 0), not {value!r}")


def _derivatives(value, fields, where) -> tuple[str, ...]:
    """[sweep] derivatives: false (none), true (the swept fields) or a list of fields."""
    if value is False:
        return ()
    if value is True:
        return tuple(fields)
    if not isinstance(value, list) or not value:
        raise where.error(f"[sweep] derivatives must be true, false or a list of fields, not "
                          f"{value!r}")
    for name in value:
        if not isinstance(name, str):
            raise where.error(f"[sweep] derivatives: {name!r} is not a field name")
        where.field(name, "[sweep] derivatives:")
    if len(set(value)) != len(value):
        raise where.error("[sweep] derivatives repeats a field")
    return tuple(value)


class _Where:
    """One-line errors prefixed with the file they are about."""

    def __init__(self, source):
        self.source = source

    def error(self, message) -> SweepSpecError:
        return SweepSpecError(f"{self.source}: {message}")

    def table(self, value, name):
        if not isinstance(value, dict):
            raise self.error(f"{name} must be a table")
        return value

    def checked(self, check, value, name, *args):
        """check(value, name, *args), a validator of tbsm.schema."""
        try:
            return check(value, name, *args)
        except schema.Invalid as e:
            raise self.error(str(e)) from None

    def number(self, value, name) -> float:
        return self.checked(schema.number, value, name)

    def integer(self, value, name, low=None, high=None) -> int:
        if isinstance(value, bool) or not isinstance(value, int):
            raise self.error(f"{name} must be an integer, not {value!r}")
        if low is not None and value < low:
            raise self.error(f"{name} must be at least {low}, not {value}")
        if high is not None and value > high:
            raise self.error(f"{name} must be at most {high}, not {value}")
        return value

    def field(self, name, table):
        if name not in FIELD_NAMES:
            raise self.error(f"{table} unknown field '{name}' (`tbsm params --fields` "
                             f"lists the 22 fields)")
        return name


def _base(value, where, folder):
    if value is None:
        return Params.baseline(), "baseline"
    if not isinstance(value, str) or not value:
        raise where.error("[sweep] base must be the path of a parameter file")
    path = value if os.path.isabs(value) or folder is None else os.path.join(folder, value)
    return Params.load(path), value


def _too_many(npoints, max_points, where):
    if npoints > max_points:
        raise where.error(f"the design has {npoints} points, more than max_points = "
                          f"{max_points} (raise [sweep] max_points to allow it)")


def _axes(table, where, max_points):
    where.table(table, "[axes]")
    if not table:
        raise where.error("[axes] is empty: give at least one field")
    # Every axis is checked and counted before any is made: the size of the
    # design is refused before it is allocated.
    makers = []
    for name, spec in table.items():
        where.field(name, "[axes]")
        label = f"[axes] {name}"
        if isinstance(spec, list):
            if not spec:
                raise where.error(f"{label}: empty list of values")
            values = [where.number(v, f"{label} value") for v in spec]
            makers.append((name, label, len(values), "linear",
                           lambda values=values: np.array(values)))
        elif isinstance(spec, dict):
            makers.append((name, label, *_range(spec, label, where)))
        else:
            raise where.error(f"{label} must be a list of values or {{start, stop, num}}")
    _too_many(math.prod(m[2] for m in makers), max_points, where)
    fields, values, scales = [], [], []
    for name, label, _, scale, make in makers:
        with np.errstate(over="ignore", invalid="ignore"):
            axis = make()
        if not np.isfinite(axis).all():
            raise where.error(f"{label}: the values overflow double precision (the range is "
                              f"too wide)")
        if len(np.unique(axis)) != len(axis):
            raise where.error(f"{label} repeats a value")
        fields.append(name)
        values.append(axis)
        scales.append(scale)
    return tuple(fields), tuple(values), tuple(scales)


def _range(spec, label, where):
    unknown = [k for k in spec if k not in ("start", "stop", "num", "scale")]
    if unknown:
        raise where.error(f"{label}: unknown key '{unknown[0]}' (expected start, stop, num, "
                          f"scale)")
    for key in ("start", "stop", "num"):
        if key not in spec:
            raise where.error(f"{label}: missing '{key}'")
    start = where.number(spec["start"], f"{label} start")
    stop = where.number(spec["stop"], f"{label} stop")
    num = where.integer(spec["num"], f"{label} num", 1)
    scale = _scale(spec, label, where, start, stop)
    # geomspace keeps both ends exact, as linspace does.
    space = np.geomspace if scale == "log" else np.linspace
    return num, scale, lambda: space(start, stop, num)


def _scale(spec, label, where, low, high):
    scale = spec.get("scale", "linear")
    if scale not in ("linear", "log"):
        raise where.error(f"{label}: scale must be \"linear\" or \"log\", not {scale!r}")
    if scale == "log" and not (low > 0 and high > 0):
        raise where.error(f"{label}: a log scale needs positive bounds, not {low!r} and "
                          f"{high!r}")
    return scale


def _sample(table, where, max_points):
    where.table(table, "[sample]")
    design = table.get("design", "sobol")
    if design not in DESIGNS:
        raise where.error(f"[sample] design must be one of {', '.join(DESIGNS)}, "
                          f"not {design!r}")
    if "size" not in table:
        raise where.error("[sample] missing 'size', the number of points")
    size = where.integer(table["size"], "[sample] size", 2 if design == "saltelli" else 1)
    seed = where.integer(table.get("seed", 0), "[sample] seed", 0)
    ranges = []
    for name, spec in table.items():
        if name in _SAMPLE_KEYS:
            continue
        where.field(name, "[sample]")
        label = f"[sample] {name}"
        if not isinstance(spec, dict):
            raise where.error(f"{label} must be a range {{low, high}}")
        unknown = [k for k in spec if k not in ("low", "high", "scale")]
        if unknown:
            raise where.error(f"{label}: unknown key '{unknown[0]}' (expected low, high, scale)")
        for key in ("low", "high"):
            if key not in spec:
                raise where.error(f"{label}: missing '{key}'")
        low = where.number(spec["low"], f"{label} low")
        high = where.number(spec["high"], f"{label} high")
        if not low < high:
            raise where.error(f"{label}: low must be below high, not {low!r} and {high!r}")
        if not math.isfinite(high - low):
            raise where.error(f"{label}: high - low overflows double precision (the range "
                              f"is too wide)")
        ranges.append((name, low, high, _scale(spec, label, where, low, high)))
    if not ranges:
        raise where.error("[sample] gives no field range: add e.g. rho = {low = 0.1, high = 0.9}")
    if design == "saltelli":
        # `size` is the base sample's: the design has size * (fields + 2) points.
        size *= len(ranges) + 2
    _too_many(size, max_points, where)
    unit = unit_sample(design, size, len(ranges), seed)
    columns = []
    for column, (_, low, high, scale) in zip(unit.T, ranges):
        if scale == "log":
            lo, hi = math.log(low), math.log(high)
            columns.append(np.exp(lo + column * (hi - lo)))
        else:
            columns.append(low + column * (high - low))
    return (design, tuple(r[0] for r in ranges), tuple(columns), tuple(r[3] for r in ranges),
            size, seed)


def unit_sample(design: str, size: int, dims: int, seed: int) -> np.ndarray:
    """size x dims points in the unit cube: scrambled Sobol, Latin hypercube
    or independent uniforms, all from SciPy's qmc module or NumPy's
    generator seeded with `seed`; or a Saltelli design of size / (dims + 2)
    base points (`tbsm.sweep.sensitivity.saltelli_unit`)."""
    if design == "saltelli":
        from .sensitivity import saltelli_unit
        return saltelli_unit(size // (dims + 2), dims, seed)
    if design == "random":
        return np.random.default_rng(seed).random((size, dims))
    from scipy.stats import qmc
    if design == "sobol":
        engine = qmc.Sobol(dims, scramble=True, seed=seed)
    else:
        engine = qmc.LatinHypercube(dims, seed=seed)
    with warnings.catch_warnings():
        # Sobol's balance is best at powers of two; other sizes are allowed.
        warnings.simplefilter("ignore", UserWarning)
        return engine.random(size)
