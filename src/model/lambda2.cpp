// Lambda2, the period-2 map coefficient, and its derivative in the period-2
// threshold c.
//
// With u, w independent standard normals, eps2 = rho2 u + s2 w,
// s2 = sqrt(1 - rho2^2) and t(u) = c + gamma2 (a - u):
//   Lambda2 = P(u > b)
//           + E[exp(sigma2 (eps2 - t(u))) - 1; b < u < a, eps2 < t(u)]
//           + E[exp(sigma2 (eps2 - c)) - 1;    u > a,     eps2 < c],
// which integrating out w gives as four Gaussian-weighted integrals
//   Lambda2 = H V_I + (1 - Phi(b)) - V_II + G V_III - V_IV,
//   G = exp(sigma2^2 (1 - rho2^2)/2 - c sigma2), H = exp(-sigma2 gamma2 a) G.
// The derivative in c moves each offset by 1/s2; each D below is the
// density-weighted companion of its V divided by s2.
//
// Of the integrals' arguments only the offsets depend on c: the ranges,
// limits, weights and slopes are fixed by a, b and the parameters.  I and
// II share the slope -(rho2 + gamma2)/s2 and so one bivariate normal
// correlation of the closed form, III and IV the slope -rho2/s2 and the
// other; each integral's limits fix its bivariate normal arguments x and
// Phi(x).  Prepared once per (a, b), they leave per c only Phi(k) and the
// rules' sums of each integral (stdinteg_closed.cpp), which is what a
// threshold search over c repeats.
#include <cmath>

#include <gsl/gsl_cdf.h>

#include "frame/report.h"
#include "model/model.h"

