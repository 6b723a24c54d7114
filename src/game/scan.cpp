// The scans the searches start from: one bank's objective at the scan
// values of its own p, and the grid of both objectives at scan_n values
// per bank, made by the objective grid's own bounds and cells.
#include "game/game.h"

namespace tbsm {

int scan(const line &f, const double *other_bounds, double *v)
{
    for (int k = 0; k < scan_n; ++k)
        if (f.at(scan_value(k), &v[k], other_bounds != nullptr ? &other_bounds[k] : nullptr) !=
            GSL_SUCCESS)
            return GSL_EFAILED;
    return GSL_SUCCESS;
}

// The scan grid: the objective grid's own bounds and cells at scan_n
// values per bank.
int scan_grid(search_state &s)
{
    double pa[scan_n * scan_n];
    double pb[scan_n * scan_n];
    double ka[scan_n * scan_n];
    double kb[scan_n * scan_n];
    const double step = grid_step(scan_n);
    if (omega_bounds(scan_n, step, s.g.k_glob, s.bound_a, s.bound_b, s.g.params, s.g.work) !=
        GSL_SUCCESS)
        return GSL_EFAILED;
    for (int i = 0; i < scan_n; ++i)
        for (int j = 0; j < scan_n; ++j)
            if (omega_cell(scan_n, i, j, step, pa, pb, s.bound_a, s.bound_b, ka, kb, s.omega_a,
                           s.omega_b, s.g.params, s.g.work) != GSL_SUCCESS)
                return GSL_EFAILED;
    return GSL_SUCCESS;
}

} // namespace tbsm
