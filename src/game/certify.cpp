// The certificate of a point and the verdict kept on it: both banks'
// global best responses there, the regrets they give, and the point kept
// as an equilibrium (with its slopes, stability and flags) or as refused.
#include "frame/report.h"
#include "game/game.h"

namespace tbsm {
namespace {

// Whether the best response's maximiser at p lies in a flat stretch, and
// whether other maximisers tie with it.
void tie_flags(const maximisers &m, double p, bool *tie, bool *flat)
{
    *tie = false;
    *flat = false;
    for (int i = 0; i < m.count; ++i) {
        const tbsm_maximiser &x = m.at[i];
        const bool here = p >= x.lower - merge_radius && p <= x.upper + merge_radius;
        if (here && x.lower < x.upper)
            *flat = true;
        if (!here)
            *tie = true;
    }
}

bool near(double pa, double pb, const double p[2])
{
    return std::fabs(pa - p[0]) <= merge_radius && std::fabs(pb - p[1]) <= merge_radius;
}

} // namespace

int certify(const search_state &s, double pa, double pb, certificate *c, bool *refused)
{
    const game &g = s.g;
    const double p[2] = {pa, pb};
    *refused = false;
    c->better[0] = c->better[1] = nan;
    for (int b = 0; b < 2; ++b) {
        line f(g, b, p[1 - b]);
        if (f.prepare() != GSL_SUCCESS || f.at(p[b], &c->omega[b]) != GSL_SUCCESS)
            return GSL_EFAILED;
        // The grid's value of bank b at its own scan value i and the other
        // bank's scan value k.
        const auto grid = [&](int i, int k) {
            return b == 0 ? s.omega_a[i * scan_n + k] : s.omega_b[k * scan_n + i];
        };
        // At a scan value of the other bank the grid holds the line
        // already (the same calls gave it); elsewhere scan it, with the
        // other bank's bounds at the scan values from the grid (bank B's
        // along p_A, bank A's along p_B), in the order of the nearest grid
        // line's values, best first: a point that is no equilibrium is
        // then mostly refused at the first scan value.
        const int k = g.scan_index(p[1 - b]);
        const int nearest = std::min(
            scan_n - 1,
            std::max(0, static_cast<int>(std::lround((p[1 - b] - g.p_min) / g.spacing))));
        int order[scan_n];
        for (int i = 0; i < scan_n; ++i)
            order[i] = i;
        std::sort(order, order + scan_n, [&](int x, int y) {
            return ordered(grid(x, nearest)) > ordered(grid(y, nearest));
        });
        const double beaten = ordered(c->omega[b]) + g.tie(c->omega[b]);
        double v[scan_n];
        for (const int i : order) {
            if (k >= 0)
                v[i] = grid(i, k);
            else if (f.at(g.scan_value(i), &v[i], b == 0 ? &s.bound_b[i] : &s.bound_a[i]) !=
                     GSL_SUCCESS)
                return GSL_EFAILED;
            if (ordered(v[i]) > beaten) {
                c->regret[b] = v[i] - c->omega[b];
                c->better[b] = g.scan_value(i);
                *refused = true;
                return GSL_SUCCESS;
            }
        }
        if (best_response(f, v, &c->best[b]) != GSL_SUCCESS)
            return GSL_EFAILED;
        const double best = std::max(c->best[b].best, ordered(c->omega[b]));
        c->regret[b] = std::isnan(c->omega[b]) ? nan : best - c->omega[b];
        if (c->best[b].count > 0 && ordered(c->best[b].best) > beaten)
            c->better[b] = c->best[b].at[0].p;
    }
    return GSL_SUCCESS;
}

int certify_point(const game &g, const double p[2], certificate *c)
{
    for (int b = 0; b < 2; ++b) {
        line f(g, b, p[1 - b]);
        if (f.prepare() != GSL_SUCCESS || f.at(p[b], &c->omega[b]) != GSL_SUCCESS ||
            global_best_response(g, b, p[1 - b], &c->best[b]) != GSL_SUCCESS)
            return GSL_EFAILED;
        const double best = std::max(c->best[b].best, ordered(c->omega[b]));
        c->regret[b] = std::isnan(c->omega[b]) ? nan : best - c->omega[b];
        c->better[b] = c->best[b].count > 0 &&
                               ordered(c->best[b].best) > ordered(c->omega[b]) + g.tie(c->omega[b])
                           ? c->best[b].at[0].p
                           : nan;
    }
    return GSL_SUCCESS;
}

// Within capture_radius of a point examined already (an equilibrium found
// or a point refused): a search that comes this close ends there.
// *equilibrium (when given): the point is an equilibrium found.
bool known_point(const search_state &s, const double p[2], bool *equilibrium)
{
    const auto close = [p](double pa, double pb) {
        return std::fabs(pa - p[0]) <= capture_radius && std::fabs(pb - p[1]) <= capture_radius;
    };
    for (int i = 0; i < s.n_found; ++i)
        if (close(s.found[i].pa, s.found[i].pb)) {
            if (equilibrium != nullptr)
                *equilibrium = true;
            return true;
        }
    for (int i = 0; i < s.n_rejected; ++i)
        if (close(s.rejected[i][0], s.rejected[i][1]))
            return true;
    return false;
}

// Certifies p and keeps it: as an equilibrium (*equilibrium true) or as a
// point refused.  held: the banks held at a corner, or null to read them
// from the slopes at p.  A point within the merge radius of one examined
// already takes that one's verdict.
int settle(search_state &s, const double p[2], const bool *held, bool converged,
           bool *equilibrium, bool relocated)
{
    *equilibrium = true;
    for (int i = 0; i < s.n_found; ++i)
        if (near(s.found[i].pa, s.found[i].pb, p))
            return GSL_SUCCESS;
    *equilibrium = false;
    for (int i = 0; i < s.n_rejected; ++i)
        if (near(s.rejected[i][0], s.rejected[i][1], p))
            return GSL_SUCCESS;
    certificate c;
    bool refused;
    if (certify(s, p[0], p[1], &c, &refused) != GSL_SUCCESS)
        return GSL_EFAILED;
    for (int b = 0; b < 2; ++b)
        if (refused || !(c.regret[b] <= s.g.tie(c.omega[b]))) { // a bank gains by moving
            // A point a search stopped short of is no verdict on its
            // neighbourhood: an equilibrium may lie within the capture
            // radius, closer than the search came.
            if (converged && s.n_rejected < max_starts) {
                s.rejected[s.n_rejected][0] = p[0];
                s.rejected[s.n_rejected][1] = p[1];
                ++s.n_rejected;
            }
            // The bank's better reply to a pair of local maxima, the other
            // bank's p kept: a start.  An equilibrium whose crossing the
            // scan misses (a maximum between scan values beside one the
            // scan sees) lies there.
            for (int r = 0; r < 2; ++r)
                if (converged && !std::isnan(c.better[r]) && s.current < max_reply_rounds) {
                    double X[2] = {p[0], p[1]};
                    X[r] = c.better[r];
                    if (!known_point(s, X))
                        add_start(s, X, s.current + 1);
                }
            return GSL_SUCCESS;
        }
    // A maximiser of a bank a little away from p (beyond the merge radius,
    // within the capture radius) that does better, if by less than the
    // tie: p is an equilibrium within the tolerance, but the bank's
    // maximum is there, as where a corner held by its slope hides a
    // maximum a few 1e-6 inside the range.  The point moves to it, once.
    if (!relocated) {
        for (int b = 0; b < 2; ++b)
            for (int i = 0; i < c.best[b].count; ++i) {
                const tbsm_maximiser &m = c.best[b].at[i];
                const double d = std::fabs(m.p - p[b]);
                if (m.lower == m.upper && d > merge_radius && d <= capture_radius &&
                    ordered(m.omega) > ordered(c.omega[b])) {
                    double moved[2] = {p[0], p[1]};
                    moved[b] = m.p;
                    return settle(s, moved, nullptr, converged, equilibrium, true);
                }
            }
    }
    bool at_corner[2];
    if (held == nullptr) {
        double sl[2];
        if (slopes(s.g, p[0], p[1], sl) != GSL_SUCCESS)
            return GSL_EFAILED;
        for (int b = 0; b < 2; ++b)
            at_corner[b] = s.g.held_at_corner(p[b], sl[b]);
        held = at_corner;
    }
    tbsm_equilibrium e{};
    e.pa = p[0];
    e.pb = p[1];
    e.omega_a = c.omega[0];
    e.omega_b = c.omega[1];
    e.regret_a = c.regret[0];
    e.regret_b = c.regret[1];
    double slope[2];
    if (response_slopes(s.g, p, held, slope) != GSL_SUCCESS)
        return GSL_EFAILED;
    e.slope_a = slope[0];
    e.slope_b = slope[1];
    e.flags = 0;
    for (int b = 0; b < 2; ++b) {
        bool tie;
        bool flat;
        tie_flags(c.best[b], p[b], &tie, &flat);
        if (tie)
            e.flags |= b == 0 ? TBSM_EQUILIBRIUM_TIE_A : TBSM_EQUILIBRIUM_TIE_B;
        if (flat)
            e.flags |= b == 0 ? TBSM_EQUILIBRIUM_FLAT_A : TBSM_EQUILIBRIUM_FLAT_B;
    }
    if (!converged)
        e.flags |= TBSM_EQUILIBRIUM_UNCONVERGED;
    // Best-response dynamics near the point move it by the product of the
    // best responses' slopes per round: stable below 1 in magnitude.  A
    // tie or a flat stretch leaves the dynamics' next move undecided.
    if (e.flags & (TBSM_EQUILIBRIUM_TIE_A | TBSM_EQUILIBRIUM_TIE_B | TBSM_EQUILIBRIUM_FLAT_A |
                   TBSM_EQUILIBRIUM_FLAT_B))
        e.stable = -1;
    else
        e.stable = std::fabs(e.slope_a * e.slope_b) < 1.0 ? 1 : 0;
    if (s.n_found == max_found)
        TBSM_ERROR("More equilibria than the search holds", GSL_EFAILED);
    s.found[s.n_found++] = e;
    *equilibrium = true;
    return GSL_SUCCESS;
}

} // namespace tbsm
