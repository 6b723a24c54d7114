// The game reduced to one bank's p: the search for a crossing Newton's
// method lost, where every step is bracketed.
#include "game/game.h"

namespace tbsm {
namespace {

// Steps of the reduced game's root search, at most (regula falsi with the
// Illinois halving, bisecting where it stalls, closes a bracket of a scan
// spacing to p_tol in far fewer).
constexpr int max_reduced = 64;

// The reduced game follows the inner bank's maximum from a crossing only
// when it lies within this many scan spacings of the crossing's p.
constexpr double inner_reach = 3.0;

// A best response steeper than this (dp/dq) inside a bracket of the
// reduced game is taken for a jump between two of its branches.
constexpr double jump_slope = 64.0;

// The game reduced to one bank's p (the outer bank's q): the other bank
// (inner) goes from its last p to the local maximum of its line at q
// (approach, to about 1e-6; a candidate's inner p is located in full),
// and psi(q) is the outer bank's slope along q with the inner bank there.
// Where psi changes sign, or at an end of the range that psi points out
// of, both banks are at local maxima of their lines: a candidate
// equilibrium.  Every step is bracketed, so nothing here rests on a start
// near the answer, on smooth slopes or on slopes above their rounding.
struct reduced {
    const game &g;
    int outer;
    double inner;  // the inner bank's p at q_last
    double q_last; // the last q, NaN before the first

    int at(double q, double *psi)
    {
        // The inner bank's maximum moves about as far as q does (further
        // where its best response is steep: the climb's steps double).
        const double step = std::isnan(q_last) ? g.spacing / 8.0
                                               : std::max(16.0 * g.h, 0.25 * std::fabs(q - q_last));
        line fi(g, 1 - outer, q);
        double omega;
        if (fi.prepare() != GSL_SUCCESS || approach(fi, inner, step, &inner, &omega) != GSL_SUCCESS)
            return GSL_EFAILED;
        q_last = q;
        line fo(g, outer, inner);
        return fo.prepare() == GSL_SUCCESS && fo.slope(q, psi) == GSL_SUCCESS ? GSL_SUCCESS
                                                                               : GSL_EFAILED;
    }

