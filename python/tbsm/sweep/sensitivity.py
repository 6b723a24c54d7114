"""Which parameters drive the equilibrium: Sobol indices of a Saltelli sweep.

A Saltelli design (`[sample] design = "saltelli"`, `size` = N) is the
pick-freeze design of OpenTURNS' `SobolIndicesExperiment`: two independent
samples A and B of N points in the fields' box, then for each of the k
fields the matrix A with that field's column taken from B; N (k + 2)
points in all, in the unit cube first and scaled to each field's range
(linear or log) as any sample is.  From the outputs at those points,
OpenTURNS' `SaltelliSensitivityAlgorithm` estimates each field's
first-order index S_i (the share of the output's variance its field
explains alone) and total index S_Ti (its share with every interaction it
takes part in), with bootstrap confidence intervals.  S_Ti - S_i is what
the field does only through interactions; sum S_i <= 1 for an additive
output.

The outputs, per point of the store (`OUTPUTS`): the number of certified
equilibria, the first equilibrium's (lowest p_A) p_A, p_B and objectives,
and the regime, as the indicator of the store's most frequent class.  An
output that is constant has no variance to share out; one that is missing
at some point (no equilibrium there) has no index: both are reported, not
estimated.
"""
from __future__ import annotations

import dataclasses

import numpy as np

ESTIMATOR = "OpenTURNS SaltelliSensitivityAlgorithm"
BOOTSTRAP = 500
CONFIDENCE = 0.95


def saltelli_unit(base: int, dims: int, seed: int) -> np.ndarray:
    """The Saltelli design of `base` points per sample in the unit cube of
    `dims` dimensions: base * (dims + 2) rows, A, B, then each A with one
    column from B (OpenTURNS' order), reproducible from `seed`."""
    import openturns as ot
    ot.RandomGenerator.SetSeed(int(seed))
    uniform = ot.ComposedDistribution([ot.Uniform(0.0, 1.0)] * dims)
    return np.array(ot.SobolIndicesExperiment(uniform, int(base)).generate())


@dataclasses.dataclass(frozen=True)
class Indices:
    """First-order and total indices of one output, one entry per field,
    with their bootstrap intervals ((low, high) each)."""
    first: np.ndarray
    total: np.ndarray
    first_interval: np.ndarray   # fields x 2
    total_interval: np.ndarray


def indices(inputs: np.ndarray, output: np.ndarray, base: int, bootstrap: int = BOOTSTRAP,
            confidence: float = CONFIDENCE, seed: int = 0) -> Indices:
    """Sobol indices of `output` (one value per row of the Saltelli design
    `inputs`, base * (fields + 2) rows) by Saltelli's estimator, with
    `bootstrap` resamples for intervals at `confidence` (seeded: the same
    call gives the same intervals)."""
    import openturns as ot
    inputs = np.asarray(inputs, dtype=float)
    output = np.asarray(output, dtype=float).reshape(-1, 1)
    if inputs.shape[0] != base * (inputs.shape[1] + 2) or output.shape[0] != inputs.shape[0]:
        raise ValueError("the design is not a Saltelli design of this base size")
    ot.RandomGenerator.SetSeed(int(seed))
    algorithm = ot.SaltelliSensitivityAlgorithm(ot.Sample(inputs), ot.Sample(output), int(base))
    algorithm.setBootstrapSize(int(bootstrap))
    algorithm.setConfidenceLevel(float(confidence))

    def interval(iv):
        return np.column_stack([np.array(iv.getLowerBound()), np.array(iv.getUpperBound())])

    return Indices(np.array(algorithm.getFirstOrderIndices()),
                   np.array(algorithm.getTotalOrderIndices()),
                   interval(algorithm.getFirstOrderIndicesInterval()),
                   interval(algorithm.getTotalOrderIndicesInterval()))


