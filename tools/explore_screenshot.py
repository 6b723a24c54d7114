#!/usr/bin/python3
"""Screenshots of `tbsm explore` in headless Chromium, for the guide.

    PYTHONPATH=python /usr/bin/python3 tools/explore_screenshot.py [-o docs/img]

Starts `tbsm explore --no-browser` (its own process, on 127.0.0.1, stopped
by its pid), opens each view below by its URL fragment in a window of the
size named (the page's own size: innerWidth x innerHeight), waits until the
page has drawn it, and saves

- explore-1280.png: the baseline record with price_slope 2.1, where the
  game has two certified equilibria, at n = 51 and the research setting,
  with the panel along price_slope from 0 to 6, at 1280 x 720 (what a
  laptop's screen shows without scrolling);
- explore-1920.png: the same at 1920 x 1080 (a desktop screen);
- explore-zoom.png: at 1280 x 720, the same heatmaps zoomed in three wheel
  steps about the equilibrium at (1, 0.01), the pointer's
  value shown;
- explore-stopped.png: at 1280 x 720, scrolled to the panel, the panel along
  rho from -0.9 to 0.9 at price_slope 2.1 stopped by a budget of 1 s,
  showing the certified sets at its 101 values;
- explore-failure.png: at 1280 x 720, rho = 0.99999999, which the library
  cannot evaluate: the one-line summary naming rho, the folded chain
  opened next to rho's control, the last good pictures dimmed, the panel's
  summary blaming rho rather than its own field;
- explore-regimes.png: at 1280 x 900, scrolled to the regime diagram, the
  baseline's price_slope x rho diagram over [1.5, 2.6] x [0.05, 0.8]
  (drawn with its button), the record's price_slope at 2.1 marked.

With ``--only regimes`` it takes the last one alone.

Needs Debian's chromium, chromium-driver and python3-selenium.
"""
import argparse
import os
import signal
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON_DIR = os.path.join(ROOT, "python")
sys.path.insert(0, PYTHON_DIR)

from tbsm.explore import headless  # noqa: E402

VIEW = "#price_slope=2.1"
REGIMES = ("#price_slope=2.1&regimes_field_x=price_slope&regimes_start_x=1.5&regimes_stop_x=2.6"
           "&regimes_field_y=rho&regimes_start_y=0.05&regimes_stop_y=0.8")
STOPPED = ("#price_slope=2.1&along_field=rho&along_start=-0.9&along_stop=0.9&along_num=101"
           "&along_budget=1")
# The failure is reached from the good view, as a user would: typing rho.
FAILING_FIELD, FAILING_VALUE = "rho", "0.99999999"


def _type(browser, element_id, text):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    box = browser.driver.find_element(By.ID, element_id)
    box.clear()
    box.send_keys(text, Keys.ENTER)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-o", "--out", default=os.path.join(ROOT, "docs", "img"),
                        help="folder of the PNGs (default docs/img)")
    parser.add_argument("--only", choices=("regimes",), help="take this screenshot alone")
    args = parser.parse_args()
    missing = headless.missing()
    if missing:
        print(f"explore_screenshot: {missing}", file=sys.stderr)
        return 2
    os.makedirs(args.out, exist_ok=True)
    server = subprocess.Popen([sys.executable, "-m", "tbsm", "explore", "--no-browser"],
                              stdout=subprocess.PIPE, text=True,
                              env=dict(os.environ, PYTHONPATH=PYTHON_DIR))
    browser, saved = None, []

    def shot(name):
        saved.append(os.path.join(args.out, name))
        browser.driver.save_screenshot(saved[-1])

    try:
        url = server.stdout.readline().split("serving on ", 1)[1].strip()
        browser = headless.Chromium(width=1920, height=1080)
        browser.viewport(1280, 900)
        browser.open(url + REGIMES)
        browser.js("document.getElementById('regimes-draw').click()")
        browser.wait("return window.tbsmExplore.last.regimes", 120)
        browser.js("document.getElementById('regimes-views').scrollIntoView()")
        shot("explore-regimes.png")
        if args.only == "regimes":
            print(saved[-1])
            return 0
        for width, height in ((1920, 1080), (1280, 720)):
            browser.viewport(width, height)
            browser.open(url + VIEW)
            browser.wait("return window.tbsmExplore.last.along")
            shot(f"explore-{width}.png")
        # Zoom: three wheel steps about the equilibrium at (1, 0.01), then hover there.
        browser.js("""const c = document.getElementById('heat-a'), g = c._grid, r = c.getBoundingClientRect();
            const x = Math.round(r.left + g.box.L + (0.999 - g.xr[0]) / (g.xr[1] - g.xr[0]) * g.box.W);
            const y = Math.round(r.top + g.box.T + g.box.H - (0.012 - g.yr[0]) / (g.yr[1] - g.yr[0]) * g.box.H);
            for (let k = 0; k < 3; k++) c.dispatchEvent(new WheelEvent('wheel', {clientX: x, clientY: y, deltaY: -100, bubbles: true}));
            c.dispatchEvent(new PointerEvent('pointermove', {clientX: x, clientY: y, bubbles: true}));""")
        shot("explore-zoom.png")
        browser.open(url + STOPPED)
        browser.wait("return window.tbsmExplore.last.along && window.tbsmExplore.last.along.stopped", 120)
        browser.js("document.getElementById('along-views').scrollIntoView()")
        shot("explore-stopped.png")
        browser.open(url + VIEW)
        browser.wait("return window.tbsmExplore.last.along")
        _type(browser, f"num-{FAILING_FIELD}", FAILING_VALUE)
        browser.wait("return window.tbsmExplore.log.some((e) => e.outcome === 'failed')")
        browser.idle()
        browser.js(f"const d = document.querySelector('#err-{FAILING_FIELD} details'); "
                   "if (d) d.open = true; window.scrollTo(0, 0)")
        shot("explore-failure.png")
    finally:
        if browser is not None:
            browser.quit()
        os.kill(server.pid, signal.SIGTERM)
        server.wait(60)
    for path in saved:
        print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
