// The z-equation z = a + b Phi(c z + d).
//
// With t = c z + d it reads t = A + B Phi(t), A = a c + d, B = b c, whose
// roots are the zeros of g(t) = (t - A) - B Phi(t).  For B >= 0,
// g(A) = -B Phi(A) <= 0 and g(A + B) = B (1 - Phi(A + B)) >= 0, so every root
// lies in [A, A + B].  g'(t) = 1 - B phi(t) vanishes where B phi(t) = 1, at
// t = +-h with h = sqrt(2 ln(B / sqrt(2 pi))); these exist only for
// B > sqrt(2 pi).  Then g rises up to -h, falls to h and rises again, so
// there may be three roots:
//   g(-h) > 0: A < -h and the smallest root is the only one in [A, -h];
//   otherwise g <= 0 up to h and the only root lies in (h, A + B].
// Either way the bracket holds the smallest root.
//
// In floating point g(A + B) = ((A + B) - A) - Phi(A + B) B can come out a
// rounding error below zero where Phi(A + B) rounds to 1 (large B), which
// would make the search refuse a bracket that holds a root.  Such an upper
// end is moved up ulp by ulp until g is no longer negative.
#include <cmath>

#include <gsl/gsl_cdf.h>

#include "kernels/kernels.h"

namespace tbsm {

namespace {

// The double nearest to sqrt(2 pi); sqrt(2.0 * M_PI) in double arithmetic
// is one ulp below it.
constexpr double sqrt_2pi = 2.5066282746310007;

// At most this many ulps are added to an upper end whose g is negative only
// by rounding.
constexpr int max_upper_nudges = 64;

} // namespace

double zfun(double t, void *block)
{
    const auto *zb = static_cast<const zeq_block *>(block);
    return (t - zb->A) - gsl_cdf_ugaussian_P(t) * zb->B;
}

int findz(double a, double b, double c, double d, double *z, tbsm_work *work)
{
    zeq_block zb;
    zb.A = a * c + d;
    zb.B = b * c;

    double lower = zb.A;
    double upper = zb.A + zb.B;
    double h = 0.0;
    bool tail_root = false; // A is a root where Phi(A) underflows, and g(-h) > 0
    if (zb.B > sqrt_2pi) {
        h = std::sqrt(2.0 * std::log(zb.B / sqrt_2pi));
        const double g_A = zfun(zb.A, &zb);
        const double g_mh = zfun(-h, &zb);
        if (opposite_signs(g_mh, g_A)) {
            upper = -h;
        } else {
            lower = h;
        }
        tail_root = g_A == 0.0 && g_mh > 0.0;
    }

    if (zb.B > 0.0) {
        for (int n = 0; n < max_upper_nudges && zfun(upper, &zb) < 0.0; ++n)
            upper = std::nextafter(upper, INFINITY);
    }

    // Far in the lower tail Phi(A) underflows to 0: g(A) is exactly 0 and
    // the bracket [h, A + B] would be taken although g(-h) > 0 puts the
    // smallest root in [A, -h].  That root is A + B Phi(t), with B Phi(t) far
    // below half an ulp of A, so the double nearest to it is A, where g is 0:
    // the bracket [A, -h] returns it at once.  ([h, A + B] is reversed when
    // A + B < h, may lack a sign change, and where it has one holds only the
    // largest root.)
    if (tail_root) {
        lower = zb.A;
        upper = -h;
    }

    double t;
    const int status = findroot(work, zfun, &zb, lower, upper, &t);
    if (status == GSL_SUCCESS)
        *z = (t - d) / c;
    return status;
}

} // namespace tbsm
