"""The figures' one style: what every figure of the package shares.

- The look: `RC` (matplotlib's settings, applied around each figure by
  `styled`), sizes and resolutions of the saved files.
- What colours, line styles and markers mean: each bank's colour and
  marker, a branch's colour by its order, a segment's line style by its
  stability, the located events' markers, the regime diagrams' curves,
  points and shades, the certified sets' colours on the sweeps' maps, the
  base record's and the equilibria's markers.
- Words: axis labels from the record's schema (a field's description and
  its symbol in math text), the banks' probabilities and objectives.
- Placement: values to the digits their brackets support, boundary keys
  on a strip above the data with a numbered list beside it (`boundary_keys`,
  `key_list`), captions wrapped to the figure's width (`caption`).
- Files: `parse_formats` (the commands' ``--format pdf,svg,png``) and
  `save`, each format written in one rename with the figure's metadata
  (title, the package that made it, the provenance record as JSON through
  `tbsm.provenance.savefig`), without creation dates.
- `layout_faults`: a drawn figure's text outside the figure or keys on
  top of one another (the tests' check, usable on any figure).
"""
from __future__ import annotations

import contextlib
import errno
import functools
import math
import os
import zlib
from typing import Iterable, Sequence

# --------------------------------------------------------------------------
# The look
# --------------------------------------------------------------------------
RC = {
    "font.size": 10.0,
    "axes.titlesize": 11.0,
    "axes.labelsize": 10.0,
    "xtick.labelsize": 9.0,
    "ytick.labelsize": 9.0,
    "legend.fontsize": 9.0,
    "legend.title_fontsize": 9.0,
    "legend.frameon": False,
    "figure.titlesize": 11.0,
    "axes.linewidth": 0.8,
    "lines.linewidth": 1.8,
    "grid.alpha": 0.3,
    "grid.linewidth": 0.6,
    "image.cmap": "viridis",
    "savefig.facecolor": "white",
    "figure.facecolor": "white",
    "pdf.fonttype": 42,           # TrueType in PDF, as journals ask
    "svg.fonttype": "none",       # SVG text stays text
    "svg.hashsalt": "tbsm",       # SVG ids the same from run to run
    "path.simplify": True,
}
# Resolutions of the raster files (the vector formats ignore them).
DPI = 150
# Font size of the keys (branch and boundary lists) and their line height
# in inches, from which a figure's key strip is sized.
KEY_FONTSIZE = 8.5
KEY_LINE = 0.22
FORMATS = ("png", "pdf", "svg")


def pyplot():
    """matplotlib.pyplot on the Agg backend unless one was chosen."""
    import matplotlib
    with contextlib.suppress(Exception):
        matplotlib.use("Agg", force=False)
    import matplotlib.pyplot as plt
    return plt


@contextlib.contextmanager
def style():
    """The package's look for the figures made inside (and drawn or saved
    inside: some settings are read when drawing)."""
    import matplotlib
    pyplot()
    with matplotlib.rc_context(RC):
        yield


def styled(make):
    """A figure-making function run inside `style`."""
    @functools.wraps(make)
    def wrapper(*args, **kw):
        with style():
            return make(*args, **kw)
    return wrapper


# --------------------------------------------------------------------------
# What colours, line styles and markers mean
# --------------------------------------------------------------------------
BANK_COLOURS = {"A": "#1f77b4", "B": "#ff7f0e"}
BANK_MARKERS = {"A": "o", "B": "s"}
# Branches of equilibria along a field, by their order (colour-blind safe:
# Okabe and Ito's, then greys).
BRANCH_COLOURS = ("#0072b2", "#e69f00", "#009e73", "#cc79a7", "#56b4e9", "#d55e00",
                  "#f0e442", "#000000", "#999999")
# A branch's segment by the stability of its first point.
STABILITY = {True: ("-", "stable"), False: ("--", "unstable"), None: (":", "undecided")}
# The located events on their branches: marker and words.
EVENTS = {"fold": ("D", "fold"), "corner": ("s", "corner entry or exit"),
          "switch": ("o", "best-response switch"), "break": ("X", "break (objectives jump)"),
          "stability": ("^", "change of stability")}
BOUNDARY_LINE = dict(color="#7f7f7f", lw=0.8, ls=":")
# The certified equilibria and the base record, wherever they are marked.
EQUILIBRIUM_MARKER = dict(marker="*", s=260, color="#d62728", edgecolors="black",
                          linewidths=0.8)
