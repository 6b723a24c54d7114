// The objective grid on several threads against the serial grid: the same
// bits on success, the same report chains on failure, progress reported on
// the calling thread, and a stop on request.
#include <pthread.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "support/reports.h"

using tbsm_test::ChainIs;
using tbsm_test::Report;
using tbsm_test::ReportCapture;
using tbsm_test::same_bits;
using tbsm_test::sentinel;

namespace {

// Under qemu-i386 a cell costs ~100 ms: keep the 32-bit grid tiny.
constexpr int grid_n = sizeof(void *) == 8 ? 4 : 3;

// A grid for races the scheduler could decide: the other threads must not
// finish every cell while the calling thread is still on its first.
constexpr int wide_n = sizeof(void *) == 8 ? 10 : 4;

// A grid of the closed form and the fast search large enough that the
// grid runs three threads: a smaller one is left to fewer threads, its
// cells too cheap to repay starting them.
constexpr int fast_n = sizeof(void *) == 8 ? 24 : 16;

// The eight arrays, pre-filled with the sentinel.
struct Arrays {
    explicit Arrays(int n)
        : pa(n * n, sentinel), pb(pa), ka(pa), kb(pa), oa(pa), ob(pa), bound_a(n, sentinel),
          bound_b(bound_a)
    {
    }
    std::vector<double> pa, pb, ka, kb, oa, ob, bound_a, bound_b;
};

int serial(int n, Arrays &g, const tbsm_params &params, tbsm_work *work)
{
    return tbsm_compute_Omega_data(n, g.pa.data(), g.pb.data(), g.bound_a.data(),
                                   g.bound_b.data(), g.ka.data(), g.kb.data(), g.oa.data(),
                                   g.ob.data(), &params, work);
}

int parallel(int n, Arrays &g, const tbsm_params &params, const std::vector<tbsm_work *> &works,
             int n_works, tbsm_progress_fn progress = nullptr, void *ctx = nullptr)
{
    return tbsm_compute_Omega_data_parallel(n, g.pa.data(), g.pb.data(), g.bound_a.data(),
                                            g.bound_b.data(), g.ka.data(), g.kb.data(),
                                            g.oa.data(), g.ob.data(), &params, works.data(),
                                            n_works, progress, ctx);
}

bool same_array(const std::vector<double> &x, const std::vector<double> &y)
{
    for (std::size_t i = 0; i < x.size(); ++i)
        if (!same_bits(x[i], y[i]))
            return false;
    return x.size() == y.size();
}

// The state of every cell against a complete reference grid.
struct CellCount {
    int complete = 0;  // all six values as the reference
    int untouched = 0; // all six still the sentinel
    int failed = 0;    // ps and ks as the reference, objectives the sentinel
    int other = 0;     // anything else: a fault
};

CellCount count_cells(const Arrays &got, const Arrays &ref)
{
    CellCount count;
    for (std::size_t c = 0; c < ref.pa.size(); ++c) {
        const bool inputs = same_bits(got.pa[c], ref.pa[c]) && same_bits(got.pb[c], ref.pb[c]) &&
                            same_bits(got.ka[c], ref.ka[c]) && same_bits(got.kb[c], ref.kb[c]);
        const bool objectives = same_bits(got.oa[c], ref.oa[c]) && same_bits(got.ob[c], ref.ob[c]);
        const bool no_inputs = got.pa[c] == sentinel && got.pb[c] == sentinel &&
                               got.ka[c] == sentinel && got.kb[c] == sentinel;
        const bool no_objectives = got.oa[c] == sentinel && got.ob[c] == sentinel;
        if (inputs && objectives)
            ++count.complete;
        else if (no_inputs && no_objectives)
            ++count.untouched;
        else if (inputs && no_objectives)
            ++count.failed;
        else
            ++count.other;
    }
    return count;
}

// The same reports in the same order; the last one's line is compared only
// when own_last_line is false (a grid function's own report is made from
// its own source line).
bool same_chain(const std::vector<Report> &x, const std::vector<Report> &y,
                bool own_last_line = false)
{
    if (x.size() != y.size())
        return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const bool line = own_last_line && i + 1 == x.size() ? true : x[i].line == y[i].line;
        if (x[i].reason != y[i].reason || x[i].file != y[i].file || !line ||
            x[i].status != y[i].status)
            return false;
    }
    return true;
}

