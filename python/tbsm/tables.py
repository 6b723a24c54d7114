"""Tables of results for papers and for other tools: CSV, LaTeX (booktabs) and Markdown.

One `Table` is a title, its columns (each with a plain name, a LaTeX name
and a unit) and its rows, every cell already printed as text: located
values to the digits their brackets support (`tbsm.printing`), the rest as
`tbsm equilibria` prints them.  The three formats write the same strings:

- CSV: comment lines (``#``: the title with the layout, then the
  provenance, `tbsm.provenance.comment_lines`), the header row of names,
  the units row, then the rows.  A missing number (NaN) is an empty
  field.  The first line says on which lines the names, the units and
  the rows begin, so that a reader that skips by line number (Stata's
  ``import delimited ..., varnames(N) rowrange(M)``) reads it as well as
  one that skips comments (R's ``comment.char = "#"``).
- LaTeX: a ``tabular`` in booktabs form (``\\toprule``, ``\\midrule``,
  ``\\bottomrule``) with the symbols' math names as its header, numbers in
  math mode (a true minus sign), text escaped; the title and the
  provenance as ``%`` comments above it.
- Markdown: a pipe table under an HTML comment holding the title and the
  provenance.

`tbsm.provenance.read` finds the record in each of them.

Builders: `equilibria_table` (one record's certified set, and a grid's),
`boundaries_table` (where the set changes along a field),
`regimes_table` (a regime diagram's curves) and `regions_table` (its
regions).  docs/outputs.md describes the
formats.
"""
from __future__ import annotations

import dataclasses
import math
from typing import Any, Mapping, Sequence

import numpy as np

from . import printing

FORMATS = ("csv", "latex", "md")
EXTENSIONS = {"csv": ".csv", "latex": ".tex", "md": ".md"}


@dataclasses.dataclass(frozen=True)
class Column:
    """One column: ``name`` (the CSV and Markdown header), ``latex`` (the
    LaTeX header, math where it is a symbol), ``unit`` (the CSV's units
    row: "probability", "objective", a field's unit, or "" for text) and
    ``numeric`` (numbers: right-aligned, in math mode in LaTeX)."""
    name: str
    latex: str
    unit: str
    numeric: bool = True


@dataclasses.dataclass(frozen=True)
class Table:
    """A table: ``title``, ``columns``, ``rows`` (tuples of cell text, one per
    column; "" for a missing value) and ``provenance`` (a JSON-ready dict
    written as a comment, or None)."""
    title: str
    columns: tuple[Column, ...]
    rows: tuple[tuple[str, ...], ...]
    provenance: Mapping[str, Any] | None = None

    def __post_init__(self):
        for row in self.rows:
            if len(row) != len(self.columns):
                raise ValueError(f"a row of {len(row)} cells in a table of "
                                 f"{len(self.columns)} columns")

    def render(self, fmt: str) -> str:
        """The table as text in `fmt` ("csv", "latex" or "md")."""
        if fmt not in FORMATS:
            raise ValueError(f"a table format is one of {', '.join(FORMATS)}, not {fmt!r}")
        return {"csv": to_csv, "latex": to_latex, "md": to_markdown}[fmt](self)


def comment_lines(table: Table) -> list[str]:
    """The title, then the provenance's lines (`tbsm.provenance.comment_lines`),
    without a comment mark: every format writes them as its comments."""
    lines = [f"tbsm table: {table.title}"]
    if table.provenance is not None:
        from . import provenance
        lines += [line[2:] for line in provenance.comment_lines(table.provenance, "#")]
    return [line.replace("\n", " ").replace("\r", " ") for line in lines]


