"""The explorer's server without a browser: tokens, request checks, limits,
answers against the library, downloads against `tbsm grid` and `tbsm
params`, sessions, and the command's start and stop."""
from __future__ import annotations

import base64
import dataclasses
import io
import json
import math
import os
import re
import signal
import socket
import threading
import urllib.error
import urllib.request

import numpy as np
import pytest

import tbsm
from tbsm import cli, grid_game, provenance
from tbsm.explore import compute, controls, has_display, server

from conftest import certified_rows, request


def _get(url: str, headers=None):
    try:
        with urllib.request.urlopen(urllib.request.Request(url, headers=headers or {}),
                                    timeout=30) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def _floats(b64: str) -> np.ndarray:
    return np.frombuffer(base64.b64decode(b64), dtype="<f8")


# --------------------------------------------------------------------------
# The token
# --------------------------------------------------------------------------
def test_every_route_needs_the_token(served):
    token = served.explorer.token
    wrong = "0" * len(token)
    cases = [  # (path and query, headers, status)
        ("/", {}, 403),
        (f"/?token={wrong}", {}, 403),
        (f"/?token={token[:-1]}", {}, 403),
        ("/favicon.ico", {}, 403),
        ("/../../etc/passwd", {}, 403),
        (f"/?token={token}", {}, 200),
        ("/", {server.TOKEN_HEADER: token}, 200),
        (f"/static/explore.js?token={token}", {}, 404),
        (f"/api/grid?token={token}", {}, 405),
    ]
    for path, headers, status in cases:
        got, text = _get(served.base + path, headers)
        assert got == status, (path, headers, text[:200])
    _, forbidden = _get(served.base + "/")
    assert "the token that <code>tbsm explore</code> printed" in forbidden
    for token_given in ("", wrong):
        status, _, _ = served.post("/api/grid", request(), token=token_given)
        assert status == 403


def test_the_page_carries_its_assets_and_controls(served):
    status, page = _get(served.url)
    assert status == 200
    assert "@@" not in page and "tbsmExplore" in page and tbsm.__version__ in page
    # Nothing is loaded from elsewhere: no element of the page's markup (its
    # scripts and style aside, which the page inlines) has a src= or an href=
    # but the empty icon.
    markup = re.sub(r"<(script|style)\b[^>]*>.*?</\1>", "", page, flags=re.S)
    assert " src=" not in markup and markup.count("href=") == 1 and 'href="data:,"' in markup
    assert not re.search(r"\b(fetch|import)\(\s*['\"`]https?:", page)
    data = page.split('id="controls-data">', 1)[1].split("</script>", 1)[0]
    spec = json.loads(data)
    assert [f for g in spec["groups"] for f in g["fields"]] != []
    assert spec["fields"]["rho"]["doc"] == dict(tbsm.FIELDS)["rho"]
    assert spec["settings"] == {"n": 51, "engine": "closed-form", "search": "fast", "tol": 1e-12}


