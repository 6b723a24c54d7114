"""The explorer's page in headless Chromium, what a researcher expects of
it: the layout at 1280 x 720 and 1920 x 1080 with a sticky status, zoom and
pan, hover values, the token exchanged for a cookie, refusals of another
origin and of a rebound host name, the page's downloads, a panel stopped
with what it computed, and "Copy as Python"."""
from __future__ import annotations

import csv
import io
import json
import os
import time
import xml.etree.ElementTree as ET

import numpy as np
import pytest

import tbsm
from tbsm import provenance
from tbsm.explore import compute, headless, server

from conftest import Served, certified_rows, request


def _geometry(browser):
    return browser.js("""
        const r = (id) => { const b = document.getElementById(id).getBoundingClientRect();
                            return {top: b.top, bottom: b.bottom, left: b.left, right: b.right}; };
        return {a: r('heat-a'), b: r('heat-b'), header: document.querySelector('header').getBoundingClientRect().bottom,
                status: r('status'), width: innerWidth, height: innerHeight,
                scroll: document.documentElement.scrollWidth};""")


@pytest.mark.parametrize("width, height", [(1280, 720), (1920, 1080)])
def test_both_heatmaps_fit_side_by_side_under_a_sticky_status(browser, served, width, height,
                                                               tmp_path):
    browser.viewport(width, height)
    try:
        browser.open(served.url + "#price_slope=2.1")
        g = _geometry(browser)
        assert (g["width"], g["height"]) == (width, height)
        assert g["scroll"] <= width  # nothing wider than the window
        for k in ("a", "b"):
            assert g["header"] <= g[k]["top"] and g[k]["bottom"] <= height, g
            assert g[k]["right"] <= width, g
        assert g["a"]["top"] == g["b"]["top"] and g["a"]["right"] < g["b"]["left"]
        # Half of the window's width or more is heatmap: no stacked column.
        assert g["b"]["right"] - g["a"]["left"] > 0.6 * width
        browser.js("window.scrollTo(0, 700)")
        time.sleep(0.1)
        after = _geometry(browser)
        assert after["status"]["top"] >= 0 and after["status"]["bottom"] <= after["header"]
        assert browser.js("return document.getElementById('status').textContent").startswith(
            "51 × 51 grid")
        browser.driver.save_screenshot(str(tmp_path / f"page-{width}.png"))
    finally:
        browser.viewport(None)


def _cell_point(browser, canvas, i, j):
    """The client coordinates of the centre of cell (i, j) on a heatmap."""
    return browser.js("""
        const c = document.getElementById(arguments[0]), g = c._grid, r = c.getBoundingClientRect();
        const p = g.grid.p;
        return [r.left + g.box.L + (p[arguments[1]] - g.xr[0]) / (g.xr[1] - g.xr[0]) * g.box.W,
                r.top + g.box.T + g.box.H - (p[arguments[2]] - g.yr[0]) / (g.yr[1] - g.yr[0]) * g.box.H];""",
                      canvas, i, j)


def _pointer(browser, canvas, kind, x, y, **extra):
    browser.js(f"""document.getElementById(arguments[0]).dispatchEvent(new {extra.pop('cls', 'PointerEvent')}(
                   arguments[1], Object.assign({{clientX: arguments[2], clientY: arguments[3], bubbles: true,
                   pointerId: 1, isPrimary: true}}, arguments[4])))""", canvas, kind, x, y, extra)


def test_hovering_shows_the_value_of_the_cell_under_the_pointer(browser, served):
    browser.open(served.url + "#n=21")
    direct = tbsm.compute_Omega_data_parallel(21, tbsm.Params.baseline(), **tbsm.ANALYSIS)
    cases = [("heat-a", 0, 0, direct.omega_a), ("heat-a", 20, 20, direct.omega_a),
             ("heat-a", 3, 17, direct.omega_a), ("heat-b", 17, 3, direct.omega_b),
             ("heat-b", 10, 0, direct.omega_b)]
    for canvas, i, j, omega in cases:
        x, y = _cell_point(browser, canvas, i, j)
        _pointer(browser, canvas, "pointermove", x, y)
        shown = browser.js("return document.getElementById('readout').textContent")
        tip = browser.js("const t = document.getElementById('tooltip'); return t.hidden ? null : t.textContent")
        assert tip == shown, (canvas, i, j)
        where, value = shown.split(": ")
        assert where == f"p_A = {direct.p[i]:.4g}, p_B = {direct.p[j]:.4g}".replace("e-0", "e-"), shown
        assert float(value.split(" = ")[1]) == pytest.approx(omega[i, j], rel=1e-7, abs=1e-300)
    _pointer(browser, "heat-a", "pointerleave", 0, 0)
    assert browser.js("return document.getElementById('tooltip').hidden")


