"""The explorer's regime diagram in headless Chromium: the curves the page
draws are tbsm.regimes's, where it draws them, and the star is at the
record's current values (it follows them without computing again)."""
from __future__ import annotations

import json
import xml.etree.ElementTree as ET

import numpy as np

import tbsm
from tbsm.explore import controls

from test_page import _wait_file

RANGE_X, RANGE_Y = (1.8, 2.4), (0.3, 0.5)
VIEW = ("#price_slope=2.1&regimes_field_x=price_slope&regimes_start_x=1.8&regimes_stop_x=2.4"
        "&regimes_field_y=rho&regimes_start_y=0.3&regimes_stop_y=0.5")


def _crossings(curves, y):
    """Where each curve's polyline crosses the line rho = y: (kind, x)."""
    out = []
    for c in curves:
        p = np.asarray(c["points"], float)
        for (x0, y0), (x1, y1) in zip(p[:-1], p[1:]):
            if (y0 - y) * (y1 - y) <= 0 and y0 != y1:
                out.append((c["kind"], x0 + (y - y0) / (y1 - y0) * (x1 - x0)))
    return sorted(out, key=lambda t: t[1])


def _rgb(colour: str) -> tuple[int, int, int]:
    if colour == "black":
        return (0, 0, 0)
    return tuple(int(colour[k:k + 2], 16) for k in (1, 3, 5))


def _pixels(browser, points, half):
    """The canvas's RGB within `half` CSS pixels of each (x, y) CSS point."""
    return browser.js("""
        const c = document.getElementById('regimes'), r = window.devicePixelRatio || 1;
        const ctx = c.getContext('2d'), h = arguments[1];
        return arguments[0].map(([x, y]) => {
            const d = ctx.getImageData(Math.round((x - h) * r), Math.round((y - h) * r),
                                       Math.round(2 * h * r) + 1, Math.round(2 * h * r) + 1).data;
            const out = [];
            for (let k = 0; k < d.length; k += 4) out.push([d[k], d[k + 1], d[k + 2]]);
            return out;
        });""", points, half)


def _at(frame, x, y):
    box, xr, yr = frame["box"], frame["xr"], frame["yr"]
    return [box["L"] + (x - xr[0]) / (xr[1] - xr[0]) * box["W"],
            box["T"] + box["H"] - (y - yr[0]) / (yr[1] - yr[0]) * box["H"]]


def test_the_diagram_draws_tbsm_regimes_with_the_current_values_marked(browser, served):
    browser.viewport(1280, 900)
    browser.open(served.url + VIEW)
    assert browser.js("return window.tbsmExplore.last.regimes") is None  # drawn when asked
    browser.js("document.getElementById('regimes-draw').click()")
    browser.wait("return window.tbsmExplore.last.regimes && window.tbsmExplore.pendingRegimes === 0",
                 120)
    page = browser.js("return window.tbsmExplore.last.regimes")
    params = tbsm.Params.baseline().replace(price_slope=2.1)
    with tbsm.Work(**tbsm.certified.certifying(tbsm.ANALYSIS)) as w:
        direct = tbsm.regimes(params, "price_slope", RANGE_X, "rho", RANGE_Y, w).to_dict()
    assert page["curves"] == direct["curves"] and page["points"] == direct["points"]
    assert [r["label"] for r in page["regions"]] == [r["label"] for r in direct["regions"]]
    # The curves cross the record's own line rho = 0.4 where tbsm.regimes
    # puts them, and the canvas shows each curve's colour there.
    crossings = _crossings(page["curves"], 0.4)
    assert crossings and crossings == _crossings(direct["curves"], 0.4)
    frame = browser.js("return document.getElementById('regimes')._frame")
    styles = controls.regime_styles()["curves"]
    near = _pixels(browser, [_at(frame, x, 0.4) for _, x in crossings], 3)
    for (kind, x), pixels in zip(crossings, near):
        want = np.array(_rgb(styles[kind]["color"]))
        assert min(np.abs(np.array(p) - want).sum() for p in pixels) < 60, (kind, x)
    # The star: at (2.1, 0.4), amber at its centre.
    assert frame["marker"]["inside"] and frame["marker"]["x"] == 2.1 and frame["marker"]["y"] == 0.4
    assert np.allclose([frame["marker"]["px"], frame["marker"]["py"]], _at(frame, 2.1, 0.4))
    centre = _pixels(browser, [[frame["marker"]["px"], frame["marker"]["py"]]], 0)[0][0]
    assert np.abs(np.array(centre) - _rgb("#ffbf00")).sum() < 30, centre
    # The downloads: the diagram's JSON as tbsm regimes --json has it, and the figure as SVG
    # with every curve a path of its kind's colour.
    browser.js("document.querySelector('button[data-download=regimes-json]').click()")
    saved = json.loads(_wait_file(browser.downloads, "regimes.json"))
    for key in ("curves", "points", "regions", "field_x", "range_x", "field_y", "range_y", "base"):
        assert saved[key] == direct[key], key
    # With the record of what the server computed it from (tbsm provenance reads it).
    made = saved["provenance"]
    assert made["extra"]["answer"] == "regimes" and made["params"] == params.as_dict()
    assert (made["extra"]["field_x"], made["extra"]["field_y"]) == (direct["field_x"],
                                                                    direct["field_y"])
    svg = ET.fromstring(browser.js(
        "return window.tbsmExplore.figureSvg(document.getElementById('regimes'))"))
    strokes = [e.get("stroke") for e in svg.iter("{http://www.w3.org/2000/svg}path")]
    for c in page["curves"]:
        assert styles[c["kind"]]["color"] in strokes, c["kind"]
    # Moving one of the diagram's fields moves the star, without a new diagram;
    # any other field greys the diagram until it is drawn again.
    drawn = browser.js("return window.tbsmExplore.log.filter((e) => e.kind === 'regimes').length")
    browser.js("const b = document.getElementById('num-rho'); b.value = '0.35'; "
               "b.dispatchEvent(new Event('change'))")
    browser.wait("return document.getElementById('regimes').dataset.marker === '2.1,0.35'")
    frame = browser.js("return document.getElementById('regimes')._frame")
    assert np.allclose([frame["marker"]["px"], frame["marker"]["py"]], _at(frame, 2.1, 0.35))
    assert not browser.js("return document.getElementById('regimes').classList.contains('stale')")
    browser.js("const b = document.getElementById('num-w_cap'); b.value = '1.1'; "
               "b.dispatchEvent(new Event('change'))")
    browser.wait("return document.getElementById('regimes').classList.contains('stale')")
    browser.idle()
    assert browser.js("return window.tbsmExplore.log.filter((e) => e.kind === 'regimes').length") \
        == drawn
