// The objective grid (Omega data): both banks' objectives over a square
// grid of relative probabilities, bank A's p_i along rows and bank B's p_j
// along columns, p_i = i step + 0.01.
//
// The bounds depend on one grid value each, so they are solved once per
// value (bank A's bound at bank B's p, read by column; bank B's at bank A's
// p, read by row) and every cell maps its ps through them without a search,
// and through N* of them, made once per row and column.
#include <cfloat>
#include <cmath>

#include "frame/report.h"
#include "model/model.h"

namespace tbsm {

int omega_bounds(int n, double step, const double *values, double k_glob, double *bound_a, double *bound_b,
                 const tbsm_params *params, tbsm_work *work)
{
    for (int i = 0; i < n; ++i) {
        const double p = grid_value(i, step, values);
        if (tbsm_find_k_fcl_bank_ubound(0, p, &bound_a[i], k_glob, params, work) != GSL_SUCCESS)
            TBSM_ERROR("Failed computing bank A k bound", GSL_EFAILED);
        if (tbsm_find_k_fcl_bank_ubound(1, p, &bound_b[i], k_glob, params, work) != GSL_SUCCESS)
            TBSM_ERROR("Failed computing bank B k bound", GSL_EFAILED);
    }
    return GSL_SUCCESS;
}

grid_bound_probabilities::grid_bound_probabilities(int n, const double *bound_a,
                                                   const double *bound_b,
                                                   const tbsm_params *params)
    : kept_(FLT_EVAL_METHOD == 0 && n <= capacity), bound_a_(bound_a), bound_b_(bound_b),
      params_(params)
{
    for (int k = 0; kept_ && k < n; ++k)
        N_a_[k] = N_b_[k] = NAN;
}

double grid_bound_probabilities::of(int k, const double *bounds, double *N)
{
    if (std::isnan(N[k]))
        N[k] = tbsm_N_star(bounds[k], params_);
    return N[k];
}

int omega_cell(int n, int i, int j, double step, const double *values, double *pa_grid, double *pb_grid,
               const double *bound_a, const double *bound_b, double *ka_grid, double *kb_grid,
               double *omega_a, double *omega_b, const tbsm_params *params, tbsm_work *work,
               grid_bound_probabilities *shared)
{
    const long cell = static_cast<long>(i) * n + j;
    const double p_i = grid_value(i, step, values);
    const double p_j = grid_value(j, step, values);
    pa_grid[cell] = p_i;
    pb_grid[cell] = p_j;

    // tbsm_k_fcls_from_ps_given_bounds (which cannot fail), with N* of the
    // bounds shared along the grid's rows and columns.
    double ka;
    double kb;
    if (shared != nullptr && shared->kept()) {
        ka = tbsm_N_star_inv(shared->of_a(j) * p_i, params);
        kb = tbsm_N_star_inv(shared->of_b(i) * p_j, params);
    } else if (tbsm_k_fcls_from_ps_given_bounds(p_i, p_j, bound_a[j], bound_b[i], &ka, &kb,
                                                params, work) != GSL_SUCCESS) {
        TBSM_ERROR("Could not map ps to ks", GSL_EFAILED);
    }
    ka_grid[cell] = ka;
    kb_grid[cell] = kb;

    double impact;
    double kdag;
    double objective_a;
    double objective_b;
    if (tbsm_two_objectives(ka, kb, &impact, &kdag, &objective_a, &objective_b, params, work) !=
        GSL_SUCCESS)
        TBSM_ERROR("Could not evaluate objective funcs", GSL_EFAILED);
    omega_a[cell] = objective_a;
    omega_b[cell] = objective_b;
    return GSL_SUCCESS;
}

} // namespace tbsm

extern "C" TBSM_API int tbsm_compute_Omega_data(int n, double *pa_grid, double *pb_grid,
                                                double *bound_a, double *bound_b,
                                                double *ka_grid, double *kb_grid,
                                                double *omega_a, double *omega_b,
                                                const tbsm_params *params, tbsm_work *work)
{
    double k_glob;
    if (tbsm_find_k_fcl_global_ubound(&k_glob, params, work) != GSL_SUCCESS)
        TBSM_ERROR("Failed computing k global upper bound", GSL_EFAILED);
    if (n <= 0)
        return GSL_SUCCESS;

    const double step = tbsm::grid_step(n);
    if (tbsm::omega_bounds(n, step, nullptr, k_glob, bound_a, bound_b, params, work) != GSL_SUCCESS)
        return GSL_EFAILED; // omega_bounds has made the grid's report

    tbsm::grid_bound_probabilities shared(n, bound_a, bound_b, params);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            if (tbsm::omega_cell(n, i, j, step, nullptr, pa_grid, pb_grid, bound_a, bound_b, ka_grid,
                                 kb_grid, omega_a, omega_b, params, work,
                                 &shared) != GSL_SUCCESS)
                return GSL_EFAILED; // omega_cell has made the grid's report
    return GSL_SUCCESS;
}