# --------------------------------------------------------------------------
# Requests: checks and limits
# --------------------------------------------------------------------------
def test_requests_are_checked_and_the_control_named(served):
    base = request()
    text = json.dumps(base)
    nan_body = text.replace('"x": 0.3', '"x": NaN').encode()
    huge_body = text.replace('"rho": 0.4', '"rho": 1e400').encode()
    cases = [  # (body, control marked, words of the message)
        (dict(base, n=controls.MAX_N + 1), "n", "from 2 to 201"),
        (dict(base, n=1), "n", "from 2"),
        (dict(base, n=5.0), "n", "integer"),
        (dict(base, n=True), "n", "integer"),
        (dict(base, engine="exec"), "engine", "one of"),
        (dict(base, search=None), "search", "one of"),
        (dict(base, tol=0), "tol", "positive"),
        (dict(base, tol="1e-5"), "tol", "number"),
        (dict(base, params=dict(base["params"], rho="0.4")), "rho", "must be a number"),
        (huge_body, "rho", "need finite numbers"),
        (dict(base, params={k: v for k, v in base["params"].items() if k != "x"}), "x", "missing"),
        (dict(base, params="/etc/passwd"), None, "table of the 22 fields"),
        (dict(base, path="/etc/passwd"), None, "unknown key 'path'"),
        (dict(base, session="../x"), None, "hexadecimal"),
        (dict(base, changed="__import__('os')"), None, "name a control"),
        (nan_body, None, "not a JSON number"),
        (b"[1, 2]", None, "JSON object"),
        (b"\xff", None, "not JSON"),
        (b"[" * 20000 + b"]" * 20000, None, "not JSON"),
        (text.replace('"rho": 0.4', '"rho": 0.4, "rho": 0.5').encode(), "rho", "appears twice"),
        (text.replace('"n": 11', '"n": 11, "n": 201').encode(), None, "'n' appears twice"),
    ]
    for body, control, words in cases:
        status, _, answer = served.post("/api/grid", body)
        assert status == 400, (body, answer)
        assert answer["outcome"] == "invalid" and answer["control"] == control, answer
        assert words in answer["message"], answer
    along = request(n=101, field="price_slope", start=0.0, stop=6.0,
                    num=controls.MAX_ALONG_NUM + 1)
    status, _, answer = served.post("/api/along", along)
    assert (status, answer["control"]) == (400, "num")
    status, _, answer = served.post("/api/along", dict(along, num=21, field="eval"))
    assert (status, answer["control"]) == (400, "field")
    status, _, answer = served.post("/api/along", dict(along, num=21, stop=0.0))
    assert (status, answer["control"]) == (400, "stop")


def _diagram(**change) -> dict:
    """A small regime diagram's request: price_slope x rho about the baseline."""
    return request(**{"field_x": "price_slope", "start_x": 1.9, "stop_x": 2.3, "field_y": "rho",
                      "start_y": 0.3, "stop_y": 0.5, "budget": 60, **change})


def test_diagram_requests_are_checked_and_the_control_named(served):
    cases = [  # (change, control marked, words of the message)
        ({"field_x": "eval"}, "field_x", "name a field"),
        ({"field_y": None}, "field_y", "name a field"),
        ({"field_y": "price_slope"}, "field_y", "differ"),
        ({"start_x": "1.9"}, "start_x", "number"),
        ({"stop_y": True}, "stop_y", "number"),
        ({"stop_x": 1.9}, "stop_x", "greater than start_x"),
        ({"start_y": -1e308, "stop_y": 1e308}, "stop_y", "overflows"),
        ({"stop_y": 1.5}, "stop_y", "-1 < rho < 1"),
        ({"start_y": -1.0}, "start_y", "-1 < rho < 1"),
        ({"budget": 0.5}, "budget", "from 1 to 600"),
        ({"budget": 1e9}, "budget", "from 1 to 600"),
        ({"num": 5}, None, "unknown key 'num'"),
    ]
    for change, control, words in cases:
        body = _diagram(**change)
        status, _, answer = served.post("/api/regimes", body)
        assert status == 400, (change, answer)
        assert answer["outcome"] == "invalid" and answer["control"] == control, (change, answer)
        assert words in answer["message"] and "Traceback" not in answer["message"], answer
    missing = _diagram()
    del missing["start_x"]
    status, _, answer = served.post("/api/regimes", missing)
    assert (status, answer["control"]) == (400, "start_x")
    # A panel kind the server does not know is refused by its progress route.
    status, _, answer = served.post("/api/progress", {"session": "cccccccccccccccc",
                                                      "kind": "grid"})
    assert (status, answer["control"]) == (400, "kind")


