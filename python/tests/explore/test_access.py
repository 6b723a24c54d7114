"""Who may use the explorer's server, and what it prints about them: the
Host allow-list, the Origin check, the token exchanged for a cookie, log
lines escaped, no traceback for a client's input; and a panel's budget,
progress, stop and one-line summaries."""
from __future__ import annotations

import http.client
import json
import socket
import threading
import time
import types

import numpy as np
import pytest

import tbsm
from tbsm.explore import compute, controls, server

from conftest import Served, request


def _send(served, method, path, headers=None, body=None):
    """(status, headers, body) of a request with exactly these headers
    (http.client: the Host header as given)."""
    c = http.client.HTTPConnection("127.0.0.1", served.port, timeout=60)
    try:
        c.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        headers = dict(headers or {})
        headers.setdefault("Host", f"127.0.0.1:{served.port}")
        data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
        if data is not None:
            headers["Content-Length"] = str(len(data))
        for k, v in headers.items():
            c.putheader(k, v)
        c.endheaders(data)
        r = c.getresponse()
        return r.status, r.headers, r.read()
    finally:
        c.close()


def test_the_host_header_and_the_origin_are_checked_before_the_token(served):
    token = served.explorer.token
    here = f"http://127.0.0.1:{served.port}"
    body = request(n=3)
    auth = {server.TOKEN_HEADER: token}
    cases = [  # (method, path, headers, status)
        ("GET", "/", {**auth, "Host": "evil.example"}, 403),
        ("GET", "/", {**auth, "Host": f"evil.example:{served.port}"}, 403),
        ("GET", f"/?token={token}", {"Host": "127.0.0.1.evil.example"}, 403),
        ("GET", "/", {**auth, "Host": f"localhost:{served.port}"}, 200),
        ("GET", "/", {**auth, "Host": "127.0.0.1"}, 200),
        ("POST", "/api/grid", {**auth, "Host": "evil.example"}, 403),
        ("POST", "/api/grid", {**auth, "Origin": "http://evil.example"}, 403),
        ("POST", "/api/grid", {**auth, "Origin": "null"}, 403),
        ("POST", "/api/grid", {**auth, "Origin": f"http://127.0.0.1:{served.port + 1}"}, 403),
        # a cross-origin form or no-cors fetch: text/plain, the token in the URL
        ("POST", f"/api/grid?token={token}",
         {"Origin": "http://evil.example", "Content-Type": "text/plain"}, 403),
        ("POST", "/api/along", {**auth, "Origin": "http://evil.example"}, 403),
        ("POST", "/api/regimes", {**auth, "Origin": "http://evil.example"}, 403),
        ("POST", "/api/regimes", {**auth, "Host": "evil.example"}, 403),
        ("POST", "/api/progress", {**auth, "Origin": "http://evil.example"}, 403),
        ("POST", "/api/omega.npz", {**auth, "Origin": "http://evil.example"}, 403),
        ("POST", "/api/grid", {**auth, "Origin": here}, 200),
        ("POST", "/api/grid", {**auth, "Origin": f"http://localhost:{served.port}"}, 200),
        ("POST", "/api/grid", auth, 200),  # a script: no Origin
    ]
    for method, path, headers, status in cases:
        got, _, content = _send(served, method, path, headers, body if method == "POST" else None)
        assert got == status, (method, path, headers, content[:200])


def test_the_url_token_becomes_an_http_only_strict_cookie(served):
    token = served.explorer.token
    status, headers, _ = _send(served, "GET", f"/?token={token}")
    assert status == 200
    cookie = headers["Set-Cookie"]
    name, value = cookie.split(";", 1)[0].split("=", 1)
    attributes = {a.strip().lower() for a in cookie.split(";")[1:]}
    assert (name, value) == (f"tbsm-explore-{served.port}", token)
    assert {"httponly", "samesite=strict", "path=/"} <= attributes
    jar = {"Cookie": f"{name}={value}"}
    cases = [  # (method, path, headers, status): the cookie alone lets the page in
        ("GET", "/", jar, 200),
        ("POST", "/api/grid", jar, 200),
        ("GET", "/", {"Cookie": f"{name}={'0' * len(token)}"}, 403),
        ("GET", "/", {"Cookie": f"tbsm-explore-{served.port + 1}={token}"}, 403),
        ("GET", "/", {}, 403),
    ]
    for method, path, headers, want in cases:
        got, answer_headers, _ = _send(served, method, path, headers,
                                       request(n=3) if method == "POST" else None)
        assert got == want, (method, path, headers)
        assert "Set-Cookie" not in answer_headers  # only a URL token sets it


