// Closed form of the density-weighted companion of the weighted integral:
//
//   int_R exp(c u) phi(u) phi(d u + e) du
//     = exp((c/2 - d e) c / h^2) phi(e/h) M / h,   h = sqrt(1 + d^2),
//
// from h^2 (u + d e/h^2)^2 + e^2/h^2 = u^2 + (d u + e)^2 and one more
// completion of the square in exp(c u).  With c' = (c - d e)/h,
// M = Phi(h b - c') - Phi(h a - c') over [a, b] and the corresponding
// half-line and whole-line masses.  The value returned is h times the
// integral: it is d/de of the distribution-weighted integral times h.
#include <cmath>

#include <gsl/gsl_cdf.h>
#include <gsl/gsl_randist.h>

#include "kernels/kernels.h"

namespace tbsm {

double exp_ff_integral(int range, double a, double b, double c, double d, double e)
{
    const double h = std::sqrt(1.0 + d * d);
    const double c_prime = (c - d * e) / h;

    double mass;
    switch (range) {
    case 0:
        mass = gsl_cdf_ugaussian_P(h * b - c_prime) - gsl_cdf_ugaussian_P(h * a - c_prime);
        break;
    case 1:
        mass = 1.0 - gsl_cdf_ugaussian_P(h * a - c_prime);
        break;
    case 2:
        mass = gsl_cdf_ugaussian_P(h * b - c_prime);
        break;
    default:
        mass = 1.0;
        break;
    }
    return std::exp(((0.5 * c - d * e) * c) / (d * d + 1.0)) * gsl_ran_ugaussian_pdf(e / h) * mass;
}

} // namespace tbsm
