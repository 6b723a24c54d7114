"""Located values' digits, the changes at a boundary, and the tables (CSV,
LaTeX, Markdown) the commands write."""
import csv
import io
import json
import math
import os
import re
import shutil
import subprocess

import numpy as np
import pytest

import tbsm
from tbsm import printing, provenance, tables
from tbsm.cli import main

from conftest import REPO

NAN = float("nan")


# --------------------------------------------------------------------------
# Digits from brackets
# --------------------------------------------------------------------------
@pytest.mark.parametrize("value, lower, upper, shown, ends", [
    # A switch's tie band inside one unit of the eighth decimal.
    (1.93835826022, 1.93835825989, 1.93835826056, "1.93835826", ("1.938358259", "1.938358261")),
    # The same width across a rounding edge of the sixth decimal: fewer digits.
    (2.62014832, 2.6201480, 2.6201486, "2.62015", ("2.620148", "2.620149")),
    # Across a decimal boundary (1.99... to 2.00...): the shared rounding, 2.0000000.
    (1.99999999, 1.99999998, 2.00000001, "2.0000000", ("1.99999998", "2.00000001")),
    # Across 0.1: the first decimal.
    (0.1, 0.0999, 0.1001, "0.100", ("0.0999", "0.1001")),
    # A negative value, and one whose ends are on both sides of 0.
    (-0.64356, -0.6435600006, -0.6435599995, "-0.64356000", ("-0.643560001", "-0.643559999")),
    (2e-13, -3e-13, 2e-13, "0.000000000000", ("-0.0000000000003", "0.0000000000002")),
    # Narrow, near a double's last digits: still the bracket's digits, not the value's.
    (1.00000000000012, 1.00000000000011, 1.00000000000013, "1.0000000000001",
     ("1.00000000000011", "1.00000000000013")),
    # Wide: to the tens, hundreds.
    (110.0, 95.0, 130.0, "100", ("95", "130")),
    # No width: exact, the shortest string that reads back.
    (2.41518314857, 2.41518314857, 2.41518314857, "2.41518314857",
     ("2.41518314857", "2.41518314857")),
    (0.0, 0.0, 0.0, "0", ("0", "0")),
    (1.0, 1.0, 1.0, "1", ("1", "1")),
    # A value outside its bracket widens it.
    (1.4, 1.0000001, 1.0000002, "1", ("1.0", "1.4")),
    # No value, or no bracket.
    (NAN, 1.0, 2.0, "nan", ("1", "2")),
    (2.123456789, NAN, NAN, "2.12346", ("nan", "nan")),
    (math.inf, 0.0, 1.0, "inf", ("0", "1")),
])
def test_located_values_print_the_digits_their_brackets_support(value, lower, upper, shown,
                                                                 ends):
    assert printing.located(value, lower, upper) == shown
    assert printing.bracket_text(value, lower, upper) == ends
    assert printing.located_text(value, lower, upper) == f"{shown} [{ends[0]}, {ends[1]}]"


def _brute_decimals(lower: float, upper: float) -> int:
    """The most decimals at which every point of [lower, upper] prints the same."""
    points = np.linspace(lower, upper, 257)
    for d in range(17, -6, -1):
        if d >= 0:
            texts = {f"{x:.{d}f}" for x in points}
        else:
            texts = {f"{round(x, d):.0f}" for x in points}
        texts = {t[1:] if t.startswith("-") and float(t) == 0 else t for t in texts}
        if len(texts) == 1:
            return d
    raise AssertionError((lower, upper))


def test_digits_agree_with_a_dense_search_on_random_brackets():
    """On brackets of widths from 1e-13 to 10 times their values (seeded),
    the digits are those at which every point of the bracket prints the
    same, the printed value reads back within half a unit of its last
    digit, and the printed bracket reads back around the computed one."""
    rng = np.random.default_rng(20270102)
    seen = set()
    for _ in range(400):
        centre = rng.uniform(-1, 1) * 10.0 ** rng.uniform(-3, 3)
        width = abs(centre) * 10.0 ** rng.uniform(-13, 1)
        lower = centre - width * rng.uniform(0, 1)
        upper = lower + width
        value = rng.uniform(lower, upper)
        d = printing.decimals(lower, upper)
        assert d == _brute_decimals(lower, upper), (lower, upper)
        seen.add(d)
        text = printing.located(value, lower, upper)
        unit = 10.0 ** -d
        assert abs(float(text) - value) <= 0.5 * unit * (1 + 1e-9) + 1e-15 * abs(value)
        lo, hi = printing.bracket_text(value, lower, upper)
        assert float(lo) <= lower and float(hi) >= upper, (lower, upper, lo, hi)
        assert abs(float(lo) - lower) <= unit / 10 * (1 + 1e-9) + 1e-15 * abs(lower)
    assert len(seen) >= 12, seen  # the family reaches many decimal places