# White with a black edge: it reads on every shade and colour of a map.
BASE_MARKER = dict(marker="*", s=240, color="white", edgecolors="black", linewidths=1.3)
BASE_LABEL = "base record"

# Curves of a regime diagram by kind: colour, line style and width.
REGIME_STYLE = {
    "fold": dict(color="#d62728", ls="-", lw=1.8),
    "corner": dict(color="#1f77b4", ls="--", lw=1.6),
    "switch": dict(color="#2ca02c", ls="-.", lw=1.6),
    "jump": dict(color="black", ls="-", lw=1.8),
    "stability": dict(color="#9467bd", ls=":", lw=1.6),
    "break": dict(color="#8c564b", ls=(0, (5, 1, 1, 1)), lw=1.4),
}
# Markers of the codimension-two points by kind (any other kind: the next
# of REGIME_OTHER_MARKERS).
REGIME_POINT_MARKER = {"cusp": "v", "fold-corner": "s", "switch-fold": "D", "two switches": "o",
                       "end": "X"}
REGIME_OTHER_MARKERS = ("P", "h", "p", "^", "<", ">", "d", "8")
# The regions' shades, by the order their labels first appear.
REGIME_SHADES = ("#f2f2f2", "#dce9f5", "#fbe3cf", "#e0f0dc", "#efe0f3", "#f8f3c8", "#f6dcdc",
                 "#d9f2f0")
REGIME_CURVE_TEXT = {"fold": "fold (a pair appears or vanishes)",
                     "corner": "corner entry or exit",
                     "switch": "best-response switch",
                     "jump": "jump (a switch ends one equilibrium)",
                     "stability": "change of stability",
                     "break": "break (the objectives jump)"}

# Maps of certified sets: the special cells, the common sets' own colours
# (one corner equilibrium (p_A, p_B), the two pairs of opposite corners),
# and PALETTE (without hues close to those) for any other set.
NONE_COLOUR, SEVERAL_COLOUR, FAILED_COLOUR, MISSING_COLOUR = "#d9d9d9", "#303030", "#e7298a", \
    "#ffffff"
NO_FINITE_COLOUR = "#8c510a"
CORNER_COLOURS = {(0.01, 0.01): "#1b9e77", (1.0, 0.01): "#d95f02", (0.01, 1.0): "#7570b3",
                  (1.0, 1.0): "#e6c200"}
PAIR_COLOURS = {(("low", "high"), ("high", "low")): "#303030",
                (("low", "low"), ("high", "high")): "#8c8c8c"}
PALETTE = ("#1f77b4", "#aec7e8", "#2ca02c", "#98df8a", "#d62728", "#ff9896", "#9467bd",
           "#c5b0d5", "#8c564b", "#c49c94", "#e377c2", "#f7b6d2", "#17becf", "#9edae5",
           "#393b79", "#637939")
# Sobol indices: first order, total.
SENSITIVITY_COLOURS = ("#4477aa", "#ee6677")


def branch_colour(k: int) -> str:
    return BRANCH_COLOURS[k % len(BRANCH_COLOURS)]


def draw_branch(ax, values, y, stable, colour, **kw) -> set:
    """A branch as one segment per pair of neighbouring points, each styled
    by the stability of its first point; returns the line styles used."""
    used = set()
    for m in range(len(values) - 1):
        ls = STABILITY[stable[m]][0]
        ax.plot(values[m:m + 2], y[m:m + 2], ls=ls, color=colour, **kw)
        used.add(stable[m])
    return used


def branch_text(values, pa, pb) -> str:
    """A branch in a key: where it starts and ends, "(1, 1) at 0 to (1, 1)
    at 1.938"."""
    def point(k):
        return f"({number(pa[k], 3)}, {number(pb[k], 3)}) at {number(values[k])}"
    return f"{point(0)} to {point(-1)}" if len(values) > 1 else point(0)


def stability_handles(used: Iterable) -> list:
    """Legend entries of the stabilities drawn, in the order stable,
    unstable, undecided."""
    from matplotlib.lines import Line2D
    used = set(used)
    return [Line2D([], [], ls=ls, color="#444444", lw=1.8, label=f"{words} branch")
            for key, (ls, words) in STABILITY.items() if key in used]


def event_handles(kinds: Iterable[str]) -> list:
    from matplotlib.lines import Line2D
    kinds = set(kinds)
    return [Line2D([], [], marker=marker, ls="", color="black", mfc="white", ms=6,
                   label=words) for kind, (marker, words) in EVENTS.items() if kind in kinds]


