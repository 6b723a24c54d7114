// The period-2 threshold by a safeguarded Newton search (TBSM_SEARCH_FAST).
//
// C(t) is the capitalisation at period-2 threshold t (eps_dag_2.cpp), and
// its derivative follows from Lambda2's short form
//   dLambda2/dt = -sigma2 (H V_I + G V_III):
//   ratio form: dC/dt = -v dLambda2/dt / Lambda2^2,  v = (cap + I) - 1;
//   level form: dC/dt = size dLambda2/dt.
//
// Monotonicity.  H and G are exponentials, so positive.  V_III integrates a
// positive integrand over [a, inf), and V_I one over [b, a], oriented: for
// a >= b both are >= 0, so for sigma2 >= 0 Lambda2 does not rise in t.
// Lambda2 is positive there too: with u, w and eps2 as in lambda2.cpp and
// E the event that eps2 falls below its threshold (t(u) on b < u < a, t on
// u > a), Lambda2 = P(u > b, not E) + E[exp(sigma2 (eps2 - threshold)); E],
// where the exponential lies in (0, 1] for sigma2 >= 0 and both events lie
// in u > b when a >= b.  So dC/dt has one sign on the whole line: that of v
// in the ratio form, that of -size in the level form.  With dir that sign
// (where it is not 0), g(t) = dir (C(t) - c) does not fall, and
//   - a point with g < 0 has every root of C - c to its right, a point with
//     g > 0 every root to its left;
//   - once the search has seen g < 0 at t1 and g > 0 at t2 inside [-5, 5],
//     g(-5) <= g(t1) < 0 < g(t2) <= g(5): C - c changes sign on the bracket,
//     so Brent would not clamp, and the root lies in [t1, t2].
// The ends are then evaluated only when the search walks up to one of them;
// if g has the same sign there as on the side the search comes from, it has
// that sign on the whole bracket, which is Brent's clamp (+5 where C - c is
// positive, -5 where it is negative).  Where the argument does not hold
// (sigma2 < 0, a < b, v or size 0, or a NaN among them) both ends are
// evaluated first and clamped exactly as Brent does, and the search runs
// inside the sign change they show.
//
// The steps.  Newton steps on g, from the newest point, and a bisection of
// the bracket known so far wherever a Newton step would leave it or fails
// to halve the step before last (so a misleading derivative costs at most
// a halving).  A bracket end whose sign the search has not seen yet is
// walked up to only when a step would cross it.  Newton's iterates approach
// a root from one side; to end with a sign change the search, once a step
// is shorter than the tolerance, moves a quarter of the tolerance further,
// past the root.  The search ends when it has seen both signs within a
// bracket that passes gsl_root_test_interval at the work area's tolerances,
// the test Brent ends with, and returns a Newton estimate inside it.
//
// Its first point: known points (where the objective's other terms have
// evaluated Lambda2 already) give the bracket and, where they lie on both
// sides of the root, an inverse cubic Hermite interpolation between the
// two nearest; with one side known, a Newton step from the nearest point;
// with none, t = 0.
//
// Evaluations.  Where the map keeps Lambda2's high-degree Taylor
// polynomial (lambda2_taylor.cpp; the objectives keep one about their first
// threshold), Lambda2 comes from it within its radius.  Elsewhere it is
// evaluated in full at a point, and about the last such point (or the
// known point nearest to the first trial point) a low-degree polynomial
// stands for it at every later point within that radius.  Either agrees
// with Lambda2 to 1e-18, far below the error of an evaluation.  Newton's
// steps after the first point stay well within the low radius, so a search
// costs at most about one evaluation and one polynomial.  With the
// quadrature, or where no radius is known (sigma2 < 0), every point is
// evaluated in full.
//
// Hand-over.  A value that is not finite (a failing evaluation included),
// a tolerance the interval test refuses, or more than max_iter evaluations
// hand the search to Brent from the start, so that failures end with
// Brent's reports and status.  Every input of the search comes from the
// call's arguments and the map, so its result does not depend on earlier
// calls or on the thread that makes it.
#include <cmath>