# --------------------------------------------------------------------------
# Before and after a boundary
# --------------------------------------------------------------------------
def _position_text(phrase: str) -> list[str]:
    return re.findall(r"\(([-0-9.e]+, [-0-9.e]+)(?:, \w+)?\)", phrase)


ALONG_RUNS = [
    (None, "price_slope", 0.0, 3.0, 31),
    (None, "rho", -0.9, 0.9, 31),  # corners, a change of stability, a break between empty sets
    ("fold_record.json", "price_slope", 2.0, 3.0, 31),  # folds, corners entered and left, a break
    ("fold_record.json", "w_tail", 0.5, 2.5, 31),
]


@pytest.mark.parametrize("record, field, start, stop, num", ALONG_RUNS)
def test_every_change_at_a_boundary_prints_as_a_change(record, field, start, stop, num):
    """No line prints the same before and after: a boundary's sets differ as
    printed (or are printed once, "on both sides", with the phrase that no
    equilibrium changes), each equilibrium without a counterpart within
    1e-3 on the other side is named (vanishes, appears, jumps), and a
    corner entered or left prints its two positions apart."""
    if record is None:
        params = tbsm.Params.baseline()
    else:
        if REPO is None:
            pytest.skip("needs the repository's examples")
        params = tbsm.Params.load(os.path.join(REPO, "examples", "along", record))
    along = tbsm.equilibria_along(params, field, start, stop, num)
    assert along.boundaries
    for b in along.boundaries:
        before, after = printing.set_texts(b.before, b.after)
        changes = printing.boundary_changes(b)
        if before == after:
            assert changes == [f"no equilibrium changes at this {b.kind}: " +
                               (f"{before} on both sides" if len(b.before) else
                                "none on either side")], (b, changes)
            continue
        # An independent count of what has no counterpart on the other side.
        def alone(s, others):
            return sum(1 for e in s if all(max(abs(e.pa - o.pa), abs(e.pb - o.pb)) > 1e-3
                                           for o in others))
        gone, new = alone(b.before, b.after), alone(b.after, b.before)
        jumps = sum(" jumps to " in c for c in changes)
        assert sum(c.endswith(" vanishes") for c in changes) + jumps == gone, changes
        assert sum(c.endswith(" appears") for c in changes) + jumps == new, changes
        for c in changes:
            if " jumps to " in c or ("corner" in c and ": " in c):
                first, second = _position_text(c)
                assert first != second, c
        # An equilibrium that stays within 1e-3 but reaches or leaves an end
        # of the range is named with the bank and the end.
        def ends(e):
            return {(bank, p) for bank, p in (("A", e.pa), ("B", e.pb)) if p in (0.01, 1.0)}
        for e in b.before:
            for o in b.after:
                if max(abs(e.pa - o.pa), abs(e.pb - o.pb)) <= 1e-3 and ends(e) != ends(o):
                    for bank, p in ends(e) ^ ends(o):
                        assert any(re.search(rf"(enters|leaves) the corner .*p_{bank} = "
                                             rf"{p:g}", c) for c in changes), changes


def test_the_command_prints_each_change_under_its_boundary(capsys):
    assert main(["equilibria", "--along", "rho", "0.05", "0.8"]) == 0
    out = capsys.readouterr().out
    assert ("    rho = 0.196461 [0.1964606, 0.1964608] (enters corner: corner): "
            "(1, 0.99999984) -> (1, 1)\n"
            "      (1, 0.99999984) enters the corner p_B = 1: (1, 1)\n") in out
    assert "      (1, 0.01) jumps to (1, 0.987474)\n" in out


