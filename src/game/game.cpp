// The game on one record: its tolerance and slope steps, each bank's bound
// and objective at a pair of ps, as a grid cell computes them.
#include <cstdint>
#include <cstring>

#include "frame/report.h"
#include "frame/tolerance.h"
#include "game/game.h"

namespace tbsm {

int bank_bound(const game &g, int bank, double p, double *bound)
{
    for (int i = 0; i < g.bound_count[bank]; ++i)
        if (same_bits(g.bound_p[bank][i], p)) {
            *bound = g.bound_value[bank][i];
            return GSL_SUCCESS;
        }
    if (tbsm_find_k_fcl_bank_ubound(bank, p, bound, g.k_glob, g.params, g.work) != GSL_SUCCESS)
        TBSM_ERROR(bank == 0 ? "Failed computing bank A k bound" : "Failed computing bank B k bound",
                   GSL_EFAILED);
    const int k = g.bound_next[bank];
    g.bound_p[bank][k] = p;
    g.bound_value[bank][k] = *bound;
    g.bound_next[bank] = (k + 1) % game::kept_bounds;
    g.bound_count[bank] = std::max(g.bound_count[bank], k + 1);
    return GSL_SUCCESS;
}

namespace {

// The slot of an objective's inputs among those kept.
int kept_slot(int bank, double pa, double pb)
{
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, &pa, sizeof x);
    std::memcpy(&y, &pb, sizeof y);
    std::uint64_t h = (x * 0x9e3779b97f4a7c15ULL) ^ (y * 0xc2b2ae3d27d4eb4fULL) ^
                      static_cast<std::uint64_t>(bank);
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 32;
    return static_cast<int>(h % static_cast<std::uint64_t>(game::kept_objectives));
}

} // namespace

int objective(const game &g, int bank, double pa, double pb, double bound_a, double bound_b,
              double *omega)
{
    game::kept_objective &kept = g.objectives[kept_slot(bank, pa, pb)];
    if (kept.bank == bank && same_bits(kept.pa, pa) && same_bits(kept.pb, pb) &&
        same_bits(kept.bound_a, bound_a) && same_bits(kept.bound_b, bound_b)) {
        *omega = kept.omega;
        return GSL_SUCCESS;
    }
    double ka;
    double kb;
    if (tbsm_k_fcls_from_ps_given_bounds(pa, pb, bound_a, bound_b, &ka, &kb, g.params, g.work) !=
        GSL_SUCCESS)
        TBSM_ERROR("Could not map ps to ks", GSL_EFAILED);
    double impact;
    double kdag;
    if (tbsm_k_dags_impacted(ka, kb, &impact, &kdag, g.params) != GSL_SUCCESS)
        TBSM_ERROR("Failed computing price impact", GSL_EFAILED);
    const tbsm_params &q = *g.params;
    if (bank == 0) {
        if (tbsm_single_objective(impact, ka, kdag, q.cap_a, q.size_a, omega, g.params, g.work) !=
            GSL_SUCCESS)
            TBSM_ERROR("Failed computing objective function A", GSL_EFAILED);
    } else if (tbsm_single_objective(impact, kb, kdag, q.cap_b, q.size_b, omega, g.params,
                                     g.work) != GSL_SUCCESS) {
        TBSM_ERROR("Failed computing objective function B", GSL_EFAILED);
    }
    kept = {bank, pa, pb, bound_a, bound_b, *omega};
    return GSL_SUCCESS;
}

int objective_at(const game &g, int bank, double pa, double pb, double *omega)
{
    double bound_a;
    double bound_b;
    if (bank_bound(g, 0, pb, &bound_a) != GSL_SUCCESS || bank_bound(g, 1, pa, &bound_b) != GSL_SUCCESS)
        return GSL_EFAILED;
    return objective(g, bank, pa, pb, bound_a, bound_b, omega);
}

int make_game(const tbsm_params *params, tbsm_work *work, game *g)
{
    g->params = params;
    g->work = work;
    g->tolerance = work_tolerance(work);
    // The slope step balances rounding (tau/h) against the curvature's
    // share (h^2): sqrt(tau) is 1e-5 at the research setting.
    g->h = std::min(1e-3, std::max(1e-6, std::sqrt(g->tolerance)));
    g->h_jacobian = 16.0 * g->h;
    // The range, read once: at the default lower end the scan values are
    // the objective grid's (grid_step's own 0.99/(n - 1), not 1 - 0.01
    // divided, which may round apart), so its cells are reused bit for bit.
    g->p_min = work_p_min(work);
    g->spacing = g->p_min == TBSM_P_MIN_DEFAULT ? grid_step(scan_n)
                                                : (p_max - g->p_min) / (scan_n - 1);
    // The kept bounds and objectives belong to the record: a game made
    // again for another record (a branch's next value of its field) starts
    // without them.  An objective's key does not hold the record: along a
    // weight such as w_tail the ps and the bounds come back bit for bit.
    for (int bank = 0; bank < 2; ++bank)
        g->bound_count[bank] = g->bound_next[bank] = 0;
    for (game::kept_objective &kept : g->objectives)
        kept.bank = -1;
    if (tbsm_find_k_fcl_global_ubound(&g->k_glob, params, work) != GSL_SUCCESS)
        TBSM_ERROR("Failed computing k global upper bound", GSL_EFAILED);
    return GSL_SUCCESS;
}

} // namespace tbsm
