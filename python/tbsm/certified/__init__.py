"""Certified pure-strategy equilibria of the continuous two-bank game.

Bank A chooses p_A and bank B chooses p_B, each in [p_min, 1] (the work
area's p_min, 0.01 by default: `tbsm.Work(p_min=...)`); each maximises its
own objective, computed exactly as a grid cell computes it.  The
library finds every equilibrium its scan can see, locates it (corners
exactly, interior points to about 1e-8), and certifies it with both banks'
global best responses: the regrets

    regret_a = max_p Omega_A(p, p_B*) - Omega_A(p_A*, p_B*),   regret_b likewise,

are at most the work area's tolerance (`tolerance`), 1e-10 at the research
setting.  Along a parameter, the certified sets at a few values seed
branches that the library follows through folds, certifying every point,
and every value where the set changes (a fold, a corner, a switch, a jump
of the objectives) is located as the root of its own condition, with the
bracket its value is right to.

    import tbsm
    eq = tbsm.equilibria(tbsm.Params.baseline())
    eq[0].pa, eq[0].regret_a, eq.to_dict()
    along = tbsm.equilibria_along(tbsm.Params.baseline(), "price_slope", 0.0, 3.0, 31)
    [b.value for b in along.boundaries]

The package's parts: `search` (the wrappers of the library's searches),
`results` (what they return), `codec` (the one encoding of equilibria as
JSON, arrays and datasets), `along` (along a parameter, with one policy
for values that fail), `statics` (each equilibrium's derivatives in every
field), `planner` (the planner's optimum and the welfare gap), `welfare_along` (the planner
against the branches along a parameter, and the branch points' derivatives in it).  The figure along a parameter is `tbsm.plot.plot_along`.

docs/model.md states the game, the rule for stability and what the scan
can miss; include/tbsm.h the tolerances and why.
"""
from __future__ import annotations

from .along import BOUNDARY_RTOL, JUMP, equilibria_along, link_branches
from .codec import FLAGS
from .results import (P_MAX, P_MIN, Boundary, Branch, Equilibria, EquilibriaAlong, Equilibrium,
                      Failure, Maximiser)
from .search import (TOLERANCE_MAX, best_response, certifying, equilibria, objective_line,
                     tolerance)
# The module's private helper of before the split, still reached by code
# written against it; new code uses tbsm.work.work_area(work, ANALYSIS).
from .search import _work  # noqa: F401
from .planner import Planner, planner
from .statics import Derivative, statics


def __getattr__(name: str):
    # The figure lives with the package's other figures; it is still found here.
    if name == "plot_along":
        from ..plot import plot_along
        return plot_along
    raise AttributeError(f"module 'tbsm.certified' has no attribute '{name}'")


__all__ = ["Maximiser", "Equilibrium", "Equilibria", "Boundary", "Branch", "EquilibriaAlong",
           "Derivative", "Planner", "planner", "statics", "Failure", "best_response", "equilibria", "equilibria_along", "link_branches",
           "objective_line", "plot_along", "tolerance", "TOLERANCE_MAX", "certifying"]