# --------------------------------------------------------------------------
# Tables
# --------------------------------------------------------------------------
@pytest.fixture(scope="module")
def along():
    return tbsm.equilibria_along(tbsm.Params.baseline(), "price_slope", 1.9, 2.5, 31)


@pytest.fixture(scope="module")
def record():
    return provenance.record(params=tbsm.Params.baseline(), params_source="baseline",
                             command=["tbsm", "equilibria", "--along", "x", "--table", "csv"])


def _rows(text: str):
    names, units, rows = tables.read_csv(text)
    return names, units, rows


def test_csv_reads_back_to_the_printed_digits(along, record):
    """The boundaries' CSV through the csv module: names, units, then each
    value within half a unit of its last printed digit of the boundary,
    inside the printed bracket, which holds the computed one."""
    text = tables.boundaries_table(along, provenance=record).render("csv")
    lines = text.splitlines()
    comments = [line for line in lines if line.startswith("#")]
    first = re.fullmatch(r"# tbsm table: .* \((\d+) comment lines; names on line (\d+), units "
                         r"on line (\d+), rows from line (\d+)\)", lines[0])
    n = int(first.group(1))
    assert comments == lines[:n] and [int(first.group(k)) for k in (2, 3, 4)] == [n + 1, n + 2,
                                                                                  n + 3]
    names, units, rows = _rows(text)
    assert lines[n].split(",")[:3] == names[:3] == ["price_slope", "price_slope_lower",
                                                     "price_slope_upper"]
    assert units[0] == tbsm.schema.SPECS["price_slope"].scale and units[3] == ""
    assert len(rows) == len(along.boundaries) == 3
    for row, b in zip(rows, along.boundaries):
        assert len(row) == len(names)
        value, lo, hi = (float(x) for x in row[:3])
        places = len(row[0].partition(".")[2])
        assert abs(value - b.value) <= 0.5 * 10.0 ** -places * (1 + 1e-9)
        assert float(lo) <= b.lower <= b.value <= b.upper <= float(hi)
        assert row[3] == b.change and row[4] == b.kind
        assert row[8] == "; ".join(printing.boundary_changes(b))
    # The same for R's and Stata's reading by line number: the data rows
    # start where the first line says.
    assert list(csv.reader(lines[n + 2:])) == rows


def test_equilibria_table_reads_back(record):
    eq = tbsm.equilibria(tbsm.Params.baseline().replace(price_slope=2.2))
    names, units, rows = _rows(tables.equilibria_table(eq, provenance=record).render("csv"))
    assert names == [c.name for c in tables.EQUILIBRIUM_COLUMNS]
    assert units[:3] == ["probability", "probability", "objective"]
    assert [(float(r[0]), float(r[1])) for r in rows] == [(e.pa, e.pb) for e in eq]  # corners
    for r, e in zip(rows, eq):
        assert abs(float(r[2]) - e.omega_a) <= 5e-11 and abs(float(r[3]) - e.omega_b) <= 5e-11
        assert r[6] == "stable"
    # With the planner: each equilibrium's welfare and its gap to the optimum.
    eq = tbsm.equilibria(tbsm.Params.baseline().replace(price_slope=2.2), planner=True)
    names, _, rows = _rows(tables.equilibria_table(eq).render("csv"))
    assert names[-3:] == ["welfare", "welfare_gap", "efficient"]
    for r, e in zip(rows, eq):
        assert abs(float(r[-3]) - eq.planner.welfare_of(e)) <= 5e-11
        assert abs(float(r[-2]) - eq.planner.gap(e)) <= 5e-11
        assert r[-1] == ("yes" if eq.planner.efficient(e) else "no")
    assert sorted(r[-1] for r in rows) == ["no", "yes"]
    # An interior p to the digits its location (1e-8 either side) supports.
    interior = tbsm.Equilibrium(0.0385659123, 0.816376, 0.0, 0.0, NAN, 0.0, 0.0, 0.0, False)
    t = tables.equilibria_table([interior])
    assert t.rows[0][:2] == ("0.0385659", "0.8163760") and t.rows[0][4] == ""
    assert t.rows[0][6] == "unstable"


