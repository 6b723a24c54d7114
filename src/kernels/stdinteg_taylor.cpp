// Taylor coefficients of the Gaussian-weighted integral in its offset:
//
//   S(e) = int_R exp(c u) phi(u) Phi(d u + e) du,
//   S^(k)(e) = int_R exp(c u) phi(u) phi^(k-1)(d u + e) du
//            = (-1)^(k-1) int_R exp(c u) phi(u) He_(k-1)(d u + e) phi(d u + e) du,  k >= 1,
//
// with He_j the probabilists' Hermite polynomials (phi^(j) = (-1)^j He_j phi).
// Completing the square as for the density-weighted companion
// (exp_ff_integral.cpp), with s = sqrt(1 + d^2), mu = (c - d e)/s^2 and
// z = s (u - mu),
//
//   exp(c u) phi(u) phi(d u + e) du = K phi(z) dz,
//   K = exp(((c/2 - d e) c - e^2/2)/s^2) / (s sqrt(2 pi)),
//
// and d u + e = rho z + y0 with rho = d/s and y0 = d mu + e.  So
// S^(k)(e) = (-1)^(k-1) K G_(k-1), where G_j = int He_j(rho z + y0) phi(z) dz
// over the range's image in z (oriented like the range).  From
// He_(j+1)(y) = y He_j(y) - j He_(j-1)(y) and one integration by parts
// (z phi(z) = -phi'(z), d/dz He_j(rho z + y0) = rho j He_(j-1)):
//
//   G_0 = Phi(z_end) - Phi(z_start),
//   G_(j+1) = y0 G_j - j (1 - rho^2) G_(j-1) - rho [He_j(y) phi(z)]_start^end,
//
// where at a finite end u the bracket takes y = d u + e and z = s u - s mu,
// and an infinite end contributes nothing.  1 - rho^2 = 1/s^2 is the
// prepared slope's rho_c^2.  The recurrences run on g_j = G_j/(j + 1)! and
// h_j = He_j/j!, the coefficients' own scale, with the reciprocals of the
// integers from a table (no division per step):
//
//   h_(j+1) = (y h_j - h_(j-1))/(j + 1),
//   g_(j+1) = (y0 g_j - (j/(j + 1)) (1 - rho^2) g_(j-1) - rho [h_j phi]/(j + 1))/(j + 2),
//
// and S^(k)(e)/k! = (-1)^(k-1) K g_(k-1).  They run upwards like Hermite's
// own; a caller that sums the series at a step h weighs coefficient k by
// h^k, so the higher ones need far less accuracy than the first.
#include <cmath>

#include "kernels/kernels.h"

