// The Gaussian-weighted integral in closed form:
//
//   S = int_R exp(c u) phi(u) Phi(d u + e) du.
//
// With t = u - c, exp(c u) phi(u) = exp(c^2/2) phi(t), and with T, W
// independent standard normal variables Phi(d t + m) = P(W - d T < m),
// m = d c + e.  Z = (W - d T)/s, s = sqrt(1 + d^2), is standard normal with
// corr(T, Z) = -d/s, so over t in R - c
//
//   int phi(t) Phi(d t + m) dt = P(T in R - c, Z < k),  k = m/s,
//
// a bivariate normal probability:
//   whole line   Phi(k)
//   [a, inf)     P(-T < c - a, Z < k) = Phi2(c - a, k;  d/s)
//   (-inf, b]    P( T < b - c, Z < k) = Phi2(b - c, k; -d/s)
// (Owen 1980, "A table of normal integrals", Commun. Statist. B9, 389-419).
// sqrt(1 - rho^2) = 1/s is handed to Phi2 as it is, not recomputed from
// rho, which carries 1 - rho^2 poorly when |d| is large.
//
// [a, b] is a difference of two half lines, and which two matters: both
// upper tails (from a and from b) are nearly the whole mass when the
// interval lies far left, both lower tails when it lies far right, and
// their difference then keeps only the absolute accuracy of the larger.
// So the upper tail from the right end is computed first; if it holds at
// most half of the whole line's mass the interval is taken as a difference
// of upper tails, otherwise (the interval lies left of the median) of lower
// tails, and in either form the term subtracted is at most half the mass.
// Intervals that reach right of the median, the model's among them, cost
// two Phi2, the others three.  The Phi2 of one form share y = k and their
// correlation, so Phi(k) and the rule's nodes are prepared once.
#include <cmath>

#include <gsl/gsl_cdf.h>

#include "internal.h"

namespace tbsm {

double stdinteg_closed(int range, double a, double b, double c, double d, double e)
{
    const double s = std::hypot(1.0, d);
    const double rho = d / s;
    const double rho_c = 1.0 / s;
    const double k = (d * c + e) / s;
    const double scale = std::exp(0.5 * c * c);

    switch (range) {
    case 1:
        return scale * bvn_cdf(c - a, k, rho, rho_c);
    case 2:
        return scale * bvn_cdf(b - c, k, -rho, rho_c);
    case 3:
        return scale * gsl_cdf_ugaussian_P(k);
    default:
        break;
    }

    // Oriented: from a to b, negative for a > b (NaN limits fall through
    // the comparison to the second order and stay NaN).
    const bool reversed = !(a <= b);
    const double lo = reversed ? b : a;
    const double hi = reversed ? a : b;
    // Exactly 0 for an empty interval, also on x87, where two equal Phi2
    // calls may differ by the extended precision one of them keeps.
    if (lo == hi)
        return 0.0;

    // Upper tails are Phi2 at rho, lower tails at -rho, all at y = k.
    const bvn_line upper(k, rho, rho_c);
    double mass;
    const double above_hi = upper(c - hi);
    if (above_hi <= 0.5 * upper.total()) {
        mass = upper(c - lo) - above_hi;
    } else {
        const bvn_line lower(k, -rho, rho_c);
        mass = lower(hi - c) - lower(lo - c);
    }
    return scale * (reversed ? -mass : mass);
}

} // namespace tbsm
