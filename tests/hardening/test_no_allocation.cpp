// Model calls never touch the heap: the work area, allocated once, holds
// all the scratch a call needs.  Every export is called once with a window
// of the allocation counter around it, successes and failures alike (a
// failure runs the report chain and the root search's debug line).
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_count.h"
#include "support/reports.h"

namespace tbsm_test {
namespace {

// Goes into one field of a copied parameter record to make the solver calls that use the copy
// fail; the shared baseline record stays usable.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// One row of the tables below. The name only labels a failed check; the status is compared
// exactly, so a call that is meant to fail must fail with its own code.
struct ModelCall {
    std::string name;
    int status; // expected; the value-returning functions count as 0
    // The lambdas stored here capture the test's locals by reference, so a row may run only while
    // that test's frame is alive. Building a std::function may itself allocate, which is why the
    // tables are complete before any window opens.
    std::function<int()> call;
};

// Runs the call inside an allocation window: its status as expected, no
// heap call.
void expect_no_allocation(const ModelCall &c, const testing::Message &where)
{
    // Both counts must be zero, so a call that allocates and frees again before it returns fails
    // too.
    long releases = 0;
    alloc_window_open();
    // Nothing but the call stands between opening and closing the window. The status is kept in a
    // local and checked afterwards, because a failing check builds its message on the heap and
    // would be counted as the library's.
    const int status = c.call();
    const long allocations = alloc_window_close(&releases);
    EXPECT_EQ(status, c.status) << where;
    EXPECT_EQ(allocations, 0) << where;
    EXPECT_EQ(releases, 0) << where;
}

// Opens one window around the allocation of a work area and a second around its release, and
// expects both to be seen.
TEST(NoAllocation, TheCounterSeesTheLibrarysHeapCalls)
{
    // Without this the zero counts below could come from a counter that
    // the library's calls bypass.
    long releases = 0;
    // The pointer is checked only after the window has closed, so that the test's own work stays
    // out of the count.
    alloc_window_open();
    tbsm_work *work = tbsm_work_alloc();
    const long allocations = alloc_window_close(&releases);
    ASSERT_NE(work, nullptr);
    // A lower bound, not an exact count: the libraries may split their records into more blocks
    // without breaking the test.
    EXPECT_GE(allocations, 3) << "the record, GSL's solver and GSL's workspace";

    // Opening again restarts both counts from zero, so the releases read below belong to
    // tbsm_work_free alone. The allocation count of this window is ignored.
    alloc_window_open();
    tbsm_work_free(work);
    alloc_window_close(&releases);
    EXPECT_GE(releases, 3);
}

// Prepares all work areas, buffers and tables first, then runs each row in a window of its own.
// The first table runs under every pairing of engine and search, the second once on work areas
// with a fixed setting.
TEST(NoAllocation, EveryModelCallAfterTheWorkArea)
{
    tbsm_work *work = tbsm_work_alloc();
    ASSERT_NE(work, nullptr);
    const tbsm_params p = baseline();
    tbsm_params broken = p; // the bounds' root search cannot start
    broken.price_slope = nan;
    tbsm_work *refusing = tbsm_work_alloc(); // tolerances GSL's quadrature rejects
    ASSERT_NE(refusing, nullptr);
    refusing->epsabs = 0.0;
    refusing->epsrel = 0.0;
    tbsm_work *research = tbsm_work_alloc(); // the searches' setting (below)
    ASSERT_NE(research, nullptr);
    ASSERT_EQ(tbsm_work_set_engine(research, TBSM_ENGINE_CLOSED_FORM), GSL_SUCCESS);
    ASSERT_EQ(tbsm_work_set_search(research, TBSM_SEARCH_FAST), GSL_SUCCESS);
    research->epsabs = research->epsrel = 1e-12;
    // The first entry is the research area itself, not a third new one, so the clean-up at the end
    // releases entries 1 and 2 and then research, each once.
    tbsm_work *researching[3] = {research, tbsm_work_alloc(), tbsm_work_alloc()};
    for (tbsm_work *w : {researching[1], researching[2]}) {
        ASSERT_NE(w, nullptr);
        ASSERT_EQ(tbsm_work_set_engine(w, TBSM_ENGINE_CLOSED_FORM), GSL_SUCCESS);
        ASSERT_EQ(tbsm_work_set_search(w, TBSM_SEARCH_FAST), GSL_SUCCESS);
        w->epsabs = w->epsrel = 1e-12;
    }

    // Thresholds, shocks and map arguments of the baseline's first cell.
    const double ka = -0.95, kb = -0.85;
    // The map calls take shocks while the objective calls take thresholds; both shocks are derived
    // here, outside the windows, from the thresholds -0.55 and ka, which tbsm_single_objective
    // receives directly.
    const double a = tbsm_eps_star(-0.55, &p), b = tbsm_eps_star(ka, &p);
    const double kdag = -0.9;

    // Scratch outputs shared by the rows; their values are not checked. r1 is also an input once,
    // as noted at the table.
    double r1, r2, r3, r4, r5;
    // The result buffers are plain arrays on the stack, so they add nothing to the counts. The
    // capacities passed in the rows must not exceed these lengths; the small buffer row passes 0
    // on purpose to get GSL_EBADLEN.
    tbsm_maximiser best[4];
    tbsm_equilibrium equilibria[4];
    tbsm_branch_point branch_points[64];
    tbsm_branch_event branch_events[8];
    tbsm_statics statics[22];
    tbsm_planner planner;
    // Two hand-written points for the statics rows: the first two fields are both 1.0 here and 0.5
    // and 0.4 in the next record, which gives the corner case and the inside case.
    const tbsm_equilibrium at_corner = {1.0, 1.0, 0, 0, 0, 0, 0, 0, 1, 0};
    const tbsm_equilibrium inside = {0.5, 0.4, 0, 0, 0, 0, 0, 0, 1, 0};
    int event_count = 0;
    int count;
    // Being volatile, it forces the compiler to produce and store each returned value, so the
    // calls whose result nobody reads are not optimised away.
    volatile double sink;
    constexpr int n = 3;
    // Eight arrays of 3 * 3 = 9 doubles lie end to end, 72 in all; g[k] starts at 9k, so g[7]
    // covers elements 63 to 71.
    std::vector<double> grid(8 * n * n); // reserved before the windows open
    double *g[8];
    for (int k = 0; k < 8; ++k)
        g[k] = grid.data() + k * n * n;
    // The first argument is the side of the grid, not its number of cells, and must not exceed n
    // or the arrays overflow. The parameter record is an argument so that one row can pass the
    // broken one.
    auto omega = [&](int cells, const tbsm_params *params) {
        return tbsm_compute_Omega_data(cells, g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7],
                                       params, work);
    };

