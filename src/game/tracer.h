// The tracer of the equilibrium branches: the record one call of
// tbsm_equilibrium_branches works in and the helpers that record its
// points and events, shared by the seeding and the event merge
// (branch.cpp) and the continuation of one branch (follow.cpp).
#ifndef TBSM_GAME_TRACER_H
#define TBSM_GAME_TRACER_H

#if defined(TBSM_LAYER) && TBSM_LAYER < 4
#error "only the game layer includes game/tracer.h"
#endif

#include <algorithm>
#include <cmath>

#include "game/branch.h"

namespace tbsm {
namespace branches {
// Internal to the branches' two files: not part of the game's interface.
namespace tracing {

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
    // Events, kept here to merge them before they are written; events
    // located once max_events are kept are counted, then dropped when the
    // events are merged (events_lost), so that no count ever exceeds what
    // was written.
    int n_kept = 0;
    tbsm_branch_event kept[max_events];
    int events_lost = 0;
};

// Merges the kept events and writes them to the caller's buffer (branch.cpp).
void merge_events(tracer &tr);

// The t of seed value k: k/(num - 1) of the range, its end exactly.
inline double seed_t(const tracer &tr, int k)
{
    return k >= tr.total - 1 ? tr.g.t_end : tr.g.t_end * (static_cast<double>(k) / (tr.total - 1));
}

inline bool ask_stop(tracer &tr)
{
    if (tr.progress != nullptr && !tr.cancelled && tr.progress(tr.done, tr.total, tr.ctx) != 0)
        tr.cancelled = true;
    return tr.cancelled;
}

// A point's derived values: gradients, tangent (along `along`, else
// towards dir in t), response slopes.
inline int describe(tracer &tr, node *n, const double *along, int dir)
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

inline int stability(const node &n)
{
    if (n.c.flags & (TBSM_EQUILIBRIUM_TIE_A | TBSM_EQUILIBRIUM_TIE_B | TBSM_EQUILIBRIUM_FLAT_A |
                     TBSM_EQUILIBRIUM_FLAT_B))
        return -1;
    return std::fabs(n.r[0] * n.r[1]) < 1.0 ? 1 : 0;
}

// The seed values the segment from the last point to (t, pa, pb) crosses
// (or ends on), kept with the branch's ps there.
inline void note_crossings(tracer &tr, double t, double pa, double pb)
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

inline void record_point(tracer &tr, const node &n, int event)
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

inline int record_event(tracer &tr, const state &x, double half, int kind, int change,
                        int bank, double pa_to, double pb_to)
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
inline int make_node(tracer &tr, const state &x, const double *along, int dir, node *n)
{
    n->x = x;
    if (describe(tr, n, along, dir) != GSL_SUCCESS || certify(tr.g, n->x, &n->c) != GSL_SUCCESS)
        return GSL_EFAILED;
    return GSL_SUCCESS;
}

// Follows the branch from the node `from` (recorded already) while it
// stays inside the range and certified (follow.cpp).
int follow(tracer &tr, node from, int dir);

} // namespace tracing
} // namespace branches
} // namespace tbsm

#endif
