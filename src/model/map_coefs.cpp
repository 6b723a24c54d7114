// Map coefficients of the two periods.
//
// Period 1, with u standard normal and g = exp(sigma1^2/2 - a sigma1):
//   K = E[exp(sigma1 (u - a)) - 1; u < a]         = g Phi(a - sigma1) - Phi(a)
//   L = P(u > a) - E[exp(sigma1 (u - a)); a < u < b]
//     = (1 - Phi(a)) - (Phi(b - sigma1) - Phi(a - sigma1)) g
//   I = K - L + 1.
//
// Period 2, with u, w independent standard normals, eps2 = rho2 u + s2 w,
// s2 = sqrt(1 - rho2^2) and t(u) = c + gamma2 (a - u):
//   Lambda2 = P(u > b)
//           + E[exp(sigma2 (eps2 - t(u))) - 1; b < u < a, eps2 < t(u)]
//           + E[exp(sigma2 (eps2 - c)) - 1;    u > a,     eps2 < c],
// which integrating out w gives as four weighted integrals
//   Lambda2 = H V_I + (1 - Phi(b)) - V_II + G V_III - V_IV,
//   G = exp(sigma2^2 (1 - rho2^2)/2 - c sigma2), H = exp(-sigma2 gamma2 a) G.
// The derivative in c moves each offset by 1/s2; each D below is the
// density-weighted companion of its V divided by s2.
//
// With the closed-form engine the integrals' parts that do not depend on c
// are prepared once (lambda2_closed.cpp): per call here, or once for a
// whole threshold search over c by the caller.
#include <cmath>

#include <gsl/gsl_cdf.h>

#include "frame/report.h"
#include "internal.h"

extern "C" TBSM_API int tbsm_map_coefs_period_1(double a, double b, double /*c*/, double *I,
                                                double *K, double *L,
                                                const tbsm_params *params, tbsm_work * /*work*/)
{
    const double sigma1 = params->sigma1;
    const double g = std::exp((0.5 * sigma1 - a) * sigma1);
    const double k = g * gsl_cdf_ugaussian_P(a - sigma1) - gsl_cdf_ugaussian_P(a);
    *K = k;
    const double l = (1.0 - gsl_cdf_ugaussian_P(a)) -
                     (gsl_cdf_ugaussian_P(b - sigma1) - gsl_cdf_ugaussian_P(a - sigma1)) * g;
    *L = l;
    *I = (k - l) + 1.0;
    return GSL_SUCCESS;
}

namespace tbsm {

lambda2_integrals::lambda2_integrals(double a, double b, double c, const tbsm_params *params)
{
    const double sigma2 = params->sigma2;
    const double gamma2 = params->gamma2;
    const double rho2 = params->rho2;
    s2 = std::sqrt(1.0 - rho2 * rho2);

    const double slope_12 = -(rho2 + gamma2) / s2;
    const double offset_12 = (gamma2 * a + c) / s2;
    const double slope_34 = -rho2 / s2;
    const double offset_34 = c / s2;

    // I and II run from b to a (oriented), III and IV over [a, inf).
    in[0] = {0, b, a, sigma2 * (rho2 + gamma2), slope_12, offset_12 - sigma2 * s2,
             "Failed computing map coefs as integration I returned bad status"};
    in[1] = {0, b, a, 0.0, slope_12, offset_12,
             "Failed computing map coefs as integration II returned bad status"};
    in[2] = {1, a, 0.0, sigma2 * rho2, slope_34, offset_34 - sigma2 * s2,
             "Failed computing map coefs as integration III returned bad status"};
    in[3] = {1, a, 0.0, 0.0, slope_34, offset_34,
             "Failed computing map coefs as integration IV returned bad status"};
}

int map_coefs_period_2(double a, double b, double c, double *Lambda2, double *dLambda2,
                       const tbsm_params *params, tbsm_work *work, const lambda2_closed *closed)
{
    if (closed == nullptr && work->engine == TBSM_ENGINE_CLOSED_FORM) {
        const lambda2_closed prepared(a, b, params);
        return map_coefs_period_2(a, b, c, Lambda2, dLambda2, params, work, &prepared);
    }

    const double sigma2 = params->sigma2;
    const double gamma2 = params->gamma2;
    const double rho2 = params->rho2;
    const lambda2_integrals integrals(a, b, c, params);
    const double s2 = integrals.s2;

    double V[4];
    double D[4];
    for (int n = 0; n < 4; ++n) {
        const lambda2_integral &in = integrals.in[n];
        if (closed != nullptr) {
            // The closed form cannot fail for these range types.
            V[n] = closed->integral(n, in.offset);
        } else if (tbsm_work_stdinteg(in.range, in.lower, in.upper, in.weight, in.slope,
                                      in.offset, &V[n], work) != GSL_SUCCESS) {
            TBSM_REPORT(in.reason, GSL_EFAILED);
            TBSM_ERROR("Failed doing Lambda_2 integrals", GSL_EFAILED);
        }
        if (dLambda2 != nullptr)
            D[n] = exp_ff_integral(in.range, in.lower, in.upper, in.weight, in.slope,
                                   in.offset) / s2;
    }

    const double G = std::exp(0.5 * sigma2 * sigma2 * (1.0 - rho2 * rho2) - c * sigma2);
    const double H = std::exp(((-sigma2) * gamma2) * a) * G;

    *Lambda2 = H * V[0] + (1.0 - gsl_cdf_ugaussian_P(b)) - V[1] + G * V[2] - V[3];
    // In exact arithmetic H D_I = D_II and G D_III = D_IV, so this equals
    // -sigma2 (H V_I + G V_III); the long form is kept term by term.
    if (dLambda2 != nullptr)
        *dLambda2 = H * (D[0] - sigma2 * V[0]) - D[1] + G * (D[2] - sigma2 * V[2]) - D[3];
    return GSL_SUCCESS;
}

} // namespace tbsm

extern "C" TBSM_API int tbsm_map_coefs_period_2(double a, double b, double c, double *Lambda2,
                                                double *dLambda2, const tbsm_params *params,
                                                tbsm_work *work)
{
    return tbsm::map_coefs_period_2(a, b, c, Lambda2, dLambda2, params, work, nullptr);
}

extern "C" TBSM_API int tbsm_map_coefs(double a, double b, double c, double *I, double *K,
                                       double *L, double *Lambda2, double *dLambda2,
                                       const tbsm_params *params, tbsm_work *work)
{
    if (tbsm_map_coefs_period_1(a, b, c, I, K, L, params, work) != GSL_SUCCESS)
        TBSM_ERROR("Failed computing period 1 IKL coefficients", GSL_EFAILED);
    if (tbsm_map_coefs_period_2(a, b, c, Lambda2, dLambda2, params, work) != GSL_SUCCESS)
        TBSM_ERROR("Failed computing Lambda2", GSL_EFAILED);
    return GSL_SUCCESS;
}
