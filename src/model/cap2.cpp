// Density and distribution of the period-2 capitalisation.
//
// The period-2 factor X2(z) = (1 - x_decay) x + x_vol z moves the period-2
// threshold t(z) = (kdag - rho X2(z))/s, and with it the capitalisation
// C(t(z)).  For the threshold e with C(e) = c the innovation is
//   z = ((kdag - s e)/rho - (1 - x_decay) x) / x_vol,
// and by the change of variables from z to C, with
//   dC/dz = (dt/dz) (dC/dt) = (-rho x_vol / s) J,
// the density at c is phi(z)/|dC/dz| and the distribution value Phi(z).
#include <cmath>

#include <gsl/gsl_cdf.h>
#include <gsl/gsl_randist.h>

#include "frame/report.h"
#include "model/model.h"

namespace tbsm {

int raw_cap2_pdf_cdf(const map_at &map, double kdag, int ratio, double cap, double size,
                     double c, const lambda2_point *known, int n_known, double *pdf, double *cdf,
                     bool want_pdf, const tbsm_params *params, tbsm_work *work)
{
    double e;
    if (find_eps_dag_2(map, ratio, cap, size, c, known, n_known, &e, work) != GSL_SUCCESS)
        TBSM_ERROR("Could not find eps_dag_2 corresponding to given period 2 capitalisation",
                   GSL_EFAILED);

    if (map.period_1_status != GSL_SUCCESS)
        TBSM_ERROR("Failed computing 0->2 period map coefficients", GSL_EFAILED);
    const double I = map.I;

    const double rho = params->rho;
    const double s = conditional_scale(rho);
    const double z =
        (((kdag - s * e) / rho) - (1.0 - params->x_decay) * params->x) / params->x_vol;
    // The fast setting's Phi, as its Lambda2's, through erfc.
    const auto Phi = [&](double x) {
        return map.lambda2.shared() != nullptr ? Phi_erfc(x) : gsl_cdf_ugaussian_P(x);
    };
    if (!want_pdf && map.lambda2.exact()) {
        *cdf = Phi(z);
        return GSL_SUCCESS;
    }

    double Lambda2;
    double dLambda2;
    if (map.lambda2(e, &Lambda2, &dLambda2) != GSL_SUCCESS)
        TBSM_ERROR("Failed computing Lambda 2 and its derivative", GSL_EFAILED);

    // J = dC/dt at t = e.
    const double J = ratio != 0 ? (-((cap + I) - 1.0) * dLambda2) / (Lambda2 * Lambda2)
                                : size * dLambda2;
    const double D = ((-rho * params->x_vol) / s) * J;

    // Phi(z) whichever way C moves with z: the sign of D is dropped only in
    // the density.
    if (want_pdf)
        *pdf = gsl_ran_ugaussian_pdf(z) / std::fabs(D);
    *cdf = Phi(z);
    return GSL_SUCCESS;
}

} // namespace tbsm

extern "C" TBSM_API int tbsm_raw_cap2_pdf_cdf(double a, double b, double kdag, int ratio,
                                              double cap, double size, double c, double *pdf,
                                              double *cdf, const tbsm_params *params,
                                              tbsm_work *work)
{
    return tbsm::raw_cap2_pdf_cdf(tbsm::map_at(a, b, params, work), kdag, ratio, cap, size, c,
                                  nullptr, 0, pdf, cdf, true, params, work);
}

extern "C" TBSM_API int tbsm_cap2_pdf_cdf(double ka, double kb, int bank, int ratio, double c,
                                          double *pdf, double *cdf, const tbsm_params *params,
                                          tbsm_work *work)
{
    double P;
    double kdag;
    (void)tbsm_k_dags_impacted(ka, kb, &P, &kdag, params); // cannot fail

    const bool is_a = bank == 0;
    const double k = is_a ? ka : kb;
    const double cap = is_a ? params->cap_a : params->cap_b;
    const double size = is_a ? params->size_a : params->size_b;

    const double a = tbsm_eps_star(P, params);
    const double b = tbsm_eps_star(k, params);
    return tbsm_raw_cap2_pdf_cdf(a, b, kdag, ratio, cap, size, c, pdf, cdf, params, work);
}
