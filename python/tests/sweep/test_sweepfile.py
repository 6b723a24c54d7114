"""The sweep file and the output path, checked before anything starts:
every refusal is one line with exit status 2, starts no cluster and writes
nothing.  Designs: product order, chunking, and samples reproducible from
their seed with the stratification each design promises."""
import os
import textwrap

import numpy as np
import pytest

from tbsm import cli
from tbsm.sweep import from_mapping, runner, sweepfile, store as store_mod
from tbsm.sweep.plan import Plan, chunk_shape
from tbsm.sweep.sweepfile import SweepSpecError

import tomllib

GOOD = """
[sweep]
n = 5
[axes]
price_slope = [0.5, 1.5]
rho = {start = 0.2, stop = 0.6, num = 3}
"""


@pytest.fixture
def no_cluster(monkeypatch):
    """Fails the test if the sweep gets as far as starting a cluster."""
    def refuse(*a, **k):
        raise AssertionError("a cluster was started for a refused sweep")
    monkeypatch.setattr(runner, "cluster", refuse)


def write(folder, text, name="sweep.toml"):
    path = folder / name
    path.write_text(textwrap.dedent(text))
    return path


def run(capsys, *argv):
    code = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


BAD_SPECS = [
    ("[axes]\nnot_a_field = [1.0]\n", "[axes] unknown field 'not_a_field'"),
    ("[sample]\nsize = 4\nrhoo = {low = 0.1, high = 0.2}\n", "[sample] unknown field 'rhoo'"),
    ("[axes]\nrho = []\n", "[axes] rho: empty list"),
    ("[axes]\n", "[axes] is empty"),
    ("[axes]\nrho = {start = 0.1, stop = 0.5, num = 0}\n", "num must be at least 1"),
    ("[axes]\nsigma1 = {start = 0.0, stop = 1.0, num = 3, scale = \"log\"}\n",
     "log scale needs positive bounds"),
    ("[sample]\nsize = 8\nsigma1 = {low = -1.0, high = 1.0, scale = \"log\"}\n",
     "log scale needs positive bounds"),
    ("[sweep]\nmax_points = 10\n[axes]\nrho = {start = 0.1, stop = 0.5, num = 4}\n"
     "x = {start = 0, stop = 1, num = 3}\n", "12 points, more than max_points = 10"),
    ("[axes]\nrho = {start = 0.1, stop = 0.5, num = 1000}\n"
     "x = {start = 0, stop = 1, num = 1000}\n", "more than max_points = 100000"),
    ("[sweep]\nsize = 3\n[axes]\nrho = [0.1]\n", "[sweep] unknown key 'size'"),
    ("[sweep]\nn = 1\n[axes]\nrho = [0.1]\n", "n must be at least 2"),
    ("[sweep]\nengine = \"fast\"\n[axes]\nrho = [0.1]\n", "engine must be"),
    ("[sweep]\nepsabs = -1e-9\n[axes]\nrho = [0.1]\n", "epsabs must be positive"),
    ("[sweep]\nbase = \"missing.toml\"\n[axes]\nrho = [0.1]\n", "missing.toml"),
    ("[axes]\nrho = [0.1, 0.2, 0.1]\n", "rho repeats a value"),
    ("[axes]\nrho = [0.1, true]\n", "must be a number"),
    ("[axes]\nrho = [0.1]\n[sample]\nsize = 2\n", "not both"),
    ("[sweep]\nn = 5\n", "nothing to sweep"),
    ("[sample]\nsize = 4\nrho = {low = 0.5, high = 0.5}\n", "low must be below high"),
    ("[sample]\ndesign = \"halton\"\nsize = 4\nrho = {low = 0.1, high = 0.5}\n",
     "design must be one of"),
    ("[axes\nrho = [0.1]\n", "not valid TOML"),
    ("[grid]\nn = 3\n", "unknown table [grid]"),
    # Values that overflow double precision: the spacing of the range, or
    # the width of the box.
    ("[axes]\nprice_base = {start = -1e308, stop = 1e308, num = 3}\n",
     "[axes] price_base: the values overflow double precision"),
    ("[sample]\nsize = 4\nprice_base = {low = -1e308, high = 1e308}\n",
     "[sample] price_base: high - low overflows"),
    # Designs too large are refused before any axis is allocated.
    ("[axes]\nrho = {start = 0.1, stop = 0.5, num = 200000000}\n",
     "200000000 points, more than max_points"),
    ("[axes]\nrho = {start = 0.1, stop = 0.5, num = 1000000000000}\n",
     "1000000000000 points, more than max_points"),
    ("[axes]\nrho = {start = 0.1, stop = 0.5, num = 9223372036854775807}\n",
     "9223372036854775807 points, more than max_points"),
    # The optional variables: the planner's weights, the derivatives' fields.
    ("[sweep]\nplanner = \"mean\"\n[axes]\nrho = [0.1]\n", "[sweep] planner must be true"),
    ("[sweep]\nplanner = [1.0]\n[axes]\nrho = [0.1]\n", "[sweep] planner must be true"),
    ("[sweep]\nplanner = [0.0, 0.0]\n[axes]\nrho = [0.1]\n", "not both 0), not [0.0, 0.0]"),
    ("[sweep]\nplanner = [-1.0, 1.0]\n[axes]\nrho = [0.1]\n", "(finite, >= 0"),
    ("[sweep]\nderivatives = [\"rhoo\"]\n[axes]\nrho = [0.1]\n",
     "[sweep] derivatives: unknown field 'rhoo'"),
    ("[sweep]\nderivatives = []\n[axes]\nrho = [0.1]\n", "derivatives must be true, false"),
    ("[sweep]\nderivatives = [\"rho\", \"rho\"]\n[axes]\nrho = [0.1]\n",
     "derivatives repeats a field"),
]