def _chosen(ds, name, which):
    """Variable `name` at each point's first (lowest p_A) or last (highest
    p_A, among those the store keeps) equilibrium; NaN where there is none."""
    values = np.asarray(ds[name].values, dtype=float)
    if which == "first":
        return values[..., 0]
    count = np.asarray(ds["n_equilibria"].values, dtype=float)
    slot = np.clip(np.nan_to_num(count, nan=1.0), 1, values.shape[-1]).astype(int) - 1
    return np.take_along_axis(values, slot[..., None], axis=-1)[..., 0]


def _regime(ds, which):
    text = np.asarray(ds["regime"].values, dtype=object)
    classes, counts = np.unique(text.astype(str), return_counts=True)
    modal = classes[np.argmax(counts)]
    return (text == modal).astype(float), f"regime is {modal}"


# name -> (what it is, its values at every point of a store, given which
# equilibrium: "first" or "last")
OUTPUTS = {
    "n_equilibria": ("number of certified equilibria",
                     lambda ds, w: (np.asarray(ds["n_equilibria"].values, dtype=float), None)),
    "pa": ("p_A of the {} equilibrium", lambda ds, w: (_chosen(ds, "equilibrium_pa", w), None)),
    "pb": ("p_B of the {} equilibrium", lambda ds, w: (_chosen(ds, "equilibrium_pb", w), None)),
    "omega_a": ("bank A's objective at the {} equilibrium",
                lambda ds, w: (_chosen(ds, "equilibrium_omega_a", w), None)),
    "omega_b": ("bank B's objective at the {} equilibrium",
                lambda ds, w: (_chosen(ds, "equilibrium_omega_b", w), None)),
    "regime": ("indicator of the most frequent regime", _regime),
}


@dataclasses.dataclass
class Result:
    """One output's indices, or why it has none (`skipped`)."""
    output: str
    description: str
    indices: Indices | None = None
    skipped: str | None = None


def analyse(ds, outputs=None, bootstrap=BOOTSTRAP, confidence=CONFIDENCE,
            equilibrium="first") -> dict:
    """Indices of each output of a complete Saltelli store (an xarray
    Dataset), at each point's first (lowest p_A) or last equilibrium.  Returns {"fields", "base", "results": [Result], "design",
    "estimator"}; raises ValueError for a store of another design."""
    import json
    if ds.attrs.get("design") != "saltelli":
        raise ValueError(f"the store's design is {ds.attrs.get('design')!r}, not a Saltelli "
                         f"design ([sample] design = \"saltelli\")")
    fields = list(json.loads(ds.attrs["identity"])["fields"])
    inputs = np.column_stack([np.asarray(ds[f].values, dtype=float) for f in fields])
    base = inputs.shape[0] // (len(fields) + 2)
    results = []
    for name in outputs or OUTPUTS:
        description, values = OUTPUTS[name]
        y, label = values(ds, equilibrium)
        result = Result(name, label or description.format(equilibrium))
        missing = int((~np.isfinite(y)).sum())
        if missing:
            result.skipped = f"missing at {missing} of {y.size} points (no equilibrium there)"
        elif np.ptp(y) == 0:
            result.skipped = f"constant ({y[0]:g}): no variance to share"
        else:
            result.indices = indices(inputs, y, base, bootstrap, confidence)
        results.append(result)
    import openturns as ot
    return {"fields": fields, "base": base, "results": results,
            "design": {"kind": "saltelli", "base_size": base, "points": int(inputs.shape[0]),
                       "seed": ds.attrs.get("seed"), "fields": fields},
            "equilibrium": equilibrium,
            "estimator": {"name": ESTIMATOR, "openturns": ot.__version__,
                          "bootstrap": int(bootstrap), "confidence": float(confidence)}}