    // The parallel grid on one, two and three work areas.  glibc keeps a
    // joined thread's stack and bookkeeping for the next thread, so only a
    // call that starts more threads than any before it may allocate: one
    // warm-up call with the most threads comes first, outside the windows.
    tbsm_work *more[2] = {tbsm_work_alloc(), tbsm_work_alloc()};
    ASSERT_NE(more[0], nullptr);
    ASSERT_NE(more[1], nullptr);
    tbsm_work *const works[3] = {work, more[0], more[1]};
    // Uses the first n_works entries of works, so it accepts 0 to 3. The callback context is null,
    // which suits stop_at_once because it ignores its arguments.
    auto parallel = [&](int n_works, tbsm_progress_fn progress) {
        return tbsm_compute_Omega_data_parallel(n, g[0], g[1], g[2], g[3], g[4], g[5], g[6],
                                                g[7], &p, works, n_works, progress, nullptr);
    };
    // The count of this warm-up is recorded as a test property and not compared with zero, since
    // starting the first threads may allocate.
    alloc_window_open();
    ASSERT_EQ(parallel(3, nullptr), GSL_SUCCESS);
    long warm_releases = 0;
    const long warm_allocations = alloc_window_close(&warm_releases);
    RecordProperty("first_thread_start_allocations", static_cast<int>(warm_allocations));
    // A non-zero return asks the grid to stop, here at the first progress call.
    const tbsm_progress_fn stop_at_once = [](long, long, void *) { return 1; };

