"""Figures of a sweep store.

- One axis: each bank's equilibrium p and objective against the axis (the
  comparative statics), `comparative_statics.png`.
- Two axes: a map over both axes of which equilibrium holds: its (p_A, p_B),
  "none" or "several", `equilibrium_map.png`.
- A sample (or three axes and more): each equilibrium p against each varied
  field, `equilibria_scatter.png`.

Points whose grid failed, whose objectives are all NaN, and points not yet
computed are shown as such.  An equilibrium's colour on the map depends on
its (p_A, p_B) alone, so maps of different stores can be compared; every
figure names the base record.
"""
from __future__ import annotations

import contextlib
import json
import os

import numpy as np

from .._files import replace_file
from .plan import NO_FINITE_OBJECTIVE

STATICS_PNG = "comparative_statics.png"
MAP_PNG = "equilibrium_map.png"
SCATTER_PNG = "equilibria_scatter.png"
DPI = 130
# Beyond this many distinct equilibria a categorical map is unreadable; the
# map then shows p_A and p_B of the single equilibrium on colour scales.
MAX_CATEGORIES = 16

NONE_COLOUR, SEVERAL_COLOUR, FAILED_COLOUR, MISSING_COLOUR = "#d9d9d9", "#303030", "#e7298a", \
    "#ffffff"
NO_FINITE_COLOUR = "#8c510a"
# The four corner equilibria (p_A, p_B), the common ones, have colours of
# their own; any other takes one of PALETTE by a digest of its values, so
# that it is the same in every store.  Two classes of one map that would
# share a colour: the second takes the next free one.
CORNER_COLOURS = {(0.01, 0.01): "#1b9e77", (1.0, 0.01): "#d95f02", (0.01, 1.0): "#7570b3",
                  (1.0, 1.0): "#e6c200"}
PALETTE = ("#1f77b4", "#aec7e8", "#ff7f0e", "#ffbb78", "#2ca02c", "#98df8a", "#d62728",
           "#ff9896", "#9467bd", "#c5b0d5", "#8c564b", "#c49c94", "#e377c2", "#f7b6d2",
           "#7f7f7f", "#c7c7c7", "#bcbd22", "#dbdb8d", "#17becf", "#9edae5")
A_STYLE = dict(color="#1f77b4", marker="o", ms=8, mfc="none", mew=1.6, ls="none")
B_STYLE = dict(color="#ff7f0e", marker="s", ms=4, ls="none")


def pair_colours(pairs) -> list[str]:
    """The colour of each equilibrium (p_A, p_B) of one map: the same for a
    pair in every store, unless two pairs of the map would share one."""
    import zlib
    taken, colours = set(CORNER_COLOURS.values()), []
    for pa, pb in pairs:
        corner = CORNER_COLOURS.get((round(pa, 12), round(pb, 12)))
        if corner is not None:
            colours.append(corner)
            continue
        start = zlib.crc32(f"{pa:.6g},{pb:.6g}".encode())
        for k in range(len(PALETTE)):
            colour = PALETTE[(start + k) % len(PALETTE)]
            if colour not in taken:
                break
        taken.add(colour)
        colours.append(colour)
    return colours


def plot_store(store, outdir) -> list[str]:
    """Writes the figures that suit the store's design into `outdir`
    (created if needed; each file replaced in one step).  Returns the paths."""
    import xarray as xr
    ds = xr.open_zarr(os.fspath(store))
    view = _View(ds)
    outdir = os.path.abspath(os.fspath(outdir))
    if view.is_product and len(view.fields) == 1:
        figures = [(statics_figure(view), STATICS_PNG)]
    elif view.is_product and len(view.fields) == 2:
        figures = [(map_figure(view), MAP_PNG)]
    else:
        figures = [(scatter_figure(view), SCATTER_PNG)]
    try:
        os.makedirs(outdir, exist_ok=True)
        for fig, name in figures:
            replace_file(os.path.join(outdir, name),
                         lambda tmp, fig=fig: fig.savefig(tmp, dpi=DPI, format="png"))
    finally:
        import matplotlib.pyplot as plt
        for fig, _ in figures:
            plt.close(fig)
    return [os.path.join(outdir, name) for _, name in figures]


def _pyplot():
    import matplotlib
    with contextlib.suppress(Exception):
        matplotlib.use("Agg", force=False)
    import matplotlib.pyplot as plt
    return plt


