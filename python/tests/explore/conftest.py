"""Servers and a headless browser for the explorer's tests.

Every server binds 127.0.0.1: `served` runs one in this process (on a
thread with its own event loop), `Command` runs `tbsm explore` as a
process and stops it by its pid.  The browser is tbsm.explore.headless's
Chromium; without it the browser tests are skipped, except where
TBSM_REQUIRE_BROWSER=1 (the CI stage) makes that a failure.
"""
from __future__ import annotations

import asyncio
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import urllib.error
import urllib.request

import pytest

import tbsm
from tbsm.explore import headless, server

PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class Served:
    """An explorer served on a thread of this process, on a free port."""

    def __init__(self, explorer: server.Explorer):
        self.explorer = explorer
        self.sockets = server.listen(0)
        self.port = self.sockets[0].getsockname()[1]
        self.url = explorer.url(self.port)
        self.base = f"http://{server.HOST}:{self.port}"
        self._ready = threading.Event()
        self._thread = threading.Thread(target=asyncio.run, args=(self._main(),), daemon=True)
        self._thread.start()
        self._ready.wait(10)

    async def _main(self):
        self._loop = asyncio.get_running_loop()
        self._stop = asyncio.Event()
        self._ready.set()
        await server.serve(self.explorer, self.sockets, self._stop)

    def close(self):
        self._loop.call_soon_threadsafe(self._stop.set)
        self._thread.join(30)
        assert not self._thread.is_alive(), "the server did not stop"

    def post(self, path: str, body, token: str | None = None, raw: bool = False):
        """(status, headers, JSON or bytes) of a POST with the token in its header."""
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method="POST", headers={
            "Content-Type": "application/json",
            server.TOKEN_HEADER: self.explorer.token if token is None else token})
        try:
            with urllib.request.urlopen(request, timeout=120) as r:
                status, headers, content = r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            status, headers, content = e.code, e.headers, e.read()
        if raw or not headers.get("Content-Type", "").startswith("application/json"):
            return status, headers, content
        return status, headers, json.loads(content)


def request(params=None, n=11, seq=1, session="0123456789abcdef", **extra) -> dict:
    """A request body: the baseline (or `params`) at the research setting."""
    params = params or tbsm.Params.baseline()
    return {"session": session, "seq": seq, "params": params.as_dict(), "n": n,
            "engine": tbsm.ANALYSIS["engine"], "search": tbsm.ANALYSIS["search"],
            "tol": tbsm.ANALYSIS["epsabs"], **extra}


def certified_rows(params, work=None) -> list[dict]:
    """The equilibrium table's rows as the library gives them: tbsm.equilibria
    and each equilibrium's ks from the ps-to-ks map, on one work area (the
    research setting by default), with each one's welfare gap against
    tbsm.planner on the same work area and the edges of the range each has
    (`tbsm.certified.statics.edges`)."""
    from tbsm.certified.statics import edges
    with tbsm.Work(**(work or tbsm.ANALYSIS)) as w:
        rows = []
        pl = tbsm.planner(params, None, w)
        for e in tbsm.equilibria(params, w):
            ka, kb = tbsm.lowlevel.k_fcls_from_ps(e.pa, e.pb, params, w)
            rows.append({"pa": e.pa, "pb": e.pb, "ka": ka, "kb": kb, "omega_a": e.omega_a,
                         "omega_b": e.omega_b, "regret_a": e.regret_a, "regret_b": e.regret_b,
                         "stable": e.stable, "flags": list(e.flags),
                         "welfare_gap": pl.gap(e), "efficient": pl.efficient(e),
                         "edges": list(edges(e, params, w))})
    return rows


@pytest.fixture(scope="module")
def served():
    s = Served(server.Explorer(tbsm.Params.baseline()))
    try:
        yield s
    finally:
        s.close()


class Command:
    """`tbsm explore` as a process: its URL, and stopping it by its pid."""

    def __init__(self, *args: str):
        env = dict(os.environ, PYTHONPATH=PYTHON_DIR)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        self.stderr = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen([sys.executable, "-m", "tbsm", "explore", "--no-browser", *args],
                                     stdout=subprocess.PIPE, stderr=self.stderr, text=True, env=env)
        self.pid = self.proc.pid
        line = self.proc.stdout.readline()
        if "serving on " not in line:
            self.stop()
            raise AssertionError(f"tbsm explore did not start: {line!r} {self.errors()!r}")
        self.url = line.split("serving on ", 1)[1].strip()
        self.base = self.url.split("/?", 1)[0]
        self.token = self.url.split("token=", 1)[1]

    def errors(self) -> str:
        self.stderr.seek(0)
        return self.stderr.read()

    def interrupt(self, timeout: float = 60) -> int:
        """Ctrl-C to the pid; the exit status."""
        os.kill(self.pid, signal.SIGINT)
        return self.proc.wait(timeout)

    def stop(self) -> None:
        if self.proc.poll() is None:
            os.kill(self.pid, signal.SIGKILL)
            self.proc.wait()
        self.proc.stdout.close()


@pytest.fixture
def command():
    started = []

    def start(*args):
        started.append(Command(*args))
        return started[-1]
    try:
        yield start
    finally:
        for c in started:
            c.stop()
            c.stderr.close()


# --------------------------------------------------------------------------
# The browser
# --------------------------------------------------------------------------
class Browser(headless.Chromium):
    """The headless Chromium of the tests, with downloads into a folder."""

    def __init__(self, downloads: str):
        super().__init__(downloads=downloads)
        self.downloads = downloads

    def enter(self, element_id: str, text: str) -> None:
        """Types into a text box and presses Enter (its "change")."""
        from selenium.webdriver.common.by import By
        from selenium.webdriver.common.keys import Keys
        box = self.driver.find_element(By.ID, element_id)
        box.clear()
        box.send_keys(text, Keys.ENTER)


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    missing = headless.missing()
    if missing:
        if os.environ.get("TBSM_REQUIRE_BROWSER") == "1":
            pytest.fail(f"the browser tests need a browser: {missing}")
        pytest.skip(missing)
    b = Browser(str(tmp_path_factory.mktemp("downloads")))
    try:
        yield b
    finally:
        b.quit()
