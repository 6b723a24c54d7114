"""Figures of a sweep store.

- One axis: each bank's equilibrium p and objective against the axis (the
  comparative statics), the certified equilibria linked into branches,
  `comparative_statics.png`.
- Two axes: a map over both axes of which certified set of equilibria
  holds (each equilibrium at a corner or interior), "none" among them,
  `equilibrium_map.png`; with a regime diagram of the same two fields
  (`tbsm regimes --json`), its curves and codimension-two points drawn
  over the map.
- A sample (or three axes and more): each equilibrium p against each varied
  field, `equilibria_scatter.png`.

Points that failed, whose objectives are all NaN, and points not yet
computed are shown as such.  A set's colour on the map depends on the set
alone, so maps of different stores can be compared; every figure names the
base record.
"""
from __future__ import annotations

import json
import os

import numpy as np

from .. import figstyle
from ..certified import FLAGS, Equilibrium, link_branches
from ..figstyle import (CORNER_COLOURS, FAILED_COLOUR, MISSING_COLOUR,  # noqa: F401
                        NO_FINITE_COLOUR, NONE_COLOUR, PAIR_COLOURS, PALETTE, SEVERAL_COLOUR,
                        field_label, styled)
from .plan import NO_FINITE_OBJECTIVE, PLACES, class_text

STATICS_PNG = "comparative_statics.png"
MAP_PNG = "equilibrium_map.png"
SCATTER_PNG = "equilibria_scatter.png"
FACETS_PNG = "equilibrium_slices.png"
DPI = figstyle.DPI
# Beyond this many distinct equilibria a categorical map is unreadable; the
# map then shows p_A and p_B of the single equilibrium on colour scales.
MAX_CATEGORIES = 16
A_STYLE = dict(color=figstyle.BANK_COLOURS["A"], marker=figstyle.BANK_MARKERS["A"], ms=8,
               mfc="none", mew=1.6, ls="none")
B_STYLE = dict(color=figstyle.BANK_COLOURS["B"], marker=figstyle.BANK_MARKERS["B"], ms=4,
               ls="none")


def set_label(key, p_min: float = 0.01) -> str:
    """The legend's text of a certified set's class (see `_View.set_key`):
    the store's `regime` text of that class."""
    return "$(p_A, p_B)$ = " + class_text(key, p_min)


def set_colours(keys) -> list[str]:
    """The colour of each class of certified sets of one map: the same for a
    class in every store, unless two classes of the map would share one."""
    import zlib
    fixed = {**{(("low" if a == 0.01 else "high", "low" if b == 0.01 else "high"),): colour
                for (a, b), colour in CORNER_COLOURS.items()}, **PAIR_COLOURS}
    taken, colours = set(fixed.values()), []
    for key in keys:
        if key in fixed:
            colours.append(fixed[key])
            continue
        start = zlib.crc32(set_label(key).encode())
        for k in range(len(PALETTE)):
            colour = PALETTE[(start + k) % len(PALETTE)]
            if colour not in taken:
                break
        taken.add(colour)
        colours.append(colour)
    return colours


class OverlayError(ValueError):
    """A regime diagram that cannot be drawn over the store's figure."""


def read_diagram(path) -> dict:
    """A regime diagram's JSON (as `tbsm regimes --json` and ``-o`` write
    it): its ``field_x``, ``field_y``, ``curves`` (``kind``, ``points``),
    ``points`` and ``params``; OverlayError for anything else."""
    try:
        with open(os.fspath(path), encoding="utf-8") as f:
            diagram = json.load(f)
    except (OSError, UnicodeDecodeError, json.JSONDecodeError, RecursionError) as e:
        raise OverlayError(f"cannot read the regime diagram '{path}': "
                           f"{getattr(e, 'strerror', None) or e}") from None
    try:
        fields = (diagram["field_x"], diagram["field_y"])
        curves = [(str(c["kind"]), np.asarray(c["points"], float).reshape(-1, 2))
                  for c in diagram["curves"]]
        points = [(str(p["kind"]), float(p["x"]), float(p["y"])) for p in diagram.get("points", [])]
        params = dict(diagram.get("params") or {})
    except (KeyError, TypeError, ValueError, AttributeError):
        raise OverlayError(f"'{path}' is not a regime diagram's JSON (tbsm regimes --json "
                           "writes one: field_x, field_y, curves of kind and points)") from None
    if not all(isinstance(f, str) for f in fields):
        raise OverlayError(f"'{path}' is not a regime diagram's JSON (its fields are not names)")
    return {"fields": fields, "curves": curves, "points": points, "params": params,
            "path": os.fspath(path)}