class _View:
    """The small per-point variables of a store, in memory, points flattened
    in C order; the grids themselves stay on disk."""

    def __init__(self, ds):
        self.ds = ds
        self.n = int(ds.attrs["n"])
        self.engine = ds.attrs.get("engine", "")
        self.source = os.path.basename(ds.attrs.get("sweep_source", "sweep"))
        self.is_product = ds.attrs["design"] == "product"
        dims = ds["status"].dims
        self.base = ds.attrs.get("base_source", "")
        identity = json.loads(ds.attrs["identity"])
        self.fields = list(identity["fields"])  # the sweep file's order
        self.shape = ds["status"].shape
        flat = lambda name: np.asarray(ds[name].values).reshape(-1, *ds[name].shape[len(dims):])
        # Not computed reads as NaN (the fill value): done is 1 or NaN.
        self.done = flat("done") == 1
        self.status = np.where(self.done, flat("status"), 0)
        self.no_finite = self.done & (self.status == NO_FINITE_OBJECTIVE)
        self.failed = self.done & (self.status != 0) & ~self.no_finite
        self.count = np.where(self.done & (self.status == 0), flat("n_equilibria"), -1)
        self.eq_pa, self.eq_pb = flat("equilibrium_pa"), flat("equilibrium_pb")
        self.eq_oa, self.eq_ob = flat("equilibrium_omega_a"), flat("equilibrium_omega_b")
        if self.is_product:
            grids = np.meshgrid(*(ds[f].values for f in self.fields), indexing="ij")
            self.values = {f: g.ravel() for f, g in zip(self.fields, grids)}
        else:
            self.values = {f: np.asarray(ds[f].values) for f in self.fields}

    def axis(self, field):
        return np.asarray(self.ds[field].values)

    def log(self, field) -> bool:
        return self.ds[field].attrs.get("scale") == "log"

    def caption(self):
        missing = int((~self.done).sum())
        parts = [f"base {self.base}", f"{self.done.sum()} of {self.done.size} points",
                 f"{self.n} \u00d7 {self.n} grids", f"engine {self.engine}"]
        if self.failed.any():
            parts.append(f"{self.failed.sum()} failed")
        if self.no_finite.any():
            parts.append(f"{self.no_finite.sum()} without a finite objective")
        if missing:
            parts.append(f"{missing} not computed")
        return ", ".join(parts)


def _log_axis(axis):
    """A log scale labelled at 1, 2 and 5 times the powers of ten, in plain
    numbers: a sweep's range rarely spans a decade."""
    from matplotlib.ticker import FormatStrFormatter, LogLocator, NullFormatter
    getattr(axis.axes, f"set_{axis.axis_name}scale")("log")
    axis.set_major_locator(LogLocator(subs=(1.0, 2.0, 5.0)))
    axis.set_major_formatter(FormatStrFormatter("%g"))
    axis.set_minor_formatter(NullFormatter())


def _edges(values, log=False):
    """Cell edges of a map's axis: halfway between neighbouring values, and
    the first and last values themselves, so that the map covers exactly
    the swept range (one value: a band around it)."""
    v = np.log(values) if log else np.asarray(values, dtype=float)
    if len(v) == 1:
        e = np.array([v[0] - 0.5, v[0] + 0.5]) if not log else np.array([v[0] - 0.1, v[0] + 0.1])
    else:
        e = np.concatenate([[v[0]], 0.5 * (v[1:] + v[:-1]), [v[-1]]])
    return np.exp(e) if log else e