def test_the_wheel_zooms_both_heatmaps_about_the_pointer_and_a_drag_pans(browser, served):
    browser.open(served.url + "#n=41")
    # A mouse event's coordinates are whole pixels.
    x, y = (round(v) for v in _cell_point(browser, "heat-a", 30, 10))
    before = browser.js("return window.tbsmExplore.cellAt(document.getElementById('heat-a'), "
                        "arguments[0] - document.getElementById('heat-a').getBoundingClientRect().left, "
                        "arguments[1] - document.getElementById('heat-a').getBoundingClientRect().top)", x, y)
    for _ in range(3):
        _pointer(browser, "heat-a", "wheel", x, y, cls="WheelEvent", deltaY=-100)
    zoom = browser.js("return window.tbsmExplore.zoom")
    full = 0.99 + 0.99 / 40  # p from 0.01 to 1: the cells' edges half a step beyond
    assert zoom["x"][1] - zoom["x"][0] == pytest.approx(full * 0.8 ** 3)
    assert zoom["y"][1] - zoom["y"][0] == pytest.approx(full * 0.8 ** 3)
    # The point under the pointer stays under it, and both heatmaps show the window.
    after = browser.js("const c = document.getElementById('heat-a'), r = c.getBoundingClientRect(); "
                       "return window.tbsmExplore.cellAt(c, arguments[0] - r.left, arguments[1] - r.top)", x, y)
    assert (after["i"], after["j"]) == (before["i"], before["j"]) == (30, 10), (before, after, zoom)
    assert after["pa"] == pytest.approx(before["pa"], abs=1e-9)
    assert browser.js("return document.getElementById('heat-b')._grid.xr") == zoom["x"]
    assert not browser.js("return document.getElementById('zoom-reset').disabled")
    # A drag to the right by 60 px shows cells further left.
    kx = browser.js("const g = document.getElementById('heat-a')._grid; return (g.xr[1] - g.xr[0]) / g.box.W")
    _pointer(browser, "heat-a", "pointerdown", x, y)
    _pointer(browser, "heat-a", "pointermove", x + 60, y)
    _pointer(browser, "heat-a", "pointerup", x + 60, y)
    panned = browser.js("return window.tbsmExplore.zoom")
    assert panned["x"][0] == pytest.approx(zoom["x"][0] - 60 * kx)
    assert panned["y"] == pytest.approx(zoom["y"])
    _pointer(browser, "heat-a", "dblclick", x, y, cls="MouseEvent")
    assert browser.js("return window.tbsmExplore.zoom") is None
    assert browser.js("return document.getElementById('heat-a')._grid.xr") == pytest.approx(
        [0.01 - 0.99 / 80, 1 + 0.99 / 80])


def test_the_url_token_is_exchanged_for_a_cookie_and_leaves_the_address_bar(browser, served):
    browser.driver.get(served.base + "/favicon.ico")
    browser.driver.delete_all_cookies()
    browser.open(served.url + "#price_slope=2.5")
    url = browser.driver.current_url
    assert "token" not in url and url.startswith(served.base + "/#") and "price_slope=2.5" in url
    assert browser.js("return document.cookie") == ""  # HttpOnly: no script reads it
    cookies = {c["name"]: c for c in browser.driver.get_cookies()}
    c = cookies[f"tbsm-explore-{served.port}"]
    assert (c["value"], c["httpOnly"], c["sameSite"]) == (served.explorer.token, True, "Strict")
    # The copied URL reopens the view in this browser (the cookie), computing.
    seq = browser.js("return window.tbsmExplore.last.grid.seq")
    browser.open(url)
    assert browser.js("return window.tbsmExplore.state.params.price_slope") == 2.5
    assert browser.js("return window.tbsmExplore.last.grid.seq") >= 1 and seq >= 1
    # Without the cookie the same URL is refused.
    browser.driver.delete_all_cookies()
    browser.driver.get("about:blank")
    browser.driver.get(url)
    assert browser.driver.title == "403 Forbidden"