def check_overlay(ds, diagram: dict) -> bool:
    """Whether the diagram's axes are the map's swapped (its x the map's y);
    OverlayError unless the store is a two-axis product of the diagram's two
    fields whose base record is the diagram's in every other field."""
    identity = json.loads(ds.attrs["identity"])
    fields = list(identity["fields"])
    fx, fy = diagram["fields"]
    if ds.attrs["design"] != "product" or len(fields) != 2:
        raise OverlayError(f"the store is not a map of two axes (its design: "
                           f"{ds.attrs['design']} of {', '.join(fields)}), so it has no map "
                           f"to draw the regime diagram of {fx} and {fy} over")
    if set(fields) != {fx, fy}:
        raise OverlayError(f"the map's axes are {fields[0]} and {fields[1]}, the regime "
                           f"diagram's {fx} and {fy}")
    base = json.loads(ds.attrs["base"]) if "base" in ds.attrs else {}
    differ = [f for f, v in diagram["params"].items()
              if f not in fields and f in base and base[f] != v]
    if differ:
        f = differ[0]
        raise OverlayError(f"the regime diagram's record has {f} = {diagram['params'][f]!r}, "
                           f"the store's base {f} = {base[f]!r}: its curves are not this map's")
    return fields[0] != fx


def overlay_diagram(ax, diagram: dict, swapped: bool) -> list:
    """Draws the diagram's curves (styled by kind, as `tbsm.plot.plot_regimes`
    does, over a white halo so that they read on any cell) and
    codimension-two points on `ax`; returns the legend's handles."""
    from matplotlib import patheffects
    from matplotlib.lines import Line2D
    from ..figstyle import (REGIME_CURVE_TEXT, REGIME_OTHER_MARKERS, REGIME_POINT_MARKER,
                            REGIME_STYLE)
    from ..plot import _meeting_text
    order = (1, 0) if swapped else (0, 1)
    handles, seen = [], set()
    for kind, pts in diagram["curves"]:
        style = REGIME_STYLE.get(kind, REGIME_STYLE["break"])
        halo = [patheffects.Stroke(linewidth=style["lw"] + 2.4, foreground="white"),
                patheffects.Normal()]
        ax.plot(pts[:, order[0]], pts[:, order[1]], **style, path_effects=halo,
                solid_capstyle="round", zorder=4)
        if kind not in seen:
            seen.add(kind)
            handles.append(Line2D([], [], **style, label=REGIME_CURVE_TEXT.get(kind, kind)))
    others = iter(REGIME_OTHER_MARKERS * 4)
    for kind in dict.fromkeys(k for k, _, _ in diagram["points"]):
        at = np.array([(x, y) for k, x, y in diagram["points"] if k == kind])[:, order]
        marker = REGIME_POINT_MARKER.get(kind) or next(others)
        ax.scatter(at[:, 0], at[:, 1], marker=marker, s=46, color="white", edgecolors="black",
                   linewidths=1.1, zorder=6)
        handles.append(Line2D([], [], marker=marker, ls="", mfc="white", mec="black", ms=7,
                              label=_meeting_text(kind)))
    return handles