    // The order of the rows matters in one place: tbsm_find_k_fcl_bank_ubound reads r1 as the
    // bound that tbsm_find_k_fcl_global_ubound has just stored there. Keep the two adjacent, as
    // other rows overwrite r1.
    const std::vector<ModelCall> calls = {
        {"gpdf", 0, [&] { sink = gpdf(0.3); return 0; }},
        {"gcdf", 0, [&] { sink = gcdf(-1.7); return 0; }},
        {"gicdf", 0, [&] { sink = gicdf(0.2); return 0; }},
        {"errhandler", 0,
         [&] {
             errhandler("(expected line: allocation test)", "tbsm", 1, 0);
             return 0;
         }},
        {"tbsm_eps_star", 0, [&] { sink = tbsm_eps_star(ka, &p); return 0; }},
        {"tbsm_N_star", 0, [&] { sink = tbsm_N_star(ka, &p); return 0; }},
        {"tbsm_N_star_inv", 0, [&] { sink = tbsm_N_star_inv(0.3, &p); return 0; }},
        {"tbsm_k_dags_impacted", 0, [&] { return tbsm_k_dags_impacted(ka, kb, &r1, &r2, &p); }},
        {"tbsm_work_stdinteg range 0", 0,
         [&] { return tbsm_work_stdinteg(0, -1.0, 2.0, 0.3, -0.8, 0.2, &r1, work); }},
        {"tbsm_work_stdinteg range 1", 0,
         [&] { return tbsm_work_stdinteg(1, -1.0, 0.0, 0.3, -0.8, 0.2, &r1, work); }},
        {"tbsm_work_stdinteg range 2", 0,
         [&] { return tbsm_work_stdinteg(2, 0.0, 2.0, 0.3, -0.8, 0.2, &r1, work); }},
        {"tbsm_work_stdinteg range 3", 0,
         [&] { return tbsm_work_stdinteg(3, 0.0, 0.0, 0.3, -0.8, 0.2, &r1, work); }},
        {"tbsm_work_stdinteg invalid range", GSL_EINVAL,
         [&] { return tbsm_work_stdinteg(7, 0.0, 0.0, 0.3, -0.8, 0.2, &r1, work); }},
        {"tbsm_map_coefs_period_1", 0,
         [&] { return tbsm_map_coefs_period_1(a, b, 0.1, &r1, &r2, &r3, &p, work); }},
        {"tbsm_map_coefs_period_2", 0,
         [&] { return tbsm_map_coefs_period_2(a, b, 0.1, &r1, &r2, &p, work); }},
        {"tbsm_map_coefs_period_2 without dLambda2", 0,
         [&] { return tbsm_map_coefs_period_2(a, b, 0.1, &r1, nullptr, &p, work); }},
        {"tbsm_map_coefs", 0,
         [&] { return tbsm_map_coefs(a, b, 0.1, &r1, &r2, &r3, &r4, &r5, &p, work); }},
        {"tbsm_find_eps_dag_2_given_c search", 0,
         [&] { return tbsm_find_eps_dag_2_given_c(a, b, 1, 0.1, 1.0, 0.08, &r1, &p, work); }},
        {"tbsm_find_eps_dag_2_given_c clamped", 0,
         [&] { return tbsm_find_eps_dag_2_given_c(a, b, 1, 0.1, 1.0, 1e6, &r1, &p, work); }},
        {"tbsm_raw_cap2_pdf_cdf", 0,
         [&] {
             return tbsm_raw_cap2_pdf_cdf(a, b, kdag, 1, 0.1, 1.0, 0.08, &r1, &r2, &p, work);
         }},
        {"tbsm_cap2_pdf_cdf bank A ratio", 0,
         [&] { return tbsm_cap2_pdf_cdf(ka, kb, 0, 1, 0.08, &r1, &r2, &p, work); }},
        {"tbsm_cap2_pdf_cdf bank B level", 0,
         [&] { return tbsm_cap2_pdf_cdf(ka, kb, 1, 0, 0.2, &r1, &r2, &p, work); }},
        {"tbsm_single_objective", 0,
         [&] { return tbsm_single_objective(-0.55, ka, kdag, 0.1, 1.0, &r1, &p, work); }},
        {"tbsm_two_objectives", 0,
         [&] { return tbsm_two_objectives(ka, kb, &r1, &r2, &r3, &r4, &p, work); }},
        {"tbsm_find_k_fcl_global_ubound", 0,
         [&] { return tbsm_find_k_fcl_global_ubound(&r1, &p, work); }},
        {"tbsm_find_k_fcl_bank_ubound", 0,
         [&] { return tbsm_find_k_fcl_bank_ubound(1, 0.5, &r2, r1, &p, work); }},
        {"tbsm_k_fcls_from_ps_given_bounds", 0,
         [&] { return tbsm_k_fcls_from_ps_given_bounds(0.3, 0.6, -0.8, -0.75, &r1, &r2, &p, work); }},
        {"tbsm_k_fcls_from_ps", 0, [&] { return tbsm_k_fcls_from_ps(0.3, 0.6, &r1, &r2, &p, work); }},
        {"tbsm_compute_Omega_data n = 0", 0, [&] { return omega(0, &p); }},
        {"tbsm_compute_Omega_data n = 1", 0, [&] { return omega(1, &p); }},
        {"tbsm_compute_Omega_data n = 3", 0, [&] { return omega(n, &p); }},
        {"tbsm_compute_Omega_data failing", GSL_EFAILED, [&] { return omega(n, &broken); }},
        {"tbsm_compute_Omega_data_parallel 1 work area", 0, [&] { return parallel(1, nullptr); }},
        {"tbsm_compute_Omega_data_parallel 2 work areas", 0, [&] { return parallel(2, nullptr); }},
        {"tbsm_compute_Omega_data_parallel 3 work areas", 0, [&] { return parallel(3, nullptr); }},
        {"tbsm_compute_Omega_data_parallel no work area", GSL_EFAILED,
         [&] { return parallel(0, nullptr); }},
        {"tbsm_compute_Omega_data_parallel cancelled", TBSM_ECANCELLED,
         [&] { return parallel(3, stop_at_once); }},
        {"tbsm_k_fcls_from_ps failing", GSL_EFAILED,
         [&] { return tbsm_k_fcls_from_ps(0.3, 0.6, &r1, &r2, &broken, work); }},
        {"tbsm_two_objectives failing", GSL_EFAILED,
         [&] { return tbsm_two_objectives(ka, kb, &r1, &r2, &r3, &r4, &p, refusing); }},
        {"tbsm_grid_threads", 0,
         [&] { sink = tbsm_grid_threads(441, work, 3); return 0; }},
        {"tbsm_equilibrium_tolerance", 0,
         [&] { sink = tbsm_equilibrium_tolerance(work); return 0; }},
    };
    // The searches evaluate objectives through the same calls as the grid
    // under every setting; they run once, at the research setting, where a
    // search costs milliseconds (with the quadrature, seconds under the
    // 32-bit suite's emulator).
    const std::vector<ModelCall> searches = {
        {"tbsm_best_response", 0,
         [&] { return tbsm_best_response(0, 0.5, best, 4, &count, &p, research); }},
        {"tbsm_best_response small buffer", GSL_EBADLEN,
         [&] { return tbsm_best_response(1, 0.5, best, 0, &count, &p, research); }},
        {"tbsm_equilibria", 0,
         [&] { return tbsm_equilibria(equilibria, 4, &count, &p, research); }},
        {"tbsm_equilibria failing", GSL_EFAILED,
         [&] { return tbsm_equilibria(equilibria, 4, &count, &broken, research); }},
        // Its scan on three threads at most, as many as the warm-up started.
        {"tbsm_equilibria_parallel 3 work areas", 0,
         [&] { return tbsm_equilibria_parallel(equilibria, 4, &count, &p, researching, 3); }},
        {"tbsm_equilibria_parallel failing", GSL_EFAILED,
         [&] { return tbsm_equilibria_parallel(equilibria, 4, &count, &broken, researching, 3); }},
        {"tbsm_equilibria_parallel no work area", GSL_EFAILED,
         [&] { return tbsm_equilibria_parallel(equilibria, 4, &count, &p, researching, 0); }},
        {"tbsm_equilibrium_statics at a corner", 0,
         [&] { return tbsm_equilibrium_statics(&at_corner, statics, 22, &p, research); }},
        {"tbsm_equilibrium_statics inside", 0,
         [&] { return tbsm_equilibrium_statics(&inside, statics, 22, &p, research); }},
        {"tbsm_planner_optimum", 0,
         [&] { return tbsm_planner_optimum(1.0, 1.0, &planner, &p, research); }},
        {"tbsm_planner_optimum failing", GSL_EFAILED,
         [&] { return tbsm_planner_optimum(1.0, 1.0, &planner, &broken, research); }},
        {"tbsm_equilibrium_branches", 0,
         [&] {
             // The capacities 64 and 8 are the lengths of branch_points and branch_events; change
             // them together.
             return tbsm_equilibrium_branches(13, 1.9, 2.0, 2, &p, research, branch_points, 64,
                                              &count, branch_events, 8, &event_count, nullptr,
                                              nullptr);
         }},
    };

