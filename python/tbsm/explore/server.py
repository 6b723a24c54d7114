"""The explorer's web server: one page and a small JSON interface, on 127.0.0.1.

Access follows Jupyter's model.  Every request must name this server in
its Host header (127.0.0.1 or localhost: a page of another site that
rebinds its name to 127.0.0.1 is refused) and carry the token: the printed
URL's ``?token=``, which the first load of the page exchanges for an
HttpOnly, SameSite=Strict cookie (the page then drops it from the address
bar, so that a copied URL carries the view and not the access), or the
header ``X-Tbsm-Token`` (scripts).  A request from a page of another origin
(its Origin header) is refused before it computes anything.  Refusals are
403.

Routes:

- ``GET /``: the page, with its script, style and controls inlined, so that
  the server reads no file while it runs;
- ``POST /api/grid``: the heatmaps and equilibria of the settings in the
  body (`compute.grid_view`);
- ``POST /api/along``: the panel along one field (`compute.equilibria_along`),
  within its time budget;
- ``POST /api/regimes``: the regime diagram of two fields
  (`compute.regimes_view`), within its time budget;
- ``POST /api/progress``, ``/api/cancel``: how far a page's panel (along a
  field, or the diagram: the body's ``kind``) has got, and stopping it (the
  panel answers with what it computed, the diagram says where it stopped);
- ``POST /api/params.toml``, ``/api/omega.npz``, ``/api/omega_grid.csv``:
  the downloads, written by the package's own writers (``tbsm params``,
  ``tbsm grid``).

Log lines name the method and the path (never the query, which may hold the
token), with every byte a terminal could act on escaped, and no traceback:
a request the server cannot answer gets a one-line message and a 500.

A request body is a JSON object of at most `BODY_LIMIT` bytes; every key is
checked, numbers must be JSON numbers, names must be the record's fields or
the settings' own; nothing in it is evaluated or used as a path.

Each page makes up a session name; within a session, a newer request of
the same kind cancels the older one through the grid's cancel path, so the
server's work always goes to the settings the page shows last.  Pages
(tabs) do not affect one another.
"""
from __future__ import annotations

import asyncio
import concurrent.futures
import hmac
import json
import logging
import math
import os
import re
import secrets
import socket
import sys
import tempfile
import threading
from importlib import resources
from typing import Any, Callable

import tornado.httpserver
import tornado.iostream
import tornado.netutil
import tornado.web

from .. import _stderr
from .._json import dumps
from .. import schema
from .._lib import TbsmError
from .._version import __version__
from ..output import certified_equilibria, grid_metadata, write_grid_csv, write_npz
from ..params import FIELD_NAMES, DuplicateKey, Params, ParamsError, unique_keys
from ..schema import ENGINES, SEARCHES, Invalid
from . import compute, controls

# A request is about 1.5 KB (22 fields and the settings); tornado refuses a
# longer body before reading it (400, connection closed).
BODY_LIMIT = 64 * 1024
HOST = "127.0.0.1"
# The names a request may give this server by (its Host header): a page of
# another site whose name resolves to 127.0.0.1 (DNS rebinding) is refused.
ALLOWED_HOSTS = ("127.0.0.1", "localhost")
TOKEN_HEADER = "X-Tbsm-Token"
_SESSION = re.compile(r"^[0-9a-f]{8,64}$")
_SETTINGS_KEYS = {"session", "seq", "params", "n", "engine", "search", "tol", "changed"}
_ALONG_KEYS = {"field", "start", "stop", "num", "budget"}
_REGIMES_KEYS = {"field_x", "start_x", "stop_x", "field_y", "start_y", "stop_y", "budget"}
# The kinds of panel that report progress and can be stopped.
PANELS = ("along", "regimes")


class RequestError(ValueError):
    """A request the server refuses (400): `control` names what the page
    should mark (a field or a setting), or is None."""

    def __init__(self, control: str | None, message: str):
        super().__init__(message)
        self.control = control


# --------------------------------------------------------------------------
# Reading a request
# --------------------------------------------------------------------------
def _refuse_constant(name: str):
    raise RequestError(None, f"the request holds {name}, which is not a JSON number")


