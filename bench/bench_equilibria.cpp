// Certified equilibria of one record at the research setting, against the
// target: at most the cost of an objective grid of n = 21 at the same
// setting (BM_equilibria_grid21, on each record).  scripts/bench.sh counts
// the instructions of both under callgrind, which a loaded machine does not
// disturb.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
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

// The cost of the certified set against an n = 21 grid on the same record,
// side by side in thread CPU time (the better of three runs of each), over
// the random families of tools/equilibria_scan.py (drawn here from a fixed
// seed with a generator of our own, so not the script's records), only
// records whose objectives are finite on a 5 x 5 grid:
//   around    every baseline field scaled by U(0.5, 1.5), rho and rho2 in
//             U(0.01, 0.8), price_slope in U(0, 3.5);
//   baseline  the baseline with rho in U(0.01, 0.3), price_slope in U(1.5, 2.6);
//   fold      the record with four equilibria of docs/model.md (section 13)
//             with w_tail in U(0.5, 2.5), price_slope in U(2, 3), rho in
//             U(0.4, 0.8), where pairs of equilibria appear and vanish.
// Counters: the ratio's median, 90th and 99th percentiles and largest, and
// the records drawn.  The target: p99 at most 1 on around and baseline, at
// most 2 on fold.
struct Lcg {
    std::uint64_t state;
    double uniform(double lo, double hi)
    {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return lo + (hi - lo) * static_cast<double>(state >> 11) * 0x1p-53;
    }
};

const tbsm_params fold_record = {0.2623, 0.379,  0.7007, -0.999, -0.9,   0.07099, 0.09495, 0.5365,
                                 2.159,  0.6063, 0.6711, 0.2926, 0.8708, 2.512,   0.4514,  1.459,
                                 0.336,  0.07477, 0.5754, 1.396, 0.05213, 0.2316};

tbsm_params family_record(int family, Lcg &rng)
{
    tbsm_params p = family == 2 ? fold_record : tbsm_bench::baseline();
    if (family == 0) {
        double *field = &p.sigma1;
        for (int k = 0; k < 22; ++k)
            field[k] *= rng.uniform(0.5, 1.5);
        p.rho = rng.uniform(0.01, 0.8);
        p.rho2 = rng.uniform(0.01, 0.8);
        p.price_slope = rng.uniform(0.0, 3.5);
    } else if (family == 1) {
        p.rho = rng.uniform(0.01, 0.3);
        p.price_slope = rng.uniform(1.5, 2.6);
    } else {
        p.w_tail = rng.uniform(0.5, 2.5);
        p.price_slope = rng.uniform(2.0, 3.0);
        p.rho = rng.uniform(0.4, 0.8);
    }
    return p;
}

double thread_seconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

template <class Call>
double best_of_three(Call call)
{
    double best = HUGE_VAL;
    for (int r = 0; r < 3; ++r) {
        const double t0 = thread_seconds();
        call();
        best = std::min(best, thread_seconds() - t0);
    }
    return best;
}

void BM_equilibria_family(benchmark::State &state)
{
    const int family = static_cast<int>(state.range(0));
    const int n_records = static_cast<int>(state.range(1));
    static const char *names[] = {"around", "baseline", "fold"};
    state.SetLabel(names[family]);
    Work work;
    tbsm_bench::research_setting(work.get());
    constexpr int n = 21;
    constexpr std::size_t cells = static_cast<std::size_t>(n) * n;
    std::vector<double> pa(cells), pb(cells), ka(cells), kb(cells), oa(cells), ob(cells);
    std::vector<double> bound_a(n), bound_b(n);
    const auto grid = [&](const tbsm_params &p, int size) {
        return tbsm_compute_Omega_data(size, pa.data(), pb.data(), bound_a.data(),
                                       bound_b.data(), ka.data(), kb.data(), oa.data(), ob.data(),
                                       &p, work.get());
    };
    std::vector<double> ratios;
    int drawn = 0;
    for (auto _ : state) {
        ratios.clear();
        Lcg rng{static_cast<std::uint64_t>(1 + family)};
        drawn = 0;
        while (static_cast<int>(ratios.size()) < n_records) {
            const tbsm_params p = family_record(family, rng);
            ++drawn;
            if (grid(p, 5) != 0 || !std::all_of(oa.begin(), oa.begin() + 25, [](double v) {
                    return std::isfinite(v);
                }) || !std::all_of(ob.begin(), ob.begin() + 25, [](double v) {
                    return std::isfinite(v);
                }))
                continue;
            tbsm_equilibrium found[16];
            int count = 0;
            int status = 0;
            const double t_eq = best_of_three(
                [&] { status = tbsm_equilibria(found, 16, &count, &p, work.get()); });
            if (status != 0 && status != GSL_EBADLEN) {
                state.SkipWithError("tbsm_equilibria failed");
                return;
            }
            const double t_grid = best_of_three([&] { grid(p, n); });
            ratios.push_back(t_eq / t_grid);
        }
    }
    std::sort(ratios.begin(), ratios.end());
    const auto quantile = [&](double q) {
        return ratios[static_cast<std::size_t>(std::lround(q * static_cast<double>(ratios.size() - 1)))];
    };
    state.counters["p50"] = quantile(0.5);
    state.counters["p90"] = quantile(0.9);
    state.counters["p99"] = quantile(0.99);
    state.counters["max"] = ratios.back();
    state.counters["records"] = static_cast<double>(ratios.size());
    state.counters["drawn"] = drawn;
}
BENCHMARK(BM_equilibria_family)
    ->ArgsProduct({{0, 1, 2}, {300}})
    ->ArgNames({"family", "records"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace
