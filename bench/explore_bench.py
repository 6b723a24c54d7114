#!/usr/bin/python3
"""Where a refresh of `tbsm explore` spends its server-side time.

    PYTHONPATH=python /usr/bin/python3 bench/explore_bench.py [--n 51] [--refreshes 60] [--panel]
    PYTHONPATH=python /usr/bin/python3 bench/explore_bench.py --page [--plotly PLOTLY.MIN.JS]

Starts `tbsm explore --no-browser` in its own process (the real server on
127.0.0.1, stopped by its pid at the end) and sends what the page sends on
the release of a control: one POST /api/grid at a time, at the research
setting, each with another price_slope so that no answer comes from the
server's cache.  Each answer's Server-Timing header gives

- library: the grid's computation (tbsm.compute_Omega_data_parallel on all
  CPUs, its work areas included) and the certified equilibria
  (tbsm.equilibria on one work area, with their ks);
- server: the whole request, from its headers read to its answer encoded
  (checking the body, the hop to the computing thread and back, best
  responses, base64 and JSON).

Prints the median and quartiles of both, the library's share of the server
time per refresh (the target is at least 80 % at n = 51), and the round
trip the client sees.  --panel also times the panel along price_slope (the
certified equilibria at 21 values and the bisections of their changes),
which the page asks for after each refresh.

--page weighs the page and times it in headless Chromium instead: its size
(raw and gzip -9), the time from the navigation's start to the end of its
script, and the median time to draw all four figures again (the heatmaps'
cells included) at n = 51.  With --plotly (a plotly.min.js, e.g. from `npm
pack plotly.js-dist-min`; nothing of it is shipped) the same figures drawn
by plotly.js from the same answers, in a page that inlines it as the
explorer would have to: its size, the time to its first drawn figures, and
the median time of Plotly.react on all four.

Not part of the tests: timings need a quiet machine; on a shared one, run
it under `chrt -f 10` or take the figures of a quiet spell.
"""
import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON_DIR = os.path.join(os.path.dirname(HERE), "python")
sys.path.insert(0, PYTHON_DIR)

import tbsm  # noqa: E402


def start_server():
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR)
    proc = subprocess.Popen([sys.executable, "-m", "tbsm", "explore", "--no-browser"],
                            stdout=subprocess.PIPE, text=True, env=env)
    line = proc.stdout.readline()
    if "serving on " not in line:
        proc.kill()
        raise SystemExit(f"tbsm explore did not start: {line!r}")
    return proc, line.split("serving on ", 1)[1].strip()