def plot_store(store, outdir, regimes: dict | None = None, formats=("png",),
               provenance: dict | None = None) -> list[str]:
    """Writes the figures that suit the store's design into `outdir`
    (created if needed; each file replaced in one step), in each of
    `formats` ("png", "pdf", "svg"), their metadata carrying `provenance`
    (by default the store's record, `tbsm.provenance.derived`).  Returns
    the paths.

    `regimes` (`read_diagram`'s) is drawn over the map; OverlayError, before
    any figure is made, when the store is not a map of its two fields."""
    import xarray as xr
    ds = xr.open_zarr(os.fspath(store))
    outdir = os.path.abspath(os.fspath(outdir))
    swapped = check_overlay(ds, regimes) if regimes is not None else False
    axes = len(json.loads(ds.attrs["identity"])["fields"])
    if ds.attrs["design"] == "product" and axes >= 3:
        figures = [(facets_figure(ds), FACETS_PNG)]  # never the whole store in memory
    else:
        view = _View(ds)
        if view.is_product and axes == 1:
            figures = [(statics_figure(view), STATICS_PNG)]
        elif view.is_product:
            figures = [(map_figure(view, regimes, swapped), MAP_PNG)]
        else:
            figures = [(scatter_figure(view), SCATTER_PNG)]
    if provenance is None:
        from .. import provenance as _provenance
        provenance = _provenance.derived(ds.attrs.get("provenance"))
    paths = []
    try:
        os.makedirs(outdir, exist_ok=True)
        for fig, name in figures:
            title = fig._suptitle.get_text().replace("\n", " ") if fig._suptitle else ""
            paths += figstyle.save(fig, os.path.join(outdir, name[:-len(".png")]), formats,
                                   title=title, provenance=provenance, dpi=DPI)
    finally:
        for fig, _ in figures:
            figstyle.close(fig)
    return paths


def _pyplot():
    return figstyle.pyplot()