def _raw(port, lines: bytes) -> bytes:
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(lines)
        s.shutdown(socket.SHUT_WR)
        got = b""
        while chunk := s.recv(65536):
            got += chunk
        return got


def test_hostile_requests_get_plain_answers_and_escaped_log_lines(command):
    c = command()
    port = int(c.base.rsplit(":", 1)[1])
    host = f"Host: 127.0.0.1:{port}\r\n".encode()
    huge = json.dumps(request(n=3, field="price_slope", start=-1e308, stop=1e308, num=3)).encode()
    cases = [  # (raw request, status line start, words of the answer)
        (b"GET /?token=\xff\xfe\x1b]0;pwned\x07\x1b[2J HTTP/1.1\r\n" + host + b"\r\n",
         b"HTTP/1.1 403", b"403 Forbidden"),
        (b"GET /\x1b[31m\x07?x=1 HTTP/1.1\r\n" + host + b"\r\n", b"HTTP/1.1 4", b""),
        (b"POST /api/along?token=" + c.token.encode() + b" HTTP/1.1\r\n" + host +
         b"Content-Length: " + str(len(huge)).encode() + b"\r\n\r\n" + huge,
         b"HTTP/1.1 400", b"stop - start overflows"),
        (b"GET / HTTP/1.1\r\nHost: \x1b[1mevil\x07\r\n\r\n", b"HTTP/1.1 4", b""),
    ]
    for raw, status, words in cases:
        got = _raw(port, raw)
        assert got.startswith(status), (raw, got[:300])
        assert words in got and b"Traceback" not in got, (raw, got[:300])
    assert c.interrupt() == 0
    errors = c.errors()
    assert "Traceback" not in errors
    assert not set(errors) & ({chr(k) for k in range(0x20)} - {"\n"} | {"\x7f"}), repr(errors)
    assert c.token not in errors  # nor twice, as the query of a logged URI
    assert "refused GET /: no valid token" in errors
    assert "\\x1b[31m" in errors  # the hostile path, escaped


def test_an_error_inside_the_server_is_one_line_and_no_traceback(capfd):
    def broken(*args, **kwargs):
        raise RuntimeError("a fault \x1b[31m inside")

    s = Served(server.Explorer(tbsm.Params.baseline(), equilibria_along=broken))
    try:
        status, _, answer = s.post("/api/along", request(field="rho", start=0.0, stop=0.5,
                                                         num=3))
    finally:
        s.close()
    assert status == 500 and answer == {
        "outcome": "error", "message": "the server could not answer this request (its log says why)"}
    err = capfd.readouterr().err
    assert "Traceback" not in err and "\x1b" not in err
    assert "tbsm explore: could not answer POST /api/along: RuntimeError: a fault \\x1b[31m inside" \
        in err.splitlines()


# --------------------------------------------------------------------------
# Panels: budget, progress, stop
# --------------------------------------------------------------------------
def _stopping_after(monkeypatch, job, after: int, how: str):
    """Makes the certified search stop `job` after its `after`-th set."""
    search, count = tbsm.certified.search.equilibria, [0]

    def counted(params, work=None):
        count[0] += 1
        if count[0] == after:
            if how == "budget":
                job.deadline = time.monotonic()  # the budget runs out here
            else:
                job.stop(how)
        return search(params, work)
    monkeypatch.setattr(tbsm.certified.search, "equilibria", counted)
    return count


def _sets(params, field, values):
    """Every (value, pa, pb) of the certified sets at `values`."""
    return {(v, e.pa, e.pb) for v in values
            for e in tbsm.equilibria(params.replace(**{field: v}))}


