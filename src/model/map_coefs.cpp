// Map coefficients: the period-1 coefficients in closed form, and the
// combined map of both periods (Lambda2 itself is in lambda2.cpp).
//
// Period 1, with u standard normal and g = exp(sigma1^2/2 - a sigma1):
//   K = E[exp(sigma1 (u - a)) - 1; u < a]         = g Phi(a - sigma1) - Phi(a)
//   L = P(u > a) - E[exp(sigma1 (u - a)); a < u < b]
//     = (1 - Phi(a)) - (Phi(b - sigma1) - Phi(a - sigma1)) g
//   I = K - L + 1.
// None of them depends on the period-2 threshold, so a caller that needs
// the combined map at many thresholds for one (a, b) prepares them once
// with Lambda2 (map_at).
#include <cmath>

#include <gsl/gsl_cdf.h>

#include "frame/report.h"
#include "model/model.h"

namespace tbsm {

int map_coefs_period_1(double a, double b, const tbsm_params *params, const a_prepared *shared,
                       double *I, double *K, double *L)
{
    const double sigma1 = params->sigma1;
    // Three distinct values of Phi, each computed once.
    const double g = shared ? shared->g : std::exp((0.5 * sigma1 - a) * sigma1);
    const double Phi_a = shared ? shared->Phi_a : gsl_cdf_ugaussian_P(a);
    const double Phi_a_shifted = shared ? shared->Phi_a_shifted : gsl_cdf_ugaussian_P(a - sigma1);
    const double k = g * Phi_a_shifted - Phi_a;
    *K = k;
    const double l = (1.0 - Phi_a) - (gsl_cdf_ugaussian_P(b - sigma1) - Phi_a_shifted) * g;
    *L = l;
    *I = (k - l) + 1.0;
    return GSL_SUCCESS;
}

map_at::map_at(double a_, double b_, const tbsm_params *params_, tbsm_work *work)
    : a(a_), b(b_), params(params_), search(work->search), lambda2(a_, b_, params_, work),
      period_1_status(map_coefs_period_1(a_, b_, params_, lambda2.shared(), &I, &K, &L))
{
}

int map_coefs(const map_at &map, double c, double *I, double *K, double *L, double *Lambda2,
              double *dLambda2, double *slope)
{
    if (map.period_1_status != GSL_SUCCESS)
        TBSM_ERROR("Failed computing period 1 IKL coefficients", GSL_EFAILED);
    *I = map.I;
    *K = map.K;
    *L = map.L;
    if (map.lambda2(c, Lambda2, dLambda2, slope) != GSL_SUCCESS)
        TBSM_ERROR("Failed computing Lambda2", GSL_EFAILED);
    return GSL_SUCCESS;
}

} // namespace tbsm

extern "C" TBSM_API int tbsm_map_coefs_period_1(double a, double b, double /*c*/, double *I,
                                                double *K, double *L,
                                                const tbsm_params *params, tbsm_work * /*work*/)
{
    return tbsm::map_coefs_period_1(a, b, params, nullptr, I, K, L);
}

extern "C" TBSM_API int tbsm_map_coefs(double a, double b, double c, double *I, double *K,
                                       double *L, double *Lambda2, double *dLambda2,
                                       const tbsm_params *params, tbsm_work *work)
{
    return tbsm::map_coefs(tbsm::map_at(a, b, params, work), c, I, K, L, Lambda2, dLambda2);
}
