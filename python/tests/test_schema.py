"""The schema: fields' domains and the conditions between them against the
library's own failures, and one set of validators behind every reader of
an input (the command line, sweep files, the explorer's requests,
parameter files, tbsm.Work)."""
import math

import numpy as np
import pytest

import tbsm
from tbsm import schema
from tbsm.cli import main
from tbsm.sweep import sweepfile

# (changes to the baseline, what schema.violations names, whether a grid at
# the library's defaults fails): the domains and conditions are the ones
# the formulas need, so a record they refuse is one the library cannot
# compute, and a condition's "when" spares the records it says it spares.
VIOLATIONS = [
    ({}, [], False),
    ({"rho": 1.0}, [("rho", "-1 < rho < 1")], True),
    ({"rho2": -1.0}, [("rho2", "-1 < rho2 < 1")], True),
    ({"size_a": 0.0, "size_b": 0.0},
     [("size_a", "size_a + size_b > 0"), ("size_b", "size_a + size_b > 0")], True),
    ({"size_a": -1.0}, [("size_a", ">= 0")], True),
    ({"price_slope": -1.0}, [("price_slope", ">= 0")], True),
    ({"q_1": 1.5}, [("q_1", "0 < q_1 < 1 when w_spread != 0")], True),
    ({"q_1": 1.5, "w_spread": 0.0}, [], False),
    ({"rho": 0.0}, [("rho", "rho != 0 when w_tail != 0")], False),
    ({"rho": 0.0, "w_tail": 0.0}, [], False),
    ({"x_vol": 0.0}, [("x_vol", "!= 0 when w_tail != 0")], False),
    ({"price_slope": math.nan}, [("price_slope", ">= 0")], True),
    # No formula evaluates at an infinity, "any real" included; at w_cap =
    # inf the library does not fail, it returns infinite objectives.
    ({"x": math.inf}, [("x", "any real")], True),
    ({"w_cap": math.inf}, [("w_cap", "any real")], False),
]


def test_set_refuses_an_infinite_field(capsys):
    # At w_cap = inf the certified search found no equilibrium and the
    # planner an infinite welfare: a damaged result, now refused first.
    assert main(["equilibria", "--set", "w_cap=inf"]) == 2
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err.splitlines() == [
        "tbsm equilibria: w_cap = inf is outside the range the formulas need: any real"]


@pytest.mark.parametrize("changes, named, fails", VIOLATIONS)
def test_violations_name_what_the_formulas_need(base, changes, named, fails):
    params = base.replace(**changes)
    assert [(v["field"], v["range"]) for v in schema.violations(params.as_dict())] == named
    try:
        tbsm.compute_Omega_data(3, params)
        failed = False
    except tbsm.TbsmError as err:
        failed = err.status == 5
    assert failed is fails


def test_each_range_is_made_from_its_domain_and_conditions():
    """The prose every reader sees (FIELDS, docs/parameters.md) starts with
    the domain as data and names every condition the checks apply."""
    assert tbsm.FIELDS == tuple((s.name, s.doc) for s in schema.FIELD_SPECS)
    for spec in schema.FIELD_SPECS:
        assert spec.range.startswith(spec.domain_text)
        assert all(c.text in spec.range for _, c in spec.conditions)
        named = {spec.name} | {f for _, c in spec.conditions for f in c.fields}
        if spec.when is not None:
            named |= set(spec.when.fields)
        assert named <= set(schema.FIELD_NAMES), spec.name
        assert schema.split_doc(spec.name, spec.doc)["range"] == spec.range
    domains = [schema.Domain(), schema.Domain(lo=0.0), schema.Domain(lo=0.0, lo_closed=False),
               schema.open_interval(-1.0, 1.0), schema.Domain(0.0, 2.5),
               schema.Domain(0.0, 1.0, lo_closed=False), schema.Domain(hi=3.0, hi_closed=False),
               schema.Domain(nonzero=True)]
    assert [d.describe("v") for d in domains] == [
        "any real", ">= 0", "> 0", "-1 < v < 1", "0 <= v <= 2.5", "0 < v <= 1", "< 3", "!= 0"]
    # (domain, values inside, values outside): each end open or closed on its own.
    for d, inside, outside in [
            (schema.Domain(0.0, 1.0), [0.0, 1.0, 0.5], [math.nan, 1.5, -1e-300]),
            (schema.open_interval(0.0, 1.0), [0.5, 5e-324], [0.0, 1.0]),
            (schema.Domain(0.0, 1.0, lo_closed=False), [1.0, 0.5], [0.0]),
            (schema.Domain(0.0, 1.0, hi_closed=False), [0.0], [1.0]),
            (schema.Domain(nonzero=True), [-1e-300, 1e300], [0.0, -0.0, math.nan])]:
        assert [d.holds(v) for v in inside + outside] == \
            [True] * len(inside) + [False] * len(outside), d