# --------------------------------------------------------------------------
# Formats
# --------------------------------------------------------------------------
def to_csv(table: Table) -> str:
    """Comment line, names, units, rows (RFC 4180 quoting, "\\n" line ends)."""
    import csv
    import io
    buf = io.StringIO()
    lines = comment_lines(table)
    n = len(lines)
    lines[0] += (f" ({n} comment lines; names on line {n + 1}, units on line {n + 2}, rows "
                 f"from line {n + 3})")
    buf.writelines(f"# {line}\n" for line in lines)
    w = csv.writer(buf, lineterminator="\n")
    w.writerow([c.name for c in table.columns])
    w.writerow([c.unit for c in table.columns])
    w.writerows(table.rows)
    return buf.getvalue()


# LaTeX's special characters in text, each with what prints it.
_LATEX_ESCAPES = {"\\": r"\textbackslash{}", "&": r"\&", "%": r"\%", "$": r"\$", "#": r"\#",
                  "_": r"\_", "{": r"\{", "}": r"\}", "~": r"\textasciitilde{}",
                  "^": r"\textasciicircum{}"}


def latex_escape(text: str) -> str:
    """`text` as LaTeX prints it in text mode."""
    return "".join(_LATEX_ESCAPES.get(ch, ch) for ch in text)


def _latex_cell(text: str, numeric: bool) -> str:
    if not text:
        return ""
    if numeric and _is_number(text):
        mantissa, e, exponent = text.partition("e")
        if e:  # 1.25e-11 as 1.25 x 10^{-11}
            return f"${mantissa} \\times 10^{{{int(exponent)}}}$"
        return f"${text}$"
    return latex_escape(text)


def _is_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


def to_latex(table: Table) -> str:
    """A booktabs ``tabular``; the comment line above it as ``%`` lines."""
    lines = [*(f"% {line}" for line in comment_lines(table)),
             r"% needs \usepackage{booktabs}",
             r"\begin{tabular}{" + "".join("r" if c.numeric else "l" for c in table.columns)
             + "}", r"\toprule",
             " & ".join(c.latex for c in table.columns) + r" \\", r"\midrule"]
    for row in table.rows:
        lines.append(" & ".join(_latex_cell(cell, c.numeric)
                                for cell, c in zip(row, table.columns)) + r" \\")
    lines += [r"\bottomrule", r"\end{tabular}"]
    return "\n".join(lines) + "\n"


def _md_cell(text: str) -> str:
    return text.replace("\\", "\\\\").replace("|", "\\|").replace("\n", " ")


def to_markdown(table: Table) -> str:
    """A pipe table under an HTML comment with the title and the provenance."""
    # "-->" would end the HTML comment; in the JSON it can only be inside a
    # string, where "\u002d" is the same character.
    comment = [line.replace("-->", "-\\u002d>") for line in comment_lines(table)]
    lines = ["<!--", *comment, "-->", "",
             "| " + " | ".join(_md_cell(c.name) for c in table.columns) + " |",
             "|" + "|".join("---:" if c.numeric else ":---" for c in table.columns) + "|"]
    for row in table.rows:
        lines.append("| " + " | ".join(_md_cell(cell) for cell in row) + " |")
    return "\n".join(lines) + "\n"


# --------------------------------------------------------------------------
# Cells
# --------------------------------------------------------------------------
def fixed(x: float, decimals: int, sign: bool = False) -> str:
    """A number with fixed decimals ("" for NaN)."""
    x = float(x)
    if math.isnan(x):
        return ""
    return f"{x:+.{decimals}f}" if sign else f"{x:.{decimals}f}"


def scientific(x: float) -> str:
    """A small number as `tbsm equilibria` prints regrets, 0 as "0" ("" for NaN)."""
    x = float(x)
    return "" if math.isnan(x) else "0" if x == 0 else f"{x:.2e}"


def position(p: float, p_min: float | None = None) -> str:
    """An equilibrium's p: exact at a corner (an end of [p_min, 1], p_min
    the range's lower end it was found on, 0.01 by default), else to the
    digits its location supports (`tbsm.certified.results.P_ACCURACY`
    either side)."""
    from .certified.results import P_ACCURACY, P_MAX, P_MIN
    p = float(p)
    if math.isnan(p):
        return ""
    if p in (P_MIN if p_min is None else p_min, P_MAX):
        return printing.located(p, p, p)
    return printing.located(p, p - P_ACCURACY, p + P_ACCURACY)