class _View:
    """The small per-point variables of a store, in memory, points flattened
    in C order; the grids themselves stay on disk."""

    def __init__(self, ds):
        self.ds = ds
        self.n = int(ds.attrs["n"])
        self.engine = ds.attrs.get("engine", "")
        # The game's range (stores made before it was a setting: 0.01).
        self.p_min = float(ds.attrs.get("p_min", 0.01))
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
        self.eq_ra, self.eq_rb = flat("equilibrium_regret_a"), flat("equilibrium_regret_b")
        self.eq_stable, self.eq_flags = flat("equilibrium_stable"), flat("equilibrium_flags")
        # A count beyond the eq dimension: the store keeps the first of them only.
        self.truncated = self.count > self.eq_pa.shape[1]
        if self.is_product:
            grids = np.meshgrid(*(ds[f].values for f in self.fields), indexing="ij")
            self.values = {f: g.ravel() for f, g in zip(self.fields, grids)}
        else:
            self.values = {f: np.asarray(ds[f].values) for f in self.fields}

    def equilibria(self, k: int) -> list[Equilibrium]:
        """The certified equilibria the store keeps of point k (slopes unknown: NaN)."""
        out = []
        for m in range(min(max(int(self.count[k]), 0), self.eq_pa.shape[1])):
            stable = self.eq_stable[k, m]
            flags = int(self.eq_flags[k, m])
            out.append(Equilibrium(
                self.eq_pa[k, m], self.eq_pb[k, m], self.eq_oa[k, m], self.eq_ob[k, m],
                self.eq_ra[k, m], self.eq_rb[k, m], np.nan, np.nan,
                None if stable == -1 else bool(stable),
                tuple(name for bit, name in FLAGS.items() if flags & bit), p_min=self.p_min))
        return out

    def set_key(self, k: int) -> tuple:
        """The class of point k's certified set: each equilibrium's place in
        p_A and p_B ("low" 0.01, "high" 1, "interior"), in increasing p_A."""
        return tuple(e.corners() for e in self.equilibria(k))

    def axis(self, field):
        return np.asarray(self.ds[field].values)

    def log(self, field) -> bool:
        return self.ds[field].attrs.get("scale") == "log"

    def caption(self):
        missing = int((~self.done).sum())
        parts = [f"base {self.base}", f"{self.done.sum()} of {self.done.size} points",
                 f"{self.n} \u00d7 {self.n} grids", f"engine {self.engine}"]
        if self.p_min != 0.01:
            parts.append(f"range [{self.p_min:g}, 1]")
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
@styled
def statics_figure(view: _View):
    """Each bank's equilibrium p and objective against the one axis, a
    panel each: the certified equilibria as points, linked into branches
    from value to value (as `tbsm.equilibria_along` links them), one
    colour per branch in every panel, so that an objective is read against
    its own equilibrium; each segment drawn by its stability."""
    plt = _pyplot()
    from matplotlib.lines import Line2D
    field = view.fields[0]
    x = view.values[field]
    # A point without a certified set (failed, not computed) ends the branches.
    order = np.argsort(x, kind="stable")
    branches = link_branches([(float(x[k]), view.equilibria(k)) for k in order])
    specials = [(mask, colour, marker, f"{label} ({int(mask.sum())})") for mask, colour, marker,
                label in _specials(view) if mask.any()]
    entries = [(Line2D([], [], color=figstyle.branch_colour(k), lw=2.0,
                       marker=figstyle.BANK_MARKERS["A"], ms=4),
                figstyle.branch_text(b.values, b.pa, b.pb)) for k, b in enumerate(branches)]
    used = {st for b in branches for st in b.stable[:-1]}
    styles = [(h, h.get_label()) for h in figstyle.stability_handles(used)]
    styles += [(Line2D([], [], ls="", marker=marker, ms=8, color=colour), label)
               for _, colour, marker, label in specials]
    rows = max(len(entries), len(styles), 1)
    key_in = figstyle.key_height(rows)
    fig = plt.figure(figsize=(10.0, 7.2 + key_in))
    fig.set_layout_engine("constrained")
    grid = fig.add_gridspec(3, 2, height_ratios=(3.6, 3.6, key_in))
    p_a = fig.add_subplot(grid[0, 0])
    p_b = fig.add_subplot(grid[0, 1], sharex=p_a, sharey=p_a)
    o_a = fig.add_subplot(grid[1, 0], sharex=p_a)
    o_b = fig.add_subplot(grid[1, 1], sharex=p_a)
    panels = ((p_a, "pa", "A"), (p_b, "pb", "B"), (o_a, "omega_a", "A"), (o_b, "omega_b", "B"))
    for k, branch in enumerate(branches):
        colour = figstyle.branch_colour(k)
        for ax, name, bank in panels:
            y = getattr(branch, name)
            figstyle.draw_branch(ax, branch.values, y, branch.stable, colour, lw=1.4)
            ax.plot(branch.values, y, ls="none", marker=figstyle.BANK_MARKERS[bank], ms=4.5,
                    color=colour)
    for ax in (p_a, p_b):
        _mark_specials(ax, x, view, y=-0.04)
    p_a.set_ylim(-0.08, 1.05)
    p_a.set_ylabel("bank A's equilibrium $p_A^*$")
    p_b.set_ylabel("bank B's equilibrium $p_B^*$")
    o_a.set_ylabel("bank A's objective $\\Omega_A$ at the equilibrium")
    o_b.set_ylabel("bank B's objective $\\Omega_B$ at the equilibrium")
    for ax in (o_a, o_b):
        ax.set_xlabel(field_label(field))
    if view.log(field):
        _log_axis(o_a.xaxis)
    for ax, _, _ in panels:
        ax.grid(True)
    keys = grid[2, :].subgridspec(1, 2, width_ratios=(1.3, 1.0))
    key_axes = []
    for where, shown, heading in ((keys[0, 0], entries, "equilibria, linked into branches "
                                   "(from, to)"), (keys[0, 1], styles, "")):
        key = fig.add_subplot(where)
        key.set_axis_off()
        key_axes.append(key)
        if shown:
            figstyle.key_list(key, shown, title=heading)
    several = int((view.count > 1).sum())
    note = (f"; {several} with several equilibria (all shown; a colour is one equilibrium in "
            f"every panel)" if several else "")
    figstyle.caption(fig, f"Certified equilibria against {field}\n{view.caption()}{note}")
    figstyle.fit_key_row(fig, grid, key_axes)
    return fig