def parse_body(body: bytes) -> dict[str, Any]:
    """The request's JSON object (RequestError for anything else)."""
    try:
        data = json.loads(body.decode("utf-8"), parse_constant=_refuse_constant,
                          object_pairs_hook=unique_keys)
    except (UnicodeDecodeError, json.JSONDecodeError, RecursionError):
        raise RequestError(None, "the request body is not JSON") from None
    except DuplicateKey as e:  # which of the two would count is not the page's to guess
        raise RequestError(e.key if e.key in FIELD_NAMES else None,
                           f"the key '{e.key}' appears twice in the request") from None
    if not isinstance(data, dict):
        raise RequestError(None, "the request body must be a JSON object")
    return data


def _checked(data: dict, key: str, check, *args):
    """The request's value at `key` through a validator of `tbsm.schema`
    (``check(value, key, *args)``); RequestError naming the control otherwise."""
    try:
        return check(data.get(key), key, *args)
    except Invalid as e:
        raise RequestError(key, str(e)) from None


def _range(data: dict, field: str, start_key: str, stop_key: str) -> tuple[float, float]:
    """The checked range of `field` from the request's two keys: numbers,
    start < stop, a finite difference."""
    start, stop = (_checked(data, key, schema.number) for key in (start_key, stop_key))
    if not start < stop:
        raise RequestError(stop_key, f"{stop_key} must be greater than {start_key}")
    if not math.isfinite(stop - start):
        raise RequestError(stop_key, f"the range from {start_key} to {stop_key} must be a "
                                     f"finite double ({stop_key} - {start_key} overflows: "
                                     f"{start:g} to {stop:g})")
    return start, stop


def _budget(data: dict, default: float) -> float:
    budget = _checked(data, "budget", schema.number) if "budget" in data else default
    if not controls.MIN_ALONG_BUDGET <= budget <= controls.MAX_ALONG_BUDGET:
        raise RequestError("budget", f"budget must be from {controls.MIN_ALONG_BUDGET:g} "
                                     f"to {controls.MAX_ALONG_BUDGET:g} seconds")
    return budget


def _regimes_request(data: dict) -> dict[str, Any]:
    """The diagram's fields, ranges and budget.  Both ranges lie within
    their fields' domains: a diagram across an end its formulas exclude
    (rho = 1) has no regions to draw there."""
    out: dict[str, Any] = {}
    for axis in ("x", "y"):
        key = f"field_{axis}"
        field = data.get(key)
        if field not in FIELD_NAMES:
            raise RequestError(key, f"{key} must name a field of the record")
        if axis == "y" and field == out["field_x"]:
            raise RequestError(key, "field_y must differ from field_x")
        lo, hi = _range(data, field, f"start_{axis}", f"stop_{axis}")
        domain = controls.bounds(field)
        for end, value in ((f"start_{axis}", lo), (f"stop_{axis}", hi)):
            if not domain.holds(value):
                raise RequestError(end, f"{end} = {value:g} is outside {domain.text}")
        out[key], out[f"range_{axis}"] = field, (lo, hi)
    out["budget"] = _budget(data, controls.DEFAULT_REGIMES_BUDGET)
    return out


def parse_view(data: dict[str, Any], along: bool = False,
               regimes: bool = False) -> dict[str, Any]:
    """The checked settings of a request.

    Returns
    -------
    dict
        ``view`` (compute.RequestSettings), ``session`` (str or None), ``seq`` (int),
        ``changed`` (a control name or None) and, with `along`, ``field``,
        ``start``, ``stop``, ``num``, ``budget``; with `regimes`, ``field_x``,
        ``range_x``, ``field_y``, ``range_y``, ``budget``.

    Raises
    ------
    RequestError
        An unknown key, a missing or mistyped value, a value out of range.
    """
    allowed = (_SETTINGS_KEYS | (_ALONG_KEYS if along else set())
               | (_REGIMES_KEYS if regimes else set()))
    unknown = sorted(set(data) - allowed)
    if unknown:
        raise RequestError(None, f"unknown key '{unknown[0]}' in the request")
    try:
        params = Params.from_mapping(data.get("params"), "params")
    except ParamsError as e:
        raise RequestError(e.field if e.field in FIELD_NAMES else None, str(e)) from None
    n = _checked(data, "n", schema.integer, 2, controls.MAX_N)
    engine = _checked(data, "engine", schema.choice, ENGINES)
    search = _checked(data, "search", schema.choice, SEARCHES)
    tol = _checked(data, "tol", schema.tolerance)
    session = data.get("session")
    if session is not None and not (isinstance(session, str) and _SESSION.match(session)):
        raise RequestError(None, "session must be 8 to 64 lower-case hexadecimal digits")
    seq = _checked(data, "seq", schema.integer, 0, 2 ** 53) if "seq" in data else 0
    changed = data.get("changed")
    known = {*FIELD_NAMES, "n", "engine", "search", "tol", *_ALONG_KEYS, *_REGIMES_KEYS}
    if changed is not None and changed not in known:
        raise RequestError(None, "changed must name a control")
    out = {"view": compute.RequestSettings(params, n, engine, search, tol), "session": session,
           "seq": seq, "changed": changed}
    if along:
        field = data.get("field")
        if field not in FIELD_NAMES:
            raise RequestError("field", "field must name a field of the record")
        num = _checked(data, "num", schema.integer, 2, controls.MAX_ALONG_NUM)
        start, stop = _range(data, field, "start", "stop")
        out.update(field=field, start=start, stop=stop, num=num,
                   budget=_budget(data, controls.DEFAULT_ALONG_BUDGET))
    if regimes:
        out.update(_regimes_request(data))
    return out


