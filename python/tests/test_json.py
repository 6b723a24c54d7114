"""One rule for every JSON text the package prints or writes: valid JSON,
non-finite numbers as null (tbsm._json)."""
import ast
import dataclasses
import json
import math
import os

import numpy as np
import pytest

import tbsm
from conftest import REPO
from tbsm import cli, output
from tbsm._json import dumps

INF, NAN = math.inf, math.nan


def strict(text: str):
    """json.loads that fails on the NaN/Infinity literals Python's json accepts."""
    return json.loads(text, parse_constant=lambda c: pytest.fail(f"{c} is not JSON"))


@pytest.mark.parametrize("value, text", [
    (NAN, "null"),
    (INF, "null"),
    (-INF, "null"),
    (np.float64("nan"), "null"),
    (np.float32("-inf"), "null"),
    ({"a": [1.5, NAN, (INF, -0.0)]}, '{"a": [1.5, null, [null, -0.0]]}'),
    (np.array([[1.0, np.nan], [-np.inf, 2.0]]), "[[1.0, null], [null, 2.0]]"),
    ((np.int64(3), np.bool_(True), None, "nan"), '[3, true, null, "nan"]'),
    # Finite extremes keep every bit.
    ([5e-324, -1.7976931348623157e308, 0.1], "[5e-324, -1.7976931348623157e+308, 0.1]"),
])
def test_non_finite_numbers_are_null_and_finite_ones_exact(value, text):
    assert dumps(value) == text
    back = strict(dumps(value))
    if isinstance(value, list):
        assert [float(x).hex() for x in back] == [float(x).hex() for x in value]


def test_the_package_has_one_json_writer():
    """Every json.dump/json.dumps of the package is the one in tbsm._json."""
    if REPO is None:
        pytest.skip("needs the source tree")
    package = os.path.join(REPO, "python", "tbsm")
    calls = []
    for folder, _, files in os.walk(package):
        for name in files:
            if not name.endswith(".py"):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as f:
                tree = ast.parse(f.read())
            calls += [f"{os.path.relpath(path, package)}:{node.lineno}"
                      for node in ast.walk(tree)
                      if isinstance(node, ast.Attribute) and node.attr in ("dump", "dumps")
                      and isinstance(node.value, ast.Name) and node.value.id == "json"]
    assert calls == [f"_json.py:{_line('_json.py', 'return json.dumps(')}"]


def _line(name, text):
    with open(os.path.join(REPO, "python", "tbsm", name), encoding="utf-8") as f:
        return next(k for k, line in enumerate(f, 1) if text in line)


@pytest.fixture
def vertical(monkeypatch):
    """tbsm.equilibria with the first equilibrium's best responses vertical
    (slopes +inf and -inf) and bank B's regret undefined, as a record of the
    library could carry them."""
    real = tbsm.certified.search.equilibria

    def equilibria(params, work=None, **extra):
        eq = real(params, work, **extra)
        e = dataclasses.replace(eq[0], slope_a=INF, slope_b=-INF, regret_b=NAN)
        return dataclasses.replace(eq, points=(e,))
    # The search itself, which the grid's files and the search along a
    # field call, and its name in the package, which the command calls.
    monkeypatch.setattr(tbsm.certified.search, "equilibria", equilibria)
    monkeypatch.setattr(tbsm.certified, "equilibria", equilibria)


def _grid_records(folder, out):
    with np.load(folder / output.NPZ) as npz:
        inside = strict(npz["metadata"].item())
    meta = strict((folder / output.METADATA).read_text())
    return [meta["certified_equilibria"]["equilibria"][0],
            inside["certified_equilibria"]["equilibria"][0]]


def _along_records(folder, out):
    return [strict(out)["equilibria"][0],
            strict((folder / "equilibria_along.json").read_text())["equilibria"][0]]


@pytest.mark.parametrize("argv, records", [
    (["equilibria", "--json"], lambda folder, out: [strict(out)["equilibria"][0]]),
    (["equilibria", "--along", "price_slope", "1.9", "2.1", "--num", "2", "--json", "-o", "{}"],
     _along_records),
    (["grid", "-n", "3", "--no-plot", "-q", "--serial", "-o", "{}"], _grid_records),
], ids=["equilibria", "along", "grid"])
def test_every_record_of_equilibria_writes_non_finite_numbers_as_null(
        tmp_path, capsys, vertical, argv, records):
    folder = tmp_path / "out"
    assert cli.main([a.format(folder) for a in argv]) == 0
    for e in records(folder, capsys.readouterr().out):
        assert (e["slope_a"], e["slope_b"], e["regret_b"]) == (None, None, None)
        assert e["regret_a"] == 0.0 and (e["pa"], e["pb"]) == (1.0, 1.0)


def test_a_grid_folder_written_before_the_rule_still_reads(tmp_path, base):
    """Folders of earlier versions hold "nan", "inf" strings in metadata.json."""
    with tbsm.Work(**tbsm.ANALYSIS) as w:
        data = tbsm.compute_Omega_data(2, base, w)
    tbsm.write_grid(tmp_path, data, base, plot=False)
    meta = strict((tmp_path / output.METADATA).read_text())
    meta["certified_equilibria"] = {"tolerance": 1e-10, "equilibria": [
        {"pa": 1.0, "pb": 1.0, "slope_a": "inf", "regret_b": "nan"}]}
    (tmp_path / output.METADATA).write_text(json.dumps(meta, indent=1))
    again = tbsm.read_grid(tmp_path)
    assert again.metadata == meta
    assert again.data.omega_a.tobytes() == data.omega_a.tobytes()
