// Certified equilibria of one record at the research setting, against the
// target: at most the cost of an objective grid of n = 21 at the same
// setting (BM_equilibria_grid21, on each record).  scripts/bench.sh counts
// the instructions of both under callgrind, which a loaded machine does not
// disturb.
#include <vector>

#include "equilibrium_records.h"

namespace {

using tbsm_bench::timed_loop;
using tbsm_bench::Work;

const tbsm_bench::EquilibriumRecord &record(const benchmark::State &state)
{
    int count;
    return tbsm_bench::equilibrium_records(&count)[state.range(0)];
}

void records(benchmark::internal::Benchmark *b)
{
    int count;
    tbsm_bench::equilibrium_records(&count);
    for (int r = 0; r < count; ++r)
        b->Arg(r);
    b->ArgName("record")->Unit(benchmark::kMillisecond);
}

void BM_equilibria(benchmark::State &state)
{
    const tbsm_bench::EquilibriumRecord &r = record(state);
    state.SetLabel(r.name);
    Work work;
    tbsm_bench::research_setting(work.get());
    tbsm_equilibrium found[8];
    int count = 0;
    timed_loop(state, "tbsm_equilibria failed",
               [&] { return tbsm_equilibria(found, 8, &count, &r.params, work.get()); });
    state.counters["equilibria"] = count;
}
BENCHMARK(BM_equilibria)->Apply(records);

void BM_equilibria_grid21(benchmark::State &state)
{
    const tbsm_bench::EquilibriumRecord &r = record(state);
    state.SetLabel(r.name);
    constexpr int n = 21;
    constexpr std::size_t cells = static_cast<std::size_t>(n) * n;
    std::vector<double> pa(cells), pb(cells), ka(cells), kb(cells), oa(cells), ob(cells);
    std::vector<double> bound_a(n), bound_b(n);
    Work work;
    tbsm_bench::research_setting(work.get());
    timed_loop(state, "tbsm_compute_Omega_data failed", [&] {
        return tbsm_compute_Omega_data(n, pa.data(), pb.data(), bound_a.data(), bound_b.data(),
                                       ka.data(), kb.data(), oa.data(), ob.data(), &r.params,
                                       work.get());
    });
}
BENCHMARK(BM_equilibria_grid21)->Apply(records);

} // namespace