    // Every call under each integration engine and each threshold search.
    for (int engine : {TBSM_ENGINE_QUADRATURE, TBSM_ENGINE_CLOSED_FORM})
        for (int search : {TBSM_SEARCH_BRENT, TBSM_SEARCH_FAST}) {
            // Covers every work area the first table uses, so a parallel grid never mixes
            // settings. The expected statuses do not depend on the setting: each row must return
            // the same code in all four passes. The tolerances of refusing stay at zero
            // throughout.
            for (tbsm_work *w : {work, more[0], more[1], refusing}) {
                ASSERT_EQ(tbsm_work_set_engine(w, engine), GSL_SUCCESS);
                ASSERT_EQ(tbsm_work_set_search(w, search), GSL_SUCCESS);
            }
            // The message is built as an argument, before the function opens its window, and
            // destroyed after it returns, so its heap use is not counted.
            for (const ModelCall &c : calls)
                expect_no_allocation(c, testing::Message()
                                            << c.name << ", engine " << engine << ", search "
                                            << search);
        }
    for (const ModelCall &c : searches)
        expect_no_allocation(c, testing::Message() << c.name << ", research setting");
    (void)sink;
    // All releases happen after the last window. works and researching only borrow these pointers,
    // so each area is freed through one name.
    tbsm_work_free(more[0]);
    tbsm_work_free(more[1]);
    tbsm_work_free(refusing);
    tbsm_work_free(researching[1]);
    tbsm_work_free(researching[2]);
    tbsm_work_free(research);
    tbsm_work_free(work);
}

} // namespace
} // namespace tbsm_test