def parse_session(data: dict[str, Any]) -> tuple[str, str]:
    """The session and panel kind (`PANELS`) of a progress or cancel request."""
    unknown = sorted(set(data) - {"session", "kind"})
    if unknown:
        raise RequestError(None, f"unknown key '{unknown[0]}' in the request")
    session = data.get("session")
    if not (isinstance(session, str) and _SESSION.match(session)):
        raise RequestError(None, "session must be 8 to 64 lower-case hexadecimal digits")
    kind = data.get("kind", "along")
    if kind not in PANELS:
        raise RequestError("kind", "only a panel (kind 'along' or 'regimes') reports progress "
                                   "or stops")
    return session, kind


# --------------------------------------------------------------------------
# Sessions and their newest requests
# --------------------------------------------------------------------------
class Jobs:
    """The running requests: a page's newer request of a kind cancels its
    older one, and stopping the server cancels them all."""

    def __init__(self):
        self._lock = threading.Lock()
        self._newest: dict[tuple[str, str], compute.Job] = {}
        self._running: set[compute.Job] = set()
        self._closed = False

    def start(self, session: str | None, kind: str, seq: int) -> compute.Job:
        """A job for a request; cancelled already when the server is stopping
        or the page (`session`) sent a newer request of the kind first."""
        job = compute.Job(seq)
        with self._lock:
            if self._closed:
                job.cancel()
                return job
            self._running.add(job)
            if session is None:
                return job
            current = self._newest.get((session, kind))
            if current is not None and current.seq > seq:
                job.cancel()
                return job
            if current is not None:
                current.cancel()
            self._newest[(session, kind)] = job
        return job

    def finish(self, session: str | None, kind: str, job: compute.Job) -> None:
        with self._lock:
            self._running.discard(job)
            if self._newest.get((session, kind)) is job:
                del self._newest[(session, kind)]

    def newest(self, session: str, kind: str) -> compute.Job | None:
        """The page's running request of the kind, if any."""
        with self._lock:
            return self._newest.get((session, kind))

    def running(self) -> list[compute.Job]:
        with self._lock:
            return list(self._running)

    def cancel_all(self) -> None:
        with self._lock:
            self._closed = True
            for job in self._running:
                job.cancel()


# --------------------------------------------------------------------------
# The application
# --------------------------------------------------------------------------
def render_page(start: Params) -> str:
    """The page with its style, script and controls inlined."""
    static = resources.files(__package__).joinpath("static")
    page = static.joinpath("index.html").read_text(encoding="utf-8")
    # "</" would end the script element the JSON sits in.
    data = dumps(controls.page_controls(start)).replace("</", "<\\/")
    parts = {"STYLE": static.joinpath("explore.css").read_text(encoding="utf-8"),
             "SCRIPT": static.joinpath("explore.js").read_text(encoding="utf-8"),
             "CONTROLS": data, "VERSION": __version__}
    # One pass, so that nothing inlined is read as a placeholder.
    return re.sub(r"@@(\w+)@@", lambda m: parts[m[1]], page)


