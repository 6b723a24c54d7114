// The numerical kernels: the bracketed root search and the z-equation, the
// Gaussian-weighted integral by quadrature and in closed form, and the
// bivariate normal distribution behind the closed form.
//
// Private to the library (hidden in the shared objects; the internal test
// target links the same objects).  The kernels know the work area and the
// report helper of the frame, and nothing of the model: they take no
// parameter record, and a kernel source that includes a model header does
// not compile.
#ifndef TBSM_KERNELS_KERNELS_H
#define TBSM_KERNELS_KERNELS_H

#if defined(TBSM_LAYER) && TBSM_LAYER < 2
#error "the frame builds on no other layer: it must not include the kernels' header"
#endif

#include <cmath>

#include <gsl/gsl_cdf.h>

#include "tbsm.h"

namespace tbsm {

// ---------------------------------------------------------------------------
// Root search
// ---------------------------------------------------------------------------

// Whether two end values are both positive or both negative, and whether
// one is positive and the other negative: the tests of a bracket's ends.
// Their product would tell the same but underflows to 0 where both are
// tiny, which reads as an exact root at an end.  Zero and NaN have no sign.
inline bool same_sign(double x, double y) { return (x > 0.0 && y > 0.0) || (x < 0.0 && y < 0.0); }
inline bool opposite_signs(double x, double y)
{
    return (x > 0.0 && y < 0.0) || (x < 0.0 && y > 0.0);
}

// ---------------------------------------------------------------------------
// One-dimensional steps of the maximum and root searches
// ---------------------------------------------------------------------------

// (3 - sqrt 5)/2: the golden section's share of an interval.
constexpr double inv_golden = 0.3819660112501051;

// The golden-section step of a maximum bracketed by (a, x, b), a < x < b:
// the golden share into the larger of [a, x] and [x, b] (golden.cpp).
double golden_step(double a, double x, double b);

// The vertex of the parabola through (a, fa), (x, fx), (b, fb), the
// interpolation step of a maximum (or minimum) search; NaN where the three
// points lie on a line (parabolic.cpp).
double parabola_vertex(double a, double fa, double x, double fx, double b, double fb);

// Regula falsi on a bracket [a, b] whose ends' values fa and fb have
// opposite signs, with the Illinois modification: the value of an end kept
// twice in a row is halved, so that the secant moves that end too and the
// bracket closes from both sides (illinois.cpp).
struct illinois {
    double a, fa, b, fb;
    int kept = 0; // the end kept by the last update: -1 a, 1 b, 0 none yet

    // The secant's root, or the midpoint where the secant leaves (a, b).
    double point() const;
    // Replaces end a (at_a) or b by (u, fu), halving the other end's value
    // when it is kept for the second time running.
    void update(double u, double fu, bool at_a);
};

// Target function of a bracketed root search: f(x, params).
using target_fn = double (*)(double x, void *params);

// Bracketed Brent search on work->solver over [x0, x1].  0 with *root
// written, or the failing GSL status with *root untouched.
int findroot(tbsm_work *work, target_fn fn, void *params, double x0, double x1, double *root);

// The z-equation z = a + b Phi(c z + d) in the form t = A + B Phi(t).
struct zeq_block {
    double A; // shift, a c + d
    double B; // scale, b c
};

// g(t) = (t - A) - Phi(t) B, whose zeros are the solutions t = c z + d.
double zfun(double t, void *block);

// Smallest solution z of the z-equation (for b c >= 0).  Status of the
// search, unchanged; *z written only on success.
int findz(double a, double b, double c, double d, double *z, tbsm_work *work);

// ---------------------------------------------------------------------------
// The Gaussian-weighted integral S = int_R exp(c u) phi(u) Phi(d u + e) du
// (range types as tbsm_work_stdinteg's)
// ---------------------------------------------------------------------------

// Integrand parameter block of the quadrature: Phi(p0 t + p1).
struct stdinteg_block {
    double p0; // d
    double p1; // d c + e
};

// phi(t) Phi(p0 t + p1), the shifted integrand handed to GSL.
double stdinteg_fun(double t, void *block);

// S by GSL's adaptive quadrature to the work area's tolerances, for a
// range type 0 to 3.  0 with *result written, or 5 after the report
// "Numerical integration failed" (GSL has made its own before it).
int stdinteg_quadrature(int range, double a, double b, double c, double d, double e,
                        double *result, tbsm_work *work);

// sqrt(1 + d^2) times int_R exp(c u) phi(u) phi(d u + e) du, in closed form.
double exp_ff_integral(int range, double a, double b, double c, double d, double e);

// How many nodes exp_rule_sum evaluates at a time on x86-64: the widest the
// processor has (four with AVX2, else two), or a given width, which tests
// use to compare the paths.  The width does not change the bits.
enum class exp_rule_width { widest, two, four };

// sum_n w[n] exp((s[n] xy - h) c[n]) for n < count, with an exponential of
// its own evaluated several nodes at a time (within about 2 ulps of exp;
// not glibc's, so the sum differs from a loop over std::exp by rounding).
double exp_rule_sum(const double *w, const double *s, const double *c, int count, double xy,
                    double h, exp_rule_width width = exp_rule_width::widest);

// Phi(x) as 0.5 erfc(-x/sqrt 2), glibc's erfc: about a third of GSL's cost,
// and as accurate in absolute terms; in the lower tail it keeps a relative
// accuracy of about x^2 ulps (the rounding of -x/sqrt 2 is amplified).
inline double Phi_erfc(double x) { return 0.5 * std::erfc(x * -0.70710678118654752440); }

// Standard bivariate normal distribution Phi2(x, y; rho) = P(X < x, Y < y)
// with corr(X, Y) = rho, absolute error about 2e-16.  rho_c is
// sqrt(1 - rho^2), passed separately where the caller has it more exactly
// than rho itself carries it (rho = d/sqrt(1 + d^2) near +-1).
double bvn_cdf(double x, double y, double rho, double rho_c);
double bvn_cdf(double x, double y, double rho);

// Phi2(x, y; rho) and Phi2(x, y; -rho) for one correlation: the rule's
// nodes on the arcsine scale, which depend on rho alone, are prepared once
// and serve every (x, y) and both signs.  Phi_x and Phi_y are Phi(x) and
// Phi(y), which a caller holding x or y fixed prepares once.  The same
// values as bvn_cdf; with `vectorised`, the rule's sum (|rho| < 0.925) is
// exp_rule_sum's, which differs from them by rounding and costs about a
// third.
class bvn_corr {
public:
    bvn_corr(double rho, double rho_c, bool vectorised = false);
    double operator()(double x, double y, double Phi_x, double Phi_y) const
    {
        return at(x, y, Phi_x, Phi_y, 1.0);
    }
    double reflected(double x, double y, double Phi_x, double Phi_y) const
    {
        return at(x, y, Phi_x, Phi_y, -1.0);
    }

private:
    double at(double x, double y, double Phi_x, double Phi_y, double sign) const;

