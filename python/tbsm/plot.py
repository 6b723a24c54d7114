"""The package's figures: heatmaps of both banks' objectives with best
responses and equilibria (`plot_grid`), the certified equilibria along a
parameter (`plot_along`) and regime diagrams (`plot_regimes`).  Their
style (colours, line styles, markers, labels, keys, files) is
`tbsm.figstyle`'s."""
from __future__ import annotations

import numpy as np

from . import figstyle, grid_game
from .figstyle import (REGIME_CURVE_TEXT, REGIME_OTHER_MARKERS, REGIME_POINT_MARKER,  # noqa: F401
                       REGIME_SHADES, REGIME_STYLE, STABILITY, styled)
from .grid import OmegaData

# A branch's segment by the stability of its first point, and the events'
# markers (figstyle.STABILITY and figstyle.EVENTS in short).
BRANCH_STYLE = {key: ls for key, (ls, _) in STABILITY.items()}
EVENT_MARKER = {kind: marker for kind, (marker, _) in figstyle.EVENTS.items()}
# Offsets (axes fractions) of the numerals of narrow regions from their points.
LEADERS = ((0.07, 0.10), (0.16, 0.05), (0.05, 0.19), (0.20, 0.14))
# Room around the grid's cells, in p: a best response at p = 0.01 or 1
# runs clear of the frame.
FRAME_PAD = 0.03


def _edges(p: np.ndarray) -> np.ndarray:
    """Cell edges around the grid values, for pcolormesh."""
    mid = 0.5 * (p[1:] + p[:-1])
    return np.concatenate([[p[0] - (mid[0] - p[0])], mid, [p[-1] + (p[-1] - mid[-1])]])


