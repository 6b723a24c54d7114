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
// Intervals that reach right of the median cost two Phi2; the others cost
// two as well where a bound alone shows that the upper tail from the right
// end holds more than half the mass, else three.
//
// Only k depends on e.  The correlation depends on the slope d alone and
// is prepared by the caller, once for every integral of that slope; the
// factor exp(c^2/2) and the arguments x of the limits with their Phi(x)
// are prepared once per range, limits and c; for each e there remain
// Phi(k) and the sums of the Phi2 rules.
#include <cmath>

#include <gsl/gsl_cdf.h>

#include "kernels/kernels.h"

namespace tbsm {

namespace {

// Far above the absolute error of Phi2 (about 2e-16) and of Phi: a bound
// that clears half the mass by this much decides the form as the computed
// upper tail would.
constexpr double frechet_margin = 1e-12;

} // namespace

stdinteg_slope::stdinteg_slope(double d_, bool vectorised_)
    : d(d_), s(std::hypot(1.0, d_)), rho(d_ / s), rho_c(1.0 / s), vectorised(vectorised_),
      corr(rho, rho_c, vectorised_)
{
}

stdinteg_closed_in_e::stdinteg_closed_in_e(int range, double a, double b, double c,
                                           const stdinteg_slope &slope)
    : slope_(&slope), range_(range), reversed_(false), c_(c),
      scale_(c == 0.0 ? 1.0 : std::exp(0.5 * c * c)), lo_(a), hi_(b)
{
    switch (range) {
    case 1:
        x_ = c - a;
        break;
    case 2:
        x_ = b - c;
        break;
    case 3:
        return;
    default:
        // Oriented: from a to b, negative for a > b (NaN limits fall
        // through the comparison to the second order and stay NaN).
        reversed_ = !(a <= b);
        lo_ = reversed_ ? b : a;
        hi_ = reversed_ ? a : b;
        x_ = c - hi_;
        x_lo_ = c - lo_;
        below_hi_ = hi_ - c;
        below_lo_ = lo_ - c;
        Phi_x_ = slope.Phi(x_);
        // Vectorised, the marginal alone chooses the form (operator()), so
        // only that form's Phi are wanted.
        if (!slope.vectorised || Phi_x_ <= 0.5)
            Phi_x_lo_ = slope.Phi(x_lo_);
        if (!slope.vectorised || !(Phi_x_ <= 0.5)) {
            Phi_below_hi_ = slope.Phi(below_hi_);
            Phi_below_lo_ = slope.Phi(below_lo_);
        }
        return;
    }
    Phi_x_ = slope.Phi(x_);
}

double stdinteg_closed_in_e::operator()(double e) const
{
    const bvn_corr &corr = slope_->corr;
    const double c = c_;
    const double k = (slope_->d * c + e) / slope_->s;
    const double Phi_k = slope_->Phi(k);

    switch (range_) {
    case 1:
        return scale_ * corr(x_, k, Phi_x_, Phi_k);
    case 2:
        return scale_ * corr.reflected(x_, k, Phi_x_, Phi_k);
    case 3:
        return scale_ * Phi_k;
    default:
        break;
    }

    // Exactly 0 for an empty interval, also on x87, where two equal Phi2
    // calls may differ by the extended precision one of them keeps.
    if (lo_ == hi_)
        return 0.0;

    // Upper tails are Phi2 at rho, lower tails at -rho, all at y = k.  The
    // upper tail from hi, P(T > hi - c, Z < k), is at least
    // Phi(c - hi) + Phi(k) - 1 (Frechet): where that bound alone clears half
    // the mass by far more than Phi2's error, the upper tail, which would
    // only be compared, is not computed.
    //
    // Vectorised, for speed, the form is chosen by the marginal alone: upper
    // tails where the right end lies right of T's median, P(T > hi - c) <=
    // 1/2.  Either form is accurate to the absolute error of its two Phi2;
    // the choice only keeps a difference of two near-whole masses away from
    // an interval far out in a tail of T, which the marginal tells as well,
    // and it saves the Phi2 that would only be compared.
    const double sign = reversed_ ? -1.0 : 1.0;
    if (slope_->vectorised) {
        if (Phi_x_ <= 0.5)
            return scale_ * (sign * (corr(x_lo_, k, Phi_x_lo_, Phi_k) - corr(x_, k, Phi_x_, Phi_k)));
    } else if (Phi_x_ + 0.5 * Phi_k - 1.0 <= frechet_margin) {
        const double above_hi = corr(x_, k, Phi_x_, Phi_k);
        if (above_hi <= 0.5 * Phi_k)
            return scale_ * (sign * (corr(x_lo_, k, Phi_x_lo_, Phi_k) - above_hi));
    }
    return scale_ * (sign * (corr.reflected(below_hi_, k, Phi_below_hi_, Phi_k) -
                             corr.reflected(below_lo_, k, Phi_below_lo_, Phi_k)));
}

double stdinteg_closed(int range, double a, double b, double c, double d, double e)
{
    const stdinteg_slope slope(d);
    return stdinteg_closed_in_e(range, a, b, c, slope)(e);
}

} // namespace tbsm
