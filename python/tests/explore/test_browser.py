"""The explorer's page in a real browser (headless Chromium): what it draws
against the library, updates on release, the report chain next to its
control, the newest settings winning, the URL as the whole state, several
tabs, downloads, and the server stopping by its pid."""
from __future__ import annotations

import os
import time
import urllib.parse

import numpy as np
import pytest

import tbsm
from tbsm import provenance
from tbsm.explore import compute, server
from tbsm.printing import located

from conftest import Served, certified_rows


def _open(browser, url, hash_=""):
    browser.open(url + hash_)


def _grid(browser):
    """The page's last drawn grid as numpy arrays (NaN for null)."""
    g = browser.js("const g = window.tbsmExplore.last.grid; return {n: g.n, seq: g.seq, "
                   "omega_a: Array.from(g.omega_a), omega_b: Array.from(g.omega_b)}")
    for k in ("omega_a", "omega_b"):
        g[k] = np.array([np.nan if v is None else v for v in g[k]]).reshape(g["n"], g["n"])
    return g


def _table(browser):
    """The equilibrium table's rows, each {column: value} as the page holds it."""
    return browser.js("""
        return Array.from(document.querySelectorAll('#eq-table tbody tr')).map((tr) =>
            Object.fromEntries(Array.from(tr.querySelectorAll('td[data-key]')).map(
                (td) => [td.dataset.key, JSON.parse(td.dataset.value)])));""")


def _folded(chain):
    """The chain as the page shows it: each report once, in the order of its
    first appearance, with its count where it repeats."""
    lines = [str(r) for r in chain]
    counts = {}
    for line in lines:
        counts[line] = counts.get(line, 0) + 1
    return [line if k == 1 else f"{line}  (\u00d7{k})" for line, k in counts.items()]


def _expected_table(params, n=51):
    return tbsm.compute_Omega_data_parallel(n, params, **tbsm.ANALYSIS), certified_rows(params)


def test_heatmaps_hold_the_library_grid_and_its_equilibria(browser, served):
    _open(browser, served.url)
    direct, rows = _expected_table(tbsm.Params.baseline())
    g = _grid(browser)
    np.testing.assert_array_equal(g["omega_a"], direct.omega_a)
    np.testing.assert_array_equal(g["omega_b"], direct.omega_b)
    assert _table(browser) == rows
    # The canvases are drawn: many colours inside the plot square, the grid's size on them.
    for which in ("a", "b"):
        colours = browser.js(f"""
            const c = document.getElementById('heat-{which}');
            const r = window.devicePixelRatio || 1;
            const d = c.getContext('2d').getImageData(80 * r, 50 * r, 290 * r, 290 * r).data;
            const seen = new Set();
            for (let k = 0; k < d.length; k += 4 * 37) seen.add(d[k] << 16 | d[k + 1] << 8 | d[k + 2]);
            return [seen.size, c.dataset.n];""")
        assert colours[0] > 50 and colours[1] == "51"


def test_dragging_a_slider_updates_the_heatmaps_live_and_the_panel_on_release(browser, served):
    _open(browser, served.url)
    before = _table(browser)
    sent = browser.js("return window.tbsmExplore.log.length")
    # Each step of a drag (input events, one frame apart) asks for the heatmaps;
    # the panel waits for the release.
    browser.js("""const s = document.getElementById('slide-price_slope');
                  window.__steps = [600, 700, 800];
                  const step = () => { const v = window.__steps.shift(); if (v === undefined) return;
                    s.value = v; s.dispatchEvent(new Event('input')); requestAnimationFrame(() => setTimeout(step, 5)); };
                  step();""")
    # The last step's request is sent in the frame that writes its value into
    # the address (and counts it pending): wait for that, then for the answers.
    browser.wait("return window.__steps.length === 0 && "
                 "location.hash.includes('price_slope=4.8&') && "
                 "window.tbsmExplore.pending === 0 && "
                 f"window.tbsmExplore.log.length >= {sent + 2}")
    log = browser.js(f"return window.tbsmExplore.log.slice({sent})")
    assert {e["kind"] for e in log} == {"grid"} and len(log) >= 2
    assert browser.js("return document.getElementById('num-price_slope').value") == "4.8"
    _, rows = _expected_table(tbsm.Params.baseline().replace(price_slope=4.8))
    assert _table(browser) == rows != before  # the last step's picture
    assert "price_slope=4.8&" in browser.driver.current_url
    browser.enter("num-price_slope", "3")
    browser.wait(f"return window.tbsmExplore.log.slice({sent}).some((e) => e.kind === 'along')")
    browser.idle()
    _, rows = _expected_table(tbsm.Params.baseline().replace(price_slope=3.0))
    assert _table(browser) == rows
    # The panel marks the record's own value of its field.
    assert browser.js("return document.getElementById('along-p').dataset.current") == "3"


