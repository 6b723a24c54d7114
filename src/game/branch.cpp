// Equilibrium branches along one field: seeds from the certified sets at
// evenly spaced values, each followed by pseudo-arclength continuation of
// the branch conditions towards both ends of the range, every point
// certified (follow.cpp), and the events between points located (fold.cpp,
// events.cpp).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "frame/report.h"
#include "game/branch.h"
#include "game/tracer.h"

namespace tbsm {
namespace branches {
namespace tracing {
namespace {

constexpr int max_seed_set = 64;    // equilibria of one seed set
constexpr double seed_match = 2e-3; // a seed this close to a traced branch lies on it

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
    const double p_min = tr.g.p_min;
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

} // namespace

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
    // Past max_events the events were counted but not kept: they are lost,
    // and the count is what was kept.
    tr.events_lost = tr.event_count - n;
    tr.event_count = k;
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

} // namespace tracing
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
    using namespace tbsm::branches::tracing;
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
    if (tr.events_lost > 0)
        TBSM_ERROR("More events than the equilibrium branches keep", GSL_ETABLE);
    if (tr.count > capacity)
        TBSM_ERROR("More branch points than the buffer holds", GSL_EBADLEN);
    if (tr.event_count > event_capacity)
        TBSM_ERROR("More events than the buffer holds", GSL_EBADLEN);
    return GSL_SUCCESS;
}
