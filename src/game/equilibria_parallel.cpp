// The certified equilibria on several work areas.
//
// Of a certified set's work only the scan is a grid: TBSM_EQUILIBRIUM_SCAN^2
// cells of the objective grid, independent once the bounds are known.  So
// it is shared out as the parallel objective grid shares its cells
// (scan_grid through the model's omega_cells_parallel: blocks from an
// atomic counter, threads picked from the cells' cost, none started where
// the scan is too small to repay one), and everything after it, whose
// every step depends on the one before (a start, its Newton steps, the
// certificate that may add a start), runs on the first work area as in
// tbsm_equilibria.  Each cell is
// omega_cell on the same inputs whichever thread computes it, so the scan,
// and with it the whole search, is bit for bit the serial one's.
#include "frame/report.h"
#include "game/game.h"

extern "C" TBSM_API int tbsm_equilibria_parallel(tbsm_equilibrium *equilibria, int capacity,
                                                 int *count, const tbsm_params *params,
                                                 tbsm_work *const *works, int n_works)
{
    if (n_works < 1) {
        TBSM_REPORT("No work area for the equilibria", GSL_EFAILED);
        TBSM_ERROR("Could not find the equilibria", GSL_EFAILED);
    }
    return tbsm::certified_equilibria(equilibria, capacity, count, params, works, n_works);
}
