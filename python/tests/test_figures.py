"""The figures fit to print: nothing cut at the figure's edges or covered,
boundary keys off the data and apart however close the boundaries, values
to no more digits than their brackets support, labels from the schema,
legends for what colours and line styles mean, and every figure command
writing the formats asked for, with the provenance, in one rename each."""
import json
import os
import xml.etree.ElementTree as ET

import matplotlib
import numpy as np
import pytest

import tbsm
from tbsm import cli, figstyle, schema
from tbsm.certified.results import Boundary, Branch, EquilibriaAlong
from tbsm.plot import plot_along, plot_grid

matplotlib.use("Agg")

LONG_NAME = "a_record_whose_file_name_runs_on_" * 6 + "end.toml"


def along_with(boundaries, field="price_slope", branches=None):
    """An along result built by hand: one stable and one unstable branch
    over [0, 3] and the boundaries given as (value, half width, change)."""
    values = np.linspace(0.0, 3.0, 31)
    if branches is None:
        branches = (
            Branch(values, np.full(31, 1.0), np.linspace(1.0, 0.01, 31), np.zeros(31),
                   np.zeros(31), np.array([True] * 31, dtype=object)),
            Branch(values[10:], np.full(21, 0.01), np.linspace(0.2, 0.8, 21), np.zeros(21),
                   np.zeros(21), np.array([False] * 21, dtype=object)))
    bs = tuple(Boundary(v, v - h, v + h, change, (), (), "fold",
                        ({"value": v, "kind": "fold", "pa": 1.0, "pb": 0.5},))
               for v, h, change in boundaries)
    return EquilibriaAlong(field, values, (None,) * len(values), branches, bs, {})


def drawn(fig):
    fig.canvas.draw()
    return fig


# Thirty boundaries: clusters closer than a key's width, a pair 1e-9
# apart, brackets from 1e-3 to 1e-12.
MANY = ([(0.5 + 1e-4 * k, 1e-9, "appears") for k in range(10)] +
        [(1.5, 5e-10, "vanishes"), (1.5 + 1e-9, 5e-13, "jumps")] +
        [(2.0 + 0.03 * k, 10.0 ** -(3 + k % 9), "enters corner") for k in range(18)])


@pytest.mark.parametrize("boundaries, title", [
    (MANY, f"Certified equilibria along price_slope ({LONG_NAME})"),
    (MANY[:3], ""),
    ([(2.9999, 1e-6, "leaves corner")], "short"),
    ([], LONG_NAME),
])
def test_the_figure_along_a_field_fits_and_its_keys_stay_apart(boundaries, title):
    along = along_with(boundaries)
    fig = drawn(plot_along(along, title=title))
    assert figstyle.layout_faults(fig) == []
    keys = [t for t in fig.findobj(matplotlib.text.Text) if t.get_gid() == "boundary-key"]
    assert len(keys) == 2 * len(boundaries)  # on both panels
    panels = fig.axes[:2]
    for ax in panels:
        ours = [t for t in keys if t.axes is ax]
        renderer = fig.canvas.get_renderer()
        top = ax.get_window_extent(renderer).y1
        # Above the data, each pointing at its own boundary's value.
        assert all(t.get_window_extent(renderer).y0 >= top for t in ours)
        assert sorted(t.xy[0] for t in ours) == sorted(b[0] for b in boundaries)
        assert sorted(int(t.get_text()) for t in ours) == list(range(1, len(boundaries) + 1))
    if title:  # the whole title, broken into lines
        assert fig._suptitle.get_text().split() == title.split() or \
            "".join(fig._suptitle.get_text().split()) == "".join(title.split())


def test_layout_faults_finds_a_cut_text_and_keys_on_top_of_each_other():
    """The check itself: a text past the right edge and two keys on one
    spot are found; the same figure without them is clean."""
    plt = figstyle.pyplot()
    fig, ax = plt.subplots()
    assert figstyle.layout_faults(fig) == []
    fig.text(0.99, 0.5, "a caption running off the edge")
    for _ in range(2):
        ax.annotate("7", (0.5, 1.0), xycoords="axes fraction").set_gid("boundary-key")
    faults = figstyle.layout_faults(fig)
    assert any("a caption running off the edge" in f for f in faults)
    assert any("'7' and '7' overlap" in f for f in faults)
    plt.close(fig)


def _decimals(text: str) -> int:
    return len(text.split(".")[1]) if "." in text else 0


