"""The planner's optimum in the explorer: in the answer (tbsm.planner on
the view's work area), as a marker of its own on both heatmaps with a
legend entry and a tooltip, and each equilibrium's welfare gap in the
table, in headless Chromium."""
from __future__ import annotations

import pytest

import tbsm
from tbsm.explore import compute, server

from conftest import Served, certified_rows, request
from test_page import _pointer


def test_the_answer_carries_the_planner_and_each_gap(served):
    params = tbsm.Params.baseline().replace(price_slope=2.2)  # one of the two is the planner's
    status, _, answer = served.post("/api/grid", request(params, n=3))
    assert status == 200 and answer["outcome"] == "ok"
    assert answer["equilibria"]["planner"] == tbsm.planner(params).to_dict()
    rows = certified_rows(params)
    assert answer["equilibria"]["points"] == rows
    assert [r["efficient"] for r in rows] == [False, True]


def _marker(browser, canvas):
    """The planner's marker's centre on a heatmap: client coordinates and
    the canvas pixel's colour there."""
    return browser.js("""
        const c = document.getElementById(arguments[0]), g = c._grid, r = c.getBoundingClientRect();
        const pl = g.grid.equilibria.planner;
        const x = g.box.L + (pl.pa - g.xr[0]) / (g.xr[1] - g.xr[0]) * g.box.W;
        const y = g.box.T + g.box.H - (pl.pb - g.yr[0]) / (g.yr[1] - g.yr[0]) * g.box.H;
        const k = window.devicePixelRatio || 1;
        const d = c.getContext('2d').getImageData(Math.round(x * k), Math.round(y * k), 1, 1).data;
        return [r.left + x, r.top + y, Array.from(d.slice(0, 3))];""", canvas)


def test_the_planners_marker_legend_tooltip_and_the_gap_column(browser, served, tmp_path):
    browser.open(served.url + "#n=21")
    browser.idle()
    pl = tbsm.planner(tbsm.Params.baseline())
    assert (pl.pa, pl.pb) == (1.0, 0.01)  # the equilibrium is (1, 1): apart
    for canvas in ("heat-a", "heat-b"):
        x, y, colour = _marker(browser, canvas)
        assert colour == [255, 255, 255], canvas  # the diamond's white, not the heatmap's
        _pointer(browser, canvas, "pointermove", x, y)
        tip = browser.js("const t = document.getElementById('tooltip'); "
                         "return t.hidden ? null : t.textContent")
        assert tip.startswith("planner's optimum of \u03a9_A + \u03a9_B: p_A = 1, p_B = 0.01, W* = ")
        assert float(tip.rsplit("= ", 1)[1]) == pytest.approx(pl.welfare, rel=1e-7)
    legend = browser.js("return Array.from(document.querySelectorAll('.legend span'), "
                        "(s) => s.textContent)")
    assert any(text.endswith("planner") for text in legend)
    headers = browser.js("return Array.from(document.querySelectorAll('#eq-table th'), "
                         "(th) => th.textContent)")
    assert "W* \u2212 W" in headers and "efficient" in headers
    gap = browser.js("return document.querySelector('#eq-table td[data-key=welfare_gap]')"
                     ".textContent")
    assert float(gap) == pytest.approx(0.0937103159, abs=1e-6)
    note = browser.js("return document.getElementById('eq-method').textContent")
    assert "the planner's optimum of \u03a9_A + \u03a9_B: (1, 0.01), W* = -0.00981948" in note
    browser.driver.save_screenshot(str(tmp_path / "planner.png"))


def test_without_a_planner_no_marker(browser):
    # The same page with the planner left out of the answer (as where the
    # library cannot find it): the heatmap's own colour at its place.
    def without(view, job, cache):
        answer = compute.grid_view(view, job, cache)
        answer["equilibria"]["planner"] = None
        return answer
    s = Served(server.Explorer(tbsm.Params.baseline(), grid_view=without))
    try:
        browser.open(s.url + "#n=21")
        browser.idle()
        colour = browser.js("""
            const c = document.getElementById('heat-a'), g = c._grid;
            const x = g.box.L + (1 - g.xr[0]) / (g.xr[1] - g.xr[0]) * g.box.W;
            const y = g.box.T + g.box.H - (0.01 - g.yr[0]) / (g.yr[1] - g.yr[0]) * g.box.H;
            const k = window.devicePixelRatio || 1;
            return Array.from(c.getContext('2d').getImageData(Math.round(x * k), Math.round(y * k), 1, 1).data.slice(0, 3));""")
        assert colour != [255, 255, 255]
        assert "planner" not in browser.js("return document.getElementById('eq-method').textContent")
    finally:
        s.close()