def test_an_invalid_record_shows_the_report_chain_next_to_its_control(browser, served):
    _open(browser, served.url)
    drawn = _grid(browser)["seq"]
    with pytest.raises(tbsm.TbsmError) as direct:
        tbsm.compute_Omega_data_parallel(51, tbsm.Params.baseline().replace(rho=1.0),
                                         **tbsm.ANALYSIS)
    browser.enter("num-rho", "1")
    browser.wait("return window.tbsmExplore.log.some((e) => e.kind === 'grid' && e.outcome === 'failed')")
    browser.idle()
    shown = browser.js("const e = document.getElementById('err-rho'); "
                       "return e.hidden ? null : e.querySelector('.chain-lines').textContent")
    assert shown.splitlines()[:len(_folded(direct.value.chain))] == _folded(direct.value.chain)
    assert "rho = 1 is outside -1 < rho < 1" in shown
    summary = browser.js("return document.getElementById('err-rho').firstChild.textContent")
    assert summary.startswith("rho = 1.0 is outside -1 < rho < 1: the library could not")
    assert _grid(browser)["seq"] == drawn  # the last good picture stays, marked stale
    assert browser.js("return document.getElementById('grid-views').classList.contains('stale')")
    # Text that is not a number never reaches the server; a good value clears the error.
    sent = browser.js("return window.tbsmExplore.log.length")
    browser.enter("num-rho", "0.4; alert(1)")
    assert "not a finite number" in browser.js("return document.getElementById('err-rho').textContent")
    assert browser.js("return window.tbsmExplore.log.length + window.tbsmExplore.pending") == sent
    browser.enter("num-rho", "0.5")
    browser.wait(f"return window.tbsmExplore.last.grid.seq > {drawn}")
    assert browser.js("return document.getElementById('err-rho').hidden")
    assert not browser.js("return document.getElementById('grid-views').classList.contains('stale')")


def test_a_superseded_request_does_not_overwrite_the_newer_picture(browser, served):
    # The panel is short (two values): the grid is what is superseded here.
    slow = "#engine=quadrature&search=brent&tol=1e-05&n=201&along_start=1&along_stop=1.5&along_num=2"
    browser.driver.get("about:blank")
    browser.driver.get(served.url + slow)
    browser.wait("return window.tbsmExplore.log.length + window.tbsmExplore.pending > 0")
    jobs = served.explorer.jobs
    end = time.monotonic() + 60
    while not any(j.cells_done is not None and j.cells_total == 201 * 201
                  for j in jobs.running()):
        assert time.monotonic() < end, "the slow grid did not start"
        time.sleep(0.02)
    browser.enter("num-n", "11")
    browser.wait("return window.tbsmExplore.log.filter((e) => e.kind === 'grid').length == 2")
    browser.idle()
    log = browser.js("return window.tbsmExplore.log")
    assert [e["kind"] for e in log].count("along") == 1  # n does not change the panel
    older, newer = sorted((e for e in log if e["kind"] == "grid"), key=lambda e: e["seq"])
    assert older["outcome"] == "superseded" and older["cells_done"] < older["cells_total"]
    assert newer["outcome"] == "ok"
    g = _grid(browser)
    assert (g["n"], g["seq"]) == (11, newer["seq"])
    assert browser.js("return document.getElementById('heat-a').dataset.n") == "11"