def test_boundary_values_carry_no_digit_their_bracket_does_not_support():
    """The last digit printed is one the bracket makes right: its unit is
    at least the bracket's half width; neighbours that a bracket tells
    apart print apart."""
    along = along_with(MANY)
    numbers = figstyle.boundary_numbers(along.boundaries)
    for b, text in zip(along.boundaries, numbers):
        half = 0.5 * (b.upper - b.lower)
        assert 10.0 ** -_decimals(text) >= half * (1 - 1e-9), (text, half)
        assert abs(float(text) - b.value) <= 0.5 * 10.0 ** -_decimals(text) * (1 + 1e-9)
    # The 1e-4 cluster has brackets of 1e-9: six significant digits tell it apart.
    assert len(set(numbers[:10])) == 10
    # 1.5 and 1.5 + 1e-9 with brackets of 1e-9: no digit tells them apart, none is made up.
    assert numbers[10] == numbers[11] or _decimals(numbers[10]) <= 9
    assert [figstyle.bracket_digits(v, lo, hi) for v, lo, hi in (
        (2.0499646473, 2.0499646, 2.0499647),   # 5e-8: seven decimals right, six digits shown
        (1.93835826, 1.9, 2.0),                 # 1.9 and 2.0 agree only on "2"
        (-1e-13, -1e-12, 1e-12),                # never "-0.000..."
        (123456.789, 123456.78, 123456.80))] == ["2.04996", "2", "0.00000000000", "123457"]


def test_keys_spread_apart_keep_their_order_and_stay_near():
    for wanted, gap in (([0.1, 0.1, 0.1, 0.5, 0.98, 0.99], 0.05), ([0.3, 0.6], 0.1),
                        (list(np.linspace(0.0, 0.01, 40)), 0.03)):
        got = figstyle.spread(wanted, gap, 0.0, 1.0)
        assert all(b - a >= gap - 1e-12 for a, b in zip(got, got[1:]))
        if (len(wanted) - 1) * gap <= 1.0:
            assert 0.0 - 1e-12 <= got[0] and got[-1] <= 1.0 + 1e-12
    # Far apart already: left where they are.
    assert figstyle.spread([0.1, 0.5, 0.9], 0.05) == pytest.approx([0.1, 0.5, 0.9])


def test_the_along_figure_says_what_colours_line_styles_and_markers_mean():
    along = along_with(MANY[:2])
    fig = drawn(plot_along(along))
    legends = [ax.get_legend() for ax in fig.axes if ax.get_legend() is not None]
    texts = [t.get_text() for lg in legends for t in lg.get_texts()]
    # One entry per branch, in its colour, saying where it runs.
    branch_entries = [(t.get_text(), h.get_color()) for lg in legends
                      for t, h in zip(lg.get_texts(), lg.legendHandles)
                      if t.get_text().startswith("(")]
    assert branch_entries == [("(1, 1) at 0 to (1, 0.01) at 3", figstyle.branch_colour(0)),
                              ("(0.01, 0.2) at 1 to (0.01, 0.8) at 3",
                               figstyle.branch_colour(1))]
    assert "stable branch" in texts and "unstable branch" in texts
    assert "undecided branch" not in texts  # none drawn
    assert "fold" in texts
    numbers = figstyle.boundary_numbers(along.boundaries)
    assert f"1 {numbers[0]} appears (fold)" in [" ".join(t.split()) for t in texts]
    # The panels' lines: each branch in its colour, dashed where unstable.
    styles = {(ln.get_color(), ln.get_linestyle()) for ln in fig.axes[0].lines
              if len(ln.get_xdata()) == 2 and ln.get_gid() != "boundary-line"}
    assert styles == {(figstyle.branch_colour(0), "-"), (figstyle.branch_colour(1), "--")}


@pytest.mark.parametrize("field", schema.FIELD_NAMES)
def test_axis_labels_are_descriptions_with_symbols_not_code_names(field):
    """Every field's label renders as math text, starts with words of its
    description and names no code name outside the math."""
    from matplotlib.mathtext import MathTextParser
    label = figstyle.field_label(field)
    words, _, math_part = label.partition("$")
    assert words.strip() and words.split()[0] in schema.SPECS[field].role
    assert field not in words or "_" not in field
    MathTextParser("agg").parse(label, dpi=72)  # raises on a broken symbol


def test_panel_titles_do_not_repeat_the_axis_labels():
    fig = drawn(plot_along(along_with(MANY[:3])))
    for ax in fig.axes[:2]:
        assert ax.get_title() == "" and ax.get_ylabel().startswith("bank ")
        assert ax.get_xlabel() == figstyle.field_label("price_slope")


@pytest.fixture(scope="module")
def grid7():
    return tbsm.compute_Omega_data(7, tbsm.Params.baseline())


