"""tbsm: Python host of the two-period, two-bank threshold model library.

    import tbsm
    p = tbsm.Params.baseline()
    with tbsm.Work() as w:
        ka, kb = tbsm.k_fcls_from_ps(0.5, 0.5, p, w)
        impact, kdag, oa, ob = tbsm.two_objectives(ka, kb, p, w)
    grid = tbsm.compute_Omega_data(21, p)

The library is libtbsm64.so, found through TBSM_LIBRARY, the build tree
(TBSM_BUILD) or an installed location.  Failures raise TbsmError with the
library's report chain; set_reporting() switches to printed or no reports.
"""
from ._lib import (ENGINES, TBSM_ECANCELLED, Report, TbsmCancelled, TbsmError, TbsmUnavailable,
                   find_library, load)
from .api import *  # noqa: F403 -- one function per export
from .api import __all__ as _api_all
from .params import FIELD_NAMES, FIELDS, Params, ParamsError

__version__ = "1.0.0"


def set_reporting(mode: str) -> str:
    """How failures are reported: "collect" (into TbsmError.chain, the
    default), "print" (the library's errhandler, one stderr line per report)
    or "off" (statuses only).  Returns the previous mode."""
    return load().set_reporting(mode)


__all__ = ["ENGINES", "TBSM_ECANCELLED", "Report", "TbsmCancelled", "TbsmError",
           "TbsmUnavailable", "find_library", "load", "FIELDS", "FIELD_NAMES", "Params",
           "ParamsError", "set_reporting", *_api_all]