def _specials(view):
    """Points without certified equilibria: (mask, colour, marker, words)."""
    return ((view.count == 0, "#7f7f7f", "|", "no equilibrium"),
            (view.failed, FAILED_COLOUR, "x", "library failed"),
            (view.no_finite, NO_FINITE_COLOUR, "x", "no finite objective"),
            (~view.done, "#7f7f7f", ".", "not computed"))


def _mark_specials(ax, x, view, y):
    """Ticks along the bottom for points with no equilibrium, a failed grid
    or nothing computed yet."""
    for mask, colour, marker, label in _specials(view):
        if mask.any():
            ax.plot(x[mask], np.full(mask.sum(), y), ls="none", marker=marker, ms=9,
                    color=colour, label=f"{label} ({mask.sum()})", clip_on=False)


# --------------------------------------------------------------------------
# Two axes
# --------------------------------------------------------------------------
@styled
def map_figure(view: _View, regimes: dict | None = None, swapped: bool = False):
    """Which certified set of equilibria holds over the two axes; with
    `regimes` (`read_diagram`'s), its curves over the map (`swapped`: the
    diagram's x is the map's y)."""
    plt = _pyplot()
    from matplotlib.colors import ListedColormap
    from matplotlib.patches import Patch

    fx, fy = view.fields            # first axis across, second up
    xs, ys = view.axis(fx), view.axis(fy)
    logx, logy = view.log(fx), view.log(fy)
    ex, ey = _edges(xs, logx), _edges(ys, logy)
    shape = view.shape
    keys = [view.set_key(k) if view.count[k] >= 1 and not view.truncated[k] else None
            for k in range(view.count.size)]
    classes = sorted({key for key in keys if key is not None})
    slots = view.eq_pa.shape[1]
    specials = [("none", view.count == 0, NONE_COLOUR),
                (f"more than {slots} equilibria", view.truncated, SEVERAL_COLOUR),
                ("library failed", view.failed, FAILED_COLOUR),
                ("no finite objective", view.no_finite, NO_FINITE_COLOUR),
                ("not computed", ~view.done, MISSING_COLOUR)]

    base = json.loads(view.ds.attrs["base"]) if "base" in view.ds.attrs else {}
    at = (base.get(fx), base.get(fy))
    inside = None not in at and ex[0] <= at[0] <= ex[-1] and ey[0] <= at[1] <= ey[-1]

    def mark_base(ax):
        """The base record's star where it lies on the map."""
        if inside:
            return ax.scatter([at[0]], [at[1]], **figstyle.BASE_MARKER, zorder=8,
                              clip_on=False, label=figstyle.BASE_LABEL)
        return None

    def finish(ax):
        ax.set_xlabel(field_label(fx))
        ax.set_ylabel(field_label(fy))
        ax.set_xlim(ex[0], ex[-1])  # the swept range, nothing beyond
        ax.set_ylim(ey[0], ey[-1])
        if logx:
            _log_axis(ax.xaxis)
        if logy:
            _log_axis(ax.yaxis)

    if len(classes) <= MAX_CATEGORIES:
        fig, ax = plt.subplots(figsize=(9.5, 6.5), layout="constrained")
        colours = set_colours(classes)
        number = {key: i for i, key in enumerate(classes)}
        code = np.array([number.get(key, -1) for key in keys])
        labels = [set_label(key, view.p_min) for key in classes]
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
        star = mark_base(ax)
        if star is not None:
            handles.append(star)
        legend = ax.legend(handles=handles, title="certified equilibria", loc="upper left",
                           bbox_to_anchor=(1.01, 1.0), fontsize=9, title_fontsize=10,
                           frameon=False)
        if regimes is not None:
            ax.add_artist(legend)
            ax.legend(handles=overlay_diagram(ax, regimes, swapped),
                      title="regime diagram's curves", loc="lower left",
                      bbox_to_anchor=(1.01, 0.0), fontsize=9, title_fontsize=10, frameon=False)
        finish(ax)
    else:
        single = view.count == 1
        specials.insert(1, ("several", (view.count > 1) & ~view.truncated, SEVERAL_COLOUR))
        fig, axes = plt.subplots(1, 2, figsize=(13.0, 5.8), layout="constrained")
        for ax, values, name in ((axes[0], view.eq_pa[:, 0], "$p_A$"),
                                 (axes[1], view.eq_pb[:, 0], "$p_B$")):
            shown = np.where(single, values, np.nan).reshape(shape).T
            mesh = ax.pcolormesh(ex, ey, np.ma.masked_invalid(shown), cmap="viridis",
                                 vmin=0.0, vmax=1.0)
            bar = fig.colorbar(mesh, ax=ax)
            bar.ax.set_title(name, fontsize=10, pad=6)
            for label, mask, colour in specials:
                if mask.any():
                    ax.pcolormesh(ex, ey, np.ma.masked_where(~mask.reshape(shape).T,
                                                             np.zeros(shape).T),
                                  cmap=ListedColormap([colour]), vmin=0, vmax=1)
            ax.set_title(f"the single equilibrium's {name}")
            if regimes is not None:
                curve_handles = overlay_diagram(ax, regimes, swapped)
            star = mark_base(ax)
            finish(ax)
        handles = [Patch(facecolor=c, edgecolor="#555555", label=f"{lab} ({m.sum()})")
                   for lab, m, c in specials if m.any()]
        if star is not None:
            handles.append(star)
        if regimes is not None:
            handles += curve_handles
        if handles:
            fig.set_layout_engine("constrained", rect=(0, 0.06, 1, 0.92))
            fig.legend(handles=handles, loc="lower center", ncol=len(handles),
                       bbox_to_anchor=(0.5, 0.0), frameon=False)
    over = (f", with the curves of {os.path.basename(regimes['path'])}"
            if regimes is not None else "")
    away = "" if inside or None in at else \
        f"; the base record ({fx} = {at[0]:.4g}, {fy} = {at[1]:.4g}) lies outside the map"
    figstyle.caption(fig, f"Which certified equilibria hold over {fx} and {fy}{over}\n"
                          f"{view.caption()}{away}")
    return fig