def test_best_responses_run_clear_of_the_frame_and_colour_bars_are_titled(grid7):
    """At the baseline both best responses sit at p = 1: inside the axes
    with room to the frame, drawn above it and never clipped."""
    fig = drawn(plot_grid(grid7, certified=tbsm.equilibria(tbsm.Params.baseline())))
    assert figstyle.layout_faults(fig) == []
    heat = [ax for ax in fig.axes if ax.get_aspect() == 1.0]
    bars = [ax for ax in fig.axes if ax not in heat]
    assert sorted(b.get_title() for b in bars) == ["$\\Omega_A$", "$\\Omega_B$"]
    for ax in heat:
        lo, hi = ax.get_xlim()
        cell = 0.5 * 0.99 / 6
        assert hi >= 1.0 + cell + 0.02 and lo <= 0.01 - cell - 0.02
        spine = max(s.get_zorder() for s in ax.spines.values())
        responses = [ln for ln in ax.lines if len(ln.get_xdata()) > 1]
        assert responses and all(ln.get_zorder() > spine and not ln.get_clip_on()
                                 for ln in responses)
        assert ax.get_xlabel() == "bank A's relative probability $p_A$"


def test_a_long_title_wraps_instead_of_leaving_the_grid_figure(grid7):
    fig = drawn(plot_grid(grid7, title=f"Bank objectives ({LONG_NAME})"))
    assert figstyle.layout_faults(fig) == []
    assert "\n" in fig._suptitle.get_text()


def test_saved_files_are_the_same_bytes_each_time_and_carry_the_provenance(tmp_path):
    """No creation date in PDF or SVG: the same figure and record give the
    same bytes; each format's metadata hold the record's JSON."""
    from tbsm import provenance
    record = provenance.record(params=tbsm.Params.baseline(), command=["test"])
    saved = []
    for stem in ("a", "b"):
        fig = plot_along(along_with(MANY[:2]), title="t")
        try:
            saved.append(figstyle.save(fig, tmp_path / stem, figstyle.FORMATS, title="t",
                                       provenance=record))
        finally:
            figstyle.close(fig)
    first, again = saved
    for one, other in zip(first, again):
        assert open(one, "rb").read() == open(other, "rb").read(), one
    assert [os.path.basename(p) for p in first] == ["a.png", "a.pdf", "a.svg"]
    svg = ET.parse(first[2]).getroot()
    ns = {"dc": "http://purl.org/dc/elements/1.1/"}
    assert json.loads(svg.find(".//dc:description", ns).text)["command"] == ["test"]
    assert svg.find(".//dc:title", ns).text == "t"
    pdf = open(first[1], "rb").read()
    assert pdf.startswith(b"%PDF") and b"/CreationDate" not in pdf and b'"command"' in pdf
    assert provenance.read(first[0])["command"] == ["test"]


def _grid_names(folder):
    return {n for n in os.listdir(folder) if n.startswith("omega.") and n != "omega.npz"}


@pytest.mark.parametrize("argv, files", [
    (["grid", "-n", "3", "-q"], {"omega.png"}),
    (["grid", "-n", "3", "-q", "--format", "pdf,svg,png"], {"omega.png", "omega.pdf",
                                                            "omega.svg"}),
    (["grid", "-n", "3", "-q", "--format", "svg"], {"omega.svg"}),
    (["equilibria", "--along", "price_slope", "1.9", "2.0", "--num", "3"],
     {"equilibria_along.png"}),
    (["equilibria", "--along", "price_slope", "1.9", "2.0", "--num", "3", "--format", "pdf,svg"],
     {"equilibria_along.pdf", "equilibria_along.svg"}),
    (["regimes", "price_slope", "1.8", "2.0", "rho", "0.3", "0.5", "--lines", "2"],
     {"regimes.pdf", "regimes.svg", "regimes.png"}),
    (["regimes", "price_slope", "1.8", "2.0", "rho", "0.3", "0.5", "--lines", "2", "--format",
      "png"], {"regimes.png"}),
])
def test_every_figure_command_writes_the_formats_asked_for(tmp_path, capsys, argv, files):
    """A run replaces the figure's files of every format: those of an
    earlier run in formats not asked for go (they would show another
    run), nothing else in the folder is touched."""
    out = tmp_path / "out"
    out.mkdir()
    stem = sorted(files)[0].rsplit(".", 1)[0]
    for fmt in figstyle.FORMATS:
        (out / f"{stem}.{fmt}").write_text("an earlier run's figure")
    (out / "notes.txt").write_text("mine")
    assert cli.main([*argv, "-o", str(out)]) == 0
    capsys.readouterr()
    figures = {n for n in os.listdir(out) if n.startswith(f"{stem}.") and
               n.rsplit(".", 1)[1] in figstyle.FORMATS}
    assert figures == files
    assert (out / "notes.txt").read_text() == "mine"
    signatures = {"png": b"\x89PNG", "pdf": b"%PDF", "svg": b"<?xml"}
    for name in files:
        data = (out / name).read_bytes()
        assert data.startswith(signatures[name.rsplit(".", 1)[1]]), name
    from tbsm import provenance
    for name in files:
        assert provenance.read(str(out / name))["command"][:2] == ["tbsm", argv[0]]


