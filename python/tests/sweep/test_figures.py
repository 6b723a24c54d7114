"""Figures of a sweep store: the map covers the swept range and nothing
beyond, an equilibrium has the same colour in every store, every figure
names the base record.  Small stores computed in this process."""
import json
import os

import matplotlib
import numpy as np
import pytest

from tbsm import cli
from tbsm.sweep import plot

matplotlib.use("Agg")

MAPS = {
    "one": "price_slope = [1.0, 1.5, 2.5]\nrho = [0.2, 0.4]\n",
    "other": "price_slope = [0.5, 2.0, 2.5, 3.0]\nrho = [0.1, 0.3, 0.6]\n",
}


@pytest.fixture(scope="module")
def stores(tmp_path_factory):
    import xarray as xr
    folder = tmp_path_factory.mktemp("figures")
    out = {}
    for name, axes in MAPS.items():
        spec = folder / f"{name}.toml"
        spec.write_text(f"[sweep]\nn = 5\n[axes]\n{axes}")
        path = folder / f"{name}.zarr"
        assert cli.main(["sweep", str(spec), "-o", str(path), "--workers", "0", "-q"]) == 0
        out[name] = plot._View(xr.open_zarr(path))
    return out


def legend_colours(fig):
    legend = fig.axes[0].get_legend()
    return {text.get_text(): tuple(handle.get_facecolor()[:3])
            for text, handle in zip(legend.get_texts(), legend.legendHandles)}


def test_the_map_covers_the_swept_range_and_names_the_base(stores):
    for view in stores.values():
        fig = plot.map_figure(view)
        ax = fig.axes[0]
        x, y = view.axis("price_slope"), view.axis("rho")
        assert ax.get_xlim() == (x[0], x[-1]) and ax.get_ylim() == (y[0], y[-1])
        assert "base baseline" in fig._suptitle.get_text()


def test_a_certified_set_has_one_colour_in_every_store(stores):
    one, other = (legend_colours(plot.map_figure(v)) for v in stores.values())
    sets = [label for label in one if label.startswith("$(p_A, p_B)$")]
    common = [label for label in sets if label in other]
    assert common, (one, other)
    for label in common:
        assert np.allclose(one[label], other[label])
    # Distinct classes of one map, distinct colours, whatever their digests.
    for colours in (one, other):
        shown = [label for label in colours if label.startswith("$(p_A, p_B)$")]
        assert len({colours[label] for label in shown}) == len(shown)
    many = [(("interior", "low"),) * k for k in range(1, plot.MAX_CATEGORIES + 1)]
    assert len(set(plot.set_colours(many))) == len(many)
    # The common sets keep their own colours.
    assert plot.set_colours([(("high", "low"),), (("low", "high"), ("high", "low"))]) == [
        plot.CORNER_COLOURS[1.0, 0.01], plot.PAIR_COLOURS[("low", "high"), ("high", "low")]]


def test_the_one_axis_figure_joins_each_branch_and_not_a_jump(tmp_path):
    """At the baseline, (1, 1) holds up to price_slope 1.938, (1, 0.01) from
    there and (0.01, 1) besides from 2.05: lines join the values of one
    branch (as tbsm.equilibria_along links them), never across the jump."""
    import tbsm
    import xarray as xr
    values = [1.8, 1.9, 2.0, 2.1, 2.2]
    spec = tmp_path / "s.toml"
    spec.write_text(f"[sweep]\nn = 3\n[axes]\nprice_slope = {values}\n")
    assert cli.main(["sweep", str(spec), "-o", str(tmp_path / "s.zarr"), "--workers", "0",
                     "-q"]) == 0
    fig = plot.statics_figure(plot._View(xr.open_zarr(tmp_path / "s.zarr")))
    drawn = {tuple(line.get_xdata()) for line in fig.axes[0].lines
             if line.get_linestyle() == "-" and len(line.get_xdata()) == 2}
    sets = [(v, tbsm.equilibria(tbsm.Params.baseline().replace(price_slope=v)))
            for v in values]
    linked = {tuple(b.values[m:m + 2]) for b in tbsm.certified.link_branches(sets)
              for m in range(len(b.values) - 1)}
    assert drawn == linked == {(1.8, 1.9), (2.0, 2.1), (2.1, 2.2)}