# LaTeX's specials, unescaped: a & % $ # _ { } ~ ^ or \ not preceded by a backslash.
_UNESCAPED = re.compile(r"(?<!\\)[&%$#_{}~^]")


def _latex_body(text: str) -> list[str]:
    lines = [line for line in text.splitlines() if not line.startswith("%")]
    assert lines[0].startswith(r"\begin{tabular}{") and lines[-1] == r"\end{tabular}"
    rules = [line for line in lines if line in (r"\toprule", r"\midrule", r"\bottomrule")]
    assert rules == [r"\toprule", r"\midrule", r"\bottomrule"]
    assert lines[1] == r"\toprule" and lines[3] == r"\midrule" and lines[-2] == r"\bottomrule"
    return lines


def _cells(line: str) -> list[str]:
    assert line.endswith(r" \\")
    return re.split(r"(?<!\\)&", line[:-3])


@pytest.mark.parametrize("build", ["equilibria", "boundaries", "awkward"])
def test_latex_is_booktabs_with_a_cell_per_column_and_its_specials_escaped(build, along,
                                                                           record):
    if build == "equilibria":
        table = tables.equilibria_table(tbsm.equilibria(tbsm.Params.baseline()),
                                        provenance=record)
    elif build == "boundaries":
        table = tables.boundaries_table(along, provenance=record)
    else:
        text = r"50% of A&B's $x_1$ {#2} ~^ \end"
        table = tables.Table(text, (tables.Column("a_b", r"$p_A^*$", "1"),
                                    tables.Column("note", "note", "", numeric=False)),
                             (("-1.5e-11", text), ("", "")), {"command": ["a", "--b", "-->"]})
    out = table.render("latex")
    lines = _latex_body(out)
    spec = re.fullmatch(r"\\begin\{tabular\}\{([rl]+)\}", lines[0]).group(1)
    assert len(spec) == len(table.columns)
    for line in lines[2:3] + lines[4:-2]:
        assert len(_cells(line)) == len(table.columns), line
    assert len(lines[4:-2]) == len(table.rows)
    for line in lines[4:-2]:
        for cell, column in zip(_cells(line), table.columns):
            cell = cell.strip()
            if column.numeric and cell:
                # a number in math mode: $-0.21$, $1.50 \times 10^{-11}$
                assert re.fullmatch(r"\$[-+]?[0-9.]+( \\times 10\^\{-?\d+\})?\$", cell), cell
            else:
                assert not _UNESCAPED.search(cell.replace(r"\textbackslash{}", "")
                                             .replace(r"\textasciitilde{}", "")
                                             .replace(r"\textasciicircum{}", "")), cell
    if build == "awkward":
        assert _cells(lines[4])[1].strip() == (r"50\% of A\&B's \$x\_1\$ \{\#2\} "
                                               r"\textasciitilde{}\textasciicircum{} "
                                               r"\textbackslash{}end")
        assert "$-1.5 \\times 10^{-11}$" in lines[4]
    # The comments are whole lines: nothing of them leaks into the table.
    assert all(line.startswith("% ") for line in out.splitlines()[:out.splitlines().index(
        lines[0])])


@pytest.mark.skipif(shutil.which("pdflatex") is None, reason="no TeX on this machine")
def test_latex_compiles(along, record, tmp_path):
    body = tables.boundaries_table(along, provenance=record).render("latex")
    (tmp_path / "t.tex").write_text("\\documentclass{article}\\usepackage{booktabs}"
                                    "\\begin{document}\n" + body + "\\end{document}\n")
    subprocess.run(["pdflatex", "-interaction=nonstopmode", "-halt-on-error", "t.tex"],
                   cwd=tmp_path, check=True, capture_output=True, timeout=120)