# --------------------------------------------------------------------------
# Samples
# --------------------------------------------------------------------------
@styled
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
                                           (view.failed, "x", FAILED_COLOUR, "library failed"),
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
                figstyle.axis_label(ax, "x", field_label(field), 3.2)
            if col == 0:
                bank = name[3]
                ax.set_ylabel(f"bank {bank}'s equilibrium $p_{bank}^*$")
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
    figstyle.caption(fig, f"Certified equilibria across {design_name(view.ds)}\n"
                          f"{view.caption()}")
    return fig


def design_name(ds) -> str:
    """The design in words: "a 100 x 100 x 100 product of price_slope, rho,
    w_tail", "a Sobol sample of 256 points over ...", "a Saltelli design ..."."""
    identity = json.loads(ds.attrs["identity"])
    fields = ", ".join(identity["fields"])
    if ds.attrs["design"] == "product":
        shape = " \u00d7 ".join(map(str, identity["shape"]))
        return f"a {shape} product of {fields}"
    kind = {"sobol": "Sobol sample", "latin": "Latin hypercube sample",
            "random": "random sample", "saltelli": "Saltelli design"}.get(ds.attrs["design"],
                                                                         "sample")
    return f"a {kind} of {identity['shape'][0]} points over {fields}"


# --------------------------------------------------------------------------
# Three axes or more
# --------------------------------------------------------------------------
# At most this many slices, each a map of the first two axes.
MAX_FACETS = 9


