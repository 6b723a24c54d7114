"""The game's range [p_min, 1] through the Python host and the command line:
the work area's setting, the equilibrium the range's end holds at
price_slope 2.2 (bank B's objective there as the oracle), its edge flag,
and p_min recorded with the other settings."""
import json

import pytest

import tbsm
from tbsm import cli
from tbsm.lowlevel import k_fcls_from_ps, two_objectives

STEEP = tbsm.Params.baseline().replace(price_slope=2.2)


def run(capsys, *argv):
    code = cli.main(list(argv))
    out, err = capsys.readouterr()
    return code, out, err


def omega_b(p_b: float) -> float:
    """Bank B's objective at (1, p_B) through the exported chain."""
    with tbsm.Work(**tbsm.ANALYSIS) as w:
        return two_objectives(*k_fcls_from_ps(1.0, p_b, STEEP, w), STEEP, w)[3]


def test_p_min_is_a_checked_work_setting():
    with tbsm.Work() as w:
        assert w.p_min == 0.01 and w.settings()["p_min"] == 0.01
        w.p_min = 1e-6
        assert w.p_min == 1e-6 and tbsm.work.setting_name(w.settings()) == "custom"
        for bad in (0.0, 9e-7, 0.02, float("nan"), float("inf")):
            with pytest.raises(ValueError, match="p_min must be from 1e-06 to 0.01"):
                w.p_min = bad
            assert w.p_min == 1e-6
        with pytest.raises(TypeError):
            w.p_min = "small"
    with tbsm.Work(**tbsm.ANALYSIS) as w:
        assert tbsm.work.setting_name(w.settings()) == "analysis"


@pytest.mark.parametrize("p_min, expected", [(0.01, 0.02885), (1e-3, 0.03365), (1e-4, 0.03410)])
def test_the_edge_equilibrium_follows_the_range(p_min, expected):
    with tbsm.Work(**tbsm.ANALYSIS, p_min=p_min) as w:
        eq = tbsm.equilibria(STEEP, w, derivatives=True)
        [edge] = [e for e in eq if e.pa == 1.0]
        assert edge.pb == p_min and edge.corners() == ("high", "low")
        assert edge.omega_b == pytest.approx(expected, abs=5e-6)
        assert edge.omega_b == pytest.approx(omega_b(p_min), abs=1e-12)
        # Bank B still gains below the end: the range holds it there.
        assert omega_b(0.99 * p_min) > edge.omega_b + eq.tolerance
        assert edge.edges == ("edge_b",)
        assert eq.run["work"]["p_min"] == p_min
        assert [m.p for m in tbsm.best_response("B", 1.0, STEEP, w)] == [p_min]


def test_the_command_moves_bank_b_below_001_and_flags_the_edge(capsys):
    # The two commands: the record at p_min 1e-4 and at 0.01.
    code, out, _ = run(capsys, "equilibria", "--set", "price_slope=2.2", "--set", "p_min=1e-4",
                       "--json")
    assert code == 0
    record = json.loads(out)
    assert record["run"]["work"]["p_min"] == 1e-4 and record["set"] == {"price_slope": 2.2}
    [edge] = [e for e in record["equilibria"] if e["pa"] == 1.0]
    assert edge["pb"] == 1e-4 < 0.01 and edge["edges"] == ["edge_b"]
    # --p-min says the same as --set p_min=.
    code, same, _ = run(capsys, "equilibria", "--set", "price_slope=2.2", "--p-min", "1e-4",
                        "--json")
    assert json.loads(same)["equilibria"] == record["equilibria"]
    code, out, _ = run(capsys, "equilibria", "--set", "price_slope=2.2", "--p-min", "1e-4")
    assert "range [0.0001, 1]" in out and "     1       0.0001 " in out
    code, out, _ = run(capsys, "equilibria", "--set", "price_slope=2.2", "--json")
    record = json.loads(out)
    assert record["run"]["work"]["p_min"] == 0.01
    [edge] = [e for e in record["equilibria"] if e["pa"] == 1.0]
    assert edge["pb"] == 0.01 and edge["edges"] == ["edge_b"]


