// The scans the searches start from: one bank's objective at the scan
// values of its own p, and the grid of both objectives at scan_n values
// per bank, made by the objective grid's own bounds and cells (on several
// threads where the search has several work areas).
#include "game/game.h"

namespace tbsm {

int scan(const line &f, const double *other_bounds, double *v)
{
    for (int k = 0; k < scan_n; ++k)
        if (f.at(f.g.scan_value(k), &v[k], other_bounds != nullptr ? &other_bounds[k] : nullptr) !=
            GSL_SUCCESS)
            return GSL_EFAILED;
    return GSL_SUCCESS;
}

// The scan grid: the objective grid's own bounds and cells at scan_n
// values per bank, the cells shared out as the parallel grid shares its
// own (on the calling thread alone for one work area).
int scan_grid(search_state &s, tbsm_work *const *works, int n_works)
{
    double pa[scan_n * scan_n];
    double pb[scan_n * scan_n];
    double ka[scan_n * scan_n];
    double kb[scan_n * scan_n];
    const double step = s.g.spacing;
    // At the default range the grid's own values; else the scan's.
    double scan_values[scan_n];
    for (int k = 0; k < scan_n; ++k)
        scan_values[k] = s.g.scan_value(k);
    const double *values = s.g.p_min == TBSM_P_MIN_DEFAULT ? nullptr : scan_values;
    if (omega_bounds(scan_n, step, values, s.g.k_glob, s.bound_a, s.bound_b, s.g.params, s.g.work) !=
        GSL_SUCCESS)
        return GSL_EFAILED;
    return omega_cells_parallel(scan_n, step, values, pa, pb, s.bound_a, s.bound_b, ka, kb, s.omega_a,
                                s.omega_b, s.g.params, works, n_works, nullptr, nullptr);
}

} // namespace tbsm