@pytest.mark.parametrize("text, message", BAD_SPECS, ids=[m for _, m in BAD_SPECS])
def test_bad_sweep_files_exit_2_before_anything(tmp_path, capsys, no_cluster, text, message):
    path = write(tmp_path, text)
    out = tmp_path / "out.zarr"
    code, stdout, err = run(capsys, "sweep", path, "-o", out, "-q")
    assert code == 2
    assert message in err and len(err.strip().splitlines()) == 1, err
    assert sorted(os.listdir(tmp_path)) == ["sweep.toml"]  # nothing written beside it


def make_store(folder):
    """A laid-out store of GOOD (nothing computed), still held by its writer."""
    spec_path = write(folder, GOOD)
    plan = Plan.from_spec(sweepfile.load(spec_path))
    out = folder / "out.zarr"
    return spec_path, out, store_mod.create(out, plan)


@pytest.fixture
def big_file(tmp_path):
    path = tmp_path / "big.toml"
    path.write_text("# " + "x" * (1 << 20) + "\n[axes]\nrho = [0.1]\n")
    return path


@pytest.mark.parametrize("path, message", [
    ("/dev/zero", "cannot read sweep file '/dev/zero': not a regular file"),
    ("big", "longer than 1 MiB"),
    (".", "not a regular file"),
])
def test_sweep_files_that_are_not_small_regular_files_are_refused(tmp_path, capsys, no_cluster,
                                                                   big_file, path, message):
    path = big_file if path == "big" else path
    code, _, err = run(capsys, "sweep", path, "-o", tmp_path / "out.zarr")
    assert code == 2 and message in err and len(err.splitlines()) == 1, err
    assert not (tmp_path / "out.zarr").exists()


def listening_then_closed_port():
    """A port of 127.0.0.1 on which nothing listens (bound, then closed)."""
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


@pytest.mark.parametrize("options, message", [
    # Scheduler files that are not a scheduler's.
    (["--scheduler-file", "{garbage}"], "is not a Dask scheduler's file"),
    (["--scheduler-file", "{empty}"], "is not a Dask scheduler's file"),
    (["--scheduler-file", "{braces}"], "is not a Dask scheduler's file"),
    (["--scheduler-file", "/dev/zero"], "cannot read scheduler file '/dev/zero': not a regular "
                                        "file"),
    (["--scheduler-file", "{missing}"], "cannot read scheduler file"),
    # An address where nothing listens is refused at once, not after retries.
    (["--scheduler", "tcp://127.0.0.1:{port}"], "Connection refused"),
    (["--scheduler", "tcp://127.0.0.1"], "is not tcp://HOST:PORT"),
    # A local cluster has a bounded number of worker processes.
    (["--workers", "100000"], "a local cluster takes at most"),
    (["--workers", "-1"], "must be at least 0"),
    # The output path.
    (["-o", ""], "the output path is empty"),
    (["-o", "/sys/out.zarr"], "cannot write in '/sys'"),
])
def test_bad_setups_exit_2_before_any_cluster(tmp_path, capsys, no_cluster, options, message):
    import time
    files = {"garbage": "not json at all", "empty": "", "braces": "{}"}
    for name, text in files.items():
        (tmp_path / f"{name}.json").write_text(text)
    names = {name: str(tmp_path / f"{name}.json") for name in (*files, "missing")}
    options = [o.format(port=listening_then_closed_port(), **names) for o in options]
    spec_path = write(tmp_path, GOOD)
    out = ["-o", str(tmp_path / "out.zarr")] if "-o" not in options else []
    started = time.monotonic()
    code, stdout, err = run(capsys, "sweep", spec_path, *out, *options)
    assert code == 2 and message in err and len(err.splitlines()) == 1, err
    assert time.monotonic() - started < 15  # Dask's own retries take 20 s and more
    assert "resume" not in err and stdout == ""
    assert sorted(os.listdir(tmp_path)) == sorted(["sweep.toml", *(f"{n}.json" for n in files)])