def test_the_diagram_is_tbsm_regimes_and_stops_on_request(served):
    status, _, answer = served.post("/api/regimes", _diagram())
    assert status == 200 and answer["outcome"] == "ok" and answer["stopped"] is None, answer
    with tbsm.Work(**tbsm.certified.certifying(tbsm.ANALYSIS)) as w:
        direct = tbsm.regimes(tbsm.Params.baseline(), "price_slope", (1.9, 2.3), "rho", (0.3, 0.5),
                              w).to_dict()
    for key in ("curves", "points", "field_x", "range_x", "field_y", "range_y", "base"):
        assert answer[key] == direct[key], key
    assert [(r["label"], r["x"], r["y"]) for r in answer["regions"]] == \
        [(r["label"], r["x"], r["y"]) for r in direct["regions"]]
    shading = _floats(answer["region_map"]).reshape(answer["raster"], answer["raster"])
    assert set(np.unique(shading)) <= {-1.0, *map(float, range(len(answer["regions"])))}
    # A diagram stopped by its page (its first search along a line) draws nothing and says so.
    job = compute.Job(1)
    job.stop("cancelled")
    view = compute.RequestSettings(tbsm.Params.baseline(), 3, **{
        k: request()[k] for k in ("engine", "search", "tol")})
    stopped = compute.regimes_view(view.params, "price_slope", (1.9, 2.3), "rho", (0.3, 0.5),
                                   view, job)
    assert stopped["curves"] == [] and stopped["stopped"]["reason"] == "cancelled"
    assert "no diagram is drawn" in stopped["stopped"]["message"]
    job = compute.Job(2)
    job.cancel()
    with pytest.raises(compute.Superseded):
        compute.regimes_view(view.params, "price_slope", (1.9, 2.3), "rho", (0.3, 0.5), view, job)


def test_a_body_over_the_limit_is_refused_before_it_is_read(served):
    with socket.create_connection(("127.0.0.1", served.port), timeout=30) as s:
        s.sendall(f"POST /api/grid HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  f"{server.TOKEN_HEADER}: {served.explorer.token}\r\n"
                  f"Content-Length: {server.BODY_LIMIT + 1}\r\n\r\n".encode())
        assert s.recv(100).startswith(b"HTTP/1.1 400")
    status, _, answer = served.post("/api/grid", request(n=3))
    assert (status, answer["outcome"]) == (200, "ok")  # and the server goes on


# --------------------------------------------------------------------------
# Answers against the library
# --------------------------------------------------------------------------
def test_the_grid_view_is_the_library_grid_bit_for_bit(served):
    params = tbsm.Params.baseline().replace(price_slope=3.0)
    status, headers, answer = served.post("/api/grid", request(params, n=21))
    assert status == 200 and answer["outcome"] == "ok"
    direct = tbsm.compute_Omega_data_parallel(21, params, **tbsm.ANALYSIS)
    for name in ("p", "omega_a", "omega_b"):
        np.testing.assert_array_equal(_floats(answer[name]), getattr(direct, name).ravel())
    assert answer["best_response_a"] == grid_game.best_response_a(direct.omega_a).tolist()
    assert answer["best_response_b"] == grid_game.best_response_b(direct.omega_b).tolist()
    assert answer["equilibria"]["points"] == certified_rows(params)
    timing = dict(part.split(";dur=") for part in headers["Server-Timing"].split(", "))
    assert 0 < float(timing["library"]) <= float(timing["server"])


def test_the_equilibria_are_certified_on_the_views_own_settings(served):
    """The table's equilibria are tbsm.equilibria on a work area with the
    request's settings, bit for bit, with the tolerance of those settings."""
    params = tbsm.Params.baseline().replace(price_slope=2.2)  # two equilibria
    for work in (tbsm.ANALYSIS, tbsm.work.LIBRARY_DEFAULTS):
        status, _, answer = served.post("/api/grid", request(
            params, n=3, engine=work["engine"], search=work["search"], tol=work["epsabs"]))
        assert status == 200 and answer["outcome"] == "ok"
        # Settings too loose to certify (the defaults' tau is 3e-3) give way
        # to the research setting, and the table says so.
        used = tbsm.certified.certifying(work)
        assert (used == work) == (work is tbsm.ANALYSIS)
        rows = certified_rows(params, used)
        assert answer["equilibria"]["points"] == rows and len(rows) == 2
        with tbsm.Work(**used) as w:
            assert answer["equilibria"]["tolerance"] == tbsm.certified.tolerance(w)
        assert ("too loose to certify" in answer["equilibria"]["method"]) == (used != work)