def base_handle():
    from matplotlib.lines import Line2D
    return Line2D([], [], marker="*", ls="", mfc=BASE_MARKER["color"], mec="black", ms=12,
                  label=BASE_LABEL)


# --------------------------------------------------------------------------
# Words
# --------------------------------------------------------------------------
BANK_P = {"A": "$p_A$", "B": "$p_B$"}
BANK_OMEGA = {"A": r"$\Omega_A$", "B": r"$\Omega_B$"}


def field_label(field: str) -> str:
    """An axis label for a field of the record: the first clause of its
    description and its symbol, "slope of the price impact $...$"."""
    from .schema import SPECS, SYMBOLS
    role = SPECS[field].role
    for stop in (",", ":", ";", " in the ", " = ", " |"):
        role = role.split(stop)[0]
    words = role.strip().split(" ")
    # "weight of the tail risk R", "innovation z in X2(z)": the formulas'
    # letters go, the symbol says it
    while len(words) > 2 and (words[-1] == "in" or "(" in words[-1] or
                              (len(words[-1]) == 1 and words[-1].isalpha())):
        words = words[:-1]
    return f"{' '.join(words)} ${SYMBOLS[field]}$"


def field_symbol(field: str) -> str:
    from .schema import SYMBOLS
    return f"${SYMBOLS[field]}$"


def number(value: float, significant: int = 4) -> str:
    """A value as a figure shows it in passing (a slice, a range's ends)."""
    return f"{value:.{significant}g}"


def bracket_digits(value: float, lower: float, upper: float, most: int = 6) -> str:
    """`value` to the digits its bracket [lower, upper] supports
    (`tbsm.printing.located`, the one rule of every printer), and at most
    `most` significant digits: a figure's label may say less, never more."""
    from .printing import decimals, located
    text = located(value, lower, upper)
    if "e" in text or not math.isfinite(value):
        return text
    magnitude = 0 if value == 0 else int(math.floor(math.log10(abs(value))))
    cap = most - 1 - magnitude
    shown = len(text.split(".")[1]) if "." in text else 0
    if shown <= max(cap, 0):
        return text
    d = decimals(lower, upper)
    text = f"{value:.{max(0, min(cap, shown if d is None else d))}f}"
    return text[1:] if text.startswith("-") and float(text) == 0.0 else text  # no "-0.00"


def boundary_numbers(boundaries) -> list[str]:
    """Each boundary's value as the figures print it: to the digits its
    bracket supports, with more (still within the bracket) only where two
    neighbours would print alike."""
    out = []
    for k, b in enumerate(boundaries):
        for most in range(6, 13):
            text = bracket_digits(b.value, b.lower, b.upper, most)
            neighbours = [boundaries[j] for j in (k - 1, k + 1) if 0 <= j < len(boundaries)]
            if all(bracket_digits(n.value, n.lower, n.upper, most) != text for n in neighbours):
                break
        out.append(text)
    return out


# --------------------------------------------------------------------------
# Placement
# --------------------------------------------------------------------------
def spread(wanted: Sequence[float], gap: float, lo: float = 0.0, hi: float = 1.0) -> list[float]:
    """Positions as close as may be to `wanted` (sorted) with at least
    `gap` between neighbours, inside [lo, hi] where there is room: the
    least-squares solution, by pooling adjacent violators of the order of
    wanted[i] - i gap."""
    n = len(wanted)
    if n == 0:
        return []
    shifted = [w - i * gap for i, w in enumerate(wanted)]
    blocks: list[list[float]] = []  # [mean, count]
    for s in shifted:
        blocks.append([s, 1])
        while len(blocks) > 1 and blocks[-2][0] > blocks[-1][0]:
            m2, c2 = blocks.pop()
            m1, c1 = blocks.pop()
            blocks.append([(m1 * c1 + m2 * c2) / (c1 + c2), c1 + c2])
    base = [m for m, c in blocks for _ in range(int(c))]
    # Inside [lo, hi] as far as the room allows, the middle kept otherwise.
    first, last = base[0], base[-1] + (n - 1) * gap
    if last - first <= hi - lo:
        shift = max(lo - first, 0.0) + min(hi - last, 0.0)
    else:
        shift = 0.5 * (lo + hi) - 0.5 * (first + last)
    return [b + i * gap + shift for i, b in enumerate(base)]