def test_a_store_created_meanwhile_by_another_run_is_refused_in_one_line(tmp_path, capsys,
                                                                        monkeypatch):
    """Two runs creating one store: the loser finds the winner's store where
    it meant to rename its own."""
    spec_path = write(tmp_path, GOOD)
    out = tmp_path / "out.zarr"
    real_create = store_mod.create

    def race(path, plan, replace=False):
        real_create(path, plan).close()  # the other run wins
        return real_create(path, plan, replace)
    monkeypatch.setattr(store_mod, "create", race)
    code, _, err = run(capsys, "sweep", spec_path, "-o", out, "--workers", "0")
    assert code == 2 and len(err.splitlines()) == 1, err
    assert "was created by another run meanwhile" in err and "resume" not in err
    assert [n for n in os.listdir(tmp_path) if n.startswith(".")] == []  # no staging left


def test_a_store_being_written_is_refused(tmp_path, capsys, no_cluster):
    spec_path, out, writer = make_store(tmp_path)
    try:
        for extra in ("--resume", "--overwrite"):
            code, _, err = run(capsys, "sweep", spec_path, "-o", out, extra)
            assert code == 2 and "another tbsm sweep is writing" in err
    finally:
        writer.close()


def test_existing_store_needs_resume_or_overwrite(tmp_path, capsys, no_cluster):
    from sweeptools import store_files
    spec_path, out, writer = make_store(tmp_path)
    writer.close()
    before = store_files(out)
    code, _, err = run(capsys, "sweep", spec_path, "-o", out)
    assert code == 2 and "--resume to complete it, --overwrite to replace it" in err
    other = write(tmp_path, GOOD.replace("n = 5", "n = 7"), "other.toml")
    code, _, err = run(capsys, "sweep", other, "-o", out, "--resume")
    assert code == 2 and "holds a different sweep (n differs)" in err
    code, _, err = run(capsys, "sweep", spec_path, "-o", out, "--resume", "--overwrite")
    assert code == 2 and "not allowed with argument" in err
    assert store_files(out) == before


@pytest.mark.parametrize("kind", ["file", "folder"])
def test_output_that_is_not_a_store_is_never_touched(tmp_path, capsys, no_cluster, kind):
    spec_path = write(tmp_path, GOOD)
    target = tmp_path / "target"
    if kind == "file":
        target.write_text("precious")
    else:
        target.mkdir()
        (target / "precious.txt").write_text("precious")
    for extra in ([], ["--overwrite"], ["--resume"]):
        code, _, err = run(capsys, "sweep", spec_path, "-o", target, *extra)
        assert code == 2 and "is not a sweep store" in err
    assert (target.read_text() if kind == "file" else
            (target / "precious.txt").read_text()) == "precious"
    for command in (["sweep-plot", target, "-o", tmp_path / "figs"], ["sweep-check", target]):
        code, _, err = run(capsys, *command)
        assert code == 2 and "not a sweep store" in err


def test_a_different_base_record_is_a_different_sweep(tmp_path):
    """The identity holds the base values, not the file's name: editing the
    base file between runs must not let --resume mix two models."""
    base = tmp_path / "base.toml"
    import tbsm
    tbsm.Params.baseline().save(base)
    text = GOOD.replace("[sweep]\n", "[sweep]\nbase = \"base.toml\"\n")
    first = sweepfile.load(write(tmp_path, text))
    tbsm.Params.baseline().replace(x=0.31).save(base)
    second = sweepfile.load(write(tmp_path, text))
    assert first.fingerprint() != second.fingerprint()
    assert sweepfile.load(write(tmp_path, text + "# a comment\n")).fingerprint() == \
        second.fingerprint()


