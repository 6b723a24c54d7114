"""Failures as TbsmError with the report chain, and the reporting modes."""
import ctypes
import re
import threading

import numpy as np
import pytest

import tbsm
from tbsm import lowlevel
from conftest import source_line

RANGE_LINE = source_line("src/kernels/stdinteg.cpp", '"Invalid integration range spec"')
QUAD_LINE = source_line("src/kernels/stdinteg.cpp", '"Numerical integration failed"')
CELLS_LINE = source_line("src/model/grid.cpp", '"Could not evaluate objective funcs"')

# The library's reports when the quadrature of a grid cell fails, innermost
# first (GSL's own report comes before them).
CELL_FAILURE = [
    "Numerical integration failed",
    "Failed computing map coefs as integration III returned bad status",
    "Failed doing Lambda_2 integrals",
    "Failed computing Lambda2",
    "Failed computing 0->2 period map coefficients",
    "Failed computing objective function A",
    "Could not evaluate objective funcs",
]


def _line(line):
    return line if line is not None else pytest.approx(0, abs=10**9)


def test_invalid_range_raises_with_its_single_report(work):
    with pytest.raises(tbsm.TbsmError) as err:
        lowlevel.work_stdinteg(7, 0.0, 1.0, 0.0, 0.0, 0.0, work)
    e = err.value
    assert e.status == 4 and e.function == "tbsm_work_stdinteg"
    assert e.chain == [("Invalid integration range spec", "tbsm", _line(RANGE_LINE), 4)]
    assert str(e.chain[0]) == (f"gsl error @ tbsm({e.chain[0].line}): "
                               f"Invalid integration range spec [4]")


def test_zero_tolerances_make_gsl_refuse_the_quadrature():
    with tbsm.Work(epsabs=0.0, epsrel=0.0) as w, pytest.raises(tbsm.TbsmError) as err:
        lowlevel.work_stdinteg(0, 0.0, 1.0, 0.5, 1.0, 0.0, w)
    first, second = err.value.chain
    # GSL's own report (GSL_EBADTOL from its qag routine), then ours.
    assert first.status == 13 and first.file.endswith(".c")
    assert second == ("Numerical integration failed", "tbsm", _line(QUAD_LINE), 5)
    assert err.value.status == 5


def test_failed_call_leaves_outputs_untouched(lib, work):
    sentinel = -12345.678
    out = ctypes.c_double(sentinel)
    status = lib.tbsm_work_stdinteg(9, 0.0, 1.0, 0.0, 0.0, 0.0, ctypes.byref(out), work.ptr)
    assert status == 4 and out.value == sentinel


def test_failing_grid_cell_raises_the_whole_chain(base):
    with tbsm.Work(limit=1) as w, pytest.raises(tbsm.TbsmError) as err:
        tbsm.compute_Omega_data(3, base, w)
    chain = err.value.chain
    assert err.value.status == 5
    assert chain[0].file != "tbsm" and chain[0].status == 11  # GSL_EMAXITER from GSL
    assert [r.reason for r in chain[1:]] == CELL_FAILURE
    assert all(r.file == "tbsm" and r.status == 5 for r in chain[1:])
    assert chain[-1].line == _line(CELLS_LINE)


def test_failed_bound_search_reports_up_to_the_grid(base):
    with pytest.raises(tbsm.TbsmError) as err:
        tbsm.compute_Omega_data(3, base.replace(price_slope=-1.0))
    assert err.value.chain[-1].reason == "Failed computing k global upper bound"


def test_reports_off_and_printed(reporting, work, capfd):
    assert reporting.set_reporting("off") == "collect"
    with pytest.raises(tbsm.TbsmError) as err:
        lowlevel.work_stdinteg(7, 0, 1, 0, 0, 0, work)
    assert err.value.status == 4 and err.value.chain == []
    assert capfd.readouterr().err == ""

    tbsm.set_reporting("print")
    with pytest.raises(tbsm.TbsmError) as err:
        lowlevel.work_stdinteg(7, 0, 1, 0, 0, 0, work)
    assert err.value.chain == []
    line = str(RANGE_LINE) if RANGE_LINE is not None else r"\d+"
    printed = capfd.readouterr().err
    assert re.fullmatch(rf"gsl error @ tbsm\({line}\): Invalid integration range spec \[4\]\n",
                        printed), printed

    tbsm.set_reporting("collect")
    with pytest.raises(tbsm.TbsmError) as err:
        lowlevel.work_stdinteg(7, 0, 1, 0, 0, 0, work)
    assert len(err.value.chain) == 1
    with pytest.raises(ValueError):
        tbsm.set_reporting("loud")


