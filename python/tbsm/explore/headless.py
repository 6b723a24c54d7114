"""Headless Chromium for looking at the explorer's page without a display.

The explorer's browser tests and its screenshot tool (tools/explore_screenshot.py)
drive Debian's chromium through chromium-driver with python3-selenium.  The
browser gets a fresh profile and none of the background traffic a first
start would try (updates, sync, QUIC), since the machines that run it may
have no network; chromedriver listens on 127.0.0.1 only, and `quit` stops
it and its browser, by the driver's pid if it outlives the session.
"""
from __future__ import annotations

import os
import shutil
import signal
import tempfile
import time

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
FLAGS = ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync")


def missing() -> str | None:
    """What is missing to run the browser, or None."""
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "python3-selenium is not installed"
    for path in (CHROMIUM, CHROMEDRIVER):
        if not os.path.exists(path):
            return f"{path} is missing (Debian: chromium chromium-driver)"
    return None


class Chromium:
    """A headless Chromium session.

    Parameters
    ----------
    width, height : int
        The window's size in CSS pixels.
    downloads : str, optional
        Folder for downloads (saved without asking).
    flags : sequence of str, optional
        More of Chromium's command-line flags.
    """

    def __init__(self, width: int = 1400, height: int = 1100, downloads: str | None = None,
                 flags: tuple[str, ...] = ()):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        self.profile = tempfile.mkdtemp(prefix="tbsm-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in (*FLAGS, *flags, f"--window-size={width},{height}",
                     f"--user-data-dir={self.profile}"):
            options.add_argument(flag)
        if downloads is not None:
            # Several downloads from one page without asking, as a click on each would.
            options.add_experimental_option("prefs", {
                "download.default_directory": downloads, "download.prompt_for_download": False,
                "profile.default_content_setting_values.automatic_downloads": 1})
        self.service = Service(CHROMEDRIVER)
        try:
            self.driver = webdriver.Chrome(service=self.service, options=options)
        except BaseException:
            self._stop_driver()
            raise

    def viewport(self, width: int | None, height: int | None = None) -> None:
        """The page's own size (window.innerWidth x innerHeight) in CSS
        pixels, whatever the window's frame takes (a screen of that size);
        None: the window's again."""
        if width is None:
            self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
            return
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})

    def quit(self) -> None:
        try:
            self.driver.quit()
        finally:
            self._stop_driver()

    def _stop_driver(self) -> None:
        process = self.service.process
        if process is not None and process.poll() is None:
            os.kill(process.pid, signal.SIGKILL)
            process.wait()
        shutil.rmtree(self.profile, ignore_errors=True)

    def js(self, script: str, *args):
        return self.driver.execute_script(script, *args)

    def wait(self, condition: str, timeout: float = 120, *args):
        """The first true value of the script `condition`, polled."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            value = self.js(condition, *args)
            if value:
                return value
            time.sleep(0.05)
        raise TimeoutError(f"timed out waiting for: {condition}")

    def idle(self, timeout: float = 120) -> None:
        """Waits until the explorer's page has no request open and has drawn a grid."""
        self.wait("const e = window.tbsmExplore; return e && e.pending === 0 && e.last.grid !== null",
                  timeout)

    def open(self, url: str) -> None:
        """Loads the page afresh (a new fragment alone would not reload it) and waits."""
        self.driver.get("about:blank")
        self.driver.get(url)
        self.idle()