@pytest.mark.parametrize("given, words", [
    ("jpg", "'jpg' is not a figure format"),
    ("pdf,pdf", "names a format twice"),
    ("pdf,,png", "a comma list of png, pdf, svg"),
])
def test_a_bad_format_is_refused_before_any_work(tmp_path, capsys, given, words):
    for argv in (["grid", "-n", "3"], ["equilibria", "--along", "rho", "0.1", "0.2"],
                 ["regimes", "rho", "0.1", "0.2", "x", "0", "1"]):
        assert cli.main([*argv, "-o", str(tmp_path / "o"), "--format", given]) == 2
        err = capsys.readouterr().err
        assert words in err, err
        assert not (tmp_path / "o").exists()


@pytest.mark.parametrize("argv", [
    ["grid", "-n", "3", "--no-plot", "-q"],
    ["equilibria", "--set", "rho=0.2"],
    ["equilibria", "--along", "rho", "0.1", "0.2", "--num", "3"],
    ["regimes", "rho", "0.1", "0.2", "x", "0", "1", "--lines", "2"],
    ["sweep-sensitivity", "no-such-store.zarr"],
], ids=["grid --no-plot", "equilibria", "along without -o", "regimes without -o",
        "sweep-sensitivity without -o"])
def test_formats_asked_of_a_run_that_draws_none_are_refused(tmp_path, capsys, monkeypatch,
                                                            argv):
    """A run that writes no figure refuses --format rather than writing
    none of the formats asked for and succeeding; nothing is written."""
    monkeypatch.chdir(tmp_path)
    assert cli.main([*argv, "--format=pdf"]) == 2
    assert "--format names the formats" in capsys.readouterr().err
    assert os.listdir(tmp_path) == []


def _full_disk_at_pdf(monkeypatch):
    """Figure.savefig failing as matplotlib's PDF writer does on a full disk:
    part of the file out, the write's OSError, then zlib's in the clean-up."""
    import errno
    import zlib
    from matplotlib.figure import Figure
    real = Figure.savefig

    def savefig(self, path, *args, format=None, **kw):
        if format != "pdf":
            return real(self, path, *args, format=format, **kw)
        with open(path, "wb") as f:
            f.write(b"%PDF-1.4 part of a figure")
        try:
            raise OSError(errno.ENOSPC, "No space left on device")
        except OSError:
            raise zlib.error("Error -2 while flushing: inconsistent stream state")
    monkeypatch.setattr(Figure, "savefig", savefig)


def _digests(folder):
    from tbsm.provenance import file_sha256
    return {n: file_sha256(os.path.join(folder, n)) for n in os.listdir(folder)}


@pytest.mark.parametrize("argv, stem", [
    (["equilibria", "--along", "rho", "0.1", "0.2", "--num", "3"], "equilibria_along"),
    (["regimes", "rho", "0.1", "0.2", "x", "0.2", "0.4", "--lines", "2"], "regimes_table"),
], ids=["along", "regimes"])
def test_a_folder_s_outputs_are_one_set(tmp_path, capsys, monkeypatch, argv, stem):
    """A run that fails while it writes (a full disk at its PDF) leaves the
    folder as the earlier run left it, nothing of its own; a later run
    leaves no earlier table or figure format beside its files."""
    out = str(tmp_path / "out")
    assert cli.main([*argv, "-o", out, "--format", "png", "--table", "csv"]) == 0
    before = _digests(out)
    assert f"{stem}.csv" in before
    capsys.readouterr()
    with monkeypatch.context() as m:
        _full_disk_at_pdf(m)
        assert cli.main([*argv, "--set", "cap_a=0.12", "-o", out, "--format", "png,pdf"]) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "No space left on device" in err, err
    assert _digests(out) == before
    assert cli.main([*argv, "-o", out, "--format", "svg"]) == 0
    capsys.readouterr()
    names = os.listdir(out)
    assert not any(n.endswith((".png", ".csv")) and n != "regimes_curves.csv" for n in names)
    assert any(n.endswith(".svg") for n in names)


def test_the_shared_markers_and_words_come_from_the_one_style():
    """The regime diagram, the explorer's legend and the sweep maps read
    the style module's own tables, not copies of them."""
    from tbsm import plot
    from tbsm.sweep import plot as sweep_plot
    assert plot.REGIME_STYLE is figstyle.REGIME_STYLE
    assert sweep_plot.CORNER_COLOURS is figstyle.CORNER_COLOURS
    assert sweep_plot.PALETTE is figstyle.PALETTE