#include <gsl/gsl_roots.h>

#include "frame/report.h"
#include "model/model.h"

namespace tbsm {

namespace {

constexpr double lower_end = eps_dag_2_lower;
constexpr double upper_end = eps_dag_2_upper;

// C - c and dC/dt at a threshold, from Lambda2 and its slope there.
struct capitalisation {
    int ratio;
    double v; // (cap + I) - 1
    double size, c;

    void at(double Lambda2, double slope, double *f, double *df) const
    {
        if (ratio != 0) {
            *f = ((v / Lambda2) + 1.0) - c;
            *df = (-v * slope) / (Lambda2 * Lambda2);
        } else {
            *f = ((v + Lambda2) * size) - c;
            *df = size * slope;
        }
    }
};

// A point the search has seen: t, g = dir (C - c) and dg/dt.
struct seen {
    double t, g, dg;
};

// The zero of the cubic t(g) through two points with their slopes 1/dg
// (inverse Hermite interpolation); NaN where a slope is not positive or
// the values coincide.  Between two points on either side of a root it
// errs by about the product of their squared distances from it, so the
// steps from the newest point and its nearest neighbour converge faster
// than Newton's from the newest alone.
double hermite_zero(const seen &x, const seen &y)
{
    if (!(x.dg > 0.0 && y.dg > 0.0) || x.g == y.g)
        return NAN;
    const double H = y.g - x.g;
    const double s = -x.g / H;
    const double s2 = s * s;
    const double s3 = s2 * s;
    return (2.0 * s3 - 3.0 * s2 + 1.0) * x.t + (s3 - 2.0 * s2 + s) * (H / x.dg) +
           (3.0 * s2 - 2.0 * s3) * y.t + (s3 - s2) * (H / y.dg);
}

// The search's state: the bracket [lo, hi] and whether the sign of g at
// each end has been seen (an end not seen is -5 or 5).
class newton {
public:
    newton(const map_at &map, const capitalisation &cap, tbsm_work *work)
        : map_(map), cap_(cap), work_(work)
    {
    }

    // True with *root written; false where Brent must run instead.
    bool run(const lambda2_point *known, int n_known, double *root);

private:
    // Evaluates C - c at t into *out (oriented by dir_); false when a value
    // is not finite or the map fails.
    bool evaluate(double t, seen *out);
    // Takes in a point: narrows the bracket.
    void narrow(const seen &p);
    // The clamp of a bracket without a sign change, from C - c at an end.
    static double clamp(double f) { return f > 0.0 ? upper_end : lower_end; }
    double first_point(const lambda2_point *known, int n_known);
    bool interval_converged(int *status) const;