@pytest.mark.parametrize("design, figure", [
    ("[axes]\nprice_slope = [1.5, 2.5, 3.0]\n", plot.statics_figure),
    ("[sample]\nsize = 4\nrho = {low = 0.1, high = 0.5}\nx = {low = 0.0, high = 1.0}\n",
     plot.scatter_figure),
])
def test_every_figure_names_the_base_record(tmp_path, design, figure):
    import tbsm
    import xarray as xr
    tbsm.Params.baseline().save(tmp_path / "mine.toml")
    spec = tmp_path / "s.toml"
    spec.write_text(f"[sweep]\nn = 3\nbase = \"mine.toml\"\n{design}")
    assert cli.main(["sweep", str(spec), "-o", str(tmp_path / "s.zarr"), "--workers", "0",
                     "-q"]) == 0
    fig = figure(plot._View(xr.open_zarr(tmp_path / "s.zarr")))
    assert "base mine.toml" in fig._suptitle.get_text()


@pytest.mark.parametrize("shape, slices", [
    ((4, 3, 5), [(0,), (1,), (2,), (3,), (4,)]),                 # every value of a short axis
    ((4, 3, 20), [(0,), (2,), (5,), (7,), (10,), (12,), (14,), (17,), (19,)]),  # nine, ends in
    ((2, 2, 7, 2), [(0, 0), (0, 1), (3, 0), (3, 1), (6, 0), (6, 1)]),
    ((2, 2, 5, 5, 4), [(i, j, 2) for i in (0, 2, 4) for j in (0, 2, 4)]),  # a fifth at its middle
])
def test_the_slices_of_three_axes_or_more_are_few_and_spread(shape, slices):
    assert plot.facet_slices(shape) == slices


def test_three_axes_are_regime_maps_in_slices_named_by_their_design(tmp_path):
    """One map of the first two axes per slice of the third, coloured by
    the stored regime classes with the two-axis map's colours."""
    import xarray as xr
    spec = tmp_path / "s.toml"
    spec.write_text("[sweep]\nn = 3\nstore = \"equilibria\"\n[axes]\n"
                    "price_slope = [1.0, 2.0, 2.5]\nrho = [0.2, 0.45]\n"
                    "w_tail = [0.5, 2.0, 4.0]\n")
    store = tmp_path / "s.zarr"
    assert cli.main(["sweep", str(spec), "-o", str(store), "--workers", "0", "-q"]) == 0
    assert cli.main(["sweep-plot", str(store), "-o", str(tmp_path / "figures")]) == 0
    assert (tmp_path / "figures" / plot.FACETS_PNG).exists()
    ds = xr.open_zarr(store)
    fig = plot.facets_figure(ds)
    title = fig._suptitle.get_text()
    assert "in 3 slices of w_tail" in title
    assert "a 3 \u00d7 2 \u00d7 3 product of price_slope, rho, w_tail" in title
    shown = [ax for ax in fig.axes if ax.get_visible()]
    assert [ax.get_title() for ax in shown] == ["w_tail = 0.5", "w_tail = 2", "w_tail = 4"]
    legend = fig.legends[0]
    labels = [t.get_text() for t in legend.get_texts()]
    stored = sorted(set(ds["regime"].values.ravel()))
    assert sorted(labels) == sorted(
        plot.set_label(plot._key_of(t)) if t.startswith("(") else t for t in stored)
    # A class has the colour the two-axis map gives it.
    sets = sorted((plot._key_of(t) for t in stored if t.startswith("(")))
    want = {plot.set_label(k): matplotlib.colors.to_hex(c)
            for k, c in zip(sets, plot.set_colours(sets))}
    got = {t.get_text(): matplotlib.colors.to_hex(h.get_facecolor())
           for t, h in zip(legend.get_texts(), legend.legendHandles)}
    assert want and {k: got[k] for k in want} == want


