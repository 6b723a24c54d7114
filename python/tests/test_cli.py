"""The command line end to end: outputs, consistency, bad input, failures."""
import json
import os
import signal
import struct
import subprocess
import sys
import tomllib

import numpy as np
import pytest

import tbsm
from tbsm import cli, grid, output
from tbsm.work import LIBRARY_DEFAULTS

PY_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FILES = set(output.OUTPUTS) - {output.PDF, output.SVG}  # a run without --format


def run(capsys, *argv):
    code = cli.main(list(argv))
    out, err = capsys.readouterr()
    return code, out, err


def brute_force_equilibria(oa, ob):
    n = oa.shape[0]
    cells = []
    for i in range(n):
        for j in range(n):
            a_stays = all(oa[k, j] <= oa[i, j] for k in range(n))
            b_stays = all(ob[i, k] <= ob[i, j] for k in range(n))
            if a_stays and b_stays:
                cells.append((i, j))
    return cells


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR"
    return struct.unpack(">II", head[16:24])


@pytest.fixture(scope="module")
def grid5(tmp_path_factory):
    """One n = 5 run of `grid` on the baseline, shared by the checks below."""
    out = tmp_path_factory.mktemp("grid") / "out"
    code = cli.main(["grid", "-n", "5", "-o", str(out), "-q"])
    assert code == 0
    return out


def test_grid_writes_every_file(grid5):
    assert set(os.listdir(grid5)) == FILES  # no staging folder left behind
    assert os.listdir(grid5.parent) == ["out"]


def test_grid_csv_agrees_with_npz_and_library(grid5, base):
    npz = np.load(grid5 / output.NPZ)
    with open(grid5 / output.GRID_CSV) as f:
        assert f.readline().strip() == "pa,pb,ka,kb,omega_a,omega_b"
    table = np.loadtxt(grid5 / output.GRID_CSV, delimiter=",", skiprows=1)
    assert table.shape == (25, 6)
    for col, name in enumerate(("pa", "pb", "ka", "kb", "omega_a", "omega_b")):
        np.testing.assert_array_equal(table[:, col], npz[name].ravel(), name)
    bounds = np.loadtxt(grid5 / output.BOUNDS_CSV, delimiter=",", skiprows=1)
    np.testing.assert_array_equal(bounds, np.column_stack([npz["p"], npz["bound_a"],
                                                           npz["bound_b"]]))
    with tbsm.Work(**tbsm.ANALYSIS) as w:  # the command line's default
        direct = tbsm.compute_Omega_data(5, base, w)
    for name in tbsm.OmegaData.ARRAYS:
        np.testing.assert_array_equal(npz[name], getattr(direct, name), name)
    np.testing.assert_array_equal(npz["params"], [getattr(base, n) for n in tbsm.FIELD_NAMES])
    assert tbsm.Params.load(grid5 / output.PARAMS) == base


def test_equilibria_and_best_responses_match_brute_force(grid5):
    npz = np.load(grid5 / output.NPZ)
    oa, ob = npz["omega_a"], npz["omega_b"]
    assert [tuple(c) for c in npz["equilibria"]] == brute_force_equilibria(oa, ob)
    for j in range(5):
        assert oa[npz["best_response_a"][j], j] == max(oa[:, j])
    for i in range(5):
        assert ob[i, npz["best_response_b"][i]] == max(ob[i, :])


def test_equilibria_on_constructed_games():
    # A coordination game with two equilibria on the diagonal, and one with none.
    oa = np.array([[2.0, 0.0], [0.0, 1.0]])
    assert [tuple(c) for c in tbsm.grid_game.equilibrium_cells(oa, oa)] == [(0, 0), (1, 1)]
    assert brute_force_equilibria(oa, oa) == [(0, 0), (1, 1)]
    pennies_a = np.array([[1.0, -1.0], [-1.0, 1.0]])
    assert len(tbsm.grid_game.equilibrium_cells(pennies_a, -pennies_a)) == 0
    # NaN cells are never equilibria and never best responses.
    oa = np.array([[np.nan, 0.0], [1.0, 0.5]])
    assert list(tbsm.grid_game.best_response_a(oa)) == [1, 1]
    assert [tuple(c) for c in tbsm.grid_game.equilibrium_cells(oa, np.zeros((2, 2)))] == \
        [(1, 0), (1, 1)]
    # The module's earlier name serves scripts written against it.
    assert tbsm.analysis.equilibria is tbsm.grid_game.equilibrium_cells
    assert tbsm.analysis.best_response_b is tbsm.grid_game.best_response_b