def test_a_failure_carries_the_library_report_chain(served):
    params = tbsm.Params.baseline().replace(rho=1.0)
    with pytest.raises(tbsm.TbsmError) as direct:
        tbsm.compute_Omega_data_parallel(5, params, **tbsm.ANALYSIS)
    status, _, answer = served.post("/api/grid", request(params, n=5, changed="rho"))
    assert status == 200
    assert answer["outcome"] == "failed" and answer["changed"] == "rho"
    assert answer["chain"] == [str(r) for r in direct.value.chain]
    assert answer["chain"][-1].endswith("Failed computing k global upper bound [5]")
    assert answer["outside"] == [{"field": "rho", "range": "-1 < rho < 1", "value": 1.0}]
    # Along a field, values the library cannot evaluate are listed, and the
    # equilibria followed over the values between them.
    with pytest.raises(tbsm.TbsmError) as direct:
        tbsm.equilibria(params)
    along = request(n=5, field="rho", start=0.0, stop=1.0, num=5)
    status, _, answer = served.post("/api/along", along)
    assert answer["outcome"] == "ok" and answer["values"] == [0.0, 0.25, 0.5, 0.75, 1.0]
    assert [f["value"] for f in answer["failures"]] == [1.0]
    assert answer["failures"][0]["chain"] == [str(r) for r in direct.value.chain]
    assert _panel(tbsm.equilibria_along(tbsm.Params.baseline(), "rho", 0.0, 0.75, 4)) == \
        (answer["points"], answer["boundaries"])


def _panel(along):
    """What the panel shows of a tbsm.equilibria_along result: its branches'
    points, numbered, and its boundaries."""
    points = [{"value": v, "pa": pa, "pb": pb, "omega_a": oa, "omega_b": ob, "stable": st,
               "branch": k}
              for k, b in enumerate(along.branches)
              for v, pa, pb, oa, ob, st in zip(b.values.tolist(), b.pa.tolist(), b.pb.tolist(),
                                               b.omega_a.tolist(), b.omega_b.tolist(), b.stable)]
    return points, [{"value": b.value, "lower": b.lower, "upper": b.upper, "change": b.change}
                    for b in along.boundaries]


def test_along_a_field_the_panel_is_the_certified_search(served):
    body = request(n=11, field="price_slope", start=1.8, stop=2.2, num=3)
    status, _, answer = served.post("/api/along", body)
    assert status == 200 and answer["outcome"] == "ok" and answer["failures"] == []
    direct = tbsm.equilibria_along(tbsm.Params.baseline(), "price_slope", 1.8, 2.2, 3)
    assert (answer["points"], answer["boundaries"]) == _panel(direct)
    assert [b["change"] for b in answer["boundaries"]] == ["jumps", "appears"]


def test_a_panel_with_a_failed_value_inside_computes_each_value_once(monkeypatch):
    """A value inside the range fails: it is listed with its chain, computed
    once like every other value, no branch joins the values on its two
    sides, and each value's points are its certified set."""
    base = tbsm.Params.baseline()
    with pytest.raises(tbsm.TbsmError) as real:
        tbsm.equilibria(base.replace(rho=1.0))
    values = np.linspace(1.8, 2.6, 9).tolist()
    hole, searched = values[4], []
    search = tbsm.certified.search.equilibria

    def failing(params, work=None):
        searched.append(params.price_slope)
        if params.price_slope == hole:
            raise real.value
        return search(params, work)

    monkeypatch.setattr(tbsm.certified.search, "equilibria", failing)
    view = compute.RequestSettings(base, 5, "closed-form", "fast", 1e-12)
    answer = compute.equilibria_along(base, "price_slope", 1.8, 2.6, 9, view, compute.Job(1))
    assert answer["values"] == values
    assert answer["failures"] == [{"value": hole, "chain": [str(r) for r in real.value.chain]}]
    assert [searched.count(v) for v in values] == [1] * 9
    sides = {}
    for p in answer["points"]:
        sides.setdefault(p["branch"], set()).add(p["value"] < hole)
        assert p["value"] != hole
    assert all(len(side) == 1 for side in sides.values())
    for v in values:
        if v != hole:
            at = sorted((p["pa"], p["pb"]) for p in answer["points"] if p["value"] == v)
            assert at == sorted((e.pa, e.pb) for e in search(base.replace(price_slope=v)))


