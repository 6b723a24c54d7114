// Upper bounds of the banks' thresholds and the map from relative
// probabilities (ps) to thresholds (ks).
//
// A bound is the smallest fixed point of the price impact.  Writing
// N*(k) = Phi(c k + d) with c = 1/s, d = -rho x / s, each is a z-equation
// k = A + B Phi(c k + d):
//   global:  k = price_base + price_slope N*(k)                 (both banks at k)
//   bank A:  k = price_base + price_slope (w_a N*(k) + w_b p N*(k_glob))
//   bank B:  k = price_base + price_slope (w_b N*(k) + w_a p N*(k_glob)).
// A relative probability p scales the other bank's term in a bound and the
// bank's own probability in the map: N*(k) = p N*(bound).
#include <cmath>

#include "frame/report.h"
#include "model/model.h"

namespace {

// c = 1/s and d = -rho x / s of N*(k) = Phi(c k + d).
struct shock_line {
    double c, d;
};

shock_line conditional_shock_line(const tbsm_params *params)
{
    const double s = tbsm::conditional_scale(params->rho);
    const double c = 1.0 / s;
    return {c, (-params->rho * params->x) * c};
}

} // namespace

extern "C" TBSM_API int tbsm_find_k_fcl_global_ubound(double *k_glob, const tbsm_params *params,
                                                      tbsm_work *work)
{
    const shock_line line = conditional_shock_line(params);
    if (tbsm::findz(params->price_base, params->price_slope, line.c, line.d, k_glob, work) !=
        GSL_SUCCESS)
        TBSM_ERROR("Could not evaluate z function -- theoretically, this should never happen!",
                   GSL_EFAILED);
    return GSL_SUCCESS;
}

extern "C" TBSM_API int tbsm_find_k_fcl_bank_ubound(int bank, double p, double *k_bound,
                                                    double k_glob, const tbsm_params *params,
                                                    tbsm_work *work)
{
    const tbsm::bank_weights w(params);
    const double n_glob = tbsm_N_star(k_glob, params);
    const shock_line line = conditional_shock_line(params);

    // The bank's own weight scales the threshold solved for; p scales the
    // other bank's term.
    const double w_own = bank == 0 ? w.a : w.b;
    const double w_other = bank == 0 ? w.b : w.a;
    const double a = params->price_base + w_other * params->price_slope * p * n_glob;
    const double b = w_own * params->price_slope;

    if (tbsm::findz(a, b, line.c, line.d, k_bound, work) != GSL_SUCCESS)
        TBSM_ERROR("Could not evaluate z function -- theoretically, this should never happen!",
                   GSL_EFAILED);
    return GSL_SUCCESS;
}

extern "C" TBSM_API int tbsm_k_fcls_from_ps_given_bounds(double pa, double pb, double bound_a,
                                                         double bound_b, double *ka, double *kb,
                                                         const tbsm_params *params,
                                                         tbsm_work * /*work*/)
{
    *ka = tbsm_N_star_inv(tbsm_N_star(bound_a, params) * pa, params);
    *kb = tbsm_N_star_inv(tbsm_N_star(bound_b, params) * pb, params);
    return GSL_SUCCESS;
}

extern "C" TBSM_API int tbsm_k_fcls_from_ps(double pa, double pb, double *ka, double *kb,
                                            const tbsm_params *params, tbsm_work *work)
{
    double k_glob;
    double bound_a;
    double bound_b;
    if (tbsm_find_k_fcl_global_ubound(&k_glob, params, work) != GSL_SUCCESS)
        TBSM_ERROR("Finding global k_fcl bound unexpectedly failed", GSL_EFAILED);
    if (tbsm_find_k_fcl_bank_ubound(0, pb, &bound_a, k_glob, params, work) != GSL_SUCCESS)
        TBSM_ERROR("Finding bank A k_fcl bound unexpectedly failed", GSL_EFAILED);
    if (tbsm_find_k_fcl_bank_ubound(1, pa, &bound_b, k_glob, params, work) != GSL_SUCCESS)
        TBSM_ERROR("Finding bankB k_fcl bound unexpectedly failed", GSL_EFAILED);
    if (tbsm_k_fcls_from_ps_given_bounds(pa, pb, bound_a, bound_b, ka, kb, params, work) !=
        GSL_SUCCESS)
        TBSM_ERROR("Finding k_fcls from given ps failed", GSL_EFAILED);
    return GSL_SUCCESS;
}