# --------------------------------------------------------------------------
# One axis
# --------------------------------------------------------------------------
def statics_figure(view: _View):
    """Equilibrium p_A, p_B and both objectives against the one axis."""
    plt = _pyplot()
    field = view.fields[0]
    x = view.values[field]
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(8.0, 7.5), sharex=True,
                                      layout="constrained")
    eq = view.count >= 1
    slots = view.eq_pa.shape[1]
    for k in range(slots):
        has = eq & (view.count > k)
        label = k == 0
        top.plot(x[has], view.eq_pa[has, k], label="bank A: equilibrium $p_A$" if label else None,
                 **A_STYLE)
        top.plot(x[has], view.eq_pb[has, k], label="bank B: equilibrium $p_B$" if label else None,
                 **B_STYLE)
        bottom.plot(x[has], view.eq_oa[has, k],
                    label="bank A: $\\Omega_A$ at the equilibrium" if label else None, **A_STYLE)
        bottom.plot(x[has], view.eq_ob[has, k],
                    label="bank B: $\\Omega_B$ at the equilibrium" if label else None, **B_STYLE)
    single = view.count == 1
    for ax, a, b in ((top, view.eq_pa, view.eq_pb), (bottom, view.eq_oa, view.eq_ob)):
        # Lines join consecutive points with exactly one equilibrium.
        ax.plot(x, np.where(single, a[:, 0], np.nan), color=A_STYLE["color"], lw=1.0, alpha=0.6)
        ax.plot(x, np.where(single, b[:, 0], np.nan), color=B_STYLE["color"], lw=1.0, ls="--",
                alpha=0.6)
    _mark_specials(top, x, view, y=-0.04)
    top.set(ylabel="equilibrium relative probability", ylim=(-0.08, 1.05))
    bottom.set(ylabel="objective at the equilibrium", xlabel=field)
    if view.log(field):
        _log_axis(bottom.xaxis)
    for ax in (top, bottom):
        ax.grid(alpha=0.3)
        ax.legend(loc="best", fontsize=9)
    several = int((view.count > 1).sum())
    note = f"; {several} with several equilibria (all shown)" if several else ""
    fig.suptitle(f"Pure-strategy equilibria against {field}\n{view.caption()}{note}",
                 fontsize=11)
    return fig


def _mark_specials(ax, x, view, y):
    """Ticks along the bottom for points with no equilibrium, a failed grid
    or nothing computed yet."""
    for mask, colour, marker, label in (
            (view.count == 0, "#7f7f7f", "|", "no equilibrium"),
            (view.failed, FAILED_COLOUR, "x", "grid failed"),
            (view.no_finite, NO_FINITE_COLOUR, "x", "no finite objective"),
            (~view.done, "#7f7f7f", ".", "not computed")):
        if mask.any():
            ax.plot(x[mask], np.full(mask.sum(), y), ls="none", marker=marker, ms=9,
                    color=colour, label=f"{label} ({mask.sum()})", clip_on=False)


# --------------------------------------------------------------------------
# Two axes
# --------------------------------------------------------------------------
def map_figure(view: _View):
    """Which equilibrium holds over the two axes."""
    plt = _pyplot()
    from matplotlib.colors import ListedColormap
    from matplotlib.patches import Patch

    fx, fy = view.fields            # first axis across, second up
    xs, ys = view.axis(fx), view.axis(fy)
    logx, logy = view.log(fx), view.log(fy)
    ex, ey = _edges(xs, logx), _edges(ys, logy)
    shape = view.shape
    single = view.count == 1
    pairs = sorted({(a, b) for a, b in zip(view.eq_pa[single, 0], view.eq_pb[single, 0])})
    specials = [("none", view.count == 0, NONE_COLOUR),
                ("several", view.count > 1, SEVERAL_COLOUR),
                ("grid failed", view.failed, FAILED_COLOUR),
                ("no finite objective", view.no_finite, NO_FINITE_COLOUR),
                ("not computed", ~view.done, MISSING_COLOUR)]

    def finish(ax):
        ax.set_xlabel(fx)
        ax.set_ylabel(fy)
        ax.set_xlim(ex[0], ex[-1])  # the swept range, nothing beyond
        ax.set_ylim(ey[0], ey[-1])
        if logx:
            _log_axis(ax.xaxis)
        if logy:
            _log_axis(ax.yaxis)

    if len(pairs) <= MAX_CATEGORIES:
        fig, ax = plt.subplots(figsize=(9.5, 6.5), layout="constrained")
        colours = pair_colours(pairs)
        code = np.full(view.count.shape, -1)
        for i, pair in enumerate(pairs):
            code[single & (view.eq_pa[:, 0] == pair[0]) & (view.eq_pb[:, 0] == pair[1])] = i
        labels = [f"$(p_A, p_B)$ = ({a:.3g}, {b:.3g})" for a, b in pairs]
        for label, mask, colour in specials:
            if mask.any():
                code[mask] = len(colours)
                colours.append(colour)
                labels.append(f"{label} ({mask.sum()})")
        grid = code.reshape(shape).T  # rows: the second axis
        ax.pcolormesh(ex, ey, grid, cmap=ListedColormap(colours), vmin=-0.5,
                      vmax=len(colours) - 0.5, edgecolors="face", linewidth=0.2)
        handles = [Patch(facecolor=c, edgecolor="#555555", label=lab)
                   for c, lab in zip(colours, labels)]
        ax.legend(handles=handles, title="equilibrium of the grid", loc="upper left",
                  bbox_to_anchor=(1.01, 1.0), fontsize=9, title_fontsize=10, frameon=False)
        finish(ax)
    else:
        fig, axes = plt.subplots(1, 2, figsize=(13.0, 5.8), layout="constrained")
        for ax, values, name in ((axes[0], view.eq_pa[:, 0], "$p_A$"),
                                 (axes[1], view.eq_pb[:, 0], "$p_B$")):
            shown = np.where(single, values, np.nan).reshape(shape).T
            mesh = ax.pcolormesh(ex, ey, np.ma.masked_invalid(shown), cmap="viridis",
                                 vmin=0.0, vmax=1.0)
            fig.colorbar(mesh, ax=ax, label=f"{name} of the single equilibrium")
            for label, mask, colour in specials:
                if mask.any():
                    ax.pcolormesh(ex, ey, np.ma.masked_where(~mask.reshape(shape).T,
                                                             np.zeros(shape).T),
                                  cmap=ListedColormap([colour]), vmin=0, vmax=1)
            ax.set_title(f"equilibrium {name}")
            finish(ax)
        handles = [Patch(facecolor=c, edgecolor="#555555", label=f"{lab} ({m.sum()})")
                   for lab, m, c in specials if m.any()]
        if handles:
            fig.set_layout_engine("constrained", rect=(0, 0.06, 1, 0.92))
            fig.legend(handles=handles, loc="lower center", ncol=len(handles),
                       bbox_to_anchor=(0.5, 0.0), frameon=False)
    fig.suptitle(f"Which pure-strategy equilibrium holds over {fx} and {fy}\n"
                 f"{view.caption()}", fontsize=11)
    return fig