    const map_at &map_;
    const capitalisation &cap_;
    tbsm_work *work_;
    // Where Lambda2 was last evaluated, and its Taylor polynomial there
    // once a point within the radius has asked for it.
    lambda2_point center_{NAN, NAN, NAN};
    bool expanded_ = false;
    lambda2_taylor local_;
    double dir_ = 1.0;
    seen lo_{lower_end, 0.0, 0.0}, hi_{upper_end, 0.0, 0.0};
    bool lo_seen_ = false, hi_seen_ = false;
};

bool newton::evaluate(double t, seen *out)
{
    double Lambda2;
    double slope;
    const lambda2_at &lambda2 = map_.lambda2;
    const double radius = lambda2.taylor_radius(lambda2_taylor::low);
    const bool near = radius > 0.0 && !lambda2.expanded_at(t) && std::fabs(t - center_.t) <= radius;
    if (near && !expanded_) {
        lambda2.taylor(center_.t, center_.Lambda2, center_.slope, lambda2_taylor::low, &local_);
        expanded_ = true;
    }
    if (near && local_.degree > 0) {
        local_.at(t, &Lambda2, &slope);
    } else {
        double I;
        double K;
        double L;
        if (map_coefs(map_, t, &I, &K, &L, &Lambda2, nullptr, &slope) != GSL_SUCCESS) {
            TBSM_REPORT("Failed computing 0->2 period map coefficients", GSL_EFAILED);
            return false;
        }
        if (radius > 0.0 && !lambda2.expanded_at(t)) {
            center_ = {t, Lambda2, slope};
            expanded_ = false;
        }
    }
    double f;
    double df;
    cap_.at(Lambda2, slope, &f, &df);
    *out = {t, dir_ * f, dir_ * df};
    return std::isfinite(f) && !std::isnan(df);
}

void newton::narrow(const seen &p)
{
    if (p.g < 0.0 && (!lo_seen_ || p.t > lo_.t)) {
        lo_ = p;
        lo_seen_ = true;
    } else if (p.g > 0.0 && (!hi_seen_ || p.t < hi_.t)) {
        hi_ = p;
        hi_seen_ = true;
    }
}

bool newton::interval_converged(int *status) const
{
    *status = gsl_root_test_interval(lo_.t, hi_.t, work_->epsabs, work_->epsrel);
    return *status == GSL_SUCCESS;
}

// The first trial point from the known points, which narrow the bracket.
double newton::first_point(const lambda2_point *known, int n_known)
{
    for (int n = 0; n < n_known; ++n) {
        const lambda2_point &k = known[n];
        if (!(k.t > lower_end && k.t < upper_end))
            continue;
        double f;
        double df;
        cap_.at(k.Lambda2, k.slope, &f, &df);
        if (std::isfinite(f) && std::isfinite(df))
            narrow({k.t, dir_ * f, dir_ * df});
    }
    if (lo_seen_ && hi_seen_) {
        // Between the nearest points on either side; the secant where the
        // cubic cannot be formed or leaves them.
        const double t = hermite_zero(lo_, hi_);
        if (t > lo_.t && t < hi_.t)
            return t;
        const double secant = lo_.t - lo_.g * ((hi_.t - lo_.t) / (hi_.g - lo_.g));
        return secant > lo_.t && secant < hi_.t ? secant : 0.5 * (lo_.t + hi_.t);
    }
    if (lo_seen_ && lo_.dg > 0.0)
        return std::fmin(lo_.t - lo_.g / lo_.dg, upper_end);
    if (hi_seen_ && hi_.dg > 0.0)
        return std::fmax(hi_.t - hi_.g / hi_.dg, lower_end);
    if (lo_seen_)
        return upper_end;
    if (hi_seen_)
        return lower_end;
    return 0.0;
}

bool newton::run(const lambda2_point *known, int n_known, double *root)
{
    double slope_sign = 0.0; // sign of dC/dt where C is monotone
    if (map_.params->sigma2 >= 0.0 && map_.a >= map_.b) {
        const double s = cap_.ratio != 0 ? cap_.v : -cap_.size;
        slope_sign = s > 0.0 ? 1.0 : (s < 0.0 ? -1.0 : 0.0);
    }

    double t;
    if (slope_sign != 0.0) {
        dir_ = slope_sign;
        t = first_point(known, n_known);
        // The known point nearest to the first trial point is where Lambda2
        // was last evaluated, as far as the polynomial is concerned.
        double nearest = INFINITY;
        for (int n = 0; n < n_known; ++n)
            if (std::fabs(known[n].t - t) < nearest) {
                nearest = std::fabs(known[n].t - t);
                center_ = known[n];
            }
    } else {
        // Both ends first, as Brent: f(-5), then f(5).
        seen lo;
        seen hi;
        if (!evaluate(lower_end, &lo) || !evaluate(upper_end, &hi))
            return false;
        if (same_sign(lo.g, hi.g)) {
            *root = clamp(lo.g);
            return true;
        }
        if (lo.g == 0.0 || hi.g == 0.0) {
            *root = lo.g == 0.0 ? lower_end : upper_end;
            return true;
        }
        dir_ = hi.g > 0.0 ? 1.0 : -1.0;
        lo = {lo.t, dir_ * lo.g, dir_ * lo.dg};
        hi = {hi.t, dir_ * hi.g, dir_ * hi.dg};
        narrow(lo);
        narrow(hi);
        t = first_point(nullptr, 0);
    }

    const int budget = work_->max_iter > 0 ? work_->max_iter : 1;
    double step_before_last = upper_end - lower_end;
    double last_step = step_before_last;
    seen previous{NAN, NAN, NAN};
    for (int evaluations = 0; evaluations < budget; ++evaluations) {
        seen p;
        if (!evaluate(t, &p))
            return false;
        if (p.g == 0.0) {
            // An exact root; at the upper end Brent would still return -5
            // if C - c were 0 there as well, which monotone g allows only
            // when it is 0 on the whole bracket.
            if (t == upper_end && !lo_seen_) {
                seen lo;
                if (!evaluate(lower_end, &lo))
                    return false;
                if (lo.g == 0.0)
                    t = lower_end;
            }
            *root = t;
            return true;
        }
        // An end whose sign matches the side the search comes from: the
        // whole bracket has that sign.
        if ((t == upper_end && !hi_seen_ && p.g < 0.0) || (t == lower_end && !lo_seen_ && p.g > 0.0)) {
            *root = clamp(dir_ * p.g);
            return true;
        }
        narrow(p);

        int status = GSL_CONTINUE;
        if (lo_seen_ && hi_seen_ && interval_converged(&status)) {
            const seen &best = std::fabs(lo_.g) < std::fabs(hi_.g) ? lo_ : hi_;
            double estimate = best.dg > 0.0 ? best.t - best.g / best.dg : 0.5 * (lo_.t + hi_.t);
            *root = std::fmin(std::fmax(estimate, lo_.t), hi_.t);
            return true;
        }
        if (status != GSL_CONTINUE)
            return false; // a tolerance the test refuses: Brent fails on it

        // The next point: the inverse Hermite zero through p and the point
        // nearest to it (the previous one, or the nearest seen on the other
        // side of the root), else a Newton step from p; a bisection of the
        // bracket where that leaves the bracket or fails to halve the step
        // before last (an end not yet seen is walked up to only when a step
        // would cross it).
        const seen &across = p.g < 0.0 ? hi_ : lo_;
        const bool across_seen = p.g < 0.0 ? hi_seen_ : lo_seen_;
        const seen *partner = across_seen ? &across : nullptr;
        if (std::isfinite(previous.t) &&
            (partner == nullptr || std::fabs(previous.t - p.t) < std::fabs(partner->t - p.t)))
            partner = &previous;
        double next = partner != nullptr ? hermite_zero(p, *partner) : NAN;
        if (!(next > lo_.t && next < hi_.t))
            next = p.dg > 0.0 ? p.t - p.g / p.dg : NAN;
        const double tolerance = work_->epsabs + work_->epsrel * std::fabs(p.t);
        const bool inside = next > lo_.t && next < hi_.t;
        const bool halving = std::fabs(next - p.t) <= 0.5 * std::fabs(step_before_last);
        if (!(inside && halving)) {
            if (!hi_seen_ && !(next < upper_end))
                next = upper_end;
            else if (!lo_seen_ && !(next > lower_end))
                next = lower_end;
            else
                next = 0.5 * (lo_.t + hi_.t);
        } else if (std::fabs(next - p.t) < tolerance) {
            // Past the root by a quarter of the tolerance, inside the bracket.
            const double past = next + std::copysign(0.25 * tolerance, next - p.t);
            if (past > lo_.t && past < hi_.t)
                next = past;
        }
        step_before_last = last_step;
        last_step = next - p.t;
        previous = p;
        t = next;
    }
    return false;
}

} // namespace

bool find_eps_dag_2_newton(const map_at &map, int ratio, double cap, double size, double c,
                           const lambda2_point *known, int n_known, double *eps_dag_2,
                           tbsm_work *work)
{
    const capitalisation target{ratio, (cap + map.I) - 1.0, size, c};
    return newton(map, target, work).run(known, n_known, eps_dag_2);
}

} // namespace tbsm
