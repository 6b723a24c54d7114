// The game along one field of the record: the record at a value of the
// field (its game, game/game.h), the banks' own slopes at (p_A, p_B), the
// branch conditions and their gradients, the certificate of a point by
// both banks' global best responses, and a bank's local maximum followed
// as the field moves (the other maximum a switch ties with).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "frame/report.h"
#include "frame/tolerance.h"
#include "game/branch.h"
#include "game/game.h"

namespace tbsm {
namespace branches {
namespace {


// A difference step of the ps that stays inside the range: central where
// p +- d fits, else one-sided into the range.
void p_step(double p_min, double p, double d, double *lo, double *hi)
{
    *lo = std::max(p_min, p - d);
    *hi = std::min(p_max, p + d);
}

} // namespace

int make_path(const tbsm_params *params, int field, double start, double stop, tbsm_work *work,
              path *out)
{
    out->base = *params;
    out->rec = *params;
    out->field = field;
    out->start = start;
    out->stop = stop;
    out->work = work;
    out->tau = tbsm_equilibrium_tolerance(work);
    out->p_min = work_p_min(work);
    // The slopes' step balances rounding (tau/h) against curvature (h^2),
    // as the equilibrium search's does; the Jacobian's differences of
    // slopes take 16 of them, so the slopes' rounding shrinks by as much.
    out->h = std::min(1e-3, std::max(1e-6, std::sqrt(out->tau)));
    out->dj = 16.0 * out->h;
    out->t_now = nan;
    out->scale = std::max(stop - start, 0.25 * std::max(std::fabs(start), std::fabs(stop)));
    out->t_end = (stop - start) / out->scale;
    return GSL_SUCCESS;
}

int at_t(path &g, double t)
{
    if (t == g.t_now)
        return GSL_SUCCESS;
    double fields[n_fields];
    std::memcpy(fields, &g.base, sizeof fields);
    fields[g.field] = g.lambda(t);
    std::memcpy(&g.rec, fields, sizeof fields);
    g.t_now = nan;
    // A fresh game: a game keeps the bank bounds it solved, which belong
    // to the record it was made for.
    g.game_now = game{};
    if (make_game(&g.rec, g.work, &g.game_now) != GSL_SUCCESS)
        return GSL_EFAILED;
    g.t_now = t;
    return GSL_SUCCESS;
}

int objective(path &g, int bank, double pa, double pb, double *omega)
{
    ++g.objectives;
    return objective_at(g.game_now, bank, pa, pb, omega);
}

int slope(path &g, int bank, double pa, double pb, double *s)
{
    return slope_step(g, bank, pa, pb, g.h, s);
}

int slope_step(path &g, int bank, double pa, double pb, double h, double *s)
{
    const double own = bank == 0 ? pa : pb;
    line f(g.game_now, bank, bank == 0 ? pb : pa);
    if (f.prepare() != GSL_SUCCESS)
        return GSL_EFAILED;
    const auto at = [&](double p, double *omega) {
        ++g.objectives;
        return f.at(p, omega);
    };
    double v[3];
    // Within 2h of an end the three values step inwards from p and the
    // second-order one-sided difference (-3 f0 + 4 f1 - f2)/(2 h) keeps the
    // central difference's order: at a corner a first-order one would put
    // the slope's root h/2 inside the range.
    const double inward = own - 2.0 * h < g.p_min ? 1.0 : own + 2.0 * h > p_max ? -1.0 : 0.0;
    if (inward != 0.0) {
        for (int i = 0; i < 3; ++i)
            if (at(own + inward * i * h, &v[i]) != GSL_SUCCESS)
                return GSL_EFAILED;
        *s = inward * (-3.0 * v[0] + 4.0 * v[1] - v[2]) / (2.0 * h);
        return GSL_SUCCESS;
    }
    if (at(own - h, &v[0]) != GSL_SUCCESS || at(own + h, &v[2]) != GSL_SUCCESS)
        return GSL_EFAILED;
    *s = (v[2] - v[0]) / (2.0 * h);
    return GSL_SUCCESS;
}

int conditions(path &g, const state &x, double G[2])
{
    if (at_t(g, x.z[2]) != GSL_SUCCESS)
        return GSL_EFAILED;
    for (int b = 0; b < 2; ++b) {
        if (x.held[b] != free_) {
            G[b] = x.z[b] - corner_p(g.p_min, x.held[b]);
            continue;
        }
        if (slope(g, b, x.z[0], x.z[1], &G[b]) != GSL_SUCCESS)
            return GSL_EFAILED;
    }
    return GSL_SUCCESS;
}

int gradients(path &g, const state &x, double DG[2][3], double ds[2][2])
{
    for (int b = 0; b < 2; ++b) {
        for (int j = 0; j < 3; ++j)
            DG[b][j] = 0.0;
        ds[b][0] = ds[b][1] = 0.0;
        if (x.held[b] != free_)
            DG[b][b] = 1.0;
    }
    if (x.held[0] != free_ && x.held[1] != free_)
        return GSL_SUCCESS;
    for (int j = 0; j < 3; ++j) {
        double lo;
        double hi;
        if (j < 2) {
            // A held bank's p does not move along the branch (its row
            // fixes it); its column is still the free bank's cross
            // derivative, which that bank's response slope needs.
            if (x.held[j] != free_ && x.held[1 - j] != free_)
                continue;
            p_step(g.p_min, x.z[j], g.dj, &lo, &hi);
        } else {
            // In t the step is 2h: the objectives jump in the field where
            // the record changes regime, and a difference across the jump
            // is no derivative; the smaller the step the closer to a jump
            // the branch can be followed.
            lo = x.z[2] - 2.0 * g.h;
            hi = x.z[2] + 2.0 * g.h;
        }
        double s_lo[2] = {0.0, 0.0};
        double s_hi[2] = {0.0, 0.0};
        for (int side = 0; side < 2; ++side) {
            double z[3] = {x.z[0], x.z[1], x.z[2]};
            z[j] = side == 0 ? lo : hi;
            if (at_t(g, z[2]) != GSL_SUCCESS)
                return GSL_EFAILED;
            for (int b = 0; b < 2; ++b)
                if (x.held[b] == free_ &&
                    slope(g, b, z[0], z[1], side == 0 ? &s_lo[b] : &s_hi[b]) != GSL_SUCCESS)
                    return GSL_EFAILED;
        }
        for (int b = 0; b < 2; ++b) {
            if (x.held[b] != free_)
                continue;
            const double d = (s_hi[b] - s_lo[b]) / (hi - lo);
            DG[b][j] = d;
            if (j < 2)
                ds[b][j == b ? 0 : 1] = d;
        }
    }
    return at_t(g, x.z[2]);
}

void response_slopes(const state &x, const double ds[2][2], double r[2])
{
    for (int b = 0; b < 2; ++b) {
        const double s = x.held[b] != free_ ? 0.0 : -ds[b][1] / ds[b][0];
        r[b] = std::isfinite(s) ? s : 0.0;
    }
}

int certify(path &g, const state &x, certificate *c)
{
    if (at_t(g, x.z[2]) != GSL_SUCCESS)
        return GSL_EFAILED;
    tbsm::certificate full;
    if (certify_point(g.game_now, x.z, &full) != GSL_SUCCESS)
        TBSM_ERROR("Could not certify a branch point", GSL_EFAILED);
    c->flags = 0;
    c->holds = true;
    for (int b = 0; b < 2; ++b) {
        c->omega[b] = full.omega[b];
        c->regret[b] = full.regret[b];
        c->rival[b] = c->rival_omega[b] = nan;
        const maximisers &m = full.best[b];
        const double own = x.z[b];
        for (int i = 0; i < m.count; ++i) {
            const tbsm_maximiser &at = m.at[i];
            const bool here = own >= at.lower - merge_radius && own <= at.upper + merge_radius;
            if (here && at.lower < at.upper)
                c->flags |= b == 0 ? TBSM_EQUILIBRIUM_FLAT_A : TBSM_EQUILIBRIUM_FLAT_B;
            if (!here && (std::isnan(c->rival[b]) || at.omega > c->rival_omega[b])) {
                c->rival[b] = at.p;
                c->rival_omega[b] = at.omega;
            }
        }
        if (!(c->regret[b] <= g.game_now.tie(c->omega[b])))
            c->holds = false;
        else if (!std::isnan(c->rival[b]))
            c->flags |= b == 0 ? TBSM_EQUILIBRIUM_TIE_A : TBSM_EQUILIBRIUM_TIE_B;
    }
    return GSL_SUCCESS;
}

int local_maximum(path &g, int bank, double p_other, double p0, double *p, double *omega)
{
    const double p_min = g.p_min;
    const auto pa_pb = [&](double own, double *a, double *b) {
        *a = bank == 0 ? own : p_other;
        *b = bank == 0 ? p_other : own;
    };
    double x = std::min(p_max, std::max(p_min, p0));
    double a;
    double b;
    pa_pb(x, &a, &b);
    double fx;
    if (objective(g, bank, a, b, &fx) != GSL_SUCCESS)
        return GSL_EFAILED;
    double last = HUGE_VAL;
    for (int it = 0; it < 40; ++it) {
        double s;
        if (slope(g, bank, a, b, &s) != GSL_SUCCESS)
            return GSL_EFAILED;
        if ((x == p_min && s <= 0.0) || (x == p_max && s >= 0.0))
            break; // a corner whose slope points out of the range
        // The curvature from a second slope one Jacobian step inwards.
        const double d = x + g.dj <= p_max ? g.dj : -g.dj;
        double a2;
        double b2;
        pa_pb(x + d, &a2, &b2);
        double s2;
        if (slope(g, bank, a2, b2, &s2) != GSL_SUCCESS)
            return GSL_EFAILED;
        const double curvature = (s2 - s) / d;
        double step = curvature < 0.0 ? -s / curvature : std::copysign(0.02, s);
        step = std::max(-0.05, std::min(0.05, step));
        double y = std::min(p_max, std::max(p_min, x + step));
        double fy = nan;
        for (int half = 0; half < 8; ++half) {
            pa_pb(y, &a2, &b2);
            if (objective(g, bank, a2, b2, &fy) != GSL_SUCCESS)
                return GSL_EFAILED;
            if (fy >= fx - g.tau * std::max(1.0, std::fabs(fx)))
                break;
            y = x + 0.5 * (y - x);
        }
        const double moved = std::fabs(y - x);
        if (!(fy >= fx - g.tau * std::max(1.0, std::fabs(fx))))
            break; // no step climbs: x is the maximum to the objective's accuracy
        x = y;
        fx = fy;
        a = a2;
        b = b2;
        // Converged below 1e-10, or steps that stopped shrinking below the
        // slopes' rounding.
        if (moved < 1e-10 || (moved < 1e-7 && moved > 0.5 * last))
            break;
        last = moved;
    }
    *p = x;
    *omega = fx;
    return GSL_SUCCESS;
}

bool solve3(double A[3][3], double b[3], double x[3])
{
    int row[3] = {0, 1, 2};
    for (int c = 0; c < 3; ++c) {
        int piv = c;
        for (int r = c + 1; r < 3; ++r)
            if (std::fabs(A[row[r]][c]) > std::fabs(A[row[piv]][c]))
                piv = r;
        std::swap(row[c], row[piv]);
        const double d = A[row[c]][c];
        if (!(std::fabs(d) > 0.0) || !std::isfinite(d))
            return false;
        for (int r = c + 1; r < 3; ++r) {
            const double f = A[row[r]][c] / d;
            for (int k = c; k < 3; ++k)
                A[row[r]][k] -= f * A[row[c]][k];
            b[row[r]] -= f * b[row[c]];
        }
    }
    for (int c = 2; c >= 0; --c) {
        double v = b[row[c]];
        for (int k = c + 1; k < 3; ++k)
            v -= A[row[c]][k] * x[k];
        x[c] = v / A[row[c]][c];
        if (!std::isfinite(x[c]))
            return false;
    }
    return true;
}

bool tangent(const double DG[2][3], const double *along, int dir, double T[3])
{
    T[0] = DG[0][1] * DG[1][2] - DG[0][2] * DG[1][1];
    T[1] = DG[0][2] * DG[1][0] - DG[0][0] * DG[1][2];
    T[2] = DG[0][0] * DG[1][1] - DG[0][1] * DG[1][0];
    const double n = std::sqrt(T[0] * T[0] + T[1] * T[1] + T[2] * T[2]);
    if (!(n > 0.0) || !std::isfinite(n))
        return false;
    double sign = 1.0;
    if (along != nullptr)
        sign = T[0] * along[0] + T[1] * along[1] + T[2] * along[2] < 0.0 ? -1.0 : 1.0;
    else
        sign = T[2] * dir < 0.0 ? -1.0 : 1.0;
    for (int j = 0; j < 3; ++j)
        T[j] *= sign / n;
    return true;
}

int correct(path &g, state *x, extra_condition &more, bool *converged, int *beyond)
{
    // Newton's method with the Jacobian of the start (a chord), renewed
    // where the steps stop shrinking by at least 0.3 a step: a stale
    // Jacobian that converges linearly would stop short by step/(1 - rate).
    *converged = false;
    *beyond = -1;
    double DG[2][3];
    double ds[2][2];
    if (gradients(g, *x, DG, ds) != GSL_SUCCESS)
        return GSL_EFAILED;
    double last = HUGE_VAL;
    int renewed = 0;
    for (int it = 0; it < 14; ++it) {
        double G[2];
        if (conditions(g, *x, G) != GSL_SUCCESS)
            return GSL_EFAILED;
        double A[3][3];
        double rhs[3];
        for (int b = 0; b < 2; ++b) {
            for (int j = 0; j < 3; ++j)
                A[b][j] = DG[b][j];
            rhs[b] = -G[b];
        }
        double v;
        if (more.value(g, *x, &v, A[2]) != GSL_SUCCESS)
            return GSL_EFAILED;
        rhs[2] = -v;
        double dz[3];
        if (!solve3(A, rhs, dz))
            return GSL_SUCCESS;
        double size = 0.0;
        for (int j = 0; j < 3; ++j)
            size = std::max(size, std::fabs(dz[j]));
        if (!(size <= 0.1) || (it > 3 && size > last && size > 1e-6))
            return GSL_SUCCESS; // diverging: the caller shortens its step
        for (int j = 0; j < 3; ++j)
            x->z[j] += dz[j];
        for (int b = 0; b < 2; ++b)
            if (x->held[b] != free_)
                x->z[b] = corner_p(g.p_min, x->held[b]);
        for (int b = 0; b < 2; ++b)
            if (x->z[b] < g.p_min || x->z[b] > p_max) {
                // Beyond an end: the caller locates the corner first.
                x->z[b] = std::min(p_max, std::max(g.p_min, x->z[b]));
                *beyond = b;
                return GSL_SUCCESS;
            }
        // Converged below 1e-9 while contracting, or where the steps stop
        // shrinking below 1e-7 with the conditions at the slopes' rounding
        // (a Jacobian that converged slowly was renewed a step before).
        const double residual = std::max(std::fabs(G[0]), std::fabs(G[1]));
        if ((size < 1e-9 && (size < 0.5 * last || size < 1e-11)) ||
            (it > 0 && size < 1e-7 && size > 0.5 * last && residual < 1e-7)) {
            *converged = true;
            return at_t(g, x->z[2]);
        }
        if (it > 0 && size > 0.3 * last && renewed < 3) {
            if (gradients(g, *x, DG, ds) != GSL_SUCCESS)
                return GSL_EFAILED;
            ++renewed;
        }
        last = size;
    }
    return GSL_SUCCESS;
}

} // namespace branches
} // namespace tbsm