# --------------------------------------------------------------------------
# Samples
# --------------------------------------------------------------------------
def scatter_figure(view: _View):
    """Each equilibrium p against each varied field."""
    plt = _pyplot()
    fields = view.fields
    fig, axes = plt.subplots(2, len(fields), figsize=(3.6 * len(fields) + 1.0, 6.6),
                             squeeze=False, sharey=True, layout="constrained")
    single, several = view.count == 1, view.count > 1
    for col, field in enumerate(fields):
        x = view.values[field]
        for row, (values, name, colour) in enumerate(((view.eq_pa, "$p_A$", A_STYLE["color"]),
                                                       (view.eq_pb, "$p_B$",
                                                        B_STYLE["color"]))):
            ax = axes[row, col]
            ax.scatter(x[single], values[single, 0], s=14, color=colour, alpha=0.75,
                       label="single equilibrium", linewidths=0)
            if several.any():
                xs = np.repeat(x[several], values.shape[1])
                ax.scatter(xs, values[several].ravel(), s=22, facecolors="none",
                           edgecolors=SEVERAL_COLOUR, linewidths=0.8,
                           label="one of several equilibria")
            for mask, marker, c, label in ((view.count == 0, "|", "#7f7f7f", "no equilibrium"),
                                           (view.failed, "x", FAILED_COLOUR, "grid failed"),
                                           (view.no_finite, "x", NO_FINITE_COLOUR,
                                            "no finite objective")):
                if mask.any():
                    ax.scatter(x[mask], np.full(mask.sum(), -0.06), marker=marker, s=30,
                               color=c, label=label, clip_on=False)
            ax.set_ylim(-0.1, 1.05)
            ax.grid(alpha=0.3)
            if view.log(field):
                _log_axis(ax.xaxis)
            if row == 1:
                ax.set_xlabel(field)
            if col == 0:
                ax.set_ylabel(f"equilibrium {name}")
    handles, labels = [], []
    for ax in axes.ravel():
        for h, lab in zip(*ax.get_legend_handles_labels()):
            if lab not in labels:
                handles.append(h)
                labels.append(lab)
    # Constrained layout above a strip kept free for the shared legend.
    fig.set_layout_engine("constrained", rect=(0, 0.07, 1, 0.91))
    fig.legend(handles, labels, loc="lower center", bbox_to_anchor=(0.5, 0.0),
               ncol=len(labels), frameon=False)
    design = view.ds.attrs["design"]
    what = "sample" if not view.is_product else "product"
    fig.suptitle(f"Pure-strategy equilibria across a {design} {what}\n{view.caption()}",
                 fontsize=11)
    return fig