def test_a_superseded_panel_stops_between_two_certified_sets(monkeypatch):
    job, searched = compute.Job(1), []
    search = tbsm.certified.search.equilibria

    def counted(params, work=None):
        searched.append(params.price_slope)
        if len(searched) == 3:
            job.cancel()  # as a newer request of the page would
        return search(params, work)

    monkeypatch.setattr(tbsm.certified.search, "equilibria", counted)
    base = tbsm.Params.baseline()
    view = compute.RequestSettings(base, 5, "closed-form", "fast", 1e-12)
    with pytest.raises(compute.Superseded):
        compute.equilibria_along(base, "price_slope", 0.0, 6.0, 21, view, job)
    assert searched == [0.0, 0.3, 0.6]


# --------------------------------------------------------------------------
# Downloads: the package's own writers
# --------------------------------------------------------------------------
def _split_comments(text: str) -> tuple[list[str], str]:
    """The provenance's "#" comment lines above a download (the last holds
    the record), and the file below them."""
    lines = text.splitlines(keepends=True)
    k = next(i for i, line in enumerate(lines) if line.startswith("# provenance: ")) + 1
    assert all(line.startswith("# ") for line in lines[:k])
    return lines[:k], "".join(lines[k:])


def test_downloads_are_the_files_tbsm_params_and_tbsm_grid_write(served, tmp_path, capsys):
    params = tbsm.Params.baseline().replace(price_slope=2.5)
    body = request(params, n=7)
    status, headers, toml = served.post("/api/params.toml", body)
    assert status == 200 and "params.toml" in headers["Content-Disposition"]
    (tmp_path / "p.toml").write_bytes(toml)
    assert tbsm.Params.load(tmp_path / "p.toml") == params
    assert cli.main(["params"]) == 0
    printed = capsys.readouterr().out
    assert tbsm.Params.baseline().to_toml() == printed  # what `tbsm params` prints
    # The record's TOML under comment lines holding the provenance.
    comments, body_text = _split_comments(toml.decode())
    assert body_text == params.to_toml()
    assert provenance.read(tmp_path / "p.toml")["params"] == params.as_dict()

    assert cli.main(["grid", str(tmp_path / "p.toml"), "-n", "7", "--analysis", "-o",
                     str(tmp_path / "g"), "--no-plot", "-q"]) == 0
    status, _, csv = served.post("/api/omega_grid.csv", body)
    (tmp_path / "grid.csv").write_bytes(csv)
    comments, table = _split_comments(csv.decode())
    assert status == 200 and table.encode() == (tmp_path / "g" / "omega_grid.csv").read_bytes()
    saved = provenance.read(tmp_path / "grid.csv")
    assert saved["params"] == params.as_dict() and saved["extra"]["n"] == 7
    assert saved["work"] == tbsm.read_grid(tmp_path / "g").metadata["work"]
    status, headers, npz = served.post("/api/omega.npz", body)
    assert status == 200 and "omega.npz" in headers["Content-Disposition"]
    with np.load(io.BytesIO(npz)) as got, np.load(tmp_path / "g" / "omega.npz") as want:
        assert set(got.files) == set(want.files)
        for key in want.files:
            if key != "metadata":
                np.testing.assert_array_equal(got[key], want[key], err_msg=key)
        meta = json.loads(str(got["metadata"]))
        assert meta["work"]["engine"] == "closed-form" and meta["work"]["epsabs"] == 1e-12
        assert meta["command"][:2] == ["tbsm", "explore"]
        assert meta["provenance"]["params"] == params.as_dict()
    status, _, answer = served.post("/api/omega.npz", request(params.replace(rho=1.0), n=7))
    assert status == 422 and answer["outcome"] == "failed" and answer["chain"]


# --------------------------------------------------------------------------
# Sessions: the newest request wins; tabs are independent
# --------------------------------------------------------------------------
def _post_in_thread(served, body, into, key):
    def run():
        into[key] = served.post("/api/grid", body)[2]
    t = threading.Thread(target=run)
    t.start()
    return t