    // psi at an end of the range points out of it: the outer bank's line
    // falls from the corner.
    bool out_of_range(double q, double psi) const { return g.held_at_corner(q, psi); }
};

// The candidate at outer p q (inner p from the reduced game's last
// evaluation), settled.
int settle_reduced(search_state &s, const reduced &r, double q, bool converged, bool *equilibrium)
{
    // The inner bank followed to about 1e-6: located in full first.
    line fi(s.g, 1 - r.outer, q);
    double inner;
    double omega;
    if (fi.prepare() != GSL_SUCCESS ||
        climb(fi, r.inner, 16.0 * s.g.h, &inner, &omega) != GSL_SUCCESS)
        return GSL_EFAILED;
    double p[2];
    p[r.outer] = q;
    p[1 - r.outer] = inner;
    return settle(s, p, nullptr, converged, equilibrium);
}

// A sign change of psi between q = a and q = b (psi_a, psi_b of opposite
// signs, the inner bank at inner_a, inner_b), located by regula falsi
// (Illinois; a bisection where the bracket has not halved in three steps)
// to p_tol, then settled.  Where the inner bank's maximum jumps between
// two of its local maxima inside the bracket, psi jumps there too: the
// sign change is that jump, not a root, once the inner bank's p differs
// across the bracket by more than jump_slope times its width.
int reduced_root(search_state &s, reduced &r, double a, double psi_a, double inner_a, double b,
                 double psi_b, double inner_b, bool *equilibrium)
{
    if (a > b) {
        std::swap(a, b);
        std::swap(psi_a, psi_b);
        std::swap(inner_a, inner_b);
    }
    // The inner bank's p moves faster than q across the bracket: the ends
    // may sit on two branches of its best response.  Follow b's branch to
    // a, else a's to b: the sign change must show on one branch, or it is
    // the jump between them.
    if (std::fabs(inner_a - inner_b) > (b - a) + capture_radius) {
        double psi;
        r.inner = inner_b;
        r.q_last = b;
        if (r.at(a, &psi) != GSL_SUCCESS)
            return GSL_EFAILED;
        if (std::fabs(r.inner - inner_a) > capture_radius) {
            if (opposite_signs(psi, psi_b)) {
                psi_a = psi;
                inner_a = r.inner;
            } else {
                r.inner = inner_a;
                r.q_last = a;
                if (r.at(b, &psi) != GSL_SUCCESS)
                    return GSL_EFAILED;
                if (std::fabs(r.inner - inner_b) <= capture_radius || !opposite_signs(psi, psi_a))
                    return GSL_SUCCESS;
                psi_b = psi;
                inner_b = r.inner;
            }
        }
    }
    const bool rising = psi_a < 0.0;
    illinois br{a, psi_a, b, psi_b};
    double u = a;
    bool closed = false;
    double halved_at = b - a; // the bracket's width when it last halved
    int since_halved = 0;
    for (int it = 0; it < max_reduced; ++it) {
        u = since_halved >= 3 ? 0.5 * (br.a + br.b) : br.point();
        double psi;
        if (r.at(u, &psi) != GSL_SUCCESS)
            return GSL_EFAILED;
        double p[2];
        p[r.outer] = u;
        p[1 - r.outer] = r.inner;
        // Converging on a point examined already: its verdict stands.
        if (known_point(s, p, equilibrium))
            return GSL_SUCCESS;
        if (psi == 0.0) {
            closed = true;
            break;
        }
        const bool at_a = (psi < 0.0) == rising;
        (at_a ? inner_a : inner_b) = r.inner;
        br.update(u, psi, at_a);
        if (br.b - br.a <= p_tol) {
            closed = true;
            break;
        }
        if (std::fabs(inner_a - inner_b) > jump_slope * (br.b - br.a) + capture_radius)
            return GSL_SUCCESS;
        if (br.b - br.a <= 0.5 * halved_at) {
            halved_at = br.b - br.a;
            since_halved = 0;
        } else {
            ++since_halved;
        }
    }
    return settle_reduced(s, r, u, closed, equilibrium);
}

// The crossing at start by the reduced game on bank outer's p: at the
// start's q, then outwards on the side psi points to, in steps that double
// from half a scan spacing, up to three and a half spacings from the start
// (a flat, lopsided maximum or a steep best response puts the crossing of
// the scanned best responses that far from the equilibrium), then up to
// one spacing on the other side (where psi rises through its root: an
// unstable equilibrium).  The first sign change on a side is located, a
// corner psi points out of is a candidate, and every candidate is settled
// until one is an equilibrium.  scale: the spacing's share that measures
// these reaches (1; 1/7 from a traced crossing).
int search_reduced(search_state &s, const double start[2], int outer, bool *equilibrium,
                   double scale)
{
    const double spacing = scale * s.g.spacing;
    reduced r{s.g, outer, start[1 - outer], nan};
    const double q0 = start[outer];
    double psi0;
    *equilibrium = false;
    if (r.at(q0, &psi0) != GSL_SUCCESS)
        return GSL_EFAILED;
    // The crossing lies on both scanned best responses: on a branch of the
    // inner bank's best response through it, the maximum it climbs to lies
    // within the scan's resolution (a spacing, more where the branch is
    // steep).  Farther away it is another branch: the crossing is one of a
    // scanned best response jumping between branches, not of this one.
    if (std::fabs(r.inner - start[1 - outer]) > inner_reach * spacing)
        return GSL_SUCCESS;
    if (r.out_of_range(q0, psi0) &&
        settle_reduced(s, r, q0, true, equilibrium) != GSL_SUCCESS)
        return GSL_EFAILED;
    const double inner0 = r.inner;
    const int first = psi0 < 0.0 ? -1 : 1;
    for (const int side : {first, -first}) {
        const double reach = (side == first ? 3.5 : 1.0) * spacing;
        r.inner = inner0;
        r.q_last = q0;
        double q_prev = q0;
        double psi_prev = psi0;
        double inner_prev = inner0;
        double step = 0.5 * spacing;
        while (!*equilibrium) {
            const double q = side > 0 ? std::min(p_max, std::min(q0 + reach, q_prev + step))
                                      : std::max(s.g.p_min, std::max(q0 - reach, q_prev - step));
            if (q == q_prev)
                break;
            double psi;
            if (r.at(q, &psi) != GSL_SUCCESS)
                return GSL_EFAILED;
            if (r.out_of_range(q, psi) &&
                settle_reduced(s, r, q, true, equilibrium) != GSL_SUCCESS)
                return GSL_EFAILED;
            if (opposite_signs(psi_prev, psi)) {
                if (!*equilibrium &&
                    reduced_root(s, r, q_prev, psi_prev, inner_prev, q, psi, r.inner,
                                 equilibrium) != GSL_SUCCESS)
                    return GSL_EFAILED;
                break;
            }
            q_prev = q;
            psi_prev = psi;
            inner_prev = r.inner;
            step *= 2.0;
        }
        if (*equilibrium)
            break;
    }
    return GSL_SUCCESS;
}

} // namespace

// A crossing Newton's method lost, by the reduced game on each bank's p in
// turn.  It runs after Newton's method has examined every crossing, so a
// lost crossing next to an equilibrium another crossing found ends at it
// (capture_radius) instead of locating it again.
int examine_reduced(search_state &s, const double start[2], bool traced)
{
    bool equilibrium = false;
    for (const int outer : {1, 0}) {
        // A traced crossing lies within a few 1e-5 of its curves': its
        // equilibrium, if any, is looked for within a seventh of the reach.
        if (search_reduced(s, start, outer, &equilibrium, traced ? 1.0 / 7.0 : 1.0) !=
            GSL_SUCCESS)
            return GSL_EFAILED;
        if (equilibrium)
            break;
    }
    return GSL_SUCCESS;
}

} // namespace tbsm