def facet_slices(shape) -> list[tuple[int, ...]]:
    """The slices of a product of three axes or more shown as facets: the
    indices of the axes after the first two, at most MAX_FACETS of them,
    evenly spread (ends included) over the third axis, and over the fourth
    too where there is one (3 x 3); further axes at their middle."""
    rest = shape[2:]
    if len(rest) == 1:
        per = [min(MAX_FACETS, rest[0])]
    else:
        per = [min(3, rest[0]), min(3, rest[1])] + [1] * (len(rest) - 2)

    def spread(size, count):
        if count == 1:
            return [size // 2]
        return sorted({round(i * (size - 1) / (count - 1)) for i in range(count)})

    axes = [spread(size, count) for size, count in zip(rest, per)]
    return [tuple(c) for c in np.array(np.meshgrid(*axes, indexing="ij")).reshape(len(rest), -1).T]


def _key_of(text: str):
    """The certified set's class of a `regime` text ("(0.01, 1), (1, 0.01)")."""
    back = {v: k for k, v in PLACES.items() if k != "low"}  # the low end: any p_min
    pairs = text[1:-1].split("), (")
    return tuple((back.get(a, "low"), back.get(b, "low")) for a, b in (p.split(", ") for p in pairs))


@styled
def facets_figure(ds):
    """Regime maps of the first two axes in slices of the others (at most
    MAX_FACETS), from the stored regime classes alone: a design of a
    million points is read a slice at a time, never whole."""
    plt = _pyplot()
    from matplotlib.colors import ListedColormap
    from matplotlib.patches import Patch
    identity = json.loads(ds.attrs["identity"])
    fields, shape = identity["fields"], tuple(identity["shape"])
    fx, fy, others = fields[0], fields[1], fields[2:]
    slices = facet_slices(shape)
    # One pass over the stored chunks for every slice: the values of each
    # further axis that some slice takes, read together.
    taken = [sorted({index[d] for index in slices}) for d in range(len(others))]
    block = ds["regime"].isel(dict(zip(others, taken))).transpose(fx, fy, *others)
    block = np.asarray(block.values, dtype=object)
    regimes = [block[(slice(None), slice(None), *(t.index(i) for t, i in zip(taken, index)))]
               for index in slices]
    texts = sorted({str(t) for r in regimes for t in r.ravel() if t is not None})
    sets = sorted((t for t in texts if t.startswith("(")), key=_key_of)  # as the map sorts
    specials = [t for t in texts if not t.startswith("(")]
    colours = set_colours([_key_of(t) for t in sets])
    special_colour = {"none": NONE_COLOUR, "library failed": FAILED_COLOUR,
                      "no finite objective": NO_FINITE_COLOUR}
    colours += [special_colour.get(t, SEVERAL_COLOUR) for t in specials]
    labels = [set_label(_key_of(t), float(ds.attrs.get("p_min", 0.01))) for t in sets] + specials
    names = sets + specials
    if any(t is None for r in regimes for t in r.ravel()):
        colours.append(MISSING_COLOUR)
        labels.append("not computed")
        names.append(None)
    number = {name: i for i, name in enumerate(names)}
    cols = 3 if len(slices) > 4 else len(slices)
    rows = -(-len(slices) // cols)
    fig, axes = plt.subplots(rows, cols, figsize=(3.4 * cols + 4.2, 3.0 * rows + 1.2),
                             squeeze=False, sharex=True, sharey=True, layout="constrained")
    xs, ys = np.asarray(ds[fx].values), np.asarray(ds[fy].values)
    logx = ds[fx].attrs.get("scale") == "log"
    logy = ds[fy].attrs.get("scale") == "log"
    ex, ey = _edges(xs, logx), _edges(ys, logy)
    cmap = ListedColormap(colours)
    for ax, index, regime in zip(axes.ravel(), slices, regimes):
        code = np.vectorize(lambda t: number[t if t is None else str(t)], otypes=[int])(regime)
        ax.pcolormesh(ex, ey, code.T, cmap=cmap, vmin=-0.5, vmax=len(colours) - 0.5,
                      edgecolors="face", linewidth=0.2)
        ax.set_title(", ".join(f"{f} = {float(ds[f].values[i]):.4g}"
                               for f, i in zip(others, index)), fontsize=9)
        ax.set_xlim(ex[0], ex[-1])
        ax.set_ylim(ey[0], ey[-1])
        if logx:
            _log_axis(ax.xaxis)
        if logy:
            _log_axis(ax.yaxis)
    # The base record's (fx, fy) on every slice: a star where the slice holds
    # the base in the other fields too, a hollow one where it does not.
    base = json.loads(ds.attrs["base"]) if "base" in ds.attrs else {}
    marks = []
    if fx in base and fy in base and ex[0] <= base[fx] <= ex[-1] and ey[0] <= base[fy] <= ey[-1]:
        for ax, index in zip(axes.ravel(), slices):
            holds = all(bool(np.isclose(float(ds[f].values[i]), base.get(f, np.nan), rtol=1e-12,
                                        atol=0.0)) for f, i in zip(others, index))
            style = figstyle.BASE_MARKER if holds else dict(figstyle.BASE_MARKER,
                                                             color="none", linewidths=1.0)
            # Wrapped to the strip the legends have (a quarter of the width).
            label = (figstyle.BASE_LABEL if holds else figstyle.wrap_to_width(
                fig, f"{figstyle.BASE_LABEL}'s {fx} and {fy} (its {', '.join(others)} in "
                     f"another slice)", 0.2 * fig.get_size_inches()[0] - 0.4, 9))
            star = ax.scatter([base[fx]], [base[fy]], **style, zorder=8, clip_on=False,
                              label=label)
            marks.append((holds, star))
    for ax in axes.ravel()[len(slices):]:
        ax.set_visible(False)
    for col in range(cols):  # the lowest facet of each column carries the axis
        lowest = axes[(len(slices) - 1 - col) // cols, col] if col < len(slices) else None
        if lowest is not None:
            lowest.tick_params(labelbottom=True)
            figstyle.axis_label(lowest, "x", field_label(fx), 2.9)
    for ax in axes[:, 0]:
        figstyle.axis_label(ax, "y", field_label(fy), 2.3)
    handles = [Patch(facecolor=c, edgecolor="#555555", label=lab)
               for c, lab in zip(colours, labels)]
    # Constrained layout left of a strip kept free for the shared legend.
    fig.set_layout_engine("constrained", rect=(0, 0, 0.74, 1))
    fig.legend(handles=handles, title="certified equilibria", loc="upper left",
               bbox_to_anchor=(0.75, 0.9), fontsize=9, title_fontsize=10, frameon=False)
    if marks:
        # An entry for the base record where a slice holds it, one for its hollow mark.
        shown = [next(star for holds, star in marks if holds is kind)
                 for kind in (True, False) if any(holds is kind for holds, _ in marks)]
        fig.legend(handles=shown, loc="lower left", bbox_to_anchor=(0.75, 0.08), fontsize=9,
                   frameon=False)
    done = int(np.asarray(ds["done"].values == 1).sum())
    caption = (f"base {ds.attrs.get('base_source', '')}, {done} of {int(np.prod(shape))} points, "
               f"{ds.attrs['n']} \u00d7 {ds.attrs['n']} grids, engine {ds.attrs.get('engine', '')}")
    figstyle.caption(fig, f"Which certified equilibria hold over {fx} and {fy}, in {len(slices)} "
                          f"slices of {', '.join(others)}\n{design_name(ds)}; {caption}")
    return fig