def test_the_map_draws_a_regime_diagrams_curves_of_its_own_two_fields(tmp_path, stores, capsys):
    """`tbsm sweep-plot --regimes`: the diagram's curves over the map, in
    its axes whichever order the sweep file names them; a diagram of other
    fields, of another record or not a diagram at all is refused in one
    line (exit 2) before any figure is written."""
    import json

    import tbsm
    diagram = tbsm.regimes(tbsm.Params.baseline(), "rho", (0.1, 0.6), "price_slope", (0.5, 3.0),
                           lines=3, raster=60)
    path = tmp_path / "regimes.json"
    path.write_text(json.dumps(diagram.to_dict()))
    read = plot.read_diagram(path)
    # The store's axes are price_slope then rho: the diagram's swapped.
    fig = plot.map_figure(stores["other"], read, swapped=True)
    lines = [ln for ln in fig.axes[0].get_lines() if len(ln.get_xdata()) > 1]
    assert len(lines) == len(diagram.curves) > 0
    for line, curve in zip(lines, diagram.curves):
        assert np.array_equal(line.get_xdata(), curve.points[:, 1])  # price_slope across
        assert np.array_equal(line.get_ydata(), curve.points[:, 0])
        assert line.get_color() == plot_regime_colour(curve.kind)
    assert "with the curves of regimes.json" in fig._suptitle.get_text()
    # Through the command, on a store computed by the sweep.
    spec = tmp_path / "s.toml"
    spec.write_text("[sweep]\nn = 3\n[axes]\nprice_slope = [0.5, 2.0, 3.0]\nrho = [0.1, 0.6]\n")
    store = tmp_path / "s.zarr"
    assert cli.main(["sweep", str(spec), "-o", str(store), "--workers", "0", "-q"]) == 0
    out = tmp_path / "figures"
    assert cli.main(["sweep-plot", str(store), "-o", str(out), "--regimes", str(path)]) == 0
    assert (out / plot.MAP_PNG).stat().st_size > 0
    other = dict(diagram.to_dict(), field_y="x")
    (tmp_path / "other.json").write_text(json.dumps(other))
    moved = diagram.to_dict()
    moved["params"] = dict(moved["params"], w_cap=7.0)
    (tmp_path / "moved.json").write_text(json.dumps(moved))
    (tmp_path / "bad.json").write_text('{"curves": 3}')
    one_axis = tmp_path / "one.toml"
    one_axis.write_text("[sweep]\nn = 3\n[axes]\nrho = [0.1, 0.6]\n")
    assert cli.main(["sweep", str(one_axis), "-o", str(tmp_path / "one.zarr"), "--workers", "0",
                     "-q"]) == 0
    capsys.readouterr()
    cases = [  # (store, diagram, words)
        (store, tmp_path / "other.json", "the map's axes are price_slope and rho, the regime "
                                         "diagram's rho and x"),
        (store, tmp_path / "moved.json", "w_cap = 7.0, the store's base w_cap = 1.0"),
        (store, tmp_path / "bad.json", "is not a regime diagram's JSON"),
        (store, tmp_path / "missing.json", "cannot read the regime diagram"),
        (tmp_path / "one.zarr", path, "is not a map of two axes"),
    ]
    for where, given, words in cases:
        fresh = tmp_path / "refused"
        assert cli.main(["sweep-plot", str(where), "-o", str(fresh), "--regimes", str(given)]) == 2
        err = capsys.readouterr().err.strip()
        assert err.startswith("tbsm sweep-plot: ") and words in err and "\n" not in err, err
        assert not (fresh / plot.MAP_PNG).exists() and not (fresh / plot.STATICS_PNG).exists()


def plot_regime_colour(kind):
    from tbsm.plot import REGIME_STYLE
    return REGIME_STYLE.get(kind, REGIME_STYLE["break"])["color"]