# (validator and its arguments, value, exception type, words of the message)
VALIDATORS = [
    ((schema.number, "x"), True, TypeError, "x must be a number, not bool"),
    ((schema.number, "x"), "0.3", TypeError, "x must be a number, not str"),
    ((schema.number, "x"), 10 ** 400, ValueError, "x does not fit a double"),
    ((schema.number, "x"), math.inf, ValueError, "x is inf"),
    ((schema.number, "x"), math.nan, ValueError, "x is nan"),
    ((schema.integer, "n", 2, 9), 2.0, TypeError, "n must be an integer, not 2.0"),
    ((schema.integer, "n", 2, 9), False, TypeError, "n must be an integer"),
    ((schema.integer, "n", 2, 9), 1, ValueError, "n must be from 2 to 9, not 1"),
    ((schema.integer, "n", 2, 9), 10, ValueError, "n must be from 2 to 9, not 10"),
    ((schema.integer, "n", 2), 1, ValueError, "n must be at least 2, not 1"),
    ((schema.integer, "n", None, 9), 10, ValueError, "n must be at most 9, not 10"),
    ((schema.c_int, "bank"), 2 ** 31, OverflowError, "does not fit a C int"),
    ((schema.c_int, "bank"), 0.0, TypeError, "bank must be an integer, not float"),
    ((schema.choice, "engine", schema.ENGINES), "fast", ValueError,
     "engine must be one of quadrature, closed-form, not 'fast'"),
    ((schema.tolerance, "tol"), 0, ValueError, "tol must be positive and finite, not 0.0"),
    ((schema.tolerance, "tol"), -1e-9, ValueError, "tol must be positive and finite"),
    ((schema.tolerance, "tol"), math.inf, ValueError, "tol is inf"),
]


@pytest.mark.parametrize("check, value, kind, words", VALIDATORS)
def test_validators_refuse_with_their_type_and_message(check, value, kind, words):
    function, name, *args = check
    with pytest.raises(kind) as err:
        function(value, name, *args)
    assert isinstance(err.value, schema.Invalid) and words in str(err.value)


def test_validators_pass_what_they_accept_unchanged():
    assert schema.number(np.float32(0.5), "x") == 0.5 and schema.number(3, "x") == 3.0
    assert schema.integer(np.int64(5), "n", 2, 9) == 5
    assert schema.c_int(-(2 ** 31), "bank") == -(2 ** 31)
    assert schema.tolerance(1e-12, "tol") == 1e-12
    assert schema.choice("closed-form", "engine", schema.ENGINES) == "closed-form"


# (the setting, a bad value, every reader's message after the setting's name)
BAD_SETTINGS = [
    ("tol", 0.0, "must be positive and finite, not 0.0"),
    ("tol", -1.0, "must be positive and finite, not -1.0"),
    ("engine", "fast", "must be one of quadrature, closed-form, not 'fast'"),
    ("search", "newton", "must be one of brent, fast, not 'newton'"),
]


@pytest.mark.parametrize("setting, value, words", BAD_SETTINGS)
def test_a_bad_setting_is_refused_alike_by_every_reader(capsys, setting, value, words):
    """A sweep file, an explorer request and (for a tolerance) the command
    line refuse the same value with the same words, before any work."""
    from tbsm.explore import server
    key = {"tol": "epsabs"}.get(setting, setting)
    with pytest.raises(sweepfile.SweepSpecError) as err:
        sweepfile.from_mapping({"sweep": {key: value}, "axes": {"rho": [0.1]}})
    assert f"[sweep] {key} {words}" in str(err.value)
    request = {"params": tbsm.Params.baseline().as_dict(), "n": 5, "engine": "closed-form",
               "search": "fast", "tol": 1e-12, setting: value}
    with pytest.raises(server.RequestError) as err:
        server.parse_view(request)
    assert err.value.control == setting and f"{setting} {words}" in str(err.value)
    if setting == "tol":
        assert main(["eval", "0.5", "0.5", "--tol", repr(value)]) == 2
        assert f"a tolerance {words}" in capsys.readouterr().err


def test_a_parameter_file_names_its_field_to_every_reader():
    """ParamsError carries the field it is about: the explorer marks that
    control without reading the message."""
    from tbsm.explore import server
    bad = dict(tbsm.Params.baseline().as_dict(), rho="0.4")
    with pytest.raises(tbsm.ParamsError) as err:
        tbsm.Params.from_mapping(bad, "p.json")
    assert err.value.field == "rho" and "field 'rho' must be a number, not str" in str(err.value)
    request = {"params": bad, "n": 5, "engine": "closed-form", "search": "fast", "tol": 1e-12}
    with pytest.raises(server.RequestError) as err:
        server.parse_view(request)
    assert err.value.control == "rho"