def table(report) -> str:
    """The indices as a text table, one line per output and field."""
    lines = [f"Sobol indices by {report['estimator']['name']} "
             f"(OpenTURNS {report['estimator']['openturns']}), Saltelli design of "
             f"{report['design']['points']} points (base {report['base']}), "
             f"{report['estimator']['bootstrap']} bootstrap resamples, "
             f"{100 * report['estimator']['confidence']:g}% intervals",
             f"{'output':<14} {'field':<14} {'first order [interval]':<28} "
             f"{'total [interval]':<28}"]
    for r in report["results"]:
        if r.indices is None:
            lines.append(f"{r.output:<14} {r.skipped}")
            continue
        for j, field in enumerate(report["fields"]):
            ix = r.indices
            lines.append(f"{r.output:<14} {field:<14} "
                         f"{ix.first[j]:7.3f} [{ix.first_interval[j, 0]:6.3f}, "
                         f"{ix.first_interval[j, 1]:6.3f}]   "
                         f"{ix.total[j]:7.3f} [{ix.total_interval[j, 0]:6.3f}, "
                         f"{ix.total_interval[j, 1]:6.3f}]")
    return "\n".join(lines)


def as_json(report, store: str) -> dict:
    """The report as JSON data, with the store, design and estimator."""
    out = {"store": store, "design": report["design"], "estimator": report["estimator"],
           "equilibrium": report["equilibrium"], "outputs": {}}
    for r in report["results"]:
        entry = {"description": r.description}
        if r.indices is None:
            entry["skipped"] = r.skipped
        else:
            ix = r.indices
            entry.update({f: {"first": float(ix.first[j]),
                              "first_interval": [float(v) for v in ix.first_interval[j]],
                              "total": float(ix.total[j]),
                              "total_interval": [float(v) for v in ix.total_interval[j]]}
                          for j, f in enumerate(report["fields"])})
        out["outputs"][r.output] = entry
    return out


def figure(report, path: str, title: str, provenance: dict | None = None,
           formats=("png",)) -> list[str]:
    """Bar chart: per output, each field's first-order and total index with
    its interval; written atomically to `path` (a .png name; the other
    `formats` beside it), with `provenance` in the files' metadata.
    Returns the paths."""
    from .. import figstyle
    with figstyle.style():
        fig = _bars(report, title)
    try:
        stem = path[:-len(".png")] if path.endswith(".png") else path
        return figstyle.save(fig, stem, formats, title=title.replace("\n", " "),
                             provenance=provenance, dpi=110)
    finally:
        figstyle.close(fig)


def _bars(report, title: str):
    from .. import figstyle
    plt = figstyle.pyplot()
    shown = [r for r in report["results"] if r.indices is not None]
    fields = report["fields"]
    fig, axes = plt.subplots(len(shown) or 1, 1, figsize=(8.5, 1.2 + 1.9 * max(1, len(shown))),
                             squeeze=False, layout="constrained")
    x = np.arange(len(fields))
    first, total = figstyle.SENSITIVITY_COLOURS
    for ax, r in zip(axes[:, 0], shown):
        ix = r.indices
        for offset, values, interval, label, colour in (
                (-0.18, ix.first, ix.first_interval, "first order $S_i$", first),
                (0.18, ix.total, ix.total_interval, "total $S_{Ti}$", total)):
            err = np.abs(np.vstack([values - interval[:, 0], interval[:, 1] - values]))
            ax.bar(x + offset, values, 0.36, yerr=err, capsize=3, color=colour, label=label)
        ax.set_xticks(x, [figstyle.field_symbol(f) for f in fields])
        ax.set_ylim(min(0.0, float(np.min([ix.first_interval, ix.total_interval]))) - 0.02,
                    max(1.0, float(np.max([ix.first_interval, ix.total_interval]))) + 0.02)
        ax.set_ylabel("index")
        ax.set_title(r.description, fontsize=10)
        ax.axhline(0, color="black", linewidth=0.6)
    axes[0, 0].legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize=8)
    figstyle.caption(fig, title, 10)
    return fig