# The parts of a request that say what an answer is, besides its view.
_REQUESTED = ("field", "start", "stop", "num", "budget", "field_x", "range_x", "field_y",
              "range_y")


class Explorer:
    """The explorer's state: token, page, executor, sessions and grid cache.

    Parameters
    ----------
    start : Params
        The record the page starts from (a URL's settings override it).
    token : str, optional
        Default: 48 random hexadecimal digits.
    argv : list of str, optional
        The command line, recorded in downloaded grids' metadata.
    equilibria_along : callable, optional
        Replaces `compute.equilibria_along` (tests).
    regimes_view : callable, optional
        Replaces `compute.regimes_view` (tests).
    grid_view : callable, optional
        Replaces `compute.grid_view` (tests).
    """

    def __init__(self, start: Params, token: str | None = None, argv: list[str] | None = None,
                 grid_view: Callable = compute.grid_view,
                 equilibria_along: Callable = compute.equilibria_along,
                 regimes_view: Callable = compute.regimes_view):
        self.start = start
        self.token = token or secrets.token_hex(24)
        self.argv = list(argv or ["tbsm", "explore"])
        self.page = render_page(start)
        self.grid_view = grid_view
        self.equilibria_along = equilibria_along
        self.regimes_view = regimes_view
        self.jobs = Jobs()
        self.cache = compute.GridCache()
        self.port: int | None = None  # set when it serves
        # Requests wait for the library here, not on the event loop; the
        # grids themselves run on all CPUs (compute_Omega_data_parallel).
        self.executor = concurrent.futures.ThreadPoolExecutor(
            max_workers=4, thread_name_prefix="tbsm-explore")

    def provenance(self, kind: str, request: dict) -> dict:
        """The provenance record of an answer of `kind` ("grid", "along",
        "regimes") to `request`: the view's record and work settings, the
        server's command line, and what was asked (field, range, ...)."""
        from .. import provenance
        view = request["view"]
        asked = {k: request[k] for k in _REQUESTED if k in request}
        return provenance.record(params=view.params, params_source="tbsm explore page",
                                 work=view.work, command=self.argv,
                                 extra={"answer": kind, "n": view.n, **asked})

    def application(self) -> tornado.web.Application:
        routes = [
            (r"/", PageHandler),
            (r"/api/grid", GridHandler),
            (r"/api/along", AlongHandler),
            (r"/api/regimes", RegimesHandler),
            (r"/api/progress", ProgressHandler),
            (r"/api/cancel", CancelHandler),
            (r"/api/params\.toml", ParamsDownload),
            (r"/api/(omega\.npz|omega_grid\.csv)", GridDownload),
            (r".*", NotFound),
        ]
        return tornado.web.Application([(r, h, {"explorer": self}) for r, h in routes],
                                       log_function=_log)

    def url(self, port: int) -> str:
        return f"http://{HOST}:{port}/?token={self.token}"

    @property
    def cookie(self) -> str:
        """The name of the access cookie: cookies do not tell ports apart, so
        two servers on one machine need names of their own."""
        return f"tbsm-explore-{self.port}"

    def origins(self) -> set[str]:
        """The origins of this server's own page."""
        return {f"http://{host}:{self.port}" for host in ALLOWED_HOSTS}

    def close(self) -> None:
        """Cancels every running request and waits for the library to return."""
        self.jobs.cancel_all()
        self.executor.shutdown(wait=True)


