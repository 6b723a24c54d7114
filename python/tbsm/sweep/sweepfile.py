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
import json
import math
import os
import tomllib
import warnings

import numpy as np

from .._lib import SEARCHES
from ..work import ANALYSIS
from ..params import FIELD_NAMES, Params

DEFAULT_N = 21
MAX_N = 1001
# Sweeps are analysis: the research setting unless the file says otherwise.
DEFAULT_SETTINGS = ANALYSIS
DEFAULT_MAX_POINTS = 100_000
DEFAULT_MAX_EQUILIBRIA = 8
DESIGNS = ("sobol", "latin", "random")

# A chunk holds the points of one task: about TASK_SECONDS of one core, so
# the per-task costs (the scheduler's 2 ms, the client's 5 ms writing one
# file per variable) stay a few per cent of the computing, and at least
# MIN_CHUNKS chunks, so that small sweeps still spread over the workers of
# one machine.  What a cell costs depends on the engine and the search
# (scripts/bench.sh, one core of the reference machine, baseline record).
TASK_SECONDS = 0.25
SECONDS_PER_CELL = {("closed-form", "fast"): 6e-6, ("closed-form", "brent"): 2.3e-5,
                    ("quadrature", "fast"): 1.3e-4, ("quadrature", "brent"): 3.2e-4}
MIN_CHUNKS = 4

_SWEEP_KEYS = ("n", "engine", "search", "epsabs", "epsrel", "base", "max_points",
               "points_per_chunk", "max_equilibria")
_SAMPLE_KEYS = ("design", "size", "seed")


class SweepSpecError(ValueError):
    """A sweep file that cannot be run (one-line message naming the problem)."""


@dataclasses.dataclass(frozen=True)
class Axis:
    """One dimension of a product design: a field and its values in order."""
    field: str
    values: np.ndarray


@dataclasses.dataclass
class SweepSpec:
    """A checked sweep: the grid settings, the base record and the design.

    Points are numbered in C order over `shape`; `point_values(k)` gives the
    varied fields of point k and `point_params(k)` its full record.
    """
    text: str
    source: str
    n: int
    engine: str
    search: str
    epsabs: float
    epsrel: float
    base: Params
    base_source: str
    design: str                      # "product" or one of DESIGNS
    fields: tuple[str, ...]          # the varied fields, in the file's order
    values: tuple[np.ndarray, ...]   # product: one axis each; sample: one column each
    scales: tuple[str, ...]          # "linear" or "log", one per field
    size: int | None = None          # sample designs
    seed: int | None = None
    max_points: int = DEFAULT_MAX_POINTS
    points_per_chunk: int = 1
    max_equilibria: int = DEFAULT_MAX_EQUILIBRIA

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

    @property
    def chunk_shape(self) -> tuple[int, ...]:
        return chunk_shape(self.shape, self.points_per_chunk)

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
            "engine": self.engine,
            "search": self.search,
            "epsabs": float(self.epsabs).hex(),
            "epsrel": float(self.epsrel).hex(),
            "base": {k: float(v).hex() for k, v in self.base.as_dict().items()},
            "design": self.design,
            "fields": list(self.fields),
            "scales": list(self.scales),
            "shape": list(self.shape),
            "values_sha256": h.hexdigest(),
            "points_per_chunk": self.points_per_chunk,
            "max_equilibria": self.max_equilibria,
        }

    def fingerprint(self) -> str:
        text = json.dumps(self.identity(), sort_keys=True, separators=(",", ":"))
        return hashlib.sha256(text.encode()).hexdigest()


def chunk_shape(shape: tuple[int, ...], points: int) -> tuple[int, ...]:
    """A chunk of about `points` points that is a run of consecutive points
    in C order: the trailing dimensions are taken whole while they fit, the
    next one in part, the leading ones one index at a time."""
    chunk = [1] * len(shape)
    room = max(1, points)
    for d in range(len(shape) - 1, -1, -1):
        chunk[d] = min(shape[d], room)
        if chunk[d] < shape[d]:
            break
        room //= shape[d]
    return tuple(chunk)