namespace tbsm {

lambda2_slopes::lambda2_slopes(const tbsm_params *params)
    : s2(conditional_scale(params->rho2)), inner(-(params->rho2 + params->gamma2) / s2),
      outer(-params->rho2 / s2)
{
}

lambda2_integrals::lambda2_integrals(double a, double b, const tbsm_params *params)
{
    const double sigma2 = params->sigma2;
    const double gamma2 = params->gamma2;
    const double rho2 = params->rho2;
    const lambda2_slopes slopes(params);
    s2 = slopes.s2;
    gamma2_a_ = gamma2 * a;
    sigma2_s2_ = sigma2 * s2;

    const double slope_12 = slopes.inner;
    const double slope_34 = slopes.outer;

    // I and II run from b to a (oriented), III and IV over [a, inf).
    in[0] = {0, b, a, sigma2 * (rho2 + gamma2), slope_12,
             "Failed computing map coefs as integration I returned bad status"};
    in[1] = {0, b, a, 0.0, slope_12,
             "Failed computing map coefs as integration II returned bad status"};
    in[2] = {1, a, 0.0, sigma2 * rho2, slope_34,
             "Failed computing map coefs as integration III returned bad status"};
    in[3] = {1, a, 0.0, 0.0, slope_34,
             "Failed computing map coefs as integration IV returned bad status"};
}

void lambda2_integrals::offsets(double c, double offset[4]) const
{
    const double offset_12 = (gamma2_a_ + c) / s2;
    const double offset_34 = c / s2;
    offset[0] = offset_12 - sigma2_s2_;
    offset[1] = offset_12;
    offset[2] = offset_34 - sigma2_s2_;
    offset[3] = offset_34;
}

namespace {

stdinteg_closed_in_e prepare(const lambda2_integral &in, const stdinteg_slope &slope)
{
    return stdinteg_closed_in_e(in.range, in.lower, in.upper, in.weight, slope);
}

} // namespace

lambda2_at::closed_form::closed_form(const lambda2_integrals &at, const record_prepared &record,
                                     const a_prepared *shared)
    : integral{prepare(at.in[0], record.inner), prepare(at.in[1], record.inner),
               shared ? shared->III : prepare(at.in[2], record.outer),
               shared ? shared->IV : prepare(at.in[3], record.outer)}
{
}

lambda2_at::lambda2_at(double a, double b, const tbsm_params *params, tbsm_work *work)
    : params_(params), work_(work), integrals_(a, b, params)
{
    around_.degree = 0;
    const double sigma2 = params->sigma2;
    const double rho2 = params->rho2;
    record_prepared *record = closed_form_record(params, work);
    const bool fast = record != nullptr && work->search == TBSM_SEARCH_FAST;
    if (fast)
        shared_ = &record->at_a(a, params);
    G_exponent_0_ = 0.5 * sigma2 * sigma2 * (1.0 - rho2 * rho2);
    H_over_G_ = shared_ ? shared_->H_over_G : std::exp(((-sigma2) * params->gamma2) * a);
    // P(u > b); the fast setting's Phi (through erfc) takes the upper tail
    // directly.
    upper_b_ = fast ? Phi_erfc(-b) : 1.0 - gsl_cdf_ugaussian_P(b);
    if (record) {
        closed_.emplace(integrals_, *record, shared_);
        if (fast) {
            taylor_radius_[0] = record->taylor_radius[0];
            taylor_radius_[1] = record->taylor_radius[1];
        }
    }
}

int lambda2_at::integrals(double c, double V[4], double D[4]) const
{
    double offset[4];
    integrals_.offsets(c, offset);
    // III and IV over [a, inf) at a threshold where the other bank of the
    // cell has evaluated them already.  The memo holds one a at a time: an
    // object made at another a since this one does not share.
    const bool sharing = shared_ != nullptr && same_bits(shared_->a, integrals_.in[2].lower);
    const bool outer_known = sharing && same_bits(shared_->c, c);
    for (int n = 0; n < 4; ++n) {
        const lambda2_integral &in = integrals_.in[n];
        if (n >= 2 && outer_known) {
            V[n] = n == 2 ? shared_->V_III : shared_->V_IV;
        } else if (closed_) {
            V[n] = closed_->integral[n](offset[n]); // the closed form cannot fail
        } else if (stdinteg_quadrature(in.range, in.lower, in.upper, in.weight, in.slope,
                                       offset[n], &V[n], work_) != GSL_SUCCESS) {
            TBSM_REPORT(in.reason, GSL_EFAILED);
            TBSM_ERROR("Failed doing Lambda_2 integrals", GSL_EFAILED);
        }
        if (D != nullptr)
            D[n] = exp_ff_integral(in.range, in.lower, in.upper, in.weight, in.slope,
                                   offset[n]) / integrals_.s2;
    }
    if (sharing && !outer_known) {
        shared_->c = c;
        shared_->V_III = V[2];
        shared_->V_IV = V[3];
    }
    return GSL_SUCCESS;
}

int lambda2_at::operator()(double c, double *Lambda2, double *dLambda2, double *slope) const
{
    if (dLambda2 == nullptr && expanded_at(c)) {
        double polynomial_slope;
        around_.at(c, Lambda2, &polynomial_slope);
        if (slope != nullptr)
            *slope = polynomial_slope;
        return GSL_SUCCESS;
    }
    double V[4];
    double D[4];
    if (integrals(c, V, dLambda2 != nullptr ? D : nullptr) != GSL_SUCCESS)
        return GSL_EFAILED; // the failing integral has made the reports

    const double sigma2 = params_->sigma2;
    const double G = std::exp(G_exponent_0_ - c * sigma2);
    const double H = H_over_G_ * G;

    *Lambda2 = H * V[0] + upper_b_ - V[1] + G * V[2] - V[3];
    // In exact arithmetic H D_I = D_II and G D_III = D_IV, so this equals
    // -sigma2 (H V_I + G V_III); the long form is kept term by term.
    if (dLambda2 != nullptr)
        *dLambda2 = H * (D[0] - sigma2 * V[0]) - D[1] + G * (D[2] - sigma2 * V[2]) - D[3];
    if (slope != nullptr)
        *slope = -sigma2 * (H * V[0] + G * V[2]);
    return GSL_SUCCESS;
}

} // namespace tbsm

extern "C" TBSM_API int tbsm_map_coefs_period_2(double a, double b, double c, double *Lambda2,
                                                double *dLambda2, const tbsm_params *params,
                                                tbsm_work *work)
{
    return tbsm::lambda2_at(a, b, params, work)(c, Lambda2, dLambda2);
}
