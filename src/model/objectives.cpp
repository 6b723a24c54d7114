// Bank objectives.
//
// A bank weighs three features of its period-2 capital:
//   T          its capital level at the central innovation z = 0,
//   |S2 - S1|  the spread of (Lambda2 - L) size between the innovations
//              z1 = Phi^-1(q_1) and z2 = Phi^-1(q_2),
//   R          the tail risk, P(capital ratio <= tail_cap),
// as objective = w_cap T - w_spread |S2 - S1| - w_tail R.  A term with a
// weight equal to 0 is not evaluated and counts as 0; NaN counts as non-zero.
// The map coefficients are evaluated at the period-2 threshold
//   t(z) = (kdag - X2(z) rho)/s,  X2(z) = x_vol z + (1 - x_decay) x.
#include <cmath>
#include <optional>

#include <gsl/gsl_cdf.h>

#include "frame/report.h"
#include "model/model.h"

namespace {

double period2_threshold(double z, double kdag, const tbsm_params *params)
{
    const double s = tbsm::conditional_scale(params->rho);
    const double X2 = (params->x_vol * z) + ((1.0 - params->x_decay) * params->x);
    return (kdag - X2 * params->rho) / s;
}

} // namespace

extern "C" TBSM_API int tbsm_single_objective(double impact, double k, double kdag, double cap,
                                              double size, double *objective,
                                              const tbsm_params *params, tbsm_work *work)
{
    // The closed form keeps the quantiles with the rest of what the record
    // fixes; the quadrature, which gains nothing from that, leaves the work
    // area's memo alone, so a work area laid out as the record alone still
    // serves it.
    double z1, z2;
    if (const tbsm::record_prepared *record = tbsm::closed_form_record(params, work)) {
        z1 = record->z1;
        z2 = record->z2;
    } else {
        z1 = gsl_cdf_ugaussian_Pinv(params->q_1);
        z2 = gsl_cdf_ugaussian_Pinv(params->q_2);
    }
    const double a = tbsm_eps_star(impact, params);
    const double b = tbsm_eps_star(k, params);

    // Every term evaluates the map at these (a, b): prepared once, by the
    // first term whose weight is not zero.
    std::optional<tbsm::map_at> map;
    const auto prepared = [&]() -> const tbsm::map_at & {
        if (!map)
            map.emplace(a, b, params, work);
        return *map;
    };

    // Where the terms evaluate Lambda2, the tail term's search may start.
    tbsm::lambda2_point known[3];
    int n_known = 0;
    double I;
    double K;
    double L;
    // The first of them keeps Lambda2's Taylor polynomial about its
    // threshold (the fast setting), from which the others usually take
    // theirs.
    const auto map_coefs_at = [&](double t) {
        tbsm::lambda2_point &p = known[n_known];
        p.t = t;
        if (tbsm::map_coefs(prepared(), t, &I, &K, &L, &p.Lambda2, nullptr, &p.slope) !=
            GSL_SUCCESS)
            return GSL_EFAILED;
        if (n_known == 0 && map->lambda2.taylor_radius(tbsm::lambda2_taylor::high) > 0.0)
            map->lambda2.expand(t, p.Lambda2, p.slope);
        ++n_known;
        return GSL_SUCCESS;
    };

    double T = 0.0;
    if (params->w_cap != 0.0) {
        if (map_coefs_at(period2_threshold(0.0, kdag, params)) != GSL_SUCCESS)
            TBSM_ERROR("Failed computing 0->2 period map coefficients", GSL_EFAILED);
        T = (((I + cap) - 1.0) + known[n_known - 1].Lambda2) * size;
    }

    double spread = 0.0;
    if (params->w_spread != 0.0) {
        if (map_coefs_at(period2_threshold(z1, kdag, params)) != GSL_SUCCESS)
            TBSM_ERROR("Failed computing 0->2 period map coefficients", GSL_EFAILED);
        const double S1 = (known[n_known - 1].Lambda2 - L) * size;
        if (map_coefs_at(period2_threshold(z2, kdag, params)) != GSL_SUCCESS)
            TBSM_ERROR("Failed computing 0->2 period map coefficients", GSL_EFAILED);
        const double S2 = (known[n_known - 1].Lambda2 - L) * size;
        spread = std::fabs(S2 - S1);
    }

    // The tail risk is the distribution value alone: the density, and the
    // derivative behind it, are not wanted.
    double tail = 0.0;
    if (params->w_tail != 0.0) {
        if (tbsm::raw_cap2_pdf_cdf(prepared(), kdag, 1, cap, size, params->tail_cap, known,
                                   n_known, nullptr, &tail, false, params,
                                   work) != GSL_SUCCESS)
            TBSM_ERROR("Failed computing tailrisk", GSL_EFAILED);
    }

    *objective = ((T * params->w_cap) - (spread * params->w_spread)) - (params->w_tail * tail);
    return GSL_SUCCESS;
}

extern "C" TBSM_API int tbsm_two_objectives(double ka, double kb, double *impact, double *kdag,
                                            double *objective_a, double *objective_b,
                                            const tbsm_params *params, tbsm_work *work)
{
    if (tbsm_k_dags_impacted(ka, kb, impact, kdag, params) != GSL_SUCCESS)
        TBSM_ERROR("Failed computing price impact", GSL_EFAILED);
    if (tbsm_single_objective(*impact, ka, *kdag, params->cap_a, params->size_a, objective_a,
                              params, work) != GSL_SUCCESS)
        TBSM_ERROR("Failed computing objective function A", GSL_EFAILED);
    if (tbsm_single_objective(*impact, kb, *kdag, params->cap_b, params->size_b, objective_b,
                              params, work) != GSL_SUCCESS)
        TBSM_ERROR("Failed computing objective function B", GSL_EFAILED);
    return GSL_SUCCESS;
}