@pytest.mark.parametrize("after, how, words, reached", [
    (4, "budget", "stopped at price_slope = 2.2 after 20 s, its time budget: 4 of 5 values", 4),
    (2, "cancelled", "stopped at price_slope = 2 when asked: 2 of 5 values", 2),
    (5, "cancelled", "stopped when asked, while locating where the equilibria change", 5),
    (5, "budget", "stopped after 20 s, its time budget, while locating", 5),
])
def test_a_stopped_panel_answers_with_what_it_computed(monkeypatch, after, how, words, reached):
    base = tbsm.Params.baseline()
    # Sets 1 to 5 are the samples; a stop asked at the fifth comes as the
    # branches through them are to be followed (the changes at 1.938, a
    # jump, and near 2.15, an equilibrium appearing, not located).
    values = np.linspace(1.8, 2.2, 5).tolist()
    view = compute.RequestSettings(base, 5, "closed-form", "fast", 1e-12)
    job = compute.Job(1)
    count = _stopping_after(monkeypatch, job, after, how)
    answer = compute.equilibria_along(base, "price_slope", 1.8, 2.2, 5, view, job, budget=20)
    monkeypatch.undo()
    # The sets shown are the ones the search computed, none computed again
    # (which the budget's grace cut short, leaving fewer than it said).
    assert count[0] == after
    stopped = answer["stopped"]
    assert stopped["reason"] == how and words in stopped["message"], stopped
    # What it shows are the certified sets at the values it reached, linked.
    assert {(p["value"], p["pa"], p["pb"]) for p in answer["points"]} == \
        _sets(base, "price_slope", values[:reached])
    assert answer["boundaries"] == [] and stopped["computed"] == reached


def test_the_rho_panel_at_price_slope_2_1_ends_within_its_budget_with_its_values():
    """The panel that ran for minutes: it ends by its budget (or completes),
    with the certified sets at all its values."""
    params = tbsm.Params.baseline().replace(price_slope=2.1)
    view = compute.RequestSettings(params, 5, "closed-form", "fast", 1e-12)
    job = compute.Job(1)
    lo, hi = controls.along_range("rho", params.rho)
    answer = compute.equilibria_along(params, "rho", lo, hi, 21, view, job, budget=2)
    assert (lo, hi) == (-0.9, 0.9)
    assert answer["failures"] == [] and answer["summary"] is None
    if answer["stopped"] is not None:
        assert answer["stopped"]["reason"] == "budget" and answer["stopped"]["computed"] == 21
    reached = {(p["value"], p["pa"], p["pb"]) for p in answer["points"]}
    assert reached >= _sets(params, "rho", answer["values"])


def test_progress_and_stop_of_a_running_panel(served):
    body = request(field="rho", start=-0.9, stop=0.9, num=21, budget=600,
                   params=tbsm.Params.baseline().replace(price_slope=2.1),
                   session="cccccccccccccccc")
    answers = {}
    t = threading.Thread(target=lambda: answers.update(a=served.post("/api/along", body)))
    t.start()
    reports = []
    end = time.monotonic() + 120
    while not (reports and reports[-1].get("phase") == "changes" and reports[-1]["sets"] > 30):
        assert time.monotonic() < end and t.is_alive(), (reports[-3:], answers)
        status, _, report = served.post("/api/progress", {"session": "cccccccccccccccc"})
        assert status == 200
        if report["running"]:
            reports.append(report)
        time.sleep(0.05)
    assert reports[-1]["done"] == reports[-1]["total"] == 21 and reports[-1]["budget"] == 600
    status, _, said = served.post("/api/cancel", {"session": "cccccccccccccccc"})
    assert (status, said) == (200, {"stopped": True})
    t.join(60)
    status, _, answer = answers["a"]
    assert status == 200 and answer["outcome"] == "ok"
    assert answer["stopped"]["reason"] == "cancelled" and answer["stopped"]["computed"] == 21
    assert {(p["value"], p["pa"], p["pb"]) for p in answer["points"]} == _sets(
        tbsm.Params.baseline().replace(price_slope=2.1), "rho", answer["values"])
    # Nothing runs now; bad progress requests are refused.
    assert served.post("/api/progress", {"session": "cccccccccccccccc"})[2] == {"running": False}
    for bad in ({"session": "../x"}, {"session": "cccccccccccccccc", "kind": "grid"},
                {"session": "cccccccccccccccc", "extra": 1}):
        status, _, answer = served.post("/api/progress", bad)
        assert status == 400 and answer["outcome"] == "invalid", bad


def test_panel_requests_are_checked(served):
    along = request(field="price_slope", start=0.0, stop=1.0, num=3)
    cases = [  # (change, control, words)
        ({"start": -1e308, "stop": 1e308}, "stop", "overflows"),
        ({"budget": 0.5}, "budget", "from 1 to 600"),
        ({"budget": 1e9}, "budget", "from 1 to 600"),
        ({"budget": "20"}, "budget", "must be a number"),
    ]
    for change, control, words in cases:
        status, _, answer = served.post("/api/along", dict(along, **change))
        assert status == 400 and answer["control"] == control and words in answer["message"]