def test_markdown_is_a_pipe_table(along, record):
    awkward = tables.Table("t", (tables.Column("a|b", "a", ""),
                                 tables.Column("c", "c", "", False)),
                           (("1", "x|y"),), {"command": ["--x", "-->"]})
    for table in (tables.boundaries_table(along, provenance=record), awkward):
        out = table.render("md")
        lines = out.splitlines()
        end = lines.index("-->")
        assert lines[0] == "<!--" and all("-->" not in line for line in lines[1:end])
        rows = lines[end + 2:]
        assert re.fullmatch(r"\|(:---|---:)(\|(:---|---:))*\|", rows[1])
        for row in rows:
            assert row.startswith("|") and row.endswith("|")
            assert len(re.findall(r"(?<!\\)\|", row)) == len(table.columns) + 1, row
        assert len(rows) == 2 + len(table.rows)
    assert "| a\\|b | c |" in out and "| 1 | x\\|y |" in out


@pytest.mark.parametrize("fmt", tables.FORMATS)
def test_every_format_carries_its_provenance(fmt, along, record, tmp_path):
    path = tmp_path / f"t{tables.EXTENSIONS[fmt]}"
    path.write_text(tables.boundaries_table(along, provenance=record).render(fmt))
    assert provenance.read(path) == json.loads(provenance.to_json(record))


# --------------------------------------------------------------------------
# The commands
# --------------------------------------------------------------------------
def test_commands_print_or_write_their_tables(tmp_path, capsys):
    assert main(["equilibria", "--along", "price_slope", "1.9", "2.5", "--table", "csv"]) == 0
    out = capsys.readouterr().out
    names, _, rows = _rows(out)
    assert names[0] == "price_slope" and [r[3] for r in rows] == ["jumps", "appears",
                                                                 "vanishes"]
    (tmp_path / "stdout.csv").write_text(out)
    assert provenance.read(tmp_path / "stdout.csv")["command"][-2:] == ["--table", "csv"]
    # With -o: next to the figure and the record; the summary printed.
    folder = tmp_path / "along"
    assert main(["equilibria", "--along", "price_slope", "1.9", "2.5", "--table", "latex",
                 "-o", str(folder)]) == 0
    assert "equilibria_along.tex" in capsys.readouterr().out
    assert sorted(os.listdir(folder)) == ["equilibria_along.json", "equilibria_along.png",
                                          "equilibria_along.tex", "welfare_along.png"]
    assert provenance.read(folder / "equilibria_along.tex")["params"]["price_slope"] == 1.5
    # One record's set: to stdout, or alone into a folder.
    assert main(["equilibria", "--set", "price_slope=2.2", "--table", "md"]) == 0
    out = capsys.readouterr().out
    assert "| 0.01 | 1 |" in out and "| 1 | 0.01 |" in out
    assert main(["equilibria", "--table", "csv", "-o", str(tmp_path / "one")]) == 0
    capsys.readouterr()
    assert os.listdir(tmp_path / "one") == ["equilibria.csv"]
    # The grid writes the certified equilibria's table beside its files.
    assert main(["grid", "-n", "3", "-o", str(tmp_path / "grid"), "--no-plot", "-q", "--serial",
                 "--table", "csv"]) == 0
    capsys.readouterr()
    _, _, rows = _rows((tmp_path / "grid" / "certified_equilibria.csv").read_text())
    assert [r[:2] for r in rows] == [["1", "1"]]
    # A regime diagram's curves, then its regions (with -o, a file each).
    assert main(["regimes", "price_slope", "1.5", "2.6", "rho", "0.05", "0.8", "--lines", "3",
                 "--table", "csv"]) == 0
    curves, regions = capsys.readouterr().out.split("\n\n")
    names, units, rows = _rows(curves)
    assert names[:4] == ["curve", "kind", "bank", "vertices"] and rows
    assert units[4] == tbsm.schema.SPECS["price_slope"].scale
    names, units, rows = _rows(regions)
    assert names[:2] == ["region", "label"] and units[4] == "1"
    assert 0.9 < sum(float(r[4]) for r in rows) <= 1.0  # the curves take the rest
    diagram = tbsm.regimes(tbsm.Params.baseline(), "price_slope", (1.5, 2.6), "rho", (0.05, 0.8),
                           lines=3)
    assert [r[1] for r in rows] == [r.label for r in diagram.regions]
    assert [int(r[5]) for r in rows] == [len(r.equilibria) for r in diagram.regions]
    assert main(["regimes", "price_slope", "1.5", "2.6", "rho", "0.05", "0.8", "--lines", "3",
                 "--table", "latex", "-o", str(tmp_path / "regimes")]) == 0
    capsys.readouterr()
    assert {"regimes_table.tex", "regimes_regions.tex"} <= set(os.listdir(tmp_path / "regimes"))