def boundary_keys(ax, values: Sequence[float], keys: Sequence[str], line=True) -> list:
    """Each boundary value as a dotted line across `ax` and its key above
    the axes, spread apart where values are close, with a leader to its
    value: the keys stay off the data and never on top of one another.
    The axes must be in their final place (draw the figure first).
    Returns the key texts."""
    fig = ax.figure
    order = sorted(range(len(values)), key=lambda k: values[k])
    x0, x1 = ax.get_xlim()
    position = ax.get_position()
    width_in = position.width * fig.get_size_inches()[0]
    height_in = position.height * fig.get_size_inches()[1]
    # A key's width: its digits at the key's size, and a space between keys.
    char_in = 0.62 * KEY_FONTSIZE / 72.0
    longest = max((len(k) for k in keys), default=1)
    gap = (longest + 1.5) * char_in / max(width_in, 1e-6)
    wanted = {k: (values[k] - x0) / (x1 - x0) for k in order}
    # Tiers when one row cannot take them all: every second (third...) key
    # in a tier of its own, each tier spread on its own.
    tiers = max(1, math.ceil(len(order) * gap / 1.1))
    texts = []
    for k in order:
        if line:
            ax.axvline(values[k], **BOUNDARY_LINE, zorder=1).set_gid("boundary-line")
    for tier in range(tiers):
        members = order[tier::tiers]
        where = spread([wanted[k] for k in members], gap, -0.05, 1.05)
        height = 1.0 + (0.07 + KEY_LINE * tier) / max(height_in, 0.1)
        for k, u in zip(members, where):
            t = ax.annotate(keys[k], xy=(values[k], 1.0), xycoords=("data", "axes fraction"),
                            xytext=(u, height), textcoords="axes fraction", ha="center",
                            va="bottom", fontsize=KEY_FONTSIZE, color="#333333",
                            annotation_clip=False,
                            arrowprops=dict(arrowstyle="-", color="#9a9a9a", lw=0.6,
                                            shrinkA=0.0, shrinkB=0.0))
            t.set_gid("boundary-key")
            texts.append(t)
    return texts


def key_list(ax, entries: Sequence[tuple], title: str = "", ncol: int = 1,
             aligned: bool = False):
    """A legend in `ax` (an axes kept for keys, its frame off): each entry
    (handle or None, text); None gives a text-only line; `aligned` sets
    the texts in a fixed-width face, so that columns of digits line up."""
    from matplotlib.lines import Line2D
    ax.set_axis_off()
    handles = [h if h is not None else Line2D([], [], ls="", marker="") for h, _ in entries]
    text_only = all(h is None for h, _ in entries)
    legend = ax.legend(handles, [t for _, t in entries], loc="upper left", ncol=ncol,
                       fontsize=KEY_FONTSIZE, title=title or None, borderaxespad=0.0,
                       handlelength=0.0 if text_only else 2.2,
                       handletextpad=0.0 if text_only else 0.8, columnspacing=1.4,
                       alignment="left", bbox_to_anchor=(0.0, 1.0),
                       prop={"family": "monospace", "size": KEY_FONTSIZE - 0.5}
                       if aligned else None)
    return legend