def escape(text: Any) -> str:
    """`text` as printable ASCII: every control byte (ESC, BEL, CR ...) and
    every non-ASCII character as a backslash escape, so that nothing a
    client sends can act on the terminal the server prints to."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", "backslashreplace")
    return str(text).encode("ascii", "backslashreplace").decode("ascii").translate(_CONTROLS)


_CONTROLS = {c: f"\\x{c:02x}" for c in (*range(0x20), 0x7f)}


def say(text: str) -> None:
    """One log line of the server, escaped."""
    print(f"tbsm explore: {escape(text)}", file=sys.stderr, flush=True)


def _log(handler: tornado.web.RequestHandler) -> None:
    """Says why a request was refused (a stale link, most likely); the path
    is printed without the query, which may hold a token."""
    if handler.get_status() == 403:
        say(f"refused {handler.request.method} {handler.request.path}: "
            f"{getattr(handler, 'refusal', 'no valid token')}")


class _OneLine(logging.Filter):
    """Tornado's own log records (a malformed request, a connection reset)
    as one escaped line: the message without its traceback, the URI
    without its query."""

    def filter(self, record: logging.LogRecord) -> bool:
        try:
            message = record.getMessage()
        except Exception:  # noqa: BLE001 -- a record whose arguments do not format
            message = str(record.msg)
        if record.exc_info and record.exc_info[1] is not None:
            message += f" ({type(record.exc_info[1]).__name__})"
        message = re.sub(r"(/[^\s?]*)\?\S*", r"\1", message)  # no query: it may hold a token
        record.msg, record.args = escape(message.splitlines()[0] if message else ""), ()
        record.exc_info = record.exc_text = record.stack_info = None
        return True


def quiet_tornado_logs() -> None:
    """Puts `_OneLine` on every logger tornado writes to."""
    for name in ("tornado.access", "tornado.application", "tornado.general"):
        log = logging.getLogger(name)
        if not any(isinstance(f, _OneLine) for f in log.filters):
            log.addFilter(_OneLine())


def listen(port: int) -> list:
    """The server's socket on 127.0.0.1 (port 0: a free one); OSError when taken."""
    return tornado.netutil.bind_sockets(port, HOST, family=socket.AF_INET)


async def serve(explorer: Explorer, sockets: list, stop: asyncio.Event) -> None:
    """Serves until `stop` is set, then closes the connections and the explorer."""
    quiet_tornado_logs()
    explorer.port = sockets[0].getsockname()[1]
    server = tornado.httpserver.HTTPServer(explorer.application(), max_body_size=BODY_LIMIT)
    server.add_sockets(sockets)
    try:
        await stop.wait()
    finally:
        server.stop()
        explorer.jobs.cancel_all()
        await server.close_all_connections()
        await asyncio.get_running_loop().run_in_executor(None, explorer.close)


# --------------------------------------------------------------------------
# Handlers
# --------------------------------------------------------------------------
class _Base(tornado.web.RequestHandler):
    def initialize(self, explorer: Explorer) -> None:
        self.explorer = explorer

    def set_default_headers(self) -> None:
        self.set_header("Cache-Control", "no-store")
        self.set_header("Referrer-Policy", "no-referrer")
        self.set_header("X-Content-Type-Options", "nosniff")

    # Whether the route computes or writes (a POST): those also refuse
    # requests from pages of other origins.
    computes = False

    def prepare(self) -> None:
        host = self.request.host_name
        if host not in ALLOWED_HOSTS:
            self.refuse_access(f"the Host header names {host!r}, not this server")
        if self.computes or self.request.method != "GET":
            origin = self.request.headers.get("Origin")
            if origin is not None and origin not in self.explorer.origins():
                self.refuse_access(f"a request from the page of another origin ({origin!r})")
        if not self._token_valid():
            self.refuse_access("no valid token")

    def _token_valid(self) -> bool:
        """Whether the request carries the token: the access cookie, the
        header, or the URL's ?token= (read as bytes: a query that is not
        UTF-8 is no token, not a decoding error)."""
        want = self.explorer.token.encode()
        given = [self.request.headers.get(TOKEN_HEADER, "").encode("utf-8", "replace"),
                 *self.request.query_arguments.get("token", [])[:1]]
        cookie = self.request.cookies.get(self.explorer.cookie)
        if cookie is not None:
            given.append(cookie.value.encode("utf-8", "replace"))
        return any(g and hmac.compare_digest(g, want) for g in given)

    def refuse_access(self, why: str) -> None:
        self.refusal = why
        raise tornado.web.HTTPError(403)

    def log_exception(self, typ, value, tb) -> None:
        """One escaped line, without the traceback or the query."""
        if isinstance(value, tornado.web.HTTPError):
            return  # the answer says it; 403s are logged by `_log`
        say(f"could not answer {self.request.method} {self.request.path}: "
            f"{typ.__name__}: {value}")

    def write_error(self, status_code: int, **kwargs) -> None:
        if status_code == 403:
            self.set_header("Content-Type", "text/html; charset=utf-8")
            self.finish(_FORBIDDEN)
            return
        message = self._reason
        if status_code == 500:
            message = "the server could not answer this request (its log says why)"
        self.reply({"outcome": "error", "message": message}, status=None)

    def reply(self, result: dict, status: int | None = 200) -> None:
        if status is not None:
            self.set_status(status)
        text = dumps(result)
        self.set_header("Content-Type", "application/json")
        self._timing(result.get("compute_seconds"))
        try:
            self.finish(text)
        except tornado.iostream.StreamClosedError:
            pass  # the page went away; nothing to tell it

    def _timing(self, compute_seconds: float | None) -> None:
        """Server-Timing: the library's grid and the whole request (from its
        headers read to its answer encoded), in ms."""
        parts = [f"server;dur={1e3 * self.request.request_time():.3f}"]
        if compute_seconds is not None:
            parts.insert(0, f"library;dur={1e3 * compute_seconds:.3f}")
        self.set_header("Server-Timing", ", ".join(parts))

    def body(self, along: bool = False, regimes: bool = False) -> dict[str, Any]:
        return parse_view(parse_body(self.request.body), along, regimes)

    def refuse(self, err: RequestError) -> None:
        self.reply({"outcome": "invalid", "control": err.control, "message": str(err)},
                   status=400)

    def attachment(self, name: str, kind: str) -> None:
        """Headers of a download named `name`."""
        self.set_header("Content-Type", kind)
        self.set_header("Content-Disposition", f'attachment; filename="{name}"')

    async def run(self, fn: Callable, *args):
        return await asyncio.get_running_loop().run_in_executor(self.explorer.executor, fn,
                                                                *args)


