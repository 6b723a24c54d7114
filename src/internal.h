// Internal functions of the library: hidden from the shared objects,
// reachable by the internal test target that links the same objects.
#ifndef TBSM_INTERNAL_H
#define TBSM_INTERNAL_H

#include "tbsm.h"

namespace tbsm {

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

// Integrand parameter block of tbsm_work_stdinteg: Phi(p0 t + p1).
struct stdinteg_block {
    double p0; // d
    double p1; // d c + e
};

// phi(t) Phi(p0 t + p1), the shifted integrand handed to GSL.
double stdinteg_fun(double t, void *block);

// sqrt(1 + d^2) times int_R exp(c u) phi(u) phi(d u + e) du, in closed form.
double exp_ff_integral(int range, double a, double b, double c, double d, double e);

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
// values as bvn_cdf.
class bvn_corr {
public:
    bvn_corr(double rho, double rho_c);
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
    int pairs_;          // node pairs of the rule; 0 near |rho| = 1
    double theta_ = 0.0; // asin(rho)
    double sin_[20], inv_cos2_[20], weight_[20];
};

// What the closed form of the Gaussian-weighted integral needs of the
// slope d alone: s = sqrt(1 + d^2), the correlation rho = d/s of the
// upper tails (-rho of the lower ones) with 1/s = sqrt(1 - rho^2), and
// that correlation prepared.
struct stdinteg_slope {
    explicit stdinteg_slope(double d);
    double d, s, rho, rho_c;
    bvn_corr corr;
};

// e -> the Gaussian-weighted integral of tbsm_work_stdinteg in closed form
// for one range type (0 to 3; any other value is taken as 0), limits a, b,
// weight c and a prepared slope, which must outlive it.  What does not
// depend on e, the factor exp(c^2/2), the bivariate normal's arguments of
// the limits and their Phi, is prepared once.
class stdinteg_closed_in_e {
public:
    stdinteg_closed_in_e(int range, double a, double b, double c, const stdinteg_slope &slope);
    double operator()(double e) const;

private:
    const stdinteg_slope *slope_;
    int range_;
    bool reversed_;  // range 0 from a down to b
    double c_, scale_;
    double lo_, hi_; // range 0: the limits in order
    double x_, Phi_x_;       // c - a upper tail (range 0: from hi), b - c lower tail
    double x_lo_, Phi_x_lo_; // range 0: the upper tail from lo
};

// The same for one call.
double stdinteg_closed(int range, double a, double b, double c, double d, double e);

// One of the four integrals of Lambda2, in tbsm_work_stdinteg's arguments.
struct lambda2_integral {
    int range;
    double lower, upper; // first and second limit
    double weight, slope, offset;
    const char *reason; // report when its quadrature fails
};

// The four integrals I to IV of Lambda2 at map arguments (a, b, c), and
// s2 = sqrt(1 - rho2^2).  Only the offsets depend on c.
struct lambda2_integrals {
    lambda2_integrals(double a, double b, double c, const tbsm_params *params);
    double s2;
    lambda2_integral in[4];
};

// Lambda2's integrals in closed form for fixed a and b, as functions of
// their offsets: I and II share their slope, III and IV theirs, so two
// correlations are prepared, and with them each integral's other parts
// that do not depend on c.  Serves map_coefs_period_2 at these a and b and
// any c.
class lambda2_closed {
public:
    lambda2_closed(double a, double b, const tbsm_params *params);
    lambda2_closed(const lambda2_closed &) = delete; // the integrals point at the slopes
    lambda2_closed &operator=(const lambda2_closed &) = delete;

    double integral(int n, double offset) const { return integral_[n](offset); }

private:
    explicit lambda2_closed(const lambda2_integrals &at);

    stdinteg_slope inner_; // I, II
    stdinteg_slope outer_; // III, IV
    stdinteg_closed_in_e integral_[4];
};

// tbsm_map_coefs_period_2.  With `closed` not null, prepared for these a
// and b, the four integrals take the closed form whatever the work area's
// engine (a caller passes it only for the closed-form engine, having
// prepared it once for many c); with null, the work area's engine decides.
int map_coefs_period_2(double a, double b, double c, double *Lambda2, double *dLambda2,
                       const tbsm_params *params, tbsm_work *work, const lambda2_closed *closed);

// Price impact price_base + price_slope (w_a N*(ka) + w_b N*(kb)).
double impact(double ka, double kb, const tbsm_params *params);

// Parameter block of the period-2 threshold search.
struct dag2finder_state {
    int ratio;                 // non-zero: capital ratio; zero: capital level
    tbsm_work *work;
    const tbsm_params *params;
    double cap;                // the bank's capital term
    double size;               // the bank's size (level form only)
    double a;                  // first map argument
    double b;                  // second map argument
    double c;                  // the capitalisation to reach
    double I;                  // period-1 I at (a, b), prepared with `closed`
    const lambda2_closed *closed; // closed form at (a, b), null with the quadrature
};

// C(t) - c at trial threshold t, or a quiet NaN when Lambda2 fails.
double dag2finder_fun(double t, void *state);

// Grid value p_i = i step + 0.01 of the objective grid.
inline double grid_value(int i, double step) { return static_cast<double>(i) * step + 0.01; }

// Step between grid values: 0.99/(n - 1), and 0 for a grid of one value.
inline double grid_step(int n) { return n == 1 ? 0.0 : 0.99 / static_cast<double>(n - 1); }

// Bounds of every grid value (2 n bank bounds) from the global bound.
// 0, or 5 after the reports of the failing bound.
int omega_bounds(int n, double step, double k_glob, double *bound_a, double *bound_b,
                 const tbsm_params *params, tbsm_work *work);

// One cell (i, j) of the objective grid, written into the eight arrays
// as the serial grid writes it.  0, or 5 after the cell's reports.
int omega_cell(int n, int i, int j, double step, double *pa_grid, double *pb_grid,
               const double *bound_a, const double *bound_b, double *ka_grid, double *kb_grid,
               double *omega_a, double *omega_b, const tbsm_params *params, tbsm_work *work);

} // namespace tbsm

#endif
