"""The earlier name of `tbsm.grid_game`, the grid game's best responses and
equilibrium cells (``equilibria`` there is `grid_game.equilibrium_cells`);
kept so that scripts written against it keep working."""
from .grid_game import best_response_a, best_response_b  # noqa: F401
from .grid_game import equilibrium_cells as equilibria  # noqa: F401

__all__ = ["best_response_a", "best_response_b", "equilibria"]