# --------------------------------------------------------------------------
# Ranges and one-line summaries
# --------------------------------------------------------------------------
def test_the_panel_range_of_an_open_interval_stays_inside_it():
    cases = [("rho", (-0.9, 0.9)), ("rho2", (-0.9, 0.9)), ("q_1", (0.05, 0.95)),
             ("q_2", (0.05, 0.95)), ("price_slope", (0.0, 6.0))]
    base = tbsm.Params.baseline()
    for name, want in cases:
        assert controls.along_range(name, getattr(base, name)) == want, name
        for end in want:  # both ends are records the library evaluates
            tbsm.equilibria(base.replace(**{name: end}))
    spec = controls.page_controls(base)
    assert (spec["along"]["start"], spec["along"]["stop"]) == (0.0, 6.0)
    assert (spec["fields"]["rho"]["along_lo"], spec["fields"]["rho"]["along_hi"]) == (-0.9, 0.9)


CHAIN = ["gsl error @ brent.c(57): function value is not finite [9]",
         "gsl error @ tbsm(50): Could not evaluate objective funcs [5]"]


def test_a_failure_summary_names_the_field_that_caused_it():
    base = tbsm.Params.baseline()
    cases = [  # (record, control changed, the summary's start)
        (base.replace(rho=0.99999999), None,
         "rho = 0.99999999 is within 1e-08 of 1, an end its range -1 < rho < 1 excludes: "),
        (base.replace(rho=0.99999999), "price_slope", "rho = 0.99999999 is within"),
        (base.replace(rho=-0.9999999), None, "rho = -0.9999999 is within 1e-07 of -1"),
        (base.replace(rho=1.0), "price_slope", "rho = 1.0 is outside -1 < rho < 1: "),
        (base.replace(q_2=1.5), None, "q_2 = 1.5 is outside 0 < q_2 < 1"),
        (base.replace(price_slope=50.0), "price_slope", "price_slope = 50.0: "),
        (base.replace(rho=0.999), None, "The library could not evaluate these settings: "),
    ]
    for params, changed, start in cases:
        line = compute.summary(CHAIN, params, changed)
        assert line.startswith(start), (line, start)
        assert line.endswith("(Could not evaluate objective funcs).") or \
            line.endswith(": Could not evaluate objective funcs."), line
        assert "\n" not in line


def test_the_summary_of_a_failure_is_on_the_answer_and_blames_the_cause(served):
    near = tbsm.Params.baseline().replace(rho=0.99999999)
    status, _, answer = served.post("/api/grid", request(near, n=5, changed="price_slope"))
    assert status == 200 and answer["outcome"] == "failed"
    assert answer["summary"].startswith("rho = 0.99999999 is within 1e-08 of 1")
    # Every value of the panel's field fails: the cause is rho, not the field moved.
    status, _, answer = served.post("/api/along", request(
        near, field="price_slope", start=1.0, stop=3.0, num=3, changed="price_slope"))
    assert answer["outcome"] == "ok" and len(answer["failures"]) == 3
    assert answer["summary"].startswith("rho = 0.99999999 is within 1e-08 of 1")
    assert "any value of price_slope from 1 to 3" in answer["summary"]
    # Some values of the panel's own field fail: those are named.
    status, _, answer = served.post("/api/along", request(field="rho", start=0.0, stop=1.0,
                                                          num=5))
    assert answer["summary"].startswith("rho = 1: the library could not evaluate these values")


def test_the_library_debug_lines_go_with_the_failure_not_to_the_server_log(command):
    c = command()
    at = types.SimpleNamespace(port=int(c.base.rsplit(":", 1)[1]))
    near = tbsm.Params.baseline().replace(rho=0.99999999)
    auth = {server.TOKEN_HEADER: c.token}
    status, _, content = _send(at, "POST", "/api/grid", auth, request(near, n=5, changed="rho"))
    answer = json.loads(content)
    assert status == 200 and answer["outcome"] == "failed"
    assert answer["summary"].startswith("rho = 0.99999999")
    assert answer["debug"] and all(line.startswith("# error debug: x0 = ")
                                   for line in answer["debug"])
    _, _, content = _send(at, "POST", "/api/grid", auth, request(n=3))
    assert "debug" not in json.loads(content)
    assert c.interrupt() == 0
    assert "# error debug" not in c.errors() and "tbsm explore: stopped" in c.errors()
