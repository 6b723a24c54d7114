#!/usr/bin/python3
"""Screenshots of `tbsm explore` in headless Chromium, for the guide.

    PYTHONPATH=python /usr/bin/python3 tools/explore_screenshot.py [-o docs/img]

Starts `tbsm explore --no-browser` (its own process, on 127.0.0.1, stopped
by its pid), opens each view below by its URL fragment, waits until the page
has drawn it, and saves

- explore.png: the baseline record with price_slope 2.1, where the game has
  two certified equilibria, at n = 51 and the research setting, with the
  panel along price_slope from 0 to 6;
- explore-failure.png: rho = 1, which the library cannot evaluate: the
  report chain next to rho's control, the last good pictures dimmed.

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
# The failure is reached from the good view, as a user would: typing rho = 1.
FAILING_FIELD, FAILING_VALUE = "rho", "1"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-o", "--out", default=os.path.join(ROOT, "docs", "img"),
                        help="folder of the PNGs (default docs/img)")
    args = parser.parse_args()
    missing = headless.missing()
    if missing:
        print(f"explore_screenshot: {missing}", file=sys.stderr)
        return 2
    os.makedirs(args.out, exist_ok=True)
    server = subprocess.Popen([sys.executable, "-m", "tbsm", "explore", "--no-browser"],
                              stdout=subprocess.PIPE, text=True,
                              env=dict(os.environ, PYTHONPATH=PYTHON_DIR))
    browser = None
    try:
        url = server.stdout.readline().split("serving on ", 1)[1].strip()
        browser = headless.Chromium(width=1400, height=1300)
        browser.open(url + VIEW)
        browser.wait("return window.tbsmExplore.last.along")
        browser.driver.save_screenshot(os.path.join(args.out, "explore.png"))
        from selenium.webdriver.common.by import By
        from selenium.webdriver.common.keys import Keys
        box = browser.driver.find_element(By.ID, f"num-{FAILING_FIELD}")
        box.clear()
        box.send_keys(FAILING_VALUE, Keys.ENTER)
        browser.wait("return window.tbsmExplore.log.some((e) => e.outcome === 'failed')")
        browser.idle()
        browser.driver.set_window_size(1400, 760)
        browser.driver.save_screenshot(os.path.join(args.out, "explore-failure.png"))
    finally:
        if browser is not None:
            browser.quit()
        os.kill(server.pid, signal.SIGTERM)
        server.wait(60)
    for name in ("explore.png", "explore-failure.png"):
        print(os.path.join(args.out, name))
    return 0


if __name__ == "__main__":
    sys.exit(main())