_FORBIDDEN = """<!doctype html><meta charset="utf-8"><title>403 Forbidden</title>
<link rel="icon" href="data:,">
<h1>403 Forbidden</h1>
<p>This address needs the token that <code>tbsm explore</code> printed when it started.
Open the URL it printed. To reopen a copied view, append the copied link's part from
<code>#</code> on to that URL: it holds all the settings.</p>
"""


class PageHandler(_Base):
    def get(self) -> None:
        # The URL's token becomes the access cookie; the page then takes the
        # token out of the address bar (history.replaceState).
        ex = self.explorer
        if self.request.query_arguments.get("token"):
            self.set_cookie(ex.cookie, ex.token, httponly=True, samesite="Strict", path="/")
        self.set_header("Content-Type", "text/html; charset=utf-8")
        self.finish(ex.page)


class NotFound(_Base):
    def prepare(self) -> None:
        super().prepare()
        raise tornado.web.HTTPError(404)


class _Computing(_Base):
    """A request that computes: its job is cancelled when the page goes away,
    when the same page sends a newer request of the kind, or when the server
    stops."""
    kind = ""
    computes = True
    job: compute.Job | None = None

    def on_connection_close(self) -> None:
        if self.job is not None:
            self.job.cancel()

    async def run_job(self, session: str | None, seq: int, fn: Callable, *args):
        """fn(*args, job) on a computing thread; compute.Superseded when cancelled."""
        ex = self.explorer
        self.job = ex.jobs.start(session, self.kind, seq)
        try:
            return await self.run(fn, *args, self.job)
        finally:
            ex.jobs.finish(session, self.kind, self.job)

    async def answer(self, request: dict, fn: Callable) -> None:
        """Answers with fn(job)'s view, or says it was superseded and how far it got.

        A failure carries the library's debug lines printed while it ran
        (``debug``, from `tbsm._stderr`; a request running at the same time
        may have added its own), which the server's stderr then does not
        show."""
        output = _stderr.current()
        mark = output.mark() if output is not None else None
        try:
            result = await self.run_job(request["session"], request["seq"], fn)
        except compute.Superseded:
            result = {"outcome": "superseded", "cells_done": self.job.cells_done,
                      "cells_total": self.job.cells_total}
        if mark is not None and (result.get("outcome") == "failed" or result.get("failures")):
            result = dict(result, debug=await self.run(output.since, mark))
        if result.get("outcome") != "superseded":
            # What the page's downloads of this answer record (its CSV,
            # JSON and figures).
            result = dict(result, provenance=await self.run(
                self.explorer.provenance, self.kind, request))
        self.reply(dict(result, seq=request["seq"], changed=request["changed"]))


