// The objective grid: one cell, and the whole grid of n = 21 on the
// baseline, serially and on 1 and 2 threads.  Seconds per cell, the
// speed-up and the integrand evaluations per cell are worked out by
// scripts/bench.sh from these and from a callgrind profile.
#include <vector>

#include "support.h"

namespace {

using tbsm_bench::timed_loop;
using tbsm_bench::Work;

// One cell as the grid computes it: the thresholds from the stored bounds,
// then both banks' objectives.
void BM_grid_cell(benchmark::State &state)
{
    const tbsm_params &params = tbsm_bench::baseline();
    const tbsm_bench::Point &pt = tbsm_bench::typical_point();
    Work work;
    double ka, kb, impact, kdag, oa, ob;
    timed_loop(state, "one cell failed", [&] {
        tbsm_k_fcls_from_ps_given_bounds(0.505, 0.505, pt.bound_a, pt.bound_b, &ka, &kb, &params,
                                         work.get());
        return tbsm_two_objectives(ka, kb, &impact, &kdag, &oa, &ob, &params, work.get());
    });
}
BENCHMARK(BM_grid_cell);

// The eight arrays of a grid of n values.
struct Grid {
    explicit Grid(int n)
        : n(n), cells(static_cast<std::size_t>(n) * n), pa(cells), pb(cells), ka(cells),
          kb(cells), oa(cells), ob(cells), bound_a(n), bound_b(n)
    {
    }
    int serial(tbsm_work *work)
    {
        return tbsm_compute_Omega_data(n, pa.data(), pb.data(), bound_a.data(), bound_b.data(),
                                       ka.data(), kb.data(), oa.data(), ob.data(),
                                       &tbsm_bench::baseline(), work);
    }
    int parallel(tbsm_work *const *works, int n_works)
    {
        return tbsm_compute_Omega_data_parallel(n, pa.data(), pb.data(), bound_a.data(),
                                                bound_b.data(), ka.data(), kb.data(), oa.data(),
                                                ob.data(), &tbsm_bench::baseline(), works,
                                                n_works, nullptr, nullptr);
    }
    int n;
    std::size_t cells;
    std::vector<double> pa, pb, ka, kb, oa, ob, bound_a, bound_b;
};

void BM_grid_serial(benchmark::State &state)
{
    Grid grid(static_cast<int>(state.range(0)));
    Work work;
    timed_loop(state, "tbsm_compute_Omega_data failed", [&] { return grid.serial(work.get()); });
    if (state.thread_index() == 0) // counters add up over threads: the cells of one grid
        state.counters["cells"] = static_cast<double>(grid.cells);
}
// Threads(2) runs two serial grids at once, each on its own thread, work
// area and arrays: the throughput the two cores give two independent
// streams of cells, the ceiling of any speed-up of the parallel grid (on a
// shared virtual machine the second core can be markedly slower).
BENCHMARK(BM_grid_serial)
    ->ArgName("n")
    ->Arg(21)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(2);

// The warm-up call lets glibc set up the threads' stacks once; the timed
// calls then start their threads without allocating.
void BM_grid_parallel(benchmark::State &state)
{
    Grid grid(static_cast<int>(state.range(0)));
    const int threads = static_cast<int>(state.range(1));
    std::vector<Work> works(static_cast<std::size_t>(threads));
    std::vector<tbsm_work *> areas;
    for (const Work &w : works)
        areas.push_back(w.get());
    timed_loop(state, "tbsm_compute_Omega_data_parallel failed",
               [&] { return grid.parallel(areas.data(), threads); });
    state.counters["cells"] = static_cast<double>(grid.cells);
}
BENCHMARK(BM_grid_parallel)
    ->ArgNames({"n", "threads"})
    ->Args({21, 1})
    ->Args({21, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
