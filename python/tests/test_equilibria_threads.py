"""The certified equilibria with their scan on several threads, and the
threads the grids record: the serial search's results bit for bit, its
failures and report chains."""
import os
import re
import struct

import pytest

import tbsm
from tbsm.certified import search
from tbsm.grid import grid_threads

from conftest import REPO


def bits(eq):
    """Every number of a certified set as its bits, with stability and flags."""
    return [(struct.pack("<8d", e.pa, e.pb, e.omega_a, e.omega_b, e.regret_a, e.regret_b,
                         e.slope_a, e.slope_b), e.stable, e.flags) for e in eq]


RECORDS = [{}, {"price_slope": 2.2}, {"price_slope": 2.6}, {"rho": 0.05, "price_slope": 1.8},
           {"w_tail": 2.0, "price_slope": 2.5, "rho": 0.6}]


@pytest.mark.parametrize("fields", RECORDS)
def test_threads_and_work_areas_give_the_serial_set_bit_for_bit(base, fields):
    p = base.replace(**fields)
    want = tbsm.equilibria(p)
    assert want.points  # every record has equilibria to compare
    for threads in (1, 2, 3, 15, 100):
        got = tbsm.equilibria(p, threads=threads)
        assert bits(got) == bits(want) and got.tolerance == want.tolerance, threads
    with tbsm.Work(**tbsm.ANALYSIS) as w1, tbsm.Work(**tbsm.ANALYSIS) as w2, \
            tbsm.Work(**tbsm.ANALYSIS) as w3:
        for works in ([w1], [w1, w2], (w3, w1, w2)):
            got = tbsm.equilibria(p, works)
            assert bits(got) == bits(want) and got.run == want.run, len(works)


def test_bad_threads_and_work_areas_are_refused(base):
    with tbsm.Work(**tbsm.ANALYSIS) as w1, tbsm.Work(**tbsm.ANALYSIS) as w2, \
            tbsm.Work(**{**tbsm.ANALYSIS, "search": "brent"}) as other:
        cases = [
            ({"work": w1, "threads": 0}, ValueError, "at least 1"),
            ({"threads": -2}, ValueError, "at least 1"),
            ({"threads": 2.5}, (TypeError, ValueError), "threads"),
            ({"work": [w1, w2], "threads": 2}, ValueError, "not both"),
            ({"work": []}, ValueError, "at least one work area"),
            ({"work": [w1, w1]}, ValueError, "more than once"),
            ({"work": [w1, other]}, ValueError, "settings differ"),
            ({"work": [w1, "w2"]}, TypeError, "tbsm.Work"),
        ]
        for kwargs, error, message in cases:
            with pytest.raises(error, match=message):
                tbsm.equilibria(base, **kwargs)


def test_failures_raise_the_serial_searchs_chain(base):
    """Before the scan (a NaN price slope fails the global bound) the chain
    is the serial one, lines included; scan cells failing (a quadrature
    workspace of one interval, which the cells' integrals outgrow and the
    bounds never use) end with the search's own report once, every other
    report one the serial chain holds."""
    with pytest.raises(tbsm.TbsmError) as serial:
        tbsm.equilibria(base.replace(price_slope=float("nan")))
    with pytest.raises(tbsm.TbsmError) as threaded:
        tbsm.equilibria(base.replace(price_slope=float("nan")), threads=3)
    assert threaded.value.chain == serial.value.chain and threaded.value.status == 5
    assert threaded.value.function == "tbsm_equilibria_parallel"

    refusing = dict(engine="quadrature", search="brent", epsabs=1e-10, epsrel=1e-10, limit=1)
    with tbsm.Work(**refusing) as w:
        with pytest.raises(tbsm.TbsmError) as serial:
            tbsm.equilibria(base, w)
        with pytest.raises(tbsm.TbsmError) as threaded:
            tbsm.equilibria(base, w, threads=3)
    want, got = serial.value.chain, threaded.value.chain
    assert want[-2].reason == "Could not evaluate objective funcs"
    assert got[-1] == want[-1] and [r.reason for r in got].count(want[-1].reason) == 1
    assert set(got[:-1]) <= set(want[:-1]) and len(got) >= len(want)


@pytest.mark.parametrize("n, threads", [(2, 15), (5, 2), (21, 15), (40, 3), (70, 100)])
def test_the_grid_records_the_threads_the_library_runs(n, threads):
    g = tbsm.compute_Omega_data_parallel(n, tbsm.Params.baseline(), threads=threads,
                                         **tbsm.ANALYSIS)
    with tbsm.Work(**tbsm.ANALYSIS) as w:
        # One thread per 64 cells at the research setting, at most as asked and 64.
        assert g.run["threads"] == grid_threads(n * n, w, threads) == \
            max(1, min(n * n // 64, threads, 64))
        given = tbsm.compute_Omega_data_parallel(n, tbsm.Params.baseline(), [w])
        assert given.run["threads"] == 1
    assert tbsm.compute_Omega_data(n, tbsm.Params.baseline()).run["threads"] == 1


@pytest.mark.skipif(REPO is None, reason="needs the repository (include/)")
def test_the_scan_size_is_the_headers():
    with open(os.path.join(REPO, "include", "tbsm.h"), encoding="ascii") as f:
        header = f.read()
    assert int(re.search(r"#define TBSM_EQUILIBRIUM_SCAN (\d+)", header).group(1)) == search.SCAN