def test_png_is_a_valid_image_of_the_expected_size(grid5):
    w, h = png_size(grid5 / output.PNG)
    assert (w, h) == (round(output.FIG_INCHES[0] * output.FIG_DPI),
                      round(output.FIG_INCHES[1] * output.FIG_DPI))
    import matplotlib.image
    image = matplotlib.image.imread(grid5 / output.PNG)
    assert image.shape[:2] == (h, w) and image.std() > 0.05  # not a blank canvas


def test_module_entry_point_runs_grid(tmp_path, lib):
    env = dict(os.environ, TBSM_LIBRARY=lib.path, PYTHONPATH=PY_DIR)
    r = subprocess.run([sys.executable, "-m", "tbsm", "grid", "-n", "5", "-o",
                        str(tmp_path / "o"), "--no-plot"], env=env, capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert "pure-strategy equilibria: " in r.stdout and r.stderr == ""
    assert set(os.listdir(tmp_path / "o")) == FILES - {output.PNG}


def _param_file(tmp_path, name, change):
    data = tbsm.Params.baseline().as_dict()
    change(data)
    path = tmp_path / name
    path.write_text(json.dumps(data))
    return str(path)


BAD_INPUT = [
    # (argv after "grid", expected text in the one-line message)
    (lambda t: [_param_file(t, "m.json", lambda d: d.pop("sigma2"))], "missing field 'sigma2'"),
    (lambda t: [_param_file(t, "u.json", lambda d: d.update(sigma3=1.0))],
     "unknown field 'sigma3'"),
    (lambda t: [_param_file(t, "s.json", lambda d: d.update(rho="high"))],
     "field 'rho' must be a number"),
    (lambda t: [str(t / "nowhere.toml")], "cannot read parameter file"),
    (lambda t: ["-n", "1"], "n must be from 2 to 10000"),
    (lambda t: ["-n", "five"], "not an integer: 'five'"),
    (lambda t: ["--engine", "magic"], "invalid choice: 'magic'"),
    (lambda t: ["-j", "-1"], "threads must be at least 1, not -1"),
    (lambda t: ["-j", "0"], "threads must be at least 1, not 0"),
    (lambda t: [_param_file(t, "nan.json", lambda d: d.update(rho=float("nan")))],
     "field 'rho' is nan"),
    (lambda t: [_param_file(t, "big.json", lambda d: d.update(rho=10 ** 400))],
     "field 'rho' does not fit a double"),
    (lambda t: ["/dev/zero"], "must end in .toml or .json"),
]


@pytest.mark.parametrize("argv, message", BAD_INPUT)
def test_bad_input_exits_2_with_one_line_and_writes_nothing(tmp_path, capsys, argv, message):
    out = tmp_path / "out"
    args = argv(tmp_path)
    if "-n" not in args:
        args += ["-n", "5"]
    code, stdout, err = run(capsys, "grid", *args, "-o", str(out), "-q")
    assert code == 2
    assert message in err and err.count("\n") == 1, err
    assert stdout == "" and not out.exists()
    assert not [n for n in os.listdir(tmp_path) if n.startswith(".tbsm-")]


def test_bad_input_leaves_an_existing_output_folder_alone(tmp_path, capsys):
    out = tmp_path / "out"
    out.mkdir()
    (out / output.GRID_CSV).write_text("sentinel")
    bad = _param_file(tmp_path, "bad.json", lambda d: d.pop("x"))
    assert run(capsys, "grid", bad, "-n", "3", "-o", str(out))[0] == 2
    assert os.listdir(out) == [output.GRID_CSV]
    assert (out / output.GRID_CSV).read_text() == "sentinel"


def test_model_failure_prints_the_chain_and_writes_nothing(tmp_path, capsys):
    # rho next to 1 lies inside its range, but with the quadrature the
    # objectives' integrals fail there (docs/parameters.md).
    bad = _param_file(tmp_path, "near_one.json", lambda d: d.update(rho=0.99999999))
    code, stdout, err = run(capsys, "grid", bad, "-n", "3", "-o", str(tmp_path / "out"), "-q",
                            "--library-defaults")
    assert code == 1 and stdout == ""
    lines = err.splitlines()
    assert "the model failed with status 5" in lines[0]
    # The chain, then the library's debug lines (tbsm._stderr), if it printed any.
    chain = [line for line in lines[1:] if not line.startswith("  # error debug: ")]
    assert chain[-1].endswith("Could not evaluate objective funcs [5]")
    assert all(line.startswith("  gsl error @ ") for line in chain)
    assert lines[1:1 + len(chain)] == chain
    assert not (tmp_path / "out").exists()


def test_records_outside_the_ranges_are_refused_or_warned_about(tmp_path, capsys):
    # A record the formulas cannot evaluate (price_slope < 0: the bounds'
    # search fails) is refused before any work, in one line naming the field
    # and its range, from a file or from --set; rho = 0 with the tail term
    # on evaluates and gets one warning line, recorded in the outputs.
    bad = _param_file(tmp_path, "neg.json", lambda d: d.update(price_slope=-1.0))
    for argv in (["grid", bad], ["grid", "--set", "price_slope=-1"]):
        code, stdout, err = run(capsys, *argv, "-n", "3", "-o", str(tmp_path / "out"), "-q")
        assert code == 2 and stdout == "" and not (tmp_path / "out").exists()
        assert err.splitlines() == ["tbsm grid: price_slope = -1 is outside the range the "
                                    "formulas need: >= 0"]
    code, stdout, err = run(capsys, "grid", "--set", "rho=0", "--set", "price_slope=2.2",
                            "-n", "3", "-o", str(tmp_path / "out"), "-q", "--no-plot")
    assert code == 0
    [warning] = [line for line in err.splitlines() if "warning" in line]
    assert warning.startswith("tbsm grid: warning: rho = 0 is outside its documented range "
                              "(rho != 0 when w_tail != 0)")
    meta = json.loads((tmp_path / "out" / "metadata.json").read_text())
    assert meta["set"] == {"rho": 0.0, "price_slope": 2.2}
    assert [w["field"] for w in meta["warnings"]] == ["rho"]
    code, stdout, err = run(capsys, "eval", "0.5", "0.5", "--set", "x=0.3", "--json")
    assert code == 0 and json.loads(stdout)["set"] == {"x": 0.3} and err == ""
    for item in ("bogus=1", "rho", "rho=x"):
        code, stdout, err = run(capsys, "eval", "0.5", "0.5", "--set", item)
        assert code == 2 and stdout == "" and "--set" in err, item


def test_a_failed_certified_search_keeps_the_grid_and_records_the_failure(
        tmp_path, capsys, base, monkeypatch):
    """The grid succeeds; the certified search, given one step per root search,
    fails.  The folder holds the grid, metadata.json the failure and its chain,
    the summary says so, and the status is 1."""
    real = tbsm.certified.search.equilibria
    chains = []

    def one_step(params, work=None):
        with tbsm.Work(**tbsm.ANALYSIS, max_iter=1) as w:
            try:
                return real(params, w)
            except tbsm.TbsmError as err:
                chains.append([str(r) for r in err.chain])
                raise
    monkeypatch.setattr(tbsm.certified.search, "equilibria", one_step)
    out = tmp_path / "out"
    code, stdout, err = run(capsys, "grid", "-n", "4", "-o", str(out), "-q", "--no-plot")
    (chain,) = chains
    assert code == 1 and chain[-1].endswith("Could not find the equilibria [5]")
    assert err.splitlines() == [
        f"tbsm grid: the certified equilibria failed with status 5 in tbsm_equilibria; the "
        f"grid's files in '{out}' are complete and metadata.json records the failure"]
    said = stdout.split("the search failed with status 5 in tbsm_equilibria\n")[1]
    assert said.splitlines()[:len(chain)] == [f"    {line}" for line in chain]
    assert f"    {out / output.METADATA}" in stdout.splitlines()
    saved = tbsm.read_grid(out)  # every file, each as its digest says
    assert set(os.listdir(out)) == FILES - {output.PNG}
    with tbsm.Work(**tbsm.ANALYSIS) as w:
        direct = tbsm.compute_Omega_data(4, base, w)
    assert saved.data.omega_a.tobytes() == direct.omega_a.tobytes()
    assert "certified_equilibria" not in saved.metadata
    assert saved.metadata["certified_equilibria_failure"] == {
        "status": 5, "function": "tbsm_equilibria", "chain": chain}
    with np.load(out / output.NPZ) as npz:
        assert "certified_equilibria" not in npz.files
        assert json.loads(npz["metadata"].item())["certified_equilibria_failure"]["chain"] == chain


def test_ctrl_c_cancels_through_the_progress_callback(tmp_path, capsys, monkeypatch):
    original = grid.compute_Omega_data_parallel
    seen = []

    def interrupted(n, params, progress=None, **kw):
        def wrapped(done, total):
            if not seen:
                signal.raise_signal(signal.SIGINT)  # as if Ctrl-C were pressed now
            seen.append(done)
            return progress(done, total)
        return original(n, params, progress=wrapped, **kw)

    monkeypatch.setattr(grid, "compute_Omega_data_parallel", interrupted)
    code, stdout, err = run(capsys, "grid", "-n", "15", "-o", str(tmp_path / "out"), "-j", "2")
    assert code == 130 and "cancelled" in err and stdout == ""
    assert seen[-1] < 15 * 15  # stopped by the callback, not finished
    assert not (tmp_path / "out").exists()
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


def test_serial_and_parallel_grid_write_the_same_arrays(tmp_path, capsys):
    for mode in ("--serial", "-j2"):
        assert run(capsys, "grid", "-n", "4", "-o", str(tmp_path / mode), mode, "--no-plot")[0] == 0
    a, b = (np.load(tmp_path / m / output.NPZ) for m in ("--serial", "-j2"))
    for name in tbsm.OmegaData.ARRAYS:
        np.testing.assert_array_equal(a[name], b[name])


WORK_OPTIONS = [
    # (options, the settings of every work area, the name the metadata records)
    ([], tbsm.ANALYSIS, "analysis"),
    (["--analysis"], tbsm.ANALYSIS, "analysis"),
    (["--library-defaults"], LIBRARY_DEFAULTS, "library-defaults"),
    (["--engine", "quadrature"], {**tbsm.ANALYSIS, "engine": "quadrature"}, "custom"),
    (["--engine", "closed-form", "--search", "brent", "--tol", "1e-9"],
     {"engine": "closed-form", "search": "brent", "epsabs": 1e-9, "epsrel": 1e-9}, "custom"),
]


@pytest.mark.parametrize("options, settings, name", WORK_OPTIONS)
def test_work_options_reach_the_work_areas_and_the_metadata(tmp_path, capsys, base, options,
                                                            settings, name):
    """The research setting by default; --library-defaults is the library's
    own work area, bit for bit; each option changes one setting."""
    folder = tmp_path / "o"
    code, out, _ = run(capsys, "grid", "-n", "3", "-o", str(folder), *options, "--no-plot")
    assert code == 0
    got = tbsm.read_grid(folder)
    work = got.metadata["work"]
    assert {k: work[k] for k in settings} == settings and got.metadata["setting"] == name
    labels = {"analysis": "research setting (", "library-defaults": "library defaults ("}
    said = [n for n, label in labels.items() if label in out.splitlines()[1]]
    assert said == ([name] if name in labels else [])
    with (tbsm.Work() if name == "library-defaults" else tbsm.Work(**settings)) as w:
        want = tbsm.compute_Omega_data(3, base, w)
    for array in tbsm.OmegaData.ARRAYS:
        np.testing.assert_array_equal(getattr(got.data, array), getattr(want, array), array)


@pytest.mark.parametrize("argv, message", [
    (["--analysis", "--engine", "quadrature"], "--analysis sets --engine itself"),
    (["--analysis", "--tol", "1e-5"], "--analysis sets --tol itself"),
    (["--library-defaults", "--search", "fast"], "--library-defaults sets --search itself"),
    (["--analysis", "--library-defaults"], "not allowed with argument"),
    (["--tol", "-1"], "a tolerance must be positive and finite, not -1"),
])
def test_conflicting_or_bad_work_options_exit_2(tmp_path, capsys, argv, message):
    code, _, err = run(capsys, "grid", "-n", "3", "-o", str(tmp_path / "o"), *argv)
    assert code == 2 and message in err and not (tmp_path / "o").exists()


def test_threads_beyond_the_librarys_maximum_are_capped_and_said(tmp_path, capsys):
    # 70 x 70 cells at the research setting repay 64 threads, 2 x 2 cells
    # one, and the summary says why no more.
    for n, threads, why in (("70", "64 threads", "(-j 100000 capped at the library's maximum)"),
                            ("2", "1 thread", "(of -j 100000: a grid this size repays no more)")):
        out_dir = tmp_path / n
        code, out, _ = run(capsys, "grid", "-n", n, "-o", str(out_dir), "-j", "100000",
                           "--no-plot")
        assert code == 0
        assert f"parallel grid, {threads} {why}" in out
        assert tbsm.read_grid(out_dir).metadata["grid"]["threads"] == int(threads.split()[0])


def test_eval_json_is_json_when_objectives_are_nan(tmp_path, capsys):
    nan_objectives = _param_file(tmp_path, "q2.json", lambda d: d.update(q_2=1.0))
    code, out, _ = run(capsys, "eval", "0.5", "0.5", "-p", nan_objectives, "--json")
    assert code == 0
    got = json.loads(out, parse_constant=lambda c: pytest.fail(f"{c} is not JSON"))
    assert got["omega_a"] is None and got["omega_b"] is None and got["ka"] is not None


def test_closed_pipe_ends_quietly(lib):
    """stdout closed before anything is written, as by `| head -0`."""
    r, w = os.pipe()
    os.close(r)
    env = dict(os.environ, TBSM_LIBRARY=lib.path, PYTHONPATH=PY_DIR)
    p = subprocess.run([sys.executable, "-m", "tbsm", "params", "--fields"], stdout=w,
                       stderr=subprocess.PIPE, env=env, timeout=60)
    os.close(w)
    assert (p.returncode, p.stderr) == (141, b"")


def test_params_format_follows_the_suffix(tmp_path, capsys):
    code, _, err = run(capsys, "params", "--json", "-o", str(tmp_path / "x.toml"))
    assert code == 2 and "the suffix decides the format" in err
    assert run(capsys, "params", "--json", "-o", str(tmp_path / "x.json"))[0] == 0
    assert json.loads((tmp_path / "x.json").read_text()) == tbsm.Params.baseline().as_dict()
    assert os.listdir(tmp_path) == ["x.json"]


def test_version(capsys):
    code, out, _ = run(capsys, "--version")
    lib = tbsm.load()
    assert code == 0
    assert out == (f"tbsm {tbsm.__version__}, library {lib.version} (64-bit, commit "
                   f"{lib.source_commit}) at {os.path.abspath(lib.path)}\n")


def test_eval_prints_the_pair(capsys, base):
    code, out, _ = run(capsys, "eval", "0.3", "0.8", "--json")
    assert code == 0
    got = json.loads(out)
    with tbsm.Work(**tbsm.ANALYSIS) as w:  # the command line's default
        ka, kb = tbsm.lowlevel.k_fcls_from_ps(0.3, 0.8, base, w)
        impact, kdag, oa, ob = tbsm.lowlevel.two_objectives(ka, kb, base, w)
    assert got == dict(pa=0.3, pb=0.8, ka=ka, kb=kb, impact=impact, kdag=kdag,
                       omega_a=oa, omega_b=ob)
    code, out, _ = run(capsys, "eval", "0.3", "0.8")
    assert code == 0 and [line.split()[0] for line in out.splitlines()] == list(got)


@pytest.mark.parametrize("argv", [["eval", "0", "0.5"], ["eval", "0.5", "1.5"],
                                  ["eval", "0.5", "x"]])
def test_eval_rejects_bad_ps(capsys, argv):
    code, out, err = run(capsys, *argv)
    assert code == 2 and out == "" and err.count("\n") == 1


def test_params_prints_and_writes_the_baseline(tmp_path, capsys, base):
    code, out, _ = run(capsys, "params")
    assert code == 0 and tomllib.loads(out) == base.as_dict()
    code, out, _ = run(capsys, "params", "--json")
    assert json.loads(out) == base.as_dict()
    for name in ("start.toml", "start.json"):
        assert run(capsys, "params", "-o", str(tmp_path / name))[0] == 0
        assert tbsm.Params.load(tmp_path / name) == base
    code, out, _ = run(capsys, "params", "--fields")
    assert [line.split()[0] for line in out.splitlines()] == list(tbsm.FIELD_NAMES)