def _located(value: float, lower: float, upper: float) -> str:
    text = printing.located(value, lower, upper)
    return "" if text == "nan" else text


# --------------------------------------------------------------------------
# Builders
# --------------------------------------------------------------------------
EQUILIBRIUM_COLUMNS = (
    Column("pa", r"$p_A^*$", "probability"),
    Column("pb", r"$p_B^*$", "probability"),
    Column("omega_a", r"$\Omega_A$", "objective"),
    Column("omega_b", r"$\Omega_B$", "objective"),
    Column("regret_a", r"$\mathrm{regret}_A$", "objective"),
    Column("regret_b", r"$\mathrm{regret}_B$", "objective"),
    Column("stability", "stability", "", numeric=False),
    Column("flags", "flags", "", numeric=False),
)


# With the planner's optimum: the welfare W of its weights (Omega_A +
# Omega_B by default) at each equilibrium and the gap to the optimum W*.
PLANNER_COLUMNS = (
    Column("welfare", "$W$", "objective"),
    Column("welfare_gap", "$W^* - W$", "objective"),
    Column("efficient", "efficient", "", numeric=False),
)


def equilibria_table(eq, title: str = "certified equilibria",
                     provenance: Mapping[str, Any] | None = None) -> Table:
    """One row per certified equilibrium (a `tbsm.Equilibria`): both ps (exact
    at a corner, else to the digits their location supports), both
    objectives to ten decimals, the regrets (the certificate), stability
    and flags; with the planner's optimum (``planner=True``), each
    equilibrium's welfare W, its gap W* - W and whether it is efficient."""
    planner = getattr(eq, "planner", None)
    columns = EQUILIBRIUM_COLUMNS + (PLANNER_COLUMNS if planner is not None else ())
    rows = []
    for e in eq:
        flags = (*e.flags, *getattr(e, "edges", ()))
        row = (position(e.pa, e.p_min), position(e.pb, e.p_min), fixed(e.omega_a, 10, True),
               fixed(e.omega_b, 10, True), scientific(e.regret_a), scientific(e.regret_b),
               printing.STABILITY_WORDS[e.stable], ",".join(flags))
        if planner is not None:
            row += (fixed(planner.welfare_of(e), 10, True), fixed(planner.gap(e), 10),
                    "yes" if planner.efficient(e) else "no")
        rows.append(row)
    return Table(title, columns, tuple(rows), provenance)


def _field_column(field: str, suffix: str = "", what: str = "") -> Column:
    from .schema import SPECS
    unit = SPECS[field].scale if field in SPECS else ""
    name = f"{field}{suffix}"
    latex = r"\texttt{" + latex_escape(field) + "}" + (f" ({what})" if what else "")
    return Column(name, latex, unit)


def boundaries_table(along, provenance: Mapping[str, Any] | None = None) -> Table:
    """One row per boundary of an `EquilibriaAlong`: the value to the digits its
    bracket supports, the bracket one digit further (rounded outwards), the
    change and its events' kinds and banks, the sets on both sides and what
    changes (`tbsm.printing.boundary_changes`)."""
    f = along.field
    columns = (_field_column(f), _field_column(f, "_lower", "lower"),
               _field_column(f, "_upper", "upper"),
               Column("change", "change", "", False), Column("kind", "kind", "", False),
               Column("bank", "bank", "", False), Column("before", "before", "", False),
               Column("after", "after", "", False), Column("what_changes", "what changes",
                                                           "", False))
    rows = []
    for b in along.boundaries:
        lo, hi = printing.bracket_text(b.value, b.lower, b.upper)
        banks = "".join(sorted({e["bank"] for e in b.events if e.get("bank")}))
        before, after = printing.set_texts(b.before, b.after)
        rows.append((_located(b.value, b.lower, b.upper), lo, hi, b.change, b.kind, banks,
                     before, after, "; ".join(printing.boundary_changes(b))))
    start, stop = float(along.values[0]), float(along.values[-1])
    title = f"where the certified equilibria change along {f} from {start:g} to {stop:g}"
    return Table(title, columns, tuple(rows), provenance)