class GridHandler(_Computing):
    kind = "grid"

    async def post(self) -> None:
        try:
            r = self.body()
        except RequestError as e:
            return self.refuse(e)
        ex = self.explorer

        def view(job):
            answer = ex.grid_view(r["view"], job, ex.cache)
            if answer.get("outcome") == "failed":  # the summary names the control changed
                answer["summary"] = compute.summary(answer.get("chain", []), r["view"].params,
                                                    r["changed"])
            return answer
        await self.answer(r, view)


class AlongHandler(_Computing):
    kind = "along"

    async def post(self) -> None:
        try:
            r = self.body(along=True)
        except RequestError as e:
            return self.refuse(e)
        view = r["view"]
        along = self.explorer.equilibria_along
        await self.answer(r, lambda job: dict(
            along(view.params, r["field"], r["start"], r["stop"], r["num"], view, job,
                  budget=r["budget"], changed=r["changed"]),
            outcome="ok"))


class RegimesHandler(_Computing):
    kind = "regimes"

    async def post(self) -> None:
        try:
            r = self.body(regimes=True)
        except RequestError as e:
            return self.refuse(e)
        view = r["view"]
        diagram = self.explorer.regimes_view
        await self.answer(r, lambda job: diagram(
            view.params, r["field_x"], r["range_x"], r["field_y"], r["range_y"], view, job,
            budget=r["budget"]))


class _PanelHandler(_Base):
    """A request about the page's running panel (its session and kind in the body)."""
    computes = True

    def post(self) -> None:
        try:
            session, kind = parse_session(parse_body(self.request.body))
        except RequestError as e:
            return self.refuse(e)
        self.reply(self.about(self.explorer.jobs.newest(session, kind)))


class ProgressHandler(_PanelHandler):
    """How far the page's running panel has got: ``{"running": false}`` or
    its progress (`compute.Job.report`)."""

    def about(self, job: compute.Job | None) -> dict:
        return {"running": False} if job is None else dict(job.report(), running=True)


class CancelHandler(_PanelHandler):
    """Stops the page's running panel: its request answers with what it
    computed, saying where it stopped."""

    def about(self, job: compute.Job | None) -> dict:
        if job is not None:
            job.stop("cancelled")
        return {"stopped": job is not None}


class ParamsDownload(_Base):
    computes = True

    def post(self) -> None:
        try:
            view = self.body()["view"]
        except RequestError as e:
            return self.refuse(e)
        self.attachment("params.toml", "application/toml")
        from .. import provenance
        record = self.explorer.provenance("params", {"view": view})
        self.finish("\n".join(provenance.comment_lines(record, "#")) + "\n"
                    + view.params.to_toml())


class GridDownload(_Computing):
    kind = "download"

    async def post(self, name: str) -> None:
        try:
            view = self.body()["view"]
        except RequestError as e:
            return self.refuse(e)
        try:
            data = await self.run_job(None, 0, self._write, view, name)
        except TbsmError as err:
            return self.reply(compute.failure(err, view.params), status=422)
        except compute.Superseded:
            return self.reply({"outcome": "superseded", "message": "the server is stopping"},
                              status=503)
        self.attachment(name, "text/csv" if name.endswith(".csv") else
                        "application/octet-stream")
        self.finish(data)

    def _comment(self, path: str, view: compute.RequestSettings) -> None:
        """The provenance as comment lines above a CSV file's header."""
        from .. import provenance
        record = self.explorer.provenance("grid", {"view": view})
        with open(path, encoding="utf-8") as f:
            text = f.read()
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(provenance.comment_lines(record, "#")) + "\n" + text)

    def _write(self, view: compute.RequestSettings, name: str, job: compute.Job) -> bytes:
        """The file as `tbsm grid` writes it, through a folder of the server's own."""
        data, _ = compute.grid(view, job, self.explorer.cache)
        with tempfile.TemporaryDirectory(prefix="tbsm-explore-") as folder:
            path = os.path.join(folder, name)
            if name.endswith(".csv"):
                write_grid_csv(path, data)
                self._comment(path, view)
            else:
                certified, failure = certified_equilibria(view.params)
                meta = grid_metadata(data, view.params, command=self.explorer.argv,
                                     params_source="tbsm explore page", certified=certified,
                                     certified_failure=failure)
                write_npz(path, data, view.params, meta, certified)
            with open(path, "rb") as f:
                return f.read()
