// Concurrent call chains.  Each thread owns its work areas; all of them read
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
// One round each where the 32-bit x87 code runs under qemu's emulation.
constexpr int rounds = sizeof(void *) == 8 ? 2 : 1;

// Everything one chain computes, statuses included.
struct ChainResult {
    std::vector<double> values;
    std::vector<int> statuses;
};

// A grid serial and parallel, the objectives and capitalisation of a few
// threshold pairs, and a quadrature that fails (its report travels through
// gsl_error while the other threads compute).
ChainResult run_chain(const tbsm_params *params, tbsm_work *work, tbsm_work *refusing,
                      tbsm_work *second)
{
    ChainResult r;
    std::vector<double> grid(8 * grid_n * grid_n, sentinel);
    double *g[8];
    for (int k = 0; k < 8; ++k)
        g[k] = grid.data() + k * grid_n * grid_n;
    r.statuses.push_back(tbsm_compute_Omega_data(grid_n, g[0], g[1], g[2], g[3], g[4], g[5],
                                                 g[6], g[7], params, work));
    r.values.insert(r.values.end(), grid.begin(), grid.end());

    // The parallel grid on two work areas of this chain: its threads run
    // beside the other chains' and must give the serial grid's arrays.
    std::vector<double> pgrid(8 * grid_n * grid_n, sentinel);
    for (int k = 0; k < 8; ++k)
        g[k] = pgrid.data() + k * grid_n * grid_n;
    tbsm_work *const works[2] = {work, second};
    r.statuses.push_back(tbsm_compute_Omega_data_parallel(grid_n, g[0], g[1], g[2], g[3], g[4],
                                                          g[5], g[6], g[7], params, works, 2,
                                                          nullptr, nullptr));
    r.values.insert(r.values.end(), pgrid.begin(), pgrid.end());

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
    tbsm_work *second = tbsm_work_alloc();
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
        tbsm_work_free(second);
    }
};

TEST(Concurrency, ChainsOnTheirOwnWorkAreasMatchASingleThreadedRun)
{
    const tbsm_params shared = baseline();

    ChainResult reference;
    {
        WorkPair w;
        reference = run_chain(&shared, w.work, w.refusing, w.second);
    }
    ASSERT_EQ(reference.statuses[0], GSL_SUCCESS) << "the grid";
    ASSERT_EQ(reference.statuses[1], GSL_SUCCESS) << "the parallel grid";
    const std::size_t cells = 8 * grid_n * grid_n;
    ASSERT_EQ(std::memcmp(reference.values.data(), reference.values.data() + cells,
                          cells * sizeof(double)),
              0)
        << "the parallel grid gives the serial grid's arrays";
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
                results[t].push_back(run_chain(&shared, works[t].work, works[t].refusing, works[t].second));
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

namespace tbsm_test {
namespace {

// A stop asked for when every remaining cell is already taken comes too
// late: the grid completes with status 0, and the callback must still be
// called with the total at the end.  Found by the fuzz harness (n 3, three
// work areas, stop at done >= 3: status 0 with the last call at 7 or 8 of
// 9).  Timing decides whether a stop is too late, so the test tries until
// it sees one, and makes one likely: the calling thread's work area
// computes its cells by quadrature at a tight tolerance, the started
// threads' by the closed form, some hundred times faster, so that by the
// time the calling thread has finished its first cell and asks to stop,
// the started threads have taken every other cell (on a loaded machine or
// under an emulator, which slow all threads alike, as well).
TEST(Concurrency, TooLateStopStillEndsWithTheTotal)
{
    const tbsm_params p = baseline();
    constexpr int n = 3;
    std::vector<double> grid(8 * n * n);
    double *g[8];
    for (int k = 0; k < 8; ++k)
        g[k] = grid.data() + k * n * n;
    tbsm_work *works[3] = {tbsm_work_alloc(), tbsm_work_alloc(), tbsm_work_alloc()};
    works[0]->epsabs = works[0]->epsrel = 1e-10;
    for (tbsm_work *w : {works[1], works[2]}) {
        ASSERT_EQ(tbsm_work_set_engine(w, TBSM_ENGINE_CLOSED_FORM), GSL_SUCCESS);
        ASSERT_EQ(tbsm_work_set_search(w, TBSM_SEARCH_FAST), GSL_SUCCESS);
    }
    struct Seen {
        long last = -1;
        bool asked = false;
    };
    const tbsm_progress_fn stop_at_3 = [](long done, long, void *ctx) {
        auto *seen = static_cast<Seen *>(ctx);
        seen->last = done;
        seen->asked = seen->asked || done >= 3;
        return done >= 3 ? 1 : 0;
    };
    int too_late = 0;
    for (int attempt = 0; attempt < 200 && too_late == 0; ++attempt) {
        Seen seen;
        const int status = tbsm_compute_Omega_data_parallel(
            n, g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], &p, works, 3, stop_at_3, &seen);
        if (status == GSL_SUCCESS && seen.asked) {
            ++too_late;
            EXPECT_EQ(seen.last, n * n) << "the last progress call of a complete grid";
        }
    }
    EXPECT_GT(too_late, 0) << "no stop came too late in 200 attempts";
    for (tbsm_work *w : works)
        tbsm_work_free(w);
}

} // namespace
} // namespace tbsm_test

