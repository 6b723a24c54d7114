"""tbsm: Python host of the two-period, two-bank threshold model library.

    import tbsm
    p = tbsm.Params.baseline()
    with tbsm.Work() as w:
        ka, kb = tbsm.k_fcls_from_ps(0.5, 0.5, p, w)
        impact, kdag, oa, ob = tbsm.two_objectives(ka, kb, p, w)
    grid = tbsm.compute_Omega_data_parallel(21, p)
    tbsm.write_grid("out", grid, p)          # CSV, .npz, PNG, params, metadata

The library is libtbsm64.so: the package's own copy when installed with pip,
else TBSM_LIBRARY, the build tree (TBSM_BUILD or build/64) or an installed
location.  Failures raise TbsmError with the library's report chain;
set_reporting() switches to printed or no reports.  A Work serves one call
at a time (threads sharing one take turns); Ctrl-C stops a grid within a
cell and raises KeyboardInterrupt.
"""
from ._lib import (ENGINES, SEARCHES, TBSM_ECANCELLED, Report, TbsmCancelled, TbsmError,
                   find_library, load)
from ._version import __version__
from .api import *  # noqa: F403 -- one function per export
from .api import __all__ as _api_all
from .certified import (Boundary, Branch, Equilibria, EquilibriaAlong, Equilibrium, Maximiser,
                        best_response, equilibria, equilibria_along)
from .output import GridFolder, read_grid, write_grid
from .params import FIELD_NAMES, FIELDS, Params, ParamsError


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


__all__ = ["ENGINES", "SEARCHES", "TBSM_ECANCELLED", "Report", "TbsmCancelled", "TbsmError",
           "find_library", "load", "FIELDS", "FIELD_NAMES", "Params", "ParamsError",
           "set_reporting", "library_info", "GridFolder", "read_grid", "write_grid",
           "__version__", "Boundary", "Branch", "Equilibria", "EquilibriaAlong", "Equilibrium",
           "Maximiser", "best_response", "equilibria", "equilibria_along", *_api_all]