def test_the_url_reopens_the_same_view_in_another_tab(browser, served):
    _open(browser, served.url, "#price_slope=2.5&x=0.25&n=31&along_field=x&along_num=5")
    url = browser.driver.current_url
    first = browser.driver.current_window_handle
    fragment = urllib.parse.parse_qs(urllib.parse.urlparse(url).fragment)
    assert {k: fragment[k] for k in ("price_slope", "x", "n", "along_field", "along_num")} == {
        "price_slope": ["2.5"], "x": ["0.25"], "n": ["31"], "along_field": ["x"],
        "along_num": ["5"]}
    assert len(fragment) == 5 + 22 + 5 + 7  # settings, fields, panel, diagram: all of the state
    assert "token" not in url  # the view, not the access
    rows = _table(browser)
    browser.driver.switch_to.new_window("tab")
    try:
        _open(browser, url)
        assert _table(browser) == rows
        assert browser.js("return window.tbsmExplore.state.params.price_slope") == 2.5
        # This tab moves on; the first keeps its own settings and picture.
        browser.enter("num-price_slope", "6")
        browser.idle()
        assert _table(browser) != rows
    finally:
        browser.driver.close()
        browser.driver.switch_to.window(first)
    assert _table(browser) == rows
    assert browser.js("return window.tbsmExplore.state.params.price_slope") == 2.5
    # A link pasted into the same tab changes only the fragment: the view follows it,
    # fields the link leaves out back at their start values.
    seq = browser.js("return window.tbsmExplore.last.grid.seq")
    browser.js("location.hash = '#price_slope=6&n=21'")
    browser.wait(f"return window.tbsmExplore.last.grid.seq > {seq}")
    browser.idle()
    assert browser.js("return [window.tbsmExplore.state.params.price_slope, "
                      "window.tbsmExplore.state.params.x, window.tbsmExplore.last.grid.n]") == [
        6, 0.3, 21]
    _, rows = _expected_table(tbsm.Params.baseline().replace(price_slope=6.0), n=21)
    assert _table(browser) == rows


def test_p_min_widens_the_games_range_and_the_table_flags_the_edge(browser, served):
    # At price_slope 2.2 bank B's objective rises below 0.01: with p_min
    # 1e-4 (from the URL, then from its control) the corner pair follows
    # the range's end, flagged; the heatmaps keep the grid's [0.01, 1].
    steep = tbsm.Params.baseline().replace(price_slope=2.2)
    _open(browser, served.url, "#price_slope=2.2&n=11&p_min=0.0001")
    browser.idle()
    assert browser.js("return document.getElementById('num-p_min').value") == "0.0001"
    with tbsm.Work(**tbsm.ANALYSIS, p_min=1e-4) as w:
        rows = certified_rows(steep, w.settings())
    assert _table(browser) == rows
    assert [r["edges"] for r in rows if r["pa"] == 1.0] == [["edge_b"]]
    assert _grid(browser)["n"] == 11
    assert browser.js("return window.tbsmExplore.last.grid.p[0]") == 0.01
    browser.enter("num-p_min", "0.001")
    browser.idle()
    assert "p_min=0.001&" in browser.driver.current_url + "&"
    assert [r["pb"] for r in _table(browser) if r["pa"] == 1.0] == [0.001]
    browser.enter("num-p_min", "0.5")  # outside the range: refused next to the control
    assert "p_min must be from" in browser.js(
        "return document.getElementById('err-p_min').textContent")


def test_equilibria_below_the_grids_cells_are_drawn_on_the_frames_edge(browser, served):
    # p_min 1e-4 at n = 101: the cells start at 0.00505, the equilibrium
    # (1, 1e-4) and the planner's optimum there lie below them; their
    # star sits on the lower edge, where the heatmap shows nothing else red.
    _open(browser, served.url, "#price_slope=2.2&n=101&p_min=0.0001")
    browser.idle()
    assert [r["pb"] for r in _table(browser) if r["pa"] == 1.0] == [0.0001]
    colour = browser.js("""
        const c = document.getElementById('heat-b'), g = c._grid;
        const x = g.box.L + (1 - g.xr[0]) / (g.xr[1] - g.xr[0]) * g.box.W, y = g.box.T + g.box.H;
        const k = window.devicePixelRatio || 1;
        return Array.from(c.getContext('2d').getImageData(Math.round(x * k), Math.round(y * k),
                                                          1, 1).data.slice(0, 3));""")
    assert colour == [0xd6, 0x27, 0x28]  # the stars' red