namespace tbsm_test {
namespace {

// The closed form with the fast search hands out blocks of many cells on
// every thread the grid is large enough for (n = 24, 16 on the 32-bit
// build: all four work areas): the blocks, the completed-cell
// count and the calling thread's wait for the last block race here, run
// to the end and stopped half way.  The arrays are the serial grid's, or,
// stopped, each cell is the serial grid's or untouched.
TEST(Concurrency, BlocksOfFastCellsOnEveryThread)
{
    const tbsm_params p = baseline();
    constexpr int n = sizeof(void *) == 8 ? 24 : 16;
    constexpr long total = static_cast<long>(n) * n;
    std::vector<tbsm_work *> works;
    for (int t = 0; t < 4; ++t) {
        works.push_back(tbsm_work_alloc());
        ASSERT_EQ(tbsm_work_set_engine(works.back(), TBSM_ENGINE_CLOSED_FORM), GSL_SUCCESS);
        ASSERT_EQ(tbsm_work_set_search(works.back(), TBSM_SEARCH_FAST), GSL_SUCCESS);
        works.back()->epsabs = works.back()->epsrel = 1e-12;
    }
    std::vector<double> want(8 * total, sentinel);
    double *w[8];
    for (int k = 0; k < 8; ++k)
        w[k] = want.data() + k * total;
    ASSERT_EQ(tbsm_compute_Omega_data(n, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], &p,
                                      works[0]),
              GSL_SUCCESS);

    struct Seen {
        long stop_at;
        long last = -1;
        bool rising = true;
    };
    const tbsm_progress_fn call = [](long done, long, void *ctx) {
        auto *seen = static_cast<Seen *>(ctx);
        seen->rising = seen->rising && done > seen->last;
        seen->last = done;
        return seen->stop_at >= 0 && done >= seen->stop_at ? 1 : 0;
    };
    for (const long stop_at : {-1L, total / 2}) {
        for (int round = 0; round < rounds; ++round) {
            std::vector<double> got(8 * total, sentinel);
            double *g[8];
            for (int k = 0; k < 8; ++k)
                g[k] = got.data() + k * total;
            Seen seen{stop_at};
            const int status = tbsm_compute_Omega_data_parallel(
                n, g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], &p, works.data(), 4, call,
                &seen);
            EXPECT_TRUE(seen.rising);
            if (stop_at < 0 || status == GSL_SUCCESS) { // a stop may come too late
                EXPECT_EQ(status, GSL_SUCCESS);
                EXPECT_EQ(seen.last, total);
                EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0);
                continue;
            }
            EXPECT_EQ(status, TBSM_ECANCELLED);
            long untouched = 0;
            for (long c = 0; c < total; ++c) {
                bool all_want = true, all_sentinel = true;
                for (int k : {0, 1, 4, 5, 6, 7}) {
                    all_want = all_want && same_bits(g[k][c], w[k][c]);
                    all_sentinel = all_sentinel && same_bits(g[k][c], sentinel);
                }
                EXPECT_TRUE(all_want || all_sentinel) << "cell " << c;
                untouched += all_sentinel;
            }
            EXPECT_GT(untouched, 0);
        }
    }
    for (tbsm_work *x : works)
        tbsm_work_free(x);
}

} // namespace
} // namespace tbsm_test