def regimes_table(diagram, provenance: Mapping[str, Any] | None = None) -> Table:
    """One row per curve of a regime diagram (`tbsm.regimes`): its kind and
    bank, its number of vertices, its first and last vertex (the located
    field to the digits its bracket supports) and how each end came
    about."""
    fx, fy = diagram.field_x, diagram.field_y
    columns = (Column("curve", "curve", ""), Column("kind", "kind", "", False),
               Column("bank", "bank", "", False), Column("vertices", "vertices", ""),
               _field_column(fx, "_start", "start"), _field_column(fy, "_start", "start"),
               _field_column(fx, "_end", "end"), _field_column(fy, "_end", "end"),
               Column("start_kind", "starts at", "", False),
               Column("end_kind", "ends at", "", False))
    rows = []
    for k, c in enumerate(diagram.curves):
        x0, y0 = printing.curve_vertex(diagram, c, 0)
        x1, y1 = printing.curve_vertex(diagram, c, len(c.points) - 1)
        rows.append((str(k), c.kind, c.bank or "", str(len(c.points)), x0, y0, x1, y1,
                     c.ends[0], c.ends[1]))
    title = (f"boundaries of the certified equilibria in {fx} {diagram.range_x[0]:g} .. "
             f"{diagram.range_x[1]:g} x {fy} {diagram.range_y[0]:g} .. "
             f"{diagram.range_y[1]:g}")
    return Table(title, columns, tuple(rows), provenance)


def regions_table(diagram, provenance: Mapping[str, Any] | None = None) -> Table:
    """One row per region of a regime diagram: its label (the certified set's
    corners, interiors and stability, as the figure labels it), its
    representative point (the raster cell farthest from every curve: a
    chosen point, not a located one; six significant digits), its share of
    the box, and its certified set there."""
    fx, fy = diagram.field_x, diagram.field_y
    columns = (Column("region", "region", ""), Column("label", "label", "", False),
               _field_column(fx), _field_column(fy), Column("share", "share", "1"),
               Column("equilibria", "equilibria", ""),
               Column("set", "certified set there", "", False))
    total = max(1, int(np.asarray(diagram.region_map).size))
    rows = []
    for k, r in enumerate(diagram.regions):
        rows.append((str(k), r.label, f"{float(r.x):.6g}", f"{float(r.y):.6g}",
                     f"{r.cells / total:.3f}", str(len(r.equilibria)),
                     " ".join(printing.position(e) for e in r.equilibria) or "none"))
    title = (f"regions of the certified equilibria in {fx} {diagram.range_x[0]:g} .. "
             f"{diagram.range_x[1]:g} x {fy} {diagram.range_y[0]:g} .. "
             f"{diagram.range_y[1]:g}")
    return Table(title, columns, tuple(rows), provenance)


def read_csv(text: str) -> tuple[list[str], list[str], list[list[str]]]:
    """A table's CSV read back: (names, units, rows), the comment line skipped."""
    import csv
    lines = [line for line in text.splitlines() if not line.startswith("#")]
    rows = list(csv.reader(lines))
    return rows[0], rows[1], rows[2:]


__all__ = ["FORMATS", "EXTENSIONS", "Column", "Table", "comment_lines", "to_csv", "to_latex",
           "to_markdown", "latex_escape", "equilibria_table", "boundaries_table",
           "regimes_table", "regions_table", "read_csv", "position", "fixed", "scientific"]
