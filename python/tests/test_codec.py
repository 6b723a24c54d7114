"""The one encoding of certified equilibria: JSON records, arrays and
datasets round-trip, every flag has one code, and the sweep store's
variables carry the same codes as the codec."""
import json
import math

import numpy as np
import pytest

import tbsm
from tbsm.certified import codec
from tbsm.certified.results import Equilibrium

# Every stability and every flag, and numbers that JSON turns into null.
POINTS = [
    Equilibrium(0.01, 1.0, -0.2, 0.1, 0.0, 1e-11, 0.0, -0.5, True, ()),
    Equilibrium(0.3, 0.4, -0.3, 0.2, 2e-12, 0.0, -1.5, 0.25, False, ("unconverged",)),
    Equilibrium(0.5, 0.01, -0.1, 0.3, 0.0, 0.0, math.inf, -math.inf, None,
                ("tie_a", "tie_b", "flat_a", "flat_b")),
]


def test_stability_and_flags_have_one_code_each():
    assert [codec.encode_stable(s) for s in (True, False, None)] == [1, 0, -1]
    assert [codec.decode_stable(c) for c in (1, 0, -1)] == [True, False, None]
    with pytest.raises(ValueError):
        codec.decode_stable(2)
    names = list(codec.FLAGS.values())
    for mask in range(32):  # every combination of the five bits
        flags = codec.decode_flags(mask)
        assert codec.encode_flags(flags) == mask and list(flags) == [
            n for n in names if n in flags]
    with pytest.raises(ValueError, match="unknown equilibrium flag"):
        codec.encode_flags(("tie_c",))
    assert codec.stable_attrs() == {"flag_values": [-1, 0, 1],
                                    "flag_meanings": "undecided unstable stable"}
    assert codec.flags_attrs()["flag_masks"] == [1, 2, 4, 8, 16]


def test_json_records_round_trip_with_non_finite_numbers_as_null():
    for e in POINTS:
        text = tbsm._json.dumps(codec.equilibrium_record(e))
        back = codec.equilibrium_from_record(json.loads(text))
        for name in codec.NUMBERS:
            v = getattr(e, name)
            assert getattr(back, name) == v if math.isfinite(v) else math.isnan(getattr(back, name))
        assert (back.stable, back.flags) == (e.stable, e.flags)
    with pytest.raises(ValueError):
        codec.equilibrium_from_record({**codec.equilibrium_record(POINTS[0]), "stable": 1})


def test_arrays_round_trip_with_padding_a_failed_set_and_a_truncated_one():
    sets = [POINTS, None, POINTS[:1], []]
    arrays = codec.to_arrays(sets)
    assert arrays["pa"].shape == (4, 3) and arrays["count"].tolist() == [3, -1, 1, 0]
    assert arrays["stable"].dtype == np.int8 and arrays["flags"].dtype == np.int8
    assert arrays["stable"][2].tolist() == [1, codec.NOT_AN_EQUILIBRIUM,
                                            codec.NOT_AN_EQUILIBRIUM]
    assert np.isnan(arrays["pa"][1]).all() and np.isnan(arrays["pb"][2, 1:]).all()
    assert codec.from_arrays(arrays, 0) == POINTS
    assert codec.from_arrays(arrays, 1) is None and codec.from_arrays(arrays, 3) == []
    narrow = codec.to_arrays(sets, width=2)
    assert narrow["count"][0] == 3 and codec.from_arrays(narrow, 0) == POINTS[:2]
    # A store keeps no slopes: they read as NaN.
    kept = {k: v for k, v in arrays.items() if not k.startswith("slope")}
    (e,) = codec.from_arrays(kept, 2)
    assert math.isnan(e.slope_a) and (e.pa, e.stable) == (0.01, True)


def test_datasets_hold_the_codes_with_their_meanings(base):
    eq = tbsm.equilibria(base.replace(price_slope=2.2))
    ds = eq.to_dataset()
    assert ds["stable"].values.tolist() == [1, 1] and ds["flags"].values.tolist() == [0, 0]
    assert {k: ds["stable"].attrs[k] for k in codec.stable_attrs()} == codec.stable_attrs()
    assert ds["stable"].attrs["long_name"] and ds["pa"].attrs["units"] == "1"
    assert ds["flags"].attrs["flag_meanings"] == "tie_a tie_b flat_a flat_b unconverged"
    along = tbsm.equilibria_along(base, "price_slope", 1.8, 2.2, 3)
    ds = along.to_dataset()
    assert ds["count"].values.tolist() == [len(s) for s in along.sets]
    assert ds["pa"].dims == ("price_slope", "equilibrium")
    assert [codec.decode_stable(c) for c in ds["stable"].values[-1][:len(along.sets[-1])]] == \
        [e.stable for e in along.sets[-1]]


def test_the_sweep_store_encodes_a_point_as_the_codec_does(base):
    """The store's per-equilibrium variables hold the codec's codes, with
    the same fill and the same CF meanings."""
    from tbsm.sweep import plan, worker
    params = base.replace(price_slope=2.2)
    with tbsm.Work(**tbsm.ANALYSIS) as w:
        stored = worker.point_equilibria(params, w)
        eq = tbsm.equilibria(params, w)
    arrays = codec.to_arrays([eq])
    for name in ("pa", "pb", "omega_a", "omega_b", "regret_a", "regret_b", "stable", "flags"):
        assert stored[f"equilibrium_{name}"].tolist() == arrays[name][0].tolist(), name
        assert stored[f"equilibrium_{name}"].dtype == arrays[name].dtype, name
    variables = {v.name: v for v in plan.VARIABLES}
    assert variables["equilibrium_stable"].fill == codec.NOT_AN_EQUILIBRIUM
    assert variables["equilibrium_stable"].attrs["flag_values"] == \
        codec.stable_attrs()["flag_values"]
    assert variables["equilibrium_flags"].attrs["flag_masks"] == codec.flags_attrs()["flag_masks"]
    assert variables["equilibrium_flags"].attrs["flag_meanings"] == \
        codec.flags_attrs()["flag_meanings"]