namespace tbsm_test {
namespace {

// Two certified sets at once, each with its scan on three work areas of
// its own (at the research setting the scan's 225 cells go to three
// threads): the scan's blocks race within each call and the calls beside
// each other, and every call must give the serial search's equilibria bit
// for bit.
TEST(Concurrency, EquilibriaWithTheirScanOnThreads)
{
    const tbsm_params p = baseline();
    std::vector<tbsm_work *> works;
    for (int t = 0; t < 6; ++t) {
        works.push_back(tbsm_work_alloc());
        ASSERT_EQ(tbsm_work_set_engine(works.back(), TBSM_ENGINE_CLOSED_FORM), GSL_SUCCESS);
        ASSERT_EQ(tbsm_work_set_search(works.back(), TBSM_SEARCH_FAST), GSL_SUCCESS);
        works.back()->epsabs = works.back()->epsrel = 1e-12;
    }
    tbsm_equilibrium want[8];
    int want_count = -1;
    ASSERT_EQ(tbsm_equilibria(want, 8, &want_count, &p, works[0]), GSL_SUCCESS);
    ASSERT_GT(want_count, 0);

    std::atomic<int> mismatches{0};
    auto chain = [&](int first) {
        for (int round = 0; round < rounds; ++round) {
            tbsm_equilibrium got[8];
            std::memset(got, 0, sizeof got);
            int count = -1;
            const int status = tbsm_equilibria_parallel(got, 8, &count, &p, &works[first], 3);
            if (status != GSL_SUCCESS || count != want_count ||
                std::memcmp(got, want, sizeof got[0] * static_cast<std::size_t>(count)) != 0)
                ++mismatches;
        }
    };
    std::thread other(chain, 3);
    chain(0);
    other.join();
    EXPECT_EQ(mismatches.load(), 0);
    for (tbsm_work *w : works)
        tbsm_work_free(w);
}

// Work areas allocated, set, read and freed on several threads while
// others play the game on a range of their own: the list the library
// keeps of its work areas is shared, and each search must still read its
// own work area's p_min and no other's.
TEST(Concurrency, RangesOfWorkAreasComingAndGoing)
{
    tbsm_params p = baseline();
    p.price_slope = 2.2;
    std::atomic<int> wrong{0};
    auto churn = [&](double p_min) {
        for (int k = 0; k < 200; ++k) {
            tbsm_work *w = tbsm_work_alloc();
            if (w == nullptr || tbsm_work_p_min(w) != 0.01 ||
                tbsm_work_set_p_min(w, p_min) != GSL_SUCCESS || tbsm_work_p_min(w) != p_min)
                ++wrong;
            tbsm_work_free(w);
        }
    };
    auto play = [&](double p_min) {
        tbsm_work *w = tbsm_work_alloc();
        tbsm_work_set_engine(w, TBSM_ENGINE_CLOSED_FORM);
        tbsm_work_set_search(w, TBSM_SEARCH_FAST);
        w->epsabs = w->epsrel = 1e-12;
        tbsm_work_set_p_min(w, p_min);
        for (int round = 0; round < rounds; ++round) {
            tbsm_maximiser m[4];
            int count = 0;
            if (tbsm_best_response(1, 1.0, m, 4, &count, &p, w) != GSL_SUCCESS || count != 1 ||
                m[0].p != p_min)
                ++wrong;
        }
        tbsm_work_free(w);
    };
    std::vector<std::thread> all;
    all.emplace_back(churn, 1e-5);
    all.emplace_back(churn, 2e-3);
    all.emplace_back(play, 1e-4);
    play(1e-3);
    for (std::thread &t : all)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
} // namespace tbsm_test