def key_rows(count: int, ncol: int = 1) -> int:
    return -(-count // max(1, ncol))


def fit_key_row(fig, grid, keys, tries: int = 5) -> None:
    """Sizes the figure's key row (the last of `grid`'s rows, holding the
    `keys` axes and their legends) to its tallest legend: the rows share
    the height the layout leaves, so the legends are measured once drawn
    and the row (and the figure with it) grown or shrunk by the
    difference."""
    for _ in range(tries):
        fig.canvas.draw()
        renderer = fig.canvas.get_renderer()
        needs = [ax.get_legend().get_window_extent(renderer).height / fig.dpi
                 for ax in keys if ax.get_legend() is not None]
        if not needs:
            return
        have = keys[0].get_window_extent(renderer).height / fig.dpi
        change = max(needs) + 0.08 - have  # a little room below the tallest
        if -0.12 <= change <= 0.0:
            return
        ratios = list(grid.get_height_ratios())
        width, height = fig.get_size_inches()
        step = 1.1 * change if change > 0 else change
        ratios[-1] = max(0.05 * sum(ratios), ratios[-1] + step * sum(ratios) / height)
        grid.set_height_ratios(ratios)
        fig.set_size_inches(width, height + step)


def key_height(rows: int, title: bool = True) -> float:
    """Inches a key of `rows` lines takes (with its title)."""
    return 0.15 + (KEY_LINE if title else 0.0) + KEY_LINE * rows


def wrap_to_width(fig, text: str, width_in: float, fontsize: float) -> str:
    """`text` broken at spaces into lines no wider than `width_in` inches
    at `fontsize` (measured by the figure's renderer); existing line
    breaks are kept."""
    from matplotlib.text import Text
    renderer = fig.canvas.get_renderer()
    probe = Text(0, 0, "", fontsize=fontsize, figure=fig)

    def width(s: str) -> float:
        probe.set_text(s)
        return probe.get_window_extent(renderer).width / fig.dpi

    out = []
    for paragraph in text.split("\n"):
        line = ""
        for word in paragraph.split(" "):
            trial = word if not line else f"{line} {word}"
            if width(trial) <= width_in:
                line = trial
            elif width(word) <= width_in:
                out.append(line)
                line = word
            else:
                # A word wider than a line (a long file name): in pieces,
                # the first filling the line begun.
                line = f"{line} " if line else ""
                for ch in word:
                    if line.strip() and width(line + ch) > width_in:
                        out.append(line.rstrip())
                        line = ""
                    line += ch
        out.append(line)
    return "\n".join(out)


def axis_label(ax, which: str, text: str, length_in: float) -> None:
    """An axis label broken into lines no longer than `length_in` inches
    (the axes' side), so that a long description fits a small panel."""
    import matplotlib
    size = matplotlib.rcParams["axes.labelsize"]
    size = size if isinstance(size, (int, float)) else 10.0
    getattr(ax, f"set_{which}label")(wrap_to_width(ax.figure, text, length_in, size))


def caption(fig, text: str, fontsize: float | None = None):
    """The figure's title, wrapped to its width (a long file name or
    field value breaks the line instead of leaving the figure)."""
    import matplotlib
    size = fontsize or matplotlib.rcParams["figure.titlesize"]
    if isinstance(size, str):
        size = 11.0
    wrapped = wrap_to_width(fig, text, 0.94 * fig.get_size_inches()[0], size)
    return fig.suptitle(wrapped, fontsize=size)


# --------------------------------------------------------------------------
# Files
# --------------------------------------------------------------------------
class FormatError(ValueError):
    """A --format value the figures cannot be written in."""


def parse_formats(text: str) -> tuple[str, ...]:
    """``"pdf,svg,png"`` as ("pdf", "svg", "png"): each of FORMATS at most
    once, in the order given; FormatError otherwise."""
    names = [t.strip().lower() for t in str(text).split(",")]
    if not names or any(not n for n in names):
        raise FormatError(f"a comma list of {', '.join(FORMATS)}, not '{text}'")
    unknown = [n for n in names if n not in FORMATS]
    if unknown:
        raise FormatError(f"'{unknown[0]}' is not a figure format (one or more of "
                          f"{', '.join(FORMATS)})")
    if len(set(names)) != len(names):
        raise FormatError(f"names a format twice: '{text}'")
    return tuple(names)


def metadata(fmt: str, title: str = "") -> dict:
    """The file's own metadata in the keys its format knows: the title and
    the package that made it, and no creation date, so that the same figure
    gives the same bytes (the provenance comes on top, `write_file`)."""
    from ._version import __version__
    made = f"tbsm {__version__}"
    if fmt == "png":
        out = {"Title": title, "Software": made}
    elif fmt == "pdf":
        out = {"Title": title, "Creator": made, "Producer": made, "CreationDate": None,
               "ModDate": None}
    elif fmt == "svg":
        out = {"Title": title, "Creator": made, "Date": None}
    else:
        raise FormatError(f"not a figure format: {fmt}")
    return {k: v for k, v in out.items() if v != ""}


def write_file(fig, path: str | os.PathLike, fmt: str, *, title: str = "",
               provenance: dict | None = None, dpi: float = DPI) -> None:
    """`fig` as one file of format `fmt`, with `metadata` and the
    provenance record (`tbsm.provenance.savefig`: its JSON in PNG's text,
    PDF's Subject, SVG's description)."""
    info = metadata(fmt, title)
    with style():
        try:
            if provenance is not None:
                from . import provenance as _provenance
                own = _provenance.figure_metadata(provenance, fmt)
                # The provenance names the package and its commit: it says who made it.
                info = {k: v for k, v in info.items() if k not in own}
                _provenance.savefig(fig, path, provenance, fmt, metadata=info, dpi=dpi)
            else:
                fig.savefig(path, dpi=dpi, format=fmt, metadata=info)
        except zlib.error as e:
            # The PDF writer, closing its stream after a failed write (a
            # full disk), fails again in zlib: the write's error is the one.
            if isinstance(e.__context__, OSError):
                raise e.__context__ from None
            raise OSError(errno.EIO, f"cannot write '{os.fspath(path)}': {e}") from None


def save(fig, stem: str | os.PathLike, formats: Sequence[str] = ("png",), *,
         title: str = "", provenance: dict | None = None, dpi: float = DPI,
         replace: bool = True) -> list[str]:
    """Writes `fig` as ``stem.FORMAT`` for each format (`write_file`), each
    in one rename (`tbsm._files.replace_file`), then removes the figure's
    files in the other formats, which an earlier run left and which would
    no longer show this one; with ``replace=False`` straight to the names,
    for a folder that is itself staged and replaced as one set.  Returns
    the paths."""
    from ._files import replace_file
    paths = []
    for fmt in formats:
        path = f"{os.fspath(stem)}.{fmt}"

        def write(target, fmt=fmt):
            write_file(fig, target, fmt, title=title, provenance=provenance, dpi=dpi)
        if replace:
            replace_file(path, write)
        else:
            write(path)
        paths.append(path)
    if replace:
        for fmt in FORMATS:
            if fmt not in formats:
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(f"{os.fspath(stem)}.{fmt}")
    return paths


def save_staged(fig, files, stem: str, formats: Sequence[str] = ("png",), **kw) -> None:
    """Writes `fig` as ``stem.FORMAT`` for each format into a
    `tbsm._files.FileSet` (`files`), which moves them into place with the
    rest of its set; `kw` as `save`'s."""
    for fmt in formats:
        files.stage(f"{stem}.{fmt}")
    save(fig, os.path.join(files.path, stem), formats, replace=False, **kw)


def close(fig) -> None:
    pyplot().close(fig)


# --------------------------------------------------------------------------
# The check
# --------------------------------------------------------------------------
def layout_faults(fig) -> list[str]:
    """What a reader would find cut or covered in the drawn figure: each
    visible non-empty text (titles, labels, ticks, legends, keys) whose
    extent leaves the figure, and each pair of boundary keys that overlap.
    Empty when the figure fits."""
    from matplotlib.text import Text
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    box = fig.bbox
    # Tick labels are drawn only for the ticks in view.
    ticks, drawn = set(), set()
    for ax in fig.axes:
        for axis in (ax.xaxis, ax.yaxis):
            for tick in axis.get_major_ticks() + axis.get_minor_ticks():
                ticks.update((id(tick.label1), id(tick.label2)))
            if ax.get_visible() and ax.axison and axis.get_visible():
                for tick in axis._update_ticks():
                    drawn.update((id(tick.label1), id(tick.label2)))
    faults = []
    keys = []
    for t in fig.findobj(lambda a: isinstance(a, Text)):
        if not t.get_visible() or not t.get_text().strip():
            continue
        if id(t) in ticks and id(t) not in drawn:
            continue
        if getattr(t, "axes", None) is not None and not t.axes.get_visible():
            continue
        e = Text.get_window_extent(t, renderer)  # the text, without a key's leader
        if e.x0 < box.x0 - 0.5 or e.y0 < box.y0 - 0.5 or e.x1 > box.x1 + 0.5 or \
                e.y1 > box.y1 + 0.5:
            faults.append(f"text {t.get_text()!r} at {tuple(round(v) for v in e.extents)} "
                          f"leaves the figure {tuple(round(v) for v in box.extents)}")
        if t.get_gid() == "boundary-key":
            keys.append((t.get_text(), e))
    for i in range(len(keys)):
        for j in range(i + 1, len(keys)):
            if keys[i][1].overlaps(keys[j][1]):
                faults.append(f"boundary keys {keys[i][0]!r} and {keys[j][0]!r} overlap")
    return faults


__all__ = ["RC", "DPI", "FORMATS", "style", "styled", "pyplot", "field_label",
           "field_symbol", "bracket_digits", "boundary_numbers", "boundary_keys", "key_list",
           "caption", "axis_label", "parse_formats", "save", "write_file", "layout_faults", "spread", "FormatError"]