@styled
def plot_grid(data: OmegaData, title: str = "", figsize=(12.0, 5.4), certified=None):
    """A figure with omega_a and omega_b over (p_A, p_B), each with both best
    responses and the pure-strategy equilibria: the certified ones at their
    exact positions when `certified` (a `tbsm.Equilibria`) is given, else
    the grid's own at their cells."""
    plt = figstyle.pyplot()
    from matplotlib.legend_handler import HandlerTuple

    p = data.p
    edges = _edges(p)
    br_a = grid_game.best_response_a(data.omega_a)  # row index for each column j
    br_b = grid_game.best_response_b(data.omega_b)  # column index for each row i
    if certified is None:
        eq = grid_game.equilibrium_cells(data.omega_a, data.omega_b)
        eq_at = (p[eq[:, 0]], p[eq[:, 1]])
        eq_label = "pure-strategy equilibri{} of the grid ({})"
    else:
        eq_at = ([e.pa for e in certified], [e.pb for e in certified])
        eq_label = "certified equilibri{} ({}), exact positions"
    n_eq = len(eq_at[0])

    # Curves in (p_A, p_B) coordinates.  Bank A's response to p_B = p_j is
    # p_A = p[br_a[j]]; bank B's response to p_A = p_i is p_B = p[br_b[i]].
    ja = np.flatnonzero(br_a >= 0)
    ib = np.flatnonzero(br_b >= 0)
    curve_a = (p[br_a[ja]], p[ja])
    curve_b = (p[ib], p[br_b[ib]])
    # Markers on at most ~25 points per curve keep dense grids readable;
    # above the frame (zorder) and never clipped by it.
    marks = dict(ms=5.0, markevery=max(1, data.n // 25), clip_on=False, zorder=4)

    fig, axes = plt.subplots(1, 2, figsize=figsize)
    # Constrained layout above a strip kept free for the shared legend.
    fig.set_layout_engine("constrained", rect=(0, 0.07, 1, 0.93))
    panels = ((axes[0], data.omega_a, "A"), (axes[1], data.omega_b, "B"))
    handles = []
    lo, hi = edges[0] - FRAME_PAD, edges[-1] + FRAME_PAD
    for ax, omega, bank in panels:
        # omega[i, j] belongs to p_A = p_i (x) and p_B = p_j (y): plot the transpose.
        mesh = ax.pcolormesh(edges, edges, np.ma.masked_invalid(omega.T), shading="flat",
                             rasterized=True)
        bar = fig.colorbar(mesh, ax=ax, shrink=0.92, pad=0.02)
        bar.ax.set_title(figstyle.BANK_OMEGA[bank], fontsize=11, pad=6)
        # A white line over a wider black one stays visible on every colour.
        under, = ax.plot(*curve_a, color="black", lw=3.6, clip_on=False, zorder=3.9)
        h_a, = ax.plot(*curve_a, color="white", lw=2.0, marker=figstyle.BANK_MARKERS["A"],
                       mec="black", mew=0.8, **marks)
        h_b, = ax.plot(*curve_b, color=figstyle.BANK_COLOURS["B"], lw=2.0, ls="--",
                       marker=figstyle.BANK_MARKERS["B"], mec="black", mew=0.6, **marks)
        h_e = ax.scatter(*eq_at, **figstyle.EQUILIBRIUM_MARKER, zorder=5, clip_on=False)
        # A bank the range's lower end holds (its objective still rising
        # below it): the flag beside the star.
        for e in certified or ():
            if getattr(e, "edges", ()):
                ax.annotate(", ".join(e.edges), (e.pa, e.pb), xytext=(9, 7),
                            textcoords="offset points", fontsize=9, color="black",
                            bbox=dict(boxstyle="round,pad=0.15", fc="white", ec="none",
                                      alpha=0.8), zorder=6, annotation_clip=False)
        ax.set_title(f"bank {bank}'s objective "
                     f"{figstyle.BANK_OMEGA[bank][:-1]}(p_A, p_B)$")
        ax.set_xlabel("bank A's relative probability $p_A$")
        ax.set_ylabel("bank B's relative probability $p_B$")
        ax.set_xlim(lo, hi)
        ax.set_ylim(lo, hi)
        ax.set_xticks(np.linspace(0, 1, 6))
        ax.set_yticks(np.linspace(0, 1, 6))
        ax.set_aspect("equal")
        handles = [(under, h_a), h_b, h_e]
    labels = ["bank A's best response $p_A^*(p_B)$", "bank B's best response $p_B^*(p_A)$",
              eq_label.format("um" if n_eq == 1 else "a", n_eq)]
    fig.legend(handles, labels, handler_map={tuple: HandlerTuple(ndivide=1)},
               loc="lower center", bbox_to_anchor=(0.5, 0.0), ncol=3)
    if title:
        figstyle.caption(fig, title, 12)
    return fig


@styled
def plot_along(along, title: str = "", figsize=(11.0, 4.8)):
    """Both banks' equilibrium p along the parameter (a `tbsm.EquilibriaAlong`):
    branches as lines in order along each (through its folds: solid where
    stable, dashed where not, dotted where undecided), one colour per
    branch, each event as a marker on its branch, and each boundary as a
    dotted line keyed by number above the panels; the key below lists the
    branches, the line styles, the events and the boundaries' values to the
    digits their brackets support."""
    from .certified.along import folds_on
    plt = figstyle.pyplot()
    field = along.field
    boundaries = list(along.boundaries)
    numbers = figstyle.boundary_numbers(boundaries)
    values = np.asarray(along.values, float)

    # The key below the panels: the branches, what the line styles and
    # markers mean, and the boundaries by number.
    from matplotlib.lines import Line2D
    branches = []
    for k, br in enumerate(along.branches):
        text = figstyle.branch_text(br.values, br.pa, br.pb)
        turns = folds_on(along, br)
        if turns:
            text += f", through {turns} fold{'s' if turns > 1 else ''}"
        branches.append((Line2D([], [], color=figstyle.branch_colour(k), lw=2.2), text))
    used = {s for br in along.branches for s in br.stable[:-1]} if along.branches else set()
    kinds = {e["kind"] for b in boundaries for e in b.events}
    styles = [(h, h.get_label()) for h in (figstyle.stability_handles(used) +
                                            figstyle.event_handles(kinds))]
    # Each boundary by its number, value and change, with what the events
    # are where the change does not say it ("appears (fold)", "enters corner").
    width = max((len(t) for t in numbers), default=0)
    listed = [(None, f"{k + 1:>{len(str(len(boundaries)))}}  {numbers[k]:<{width}}  {b.change}" +
               (f" ({b.kind})" if b.kind and b.kind not in b.change else ""))
              for k, b in enumerate(boundaries)]
    ncol = 1 if len(listed) <= 10 else 2
    rows = max(len(branches), len(styles), figstyle.key_rows(len(listed), ncol), 1)
    key_in = figstyle.key_height(rows)
    fig = plt.figure(figsize=(figsize[0], figsize[1] + key_in))
    fig.set_layout_engine("constrained")
    grid = fig.add_gridspec(2, 2, height_ratios=(figsize[1], key_in))
    ax_a = fig.add_subplot(grid[0, 0])
    ax_b = fig.add_subplot(grid[0, 1], sharex=ax_a)
    keys = grid[1, :].subgridspec(1, 3, width_ratios=(1.45, 0.8, 1.0 if ncol == 1 else 1.5))
    key_axes = []
    for where, entries, heading, columns in (
            (keys[0, 0], branches, "branches (from, to)", 1),
            (keys[0, 1], styles, "", 1),
            (keys[0, 2], listed, f"where the set changes, {figstyle.field_symbol(field)} =",
             ncol)):
        key = fig.add_subplot(where)
        key.set_axis_off()
        key_axes.append(key)
        if entries:  # the boundaries' list in columns of aligned digits
            figstyle.key_list(key, entries, title=heading, ncol=columns,
                              aligned=entries is listed)
    panels = ((ax_a, "pa", "A"), (ax_b, "pb", "B"))
    for ax, name, bank in panels:
        for k, br in enumerate(along.branches):
            figstyle.draw_branch(ax, br.values, getattr(br, name), br.stable,
                                 figstyle.branch_colour(k), lw=2)
        for b in boundaries:
            for e in b.events:
                ax.plot([e["value"]], [e[name]], figstyle.EVENTS.get(e["kind"], ("o",))[0],
                        color="black", ms=5, mfc="white", zorder=5, clip_on=False)
        ax.set_xlabel(figstyle.field_label(field))
        ax.set_ylabel(f"bank {bank}'s equilibrium ${name[0]}_{bank}^*$")
        ax.set_ylim(-0.03, 1.03)
    if len(values) > 1:
        span = values.max() - values.min()
        ax_a.set_xlim(values.min() - 0.02 * span, values.max() + 0.02 * span)
    if title:
        figstyle.caption(fig, title)
    figstyle.fit_key_row(fig, grid, key_axes)
    if boundaries:
        fig.canvas.draw()  # the panels in their place, then the keys above them
        for ax, _, _ in panels:
            figstyle.boundary_keys(ax, [b.value for b in boundaries],
                                   [str(k + 1) for k in range(len(boundaries))])
    return fig


def _roman(k: int) -> str:
    out = ""
    for value, numeral in ((10, "X"), (9, "IX"), (5, "V"), (4, "IV"), (1, "I")):
        while k >= value:
            out, k = out + numeral, k - value
    return out


def _meeting_text(kind: str) -> str:
    """The legend's words for a codimension-two point's kind."""
    if kind == "cusp":
        return "cusp (two folds meet)"
    if kind == "end":
        return "curve ends (nothing met)"
    if kind.startswith("two "):
        return f"{kind} meet"
    a, _, b = kind.partition("-")
    return f"{a} meets {b}" if b else kind


@styled
def plot_regimes(diagram, title: str = "", figsize=(7.6, 6.4)):
    """A regime diagram (a `tbsm.regimes.Regimes`): the regions shaded and
    labelled by their certified sets (one letter each, explained beside
    the plot), the curves styled by kind with a legend, the
    codimension-two points marked, the base record marked with a star."""
    plt = figstyle.pyplot()
    from matplotlib.colors import ListedColormap
    from matplotlib.lines import Line2D

    rx, ry = diagram.range_x, diagram.range_y
    labels = list(dict.fromkeys(r.label for r in diagram.regions))
    shades = REGIME_SHADES
    code = np.full(diagram.region_map.shape, np.nan)
    for k, r in enumerate(diagram.regions):
        code[diagram.region_map == k] = labels.index(r.label)
    fig, ax = plt.subplots(figsize=figsize)
    fig.set_layout_engine("constrained")
    cmap = ListedColormap([shades[k % len(shades)] for k in range(max(1, len(labels)))])
    ax.imshow(np.ma.masked_invalid(code), origin="lower", extent=(rx[0], rx[1], ry[0], ry[1]),
              aspect="auto", cmap=cmap, vmin=-0.5, vmax=max(1, len(labels)) - 0.5,
              interpolation="nearest", rasterized=True)
    handles, seen = [], set()
    for c in diagram.curves:
        style = REGIME_STYLE.get(c.kind, REGIME_STYLE["break"])
        ax.plot(c.points[:, 0], c.points[:, 1], **style, solid_capstyle="round")
        if c.kind not in seen:
            seen.add(c.kind)
            handles.append(Line2D([], [], **style, label=REGIME_CURVE_TEXT.get(c.kind, c.kind)))
    others = iter(REGIME_OTHER_MARKERS * 4)
    for kind in dict.fromkeys(p.kind for p in diagram.points):
        at = [(p.x, p.y) for p in diagram.points if p.kind == kind]
        marker = REGIME_POINT_MARKER.get(kind) or next(others)
        ax.scatter(*zip(*at), marker=marker, s=46, color="white", edgecolors="black",
                   linewidths=1.1, zorder=6)
        handles.append(Line2D([], [], marker=marker, ls="", mfc="white", mec="black",
                              ms=7, label=_meeting_text(kind)))
    bx, by = diagram.base
    if rx[0] <= bx <= rx[1] and ry[0] <= by <= ry[1]:
        ax.scatter([bx], [by], **figstyle.BASE_MARKER, zorder=7, clip_on=False)
        handles.append(figstyle.base_handle())
    # Each region's numeral at its representative point (Roman, so that no
    # region reads as a bank or a corner); the sets in the key.  A narrow
    # region's numeral sits beside it with a leader.
    letters = {label: _roman(k + 1) for k, label in enumerate(labels)}
    narrow = 0
    n = diagram.region_map.shape[0]
    from scipy import ndimage
    for k, r in enumerate(diagram.regions):
        depth = ndimage.distance_transform_edt(np.pad(diagram.region_map == k, 1)).max() / n
        style = dict(ha="center", va="center", fontsize=11, fontweight="bold",
                     bbox=dict(boxstyle="round,pad=0.25", fc="white", ec="grey", lw=0.6))
        if depth >= 0.035:
            ax.annotate(letters[r.label], (r.x, r.y), **style)
        elif r.cells >= 4:
            # Leaders fanned out, so that neighbouring narrow regions'
            # numerals do not overlap.
            u = (r.x - rx[0]) / (rx[1] - rx[0])
            v = (r.y - ry[0]) / (ry[1] - ry[0])
            du, dv = LEADERS[narrow % len(LEADERS)]
            narrow += 1
            to = (min(0.95, max(0.05, u + (du if u < 0.75 else -du))),
                  min(0.95, max(0.05, v + (dv if v < 0.75 else -dv))))
            ax.annotate(letters[r.label], (r.x, r.y), xytext=to, textcoords="axes fraction",
                        arrowprops=dict(arrowstyle="-", color="grey", lw=0.8), **style)
    for label in labels:
        handles.append(Line2D([], [], marker="s", ls="", ms=10, mec="grey",
                              mfc=shades[labels.index(label) % len(shades)],
                              label=f"{letters[label]}: {label}"))
    ax.set_xlim(*rx)
    ax.set_ylim(*ry)
    ax.set_xlabel(figstyle.field_label(diagram.field_x), fontsize=11)
    ax.set_ylabel(figstyle.field_label(diagram.field_y), fontsize=11)
    legend = ax.legend(handles=handles, loc="upper left", bbox_to_anchor=(1.02, 1.0),
                       fontsize=9, frameon=False, borderaxespad=0.0,
                       title="regions: equilibria $(p_A, p_B)$,\n1 and 0.01 corners, int "
                             "interior,\nu unstable, ? undecided", title_fontsize=9)
    legend._legend_box.align = "left"
    if title:
        figstyle.caption(fig, title, 12)
    return fig


# Between two neighbouring values the planner's optimum has jumped when
# either p moves by more than this.
JUMP_P = 0.05


@figstyle.styled
def plot_welfare_along(along, title: str = "", figsize=(11.0, 4.8)):
    """The planner against the equilibria along a parameter (a
    `tbsm.EquilibriaAlong` computed with ``planner=True``): on the left the
    planner's optimum W* and each branch's welfare W, on the right each
    branch's gap W* - W; branches coloured and styled as in `plot_along`
    (solid where stable, dashed where not, dotted where undecided), each
    event marked on its branch, each boundary a vertical line."""
    from matplotlib.lines import Line2D
    import matplotlib.pyplot as plt

    pl = along.planner
    fig, axes = plt.subplots(1, 2, figsize=figsize, sharex=True)
    fig.set_layout_engine("constrained")
    axes[0].plot(pl.values, pl.welfare, color="black", lw=3.0, alpha=0.35, zorder=1)
    # Where the planner's optimum jumps from one maximum of W to another
    # (W* kinks there).
    jumps = np.flatnonzero(np.maximum(np.abs(np.diff(pl.pa)), np.abs(np.diff(pl.pb))) > JUMP_P)
    at = 0.5 * (pl.values[jumps] + pl.values[jumps + 1])
    axes[0].plot(at, np.interp(at, pl.values, pl.welfare), "v", color="black", ms=7, zorder=6)
    for ax, name in ((axes[0], "welfare"), (axes[1], "welfare_gap")):
        for k, br in enumerate(along.branches):
            y = getattr(br, name)
            colour = figstyle.branch_colour(k)
            # One line per run of points of one stability (so that a dashed
            # run shows its dashes), joined to the next run's first point.
            cuts = [0, *(m for m in range(1, len(br.values))
                         if br.stable[m] != br.stable[m - 1]), len(br.values)]
            for a, b in zip(cuts, cuts[1:]):
                stop = min(b + 1, len(br.values))
                ax.plot(br.values[a:stop], y[a:stop], BRANCH_STYLE[br.stable[a]], color=colour,
                        lw=1.8, zorder=2)
        for b in along.boundaries:
            ax.axvline(b.value, **figstyle.BOUNDARY_LINE)
            for e in b.events:
                at = _welfare_at_event(along.branches, e, name)
                if at is not None:
                    ax.plot([e["value"]], [at], EVENT_MARKER.get(e["kind"], "o"),
                            color="black", ms=5, mfc="white", zorder=5)
        ax.set_xlabel(figstyle.field_label(along.field))
    wa, wb = pl.weights
    w_text = ("$W = \\Omega_A + \\Omega_B$" if (wa, wb) == (1.0, 1.0) else
              f"$W = {wa:g}\\,\\Omega_A + {wb:g}\\,\\Omega_B$")
    axes[0].set_ylabel(f"welfare {w_text}")
    axes[0].set_title("planner's optimum $W^*$ and the equilibria's $W$")
    axes[1].set_ylabel("welfare gap $W^* - W$")
    axes[1].set_title("what each equilibrium leaves on the table")
    axes[1].axhline(0.0, color="black", lw=0.6)
    handles = [Line2D([], [], color="black", lw=3.0, alpha=0.35, label="planner's optimum $W^*$")]
    handles += [Line2D([], [], color=figstyle.branch_colour(k), lw=1.8,
                       label=f"branch {k + 1}") for k in range(len(along.branches))]
    handles += [Line2D([], [], color="grey", ls=BRANCH_STYLE[s], lw=1.8, label=text)
                for s, text in ((True, "stable"), (False, "unstable"))]
    if len(jumps):
        handles.append(Line2D([], [], marker="v", ls="", color="black", ms=7,
                              label="the planner's optimum jumps"))
    kinds = dict.fromkeys(e["kind"] for b in along.boundaries for e in b.events)
    handles += [Line2D([], [], marker=EVENT_MARKER.get(k, "o"), ls="", color="black", mfc="white",
                       ms=6, label=figstyle.EVENTS[k][1] if k in figstyle.EVENTS else k)
                for k in kinds]
    axes[1].legend(handles=handles, loc="upper left", bbox_to_anchor=(1.02, 1.0), fontsize=8,
                   frameon=False, borderaxespad=0.0)
    if title:
        figstyle.caption(fig, title, 12)
    return fig


def _welfare_at_event(branches, event, name: str):
    """A branch's `name` ("welfare" or "welfare_gap") at its point nearest
    to the located event (its value and p), or None without branches."""
    best, at = None, None
    for br in branches:
        d = (np.abs(br.values - event["value"]) + np.abs(br.pa - event["pa"])
             + np.abs(br.pb - event["pb"]))
        k = int(np.argmin(d))
        if best is None or d[k] < best:
            best, at = d[k], float(getattr(br, name)[k])
    return at