def test_a_page_of_another_origin_cannot_make_the_server_compute(browser):
    calls = []

    def counted(view, job, cache):
        calls.append(view.n)
        return compute.grid_view(view, job, cache)

    target = Served(server.Explorer(tbsm.Params.baseline(), grid_view=counted))
    other = Served(server.Explorer(tbsm.Params.baseline()))
    try:
        browser.open(target.url + "#n=5")
        assert calls == [5]  # its own page computes
        browser.open(other.url + "#n=5")  # another origin: another port
        body = json.dumps(request(n=7))
        browser.driver.set_script_timeout(30)
        outcome = browser.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            Promise.all([
              fetch(arguments[0] + '/api/grid?token=' + arguments[1], {method: 'POST', mode: 'no-cors',
                    body: arguments[2], headers: {'Content-Type': 'text/plain'}}).then(() => 'sent', () => 'error'),
              fetch(arguments[0] + '/api/grid', {method: 'POST', mode: 'no-cors', credentials: 'include',
                    body: arguments[2]}).then(() => 'sent', () => 'error'),
            ]).then(done);""", target.base, target.explorer.token, body)
        assert outcome == ["sent", "sent"]
        assert calls == [5]  # refused before computing
    finally:
        target.close()
        other.close()


def test_a_host_name_rebound_to_the_server_is_refused(served, tmp_path):
    missing = headless.missing()
    if missing:
        pytest.skip(missing)
    b = headless.Chromium(flags=("--host-resolver-rules=MAP evil.example 127.0.0.1",))
    try:
        for host, title in (("evil.example", "403 Forbidden"), ("localhost", "tbsm explore")):
            b.driver.get(f"http://{host}:{served.port}/?token={served.explorer.token}")
            assert b.driver.title == title, host
    finally:
        b.quit()


def _wait_file(folder, name, timeout=30):
    path = os.path.join(folder, name)
    end = time.monotonic() + timeout
    while not (os.path.exists(path) and os.path.getsize(path) > 0):
        assert time.monotonic() < end, f"no {name} downloaded"
        time.sleep(0.05)
    time.sleep(0.1)
    with open(path, "rb") as f:
        data = f.read()
    os.remove(path)
    return data


def _provenance_of(data: bytes, name: str, folder) -> dict:
    """The provenance record `tbsm.provenance.read` finds in a download."""
    path = folder / name
    path.write_bytes(data)
    return provenance.read(path)


def _table(data: bytes) -> str:
    """A CSV download without its leading "#" comment lines."""
    return "".join(line for line in data.decode().splitlines(keepends=True)
                   if not line.startswith("#"))


def test_the_page_downloads_the_panel_the_table_and_each_figure(browser, served, tmp_path):
    view = "#price_slope=2.2&n=21&along_start=1.8&along_stop=2.2&along_num=3"
    browser.open(served.url + view)
    browser.wait("return window.tbsmExplore.last.along")
    params = tbsm.Params.baseline().replace(price_slope=2.2)
    click = "document.querySelector(arguments[0]).click()"

    browser.js(click, "button[data-download=equilibria-csv]")
    data = _wait_file(browser.downloads, "equilibria.csv")
    record = _provenance_of(data, "equilibria.csv", tmp_path)
    assert record["params"] == params.as_dict() and record["extra"]["answer"] == "grid"
    assert record["extra"]["n"] == 21 and record["command"][:2] == ["tbsm", "explore"]
    rows = list(csv.DictReader(io.StringIO(_table(data))))
    want = certified_rows(params)
    assert len(rows) == len(want) == 2
    for got, row in zip(rows, want):
        for key in ("pa", "pb", "ka", "kb", "omega_a", "omega_b", "regret_a", "regret_b"):
            assert float(got[key]) == row[key], key  # every digit of the double
        assert got["stable"] == {True: "yes", False: "no", None: "undecided"}[row["stable"]]

    browser.js(click, "button[data-download=panel-json]")
    panel = json.loads(_wait_file(browser.downloads, "panel.json"))
    status, _, answer = served.post("/api/along", request(params, field="price_slope", start=1.8,
                                                          stop=2.2, num=3))
    for key in ("field", "values", "points", "boundaries", "failures", "stopped"):
        assert panel[key] == answer[key], key
    asked = {"answer": "along", "field": "price_slope", "start": 1.8, "stop": 2.2, "num": 3}
    assert {k: panel["provenance"]["extra"][k] for k in asked} == asked
    assert panel["provenance"]["params"] == params.as_dict()
    browser.js(click, "button[data-download=panel-csv]")
    data = _wait_file(browser.downloads, "panel.csv")
    assert _provenance_of(data, "panel.csv", tmp_path)["extra"]["field"] == "price_slope"
    lines = list(csv.reader(io.StringIO(_table(data))))
    assert lines[0][:3] == ["kind", "price_slope", "branch"]
    points = [r for r in lines[1:] if r[0] == "point"]
    assert [(float(r[1]), float(r[3]), float(r[4])) for r in points] == [
        (p["value"], p["pa"], p["pb"]) for p in answer["points"]]
    assert [float(r[1]) for r in lines[1:] if r[0] == "boundary"] == [
        b["value"] for b in answer["boundaries"]]

    for figure, words in (("heat-a", "Bank A objective"), ("heat-b", "Bank B objective"),
                          ("along-p", "price_slope"), ("along-omega", "objective at the")):
        browser.js(click, f"button[data-figure={figure}][data-kind=png]")
        png = _wait_file(browser.downloads, f"{figure}.png")
        width = browser.js("return document.getElementById(arguments[0]).width", figure)
        assert png[:8] == b"\x89PNG\r\n\x1a\n" and int.from_bytes(png[16:20], "big") == width
        answer_kind = "grid" if figure.startswith("heat") else "along"
        assert _provenance_of(png, f"{figure}.png", tmp_path)["extra"]["answer"] == answer_kind
        browser.js(click, f"button[data-figure={figure}][data-kind=svg]")
        data = _wait_file(browser.downloads, f"{figure}.svg")
        assert _provenance_of(data, f"{figure}.svg", tmp_path)["params"] == params.as_dict()
        svg = ET.fromstring(data)
        ns = "{http://www.w3.org/2000/svg}"
        texts = " ".join(t.text or "" for t in svg.iter(ns + "text"))
        assert words in texts, figure
        assert len(list(svg.iter(ns + "path"))) > 10
        if figure.startswith("heat"):  # the cells, as an image of n x n pixels
            image = next(svg.iter(ns + "image"))
            assert image.get("href").startswith("data:image/png;base64,")


def test_a_panel_shows_progress_and_a_stop_keeps_what_it_computed(browser, served, monkeypatch):
    slow = ("#price_slope=2.1&n=11&along_field=rho&along_start=-0.9&along_stop=0.9&along_num=21"
            "&along_budget=600")
    browser.driver.get("about:blank")
    browser.driver.get(served.url + slow)
    browser.wait("return window.tbsmExplore.progress.some((p) => p.phase === 'changes')", 60)
    # Busy: the old panel dimmed, the stop button live, a progress line.
    assert browser.js("return Array.from(document.querySelectorAll('.along-charts canvas'))"
                      ".every((c) => c.classList.contains('stale'))")
    assert "locating where the equilibria change" in browser.js(
        "return document.getElementById('along-status').textContent")
    assert browser.js("return document.getElementById('status-along').textContent").startswith(
        "panel: ")  # in the sticky header too
    browser.js("document.getElementById('along-cancel').click()")
    browser.wait("return window.tbsmExplore.log.some((e) => e.kind === 'along' && e.stopped)", 60)
    browser.idle()
    entry = browser.js("return window.tbsmExplore.log.find((e) => e.kind === 'along')")
    assert entry["stopped"] == "cancelled"
    status = browser.js("return document.getElementById('along-status').textContent")
    assert status.startswith("The panel stopped when asked") and "all 21 values" in status
    assert browser.js("return document.getElementById('status-along').textContent") == \
        "panel: stopped"
    assert not browser.js("return document.querySelector('.along-charts canvas').classList.contains('stale')")
    along = browser.js("return window.tbsmExplore.last.along")
    params = tbsm.Params.baseline().replace(price_slope=2.1)
    assert {(p["value"], p["pa"], p["pb"]) for p in along["points"]} == {
        (v, e.pa, e.pb) for v in along["values"] for e in tbsm.equilibria(params.replace(rho=v))}
    # The same panel within a budget of 1 s ends by it (each certified set
    # made slow: the branches follow this record in about a second).
    search = tbsm.certified.search.equilibria

    def slow(*args, **kw):
        time.sleep(0.1)
        return search(*args, **kw)
    monkeypatch.setattr(tbsm.certified.search, "equilibria", slow)
    browser.enter("along-budget", "1")
    browser.wait("return window.tbsmExplore.log.filter((e) => e.kind === 'along' && e.stopped"
                 " === 'budget').length === 1", 60)
    assert "after 1 s, its time budget" in browser.js(
        "return document.getElementById('along-status').textContent")


def test_copy_as_python_rebuilds_the_view_with_the_package(browser, served):
    view = "#price_slope=2.2&x=0.25&n=15&tol=1e-10&along_start=1.8&along_stop=2.2&along_num=3"
    browser.open(served.url + view)
    browser.wait("return window.tbsmExplore.last.along")
    browser.js("document.getElementById('copy-python').click()")
    code = browser.wait("const b = document.getElementById('python'); "
                        "return !b.hidden && b.querySelector('textarea').value")
    scope = {}
    exec(compile(code, "copied", "exec"), scope)  # noqa: S102 -- the page's own text
    page = browser.js("const g = window.tbsmExplore.last.grid; "
                      "return {a: Array.from(g.omega_a), n: g.n}")
    assert scope["params"] == tbsm.Params.baseline().replace(price_slope=2.2, x=0.25)
    np.testing.assert_array_equal(scope["grid"].omega_a.ravel(), np.array(page["a"]))
    table = [(e.pa, e.pb) for e in scope["equilibria"]]
    assert table == [(r["pa"], r["pb"]) for r in browser.js(
        "return window.tbsmExplore.last.grid.equilibria.points")]
    along = browser.js("return window.tbsmExplore.last.along")
    assert [b.value for b in scope["along"].boundaries] == [b["value"] for b in along["boundaries"]]
    assert "tol=1e-10" not in code and "epsabs=1e-10" in code