// Reports grouped by the thread that made them, for grids whose cells may
// fail on several threads at once.
class ThreadReports {
public:
    ThreadReports() : previous_(gsl_set_error_handler(&record)) { chains().clear(); }
    ~ThreadReports() { gsl_set_error_handler(previous_); }
    ThreadReports(const ThreadReports &) = delete;
    ThreadReports &operator=(const ThreadReports &) = delete;

    struct Chain {
        pthread_t thread;
        std::vector<Report> reports;
    };
    static std::vector<Chain> &chains()
    {
        static std::vector<Chain> all;
        return all;
    }

    // Whether a thread other than `self` has reported, while reports may
    // still arrive.
    static bool reported_besides(pthread_t self)
    {
        const std::lock_guard<std::mutex> hold(lock());
        for (const Chain &c : chains())
            if (!pthread_equal(c.thread, self))
                return true;
        return false;
    }

private:
    static std::mutex &lock()
    {
        static std::mutex m;
        return m;
    }

    static void record(const char *reason, const char *file, int line, int status)
    {
        const std::lock_guard<std::mutex> hold(lock());
        const pthread_t self = pthread_self();
        std::vector<Chain> &all = chains();
        std::size_t k = 0;
        while (k < all.size() && !pthread_equal(all[k].thread, self))
            ++k;
        if (k == all.size())
            all.push_back({self, {}});
        all[k].reports.push_back({reason, file, line, status});
    }
    gsl_error_handler_t *previous_;
};

class GridParallel : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int t = 0; t < 3; ++t)
            works.push_back(tbsm_work_alloc());
        ASSERT_EQ(serial(grid_n, ref, params, works[0]), GSL_SUCCESS);
    }
    void TearDown() override
    {
        for (tbsm_work *w : works)
            tbsm_work_free(w);
    }

    tbsm_params params = tbsm_test::baseline();
    std::vector<tbsm_work *> works;
    Arrays ref{grid_n};
};

// Progress as the callback saw it.
struct Progress {
    pthread_t caller = pthread_self();
    std::vector<long> done;
    long total = -1;
    bool on_caller = true;
    long stop_at = -1; // non-zero return once done reaches it (-1: never)

    static int call(long done, long total, void *ctx)
    {
        auto &self = *static_cast<Progress *>(ctx);
        self.on_caller = self.on_caller && pthread_equal(self.caller, pthread_self());
        self.done.push_back(done);
        self.total = total;
        return self.stop_at >= 0 && done >= self.stop_at;
    }
};

} // namespace

// The fast threshold search keeps the grid's cells independent of one
// another: the same arrays, bit for bit, for any thread count, with either
// engine (the cells are shared out in an order that depends on timing).
TEST_F(GridParallel, FastSearchBitIdenticalForAnyThreadCount)
{
    for (const int engine : {TBSM_ENGINE_CLOSED_FORM, TBSM_ENGINE_QUADRATURE}) {
        for (tbsm_work *w : works) {
            ASSERT_EQ(tbsm_work_set_engine(w, engine), GSL_SUCCESS);
            ASSERT_EQ(tbsm_work_set_search(w, TBSM_SEARCH_FAST), GSL_SUCCESS);
        }
        const int n = engine == TBSM_ENGINE_CLOSED_FORM ? fast_n : wide_n;
        Arrays fast_ref(n);
        ASSERT_EQ(serial(n, fast_ref, params, works[0]), GSL_SUCCESS);
        for (int threads = 1; threads <= 3; ++threads) {
            Arrays got(n);
            ASSERT_EQ(parallel(n, got, params, works, threads), GSL_SUCCESS);
            EXPECT_TRUE(same_array(got.ka, fast_ref.ka) && same_array(got.kb, fast_ref.kb) &&
                        same_array(got.oa, fast_ref.oa) && same_array(got.ob, fast_ref.ob))
                << threads << " threads, engine " << engine;
        }
    }
}

