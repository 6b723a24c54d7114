// Equilibrium branches along a field at the research setting, against the
// certified set they are measured in:
//   BM_branches_set           one certified set (tbsm_equilibria) on the
//                             fold record at price_slope 2.62, the unit;
//   BM_branches_fold_window   branches over [2.6195, 2.6205] with 2 seeds:
//                             the stable branch turns at the fold near
//                             2.62015 and comes back unstable;
//   BM_branches_plain_window  the same over [2.6185, 2.6195], where the
//                             branches only move: the window's cost
//                             without the fold.
// A located fold costs about (fold window - plain window) / set, the
// target at most 3 sets; tbsm_fold_cost (bench/fold_cost.cpp) times the
// fold's location alone.  BM_branches_baseline is `--along price_slope 0 3` on
// the baseline, the library's share of the command.  The counter "allocs"
// is 0: the branches allocate nothing.
#include <vector>

#include "equilibrium_records.h"
#include "support.h"

namespace {

using tbsm_bench::timed_loop;
using tbsm_bench::Work;

// The audit's record with a fold near price_slope 2.62015.
const tbsm_params fold_record = {0.2623, 0.379,  0.7007, -0.999, -0.9,   0.07099, 0.09495, 0.5365,
                                 2.159,  0.6063, 0.6711, 0.2926, 0.8708, 2.512,   0.4514,  1.459,
                                 0.336,  0.07477, 0.5754, 1.396, 0.05213, 0.2316};
constexpr int price_slope = 13;

void along(benchmark::State &state, const tbsm_params &params, double start, double stop,
           int num)
{
    Work work;
    tbsm_bench::research_setting(work.get());
    std::vector<tbsm_branch_point> points(4096);
    std::vector<tbsm_branch_event> events(64);
    int n = 0;
    int ne = 0;
    timed_loop(state, "tbsm_equilibrium_branches failed", [&] {
        return tbsm_equilibrium_branches(price_slope, start, stop, num, &params, work.get(),
                                         points.data(), 4096, &n, events.data(), 64, &ne,
                                         nullptr, nullptr);
    });
    int folds = 0;
    for (int i = 0; i < ne; ++i)
        folds += events[i].kind == TBSM_EVENT_FOLD;
    state.counters["points"] = n;
    state.counters["events"] = ne;
    state.counters["folds"] = folds;
}

void BM_branches_set(benchmark::State &state)
{
    Work work;
    tbsm_bench::research_setting(work.get());
    tbsm_params p = fold_record;
    p.price_slope = 2.62;
    tbsm_equilibrium found[16];
    int count = 0;
    timed_loop(state, "tbsm_equilibria failed",
               [&] { return tbsm_equilibria(found, 16, &count, &p, work.get()); });
}
BENCHMARK(BM_branches_set)->Unit(benchmark::kMillisecond);

void BM_branches_fold_window(benchmark::State &state)
{
    along(state, fold_record, 2.6195, 2.6205, 2);
}
BENCHMARK(BM_branches_fold_window)->Unit(benchmark::kMillisecond);

void BM_branches_plain_window(benchmark::State &state)
{
    along(state, fold_record, 2.6185, 2.6195, 2);
}
BENCHMARK(BM_branches_plain_window)->Unit(benchmark::kMillisecond);

void BM_branches_baseline(benchmark::State &state)
{
    along(state, tbsm_bench::baseline(), 0.0, 3.0, 31);
}
BENCHMARK(BM_branches_baseline)->Unit(benchmark::kMillisecond);

} // namespace