def _marker_points(ax):
    """(x, y) -> colour of every point drawn as a marker without a line."""
    out = {}
    for line in ax.get_lines():
        if line.get_linestyle() in ("None", "none", "") and line.get_marker() not in ("", None):
            for x, y in zip(line.get_xdata(), line.get_ydata()):
                out[(round(float(x), 12), round(float(y), 12))] = line.get_color()
    return out


def test_with_two_equilibria_each_objective_has_its_equilibriums_colour(tmp_path):
    """Between price_slope 2.05 and 2.48 the baseline has two equilibria:
    each equilibrium's objectives are drawn in the colour of its own p_A
    and p_B, so that whose objective is whose reads off the figure."""
    import xarray as xr
    spec = tmp_path / "s.toml"
    spec.write_text("[sweep]\nn = 3\n[axes]\nprice_slope = [1.9, 2.1, 2.3, 2.5]\n")
    assert cli.main(["sweep", str(spec), "-o", str(tmp_path / "s.zarr"), "--workers", "0",
                     "-q"]) == 0
    view = plot._View(xr.open_zarr(tmp_path / "s.zarr"))
    fig = plot.statics_figure(view)
    panels = dict(zip(("pa", "pb", "omega_a", "omega_b"), fig.axes[:4]))
    drawn = {name: _marker_points(ax) for name, ax in panels.items()}
    x = view.values["price_slope"]
    pairs = 0
    for k in range(len(x)):
        eqs = view.equilibria(k)
        pairs += len(eqs) > 1
        for e in eqs:
            at = {name: (round(float(x[k]), 12), round(float(getattr(e, name)), 12))
                  for name in panels}
            colours = {drawn[name][at[name]] for name in panels}
            assert len(colours) == 1, (x[k], e, colours)
        if len(eqs) > 1:  # two equilibria, two colours
            assert len({drawn["pa"][(round(float(x[k]), 12), round(float(e.pa), 12))]
                        for e in eqs}) == len(eqs)
    assert pairs == 2
    key = [t.get_text() for ax in fig.axes[4:] if ax.get_legend()
           for t in ax.get_legend().get_texts()]
    assert "(0.01, 1) at 2.1 to (0.01, 1) at 2.3" in key
    for ax in fig.axes[:4]:
        assert ax.get_title() == ""
    assert [ax.get_ylabel() for ax in fig.axes[:4]] == [
        "bank A's equilibrium $p_A^*$", "bank B's equilibrium $p_B^*$",
        "bank A's objective $\\Omega_A$ at the equilibrium",
        "bank B's objective $\\Omega_B$ at the equilibrium"]


def test_the_map_marks_the_base_record(stores, tmp_path):
    """A star at the base record's values, named in the legend; a base
    outside the swept box is said in the caption instead."""
    import tbsm
    import xarray as xr
    base = tbsm.Params.baseline()
    fig = plot.map_figure(stores["other"])
    ax = fig.axes[0]
    stars = [c for c in ax.collections if c.get_label() == "base record"]
    assert len(stars) == 1
    assert np.allclose(stars[0].get_offsets(), [[base.price_slope, base.rho]])
    assert "base record" in [t.get_text() for t in ax.get_legend().get_texts()]
    assert ax.get_xlabel() == "slope of the price impact $\\mathrm{price}_{\\mathrm{slope}}$"
    spec = tmp_path / "far.toml"
    spec.write_text("[sweep]\nn = 3\n[axes]\nprice_slope = [2.0, 2.5]\nrho = [0.1, 0.2]\n")
    assert cli.main(["sweep", str(spec), "-o", str(tmp_path / "far.zarr"), "--workers", "0",
                     "-q"]) == 0
    fig = plot.map_figure(plot._View(xr.open_zarr(tmp_path / "far.zarr")))
    assert not [c for c in fig.axes[0].collections if c.get_label() == "base record"]
    assert "the base record (price_slope = 1.5, rho = 0.4) lies outside the map" in \
        " ".join(fig._suptitle.get_text().split())


