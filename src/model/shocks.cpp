// Conditional shock transforms and the price impact.
//
// A bank's asset shock loads on the systematic factor x with rho and has
// idiosyncratic scale s = sqrt(1 - rho^2).  Conditional on x, a threshold k
// is the shock eps*(k) = (k - rho x)/s, crossed with probability
// N*(k) = Phi(eps*(k)); N*^-1(p) = s Phi^-1(p) + rho x inverts it.
#include <cmath>

#include <gsl/gsl_cdf.h>

#include "model/model.h"

extern "C" TBSM_API double tbsm_eps_star(double k, const tbsm_params *params)
{
    const double s = tbsm::conditional_scale(params->rho);
    return (k - params->x * params->rho) / s;
}

extern "C" TBSM_API double tbsm_N_star(double k, const tbsm_params *params)
{
    return gsl_cdf_ugaussian_P(tbsm_eps_star(k, params));
}

extern "C" TBSM_API double tbsm_N_star_inv(double p, const tbsm_params *params)
{
    const double q = gsl_cdf_ugaussian_Pinv(p);
    const double s = tbsm::conditional_scale(params->rho);
    return s * q + params->rho * params->x;
}

namespace tbsm {

// The market price falls with the size-weighted probability that the
// banks' shocks cross their thresholds:
//   impact = price_base + price_slope (w_a N*(ka) + w_b N*(kb)).
double impact(double ka, double kb, const tbsm_params *params)
{
    const double s = conditional_scale(params->rho);
    const double eps_a = (ka - params->x * params->rho) / s;
    const double eps_b = (kb - params->x * params->rho) / s;
    const bank_weights w(params);
    const double n_a = gsl_cdf_ugaussian_P(eps_a);
    const double n_b = gsl_cdf_ugaussian_P(eps_b);
    return (w.b * n_b + w.a * n_a) * params->price_slope + params->price_base;
}

} // namespace tbsm

// k-dagger blends the fixed level kdag_base with the price impact.
extern "C" TBSM_API int tbsm_k_dags_impacted(double ka, double kb, double *impact, double *kdag,
                                             const tbsm_params *params)
{
    const double p = tbsm::impact(ka, kb, params);
    *impact = p;
    *kdag = (1.0 - params->kdag_weight) * params->kdag_base + params->kdag_weight * p;
    return GSL_SUCCESS;
}
