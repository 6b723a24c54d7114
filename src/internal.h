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

// x -> Phi2(x, y; rho) for one y and one correlation: what depends on y
// and rho alone (Phi(y), the rule's nodes on the arcsine scale) is
// prepared once.  The same values as bvn_cdf, bit for bit.
class bvn_line {
public:
    bvn_line(double y, double rho, double rho_c);
    double operator()(double x) const;
    double total() const { return Phi_y_; } // Phi(y), the limit x -> inf

private:
    double y_, rho_, rho_c_, Phi_y_;
    int pairs_;                 // node pairs of the rule; 0 near |rho| = 1
    double theta_ = 0.0;        // asin(rho)
    double sin_[20], inv_cos2_[20], weight_[20];
};

// The Gaussian-weighted integral of tbsm_work_stdinteg in closed form, for
// a range type 0 to 3 (any other value is taken as 0).
double stdinteg_closed(int range, double a, double b, double c, double d, double e);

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
};

// C(t) - c at trial threshold t, or a quiet NaN when the map coefficients fail.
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
