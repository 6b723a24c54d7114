// The integration engines and the period-2 threshold searches side by
// side: Lambda2, one grid cell and the whole grid of n = 21 on the
// baseline record, for each engine (engine:0 the quadrature, engine:1 the
// closed form), each search (search:0 Brent, search:1 the fast one) and
// the tolerances 1e-5 (tol:5) and 1e-12 (tol:12).  items_per_second of the
// grid is cells per second.  scripts/bench.sh adds the Lambda2 evaluations
// per cell and the profile split from callgrind.  BM_research_grid is the
// research setting's parallel grid of n = 21 and 51 on 1 and 2 threads,
// which scripts/bench_versus.sh runs against another build of the library.
#include <cmath>
#include <vector>

#include "support.h"

namespace {

using tbsm_bench::timed_loop;
using tbsm_bench::Work;

// A work area with the benchmark's engine, search and tolerance 10^-tol.
void configure(benchmark::State &state, tbsm_work *work)
{
    if (tbsm_work_set_engine(work, static_cast<int>(state.range(0))) != 0 ||
        tbsm_work_set_search(work, static_cast<int>(state.range(1))) != 0)
        state.SkipWithError("tbsm_work_set_engine or _set_search failed");
    work->epsabs = work->epsrel = std::pow(10.0, -static_cast<double>(state.range(2)));
}

void settings(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"engine", "search", "tol"});
    for (int engine : {0, 1})
        for (int search : {0, 1})
            for (int tol : {5, 12})
                b->Args({engine, search, tol});
}

void BM_engine_lambda2(benchmark::State &state)
{
    const tbsm_params &params = tbsm_bench::baseline();
    const tbsm_bench::Point &pt = tbsm_bench::typical_point();
    Work work;
    configure(state, work.get());
    double lambda2;
    timed_loop(state, "tbsm_map_coefs_period_2 failed", [&] {
        return tbsm_map_coefs_period_2(pt.a, pt.b, pt.c, &lambda2, nullptr, &params, work.get());
    });
}
// Lambda2 does not depend on the tolerance with the closed form, nor on the
// search but for the vectorised sums of the fast one: one tolerance.
BENCHMARK(BM_engine_lambda2)
    ->ArgNames({"engine", "search", "tol"})
    ->Args({0, 0, 5})
    ->Args({0, 0, 12})
    ->Args({1, 0, 12})
    ->Args({1, 1, 12});

void BM_engine_grid_cell(benchmark::State &state)
{
    const tbsm_params &params = tbsm_bench::baseline();
    const tbsm_bench::Point &pt = tbsm_bench::typical_point();
    Work work;
    configure(state, work.get());
    double ka, kb, impact, kdag, oa, ob;
    timed_loop(state, "one cell failed", [&] {
        tbsm_k_fcls_from_ps_given_bounds(0.505, 0.505, pt.bound_a, pt.bound_b, &ka, &kb, &params,
                                         work.get());
        return tbsm_two_objectives(ka, kb, &impact, &kdag, &oa, &ob, &params, work.get());
    });
}
BENCHMARK(BM_engine_grid_cell)->Apply(settings);

void BM_engine_grid21(benchmark::State &state)
{
    constexpr int n = 21;
    constexpr std::size_t cells = static_cast<std::size_t>(n) * n;
    std::vector<double> pa(cells), pb(cells), ka(cells), kb(cells), oa(cells), ob(cells);
    std::vector<double> bound_a(n), bound_b(n);
    Work work;
    configure(state, work.get());
    timed_loop(state, "tbsm_compute_Omega_data failed", [&] {
        return tbsm_compute_Omega_data(n, pa.data(), pb.data(), bound_a.data(), bound_b.data(),
                                       ka.data(), kb.data(), oa.data(), ob.data(),
                                       &tbsm_bench::baseline(), work.get());
    });
    state.SetItemsProcessed(static_cast<long>(state.iterations()) * static_cast<long>(cells));
}
BENCHMARK(BM_engine_grid21)->Apply(settings)->Unit(benchmark::kMillisecond);

// The research setting (closed form, fast search, 1e-12) on the parallel
// grid: n values, one work area per thread.  Only exports that every
// earlier build has are called, so the same benchmark times an older
// library (scripts/bench_versus.sh).  items_per_second is cells per second.
void BM_research_grid(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    const std::size_t cells = static_cast<std::size_t>(n) * n;
    std::vector<double> pa(cells), pb(cells), ka(cells), kb(cells), oa(cells), ob(cells);
    std::vector<double> bound_a(n), bound_b(n);
    std::vector<Work> works(static_cast<std::size_t>(threads));
    std::vector<tbsm_work *> areas;
    for (const Work &w : works) {
        areas.push_back(w.get());
        if (tbsm_work_set_engine(w.get(), TBSM_ENGINE_CLOSED_FORM) != 0 ||
            tbsm_work_set_search(w.get(), TBSM_SEARCH_FAST) != 0)
            state.SkipWithError("tbsm_work_set_engine or _set_search failed");
        w.get()->epsabs = w.get()->epsrel = 1e-12;
    }
    timed_loop(state, "tbsm_compute_Omega_data_parallel failed", [&] {
        return tbsm_compute_Omega_data_parallel(
            n, pa.data(), pb.data(), bound_a.data(), bound_b.data(), ka.data(), kb.data(),
            oa.data(), ob.data(), &tbsm_bench::baseline(), areas.data(), threads, nullptr,
            nullptr);
    });
    state.SetItemsProcessed(static_cast<long>(state.iterations()) * static_cast<long>(cells));
}
BENCHMARK(BM_research_grid)
    ->ArgNames({"n", "threads"})
    ->Args({21, 1})
    ->Args({21, 2})
    ->Args({51, 1})
    ->Args({51, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