namespace tbsm {

namespace {

constexpr double inv_sqrt_two_pi = 0.398942280401432677939946059934381868;

// 1/n for n up to the highest order a caller asks for, plus one.
constexpr int max_order = 32;
struct reciprocals {
    double of[max_order + 2];
    constexpr reciprocals() : of{}
    {
        for (int n = 1; n < max_order + 2; ++n)
            of[n] = 1.0 / n;
    }
};
constexpr reciprocals reciprocal_table;
constexpr const double *reciprocal = reciprocal_table.of;

// An end of the range in z: phi(z) and y = d u + e there (phi = 0 for an
// infinite end, whose boundary terms vanish).
struct range_end {
    double phi, y;
};

range_end finite_end(double u, double s, double s_mu, double d, double e)
{
    const double z = s * u - s_mu;
    return {std::exp(-0.5 * z * z) * inv_sqrt_two_pi, d * u + e};
}

// The recurrences from order 1 to order, on a double or, lane by lane, on
// a vector of them: the same operations in the same order either way.
template <class D>
void recurrence(D K, D y0, D rho, D rho_c2, D start_phi,
                D start_y, D end_phi, D end_y, D G, int order, D *coef)
{
    D g = G;            // g_j, j = k - 1
    D g_before = G * 0.0; // g_(j-1)
    D h_start = g_before + 1.0, h_end = g_before + 1.0; // h_j at the ends
    D h_start_before = g_before, h_end_before = g_before;
    D K_signed = K; // (-1)^(k-1) K
    for (int k = 1;; ++k) {
        coef[k] = K_signed * g;
        if (k >= order)
            break;
        // g_k and h_k from j = k - 1.
        const double inv_k = reciprocal[k];
        const D boundary = h_end * end_phi - h_start * start_phi;
        const D g_next =
            ((y0 * g - (1.0 - inv_k) * rho_c2 * g_before) - rho * boundary * inv_k) *
            reciprocal[k + 1];
        g_before = g;
        g = g_next;
        const D h_start_next = (start_y * h_start - h_start_before) * inv_k;
        const D h_end_next = (end_y * h_end - h_end_before) * inv_k;
        h_start_before = h_start;
        h_end_before = h_end;
        h_start = h_start_next;
        h_end = h_end_next;
        K_signed = -K_signed;
    }
}

} // namespace

// What the recurrences start from at an offset e.
struct stdinteg_closed_in_e::taylor_start {
    double K, y0, rho, rho_c2;
    range_end start, end;
    double G; // G_0
};

stdinteg_closed_in_e::taylor_start stdinteg_closed_in_e::taylor_at(double e) const
{
    const stdinteg_slope &slope = *slope_;
    const double d = slope.d;
    const double s = slope.s;
    const double c = c_;
    const double s_mu = (c - d * e) / s;
    taylor_start t;
    t.y0 = d * (s_mu / s) + e;
    t.K = std::exp(((0.5 * c - d * e) * c - 0.5 * e * e) / (d * d + 1.0)) * (inv_sqrt_two_pi / s);
    t.rho = slope.rho;
    t.rho_c2 = slope.rho_c * slope.rho_c;

    // The range's ends (oriented) and G_0, the probability of z's range.
    // A range right of the median is taken as a difference of upper tails,
    // which keeps its absolute accuracy where both are nearly 1.
    t.start = {0.0, 0.0};
    t.end = {0.0, 0.0};
    switch (range_) {
    case 1:
        t.start = finite_end(lo_, s, s_mu, d, e);
        t.G = slope.Phi(s_mu - s * lo_);
        break;
    case 2:
        t.end = finite_end(hi_, s, s_mu, d, e);
        t.G = slope.Phi(s * hi_ - s_mu);
        break;
    case 3:
        t.G = 1.0;
        break;
    default: {
        t.start = finite_end(reversed_ ? hi_ : lo_, s, s_mu, d, e);
        t.end = finite_end(reversed_ ? lo_ : hi_, s, s_mu, d, e);
        const double z_lo = s * lo_ - s_mu;
        const double z_hi = s * hi_ - s_mu;
        const double mass = z_lo > 0.0 ? slope.Phi(-z_lo) - slope.Phi(-z_hi)
                                       : slope.Phi(z_hi) - slope.Phi(z_lo);
        t.G = reversed_ ? -mass : mass;
        break;
    }
    }
    return t;
}

void stdinteg_closed_in_e::taylor(double e, int order, double *coef) const
{
    const taylor_start t = taylor_at(e);
    recurrence<double>(t.K, t.y0, t.rho, t.rho_c2, t.start.phi, t.start.y, t.end.phi,
                       t.end.y, t.G, order, coef);
}

void stdinteg_closed_in_e::taylor_pair(const stdinteg_closed_in_e &x, double e_x,
                                       const stdinteg_closed_in_e &y, double e_y, int order,
                                       pair *coef)
{
    const taylor_start tx = x.taylor_at(e_x);
    const taylor_start ty = y.taylor_at(e_y);
    recurrence<pair>(pair{tx.K, ty.K}, pair{tx.y0, ty.y0}, pair{tx.rho, ty.rho},
                     pair{tx.rho_c2, ty.rho_c2}, pair{tx.start.phi, ty.start.phi},
                     pair{tx.start.y, ty.start.y}, pair{tx.end.phi, ty.end.phi},
                     pair{tx.end.y, ty.end.y}, pair{tx.G, ty.G}, order, coef);
}

} // namespace tbsm
