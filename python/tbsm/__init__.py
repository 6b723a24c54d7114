"""tbsm: Python host of the two-period, two-bank threshold model library.

    import tbsm
    p = tbsm.Params.baseline()
    grid = tbsm.compute_Omega_data_parallel(21, p, **tbsm.ANALYSIS)
    tbsm.write_grid("out", grid, p)          # CSV, .npz, PNG, params, metadata
    tbsm.grid_game.equilibrium_cells(grid.omega_a, grid.omega_b)   # the grid game's
    tbsm.equilibria(p)                       # the continuous game's, certified

The top level holds the parameter record (`Params`), work areas (`Work`,
`ANALYSIS`, the recommended setting), the objective grid and its files,
the certified equilibria (`equilibria`, `equilibria_along`,
`best_response`), regime diagrams in two parameters (`regimes`, module
`tbsm.regime_diagram`) and the library's errors.  One function per computing export of the
library, for single evaluations, is in `tbsm.lowlevel`:

    with tbsm.Work(**tbsm.ANALYSIS) as w:
        ka, kb = tbsm.lowlevel.k_fcls_from_ps(0.5, 0.5, p, w)
        impact, kdag, oa, ob = tbsm.lowlevel.two_objectives(ka, kb, p, w)

The library is libtbsm64.so: the package's own copy when installed with pip,
else TBSM_LIBRARY, the build tree (TBSM_BUILD or build/64) or an installed
location.  Failures raise TbsmError with the library's report chain;
set_reporting() switches to printed or no reports.  A Work serves one call
at a time (threads sharing one take turns); Ctrl-C stops a grid within a
cell and raises KeyboardInterrupt.
"""
import warnings as _warnings

from ._exits import require as _require

_require("numpy")  # before anything that needs it: one line, not a traceback

from . import analysis, grid_game, lowlevel, schema  # noqa: E402
from ._lib import (ENGINES, SEARCHES, TBSM_ECANCELLED, Report,  # noqa: E402
                   TbsmCancelled, TbsmError, find_library, load)
from ._version import __version__  # noqa: E402
from .certified import (Boundary, Branch, Equilibria, EquilibriaAlong,  # noqa: E402
                        Equilibrium, Maximiser, best_response, equilibria, equilibria_along)
from .certified import planner, statics  # noqa: E402
from .grid import (MAX_THREADS, OmegaData, compute_Omega_data,  # noqa: E402
                   compute_Omega_data_parallel, default_threads)
from .output import GridFolder, read_grid, write_grid  # noqa: E402
from .params import FIELD_NAMES, FIELDS, Params, ParamsError  # noqa: E402
from .regime_diagram import Regimes, regimes  # noqa: E402
from .work import ANALYSIS, SETTINGS, Setting, Work  # noqa: E402


def set_reporting(mode: str) -> str | None:
    """Chooses how the library's failures are reported.

    Parameters
    ----------
    mode : {"collect", "print", "off"}
        ``"collect"`` (the default): each call's reports go into its
        `TbsmError.chain`; ``"print"``: the library's ``errhandler`` prints
        one stderr line per report; ``"off"``: only statuses tell of
        failures.

    Returns
    -------
    str
        The previous mode.
    """
    return load().set_reporting(mode)


def library_info() -> dict:
    """The loaded library: ``{"version", "bits", "path"}`` (loads it if needed)."""
    return load().info()


def __getattr__(name: str):
    # The one-export functions lived at the top level before tbsm.lowlevel
    # held them; code that still reaches them here keeps working, warned.
    if name in lowlevel.__all__:
        _warnings.warn(f"tbsm.{name} is tbsm.lowlevel.{name}", DeprecationWarning, stacklevel=2)
        return getattr(lowlevel, name)
    raise AttributeError(f"module 'tbsm' has no attribute '{name}'")


__all__ = ["ANALYSIS", "Boundary", "Branch", "ENGINES", "Equilibria", "EquilibriaAlong",
           "Equilibrium", "Maximiser", "FIELDS", "FIELD_NAMES", "GridFolder", "MAX_THREADS",
           "OmegaData", "Params", "ParamsError", "Regimes", "Report", "SEARCHES", "SETTINGS", "Setting",
           "TBSM_ECANCELLED", "TbsmCancelled", "TbsmError", "Work", "__version__", "analysis",
           "best_response", "equilibria", "equilibria_along", "planner", "statics", "compute_Omega_data",
           "compute_Omega_data_parallel", "default_threads", "find_library", "grid_game",
           "library_info", "load", "lowlevel", "read_grid", "regimes", "schema", "set_reporting",
           "write_grid"]
