"""Best responses and pure-strategy equilibria on the objective grid.

Bank A chooses the row (its p_i) and bank B the column (its p_j).  Bank A's
best response to bank B's p_j is the row that maximises omega_a over column
j; bank B's best response to bank A's p_i is the column that maximises
omega_b over row i.  A cell is a pure-strategy equilibrium of the grid game
when neither bank gains by moving along its own axis: omega_a[i, j] is the
maximum of column j and omega_b[i, j] the maximum of row i (ties count).

(The module was `tbsm.analysis`, a name that said less than it held and
sat beside `tbsm.ANALYSIS`, the research setting; that name still works.)
"""
from __future__ import annotations

import numpy as np


def best_response_a(omega_a: np.ndarray) -> np.ndarray:
    """Row index of bank A's best response for every column j (-1 if all NaN)."""
    return _argmax(omega_a, axis=0)


def best_response_b(omega_b: np.ndarray) -> np.ndarray:
    """Column index of bank B's best response for every row i (-1 if all NaN)."""
    return _argmax(omega_b, axis=1)


def _argmax(values: np.ndarray, axis: int) -> np.ndarray:
    """First maximiser along `axis`, ignoring NaN; -1 where everything is NaN."""
    filled = np.where(np.isnan(values), -np.inf, values)
    index = np.argmax(filled, axis=axis)
    index[np.all(np.isnan(values), axis=axis)] = -1
    return index


def equilibrium_cells(omega_a: np.ndarray, omega_b: np.ndarray) -> np.ndarray:
    """(i, j) of every cell on both best responses, as a k x 2 int array in
    row-major order: the grid game's pure-strategy equilibria (the
    continuous game's certified ones are `tbsm.equilibria`)."""
    with np.errstate(invalid="ignore"):
        col_max = np.nanmax(np.where(np.isnan(omega_a), -np.inf, omega_a), axis=0)
        row_max = np.nanmax(np.where(np.isnan(omega_b), -np.inf, omega_b), axis=1)
        on_a = omega_a >= col_max[np.newaxis, :]
        on_b = omega_b >= row_max[:, np.newaxis]
    return np.argwhere(on_a & on_b)