def default_points_per_chunk(n: int, npoints: int, engine: str, search: str) -> int:
    cells = TASK_SECONDS / SECONDS_PER_CELL[engine, search]
    by_cost = math.ceil(cells / (n * n))
    by_balance = -(-npoints // MIN_CHUNKS)
    return max(1, min(by_cost, by_balance))


# --------------------------------------------------------------------------
# Reading
# --------------------------------------------------------------------------
def load(path) -> SweepSpec:
    """Reads and checks a sweep file; raises SweepSpecError."""
    path = os.fspath(path)
    try:
        with open(path, "rb") as f:
            raw = f.read()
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
    engine = settings.get("engine", DEFAULT_SETTINGS["engine"])
    if engine not in ("quadrature", "closed-form"):
        raise where.error(f"[sweep] engine must be \"quadrature\" or \"closed-form\", "
                          f"not {engine!r}")
    search = settings.get("search", DEFAULT_SETTINGS["search"])
    if search not in SEARCHES:
        raise where.error(f"[sweep] search must be one of {', '.join(SEARCHES)}, not {search!r}")
    tolerances = {}
    for key in ("epsabs", "epsrel"):
        value = where.number(settings.get(key, DEFAULT_SETTINGS[key]), f"[sweep] {key}")
        if not value > 0:
            raise where.error(f"[sweep] {key} must be positive, not {value!r}")
        tolerances[key] = value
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
        fields, values, scales = _axes(data["axes"], where)
        npoints = math.prod(len(v) for v in values)
    else:
        design, fields, values, scales, size, seed = _sample(data["sample"], where, max_points)
        npoints = size
    if npoints > max_points:
        raise where.error(f"the design has {npoints} points, more than max_points = "
                          f"{max_points} (raise [sweep] max_points to allow it)")
    per_chunk = settings.get("points_per_chunk")
    per_chunk = (default_points_per_chunk(n, npoints, engine, search) if per_chunk is None else
                 where.integer(per_chunk, "[sweep] points_per_chunk", 1))
    return SweepSpec(text=text, source=source, n=n, engine=engine, search=search,
                     epsabs=tolerances["epsabs"], epsrel=tolerances["epsrel"], base=base,
                     base_source=base_source, design=design, fields=fields, values=values,
                     scales=scales, size=size, seed=seed, max_points=max_points,
                     points_per_chunk=per_chunk, max_equilibria=max_eq)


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

    def number(self, value, name) -> float:
        # bool is an int in Python; true/false is a typing mistake here.
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise self.error(f"{name} must be a number, not {type(value).__name__}")
        value = float(value)
        if not math.isfinite(value):
            raise self.error(f"{name} must be finite, not {value!r}")
        return value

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


def _axes(table, where):
    where.table(table, "[axes]")
    if not table:
        raise where.error("[axes] is empty: give at least one field")
    fields, values, scales = [], [], []
    for name, spec in table.items():
        where.field(name, "[axes]")
        label = f"[axes] {name}"
        if isinstance(spec, list):
            if not spec:
                raise where.error(f"{label}: empty list of values")
            axis = np.array([where.number(v, f"{label} value") for v in spec])
            scales.append("linear")
        elif isinstance(spec, dict):
            axis = _range(spec, label, where)
            scales.append(spec.get("scale", "linear"))
        else:
            raise where.error(f"{label} must be a list of values or {{start, stop, num}}")
        if len(np.unique(axis)) != len(axis):
            raise where.error(f"{label} repeats a value")
        fields.append(name)
        values.append(axis)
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
    if scale == "log":
        # geomspace keeps both ends exact, as linspace does.
        return np.geomspace(start, stop, num)
    return np.linspace(start, stop, num)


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
    size = where.integer(table["size"], "[sample] size", 1)
    if size > max_points:
        raise where.error(f"the design has {size} points, more than max_points = "
                          f"{max_points} (raise [sweep] max_points to allow it)")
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
        ranges.append((name, low, high, _scale(spec, label, where, low, high)))
    if not ranges:
        raise where.error("[sample] gives no field range: add e.g. rho = {low = 0.1, high = 0.9}")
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
    generator seeded with `seed`."""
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
