"""The grid game as a Gambit strategic-form file (.nfg), so that Gambit's
solvers (gambit-enummixed, gambit-lcp, ...) give its mixed-strategy
equilibria.

Gambit's text format for a game in strategic form, payoff version::

    NFG 1 R "title" { "Bank A" "Bank B" } { 3 2 }
    "comment"

    a(1,1) b(1,1) a(2,1) b(2,1) a(3,1) b(3,1) a(1,2) b(1,2) ...

The header gives the players and the number of strategies of each; then
one payoff per player for every strategy profile, profiles in the order in
which the first player's strategy changes fastest.  For the grid game
player 1 is bank A, whose strategy i (counting from 1) is p_{i-1}, the
grid's row, and player 2 is bank B, whose strategy j is p_{j-1}, the
column: profile (i, j) carries omega_a[i-1, j-1] and omega_b[i-1, j-1].
So the file lists column 0 of both surfaces first, down its rows.

Every payoff is written as the shortest decimal that reads back to the
same double (positional notation: no exponent, which some readers of the
format do not take); a grid with a cell that is not finite has no such
game and is refused.
"""
from __future__ import annotations

import os

import numpy as np

from ._files import atomic_write_text

FORMAT_LINE = "NFG 1 R"
PLAYERS = ("Bank A", "Bank B")


def number(x: float) -> str:
    """`x` as the shortest positional decimal that reads back to the same double.

    >>> number(0.1), number(-1e-05), number(3.0)
    ('0.1', '-0.00001', '3')
    """
    return np.format_float_positional(float(x), unique=True, trim="-")


def _quoted(text: str) -> str:
    """A string of the format: in double quotes, a quote or backslash escaped."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def nfg_text(payoff_1: np.ndarray, payoff_2: np.ndarray, title: str = "",
             players: tuple[str, str] = PLAYERS, comment: str = "") -> str:
    """A two-player game in strategic form as Gambit's .nfg text.

    Parameters
    ----------
    payoff_1, payoff_2 : ndarray, shape (m, k)
        The players' payoffs: [i, j] when player 1 plays its strategy i and
        player 2 its strategy j.
    title, comment : str
    players : (str, str)

    Raises
    ------
    ValueError
        Shapes that differ or are empty, or a payoff that is not finite.
    """
    a = np.asarray(payoff_1, dtype=float)
    b = np.asarray(payoff_2, dtype=float)
    if a.ndim != 2 or a.shape != b.shape or 0 in a.shape:
        raise ValueError(f"the payoffs must be two matrices of one non-empty shape, not "
                         f"{a.shape} and {b.shape}")
    bad = int((~np.isfinite(a)).sum() + (~np.isfinite(b)).sum())
    if bad:
        raise ValueError(f"{bad} payoff{'s are' if bad > 1 else ' is'} not finite; a game in "
                         f"strategic form needs a number in every cell")
    m, k = a.shape
    head = (f"{FORMAT_LINE} {_quoted(title)} {{ {' '.join(map(_quoted, players))} }} "
            f"{{ {m} {k} }}\n{_quoted(comment)}\n\n")
    # Player 1's strategy changes fastest: column by column, down each column.
    lines = [" ".join(f"{number(a[i, j])} {number(b[i, j])}" for i in range(m))
             for j in range(k)]
    return head + "\n".join(lines) + "\n"


def write_nfg(path, payoff_1, payoff_2, *, title: str = "", players=PLAYERS,
              comment: str = "", overwrite: bool = True) -> str:
    """Writes `nfg_text` to `path` in one rename (`tbsm._files`); refuses an
    existing file (FileExistsError) unless `overwrite`.  Returns the path."""
    text = nfg_text(payoff_1, payoff_2, title, players, comment)
    path = os.fspath(path)
    if not overwrite and os.path.lexists(path):
        raise FileExistsError(f"'{path}' exists; give overwrite to replace it")
    atomic_write_text(path, text)
    return path


def grid_comment(n: int) -> str:
    return (f"The grid game of tbsm: bank A chooses the row, bank B the column, of the "
            f"{n} x {n} grid; strategy k of either bank (k = 1 .. {n}) is the relative "
            f"probability p = 0.01 + (k - 1) 0.99/{n - 1}; the payoffs are the banks' "
            f"objectives Omega_A and Omega_B.")


def write_grid_nfg(data, path, *, title: str | None = None, overwrite: bool = True) -> str:
    """An `OmegaData`'s grid game as a .nfg file (see the module's note)."""
    if title is None:
        title = f"tbsm grid game, {data.n} x {data.n}"
    return write_nfg(path, data.omega_a, data.omega_b, title=title, comment=grid_comment(data.n),
                     overwrite=overwrite)


__all__ = ["nfg_text", "write_nfg", "write_grid_nfg", "number"]