def test_a_grid_s_table_belongs_to_its_set(tmp_path, capsys):
    """A grid's table is replaced or removed with the run's other files: a
    later run never leaves an earlier run's table beside its own, and the
    table is in metadata.json's digests."""
    folder = str(tmp_path / "grid")
    base = ["grid", "-n", "3", "-o", folder, "--no-plot", "-q", "--serial"]
    assert main([*base, "--set", "price_slope=2.2", "--table", "csv"]) == 0
    assert main([*base, "--table", "md"]) == 0
    # The summary printed, the table written, as the help says.
    assert capsys.readouterr().out.startswith("objective grid 3 x 3")
    assert main(["grid", "--help"]) == 0
    said = " ".join(capsys.readouterr().out.split())
    assert "into the output folder as certified_equilibria.csv" in said
    assert "with the summary printed" in said and "instead of the summary" not in said
    assert "certified_equilibria.csv" not in os.listdir(folder)
    table = os.path.join(folder, "certified_equilibria.md")
    meta = json.loads(open(os.path.join(folder, "metadata.json")).read())
    assert provenance.read(table) == meta["provenance"]
    assert meta["files"]["certified_equilibria.md"]["sha256"] == provenance.file_sha256(table)
    assert main(base) == 0
    capsys.readouterr()
    assert not any(n.startswith("certified_equilibria") for n in os.listdir(folder))


@pytest.mark.parametrize("argv, says", [
    (["equilibria", "--table", "csv", "--json"], "--table and --json both print to stdout"),
    (["regimes", "price_slope", "1.5", "2.6", "rho", "0.05", "0.8", "--table", "md", "--json"],
     "--table and --json both print to stdout"),
    (["equilibria", "--table", "xls"], "invalid choice"),
])
def test_commands_refuse_a_table_they_cannot_print(argv, says, capsys):
    assert main(argv) == 2
    assert says in capsys.readouterr().err


def test_the_guide_gives_the_line_numbers_a_table_has(along, record):
    """docs/outputs.md's first comment line and Stata's line numbers are
    those of a table the commands write (with its provenance)."""
    if REPO is None:
        pytest.skip("needs the repository's docs")
    with open(os.path.join(REPO, "docs", "outputs.md"), encoding="utf-8") as f:
        page = f.read()
    first = tables.boundaries_table(along, provenance=record).render("csv").splitlines()[0]
    n, names, units, rows = (int(x) for x in re.findall(r"\d+", first.rpartition("(")[2]))
    assert (f"({n} comment lines; names on line {names}, units on line {units}, rows from "
            f"line {rows})") in " ".join(page.split())
    assert f"varnames({names}) rowrange({rows})" in page


@pytest.mark.skipif(shutil.which("Rscript") is None, reason="no R on this machine")
def test_r_reads_a_table_as_the_guide_says(along, record, tmp_path):
    """docs/outputs.md's R lines, run on a boundaries table: the numbers as
    numbers (to the printed digits), the text as text, the units apart."""
    if REPO is None:
        pytest.skip("needs the repository's docs")
    with open(os.path.join(REPO, "docs", "outputs.md"), encoding="utf-8") as f:
        snippet = re.search(r"```r\n(.*?)```", f.read(), re.S).group(1)
    path = tmp_path / "equilibria_along.csv"
    path.write_text(tables.boundaries_table(along, provenance=record).render("csv"))
    script = (f"setwd({json.dumps(str(tmp_path))})\n{snippet}"
              'cat(class(d$price_slope), class(d$change), units[["price_slope"]], sep = "\\n")\n'
              'cat(sprintf("%.17g", d$price_slope_lower), sep = "\\n")\n')
    out = subprocess.run(["Rscript", "-e", script], capture_output=True, text=True, timeout=120,
                         check=True).stdout.splitlines()
    assert out[:3] == ["numeric", "character", tbsm.schema.SPECS["price_slope"].scale]
    _, _, rows = tables.read_csv(path.read_text())
    assert [float(x) for x in out[3:]] == [float(r[1]) for r in rows]
