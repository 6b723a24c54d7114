// The continuation of one equilibrium branch in one direction, with the
// corner and break events met on the way.
//
// A step from the point x with unit tangent T predicts z = x + ds T and
// corrects on the plane T . (z - x - ds T) = 0 (Newton's method with the
// Jacobian at x); the tangent at the new point is oriented along T, so
// the branch goes on through a fold, where T's t component changes sign.
// Between two points: a free bank that reaches an end of the range, or a
// held one whose slope turns into the range, is a corner event; a bank
// whose other maximum becomes global ends the branch at a switch.
#include <algorithm>
#include <cmath>

#include "game/branch.h"
#include "game/tracer.h"

namespace tbsm {
namespace branches {
namespace tracing {
namespace {

constexpr int max_steps = 600;      // steps of one branch in one direction
constexpr double max_turn = 0.3;    // radians the tangent may turn in one step

// Whether a held bank's slope at x points into the range (the corner no
// longer holds it).
int turns_in(tracer &tr, const state &x, int b, bool *in)
{
    double s;
    if (at_t(tr.g, x.z[2]) != GSL_SUCCESS || slope(tr.g, b, x.z[0], x.z[1], &s) != GSL_SUCCESS)
        return GSL_EFAILED;
    *in = x.held[b] == low ? s > 0.0 : s < 0.0;
    return GSL_SUCCESS;
}

// A corner event between `from` and the state the step reached: bank b
// enters (held = its end) or leaves (held stays at from.held[b]); the
// continuation goes on from the event's point with the bank's hold
// changed.  *next: the node to go on from; *ok false when not located.
int corner_event(tracer &tr, const node &from, int b, int held, bool entering, int dir,
                 node *next, bool *ok)
{
    state at;
    double half;
    if (locate_corner(tr.g, from.x, b, held, &at, &half, ok) != GSL_SUCCESS)
        return GSL_EFAILED;
    if (!*ok)
        return GSL_SUCCESS;
    // The point of the event (held), then the branch on the other side.
    node ev;
    if (make_node(tr, at, from.T, dir, &ev) != GSL_SUCCESS)
        return GSL_EFAILED;
    if (!ev.c.holds) {
        *ok = false;
        return GSL_SUCCESS;
    }
    state go = at;
    go.held[b] = entering ? held : free_;
    if (make_node(tr, go, from.T, dir, next) != GSL_SUCCESS)
        return GSL_EFAILED;
    if (!entering) {
        // Leaving: the free branch's tangent moves the bank into the range.
        const double inward = held == low ? 1.0 : -1.0;
        if (next->T[b] * inward < 0.0)
            for (double &t : next->T)
                t = -t;
    }
    // In increasing field: held on the side of larger t means it enters.
    const double t_dir = next->T[2];
    const bool held_above = entering ? t_dir > 0.0 : t_dir < 0.0;
    const int e = record_event(tr, at, half, TBSM_EVENT_CORNER,
                               held_above ? TBSM_CHANGE_ENTERS : TBSM_CHANGE_LEAVES, b, at.z[0],
                               at.z[1]);
    record_point(tr, ev, e);
    return GSL_SUCCESS;
}

// Where a branch is lost or refused: a jump of the objectives between the
// last point and t_far ends it there (an event of its own), if there is
// one.  *ended: it was.
int end_at_break(tracer &tr, const node &from, double t_far, bool *ended)
{
    double t_break;
    if (locate_break(tr.g, from.x, from.x.z[2], t_far, &t_break, ended) != GSL_SUCCESS)
        return GSL_EFAILED;
    if (!*ended)
        return GSL_SUCCESS;
    state at = from.x;
    at.z[2] = t_break;
    const bool ends_above = t_far > from.x.z[2];
    record_event(tr, at, t_tolerance(tr.g, t_break), TBSM_EVENT_BREAK,
                 ends_above ? TBSM_CHANGE_VANISHES : TBSM_CHANGE_APPEARS, -1, at.z[0], at.z[1]);
    return GSL_SUCCESS;
}

// The branch's points at the seed values strictly between two of its
// points a and b (no fold between them), each corrected at its value and
// certified: every seed value a branch crosses has its point there, which
// the seed's certified set can be held against.
int sample_points(tracer &tr, const node &a, const node &b, int dir)
{
    const int last = tr.total - 1;
    const double ta = a.x.z[2];
    const double tb = b.x.z[2];
    const double per = last / tr.g.t_end;
    const double lo = std::min(ta, tb) * per;
    const double hi = std::max(ta, tb) * per;
    const int first_k = static_cast<int>(std::floor(lo)) + 1;
    const int last_k = static_cast<int>(std::ceil(hi)) - 1;
    for (int i = 0; i <= last_k - first_k; ++i) {
        const int k = tb > ta ? first_k + i : last_k - i;
        const double tk = seed_t(tr, k);
        if (!(tk > std::min(ta, tb) && tk < std::max(ta, tb)))
            continue;
        const double u = (tk - ta) / (tb - ta);
        state y = a.x;
        for (int j = 0; j < 2; ++j)
            if (y.held[j] == free_)
                y.z[j] = a.x.z[j] + u * (b.x.z[j] - a.x.z[j]);
        y.z[2] = tk;
        fixed_t at;
        at.t = tk;
        bool converged = false;
        int beyond = -1;
        if (correct(tr.g, &y, at, &converged, &beyond) != GSL_SUCCESS)
            return GSL_EFAILED;
        if (!converged || beyond >= 0)
            continue;
        node m;
        if (make_node(tr, y, a.T, dir, &m) != GSL_SUCCESS)
            return GSL_EFAILED;
        if (m.c.holds)
            record_point(tr, m, -1);
    }
    return GSL_SUCCESS;
}

} // namespace

// Follows the branch from the node `from` (recorded already) while it
// stays inside the range and certified.
int follow(tracer &tr, node from, int dir)
{
    double ds = 0.25 * tr.ds_max;
    const double ds_min = 1e-6;
    double ds_failed = 0.0; // the first step refused since the last point
    // A step refused: shorter, or the branch ends (at a jump of the
    // objectives when there is one ahead).
    const auto refuse = [&](bool *stop) -> int {
        *stop = false;
        ds_failed = std::max(ds_failed, ds);
        if (ds >= ds_min) {
            ds *= 0.5;
            return GSL_SUCCESS;
        }
        *stop = true;
        const double ahead = from.T[2] >= 0.0 ? 1.0 : -1.0;
        bool ended = false;
        return end_at_break(tr, from, from.x.z[2] + ahead * (ds_failed + 2.0 * tr.g.dj), &ended);
    };
    bool stop = false;
    // A corner event ahead: the branch goes on from its point with the
    // bank's hold changed, or the step is refused when it is not located.
    const auto take_corner = [&](int b, int held, bool entering) -> int {
        node next;
        bool ok = false;
        if (corner_event(tr, from, b, held, entering, dir, &next, &ok) != GSL_SUCCESS)
            return GSL_EFAILED;
        if (!ok)
            return refuse(&stop);
        from = next;
        ds_failed = 0.0;
        record_point(tr, from, -1);
        return GSL_SUCCESS;
    };
    for (int step = 0; step < max_steps && !tr.cancelled; ++step) {
        const double t0 = from.x.z[2];
        if ((from.T[2] > 0.0 && t0 >= tr.g.t_end) || (from.T[2] < 0.0 && t0 <= 0.0))
            return GSL_SUCCESS;
        // Predict; a step that would leave the range in t ends at its end.
        bool to_end = false;
        double end_t = nan;
        if (from.T[2] != 0.0) {
            end_t = from.T[2] > 0.0 ? tr.g.t_end : 0.0;
            const double reach = (end_t - t0) / from.T[2];
            if (reach <= ds) {
                ds = reach;
                to_end = true;
            }
        }
        state x = from.x;
        arclength plane;
        for (int j = 0; j < 3; ++j) {
            x.z[j] += ds * from.T[j];
            plane.T[j] = from.T[j];
            plane.at[j] = x.z[j];
        }
        int beyond = -1;
        for (int b = 0; b < 2; ++b)
            if (x.held[b] == free_ && (x.z[b] < tr.g.p_min || x.z[b] > p_max)) {
                beyond = b;
                x.z[b] = std::min(p_max, std::max(tr.g.p_min, x.z[b]));
            }
        bool converged = false;
        if (beyond < 0) {
            if (to_end) {
                fixed_t end;
                end.t = end_t;
                x.z[2] = end_t;
                if (correct(tr.g, &x, end, &converged, &beyond) != GSL_SUCCESS)
                    return GSL_EFAILED;
            } else if (correct(tr.g, &x, plane, &converged, &beyond) != GSL_SUCCESS) {
                return GSL_EFAILED;
            }
        }
        if (beyond >= 0) {
            // A free bank reaches an end of the range: it enters the corner.
            if (take_corner(beyond, x.z[beyond] <= tr.g.p_min ? low : high, true) != GSL_SUCCESS)
                return GSL_EFAILED;
            if (stop)
                return GSL_SUCCESS;
            continue;
        }
        if (!converged) {
            if (refuse(&stop) != GSL_SUCCESS)
                return GSL_EFAILED;
            if (stop)
                return GSL_SUCCESS; // lost: the branch ends at its last point
            continue;
        }
        node n;
        n.x = x;
        if (describe(tr, &n, from.T, dir) != GSL_SUCCESS)
            return GSL_EFAILED;
        const double turn =
            from.T[0] * n.T[0] + from.T[1] * n.T[1] + from.T[2] * n.T[2];
        if (turn < std::cos(max_turn) && ds > 4.0 * ds_min && !to_end) {
            ds_failed = std::max(ds_failed, ds);
            ds *= 0.5;
            continue;
        }
        // A held bank whose slope turns into the range leaves its corner.
        int leaving = -1;
        for (int b = 0; b < 2 && leaving < 0; ++b) {
            if (x.held[b] == free_)
                continue;
            bool in = false;
            if (turns_in(tr, x, b, &in) != GSL_SUCCESS)
                return GSL_EFAILED;
            if (in)
                leaving = b;
        }
        if (leaving >= 0) {
            if (take_corner(leaving, from.x.held[leaving], false) != GSL_SUCCESS)
                return GSL_EFAILED;
            if (stop)
                return GSL_SUCCESS;
            continue;
        }
        if (certify(tr.g, n.x, &n.c) != GSL_SUCCESS)
            return GSL_EFAILED;
        if (!n.c.holds) {
            // Another maximum of a bank became global: the branch ends at
            // the switch, or at a jump of the objectives between the points.
            bool ended = false;
            if (end_at_break(tr, from, n.x.z[2], &ended) != GSL_SUCCESS)
                return GSL_EFAILED;
            if (ended)
                return GSL_SUCCESS;
            const int bank = n.c.regret[0] > tr.g.tau * std::max(1.0, std::fabs(n.c.omega[0]))
                                 ? 0
                                 : 1;
            // A better reply next to the point is the branch's own maximum
            // located short (the slopes fail next to a jump of the
            // objectives): a step refused, not a switch.
            if (std::fabs(n.c.rival[bank] - n.x.z[bank]) < 1e-3) {
                if (refuse(&stop) != GSL_SUCCESS)
                    return GSL_EFAILED;
                if (stop)
                    return GSL_SUCCESS;
                continue;
            }
            state at;
            double rival = nan;
            double half = 0.0;
            bool ok = false;
            if (locate_switch(tr.g, from.x, n.x, bank, n.c.rival[bank], &at, &rival, &half,
                              &ok) != GSL_SUCCESS)
                return GSL_EFAILED;
            if (ok) {
                node ev;
                if (make_node(tr, at, from.T, dir, &ev) != GSL_SUCCESS)
                    return GSL_EFAILED;
                const bool ends_above = n.x.z[2] > from.x.z[2];
                double to[2] = {at.z[0], at.z[1]};
                to[bank] = rival;
                const int e = record_event(tr, at, half, TBSM_EVENT_SWITCH,
                                           ends_above ? TBSM_CHANGE_VANISHES : TBSM_CHANGE_APPEARS,
                                           bank, to[0], to[1]);
                // The switch's point is a branch point only where it is
                // certified (the two maxima tie within the tolerance there,
                // and the other bank holds): else the branch ends at its
                // last point and the event keeps the value.
                if (ev.c.holds)
                    record_point(tr, ev, e);
                return GSL_SUCCESS;
            }
            if (refuse(&stop) != GSL_SUCCESS)
                return GSL_EFAILED;
            if (stop)
                return GSL_SUCCESS;
            continue;
        }
        // A fold: both free on both sides and the branch turns in t.
        const bool free_both = x.held[0] == free_ && x.held[1] == free_ &&
                               from.x.held[0] == free_ && from.x.held[1] == free_;
        if (free_both && from.T[2] * n.T[2] < 0.0) {
            state at;
            double half = 0.0;
            bool ok = false;
            if (locate_fold(tr.g, from.x, from.T, n.x, n.T, &at, &half, &ok) != GSL_SUCCESS)
                return GSL_EFAILED;
            if (ok) {
                node ev;
                if (make_node(tr, at, from.T, dir, &ev) != GSL_SUCCESS)
                    return GSL_EFAILED;
                if (ev.c.holds) {
                    // The branch's largest t there: the pair exists below it.
                    const int change = from.T[2] > 0.0 ? TBSM_CHANGE_VANISHES : TBSM_CHANGE_APPEARS;
                    const int e = record_event(tr, at, half, TBSM_EVENT_FOLD, change, -1, at.z[0],
                                               at.z[1]);
                    record_point(tr, ev, e);
                }
            }
        } else if (free_both && (1.0 + from.r[0] * from.r[1]) * (1.0 + n.r[0] * n.r[1]) < 0.0) {
            // Stability changes where the product of the response slopes
            // passes -1 (a flip): located on the chord between the points.
            double lo = 0.0;
            double hi = 1.0;
            double f_lo = 1.0 + from.r[0] * from.r[1];
            state best = from.x;
            node ev;
            bool have = false;
            for (int it = 0; it < 40 && (hi - lo) * std::fabs(n.x.z[2] - from.x.z[2]) >
                                            t_tolerance(tr.g, from.x.z[2]);
                 ++it) {
                const double mid = 0.5 * (lo + hi);
                state y;
                bool ok = false;
                if (branch_point_between(tr.g, from.x, n.x, mid, &y, &ok) != GSL_SUCCESS)
                    return GSL_EFAILED;
                if (!ok)
                    break;
                node m;
                m.x = y;
                if (describe(tr, &m, from.T, dir) != GSL_SUCCESS)
                    return GSL_EFAILED;
                const double f = 1.0 + m.r[0] * m.r[1];
                (f * f_lo > 0.0 ? lo : hi) = mid;
                if (f * f_lo > 0.0)
                    f_lo = f;
                best = y;
                have = true;
            }
            if (have && make_node(tr, best, from.T, dir, &ev) == GSL_SUCCESS && ev.c.holds) {
                const double half = std::fabs(n.x.z[2] - from.x.z[2]) * (hi - lo);
                const int e = record_event(tr, best, half, TBSM_EVENT_STABILITY,
                                           TBSM_CHANGE_STABILITY, -1, best.z[0], best.z[1]);
                record_point(tr, ev, e);
            }
        }
        if (!(free_both && from.T[2] * n.T[2] < 0.0) &&
            sample_points(tr, from, n, dir) != GSL_SUCCESS)
            return GSL_EFAILED;
        record_point(tr, n, -1);
        from = n;
        ds_failed = 0.0;
        if (to_end)
            return GSL_SUCCESS;
        ds = std::min(tr.ds_max, ds * 1.6);
    }
    return GSL_SUCCESS;
}

} // namespace tracing
} // namespace branches
} // namespace tbsm
