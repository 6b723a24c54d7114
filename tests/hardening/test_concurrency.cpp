// Concurrent call chains.  Each thread owns a work area; all of them read
// one parameter record, which the library never writes, and GSL's handler
// setting, which the test sets once before the threads start (reports are
// switched off by the test main).  Every thread must get exactly the
// results of a single-threaded run: the chains share no scratch, so
// nothing can leak from one into another.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/reports.h"

namespace tbsm_test {
namespace {

constexpr int grid_n = 3;
constexpr int threads = 4;
constexpr int rounds = 2;

// Everything one chain computes, statuses included.
struct ChainResult {
    std::vector<double> values;
    std::vector<int> statuses;
};

// A grid, the objectives and capitalisation of a few threshold pairs, and a
// quadrature that fails (its report travels through gsl_error while the
// other threads compute).
ChainResult run_chain(const tbsm_params *params, tbsm_work *work, tbsm_work *refusing)
{
    ChainResult r;
    std::vector<double> grid(8 * grid_n * grid_n, sentinel);
    double *g[8];
    for (int k = 0; k < 8; ++k)
        g[k] = grid.data() + k * grid_n * grid_n;
    r.statuses.push_back(tbsm_compute_Omega_data(grid_n, g[0], g[1], g[2], g[3], g[4], g[5],
                                                 g[6], g[7], params, work));
    r.values.insert(r.values.end(), grid.begin(), grid.end());

    const double pairs[][2] = {{-0.95, -0.85}, {-1.3, -0.8}, {-0.75, -1.1}};
    for (const auto &k : pairs) {
        double out[6] = {sentinel, sentinel, sentinel, sentinel, sentinel, sentinel};
        r.statuses.push_back(
            tbsm_two_objectives(k[0], k[1], &out[0], &out[1], &out[2], &out[3], params, work));
        r.statuses.push_back(tbsm_cap2_pdf_cdf(k[0], k[1], 0, 1, 0.08, &out[4], &out[5], params,
                                               work));
        r.values.insert(r.values.end(), out, out + 6);
    }

    double failed = sentinel;
    r.statuses.push_back(tbsm_work_stdinteg(1, -1.0, 0.0, 0.3, -0.8, 0.2, &failed, refusing));
    r.values.push_back(failed);
    return r;
}

bool same(const ChainResult &x, const ChainResult &y)
{
    return x.statuses == y.statuses && x.values.size() == y.values.size() &&
           std::memcmp(x.values.data(), y.values.data(), x.values.size() * sizeof(double)) == 0;
}

struct WorkPair {
    tbsm_work *work = tbsm_work_alloc();
    tbsm_work *refusing = tbsm_work_alloc();
    WorkPair()
    {
        // Tolerances GSL's quadrature rejects: every integral fails.
        refusing->epsabs = 0.0;
        refusing->epsrel = 0.0;
    }
    WorkPair(const WorkPair &) = delete;
    WorkPair &operator=(const WorkPair &) = delete;
    ~WorkPair()
    {
        tbsm_work_free(work);
        tbsm_work_free(refusing);
    }
};

TEST(Concurrency, ChainsOnTheirOwnWorkAreasMatchASingleThreadedRun)
{
    const tbsm_params shared = baseline();

    ChainResult reference;
    {
        WorkPair w;
        reference = run_chain(&shared, w.work, w.refusing);
    }
    ASSERT_EQ(reference.statuses.front(), GSL_SUCCESS) << "the grid";
    ASSERT_EQ(reference.statuses.back(), GSL_EFAILED) << "the refused quadrature";
    ASSERT_TRUE(same_bits(reference.values.back(), sentinel));

    std::vector<WorkPair> works(threads); // allocated before the threads start
    std::vector<std::vector<ChainResult>> results(threads);
    std::atomic<int> ready{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            // Start together so the chains overlap.
            ready.fetch_add(1);
            while (ready.load() < threads)
                std::this_thread::yield();
            for (int round = 0; round < rounds; ++round)
                results[t].push_back(run_chain(&shared, works[t].work, works[t].refusing));
        });
    for (std::thread &th : pool)
        th.join();

    for (int t = 0; t < threads; ++t)
        for (int round = 0; round < rounds; ++round)
            EXPECT_TRUE(same(results[t][round], reference))
                << "thread " << t << ", round " << round;
}

} // namespace
} // namespace tbsm_test
