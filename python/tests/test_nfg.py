"""The grid game as Gambit's strategic-form file: the payoff order (the
first player's strategy changes fastest) against hand-written files, a
reader of the format that gets the grid's surfaces back bit for bit and
finds the grid game's pure equilibria, and numbers that read back exactly."""
import re

import numpy as np
import pytest

import tbsm
from tbsm import cli, grid_game, nfg, output


def parse_nfg(text):
    """A reader of the payoff version of the format, written from its
    description: the header's title, players and strategy counts, an
    optional comment, then one payoff per player for each profile, the
    first player's strategy changing fastest."""
    tokens = re.findall(r'"(?:[^"\\]|\\.)*"|[{}]|[^\s{}"]+', text)
    assert tokens[:3] == ["NFG", "1", "R"]
    title, k = tokens[3], 4
    assert tokens[k] == "{"
    players = []
    k += 1
    while tokens[k] != "}":
        players.append(tokens[k])
        k += 1
    assert tokens[k + 1] == "{"
    k += 2
    counts = []
    while tokens[k] != "}":
        counts.append(int(tokens[k]))
        k += 1
    k += 1
    comment = tokens[k] if k < len(tokens) and tokens[k].startswith('"') else None
    numbers = [float(t) for t in tokens[k + (comment is not None):]]
    m, n = counts
    assert len(players) == 2 and len(numbers) == 2 * m * n
    a, b = np.empty((m, n)), np.empty((m, n))
    it = iter(numbers)
    for j in range(n):
        for i in range(m):
            a[i, j], b[i, j] = next(it), next(it)
    return title, players, a, b


def pure_equilibria(a, b):
    """Every profile where neither player gains by a deviation of its own."""
    return [(i, j) for i in range(a.shape[0]) for j in range(a.shape[1])
            if a[i, j] >= a[:, j].max() and b[i, j] >= b[i, :].max()]


# Hand-written: payoffs a[i, j] = 10 i + j + 1 and b = -a, so that any
# other order shows.
HAND = {
    (2, 2): 'NFG 1 R "two" { "Bank A" "Bank B" } { 2 2 }\n""\n\n'
            '1 -1 11 -11\n2 -2 12 -12\n',
    (3, 2): 'NFG 1 R "three by two" { "Bank A" "Bank B" } { 3 2 }\n"c"\n\n'
            '1 -1 11 -11 21 -21\n2 -2 12 -12 22 -22\n',
}


@pytest.mark.parametrize("shape, title, comment", [((2, 2), "two", ""),
                                                   ((3, 2), "three by two", "c")])
def test_payoffs_go_with_the_first_players_strategy_fastest(shape, title, comment):
    i, j = np.indices(shape)
    a = 10.0 * i + j + 1
    assert nfg.nfg_text(a, -a, title, comment=comment) == HAND[shape]
    _, _, ra, rb = parse_nfg(HAND[shape])
    assert np.array_equal(ra, a) and np.array_equal(rb, -a)


def test_the_grid_game_reads_back_bit_for_bit_with_its_equilibria(tmp_path):
    base = tbsm.Params.baseline().replace(price_slope=2.2)
    with tbsm.Work(**tbsm.ANALYSIS) as w:
        g = tbsm.compute_Omega_data(7, base, w)
    path = g.to_nfg(tmp_path / "game.nfg")
    text = open(path, encoding="utf-8").read()
    title, players, a, b = parse_nfg(text)
    assert players == ['"Bank A"', '"Bank B"'] and "7 x 7" in title
    assert a.tobytes() == g.omega_a.tobytes() and b.tobytes() == g.omega_b.tobytes()
    found = pure_equilibria(a, b)
    assert len(found) >= 2  # (0.01, 1) and (1, 0.01): an asymmetric pair
    assert found == [tuple(c) for c in grid_game.equilibrium_cells(g.omega_a, g.omega_b)]
    with pytest.raises(FileExistsError):
        g.to_nfg(path)
    g.omega_a[2, 3] = np.nan
    with pytest.raises(ValueError, match="1 payoff is not finite"):
        g.to_nfg(path, overwrite=True)
    assert open(path, encoding="utf-8").read() == text


def test_numbers_are_positional_and_read_back_exactly():
    rng = np.random.default_rng(20270102)
    bits = rng.integers(0, 2 ** 63, 4000, dtype=np.uint64) | \
        (rng.integers(0, 2, 4000, dtype=np.uint64) << np.uint64(63))
    values = bits.view(np.float64)
    values = values[np.isfinite(values)]
    assert len(values) > 3900 and (np.abs(values) < 1e-100).any() and (np.abs(values) > 1e100).any()
    values = np.concatenate([values, [0.0, -0.0, 1.0, 0.1, 5e-324, 1.7976931348623157e308]])
    for x in values:
        s = nfg.number(x)
        assert "e" not in s and "inf" not in s and float(s) == x, (x, s)
        assert np.signbit(float(s)) == np.signbit(x)


def test_the_grid_command_writes_the_game_with_its_set(tmp_path, capsys):
    folder = tmp_path / "g"
    assert cli.main(["grid", "-n", "4", "-o", str(folder), "-q", "--no-plot", "--nfg"]) == 0
    saved = tbsm.read_grid(folder)  # omega.nfg is among the files checked
    assert output.NFG in saved.metadata["files"]
    _, _, a, _ = parse_nfg((folder / output.NFG).read_text())
    assert a.tobytes() == saved.data.omega_a.tobytes()
    # A run without it replaces the whole set: no stale game is left.
    assert cli.main(["grid", "-n", "4", "-o", str(folder), "-q", "--no-plot"]) == 0
    assert not (folder / output.NFG).exists()
