// The model's building blocks, from the innermost: one weighted integral,
// the map coefficients, the period-2 threshold search and one objective,
// each at the typical cell of the n = 21 grid on the baseline record.
#include "support.h"

namespace {

using tbsm_bench::timed_loop;
using tbsm_bench::Work;

// One adaptive integral per range type: 0 [a, b], 1 [a, inf), 2 (-inf, b],
// 3 the whole line.
void BM_stdinteg(benchmark::State &state)
{
    const int range = static_cast<int>(state.range(0));
    Work work;
    double result;
    timed_loop(state, "tbsm_work_stdinteg failed", [&] {
        return tbsm_work_stdinteg(range, -1.0, 1.5, 0.3, 0.8, -0.2, &result, work.get());
    });
}
BENCHMARK(BM_stdinteg)->ArgName("range")->DenseRange(0, 3);

// I, K, L and Lambda2, without (0) and with (1) the derivative of Lambda2.
void BM_map_coefs(benchmark::State &state)
{
    const tbsm_params &params = tbsm_bench::baseline();
    const tbsm_bench::Point &pt = tbsm_bench::typical_point();
    Work work;
    double I, K, L, lambda2, dlambda2;
    double *derivative = state.range(0) != 0 ? &dlambda2 : nullptr;
    timed_loop(state, "tbsm_map_coefs failed", [&] {
        return tbsm_map_coefs(pt.a, pt.b, pt.c, &I, &K, &L, &lambda2, derivative, &params,
                              work.get());
    });
}
BENCHMARK(BM_map_coefs)->ArgName("derivative")->DenseRange(0, 1);

// The period-2 threshold at which bank A's capital ratio reaches the tail
// floor: a root search whose every trial evaluates the map coefficients.
void BM_find_eps_dag_2(benchmark::State &state)
{
    const tbsm_params &params = tbsm_bench::baseline();
    const tbsm_bench::Point &pt = tbsm_bench::typical_point();
    Work work;
    double eps;
    timed_loop(state, "tbsm_find_eps_dag_2_given_c failed", [&] {
        return tbsm_find_eps_dag_2_given_c(pt.a, pt.b, 1, params.cap_a, params.size_a,
                                           params.tail_cap, &eps, &params, work.get());
    });
}
BENCHMARK(BM_find_eps_dag_2);

// Bank A's objective with every term on (the baseline weights are all
// non-zero): capital level, spread and tail risk.
void BM_single_objective(benchmark::State &state)
{
    const tbsm_params &params = tbsm_bench::baseline();
    const tbsm_bench::Point &pt = tbsm_bench::typical_point();
    Work work;
    double objective;
    timed_loop(state, "tbsm_single_objective failed", [&] {
        return tbsm_single_objective(pt.impact, pt.ka, pt.kdag, params.cap_a, params.size_a,
                                     &objective, &params, work.get());
    });
}
BENCHMARK(BM_single_objective);

} // namespace