@pytest.mark.parametrize("argv, message", [
    (["--p-min", "0"], "p_min must be from 1e-06 to 0.01"),
    (["--set", "p_min=0.5"], "--set p_min: p_min must be from 1e-06 to 0.01"),
    (["--set", "p_min=1e-3", "--p-min", "1e-4"], "p_min given twice"),
    (["--p-min", "1e-4", "--verify"], "--verify checks the grid's range"),
])
def test_bad_ranges_are_refused_in_one_line(capsys, argv, message):
    code, out, err = run(capsys, "equilibria", *argv)
    assert code == 2 and message in err and out == ""


def test_the_grid_keeps_its_range_and_records_the_games(tmp_path, capsys):
    out = tmp_path / "g"
    code, printed, _ = run(capsys, "grid", "-n", "3", "-o", str(out), "-q", "--no-plot",
                           "--set", "price_slope=2.2", "--p-min", "1e-4")
    assert code == 0
    assert "range [0.0001, 1]" in printed and "     1       0.0001 " in printed
    assert "stable  edge_b" in printed
    data = tbsm.read_grid(out)
    assert list(data.data.p) == [0.01, 0.505, 1.0]
    meta = data.metadata
    assert meta["work"]["p_min"] == 1e-4
    assert [1.0, 1e-4] in [[e["pa"], e["pb"]] for e in meta["certified_equilibria"]["equilibria"]]
    # The edges the table prints are in the file, and read back from it.
    recorded = meta["certified_equilibria"]
    assert [(e["pa"], e["pb"], e.get("edges")) for e in recorded["equilibria"]] == [
        (1e-4, 1.0, ["edge_a"]), (1.0, 1e-4, ["edge_b"])]
    from tbsm.certified.codec import equilibria_from_record
    assert [e.edges for e in equilibria_from_record(recorded)] == [("edge_a",), ("edge_b",)]


def test_sweep_files_record_p_min_and_stores_keep_their_identity(tmp_path):
    import tomllib
    from tbsm.sweep import from_mapping
    from tbsm.sweep.sweepfile import SweepSpecError
    text = "[sweep]\nn = 3\n{extra}[axes]\nprice_slope = [2.2]\n"
    default = from_mapping(tomllib.loads(text.format(extra="")))
    explicit = from_mapping(tomllib.loads(text.format(extra="p_min = 0.01\n")))
    wide = from_mapping(tomllib.loads(text.format(extra="p_min = 1e-4\n")))
    # The default range leaves a store's identity as it was before the setting.
    assert "p_min" not in default.identity() and default.identity() == explicit.identity()
    assert wide.work["p_min"] == 1e-4 and wide.identity()["p_min"] == float(1e-4).hex()
    with pytest.raises(SweepSpecError, match=r"\[sweep\] p_min must be from 1e-06 to 0.01"):
        from_mapping(tomllib.loads(text.format(extra="p_min = 0\n")))


def test_the_explorer_takes_p_min_and_refuses_one_out_of_range():
    from tbsm.explore import compute, server
    request = {"params": STEEP.as_dict(), "n": 5, "engine": "closed-form", "search": "fast",
               "tol": 1e-12}
    assert server.parse_view(request)["view"].p_min == 0.01  # a page that sends none
    view = server.parse_view({**request, "p_min": 1e-4})["view"]
    assert view.work["p_min"] == 1e-4
    found, _ = compute.equilibria_view(view, compute.Job(1))
    points = [(e["pa"], e["pb"], e["edges"]) for e in found["points"]]
    assert (1.0, 1e-4, ["edge_b"]) in points
    with pytest.raises(server.RequestError, match="p_min must be from"):
        server.parse_view({**request, "p_min": 0.5})
    # `tbsm explore --p-min P` starts the page's control at P.
    from tbsm.explore import controls
    assert controls.page_controls(STEEP, 1e-4)["settings"]["p_min"] == 1e-4
    assert controls.page_controls(STEEP)["limits"]["p_min"] == [1e-6, 0.01]
    page = server.Explorer(STEEP, p_min=1e-4).page
    assert '"p_min": 0.0001' in page or '"p_min":0.0001' in page
