// The Gaussian-weighted integral
//
//   S = int_R exp(c u) phi(u) Phi(d u + e) du
//
// by adaptive quadrature.  Completing the square, exp(c u) phi(u) =
// exp(c^2/2) phi(u - c), so with t = u - c
//
//   S = exp(c^2/2) int_{R - c} phi(t) Phi(d t + d c + e) dt.
//
// The shifted integrand is bounded by phi(t) whatever c is; the exponential
// weight enters only as the final factor, applied after the quadrature.
//
// A work area set to the closed-form engine takes the exact value instead
// (stdinteg_closed.cpp).  The export checks the range type first, so its
// statuses and reports do not depend on the engine; the model's own
// integrals (Lambda2) have fixed range types and call the engine they have
// prepared for directly.
#include <cmath>
#include <cstddef>

#include <gsl/gsl_cdf.h>
#include <gsl/gsl_randist.h>

#include "frame/report.h"
#include "kernels/kernels.h"

namespace tbsm {

double stdinteg_fun(double t, void *block)
{
    const auto *p = static_cast<const stdinteg_block *>(block);
    return gsl_ran_ugaussian_pdf(t) * gsl_cdf_ugaussian_P(p->p0 * t + p->p1);
}

int stdinteg_quadrature(int range, double a, double b, double c, double d, double e,
                        double *result, tbsm_work *work)
{
    stdinteg_block block;
    block.p0 = d;
    block.p1 = d * c + e;

    const double scale = std::exp(0.5 * c * c);

    gsl_function f;
    f.function = stdinteg_fun;
    f.params = &block;

    // int to size_t is reduction modulo 2^N: a negative limit sign-extends.
    const auto limit = static_cast<std::size_t>(work->limit);
    double value;
    double abserr;
    int status;
    switch (range) {
    case 0:
        status = gsl_integration_qag(&f, a - c, b - c, work->epsabs, work->epsrel, limit,
                                     GSL_INTEG_GAUSS31, work->workspace, &value, &abserr);
        break;
    case 1:
        status = gsl_integration_qagiu(&f, a - c, work->epsabs, work->epsrel, limit,
                                       work->workspace, &value, &abserr);
        break;
    case 2:
        status = gsl_integration_qagil(&f, b - c, work->epsabs, work->epsrel, limit,
                                       work->workspace, &value, &abserr);
        break;
    default: // 3, the only range type left
        status = gsl_integration_qagi(&f, work->epsabs, work->epsrel, limit, work->workspace,
                                      &value, &abserr);
        break;
    }
    if (status != GSL_SUCCESS)
        TBSM_ERROR("Numerical integration failed", GSL_EFAILED);

    // Integrated into a local: a failed quadrature leaves *result untouched.
    *result = scale * value;
    return GSL_SUCCESS;
}

} // namespace tbsm

extern "C" TBSM_API int tbsm_work_stdinteg(int range, double a, double b, double c, double d,
                                           double e, double *result, tbsm_work *work)
{
    if (range < 0 || range > 3)
        TBSM_ERROR("Invalid integration range spec", GSL_EINVAL);
    if (work->engine == TBSM_ENGINE_CLOSED_FORM) {
        *result = tbsm::stdinteg_closed(range, a, b, c, d, e);
        return GSL_SUCCESS;
    }
    return tbsm::stdinteg_quadrature(range, a, b, c, d, e, result, work);
}
