// The certified set with its scan on several threads (tbsm_equilibria_parallel)
// against tbsm_equilibria, side by side on each benchmark record at the
// research setting: rounds alternate the serial call, the parallel call on
// K work areas and a serial 15 x 15 objective grid (the scan's own cells
// and bounds, with the global bound the search also makes), by wall-clock
// time.  Counters (medians over the rounds):
//   serial_ms, parallel_ms  the two calls;
//   scan_share              the 15 x 15 grid's time over the serial call's:
//                           the part of a certified set the threads can take;
//   speedup                 the median of the rounds' serial/parallel ratios;
//   fastest                 the fastest serial round over the fastest
//                           parallel one (a loaded machine delays a thread's
//                           start now and then: the fastest rounds show
//                           what the threads give when the cores are there);
//   bound                   what sharing the scan can give at best on
//                           threads t (omega_share's: 3 at the research
//                           setting): 1 / (1 - share + share / t).
// Run: build/64/bench/tbsm_bench --benchmark_filter=BM_equilibria_parallel
#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "equilibrium_records.h"

namespace {

using tbsm_bench::Work;

double seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 == 1 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

void BM_equilibria_parallel(benchmark::State &state)
{
    int n_records;
    const tbsm_bench::EquilibriumRecord &r =
        tbsm_bench::equilibrium_records(&n_records)[state.range(0)];
    const int k = static_cast<int>(state.range(1));
    state.SetLabel(r.name);
    std::vector<Work> works(static_cast<std::size_t>(k));
    std::vector<tbsm_work *> areas;
    for (Work &w : works) {
        tbsm_bench::research_setting(w.get());
        areas.push_back(w.get());
    }
    constexpr int n = TBSM_EQUILIBRIUM_SCAN;
    constexpr std::size_t cells = static_cast<std::size_t>(n) * n;
    std::vector<double> pa(cells), pb(cells), ka(cells), kb(cells), oa(cells), ob(cells);
    std::vector<double> bound_a(n), bound_b(n);
    tbsm_equilibrium found[16];
    int count = 0;
    std::vector<double> t_serial, t_parallel, t_scan, ratio;
    for (auto _ : state) {
        constexpr int rounds = 41;
        for (int round = 0; round < rounds; ++round) {
            double t0 = seconds();
            const int s1 = tbsm_equilibria(found, 16, &count, &r.params, areas[0]);
            const double serial = seconds() - t0;
            t0 = seconds();
            const int s2 =
                tbsm_equilibria_parallel(found, 16, &count, &r.params, areas.data(), k);
            const double parallel = seconds() - t0;
            t0 = seconds();
            const int s3 = tbsm_compute_Omega_data(n, pa.data(), pb.data(), bound_a.data(),
                                                   bound_b.data(), ka.data(), kb.data(),
                                                   oa.data(), ob.data(), &r.params, areas[0]);
            const double scan = seconds() - t0;
            if (s1 != 0 || s2 != 0 || s3 != 0) {
                state.SkipWithError("a call failed");
                return;
            }
            t_serial.push_back(serial);
            t_parallel.push_back(parallel);
            t_scan.push_back(scan);
            ratio.push_back(serial / parallel);
        }
    }
    const double share = median(t_scan) / median(t_serial);
    const int threads = k < 3 ? k : 3;
    state.counters["serial_ms"] = 1e3 * median(t_serial);
    state.counters["parallel_ms"] = 1e3 * median(t_parallel);
    state.counters["scan_share"] = share;
    state.counters["speedup"] = median(ratio);
    state.counters["fastest"] = *std::min_element(t_serial.begin(), t_serial.end()) /
                                *std::min_element(t_parallel.begin(), t_parallel.end());
    state.counters["bound"] = 1.0 / (1.0 - share + share / threads);
}
BENCHMARK(BM_equilibria_parallel)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {2, 4, 15}})
    ->ArgNames({"record", "works"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