LONG_BASE = "a_base_record_with_a_name_that_goes_on_and_on_" * 4 + "end.toml"


@pytest.mark.parametrize("design", [
    "[axes]\nprice_slope = [1.123456789012345, 2.2345678901234567, 2.987654321098765]\n",
    "[axes]\nprice_slope = [1.123456789012345, 2.9876543210987654]\n"
    "rho = [0.123456789012345, 0.4567890123456789]\n",
    "[sample]\nsize = 4\nrho = {low = 0.1234567890123, high = 0.5987654321012}\n"
    "x = {low = 0.0, high = 1.0}\n",
    "[sweep.more]\n[axes]\nprice_slope = [1.0, 2.5]\nrho = [0.2, 0.45]\n"
    "w_tail = [0.5000000000001, 2.0000000000003]\n",
])
def test_no_sweep_figure_is_cut_by_long_names_and_values(tmp_path, capsys, design):
    """A base record with a long file name and values of seventeen digits:
    every figure's texts stay inside it, in every format written."""
    import tbsm
    from tbsm import figstyle
    base = tbsm.Params.baseline().replace(w_cap=1.0000000000000002)
    base.save(tmp_path / LONG_BASE)
    design = design.replace("[sweep.more]\n", "")
    spec = tmp_path / "s.toml"
    spec.write_text(f"[sweep]\nn = 3\nbase = \"{LONG_BASE}\"\n{design}")
    store = tmp_path / "s.zarr"
    assert cli.main(["sweep", str(spec), "-o", str(store), "--workers", "0", "-q"]) == 0
    import xarray as xr
    ds = xr.open_zarr(store)
    axes = len(json.loads(ds.attrs["identity"])["fields"])
    if ds.attrs["design"] == "product" and axes >= 3:
        fig = plot.facets_figure(ds)
    else:
        view = plot._View(ds)
        fig = (plot.statics_figure(view) if view.is_product and axes == 1 else
               plot.map_figure(view) if view.is_product else plot.scatter_figure(view))
    assert figstyle.layout_faults(fig) == []
    assert LONG_BASE[:20] in fig._suptitle.get_text()
    out = tmp_path / "figures"
    assert cli.main(["sweep-plot", str(store), "-o", str(out), "--format", "svg,pdf"]) == 0
    written = sorted(os.listdir(out))
    assert [n.rsplit(".", 1)[1] for n in written] == ["pdf", "svg"]
    from tbsm import provenance
    assert provenance.read(str(out / written[0]))


def test_the_slices_mark_the_base_record_where_a_slice_holds_it(tmp_path):
    """The baseline's w_tail is 2: the slice at 2 has the base record's star,
    the others a hollow one at its (price_slope, rho), and the legend says
    which is which."""
    import tbsm
    import xarray as xr
    spec = tmp_path / "s.toml"
    spec.write_text("[sweep]\nn = 3\nstore = \"equilibria\"\n[axes]\n"
                    "price_slope = [1.0, 2.0]\nrho = [0.2, 0.45]\nw_tail = [0.5, 2.0, 4.0]\n")
    assert cli.main(["sweep", str(spec), "-o", str(tmp_path / "s.zarr"), "--workers", "0",
                     "-q"]) == 0
    fig = plot.facets_figure(xr.open_zarr(tmp_path / "s.zarr"))
    base = tbsm.Params.baseline()
    filled = []
    for ax in [a for a in fig.axes if a.get_visible()]:
        (star,) = [c for c in ax.collections if "base record" in str(c.get_label())]
        assert np.allclose(star.get_offsets(), [[base.price_slope, base.rho]])
        filled.append((ax.get_title(), len(star.get_facecolor()) > 0 and
                       star.get_facecolor()[0][3] > 0))
    assert filled == [("w_tail = 0.5", False), ("w_tail = 2", True), ("w_tail = 4", False)]
    assert [" ".join(t.get_text().split()) for t in fig.legends[1].get_texts()] == [
        "base record", "base record's price_slope and rho (its w_tail in another slice)"]
