// Shared pieces of the benchmarks: the baseline record, a typical point of
// the model, and the count of heap allocations around a benchmark's loop.
#ifndef TBSM_BENCH_SUPPORT_H
#define TBSM_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>

#include "tbsm.h"

namespace tbsm_bench {

// The bundled baseline record (data/baseline.json), read once.
const tbsm_params &baseline();

// The middle cell of the n = 21 grid on the baseline, p = 0.505 for both
// banks, with what the objectives evaluate there: thresholds, price
// impact, k-dagger, the map arguments a = eps*(impact), b = eps*(ka) and a
// period-2 threshold c = t(0) = (kdag - rho X2(0))/s.
struct Point {
    double bound_a, bound_b; // the bounds this cell reads
    double ka, kb, impact, kdag;
    double a, b, c;
};
const Point &typical_point();

// Heap allocations made in the process so far (every thread).
long allocations();

// The timed loop of a benchmark: call() (returning a status) once to warm
// up, when a first call may set something up once, then once per
// iteration.  A non-zero status ends the benchmark with an error naming
// what.  The counter "allocs" is the number of heap allocations per
// iteration made during the calls, by any thread: 0 for every model call.
template <class Call>
void timed_loop(benchmark::State &state, const char *what, Call call)
{
    if (call() != 0)
        state.SkipWithError(what);
    long allocs = 0;
    for (auto _ : state) {
        const long before = allocations();
        if (call() != 0) {
            state.SkipWithError(what);
            break;
        }
        allocs += allocations() - before;
    }
    const auto iterations = static_cast<double>(state.iterations() > 0 ? state.iterations() : 1);
    state.counters["allocs"] = static_cast<double>(allocs) / iterations;
}

// A work area freed with its scope.
class Work {
public:
    Work() : work_(tbsm_work_alloc()) {}
    ~Work() { tbsm_work_free(work_); }
    Work(const Work &) = delete;
    Work &operator=(const Work &) = delete;
    tbsm_work *get() const { return work_; }

private:
    tbsm_work *work_;
};

} // namespace tbsm_bench

#endif
