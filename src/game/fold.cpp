// A fold of a branch: where the branch turns in the field and a stable and
// an unstable equilibrium meet.  With both banks free the conditions are
// F(p, t) = (s_A, s_B) = 0 and the fold is where J = dF/dp is singular.
// Minimally augmented (as in BifurcationKit and MatCont): with border
// vectors b, c fixed near the left and right null vectors of J,
//
//     [ J   b ] [ v     ]   [ 0 ]          [ J^T  c ] [ w      ]   [ 0 ]
//     [ c^T 0 ] [ sigma ] = [ 1 ],         [ b^T  0 ] [ sigma' ] = [ 1 ],
//
// sigma vanishes exactly where J is singular (v is then its null vector,
// w the left one), and the fold is a regular root of (F, sigma) in (p, t)
// at a simple fold.  Newton's method needs sigma's gradient,
// d sigma/dz_j = -w^T (dJ/dz_j) v, here the second difference of F along v
// and z_j; so the fold is located by its own equations, not by bisection
// of anything.
#include <algorithm>
#include <cmath>

#include "frame/report.h"
#include "game/branch.h"

namespace tbsm {
namespace branches {
namespace {

// Both slopes at z.
int both(path &g, const double z[3], double F[2])
{
    if (at_t(g, z[2]) != GSL_SUCCESS || slope(g, 0, z[0], z[1], &F[0]) != GSL_SUCCESS ||
        slope(g, 1, z[0], z[1], &F[1]) != GSL_SUCCESS)
        return GSL_EFAILED;
    return GSL_SUCCESS;
}

// The bordered solve [[J, b], [c^T, 0]] (x, s) = (0, 0, 1).
bool bordered(const double J[2][2], const double b[2], const double c[2], double x[2], double *s)
{
    double A[3][3] = {{J[0][0], J[0][1], b[0]}, {J[1][0], J[1][1], b[1]}, {c[0], c[1], 0.0}};
    double rhs[3] = {0.0, 0.0, 1.0};
    double y[3];
    if (!solve3(A, rhs, y))
        return false;
    x[0] = y[0];
    x[1] = y[1];
    *s = y[2];
    return true;
}

// A unit vector orthogonal to the larger of two vectors (u, v): the null
// vector of the near-singular 2 x 2 matrix whose rows (or columns) they are.
void orthogonal(const double u[2], const double v[2], double n[2])
{
    const double *r = u[0] * u[0] + u[1] * u[1] >= v[0] * v[0] + v[1] * v[1] ? u : v;
    const double len = std::hypot(r[0], r[1]);
    n[0] = len > 0.0 ? -r[1] / len : 1.0;
    n[1] = len > 0.0 ? r[0] / len : 0.0;
}

} // namespace

int locate_fold(path &g, const state &a, const double Ta[3], const state &b, const double Tb[3],
                state *fold, double *half_width, bool *found)
{
    *found = false;
    // Start where the tangent's t component, linear along the chord, is 0.
    const double theta = Ta[2] / (Ta[2] - Tb[2]);
    double z[3];
    for (int j = 0; j < 3; ++j)
        z[j] = a.z[j] + std::max(0.0, std::min(1.0, theta)) * (b.z[j] - a.z[j]);
    state x = a;
    // The second differences' steps: large enough that the slopes' rounding
    // (1e-8) stays below 1e-2 of sigma's gradient, small beside the
    // branch's curvature.
    const double eps = 2e-3;
    double bb[2] = {0.0, 0.0};
    double cc[2] = {0.0, 0.0};
    double A[3][3];
    double last = HUGE_VAL;
    bool converged = false;
    for (int it = 0; it < 10 && !converged; ++it) {
        for (int j = 0; j < 3; ++j)
            x.z[j] = z[j];
        if (!(z[0] - 2 * eps >= g.p_min && z[0] + 2 * eps <= p_max && z[1] - 2 * eps >= g.p_min &&
              z[1] + 2 * eps <= p_max))
            return at_t(g, a.z[2]); // a fold at an end of the range: a corner event's business
        double DG[2][3];
        double ds[2][2];
        double F[2];
        if (gradients(g, x, DG, ds) != GSL_SUCCESS || both(g, z, F) != GSL_SUCCESS)
            return GSL_EFAILED;
        const double J[2][2] = {{DG[0][0], DG[0][1]}, {DG[1][0], DG[1][1]}};
        if (it == 0) {
            // Right null vector: orthogonal to J's rows; left: to its columns.
            const double r0[2] = {J[0][0], J[0][1]};
            const double r1[2] = {J[1][0], J[1][1]};
            const double c0[2] = {J[0][0], J[1][0]};
            const double c1[2] = {J[0][1], J[1][1]};
            orthogonal(r0, r1, cc);
            orthogonal(c0, c1, bb);
        }
        double v[2];
        double w[2];
        double sigma;
        double sigma_t;
        const double JT[2][2] = {{J[0][0], J[1][0]}, {J[0][1], J[1][1]}};
        if (!bordered(J, bb, cc, v, &sigma) || !bordered(JT, cc, bb, w, &sigma_t))
            return at_t(g, a.z[2]);
        // d sigma/dz_j = -w^T d(J v)/dz_j, J v the difference of F along v.
        const double vn = std::hypot(v[0], v[1]);
        const double e = eps / vn;
        double grad[3];
        for (int j = 0; j < 3; ++j) {
            double Jv[2][2]; // at z_j -+ eps
            for (int side = 0; side < 2; ++side) {
                double zp[3] = {z[0], z[1], z[2]};
                double zm[3] = {z[0], z[1], z[2]};
                const double shift = side == 0 ? -eps : eps;
                zp[j] += shift;
                zm[j] += shift;
                for (int k = 0; k < 2; ++k) {
                    zp[k] += e * v[k];
                    zm[k] -= e * v[k];
                }
                double Fp[2];
                double Fm[2];
                if (both(g, zp, Fp) != GSL_SUCCESS || both(g, zm, Fm) != GSL_SUCCESS)
                    return GSL_EFAILED;
                for (int k = 0; k < 2; ++k)
                    Jv[side][k] = (Fp[k] - Fm[k]) / (2.0 * e);
            }
            grad[j] = -(w[0] * (Jv[1][0] - Jv[0][0]) + w[1] * (Jv[1][1] - Jv[0][1])) /
                      (2.0 * eps);
        }
        for (int k = 0; k < 2; ++k)
            for (int j = 0; j < 3; ++j)
                A[k][j] = DG[k][j];
        for (int j = 0; j < 3; ++j)
            A[2][j] = grad[j];
        double M[3][3];
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                M[r][c] = A[r][c];
        double rhs[3] = {-F[0], -F[1], -sigma};
        double dz[3];
        if (!solve3(M, rhs, dz))
            return at_t(g, a.z[2]);
        double size = 0.0;
        for (int j = 0; j < 3; ++j)
            size = std::max(size, std::fabs(dz[j]));
        if (size > 0.2 || (it > 3 && size > last && size > 1e-6))
            return at_t(g, a.z[2]);
        for (int j = 0; j < 3; ++j)
            z[j] += dz[j];
        const double dlambda = std::fabs(dz[2]) * g.scale;
        // Along the null vector the fold's t is stationary, so sigma's
        // rounding (the slopes' over the Jacobian's step, 1e-6 at the
        // research setting) moves p by about 1e-7 from step to step but t
        // by far less: converged once the field stops moving, to 1e-10
        // relative or to the rounding's 1e-8 after three steps.
        converged = size < 1e-6 &&
                    (std::fabs(dz[2]) <= t_tolerance(g, z[2]) ||
                     (it >= 2 && dlambda < 1e-8 * std::max(1.0, std::fabs(g.lambda(z[2])))));
        last = size;
    }
    if (!converged)
        return at_t(g, a.z[2]);
    for (int j = 0; j < 3; ++j)
        x.z[j] = z[j];
    // The bracket: the shift of t under the slopes' error in both
    // conditions and the error that brings to sigma (over the Jacobian's
    // step).
    const bool noisy[3] = {true, true, false};
    double error;
    if (slope_error(g, x, &error) != GSL_SUCCESS)
        return GSL_EFAILED;
    *half_width = t_sensitivity(A, noisy, error);
    *fold = x;
    *found = true;
    return at_t(g, x.z[2]);
}

} // namespace branches
} // namespace tbsm