def post(url, path, body):
    """(Server-Timing as {name: ms}, round trip in ms, answer)."""
    request = urllib.request.Request(url.replace("/?", f"/api/{path}?"),
                                     json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
    start = time.perf_counter()
    with urllib.request.urlopen(request, timeout=600) as r:
        answer = json.load(r)
        timing = dict(part.split(";dur=") for part in r.headers["Server-Timing"].split(", "))
    trip = 1e3 * (time.perf_counter() - start)
    return {k: float(v) for k, v in timing.items()}, trip, answer


_PLOTLY_PAGE = """<!doctype html><html><head><meta charset="utf-8"></head><body>
<div id="a" style="width:500px;height:430px;display:inline-block"></div>
<div id="b" style="width:500px;height:430px;display:inline-block"></div>
<div id="p" style="width:500px;height:320px;display:inline-block"></div>
<div id="o" style="width:500px;height:320px;display:inline-block"></div>
<script>@@PLOTLY@@</script>
<script>
performance.mark("plotly-ready");
const D = @@DATA@@;
function figures() {
  const heat = (z, title) => ({data: [
      {type: "heatmap", x: D.p, y: D.p, z: z, colorscale: "Viridis"},
      {type: "scatter", mode: "lines", x: D.bra.map((i) => D.p[i]), y: D.p, line: {color: "#fff", width: 2}},
      {type: "scatter", mode: "lines", x: D.p, y: D.brb.map((j) => D.p[j]), line: {color: "#ff7f0e", dash: "dash"}},
      {type: "scatter", mode: "markers", x: D.eq.map((e) => e.pa), y: D.eq.map((e) => e.pb),
       marker: {symbol: "star", size: 14, color: "#d62728"}}],
    layout: {title: title, showlegend: false, margin: {l: 60, r: 20, t: 40, b: 50},
             xaxis: {title: "p_A"}, yaxis: {title: "p_B"}}});
  const series = (a, b, ytitle) => ({data: [
      {type: "scatter", mode: "lines+markers", x: D.v, y: D.pts.map((e) => e[a])},
      {type: "scatter", mode: "lines+markers", x: D.v, y: D.pts.map((e) => e[b])}],
    layout: {showlegend: false, margin: {l: 60, r: 20, t: 10, b: 50}, xaxis: {title: D.field},
             yaxis: {title: ytitle}}});
  // z[j][i]: plotly's rows are y (p_B), columns x (p_A).
  const grid = (w) => D.p.map((_, j) => D.p.map((_, i) => w[i * D.p.length + j]));
  return [["a", heat(grid(D.oa), "Bank A objective")], ["b", heat(grid(D.ob), "Bank B objective")],
          ["p", series("pa", "pb", "equilibrium p")], ["o", series("omega_a", "omega_b", "objective")]];
}
window.plotted = Promise.all(figures().map(([id, f]) => Plotly.newPlot(id, f.data, f.layout)))
  .then(() => performance.mark("plotted"));
window.redraw = () => Promise.all(figures().map(([id, f]) => Plotly.react(id, f.data, f.layout)));
</script></body></html>"""


def page_figures(url: str, plotly: str | None, repeats: int = 20) -> None:
    """--page: the explorer's page against plotly.js drawing the same figures."""
    import gzip
    import tempfile
    from tbsm.explore import headless
    with urllib.request.urlopen(url, timeout=60) as r:
        page = r.read()
    b = headless.Chromium(1400, 1100)
    try:
        b.viewport(1400, 1100)
        b.open(url + "#price_slope=2.1")
        b.wait("return window.tbsmExplore.last.along")
        ready = b.js("return performance.getEntriesByName('tbsm-ready')[0].startTime")
        draws = b.js(f"const t = []; for (let k = 0; k < {repeats}; k++) {{ const s = performance.now(); "
                     "window.tbsmExplore.redraw(true); t.push(performance.now() - s); } return t")
        print(f"the page's own drawing: {len(page) / 1e3:.1f} KB ({len(gzip.compress(page, 9)) / 1e3:.1f} KB "
              f"gzip -9); script done {ready:.0f} ms after the navigation's start; all four figures "
              f"drawn again in {statistics.median(draws):.1f} ms (median of {repeats})")
        if plotly is None:
            return
        data = b.js("""const g = window.tbsmExplore.last.grid, a = window.tbsmExplore.last.along;
            return {p: Array.from(g.p), oa: Array.from(g.omega_a), ob: Array.from(g.omega_b),
                    bra: g.best_response_a, brb: g.best_response_b, eq: g.equilibria.points,
                    v: a.points.map((e) => e.value), pts: a.points, field: a.field};""")
        with open(plotly, encoding="utf-8") as f:
            source = f.read()
        html = _PLOTLY_PAGE.replace("@@DATA@@", json.dumps(data)).replace("@@PLOTLY@@", source)
        with tempfile.TemporaryDirectory(prefix="tbsm-plotly-") as folder:
            path = os.path.join(folder, "page.html")
            with open(path, "w", encoding="utf-8") as f:
                f.write(html)
            b.driver.set_script_timeout(120)
            b.driver.get("file://" + path)
            b.driver.execute_async_script("window.plotted.then(arguments[arguments.length - 1])")
            marks = b.js("return ['plotly-ready', 'plotted'].map((m) => "
                         "performance.getEntriesByName(m)[0].startTime)")
            reacts = [b.driver.execute_async_script(
                "const done = arguments[arguments.length - 1], s = performance.now(); "
                "window.redraw().then(() => done(performance.now() - s))") for _ in range(repeats)]
        raw = html.encode()
        print(f"plotly.js {os.path.basename(plotly)}: page {len(raw) / 1e6:.2f} MB "
              f"({len(gzip.compress(raw, 9)) / 1e6:.2f} MB gzip -9); plotly.js evaluated "
              f"{marks[0]:.0f} ms and the four figures drawn {marks[1]:.0f} ms after the "
              f"navigation's start; Plotly.react on all four {statistics.median(reacts):.1f} ms "
              f"(median of {repeats})")
    finally:
        b.quit()


def quartiles(values):
    q = statistics.quantiles(values, n=4)
    return f"{q[1]:8.2f} ({q[0]:.2f} .. {q[2]:.2f})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=51)
    parser.add_argument("--refreshes", type=int, default=60)
    parser.add_argument("--panel", action="store_true")
    parser.add_argument("--page", action="store_true",
                        help="weigh and time the page in headless Chromium instead")
    parser.add_argument("--plotly", metavar="PLOTLY.MIN.JS",
                        help="with --page: the same figures drawn by this plotly.js")
    args = parser.parse_args()
    proc, url = start_server()
    try:
        if args.page:
            return page_figures(url, args.plotly)
        base = tbsm.Params.baseline()
        body = {"session": "be0c4a7c0ffee000", "n": args.n, "engine": tbsm.ANALYSIS["engine"],
                "search": tbsm.ANALYSIS["search"], "tol": tbsm.ANALYSIS["epsabs"]}
        rows = []
        for k in range(args.refreshes + 3):  # the first three warm the server up
            params = base.replace(price_slope=1.0 + k / (args.refreshes + 3))
            timing, trip, answer = post(url, "grid", dict(body, seq=k, params=params.as_dict()))
            assert answer["outcome"] == "ok" and answer["compute_seconds"] > 0, answer
            if k >= 3:
                rows.append((timing["library"], timing["server"], trip))
        library, server, trips = zip(*rows)
        shares = [lib / srv for lib, srv, _ in rows]
        print(f"tbsm explore, n = {args.n}, research setting, {len(rows)} refreshes "
              f"(milliseconds: median (quartiles))")
        print(f"  library (grid, equilibria){quartiles(library)}")
        print(f"  server (the whole request){quartiles(server)}")
        print(f"  round trip at the client  {quartiles(trips)}")
        print(f"  library share of the server time: median {100 * statistics.median(shares):.1f} %, "
              f"lowest quartile {100 * statistics.quantiles(shares, n=4)[0]:.1f} %")
        if args.panel:
            panel = []
            for k in range(5):
                params = base.replace(x=0.3 + k / 100)
                timing, trip, answer = post(url, "along", dict(
                    body, seq=1000 + k, params=params.as_dict(), field="price_slope",
                    start=0.0, stop=6.0, num=21))
                assert answer["outcome"] == "ok", answer
                panel.append((timing["server"], trip))
            print(f"  panel along price_slope (21 values): server "
                  f"{statistics.median(p[0] for p in panel):.1f} ms, round trip "
                  f"{statistics.median(p[1] for p in panel):.1f} ms (median of {len(panel)})")
    finally:
        os.kill(proc.pid, signal.SIGTERM)
        proc.wait(60)


if __name__ == "__main__":
    main()