def test_the_parameters_download_is_the_toml_of_tbsm_params(browser, served):
    _open(browser, served.url, "#price_slope=2.5")
    target = os.path.join(browser.downloads, "params.toml")
    browser.js("document.getElementById('dl-params').click()")
    end = time.monotonic() + 30
    while not os.path.exists(target):
        assert time.monotonic() < end, "no params.toml downloaded"
        time.sleep(0.05)
    params = tbsm.Params.baseline().replace(price_slope=2.5)
    with open(target, encoding="utf-8") as f:
        text = f.read()
    # The provenance's comment lines, then the file tbsm params writes.
    head, _, toml = _after_provenance(text)
    assert toml == params.to_toml() and head.startswith("# ")
    assert provenance.read(target)["params"] == params.as_dict()


def _after_provenance(text: str) -> tuple[str, str, str]:
    """(the provenance's comment lines, its last line, the rest)."""
    at = text.index("\n# provenance: ") + 1
    end = text.index("\n", at) + 1
    return text[:at], text[at:end], text[end:]


def test_the_certified_equilibria_show_their_certificates_branches_and_boundaries(browser):
    def tied(view, job, cache):  # the first equilibrium as a tie would leave it: undecided
        answer = compute.grid_view(view, job, cache)
        answer["equilibria"]["points"][0].update(stable=None, flags=["tie_a"])
        return answer

    s = Served(server.Explorer(tbsm.Params.baseline(), grid_view=tied))
    try:
        _open(browser, s.url, "#n=11&along_start=1.8&along_stop=2.2&along_num=3")
        browser.wait("return window.tbsmExplore.last.along")
        browser.idle()
        headers = browser.js("return Array.from(document.querySelectorAll('#eq-table th'), "
                             "(th) => th.textContent)")
        assert headers[-5:] == ["regret A", "regret B", "stable", "flags", "edge"]
        assert browser.js("return document.querySelector('#eq-table td[data-key=stable]')"
                          ".textContent") == "undecided"
        along = browser.js("return window.tbsmExplore.last.along")
        direct = tbsm.equilibria_along(tbsm.Params.baseline(), "price_slope", 1.8, 2.2, 3)
        assert len({p["branch"] for p in along["points"]}) == len(direct.branches)
        assert [b["value"] for b in along["boundaries"]] == [b.value for b in direct.boundaries]
        note = browser.js("return document.getElementById('along-note').textContent")
        assert "change at price_slope = " + ", ".join(
            f"{located(b.value, b.lower, b.upper)} ({b.change})"
            for b in direct.boundaries) in note  # 1.93835826 (jumps): its bracket's digits
        assert "solid where stable" in note
    finally:
        s.close()


def test_the_server_stops_by_its_pid_and_the_page_says_so(browser, command):
    c = command()
    _open(browser, c.url)
    assert c.interrupt() == 0
    assert "Traceback" not in c.errors()
    browser.enter("num-price_slope", "2")
    browser.wait("return window.tbsmExplore.log.some((e) => e.outcome === 'unreachable')")
    assert "does not answer" in browser.js("return document.getElementById('banner').textContent")


def test_a_wrong_token_gets_403_in_the_browser(browser, served):
    browser.driver.get(served.base + "/favicon.ico")  # the server's site, for its cookies
    browser.driver.delete_all_cookies()  # a browser the server never let in
    browser.driver.get(served.url.replace(served.explorer.token, "0" * 48) + "#price_slope=2")
    assert browser.driver.title == "403 Forbidden"
    assert "tbsm explore" in browser.driver.find_element("tag name", "body").text