TEST_F(GridParallel, BitIdenticalToTheSerialGridForAnyThreadCount)
{
    for (int threads = 1; threads <= 3; ++threads) {
        Arrays got(grid_n);
        Progress progress;
        ASSERT_EQ(parallel(grid_n, got, params, works, threads, &Progress::call, &progress),
                  GSL_SUCCESS);
        EXPECT_TRUE(same_array(got.pa, ref.pa) && same_array(got.pb, ref.pb) &&
                    same_array(got.bound_a, ref.bound_a) && same_array(got.bound_b, ref.bound_b) &&
                    same_array(got.ka, ref.ka) && same_array(got.kb, ref.kb) &&
                    same_array(got.oa, ref.oa) && same_array(got.ob, ref.ob))
            << threads << " threads";

        // From 0 to the total, rising, on the calling thread only; one
        // thread reports every cell.
        const long total = static_cast<long>(grid_n) * grid_n;
        EXPECT_TRUE(progress.on_caller) << threads << " threads";
        EXPECT_EQ(progress.total, total);
        ASSERT_GE(progress.done.size(), 2u);
        EXPECT_EQ(progress.done.front(), 0);
        EXPECT_EQ(progress.done.back(), total);
        for (std::size_t k = 1; k < progress.done.size(); ++k)
            EXPECT_GT(progress.done[k], progress.done[k - 1]) << threads << " threads";
        if (threads == 1)
            EXPECT_EQ(progress.done.size(), static_cast<std::size_t>(total + 1));
    }
}

TEST_F(GridParallel, ProgressCallbackStopsTheGrid)
{
    Arrays wide_ref(wide_n);
    ASSERT_EQ(serial(wide_n, wide_ref, params, works[0]), GSL_SUCCESS);

    struct Case {
        int threads;
        long stop_at;
        int n;
    } cases[] = {{1, 0, grid_n}, {2, 0, grid_n}, {1, 1, grid_n}, {2, 1, wide_n}, {3, 2, wide_n}};
    for (const Case &k : cases) {
        const long total = static_cast<long>(k.n) * k.n;
        const Arrays &want = k.n == grid_n ? ref : wide_ref;
        Arrays got(k.n);
        Progress progress;
        progress.stop_at = k.stop_at;
        ReportCapture capture;
        ASSERT_EQ(parallel(k.n, got, params, works, k.threads, &Progress::call, &progress),
                  TBSM_ECANCELLED)
            << k.threads << " threads, stop at " << k.stop_at;
        EXPECT_TRUE(ChainIs(capture.reports(),
                            {{"Objective grid cancelled by the progress callback", TBSM_ECANCELLED}}));

        // No call after the one that asked to stop; alone, the calling
        // thread asks after each cell.
        for (std::size_t c = 0; c + 1 < progress.done.size(); ++c)
            EXPECT_LT(progress.done[c], k.stop_at);
        EXPECT_GE(progress.done.back(), k.stop_at);
        if (k.threads == 1)
            EXPECT_EQ(progress.done.back(), k.stop_at);
        EXPECT_TRUE(progress.on_caller);

        // Bounds complete; cells complete or untouched, and some untouched.
        EXPECT_TRUE(same_array(got.bound_a, want.bound_a) &&
                    same_array(got.bound_b, want.bound_b));
        const CellCount cells = count_cells(got, want);
        EXPECT_EQ(cells.failed + cells.other, 0);
        EXPECT_GT(cells.untouched, 0);
        EXPECT_GE(cells.complete, progress.done.back());
        if (k.stop_at == 0) // before any thread starts
            EXPECT_EQ(cells.untouched, total);
        if (k.threads == 1)
            EXPECT_EQ(cells.complete, k.stop_at);
    }
}

// One thread fails exactly as the serial grid: the same status, the same
// chain (reasons, lines, statuses) and the same arrays.
TEST_F(GridParallel, OneThreadFailsAsTheSerialGrid)
{
    struct Case {
        const char *what;
        int max_iter, limit;
        bool own_last_line;
    } cases[] = {
        {"global bound: a search of one iteration", 1, 128, true},
        {"first cell: a limit beyond the workspace refuses every integral", 64, 129, false},
    };
    for (const Case &k : cases) {
        works[0]->max_iter = k.max_iter;
        works[0]->limit = k.limit;
        Arrays want(grid_n), got(grid_n);
        ReportCapture capture;
        ASSERT_EQ(serial(grid_n, want, params, works[0]), GSL_EFAILED) << k.what;
        const std::vector<Report> chain = capture.reports();
        capture.clear();
        EXPECT_EQ(parallel(grid_n, got, params, works, 1), GSL_EFAILED) << k.what;
        EXPECT_TRUE(same_chain(capture.reports(), chain, k.own_last_line)) << k.what;
        EXPECT_FALSE(chain.empty());
        EXPECT_TRUE(same_array(got.pa, want.pa) && same_array(got.pb, want.pb) &&
                    same_array(got.bound_a, want.bound_a) &&
                    same_array(got.bound_b, want.bound_b) && same_array(got.ka, want.ka) &&
                    same_array(got.kb, want.kb) && same_array(got.oa, want.oa) &&
                    same_array(got.ob, want.ob))
            << k.what;
    }
}