def test_successful_call_after_failure_raises_nothing_and_keeps_no_reports(lib, work):
    with pytest.raises(tbsm.TbsmError):
        lowlevel.work_stdinteg(7, 0, 1, 0, 0, 0, work)
    assert lowlevel.work_stdinteg(3, 0, 0, 0, 0, 0, work) == pytest.approx(0.5)
    assert lib.collector.stacks == {} and lib.collector.foreign is None


def _serial_grid(base):
    with tbsm.Work(limit=1) as w:
        tbsm.compute_Omega_data(3, base, w)


def _bad_range(base):
    with tbsm.Work() as w:
        lowlevel.work_stdinteg(7, 0, 1, 0, 0, 0, w)


def _parallel_grid(settings, params):
    def run(base):
        works = [tbsm.Work(**settings) for _ in range(2)]
        try:
            tbsm.compute_Omega_data_parallel(8, params(base), works=works)
        finally:
            for w in works:
                w.close()
    return run


def _gsl_reasons(chain):
    return {r.reason for r in chain if r.file != "tbsm"}


# (what fails, the call, whether a chain is that call's own, repeats): each
# runs on a thread of its own, all at the same time.  The serial grid and
# the bad range type report on Python threads; the parallel grids on the
# library's worker threads, taking turns with each other.
CONCURRENT_FAILURES = [
    ("a serial grid deep in its first cell", _serial_grid,
     lambda chain: [r.reason for r in chain[1:]] == CELL_FAILURE, 40),
    ("a bad range type", _bad_range, lambda chain: len(chain) == 1, 2000),
    ("another bad range type", _bad_range, lambda chain: len(chain) == 1, 2000),
    ("a parallel grid with one iteration per search",
     _parallel_grid(dict(limit=1), lambda base: base),
     lambda chain: _gsl_reasons(chain) == {"a maximum of one iteration was insufficient"}
     and chain[-1].reason == "Could not evaluate objective funcs", 15),
    ("a parallel grid on sigma2 = 40",
     _parallel_grid({}, lambda base: base.replace(sigma2=40.0)),
     lambda chain: _gsl_reasons(chain) == {"function value is not finite"}
     and chain[-1].reason == "Could not evaluate objective funcs", 15),
]


def test_concurrent_error_chains_stay_apart(base):
    """Threads fail differently at the same time, in Python threads and in
    the library's worker threads; each call gets exactly its own chain."""
    wrong = []

    def run(what, call, own, repeats):
        for _ in range(repeats):
            try:
                call(base)
                wrong.append((what, "no error"))
            except tbsm.TbsmError as e:
                if not own(e.chain):
                    wrong.append((what, [str(r) for r in e.chain]))

    threads = [threading.Thread(target=run, args=case) for case in CONCURRENT_FAILURES]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == []


def test_parallel_grid_collects_reports_from_worker_threads(base):
    works = [tbsm.Work(limit=1) for _ in range(2)]
    try:
        with pytest.raises(tbsm.TbsmError) as err:
            tbsm.compute_Omega_data_parallel(6, base, works=works)
    finally:
        for w in works:
            w.close()
    reasons = [r.reason for r in err.value.chain]
    assert err.value.status == 5
    assert "Numerical integration failed" in reasons
    assert "Failed computing objective function A" in reasons


def test_grid_arrays_are_numpy_and_finite(base):
    g = tbsm.compute_Omega_data(3, base)
    for name in tbsm.OmegaData.ARRAYS:
        assert isinstance(getattr(g, name), np.ndarray)
        assert np.isfinite(getattr(g, name)).all(), name
