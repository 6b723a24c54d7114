"""The user guide against the code: the generated parameter table, the
`params --fields` output, the C record and the guide's claims about fields
outside their range all have to agree with FIELDS and with the library."""
import importlib.util
import json
import math
import os
import re

import numpy as np
import pytest

import tbsm
from tbsm import cli

from conftest import REPO

pytestmark = pytest.mark.skipif(REPO is None, reason="needs the repository (docs/, tools/)")


def _generator():
    path = os.path.join(REPO, "tools", "gen_param_docs.py")
    spec = importlib.util.spec_from_file_location("gen_param_docs", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def _pages():
    """The guide's pages (docs/img holds its pictures)."""
    return sorted(n for n in os.listdir(os.path.join(REPO, "docs")) if n.endswith(".md"))


def _read(*parts):
    with open(os.path.join(REPO, *parts), encoding="utf-8") as f:
        return f.read()


def test_parameter_page_is_generated_from_fields():
    gen = _generator()
    page = _read("docs", "parameters.md")
    assert gen.render(page) == page, "docs/parameters.md is stale: run tools/gen_param_docs.py"
    rows = re.findall(r"^\| (\d+) \| `(\w+)` \| ([^|]+) \|", page, flags=re.M)
    assert [(int(n), name) for n, name, _ in rows] == list(enumerate(tbsm.FIELD_NAMES, 1))
    base = tbsm.Params.baseline()
    assert all(float(v) == getattr(base, name) for _, name, v in rows)


def test_every_description_has_role_scale_range_and_outside():
    gen = _generator()
    for name, doc in tbsm.FIELDS:
        parts = gen.split(name, doc)
        assert all(parts[k].strip() for k in ("role", "scale", "range", "outside")), name
    with pytest.raises(ValueError, match="FIELDS\\['x'\\]"):
        gen.split("x", "a role without the labels")


def test_params_command_prints_fields_and_baseline(capsys):
    assert cli.main(["params", "--fields"]) == 0
    lines = capsys.readouterr().out.splitlines()
    base = tbsm.Params.baseline()
    assert len(lines) == len(tbsm.FIELDS)
    for line, (name, doc) in zip(lines, tbsm.FIELDS):
        printed_name, value, printed_doc = line.split(maxsplit=2)
        assert (printed_name, printed_doc) == (name, doc)
        assert float(value) == pytest.approx(getattr(base, name), rel=1e-5)


@pytest.mark.parametrize("setting", [[], ["--library-defaults"]])
def test_the_worked_example_is_what_eval_prints(capsys, setting):
    """docs/model.md's worked example at pa = pb = 0.5, to its six digits,
    in either setting of `tbsm eval`."""
    assert cli.main(["eval", "0.5", "0.5", "--json", *setting]) == 0
    got = json.loads(capsys.readouterr().out)
    example = " ".join(_section("model.md", "**Worked example**").split())
    for name, symbol in (("ka", "k_A"), ("kb", "k_B"), ("impact", "impact"), ("kdag", "kdag")):
        assert f"{symbol} = {got[name]:.6f}".replace("-", "\u2212") in example, name
    assert f"= {got['omega_a']:.6f}.".replace("-", "\u2212") in example


def test_fields_follow_the_c_header():
    header = _read("include", "tbsm.h")
    body = re.search(r"typedef struct tbsm_params \{(.*?)\} tbsm_params;", header, re.S).group(1)
    assert tuple(re.findall(r"double (\w+);", body)) == tbsm.FIELD_NAMES


def test_c_records_in_the_guide_are_the_baseline():
    """Every designated initialiser of all 22 fields shown in docs/ is the baseline record."""
    base = tbsm.Params.baseline().as_dict()
    found = 0
    for page in _pages():
        text = _read("docs", page)
        for block in re.findall(r"tbsm_params \w+ = \{(.*?)\};", text, re.S):
            values = dict(re.findall(r"\.(\w+) = ([-+0-9.eE]+)", block))
            if len(values) == 22:
                found += 1
                assert {k: float(v) for k, v in values.items()} == base, page
    assert found >= 1


def test_guide_links_resolve():
    for page in _pages():
        for target in re.findall(r"\]\(([^)#:]+)(?:#[^)]*)?\)", _read("docs", page)):
            assert os.path.exists(os.path.join(REPO, "docs", target)), f"{page}: {target}"


# Claims of the "Outside the range" column, checked on a 3 x 3 grid:
# (changes to the baseline, the last report of the grid's chain or None for
# success, and a reason that must appear somewhere in the chain).
FAILURES = [
    (dict(rho=1.0), "Failed computing k global upper bound", "function value is not finite"),
    (dict(rho=-1.2), "Failed computing k global upper bound", None),
    (dict(price_slope=-1.0), "Failed computing k global upper bound",
     "invalid interval (lower > upper)"),
    (dict(size_a=-0.5), "Failed computing bank A k bound", "invalid interval (lower > upper)"),
    (dict(size_b=-0.5), "Failed computing bank B k bound", "invalid interval (lower > upper)"),
    (dict(size_a=0.0, size_b=0.0), "Failed computing bank A k bound",
     "function value is not finite"),
    (dict(rho2=1.0), "Could not evaluate objective funcs", "Numerical integration failed"),
    (dict(q_1=1.5), "Could not evaluate objective funcs", "Numerical integration failed"),
    (dict(sigma2=40.0), "Could not evaluate objective funcs",
     "Failed finding root when computing tailrisk"),
]


@pytest.mark.parametrize("changes,last,inner", FAILURES,
                         ids=[",".join(f"{k}={v}" for k, v in c.items()) for c, _, _ in FAILURES])
def test_outside_the_range_fails_as_documented(base, changes, last, inner):
    with pytest.raises(tbsm.TbsmError) as caught:
        tbsm.compute_Omega_data(3, base.replace(**changes))
    reasons = [r.reason for r in caught.value.chain]
    assert caught.value.status == 5 and reasons[-1] == last
    assert inner is None or inner in reasons


def test_large_price_slope_keeps_every_bank_bound(base):
    # Phi rounds to 1 at the bracket's upper end; the bounds still solve
    steep = base.replace(price_slope=10.0)
    k_glob = tbsm.lowlevel.find_k_fcl_global_ubound(steep)
    for p in np.linspace(0.01, 1.0, 11):
        for bank in (0, 1):
            assert math.isfinite(tbsm.lowlevel.find_k_fcl_bank_ubound(bank, p, k_glob, steep))


@pytest.mark.parametrize("rho", [0.9999, 0.999999, -0.9999])
def test_rho_near_one_keeps_the_bounds_but_not_the_thresholds(base, rho):
    """The parameter table's claim: every bound is found, some thresholds
    are infinite, and the quadrature grid fails."""
    p = base.replace(rho=rho)
    k_glob = tbsm.lowlevel.find_k_fcl_global_ubound(p)
    grid = np.linspace(0.01, 1.0, 3)
    bounds = [[tbsm.lowlevel.find_k_fcl_bank_ubound(bank, q, k_glob, p) for q in grid]
              for bank in (0, 1)]
    assert np.isfinite(bounds).all()
    ks = [tbsm.lowlevel.k_fcls_from_ps_given_bounds(pa, pb, bounds[0][j], bounds[1][i], p)
          for i, pa in enumerate(grid) for j, pb in enumerate(grid)]
    assert np.isinf(ks).any()
    with pytest.raises(tbsm.TbsmError) as caught:
        tbsm.compute_Omega_data(3, p)
    assert caught.value.chain[-1].reason == "Could not evaluate objective funcs"


def _tail_only(base, **changes):
    """Both objectives with only the tail term on, divided by -w_tail: R itself."""
    p = base.replace(w_cap=0.0, w_spread=0.0, **changes)
    g = tbsm.compute_Omega_data(3, p)
    return [v / -p.w_tail for v in list(g.omega_a.ravel()) + list(g.omega_b.ravel())]


@pytest.mark.parametrize("changes", [dict(rho=0.0), dict(x_vol=0.0)])
def test_degenerate_innovation_makes_the_tail_term_a_step(base, changes):
    assert all(r in (0.0, 1.0) for r in _tail_only(base, **changes))
    assert 0.0 < _tail_only(base)[0] < 1.0  # the baseline's is a proper probability


def test_unreachable_tail_cap_saturates(base):
    assert all(r == 1.0 for r in _tail_only(base, tail_cap=5.0))
    assert all(0.0 <= r < 1e-100 for r in _tail_only(base, tail_cap=-5.0))


def test_quantile_levels_and_nan_weights(base):
    def omegas(**changes):
        g = tbsm.compute_Omega_data(3, base.replace(**changes))
        return list(g.omega_a.ravel()) + list(g.omega_b.ravel())
    assert all(math.isfinite(v) for v in omegas(q_1=0.0))
    assert all(math.isnan(v) for v in omegas(q_2=1.0))
    assert all(math.isnan(v) for v in omegas(w_cap=math.nan))
    # With the spread term off, the levels are not used at all.
    assert omegas(q_1=1.5, w_spread=0.0) == omegas(w_spread=0.0)


# --------------------------------------------------------------------------
# The output reference and the accuracy figures
# --------------------------------------------------------------------------
def _section(page, heading):
    """The text of a page from `heading` to the next heading of its level."""
    text = _read("docs", page)
    start = text.index(heading)
    level = heading.split(" ")[0] + " "
    end = text.find("\n" + level, start + len(heading))
    return text[start:end if end >= 0 else None]


def test_output_reference_names_every_file_key_and_field(tmp_path):
    from tbsm import output
    assert cli.main(["grid", "-n", "3", "-o", str(tmp_path / "o"), "-q"]) == 0
    for name in output.OUTPUTS:
        assert f"\n## {name}\n" in _read("docs", "outputs.md"), name
    with np.load(tmp_path / "o" / output.NPZ) as npz:
        keys = set(npz.files)
    npz_table = _section("outputs.md", f"## {output.NPZ}")
    documented = set(re.findall(r"^\| ((?:`\w+`(?:, )?)+) \|", npz_table, flags=re.M))
    assert {k for cell in documented for k in re.findall(r"`(\w+)`", cell)} == keys
    meta = tbsm.read_grid(tmp_path / "o").metadata
    meta_table = _section("outputs.md", f"## {output.METADATA}")
    for key, value in meta.items():
        assert f"| `{key}` |" in meta_table, key
        if isinstance(value, dict) and key != "params" and key != "files":
            for sub in value:
                assert f"`{sub}`" in meta_table, f"{key}.{sub}"
    for name in ("omega_grid.csv", "bounds.csv"):
        with open(tmp_path / "o" / name) as f:
            header = f.readline().strip().split(",")
        table = _section("outputs.md", f"## {name}")
        assert f"Header `{','.join(header)}`" in table
        assert re.findall(r"^\| `(\w+)` \|", table, flags=re.M) == header


def test_accuracy_figures_in_the_guide_are_the_measured_ones():
    """docs/model.md and docs/c-api.md quote tools/grid_accuracy.py on the
    51 x 51 baseline grid (a few seconds)."""
    path = os.path.join(REPO, "tools", "grid_accuracy.py")
    spec = importlib.util.spec_from_file_location("grid_accuracy", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    a = module.accuracy(51)
    model = _section("model.md", "## 12. Accuracy")
    capi = " ".join(_read("docs", "c-api.md").split())  # lines joined
    assert f"{a['off']} of the {a['cells']:,} cells" in model, a
    assert f"({a['off']} of {a['cells']:,} cells beyond 1e-5" in capi, a
    worst = f"{a['worst']:.1e}".replace("e-03", "e-3")
    assert f"off by {worst}" in model and f"up to {worst}" in capi, a
    assert f"pa = {a['at'][0]:.4f}, pb = {a['at'][1]:.4f}" in model
    assert (f"omega_{a['bank']} {a['got']:.7f}".replace("-", "\u2212") in model
            and f"{a['converged']:.7f}".replace("-", "\u2212") in model)
    apart = f"{a['engines_apart']:.0e}"
    assert f"agree to {apart}" in model and f"agree to {apart}" in capi, a
    model_joined = " ".join(model.split())
    assert f"within {a['analysis_apart']:.0e} of the converged one" in model_joined, a


def _quoted_runs():
    """Every command output the guide quotes: in a fenced block, a line
    ``$ tbsm ARGS`` and the lines of its output quoted under it (in the
    order printed; lines left out are allowed), as (page, args, lines)."""
    import shlex
    runs = []
    for page in _pages() + ["../README.md"]:
        for block in re.findall(r"^```[^\n]*\n(.*?)^```", _read("docs", page), re.S | re.M):
            for line in block.splitlines():
                if line.startswith("$ tbsm "):
                    runs.append((page, shlex.split(line[2:])[1:], []))
                elif runs and line.strip() and block.startswith("$ tbsm"):
                    runs[-1][2].append(line)
    return runs


def test_quoted_command_outputs_are_the_current_ones(capsys, monkeypatch):
    """Each quoted output is what the command prints now, line for line,
    rerun from the repository's root (a few seconds): the located values in
    the guide carry the digits their brackets support, from the current
    code."""
    runs = _quoted_runs()
    quoted = {(page, tuple(args)) for page, args, _ in runs}
    # The guide's located values are quoted this way (model.md's boundaries
    # along price_slope and w_tail, the regime diagrams' points, sweeps.md's
    # boundaries), so none of them can go stale.
    assert {("model.md", ("equilibria", "--along", "price_slope", "0", "3", "--num", "31")),
            ("model.md", ("regimes", "w_tail", "0.9", "1.9", "price_slope", "2.35", "2.7",
                          "examples/along/fold_record.json")),
            ("sweeps.md", ("equilibria", "--along", "price_slope", "1.9", "2.5"))} <= quoted
    monkeypatch.chdir(REPO)
    for page, args, lines in runs:
        assert lines, (page, args)
        assert cli.main(list(args)) == 0, (page, args)
        printed = capsys.readouterr().out.splitlines()
        at = 0
        for line in lines:
            assert line in printed[at:], (page, args, line)
            at = printed.index(line, at) + 1


def test_certified_boundaries_in_the_guide_are_the_computed_ones():
    """docs/model.md quotes `tbsm equilibria --along price_slope 0 3 --num 31`
    on the baseline (under a second), and its prose the located values,
    each to the digits its bracket supports; docs/sweeps.md those of
    `--along price_slope 1.9 2.5`."""
    from tbsm.certified.along import boundary_text
    from tbsm.printing import located
    text = _section("model.md", "## 13. The game and its certified equilibria")
    quoted = re.findall(r"    price_slope = (\S+ \[\S+ \S+\] \([^)]*\)):", text)
    along = tbsm.equilibria_along(tbsm.Params.baseline(), "price_slope", 0.0, 3.0, 31)
    assert quoted == [boundary_text(b) for b in along.boundaries]
    prose = " ".join(text.split())
    jump, appears, vanishes = (located(b.value, b.lower, b.upper) for b in along.boundaries)
    assert (f"at `price_slope` = {jump}, a second equilibrium (0.01, 1) appears at {appears} and "
            f"vanishes at {vanishes}") in prose
    assert "15 values per bank" in text and "tolerance" in text
    along = tbsm.equilibria_along(tbsm.Params.baseline(), "price_slope", 1.9, 2.5, 31)
    jump, appears, vanishes = (located(b.value, b.lower, b.upper) for b in along.boundaries)
    sweeps = " ".join(_read("docs", "sweeps.md").split())
    assert (f"the jump at {jump}, the second equilibrium from {appears} to {vanishes}."
            in sweeps)


def test_help_tells_everything_a_grid_caller_needs():
    import pydoc
    text = pydoc.render_doc(tbsm.compute_Omega_data_parallel, renderer=pydoc.plaintext)
    for needed in ("Parameters", "Returns", "Raises", "Notes", "works", "progress", "threads",
                   "engine", "Ctrl-C", "KeyboardInterrupt", "TbsmCancelled", "TbsmError",
                   "bit-identical", "lock", "64"):
        assert needed in text, needed
    for obj in (tbsm.Work, tbsm.Params, tbsm.TbsmError, tbsm.OmegaData, tbsm.compute_Omega_data,
                tbsm.read_grid, tbsm.write_grid, tbsm.lowlevel.work_stdinteg, tbsm.Params.load,
                tbsm.equilibria, tbsm.equilibria_along, tbsm.best_response, tbsm.Equilibria,
                tbsm.Equilibrium, tbsm.EquilibriaAlong, tbsm.Boundary, tbsm.Branch):
        doc = obj.__doc__ or ""
        assert any(s in doc for s in ("Parameters\n", "Attributes\n")), obj


@pytest.mark.parametrize("module", ["tbsm.work", "tbsm.grid", "tbsm._lib", "tbsm.params",
                                    "tbsm.certified.search", "tbsm.certified.along",
                                    "tbsm.certified.codec", "tbsm.printing", "tbsm.datasets",
                                    "tbsm.nfg"])
def test_docstring_examples_run(module):
    import doctest
    import importlib
    result = doctest.testmod(importlib.import_module(module))
    assert result.attempted > 0 and result.failed == 0


def test_golden_table_regenerates_byte_for_byte(lib, capsys, monkeypatch):
    """tools/gen_golden_quadrature.py, through the package, writes the checked-in table."""
    path = os.path.join(REPO, "tools", "gen_golden_quadrature.py")
    spec = importlib.util.spec_from_file_location("gen_golden_quadrature", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    monkeypatch.setattr("sys.argv", ["gen_golden_quadrature.py", lib.path])
    module.main()
    assert capsys.readouterr().out == _read("tests", "model", "golden_quadrature.inc")


def test_explorer_guide_states_its_limits_and_the_command_of_its_pictures(base):
    """docs/explore.md against the explorer: the limits it states, the tool
    that makes its pictures, the view they show and the sliders' spans."""
    from tbsm.explore import controls, server
    page = _read("docs", "explore.md")
    claims = (f"n (2 to {controls.MAX_N})", f"at most {server.BODY_LIMIT // 1024} KiB",
              f"n is at most {controls.MAX_N} (a grid of {controls.MAX_N} × {controls.MAX_N}",
              f"the panel takes at most {controls.MAX_ALONG_NUM} values")
    for claim in claims:
        assert claim in page, claim
    tool = _read("tools", "explore_screenshot.py")
    images = re.findall(r"\]\(img/([\w.-]+\.png)\)", page)
    assert images and all(f"- {image}:" in tool for image in images)
    assert "PYTHONPATH=python /usr/bin/python3 tools/explore_screenshot.py" in page
    assert 'VIEW = "#price_slope=2.1"' in tool and "price_slope = 2.1, where the game" in page
    eq = tbsm.equilibria(base.replace(price_slope=2.1))
    assert [(e.pa, e.pb) for e in eq] == [(0.01, 1.0), (1.0, 0.01)]
    assert "two certified equilibria, at\n(p_A, p_B) = (1, 0.01) and (0.01, 1)" in page
    assert controls.slider("rho", base.rho) == {"lo": -1.0, "hi": 1.0, "log": False}
    assert controls.slider("price_slope", base.price_slope) == {
        "lo": 0.0, "hi": 4 * base.price_slope, "log": False}
    assert controls.slider("size_b", base.size_b) == {
        "lo": base.size_b / 100, "hi": base.size_b * 100, "log": True}


def test_the_package_build_ships_every_subpackage():
    """pip installs the packages pyproject.toml lists: a subpackage missing
    there would be missing from every installed copy."""
    import tomllib
    listed = tomllib.loads(_read("python", "pyproject.toml"))["tool"]["setuptools"]["packages"]
    root = os.path.join(REPO, "python")
    found = sorted(os.path.relpath(d, root).replace(os.sep, ".")
                   for d, _, files in os.walk(os.path.join(root, "tbsm"))
                   if "__init__.py" in files)
    assert sorted(listed) == found
