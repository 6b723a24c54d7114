// Equilibrium branches along one field: seeds from the certified sets at
// evenly spaced values, each followed by pseudo-arclength continuation of
// the branch conditions towards both ends of the range, every point
// certified, and the events between points located (fold.cpp, events.cpp).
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
#include <cstring>
#include <limits>

#include "frame/report.h"
#include "game/branch.h"

namespace tbsm {
namespace branches {
namespace {

constexpr int max_steps = 600;      // steps of one branch in one direction
constexpr int max_seed_set = 64;    // equilibria of one seed set
constexpr double seed_match = 2e-3; // a seed this close to a traced branch lies on it
constexpr double max_turn = 0.3;    // radians the tangent may turn in one step
constexpr int max_crossings = 1024; // branch crossings of seed values kept
constexpr int max_events = 256;     // events kept (more are counted)

// The corrector's arclength plane.
struct arclength final : extra_condition {
    double T[3];
    double at[3];
    int value(path &, const state &x, double *v, double grad[3]) override
    {
        *v = 0.0;
        for (int j = 0; j < 3; ++j) {
            *v += T[j] * (x.z[j] - at[j]);
            grad[j] = T[j];
        }
        return GSL_SUCCESS;
    }
};

// t held at a value (a seed's refinement, a branch's end at the range's).
struct fixed_t final : extra_condition {
    double t;
    int value(path &, const state &x, double *v, double grad[3]) override
    {
        *v = x.z[2] - t;
        grad[0] = grad[1] = 0.0;
        grad[2] = 1.0;
        return GSL_SUCCESS;
    }
};

// A branch point with what the tracer needs of it.
struct node {
    state x;
    double T[3];
    double DG[2][3];
    double r[2]; // response slopes
    certificate c;
};

struct tracer {
    path g;
    tbsm_branch_point *points;
    int capacity;
    int count = 0;
    tbsm_branch_event *events;
    int event_capacity;
    int event_count = 0;
    tbsm_progress_fn progress;
    void *ctx;
    int done = 0;
    int total = 0;
    bool cancelled = false;
    double ds_max;
    int branch = 0;
    // Where traced branches cross the seed values (seed k, pa, pb), found
    // from each recorded point and the one before it on its branch:
    // whatever the caller's buffer holds, a seed on a traced branch is
    // not traced again.
    int n_crossings = 0;
    int seed_k[max_crossings];
    double crossing[max_crossings][2];
    bool have_last = false;
    double last[3]; // the last recorded point's t, pa, pb
    // Events, kept here to merge them before they are written.
    int n_kept = 0;
    tbsm_branch_event kept[max_events];
};

// The t of seed value k: k/(num - 1) of the range, its end exactly.
double seed_t(const tracer &tr, int k)
{
    return k >= tr.total - 1 ? tr.g.t_end : tr.g.t_end * (static_cast<double>(k) / (tr.total - 1));
}

bool ask_stop(tracer &tr)
{
    if (tr.progress != nullptr && !tr.cancelled && tr.progress(tr.done, tr.total, tr.ctx) != 0)
        tr.cancelled = true;
    return tr.cancelled;
}

// A point's derived values: gradients, tangent (along `along`, else
// towards dir in t), response slopes.
int describe(tracer &tr, node *n, const double *along, int dir)
{
    double ds[2][2];
    if (gradients(tr.g, n->x, n->DG, ds) != GSL_SUCCESS)
        return GSL_EFAILED;
    response_slopes(n->x, ds, n->r);
    if (!tangent(n->DG, along, dir, n->T)) {
        n->T[0] = n->T[1] = 0.0;
        n->T[2] = dir;
    }
    return GSL_SUCCESS;
}

int stability(const node &n)
{
    if (n.c.flags & (TBSM_EQUILIBRIUM_TIE_A | TBSM_EQUILIBRIUM_TIE_B | TBSM_EQUILIBRIUM_FLAT_A |
                     TBSM_EQUILIBRIUM_FLAT_B))
        return -1;
    return std::fabs(n.r[0] * n.r[1]) < 1.0 ? 1 : 0;
}

// The seed values the segment from the last point to (t, pa, pb) crosses
// (or ends on), kept with the branch's ps there.
void note_crossings(tracer &tr, double t, double pa, double pb)
{
    const int n_seeds = tr.total;
    const auto keep = [&](int k, double a, double b) {
        if (tr.n_crossings < max_crossings) {
            tr.seed_k[tr.n_crossings] = k;
            tr.crossing[tr.n_crossings][0] = a;
            tr.crossing[tr.n_crossings][1] = b;
            ++tr.n_crossings;
        }
    };
    const double per = (n_seeds - 1) / tr.g.t_end; // seed spacings per unit of t
    const double at = t * per;
    if (std::fabs(at - std::round(at)) < 1e-9)
        keep(static_cast<int>(std::lround(at)), pa, pb);
    if (!tr.have_last)
        return;
    const double t0 = tr.last[0];
    const double lo = std::min(t0, t) * per;
    const double hi = std::max(t0, t) * per;
    for (int k = static_cast<int>(std::ceil(lo)); k <= static_cast<int>(std::floor(hi)); ++k) {
        const double tk = seed_t(tr, k);
        if (t == t0 || tk == t || tk == t0)
            continue;
        const double u = (tk - t0) / (t - t0);
        keep(k, tr.last[1] + u * (pa - tr.last[1]), tr.last[2] + u * (pb - tr.last[2]));
    }
}

void record_point(tracer &tr, const node &n, int event)
{
    // An event located just beyond an end of the range (a fold or corner
    // the last step stepped over) is not a point of the range.
    if (!(n.x.z[2] >= 0.0 && n.x.z[2] <= tr.g.t_end))
        return;
    note_crossings(tr, n.x.z[2], n.x.z[0], n.x.z[1]);
    tr.have_last = true;
    tr.last[0] = n.x.z[2];
    tr.last[1] = n.x.z[0];
    tr.last[2] = n.x.z[1];
    if (tr.count < tr.capacity) {
        tbsm_branch_point &p = tr.points[tr.count];
        p.value = tr.g.lambda(n.x.z[2]);
        p.pa = n.x.z[0];
        p.pb = n.x.z[1];
        p.omega_a = n.c.omega[0];
        p.omega_b = n.c.omega[1];
        p.regret_a = n.c.regret[0];
        p.regret_b = n.c.regret[1];
        p.slope_a = n.r[0];
        p.slope_b = n.r[1];
        p.stable = stability(n);
        p.flags = n.c.flags;
        p.branch = tr.branch;
        p.event = event;
    }
    ++tr.count;
    ask_stop(tr);
}

int record_event(tracer &tr, const state &x, double half, int kind, int change, int bank,
                 double pa_to, double pb_to)
{
    if (!(x.z[2] >= 0.0 && x.z[2] <= tr.g.t_end))
        return -1; // beyond the range: not an event of it
    if (tr.n_kept < max_events) {
        tbsm_branch_event &e = tr.kept[tr.n_kept++];
        const double value = tr.g.lambda(x.z[2]);
        const double w = half * tr.g.scale;
        e.value = value;
        e.lower = value - w;
        e.upper = value + w;
        e.pa = x.z[0];
        e.pb = x.z[1];
        e.pa_to = pa_to;
        e.pb_to = pb_to;
        e.kind = kind;
        e.change = change;
        e.bank = bank;
        e.branch = tr.branch;
    }
    return tr.event_count++;
}

// A certified node at state x (gradients, tangent along `along`).
int make_node(tracer &tr, const state &x, const double *along, int dir, node *n)
{
    n->x = x;
    if (describe(tr, n, along, dir) != GSL_SUCCESS || certify(tr.g, n->x, &n->c) != GSL_SUCCESS)
        return GSL_EFAILED;
    return GSL_SUCCESS;
}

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
            if (x.held[b] == free_ && (x.z[b] < p_min || x.z[b] > p_max)) {
                beyond = b;
                x.z[b] = std::min(p_max, std::max(p_min, x.z[b]));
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
            if (take_corner(beyond, x.z[beyond] <= p_min ? low : high, true) != GSL_SUCCESS)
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

// Reverses points [first, last) of the buffer (a branch traced towards
// start, recorded from its seed outwards).
void reverse_points(tracer &tr, int first)
{
    const int last = std::min(tr.count, tr.capacity);
    if (first < last)
        std::reverse(tr.points + first, tr.points + last);
}

// Whether the seed equilibrium (pa, pb) at seed value k lies on a branch
// traced already: within seed_match of where one crossed that value.
bool traced(const tracer &tr, int k, double pa, double pb)
{
    for (int i = 0; i < tr.n_crossings; ++i)
        if (tr.seed_k[i] == k && std::fabs(tr.crossing[i][0] - pa) <= seed_match &&
            std::fabs(tr.crossing[i][1] - pb) <= seed_match)
            return true;
    return false;
}

// A branch from a seed equilibrium at t: refined at t under the branch
// conditions, recorded, followed towards start (then reversed) and towards
// stop.
int seed_branch(tracer &tr, const tbsm_equilibrium &e, double t)
{
    state x;
    x.z[0] = e.pa;
    x.z[1] = e.pb;
    x.z[2] = t;
    x.held[0] = e.pa == p_min ? low : e.pa == p_max ? high : free_;
    x.held[1] = e.pb == p_min ? low : e.pb == p_max ? high : free_;
    if (x.held[0] == free_ || x.held[1] == free_) {
        fixed_t at;
        at.t = t;
        state y = x;
        bool converged = false;
        int beyond = -1;
        if (correct(tr.g, &y, at, &converged, &beyond) != GSL_SUCCESS)
            return GSL_EFAILED;
        if (converged && beyond < 0 && std::fabs(y.z[0] - x.z[0]) < 1e-4 &&
            std::fabs(y.z[1] - x.z[1]) < 1e-4)
            x = y;
    }
    node seed;
    if (make_node(tr, x, nullptr, -1, &seed) != GSL_SUCCESS)
        return GSL_EFAILED;
    if (!seed.c.holds)
        return GSL_SUCCESS; // refused by the branch's own location: no branch
    const int first = tr.count;
    tr.have_last = false;
    record_point(tr, seed, -1);
    const bool flat = (seed.c.flags & (TBSM_EQUILIBRIUM_FLAT_A | TBSM_EQUILIBRIUM_FLAT_B)) != 0;
    // A direction whose evaluation fails ends there, at a failure event;
    // the branch's other direction and the other branches go on.
    int status = GSL_SUCCESS;
    const auto failed_here = [&]() {
        state at = seed.x;
        if (tr.have_last) {
            at.z[2] = tr.last[0];
            at.z[0] = tr.last[1];
            at.z[1] = tr.last[2];
        }
        record_event(tr, at, 0.0, TBSM_EVENT_FAILED, 0, -1, at.z[0], at.z[1]);
        status = GSL_EFAILED;
    };
    if (!flat) {
        if (follow(tr, seed, -1) != GSL_SUCCESS)
            failed_here();
        reverse_points(tr, first);
        tr.have_last = true; // the forward half goes on from the seed
        tr.last[0] = seed.x.z[2];
        tr.last[1] = seed.x.z[0];
        tr.last[2] = seed.x.z[1];
        node forward = seed;
        if (describe(tr, &forward, nullptr, 1) != GSL_SUCCESS || follow(tr, forward, 1) != GSL_SUCCESS)
            failed_here();
    }
    ++tr.branch;
    return status;
}

// Events of one switch seen from both sides, and the same event located
// twice, merged: a branch that vanishes at a switch where another appears,
// for the same bank and within both brackets, is one jump.
void merge_events(tracer &tr)
{
    int n = tr.n_kept;
    tbsm_branch_event *e = tr.kept;
    std::sort(e, e + n, [](const tbsm_branch_event &x, const tbsm_branch_event &y) {
        return x.value < y.value;
    });
    const auto close = [](const tbsm_branch_event &x, const tbsm_branch_event &y) {
        const double slack = 1e-9 * std::max(1.0, std::fabs(x.value));
        return std::fabs(x.value - y.value) <=
               0.5 * (x.upper - x.lower) + 0.5 * (y.upper - y.lower) + slack;
    };
    bool gone[max_events] = {};
    const int m = n;
    for (int i = 0; i < m; ++i) {
        if (gone[i])
            continue;
        for (int j = i + 1; j < m; ++j) {
            if (gone[j] || !close(e[i], e[j]))
                continue;
            const bool same_point = std::fabs(e[i].pa - e[j].pa) < 1e-4 &&
                                    std::fabs(e[i].pb - e[j].pb) < 1e-4;
            if (e[i].kind == e[j].kind && e[i].change == e[j].change && same_point) {
                gone[j] = true; // located twice
                continue;
            }
            const bool switches = e[i].kind == TBSM_EVENT_SWITCH &&
                                  e[j].kind == TBSM_EVENT_SWITCH && e[i].bank == e[j].bank;
            const bool breaks = e[i].kind == TBSM_EVENT_BREAK && e[j].kind == TBSM_EVENT_BREAK;
            if ((switches || breaks) && e[i].change != e[j].change &&
                e[i].change != TBSM_CHANGE_JUMPS && e[j].change != TBSM_CHANGE_JUMPS) {
                tbsm_branch_event &left = e[i].change == TBSM_CHANGE_VANISHES ? e[i] : e[j];
                const tbsm_branch_event &reached = e[i].change == TBSM_CHANGE_VANISHES ? e[j] : e[i];
                left.pa_to = reached.pa;
                left.pb_to = reached.pb;
                left.change = TBSM_CHANGE_JUMPS;
                left.lower = std::min(left.lower, reached.lower);
                left.upper = std::max(left.upper, reached.upper);
                if (&left == &e[j]) {
                    e[i] = e[j];
                }
                gone[j] = true;
            }
        }
    }
    int k = 0;
    for (int i = 0; i < n; ++i)
        if (!gone[i])
            e[k++] = e[i];
    tr.event_count -= n - k;
    tr.n_kept = k;
    for (int i = 0; i < std::min(k, tr.event_capacity); ++i)
        tr.events[i] = e[i];
    // Each point's event index, to the merged list: the event of its kind
    // whose bracket holds the point's value.
    const int np = std::min(tr.count, tr.capacity);
    for (int i = 0; i < np; ++i) {
        tbsm_branch_point &p = tr.points[i];
        if (p.event < 0)
            continue;
        int found = -1;
        for (int j = 0; j < k && found < 0; ++j)
            if (p.value >= e[j].lower - 1e-9 * std::max(1.0, std::fabs(p.value)) &&
                p.value <= e[j].upper + 1e-9 * std::max(1.0, std::fabs(p.value)))
                found = j;
        p.event = found;
    }
}

} // namespace
} // namespace branches
} // namespace tbsm

extern "C" TBSM_API int tbsm_equilibrium_branches(int field, double start, double stop, int num,
                                                  const tbsm_params *params, tbsm_work *work,
                                                  tbsm_branch_point *points, int capacity,
                                                  int *count, tbsm_branch_event *events,
                                                  int event_capacity, int *event_count,
                                                  tbsm_progress_fn progress, void *ctx)
{
    using namespace tbsm::branches;
    if (field < 0 || field >= n_fields || !std::isfinite(start) || !std::isfinite(stop) ||
        !(start < stop) || num < 2 || params == nullptr || work == nullptr || count == nullptr ||
        event_count == nullptr || capacity < 0 || event_capacity < 0 ||
        (capacity > 0 && points == nullptr) || (event_capacity > 0 && events == nullptr))
        TBSM_ERROR("Invalid arguments for the equilibrium branches", GSL_EINVAL);
    tracer tr;
    make_path(params, field, start, stop, work, &tr.g);
    tr.points = points;
    tr.capacity = capacity;
    tr.events = events;
    tr.event_capacity = event_capacity;
    tr.progress = progress;
    tr.ctx = ctx;
    tr.total = num;
    tr.g.seeds = num;
    // Steps of at most one seed spacing in t, and never below 1/(num - 1)
    // in the ps where the range is narrow beside its values.
    tr.ds_max = std::max(tr.g.t_end, 1.0) / (num - 1);
    int status = GSL_SUCCESS;
    for (int k = 0; k < num && !tr.cancelled; ++k) {
        const double t = seed_t(tr, k);
        tbsm_params rec;
        double fields[n_fields];
        std::memcpy(fields, params, sizeof fields);
        fields[field] = tr.g.lambda(t);
        std::memcpy(&rec, fields, sizeof fields);
        tbsm_equilibrium found[max_seed_set];
        int n = 0;
        // A seed value whose set fails seeds nothing (a failure event
        // there); a branch that fails ends where it did.  Everything else
        // is still followed, and the call returns 5 at the end.
        if (tbsm_equilibria(found, max_seed_set, &n, &rec, work) != GSL_SUCCESS) {
            state at;
            at.z[0] = at.z[1] = tbsm::nan;
            at.z[2] = t;
            at.held[0] = at.held[1] = free_;
            record_event(tr, at, 0.0, TBSM_EVENT_FAILED, 0, -1, tbsm::nan, tbsm::nan);
            status = GSL_EFAILED;
            n = 0;
        }
        for (int i = 0; i < std::min(n, max_seed_set) && !tr.cancelled; ++i) {
            if (traced(tr, k, found[i].pa, found[i].pb))
                continue;
            if (seed_branch(tr, found[i], t) != GSL_SUCCESS)
                status = GSL_EFAILED;
        }
        tr.done = k + 1;
        ask_stop(tr);
    }
    merge_events(tr);
    *count = tr.count;
    *event_count = tr.event_count;
    if (status != GSL_SUCCESS)
        TBSM_ERROR("Could not follow the equilibrium branches", GSL_EFAILED);
    if (tr.cancelled)
        TBSM_ERROR("Equilibrium branches cancelled by the progress callback", TBSM_ECANCELLED);
    if (tr.count > capacity)
        TBSM_ERROR("More branch points than the buffer holds", GSL_EBADLEN);
    if (tr.event_count > event_capacity)
        TBSM_ERROR("More events than the buffer holds", GSL_EBADLEN);
    return GSL_SUCCESS;
}
