// Events on a branch other than folds: a bank entering or leaving an end
// of the range (its slope's root at the corner, by Newton's method on the
// conditions with that root added), and a switch (the branch's maximum of
// a bank and another one tie: the root of their difference along the
// branch, by a secant search with the Illinois halving); and the
// bracket every event's value is right to.
#include <algorithm>
#include <cmath>
#include <limits>

#include "frame/report.h"
#include "game/branch.h"

namespace tbsm {
namespace branches {
namespace {


// Bank bank's slope at its corner as the extra condition; its gradient in
// (p_A, p_B, t) once, at the first call (Newton's chord).
struct corner_slope final : extra_condition {
    explicit corner_slope(int b) : bank(b) {}
    int value(path &g, const state &x, double *v, double grad[3]) override
    {
        if (at_t(g, x.z[2]) != GSL_SUCCESS || slope(g, bank, x.z[0], x.z[1], v) != GSL_SUCCESS)
            return GSL_EFAILED;
        if (!have) {
            for (int j = 0; j < 3; ++j) {
                d[j] = 0.0;
                if (j < 2 && x.held[j] != free_)
                    continue;
                state y = x;
                const double step = j < 2 ? (x.z[j] + g.dj <= p_max ? g.dj : -g.dj) : g.dj;
                y.z[j] += step;
                double sy;
                if (at_t(g, y.z[2]) != GSL_SUCCESS ||
                    slope(g, bank, y.z[0], y.z[1], &sy) != GSL_SUCCESS)
                    return GSL_EFAILED;
                d[j] = (sy - *v) / step;
            }
            if (at_t(g, x.z[2]) != GSL_SUCCESS)
                return GSL_EFAILED;
            have = true;
        }
        for (int j = 0; j < 3; ++j)
            grad[j] = d[j];
        return GSL_SUCCESS;
    }
    int bank;
    bool have = false;
    double d[3] = {0.0, 0.0, 0.0};
};

// The point of the branch on the plane through z_theta normal to the
// chord (a correction that holds through a fold too).
struct on_plane final : extra_condition {
    on_plane(const double n_[3], const double at_[3])
    {
        for (int j = 0; j < 3; ++j) {
            n[j] = n_[j];
            at[j] = at_[j];
        }
    }
    int value(path &, const state &x, double *v, double grad[3]) override
    {
        *v = 0.0;
        for (int j = 0; j < 3; ++j) {
            *v += n[j] * (x.z[j] - at[j]);
            grad[j] = n[j];
        }
        return GSL_SUCCESS;
    }
    double n[3];
    double at[3];
};

} // namespace

double t_tolerance(const path &g, double t)
{
    return 1e-10 * std::max(1e-3 * (g.stop - g.start), std::fabs(g.lambda(t))) / g.scale;
}

int slope_error(path &g, const state &x, double *error)
{
    // Objectives round at about tau/300 of their size between neighbouring
    // ps (the tolerance keeps that factor over the closed form's rounding);
    // over the slopes' step 2h that is 1.7e-8 at the research setting
    // (tau 1e-10, h 1e-5).  Where the slopes' truncation is larger, the
    // change from step h to 2h (four times their h^2 term) shows it.
    *error = g.tau / (600.0 * g.h);
    if (at_t(g, x.z[2]) != GSL_SUCCESS)
        return GSL_EFAILED;
    for (int b = 0; b < 2; ++b) {
        if (x.held[b] != free_)
            continue;
        double s1;
        double s2;
        if (slope_step(g, b, x.z[0], x.z[1], g.h, &s1) != GSL_SUCCESS ||
            slope_step(g, b, x.z[0], x.z[1], 2.0 * g.h, &s2) != GSL_SUCCESS)
            return GSL_EFAILED;
        *error = std::max(*error, std::fabs(s2 - s1) / 3.0);
    }
    return GSL_SUCCESS;
}

int locate_break(path &g, const state &x, double t0, double t1, double *t_break, bool *found)
{
    *found = false;
    double lo = std::min(t0, t1);
    double hi = std::max(t0, t1);
    lo = std::max(lo, 0.0);
    hi = std::min(hi, g.t_end);
    if (!(hi > lo))
        return GSL_SUCCESS;
    double f_lo[2];
    double f_hi[2];
    const auto both = [&](double t, double f[2]) {
        if (at_t(g, t) != GSL_SUCCESS || objective(g, 0, x.z[0], x.z[1], &f[0]) != GSL_SUCCESS ||
            objective(g, 1, x.z[0], x.z[1], &f[1]) != GSL_SUCCESS)
            return GSL_EFAILED;
        return GSL_SUCCESS;
    };
    if (both(lo, f_lo) != GSL_SUCCESS || both(hi, f_hi) != GSL_SUCCESS)
        return GSL_EFAILED;
    const auto jump = [](const double a[2], const double b[2]) {
        return std::max(std::fabs(b[0] - a[0]), std::fabs(b[1] - a[1]));
    };
    const double whole = jump(f_lo, f_hi);
    // A jump persists in every interval around it while a smooth change
    // shrinks with the interval: keep the half that moves more.
    while ((hi - lo) > t_tolerance(g, lo)) {
        const double mid = 0.5 * (lo + hi);
        if (!(mid > lo && mid < hi))
            break;
        double f_mid[2];
        if (both(mid, f_mid) != GSL_SUCCESS)
            return GSL_EFAILED;
        if (jump(f_lo, f_mid) >= jump(f_mid, f_hi)) {
            hi = mid;
            f_hi[0] = f_mid[0];
            f_hi[1] = f_mid[1];
        } else {
            lo = mid;
            f_lo[0] = f_mid[0];
            f_lo[1] = f_mid[1];
        }
    }
    const double left = jump(f_lo, f_hi);
    const double tie = g.tau * std::max(1.0, std::max(std::fabs(f_lo[0]), std::fabs(f_lo[1])));
    // A real jump keeps most of the whole interval's change in the last
    // bracket, and is far above the tolerance.
    if (left > 100.0 * tie && left > 0.5 * whole) {
        *t_break = 0.5 * (lo + hi);
        *found = true;
    }
    return at_t(g, x.z[2]);
}

double t_sensitivity(const double A[3][3], const bool noisy[3], double error)
{
    double half = 0.0;
    for (int k = 0; k < 3; ++k) {
        if (!noisy[k])
            continue;
        double M[3][3];
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                M[r][c] = A[r][c];
        double e[3] = {0.0, 0.0, 0.0};
        e[k] = 1.0;
        double y[3];
        if (!solve3(M, e, y))
            return HUGE_VAL;
        half += std::fabs(y[2]) * error;
    }
    return half;
}

int locate_corner(path &g, const state &near, int bank, int held, state *out, double *half,
                  bool *found)
{
    *found = false;
    state x = near;
    x.held[bank] = held;
    x.z[bank] = corner_p(g.p_min, held);
    corner_slope extra(bank);
    bool converged = false;
    int beyond = -1;
    if (correct(g, &x, extra, &converged, &beyond) != GSL_SUCCESS)
        return GSL_EFAILED;
    if (!converged || beyond >= 0 || !(x.z[2] >= -0.5 * g.t_end && x.z[2] <= 1.5 * g.t_end))
        return GSL_SUCCESS;
    double DG[2][3];
    double ds[2][2];
    if (gradients(g, x, DG, ds) != GSL_SUCCESS)
        return GSL_EFAILED;
    double A[3][3];
    for (int b = 0; b < 2; ++b)
        for (int j = 0; j < 3; ++j)
            A[b][j] = DG[b][j];
    for (int j = 0; j < 3; ++j)
        A[2][j] = extra.d[j];
    const bool noisy[3] = {x.held[0] == free_, x.held[1] == free_, true};
    double error;
    if (slope_error(g, x, &error) != GSL_SUCCESS)
        return GSL_EFAILED;
    *half = t_sensitivity(A, noisy, error);
    *out = x;
    *found = true;
    return GSL_SUCCESS;
}

int branch_point_between(path &g, const state &a, const state &b, double theta, state *out,
                         bool *ok)
{
    double n[3];
    double at[3];
    double len = 0.0;
    for (int j = 0; j < 3; ++j) {
        n[j] = b.z[j] - a.z[j];
        len += n[j] * n[j];
    }
    len = std::sqrt(len);
    for (int j = 0; j < 3; ++j) {
        n[j] = len > 0.0 ? n[j] / len : (j == 2 ? 1.0 : 0.0);
        at[j] = a.z[j] + theta * (b.z[j] - a.z[j]);
    }
    state x = a;
    for (int j = 0; j < 3; ++j)
        x.z[j] = at[j];
    for (int k = 0; k < 2; ++k)
        if (x.held[k] != free_)
            x.z[k] = corner_p(g.p_min, x.held[k]);
    on_plane extra(n, at);
    int beyond = -1;
    if (correct(g, &x, extra, ok, &beyond) != GSL_SUCCESS)
        return GSL_EFAILED;
    *ok = *ok && beyond < 0;
    *out = x;
    return GSL_SUCCESS;
}

int locate_switch(path &g, const state &a, const state &b, int bank, double rival_b,
                  state *out, double *rival, double *half, bool *found)
{
    *found = false;
    // m(theta): the branch's objective of bank minus the other maximum's,
    // that maximum followed from the last one seen.
    double r = rival_b;
    double r_omega = nan;
    const auto margin = [&](const state &x, double *m) {
        if (at_t(g, x.z[2]) != GSL_SUCCESS)
            return GSL_EFAILED;
        double omega;
        if (objective(g, bank, x.z[0], x.z[1], &omega) != GSL_SUCCESS ||
            local_maximum(g, bank, x.z[1 - bank], r, &r, &r_omega) != GSL_SUCCESS)
            return GSL_EFAILED;
        *m = omega - r_omega;
        return GSL_SUCCESS;
    };
    double m_b;
    double m_a;
    if (margin(b, &m_b) != GSL_SUCCESS)
        return GSL_EFAILED;
    const double r_at_b = r;
    if (margin(a, &m_a) != GSL_SUCCESS)
        return GSL_EFAILED;
    // The other maximum must be the same one at both ends, and the margin
    // must change sign between them: else the switch is not seen.
    if (!(m_a >= 0.0 && m_b < 0.0) || std::fabs(r - r_at_b) > 0.1)
        return GSL_SUCCESS;
    double lo = 0.0;
    double hi = 1.0;
    double m_lo = m_a;
    double m_hi = m_b;
    state x_lo = a;
    state x_hi = b;
    int kept = 0;
    const double dt = std::fabs(b.z[2] - a.z[2]);
    for (int it = 0; it < 60; ++it) {
        if ((hi - lo) * dt <= t_tolerance(g, x_lo.z[2]) || (hi - lo) < 1e-14)
            break;
        double theta = (lo * m_hi - hi * m_lo) / (m_hi - m_lo);
        if (!(theta > lo && theta < hi))
            theta = 0.5 * (lo + hi);
        state x;
        bool ok = false;
        if (branch_point_between(g, a, b, theta, &x, &ok) != GSL_SUCCESS)
            return GSL_EFAILED;
        if (!ok)
            return GSL_SUCCESS;
        double m;
        if (margin(x, &m) != GSL_SUCCESS)
            return GSL_EFAILED;
        if (m >= 0.0) {
            lo = theta;
            m_lo = m;
            x_lo = x;
            if (kept == -1)
                m_hi *= 0.5;
            kept = -1;
        } else {
            hi = theta;
            m_hi = m;
            x_hi = x;
            if (kept == 1)
                m_lo *= 0.5;
            kept = 1;
        }
    }
    // The switch at the secant's root of the last bracket (the margin is
    // smooth there: its ends' values, not their places, decide), and the
    // tie band's half width from the margin's rate in t.
    const double rate = std::fabs((m_hi - m_lo) / (x_hi.z[2] - x_lo.z[2]));
    state at = x_lo;
    const double theta = (lo * m_hi - hi * m_lo) / (m_hi - m_lo);
    if (theta > lo && theta < hi) {
        bool ok = false;
        if (branch_point_between(g, a, b, theta, &at, &ok) != GSL_SUCCESS)
            return GSL_EFAILED;
        if (!ok)
            at = x_lo;
    }
    double omega;
    if (at_t(g, at.z[2]) != GSL_SUCCESS ||
        objective(g, bank, at.z[0], at.z[1], &omega) != GSL_SUCCESS)
        return GSL_EFAILED;
    const double tie = g.tau * std::max(1.0, std::fabs(omega));
    *half = std::isfinite(rate) && rate > 0.0 ? tie / rate : std::fabs(x_hi.z[2] - x_lo.z[2]);
    *half = std::max(*half, std::fabs(x_hi.z[2] - x_lo.z[2]));
    *out = at;
    *rival = r;
    *found = true;
    return GSL_SUCCESS;
}

} // namespace branches
} // namespace tbsm
