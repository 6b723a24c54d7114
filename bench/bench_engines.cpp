// The two integration engines side by side: Lambda2, one grid cell and the
// whole grid of n = 21 on the baseline record, each with the quadrature
// (engine:0) and the closed form (engine:1) at the default tolerances 1e-5
// (tol:5) and at 1e-12 (tol:12), the tolerance the closed form allows.
// items_per_second of the grid is cells per second.
#include <cmath>
#include <vector>

#include "support.h"

namespace {

using tbsm_bench::timed_loop;
using tbsm_bench::Work;

// A work area with the benchmark's engine and tolerance 10^-tol.
void configure(benchmark::State &state, tbsm_work *work)
{
    if (tbsm_work_set_engine(work, static_cast<int>(state.range(0))) != 0)
        state.SkipWithError("tbsm_work_set_engine failed");
    work->epsabs = work->epsrel = std::pow(10.0, -static_cast<double>(state.range(1)));
}

void engines(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"engine", "tol"})->Args({0, 5})->Args({0, 12})->Args({1, 5})->Args({1, 12});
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
BENCHMARK(BM_engine_lambda2)->Apply(engines);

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
BENCHMARK(BM_engine_grid_cell)->Apply(engines);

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
BENCHMARK(BM_engine_grid21)->Apply(engines)->Unit(benchmark::kMillisecond);

} // namespace