# --------------------------------------------------------------------------
# Designs
# --------------------------------------------------------------------------
def test_product_points_in_c_order_with_exact_axis_values():
    spec = from_mapping(tomllib.loads(GOOD + 'w_tail = {start = 0.5, stop = 8.0, num = 5, '
                                             'scale = "log"}\n'))
    assert spec.dims == ("price_slope", "rho", "w_tail") and spec.shape == (2, 3, 5)
    assert spec.values[2][0] == 0.5 and spec.values[2][-1] == 8.0
    np.testing.assert_allclose(spec.values[2], [0.5, 1.0, 2.0, 4.0, 8.0], rtol=1e-15)
    assert spec.point_values(0) == {"price_slope": 0.5, "rho": 0.2, "w_tail": 0.5}
    assert spec.point_values(29) == {"price_slope": 1.5, "rho": 0.6, "w_tail": 8.0}
    k = np.ravel_multi_index((1, 0, 3), spec.shape)
    assert spec.point_params(k).replace(price_slope=0.0, rho=0.0, w_tail=0.0) == \
        spec.base.replace(price_slope=0.0, rho=0.0, w_tail=0.0)


@pytest.mark.parametrize("shape, points, chunk", [
    ((7,), 3, (2,)), ((3, 4), 6, (1, 4)), ((3, 4), 8, (2, 4)), ((3, 4), 100, (3, 4)),
    ((2, 3, 5), 4, (1, 1, 3)), ((2, 3, 5), 15, (1, 3, 5)), ((2, 3, 5), 1, (1, 1, 1)),
    # A 100 x 100 design at about 95 points a task: halves of rows, not 95 + 5.
    ((100, 100), 95, (1, 50)), ((100,), 3, (2,)), ((31,), 8, (8,)), ((1000,), 999, (500,))])
def test_chunks_follow_the_axes_without_near_empty_remainders(shape, points, chunk):
    assert chunk_shape(shape, points) == chunk
    assert np.prod(chunk) <= points
    last = shape[-1] % chunk[-1]
    assert last == 0 or 2 * last >= chunk[-1]  # a remainder holds at least half a chunk
    flat = np.arange(np.prod(shape)).reshape(shape)
    grid = [range(0, s, c) for s, c in zip(shape, chunk)]
    for corner in np.array(np.meshgrid(*grid, indexing="ij")).reshape(len(shape), -1).T:
        block = flat[tuple(slice(i, i + c) for i, c in zip(corner, chunk))].ravel()
        assert np.array_equal(block, np.arange(block[0], block[0] + block.size))


def sample(design, size, seed, extra=""):
    return from_mapping(tomllib.loads(
        f'[sample]\ndesign = "{design}"\nsize = {size}\nseed = {seed}\n'
        f'rho = {{low = 0.1, high = 0.7}}\nsigma1 = {{low = 0.01, high = 1.0, scale = "log"}}\n'
        + extra))


@pytest.mark.parametrize("design", ["sobol", "latin", "random"])
def test_samples_are_reproducible_from_the_seed(design):
    a, b, c = sample(design, 64, 7), sample(design, 64, 7), sample(design, 64, 8)
    assert a.dims == ("point",) and a.fields == ("rho", "sigma1") and a.shape == (64,)
    for x, y in zip(a.values, b.values):
        assert np.array_equal(x.view(np.int64), y.view(np.int64))
    assert not np.array_equal(a.values[0], c.values[0])
    assert a.fingerprint() == b.fingerprint() != c.fingerprint()
    rho, sigma1 = a.values
    assert np.all((0.1 <= rho) & (rho < 0.7)) and np.all((0.01 <= sigma1) & (sigma1 < 1.0))


@pytest.mark.parametrize("design", ["sobol", "latin"])
def test_sample_designs_are_stratified(design):
    """Latin hypercube: one point in each of the `size` equal slices of every
    field.  Scrambled Sobol with 2^m points is a (t, m, s)-net: each field's
    one-dimensional projection has one point in each of the 2^m slices too.
    Random points promise neither (and 64 of them almost surely miss one)."""
    size = 64
    spec = sample(design, size, 3)
    rho, sigma1 = spec.values
    u_rho = (rho - 0.1) / 0.6
    u_sigma1 = np.log(sigma1 / 0.01) / np.log(100.0)
    for u in (u_rho, u_sigma1):
        slices = np.floor(u * size).astype(int)
        assert sorted(slices) == list(range(size))


# --------------------------------------------------------------------------
# The guide
# --------------------------------------------------------------------------
def _guide() -> str:
    repo = os.path.dirname(os.path.dirname(sweepfile.__file__))  # python/tbsm
    page = os.path.join(repo, "..", "..", "docs", "sweeps.md")
    if not os.path.exists(page):
        pytest.skip("needs the repository's docs/")
    with open(page, encoding="utf-8") as f:
        return f.read()