def test_a_newer_request_cancels_the_older_one_of_its_page_only(served):
    slow = request(n=201, seq=1, session="aaaaaaaaaaaaaaaa", engine="quadrature", search="brent",
                   tol=1e-5)
    answers = {}
    older = _post_in_thread(served, slow, answers, "older")
    other_page = _post_in_thread(served, dict(slow, session="bbbbbbbbbbbbbbbb", n=9), answers,
                                 "other")
    while not any(job.seq == 1 and job.cells_total == 201 * 201
                  for job in served.explorer.jobs.running()):
        threading.Event().wait(0.02)  # until the older grid is running
    newer = _post_in_thread(served, dict(slow, seq=2, n=5), answers, "newer")
    for t in (older, other_page, newer):
        t.join(120)
    assert answers["older"]["outcome"] == "superseded"
    assert answers["older"]["cells_done"] < answers["older"]["cells_total"] == 201 * 201
    assert answers["newer"]["outcome"] == "ok" and answers["newer"]["n"] == 5
    assert answers["other"]["outcome"] == "ok" and answers["other"]["n"] == 9


def test_a_request_older_than_the_running_one_is_cancelled_at_once():
    jobs = server.Jobs()
    newer = jobs.start("s", "grid", 5)
    assert jobs.start("s", "grid", 4).cancelled and not newer.cancelled
    assert not jobs.start("s", "along", 4).cancelled  # another kind of request
    newest = jobs.start("s", "grid", 6)
    assert newer.cancelled and not newest.cancelled
    jobs.cancel_all()
    assert newest.cancelled and jobs.start("t", "grid", 1).cancelled


def test_pages_at_once_each_get_their_own_settings(served):
    answers, threads = {}, []
    slopes = (0.5, 3.0, 6.0)
    for k, slope in enumerate(slopes):
        body = request(tbsm.Params.baseline().replace(price_slope=slope), n=21,
                       session=f"{k + 1:016x}")
        threads.append(_post_in_thread(served, body, answers, slope))
    for t in threads:
        t.join(120)
    for slope in slopes:
        direct = tbsm.compute_Omega_data_parallel(
            21, tbsm.Params.baseline().replace(price_slope=slope), **tbsm.ANALYSIS)
        np.testing.assert_array_equal(_floats(answers[slope]["omega_a"]), direct.omega_a.ravel())


# --------------------------------------------------------------------------
# Controls from FIELDS
# --------------------------------------------------------------------------
def test_controls_read_every_field_range_from_its_description():
    grouped = [name for _, names in controls.GROUPS for name in names]
    assert sorted(grouped) == sorted(tbsm.FIELD_NAMES) and len(set(grouped)) == len(grouped)
    expected = {  # field: (lo, hi, closed, nonzero)
        "rho": (-1.0, 1.0, False, False), "rho2": (-1.0, 1.0, False, False),
        "q_1": (0.0, 1.0, False, False), "q_2": (0.0, 1.0, False, False),
        "size_a": (0.0, None, True, False), "size_b": (0.0, None, True, False),
        "price_slope": (0.0, None, True, False), "x_vol": (None, None, True, True)}
    for name in tbsm.FIELD_NAMES:
        b = controls.bounds(name)
        assert (b.lo, b.hi, b.closed, b.nonzero) == expected.get(name, (None, None, True, False))
        assert b.text in tbsm.params.field_parts(name)["range"]
    assert [n for n in tbsm.FIELD_NAMES if controls.is_log(n)] == ["size_a", "size_b"]
    base = tbsm.Params.baseline()
    for name in tbsm.FIELD_NAMES:
        s = controls.slider(name, getattr(base, name))
        assert s["lo"] <= getattr(base, name) <= s["hi"], name
    cases = [("rho", [-1.0, 1.0, math.nan], [-0.999, 0.0]), ("q_1", [0.0, 1.0], [0.5]),
             ("size_a", [-1e-300], [0.0, 5.0]), ("x_vol", [0.0], [-0.6, 1e9])]
    for name, bad, good in cases:
        b = controls.bounds(name)
        assert [b.holds(v) for v in bad + good] == [False] * len(bad) + [True] * len(good), name



def test_a_range_the_controls_cannot_read_names_its_field():
    """The controls read each field's domain from the schema's data: a spec
    whose domain is empty, or whose description would not read back into
    its parts, is refused where it is written, naming the field."""
    w_cap = tbsm.schema.SPECS["w_cap"]
    for change in (dict(note="; Range: most reals"), dict(domain=tbsm.schema.Domain(1.0, 0.0)),
                   dict(domain=tbsm.schema.Domain(0.0, 0.0, hi_closed=False))):
        with pytest.raises(ValueError, match="FIELDS\\['w_cap'\\]: cannot read the range"):
            dataclasses.replace(w_cap, **change)