    double rho_, rho_c_;
    bool vectorised_;
    int pairs_;          // node pairs of the rule; 0 near |rho| = 1
    double theta_ = 0.0; // asin(rho)
    double theta_over_4pi_ = 0.0;
    double sin_[20], inv_cos2_[20], weight_[20];
};

// What the closed form of the Gaussian-weighted integral needs of the
// slope d alone: s = sqrt(1 + d^2), the correlation rho = d/s of the
// upper tails (-rho of the lower ones) with 1/s = sqrt(1 - rho^2), and
// that correlation prepared.  Vectorised: the bivariate normal's sums as
// bvn_corr's vectorised ones, Phi as Phi_erfc, and the form of an
// interval's integral chosen by the marginal (stdinteg_closed.cpp), for
// speed, at the cost of results that differ from the plain ones by rounding.
struct stdinteg_slope {
    explicit stdinteg_slope(double d, bool vectorised = false);
    double Phi(double x) const { return vectorised ? Phi_erfc(x) : gsl_cdf_ugaussian_P(x); }
    double d, s, rho, rho_c;
    bool vectorised;
    bvn_corr corr;
};

// e -> the Gaussian-weighted integral in closed form for one range type
// (0 to 3; any other value is taken as 0), limits a, b, weight c and a
// prepared slope, which must outlive it.  What does not depend on e, the
// factor exp(c^2/2), the bivariate normal's arguments of the limits and
// their Phi, is prepared once.
class stdinteg_closed_in_e {
public:
    stdinteg_closed_in_e(int range, double a, double b, double c, const stdinteg_slope &slope);
    double operator()(double e) const;

    // The Taylor coefficients S^(k)(e)/k! of the integral about e, k = 1
    // to order (at most 32), into coef[1 .. order] (coef[0], the value, is
    // left alone): Gaussian moments of the range in closed form
    // (stdinteg_taylor.cpp), three exponentials and at most two Phi
    // whatever the order.
    void taylor(double e, int order, double *coef) const;
    // The same for two integrals at once (x at e_x, y at e_y), lane by lane
    // in the vector unit: the same operations as taylor on each; coef[k]
    // holds x's coefficient in lane 0 and y's in lane 1.
    typedef double pair __attribute__((vector_size(16)));
    static void taylor_pair(const stdinteg_closed_in_e &x, double e_x,
                            const stdinteg_closed_in_e &y, double e_y, int order, pair *coef);
    struct taylor_start; // what the coefficients' recurrences start from

private:
    taylor_start taylor_at(double e) const;

    const stdinteg_slope *slope_;
    int range_;
    bool reversed_;  // range 0 from a down to b
    double c_, scale_;
    double lo_, hi_; // range 0: the limits in order
    double x_ = 0.0, Phi_x_ = 0.0; // c - a upper tail (range 0: from hi), b - c lower tail
    // range 0: the upper tail from lo, and the lower tails from both ends
    double x_lo_ = 0.0, Phi_x_lo_ = 0.0;
    double below_hi_ = 0.0, Phi_below_hi_ = 0.0, below_lo_ = 0.0, Phi_below_lo_ = 0.0;
};

// The same for one call.
double stdinteg_closed(int range, double a, double b, double c, double d, double e);

} // namespace tbsm

#endif
