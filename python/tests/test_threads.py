"""Threads, shared work areas, Ctrl-C (the report chains of concurrent failures:
test_errors.py)."""
import os
import signal
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import tbsm
from tbsm import lowlevel

PY_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run_script(lib, code, timeout=120):
    """Runs `code` in a fresh interpreter with the package; returns the CompletedProcess."""
    env = dict(os.environ, TBSM_LIBRARY=lib.path, PYTHONPATH=PY_DIR)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=timeout)


def test_threads_sharing_work_areas_take_turns(lib):
    """Four threads on one work area, and a grid naming one twice: once a
    segmentation fault.  Run apart, so a crash cannot take the suite with it."""
    r = run_script(lib, """
        import threading, tbsm
        from tbsm import lowlevel
        P = tbsm.Params.baseline()
        w = tbsm.Work()
        alone = lowlevel.two_objectives(-1.2, -1.1, P, w)
        seen = []
        def worker():
            for _ in range(25):
                seen.append(lowlevel.two_objectives(-1.2, -1.1, P, w))
        threads = [threading.Thread(target=worker) for _ in range(4)]
        for t in threads: t.start()
        for t in threads: t.join()
        assert len(seen) == 100 and all(s == alone for s in seen), "results differ"
        try:
            tbsm.compute_Omega_data_parallel(30, P, works=[w, w])
        except ValueError as e:
            print("refused:", e)
    """)
    assert r.returncode == 0, r.stderr
    assert "refused: works names the same work area more than once" in r.stdout


@pytest.mark.parametrize("works, error", [
    (lambda w: [], ValueError),
    (lambda w: [w, 3], TypeError),
    (lambda w: [w, w], ValueError),
    (lambda w: [w, tbsm.Work("closed-form")], ValueError),
])
def test_bad_work_lists_are_refused(base, work, works, error):
    with pytest.raises(error):
        tbsm.compute_Omega_data_parallel(3, base, works=works(work))
    with pytest.raises(ValueError):
        tbsm.compute_Omega_data_parallel(3, base, works=[work], threads=2)


def test_progress_callback_cannot_use_its_grids_work_area(base):
    with tbsm.Work() as w0, tbsm.Work() as w1:
        def progress(done, total):
            lowlevel.two_objectives(-1.2, -1.1, base, w1)
        with pytest.raises(RuntimeError, match="in use by a call on this thread"):
            tbsm.compute_Omega_data_parallel(4, base, works=[w0, w1], progress=progress)
        # Another work area is fine from the callback, and both stay usable.
        with tbsm.Work() as other:
            g = tbsm.compute_Omega_data_parallel(
                3, base, works=[w0, w1],
                progress=lambda d, t: lowlevel.two_objectives(-1.2, -1.1, base, other) and None)
        assert np.isfinite(g.omega_a).all()


def test_a_waiting_grid_holds_no_work_area(base):
    """Grid B waits for grid A's turn; A's progress callback uses one of B's
    work areas, which B must not be holding while it waits."""
    c, d = tbsm.Work(), tbsm.Work()
    b_started, results = threading.Event(), []

    def grid_b():
        b_started.set()
        results.append(tbsm.compute_Omega_data_parallel(3, base, works=[c, d]))

    def progress(done, total):
        if done == 0:
            threading.Thread(target=grid_b, daemon=True).start()
            b_started.wait(30)
            threading.Event().wait(0.2)  # B now waits for the turn
            lowlevel.two_objectives(-1.2, -1.1, base, c)
            with pytest.raises(RuntimeError, match="progress callback of another"):
                tbsm.compute_Omega_data_parallel(3, base, threads=2)

    a = threading.Thread(target=lambda: results.append(
        tbsm.compute_Omega_data_parallel(4, base, threads=2, progress=progress)), daemon=True)
    a.start()
    a.join(60)
    for _ in range(600):
        if len(results) == 2:
            break
        threading.Event().wait(0.1)
    assert len(results) == 2, "the grids wait on each other"


def test_close_waits_for_the_call_using_the_work_area(base):
    w = tbsm.Work()
    started, result = threading.Event(), []

    def grid():
        result.append(tbsm.compute_Omega_data(8, base, w,
                                              progress=lambda d, t: started.set()))

    t = threading.Thread(target=grid)
    t.start()
    started.wait(30)
    w.close()  # blocks until the grid has returned
    t.join()
    assert w.closed and np.isfinite(result[0].omega_a).all()
    with pytest.raises(ValueError, match="closed"):
        lowlevel.two_objectives(-1.2, -1.1, base, w)


def test_ctrl_c_stops_grids_with_keyboard_interrupt_and_no_noise(lib):
    """Ctrl-C one second into a long grid: KeyboardInterrupt, nothing on
    stderr, and the grid stopped long before its last cell (serial and
    parallel, with and without a progress callback)."""
    r = run_script(lib, """
        import os, signal, threading, tbsm
        P = tbsm.Params.baseline()
        def interrupted(call):
            timer = threading.Timer(1.0, os.kill, (os.getpid(), signal.SIGINT))
            timer.start()
            try:
                call()
                print("finished")
            except KeyboardInterrupt:
                print("KeyboardInterrupt")
            timer.join()
        seen = []
        interrupted(lambda: tbsm.compute_Omega_data_parallel(150, P, threads=2))
        interrupted(lambda: tbsm.compute_Omega_data(150, P,
                                                    progress=lambda d, t: seen.append(d)))
        print("cells", max(seen), "of", 150 * 150)
    """)
    lines = r.stdout.splitlines()
    assert lines[:2] == ["KeyboardInterrupt", "KeyboardInterrupt"], (r.stdout, r.stderr)
    done = int(lines[2].split()[1])
    assert done < 150 * 150 // 2
    assert r.stderr == ""


def _start_grid(lib, tmp_path, *extra):
    out = tmp_path / "out"
    env = dict(os.environ, TBSM_LIBRARY=lib.path, PYTHONPATH=PY_DIR)
    proc = subprocess.Popen([sys.executable, "-m", "tbsm", "grid", "-n", "400", "-o", str(out),
                             "--library-defaults", "-q", "--no-plot", *extra], env=env,
                            stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    # The staging folder appears just before the computation starts.
    for _ in range(600):
        if out.exists() and any(n.startswith(".tbsm-staging-") for n in os.listdir(out)):
            break
        if proc.poll() is not None:
            break
        threading.Event().wait(0.05)
    threading.Event().wait(0.3)
    return proc, out


@pytest.mark.parametrize("extra, sig, code", [
    (["--serial"], signal.SIGINT, 130),
    (["-j", "2"], signal.SIGTERM, 143),
    (["--serial"], signal.SIGHUP, 129),
])
def test_command_line_stops_soon_on_signals_and_leaves_nothing(lib, tmp_path, extra, sig, code):
    """A 400 x 400 grid takes about a minute; a signal into the computation
    ends the run within seconds, and the folder it created is gone."""
    proc, out = _start_grid(lib, tmp_path, *extra)
    proc.send_signal(sig)
    try:
        stdout, stderr = proc.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        pytest.fail("the run did not stop within 20 s of the signal")
    assert proc.returncode == code, stderr
    assert stderr.endswith("nothing written\n") and stderr.count("\n") == 1, stderr
    assert not out.exists()