def test_the_browser_opens_only_where_a_display_is():
    cases = [({}, "linux", False), ({"DISPLAY": ":0"}, "linux", True),
             ({"WAYLAND_DISPLAY": "wayland-0"}, "linux", True), ({"DISPLAY": ""}, "linux", False),
             ({}, "darwin", True), ({}, "win32", True)]
    for environ, platform, shown in cases:
        assert has_display(environ, platform) is shown, (environ, platform)


# --------------------------------------------------------------------------
# The command
# --------------------------------------------------------------------------
def test_the_command_serves_until_ctrl_c(command, tmp_path):
    params = tbsm.Params.baseline().replace(price_slope=3.0)
    params.save(tmp_path / "start.toml")
    c = command(str(tmp_path / "start.toml"))
    assert c.url.startswith("http://127.0.0.1:")
    assert len(c.token) >= 32
    status, page = _get(c.url)
    assert status == 200 and '"price_slope": {"value": 3.0' in page
    # Ctrl-C while a long grid runs: the grid is cancelled and the server ends cleanly.
    slow = json.dumps(request(n=201, engine="quadrature", search="brent", tol=1e-5)).encode()
    threading.Thread(target=_get_quietly, args=(c.base + "/api/grid", slow, c.token),
                     daemon=True).start()
    threading.Event().wait(1.0)
    assert c.interrupt() == 0
    errors = c.errors()
    assert "tbsm explore: stopped" in errors and "Traceback" not in errors
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", int(c.base.rsplit(":", 1)[1])), timeout=5)


def test_the_command_listens_on_the_port_given_and_stops_on_sigterm_and_sighup(command):
    for sig in (signal.SIGTERM, signal.SIGHUP):
        with socket.socket() as probe:  # a port that was free a moment ago
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        c = command("--port", str(port))
        assert c.url.startswith(f"http://127.0.0.1:{port}/?token=")
        os.kill(c.pid, sig)
        # A signal is a server's normal end (tbsm._exits): 0, and the line names it.
        assert c.proc.wait(60) == 0
        assert c.errors().splitlines()[-1] == f"tbsm explore: stopped by {sig.name}"


def _get_quietly(url, body, token):
    try:
        urllib.request.urlopen(urllib.request.Request(
            url, data=body, headers={server.TOKEN_HEADER: token}), timeout=120).read()
    except OSError:
        pass


def test_the_command_refuses_bad_input_in_one_line(capsys, tmp_path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        assert cli.main(["explore", "--no-browser", "--port", str(port)]) == 2
        err = capsys.readouterr().err
        assert f"cannot listen on 127.0.0.1:{port}" in err and len(err.splitlines()) == 1
    (tmp_path / "bad.toml").write_text("rho = 'high'\n")
    assert cli.main(["explore", str(tmp_path / "bad.toml"), "--no-browser"]) == 2
    assert "bad.toml" in capsys.readouterr().err
    assert cli.main(["explore", "--port", "70000"]) == 2


def test_a_request_whose_page_went_away_is_cancelled(served, capfd):
    body = json.dumps(request(n=201, seq=1, session="cccccccccccccccc", engine="quadrature",
                              search="brent", tol=1e-5)).encode()
    with socket.create_connection(("127.0.0.1", served.port), timeout=30) as s:
        s.sendall(f"POST /api/grid HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  f"{server.TOKEN_HEADER}: {served.explorer.token}\r\n"
                  f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
        while not [job for job in served.explorer.jobs.running() if job.cells_total]:
            threading.Event().wait(0.02)
        job, = served.explorer.jobs.running()
    while served.explorer.jobs.running():
        threading.Event().wait(0.02)
    assert job.cancelled and job.cells_done < job.cells_total == 201 * 201
    status, _, answer = served.post("/api/grid", request(n=3))
    assert (status, answer["outcome"]) == (200, "ok")
    assert "Traceback" not in capfd.readouterr().err
