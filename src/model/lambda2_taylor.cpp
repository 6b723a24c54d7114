// Lambda2 near a threshold where it has been evaluated, by its Taylor
// polynomial in the threshold.
//
// The coefficients.  Lambda2' = -sigma2 P with P = H V_I + G V_III
// (lambda2.cpp).  H and G fall as exp(-sigma2 c) and the offsets of the
// integrals move by 1/s2 per unit of c; with the density-weighted
// companions, H D_I = D_II and G D_III = D_IV, so
//   P' = -sigma2 P + W',  W = V_II + V_IV,
// the two integrals of weight 0.  On Taylor coefficients about c0, a_n of
// Lambda2 and w_n of W (the integrals' own coefficients in their offsets,
// stdinteg_taylor.cpp, divided by s2^n), that is the recurrence
//   a_1 = Lambda2'(c0),  a_(n+1) = -sigma2 (w_n + a_n)/(n + 1),
// so the slope that the evaluation at c0 has given, and the derivatives of
// II and IV (three exponentials and three Phi), make the polynomial: no
// further bivariate normal.
//
// The radius.  With u, w and eps2 as in lambda2.cpp, write
//   psi_u(T) = E[(exp(sigma2 (eps2 - T)) - 1); eps2 < T | u],
// the conditional density f of eps2 given u being normal with scale s2.
// Lambda2 is P(u > b) plus the integral of phi(u) psi_u(c + gamma2 (a - u))
// over u from b to a (oriented) plus that of phi(u) psi_u(c) over u > a;
// every threshold moves with c, so Lambda2^(n) is the same integrals of
// psi_u^(n).  With A(T) = E[exp(sigma2 (eps2 - T)); eps2 < T | u],
// psi' = -sigma2 A and A' = f - sigma2 A, hence
//   psi^(n) = -sigma2 sum_(i = 0 .. n-2) (-sigma2)^i f^(n-2-i) + (-sigma2)^n A.
// For sigma2 >= 0, 0 <= A <= 1, and by Cramer's inequality
// |He_j(x)| <= 1.086435 sqrt(j!) exp(x^2/4) (Abramowitz and Stegun 22.14.17
// in the probabilists' scaling), |f^(j)| <= kappa sqrt(j!)/s2^(j+1) with
// kappa = 1.086435/sqrt(2 pi).  The u-integrals weigh by at most
// P(between b and a) + P(u > a) <= 2, so
//   |Lambda2^(n)| <= B_n = 2 (sigma2 sum_i sigma2^i kappa sqrt((n-2-i)!)/s2^(n-1-i) + sigma2^n),
// and the polynomial of degree m errs by at most B_(m+1) |h|^(m+1)/(m+1)!.
// The radius is where that reaches 1e-18.  For sigma2 < 0, A is not
// bounded by 1 and no radius is given.
#include <cmath>

#include "model/model.h"

namespace tbsm {

namespace {

// kappa = 1.086435/sqrt(2 pi), Cramer's constant over sqrt(2 pi).
constexpr double kappa = 1.086435 * 0.398942280401432677939946059934381868;
// Where the polynomial stands for Lambda2: its error below this.
constexpr double taylor_error = 1e-18;

// 1/n up to the highest degree.
struct reciprocals {
    double of[lambda2_taylor::max_degree + 1];
    constexpr reciprocals() : of{}
    {
        for (int n = 1; n <= lambda2_taylor::max_degree; ++n)
            of[n] = 1.0 / n;
    }
};
constexpr reciprocals reciprocal_table;
constexpr const double *reciprocal = reciprocal_table.of;

} // namespace

double lambda2_taylor_radius(double sigma2, double s2, int degree)
{
    if (!(sigma2 >= 0.0 && s2 > 0.0 && std::isfinite(sigma2)))
        return 0.0;
    const int n = degree + 1;
    // B_n, the sum over i from the highest derivative of f down.
    double factorial = 1.0;   // j!, j = n - 2 - i
    double inv_s2_power = 1.0; // s2^-(j + 1)
    for (int j = 1; j <= n - 2; ++j) {
        factorial *= j;
        inv_s2_power /= s2;
    }
    inv_s2_power /= s2;
    double bound = 0.0;
    double sigma_i = 1.0; // sigma2^i
    for (int i = 0; i <= n - 2; ++i) {
        const int j = n - 2 - i;
        bound += sigma_i * kappa * std::sqrt(factorial) * inv_s2_power;
        sigma_i *= sigma2;
        inv_s2_power *= s2;
        if (j > 1)
            factorial /= j;
    }
    bound = 2.0 * (sigma2 * bound + sigma_i * sigma2); // sigma_i is sigma2^(n-1) here
    if (!(bound > 0.0))
        return bound == 0.0 ? INFINITY : 0.0;
    double n_factorial = 1.0;
    for (int k = 2; k <= n; ++k)
        n_factorial *= k;
    return std::pow(n_factorial * taylor_error / bound, 1.0 / n);
}

void lambda2_at::taylor(double c0, double Lambda2, double slope, lambda2_taylor::degree_kind kind,
                        lambda2_taylor *out) const
{
    constexpr int max_degree = lambda2_taylor::max_degree;
    const int degree = lambda2_taylor::degrees[kind];
    if (!closed_) { // the quadrature: no coefficients in closed form
        out->degree = 0;
        return;
    }
    const double sigma2 = params_->sigma2;
    double offset[4];
    integrals_.offsets(c0, offset);
    stdinteg_closed_in_e::pair V[max_degree]; // (V_II, V_IV)
    stdinteg_closed_in_e::taylor_pair(closed_->integral[1], offset[1], closed_->integral[3],
                                      offset[3], degree - 1, V);

    out->degree = degree;
    out->c0 = c0;
    out->coef[0] = Lambda2;
    out->coef[1] = slope;
    const double inv_s2 = 1.0 / integrals_.s2;
    double per_c = 1.0; // s2^-n
    for (int n = 1; n < degree; ++n) {
        per_c *= inv_s2;
        const double w = (V[n][0] + V[n][1]) * per_c;
        out->coef[n + 1] = (-sigma2 * (w + out->coef[n])) * reciprocal[n + 1];
    }
    for (int n = 1; n <= degree; ++n)
        out->terms[n] = lambda2_taylor::pair{out->coef[n], n * out->coef[n]};
    // A coefficient that is not finite (arguments beyond the formulas'
    // ranges) makes no polynomial: Lambda2 is then evaluated in full, as
    // without one.  The recurrence carries a slope or a w_n that is not
    // finite into the last coefficient (times -sigma2/(n + 1), which is
    // finite: infinity times 0 is NaN).
    if (!(std::isfinite(c0) && std::isfinite(Lambda2) && std::isfinite(out->coef[degree])))
        out->degree = 0;
}

void lambda2_at::expand(double c0, double Lambda2, double slope)
{
    taylor(c0, Lambda2, slope, lambda2_taylor::high, &around_);
}

// Horner's scheme for the value and the slope side by side, in the two
// lanes of one vector: v_n = v_(n+1) h + (a_n, n a_n).
void lambda2_taylor::at(double c, double *Lambda2, double *slope) const
{
    const double h = c - c0;
    pair v = terms[degree];
    for (int n = degree - 1; n >= 1; --n)
        v = v * h + terms[n];
    *Lambda2 = v[0] * h + coef[0];
    *slope = v[1];
}

} // namespace tbsm
