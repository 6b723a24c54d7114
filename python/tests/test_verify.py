"""The independent dense check (tbsm.verify, tbsm equilibria --verify)."""
import dataclasses

import pytest

import tbsm
from tbsm.cli import main
from tbsm.verify import verify

# The audit's record with four equilibria, at price_slope 2.615: the stable
# (0.03485, 0.70797) sits 0.07 in p_B from the unstable one, near the fold
# where the two vanish (tests/game/test_equilibria.cpp keeps it too).
FOLD = dict(sigma1=0.2623, sigma2=0.379, gamma2=0.7007, price_base=-0.999, kdag_base=-0.9,
            cap_a=0.07099, cap_b=0.09495, size_a=0.5365, size_b=2.159, rho=0.6063,
            rho2=0.6711, x_decay=0.2926, x_vol=0.8708, price_slope=2.615, kdag_weight=0.4514,
            w_cap=1.459, w_spread=0.336, q_1=0.07477, q_2=0.5754, w_tail=1.396,
            tail_cap=0.05213, x=0.2316)


@pytest.fixture(scope="module")
def fold():
    params = tbsm.Params(**FOLD)
    with tbsm.Work(**tbsm.ANALYSIS) as w:
        return params, tbsm.equilibria(params, w)


def test_a_complete_set_passes_and_a_missing_point_is_found(fold):
    params, certified = fold
    assert len(certified) == 4
    v = verify(params, certified)
    assert v.ok and len(v.confirmed) == 4 and v.candidates >= 4
    # Each confirmed equilibrium is a certified one, to the check's accuracy.
    for (pa, pb), e in zip(v.confirmed, certified):
        assert abs(pa - e.pa) < 1e-5 and abs(pb - e.pb) < 1e-5
    # The search's set without its stable point nearest the fold: the
    # check reports that point, and only it.
    partial = [e for e in certified if not (e.pa < 0.04 and e.stable)]
    v = verify(params, partial)
    assert not v.ok and not v.beaten
    assert len(v.uncovered) == 1
    pa, pb = v.uncovered[0]
    assert abs(pa - 0.03485347) < 1e-5 and abs(pb - 0.70796533) < 1e-5


def test_a_point_a_dense_line_beats_is_reported(fold):
    params, certified = fold
    fake = dataclasses.replace(certified[1], pa=0.5, pb=0.5)  # its objectives are (0.0446, 0.638)'s
    v = verify(params, [*certified, fake])
    assert [b[:2] for b in v.beaten] == [(0.5, 0.5)] and v.beaten[0][2] > 0
    assert not v.ok


def test_command_verify_exit_status(capsys, tmp_path):
    assert main(["equilibria", "--verify"]) == 0
    out = capsys.readouterr().out
    assert "independent check (401 x 401 grid game" in out and "0 not covered" in out
    assert main(["equilibria", "--verify", "--along", "rho", "0.1", "0.2"]) == 2
    assert "--verify checks the set of one record" in capsys.readouterr().err