// Cells failing on several threads: each failing thread makes the serial
// grid's chain for its cell, ending with the grid's own report; every
// other cell is complete or untouched.
// A progress callback that, once the calling thread has done a cell, waits
// (up to a minute) until another thread has reported a failure.
static int wait_for_a_started_thread(long done, long, void *)
{
    for (int ms = 0; done > 0 && ms < 60000 && !ThreadReports::reported_besides(pthread_self());
         ++ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}

TEST_F(GridParallel, FailingCellsOnSeveralThreads)
{
    // A limit beyond the workspace refuses every integral; the bounds need
    // none, so only the cells computed on such a work area fail.
    std::vector<Report> chain;
    {
        Arrays scratch(grid_n);
        ReportCapture capture;
        works[0]->limit = 129;
        ASSERT_EQ(serial(grid_n, scratch, params, works[0]), GSL_EFAILED);
        chain = capture.reports();
    }
    ASSERT_FALSE(chain.empty());
    EXPECT_EQ(chain.back().reason, "Could not evaluate objective funcs");

    Arrays wide_ref(wide_n);
    ASSERT_EQ(serial(wide_n, wide_ref, params, works[1]), GSL_SUCCESS);

    struct Case {
        const char *what;
        std::vector<bool> bad; // per thread, in the order of the work areas
        int n;
    } cases[] = {
        {"the calling thread's work area bad", {true, false}, wide_n},
        {"the started thread's work area bad", {false, true}, wide_n},
        {"every work area bad", {true, true, true}, grid_n},
    };
    for (const Case &k : cases) {
        const Arrays &want = k.n == grid_n ? ref : wide_ref;
        std::vector<tbsm_work *> own;
        for (std::size_t t = 0; t < k.bad.size(); ++t) {
            own.push_back(works[t]);
            own.back()->limit = k.bad[t] ? 129 : 128;
        }
        Arrays got(k.n);
        ThreadReports reports;
        // Where only a started thread's work area is bad, the calling thread
        // waits after its first cell until a started thread has failed:
        // on a loaded machine the started thread might otherwise be given
        // no cell before the calling thread has done them all.
        const bool wait = !k.bad[0];
        EXPECT_EQ(parallel(k.n, got, params, own, static_cast<int>(own.size()),
                           wait ? &wait_for_a_started_thread : nullptr),
                  GSL_EFAILED)
            << k.what;
        const auto chains = ThreadReports::chains();

        const CellCount cells = count_cells(got, want);
        EXPECT_EQ(cells.other, 0) << k.what;
        EXPECT_GE(cells.failed, 1) << k.what;
        EXPECT_EQ(static_cast<std::size_t>(cells.failed), chains.size()) << k.what;
        for (const auto &c : chains)
            EXPECT_TRUE(same_chain(c.reports, chain)) << k.what;
        EXPECT_TRUE(same_array(got.bound_a, want.bound_a) &&
                    same_array(got.bound_b, want.bound_b));
    }
}

TEST_F(GridParallel, EmptyGridAndNoWorkArea)
{
    Arrays got(1);
    Progress progress;
    ReportCapture capture;
    EXPECT_EQ(parallel(0, got, params, works, 2, &Progress::call, &progress), GSL_SUCCESS);
    EXPECT_EQ(parallel(-3, got, params, works, 2, &Progress::call, &progress), GSL_SUCCESS);
    EXPECT_TRUE(progress.done.empty());
    EXPECT_TRUE(capture.reports().empty());

    EXPECT_EQ(parallel(1, got, params, works, 0), GSL_EFAILED);
    EXPECT_TRUE(ChainIs(capture.reports(), {{"No work area for the objective grid", GSL_EFAILED}}));
    EXPECT_TRUE(got.pa[0] == sentinel && got.bound_a[0] == sentinel && got.oa[0] == sentinel);
}
