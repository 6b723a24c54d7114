// Newton's method on both banks' slopes from a crossing of the scanned best
// responses: fast where the slopes are smooth and the start is close.
#include "game/game.h"

namespace tbsm {
namespace {

// Newton steps from one start, at most.
constexpr int max_newton = 12;

// Newton steps below this size have reached the slopes' rounding
// (about tau/h over the curvature: 1e-8 at the research setting).
constexpr double noise_step = 1e-7;

// A point refined from a crossing of the scanned best responses.
struct located {
    double p[2];
    bool held[2];   // at a corner, its slope pointing out of the range
    bool converged; // a step below p_tol, both banks held, or the slopes' rounding reached
    bool settled;   // the first two: both slopes vanish (or point out) at p
    bool abandoned; // lost the crossing, or came close to a point examined already (known)
    bool known;
};

// Newton's method on the two slopes from x0, inside box (lo, hi per
// bank).  A bank at an end of the range whose slope points out of it is
// held there (its best response is locally that corner); the other moves
// alone.  Steps are limited to a quarter of the box; the search stops when
// a step falls below p_tol, or when steps no longer shrink (the slopes'
// rounding reached), after at most 40 steps.
template <class Known>
int newton(const game &g, const double x0[2], const double lo[2], const double hi[2],
           Known known, located *out)
{
    double x[2] = {x0[0], x0[1]};
    double J[2][2] = {{0.0, 0.0}, {0.0, 0.0}};
    double last_step = HUGE_VAL;
    double step_before = HUGE_VAL;
    int edge = 0;
    out->converged = false;
    out->settled = false;
    out->abandoned = false;
    out->known = false;
    bool held[2] = {false, false};
    bool was_held[2] = {false, false};
    for (int it = 0; it < max_newton; ++it) {
        double s[2];
        if (slopes(g, x[0], x[1], s) != GSL_SUCCESS)
            return GSL_EFAILED;
        for (int b = 0; b < 2; ++b)
            held[b] = g.held_at_corner(x[b], s[b]);
        if (held[0] && held[1]) {
            out->converged = out->settled = true;
            break;
        }
        // The slopes' derivatives by forward differences, pointing into
        // the range: at the start, and again whenever the last step did not
        // shrink well (the chord steps in between reuse them).
        const bool fresh = it == 0 || held[0] != was_held[0] || held[1] != was_held[1] ||
                           !(last_step < 0.25 * step_before);
        was_held[0] = held[0];
        was_held[1] = held[1];
        for (int c = 0; c < 2 && fresh; ++c) {
            if (held[c])
                continue;
            double y[2] = {x[0], x[1]};
            const double d = x[c] + g.h_jacobian <= p_max ? g.h_jacobian : -g.h_jacobian;
            y[c] += d;
            double sy[2];
            if (slopes(g, y[0], y[1], sy) != GSL_SUCCESS)
                return GSL_EFAILED;
            J[0][c] = (sy[0] - s[0]) / d;
            J[1][c] = (sy[1] - s[1]) / d;
        }
        // Rising along its own p, a bank is at no maximum: the start
        // lies between two best responses' branches, not on one.
        if ((!held[0] && J[0][0] > 0.0) || (!held[1] && J[1][1] > 0.0)) {
            out->abandoned = true;
            break;
        }
        double step[2] = {0.0, 0.0};
        if (held[0]) {
            step[1] = -s[1] / J[1][1];
        } else if (held[1]) {
            step[0] = -s[0] / J[0][0];
        } else {
            const double det = J[0][0] * J[1][1] - J[0][1] * J[1][0];
            step[0] = -(J[1][1] * s[0] - J[0][1] * s[1]) / det;
            step[1] = -(J[0][0] * s[1] - J[1][0] * s[0]) / det;
        }
        if (!std::isfinite(step[0]) || !std::isfinite(step[1]))
            break; // a flat objective: no Newton step; x stays the answer
        double size = std::max(std::fabs(step[0]), std::fabs(step[1]));
        const double limit = 0.25 * std::min(hi[0] - lo[0], hi[1] - lo[1]);
        if (size > limit) {
            step[0] *= limit / size;
            step[1] *= limit / size;
            size = limit;
        }
        // Pushed against the box (not the range) twice running: the
        // crossing it started from lies elsewhere.
        bool pushed = false;
        for (int b = 0; b < 2; ++b) {
            const double to = x[b] + step[b];
            pushed = pushed || (to < lo[b] && lo[b] > g.p_min) || (to > hi[b] && hi[b] < p_max);
            x[b] = std::min(hi[b], std::max(lo[b], to));
        }
        edge = pushed ? edge + 1 : 0;
        if (edge >= 2) {
            out->abandoned = true;
            break;
        }
        if (size <= p_tol) {
            out->converged = out->settled = true;
            break;
        }
        // Within capture_radius of a point examined already, Newton's
        // method would end there (it converges quadratically from that
        // close): leave it to the earlier result.
        if (known(x)) {
            out->abandoned = out->known = true;
            break;
        }
        // Below noise_step the slopes' rounding moves the root: a step that
        // does not shrink there is that rounding, not progress.
        if (size < noise_step && !(size < 0.25 * last_step)) {
            out->converged = true;
            break;
        }
        step_before = last_step;
        last_step = size;
    }
    for (int b = 0; b < 2; ++b) {
        out->p[b] = x[b];
        out->held[b] = held[b];
    }
    return GSL_SUCCESS;
}

} // namespace

// One crossing of the scanned best responses by Newton's method (fast
// where the slopes are smooth and the start is close).  *lost: it neither
// settled at a pair of local maxima nor ended at a point examined already,
// so the crossing is left to the reduced game (search_reduced).  Newton's
// method loses a crossing where a bank's line is convex at the start (the
// far side of an inflection on a flat, lopsided maximum), where the answer
// lies beyond its box, where a kink or a steep shoulder keeps its steps
// from converging, and where it stops on the slopes' rounding beside a
// point that does not hold; the reduced game loses none of these.
int examine(search_state &s, const double start[2], bool *lost, bool traced)
{
    // A traced crossing lies within a few 1e-5 of its curves' crossing: a
    // box of 0.01 holds Newton's method to it (and abandons a start that
    // leads elsewhere early).
    const double h = traced ? 0.01 / 1.5 : s.g.spacing;
    double lo[2];
    double hi[2];
    for (int b = 0; b < 2; ++b) {
        lo[b] = std::max(s.g.p_min, start[b] - 1.5 * h);
        hi[b] = std::min(p_max, start[b] + 1.5 * h);
    }
    located x;
    const auto known = [&s](const double p[2]) { return known_point(s, p); };
    *lost = false;
    if (newton(s.g, start, lo, hi, known, &x) != GSL_SUCCESS)
        return GSL_EFAILED;
    if (x.known)
        return GSL_SUCCESS;
    bool equilibrium = false;
    if (!x.abandoned) {
        if (settle(s, x.p, x.held, x.converged, &equilibrium) != GSL_SUCCESS)
            return GSL_EFAILED;
        // A settled point that does not hold is a pair of local maxima of
        // which one is not global: no equilibrium at this crossing.
        if (equilibrium || x.settled)
            return GSL_SUCCESS;
    }
    *lost = true;
    return GSL_SUCCESS;
}

} // namespace tbsm
