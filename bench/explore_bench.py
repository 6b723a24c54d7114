#!/usr/bin/python3
"""Where a refresh of `tbsm explore` spends its server-side time.

    PYTHONPATH=python /usr/bin/python3 bench/explore_bench.py [--n 51] [--refreshes 60] [--panel]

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


def quartiles(values):
    q = statistics.quantiles(values, n=4)
    return f"{q[1]:8.2f} ({q[0]:.2f} .. {q[2]:.2f})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=51)
    parser.add_argument("--refreshes", type=int, default=60)
    parser.add_argument("--panel", action="store_true")
    args = parser.parse_args()
    proc, url = start_server()
    try:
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