def test_the_guides_sweep_files_and_settings_table(tmp_path):
    import re
    import tbsm
    text = _guide()
    tbsm.Params.baseline().save(tmp_path / "mymodel.toml")
    blocks = re.findall(r"```toml\n(.*?)```", text, re.S)
    assert len(blocks) == 2
    for block in blocks:
        spec = from_mapping(tomllib.loads(block), folder=str(tmp_path))
        assert spec.npoints > 1
    table = re.search(r"`\[sweep\]` settings:\n\n(.*?)\n\n", text, re.S).group(1)
    documented = re.findall(r"^\| `(\w+)`(?:, `(\w+)`)? \|", table, re.M)
    keys = {k for pair in documented for k in pair if k}
    assert keys == set(sweepfile._SWEEP_KEYS)


def test_the_guides_task_sizes_are_the_cost_models():
    """docs/sweeps.md quotes the default task size at n = 21 and n = 5."""
    import re
    from tbsm.sweep import plan
    text = " ".join(_guide().split())
    quoted = re.search(r"at n = 21 that is (\d+) points with the closed form and the fast "
                       r"search, at n = 5 (\d+) points", text)
    work = {"engine": "closed-form", "search": "fast"}
    assert plan.task_points(21, work, 10**5) == int(quoted[1]) == 76
    assert plan.task_points(5, work, 10**5) == int(quoted[2]) == 177
    assert plan.task_points(21, work, 31) == 8  # at least four tasks
    grown = re.search(r"a design of 10\^6 points runs in ([\d,]+) tasks of (\d+) points", text)
    assert plan.task_points(21, work, 10**6) == plan.task_points(5, work, 10**6) \
        == int(grown[2]) == 500
    assert int(grown[1].replace(",", "")) == plan.MAX_TASKS


def test_the_slurm_dry_run_prints_the_job_script_and_writes_nothing(tmp_path, capsys,
                                                                    no_cluster):
    spec = tmp_path / "s.toml"
    spec.write_text("[axes]\nrho = [0.2, 0.4]\n")
    code = cli.main(["sweep", str(spec), "-o", str(tmp_path / "s.zarr"), "--slurm",
                     "--dry-run", "--workers", "3", "--slurm-cores", "4", "--slurm-memory",
                     "8G", "--slurm-partition", "short", "--slurm-time", "2:00:00",
                     "--slurm-sbatch=--account=proj", "--slurm-sbatch=#SBATCH --qos=low"])
    out, err = capsys.readouterr()
    assert code == 0, err
    lines = out.splitlines()
    assert lines[0] == "#!/bin/bash"
    for line in ("#SBATCH --cpus-per-task=4", "#SBATCH --mem=8G", "#SBATCH --time=2:00:00",
                 "#SBATCH --partition=short", "#SBATCH --account=proj", "#SBATCH --qos=low"):
        assert line in lines, out
    # The extra lines come after the sweep's own, so that they override them.
    assert lines.index("#SBATCH --account=proj") > lines.index("#SBATCH --output=/dev/null")
    worker = lines[-1]
    assert worker.startswith("exec ") and "distributed.cli.dask_worker tcp://SCHEDULER:PORT" \
        in worker and "--nworkers 4 --nthreads 1" in worker
    # 8 GiB shared by four one-thread worker processes.
    assert f"--memory-limit {2 << 30} " in worker
    assert not (tmp_path / "s.zarr").exists()


@pytest.mark.parametrize("options, message", [
    (["--slurm", "--slurm-memory", "lots"], "memory 'lots' is not a number"),
    (["--slurm", "--slurm-time", "soon"], "time limit 'soon' is not"),
    (["--slurm", "--slurm-partition", "a b"], "partition 'a b' is not"),
    (["--slurm-partition", "short"], "go with --slurm"),
    (["--dry-run"], "go with --slurm"),
    (["--slurm", "--workers", "0"], "not with --slurm"),
])
def test_bad_slurm_options_exit_2_before_anything(tmp_path, capsys, no_cluster, options,
                                                  message):
    spec = tmp_path / "s.toml"
    spec.write_text("[axes]\nrho = [0.2, 0.4]\n")
    code = cli.main(["sweep", str(spec), "-o", str(tmp_path / "s.zarr"), *options])
    err = capsys.readouterr().err
    assert code == 2 and message in err and len(err.splitlines()) == 1, err
    assert not (tmp_path / "s.zarr").exists()
