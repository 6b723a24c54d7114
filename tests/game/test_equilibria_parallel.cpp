// The certified equilibria with their scan on several threads against the
// serial search: the same status, count and equilibria bit for bit,
// whatever the number of work areas, and the same report chains (a
// failing scan cell's chain made on the thread that computed it).
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <pthread.h>

#include "support/reports.h"

using tbsm_test::ChainIs;
using tbsm_test::Report;
using tbsm_test::sentinel;

namespace {

const double not_a_number = std::numeric_limits<double>::quiet_NaN();

// Work areas of one setting.
class Works {
public:
    Works(int count, int engine, int search, double tol)
    {
        for (int k = 0; k < count; ++k) {
            all_.push_back(tbsm_work_alloc());
            tbsm_work_set_engine(all_.back(), engine);
            tbsm_work_set_search(all_.back(), search);
            all_.back()->epsabs = all_.back()->epsrel = tol;
        }
    }
    ~Works()
    {
        for (tbsm_work *w : all_)
            tbsm_work_free(w);
    }
    Works(const Works &) = delete;
    Works &operator=(const Works &) = delete;
    tbsm_work *const *data() const { return all_.data(); }
    std::vector<tbsm_work *> &all() { return all_; }

private:
    std::vector<tbsm_work *> all_;
};

// What a search gave: status, count, the buffer (sentinels past the count).
struct Outcome {
    int status = -1;
    int count = -7;
    std::vector<tbsm_equilibrium> e;
};

Outcome search(const tbsm_params &p, tbsm_work *const *works, int n_works, int capacity,
               bool parallel)
{
    Outcome o;
    o.e.resize(static_cast<std::size_t>(capacity > 0 ? capacity : 1));
    for (tbsm_equilibrium &e : o.e) {
        e.pa = e.pb = e.omega_a = e.omega_b = sentinel;
        e.regret_a = e.regret_b = e.slope_a = e.slope_b = sentinel;
        e.stable = e.flags = -9;
    }
    o.status = parallel ? tbsm_equilibria_parallel(o.e.data(), capacity, &o.count, &p, works,
                                                   n_works)
                        : tbsm_equilibria(o.e.data(), capacity, &o.count, &p, works[0]);
    return o;
}

bool same(const Outcome &x, const Outcome &y)
{
    return x.status == y.status && x.count == y.count && x.e.size() == y.e.size() &&
           std::memcmp(x.e.data(), y.e.data(), x.e.size() * sizeof x.e[0]) == 0;
}

bool same_chain(const std::vector<Report> &x, const std::vector<Report> &y)
{
    if (x.size() != y.size())
        return false;
    for (std::size_t i = 0; i < x.size(); ++i)
        if (x[i].reason != y[i].reason || x[i].file != y[i].file || x[i].line != y[i].line ||
            x[i].status != y[i].status)
            return false;
    return true;
}

// Records around the baseline where the search goes different ways: the
// baseline's corner pair, both corner pairs, an interior equilibrium, a
// fold's neighbourhood.
std::vector<tbsm_params> records()
{
    const tbsm_params base = tbsm_test::baseline();
    std::vector<tbsm_params> r(5, base);
    r[1].price_slope = 2.2;
    r[2].price_slope = 2.6;
    r[3].rho = 0.05;
    r[3].price_slope = 1.8;
    r[4].w_tail = 2.0;
    r[4].price_slope = 2.5;
    r[4].rho = 0.6;
    return r;
}

} // namespace

// Every record and setting on 1, 2, 3 and 5 work areas gives the serial
// search's outcome bit for bit, with no report.  The research setting
// shares the scan among up to three threads, the closed form with Brent
// and the quadrature (whose cells cost more) among all five.
TEST(EquilibriaParallel, TheSerialSearchsOutcomeBitForBit)
{
    struct Setting {
        const char *name;
        int engine, search;
        double tol;
    } settings[] = {
        {"research", TBSM_ENGINE_CLOSED_FORM, TBSM_SEARCH_FAST, 1e-12},
        {"closed form, Brent", TBSM_ENGINE_CLOSED_FORM, TBSM_SEARCH_BRENT, 1e-12},
#if !defined(__i386__) // a quadrature search takes a minute under qemu
        {"quadrature", TBSM_ENGINE_QUADRATURE, TBSM_SEARCH_BRENT, 1e-10},
#endif
    };
#if defined(__i386__) // qemu's x87 is slow: one count that starts threads
    const int work_area_counts[] = {3};
#else
    const int work_area_counts[] = {1, 2, 3, 5};
#endif
    const std::vector<tbsm_params> recs = records();
    for (const Setting &s : settings) {
        Works works(5, s.engine, s.search, s.tol);
        for (std::size_t r = 0; r < recs.size(); ++r) {
            if (s.engine == TBSM_ENGINE_QUADRATURE && r > 1)
                break;
            tbsm_test::ReportCapture capture;
            const Outcome want = search(recs[r], works.data(), 1, 8, false);
            ASSERT_EQ(want.status, GSL_SUCCESS) << s.name << ", record " << r;
            for (int n_works : work_area_counts) {
                const Outcome got = search(recs[r], works.data(), n_works, 8, true);
                EXPECT_TRUE(same(got, want))
                    << s.name << ", record " << r << ", " << n_works << " work areas";
            }
            EXPECT_TRUE(capture.reports().empty()) << s.name << ", record " << r;
        }
    }
}

// Failures before the scan or after it, and a buffer too small, on three
// work areas: the serial search's status, outputs and chain, lines
// included; no work area at all: a report of its own, nothing written.
TEST(EquilibriaParallel, RefusalsAndFailuresOutsideTheScanAsSerial)
{
    struct Case {
        const char *what;
        double tbsm_params::*field;
        double value;
        double tol;
        int capacity;
    } cases[] = {
        {"the global bound fails", &tbsm_params::price_slope, not_a_number, 1e-12, 8},
        {"every objective of a bank NaN", &tbsm_params::q_2, 1.2, 1e-12, 8},
        {"a tolerance too loose", &tbsm_params::rho, 0.2, 1e-5, 8},
        {"a buffer too small", &tbsm_params::price_slope, 2.2, 1e-12, 1},
    };
    for (const Case &c : cases) {
        Works works(3, TBSM_ENGINE_CLOSED_FORM, TBSM_SEARCH_FAST, c.tol);
        tbsm_params p = tbsm_test::baseline();
        p.*c.field = c.value;
        tbsm_test::ReportCapture capture;
        const Outcome want = search(p, works.data(), 1, c.capacity, false);
        const std::vector<Report> chain = capture.reports();
        capture.clear();
        const Outcome got = search(p, works.data(), 3, c.capacity, true);
        EXPECT_NE(want.status, GSL_SUCCESS) << c.what;
        EXPECT_TRUE(same(got, want)) << c.what;
        EXPECT_FALSE(chain.empty()) << c.what;
        EXPECT_TRUE(same_chain(capture.reports(), chain)) << c.what;
    }

    Works works(1, TBSM_ENGINE_CLOSED_FORM, TBSM_SEARCH_FAST, 1e-12);
    tbsm_test::ReportCapture capture;
    const tbsm_params p = tbsm_test::baseline();
    const Outcome got = search(p, works.data(), 0, 8, true);
    EXPECT_EQ(got.status, GSL_EFAILED);
    EXPECT_EQ(got.count, -7);
    EXPECT_EQ(got.e[0].pa, sentinel);
    EXPECT_TRUE(ChainIs(capture.reports(), {{"No work area for the equilibria", GSL_EFAILED},
                                            {"Could not find the equilibria", GSL_EFAILED}}));
}

namespace {

// Reports with the thread that made them.
struct ThreadReport {
    pthread_t thread;
    Report report;
};
std::mutex reports_lock;
std::vector<ThreadReport> thread_reports;

void record_report(const char *reason, const char *file, int line, int status)
{
    const std::lock_guard<std::mutex> hold(reports_lock);
    thread_reports.push_back({pthread_self(), {reason, file, line, status}});
}

} // namespace

// Scan cells failing: work areas whose quadrature limit exceeds their
// workspace refuse every integral, which the bounds do not need, so the
// scan's cells are the first to fail.  One work area: the serial chain,
// lines included.  Three (the quadrature's cells are costly enough for
// three threads), every one refusing or only the two the started threads
// take: status 5 and nothing written; each thread that took a failing cell
// makes the serial chain of a cell, and the calling thread ends with the
// search's own report, once.
TEST(EquilibriaParallel, FailingScanCellsReportOnTheirThreads)
{
    Works works(3, TBSM_ENGINE_QUADRATURE, TBSM_SEARCH_BRENT, 1e-10);
    for (tbsm_work *w : works.all())
        w->limit = 129;
    const tbsm_params p = tbsm_test::baseline();
    std::vector<Report> chain;
    Outcome want;
    {
        tbsm_test::ReportCapture capture;
        want = search(p, works.data(), 1, 8, false);
        chain = capture.reports();
        capture.clear();
        const Outcome one = search(p, works.data(), 1, 8, true);
        EXPECT_TRUE(same(one, want));
        EXPECT_TRUE(same_chain(capture.reports(), chain));
    }
    ASSERT_EQ(want.status, GSL_EFAILED);
    ASSERT_GE(chain.size(), 2u);
    ASSERT_EQ(chain[chain.size() - 2].reason, "Could not evaluate objective funcs");
    const std::vector<Report> cell(chain.begin(), chain.end() - 1);

    for (const bool caller_refuses : {true, false}) {
        // A work area that refuses nothing serves the calling thread while
        // the started threads' areas refuse: its cells take some 70 ms, time
        // for them to start and fail.
        works.all()[0]->limit = caller_refuses ? 129 : 128;
        thread_reports.clear();
        gsl_error_handler_t *previous = gsl_set_error_handler(&record_report);
        const Outcome got = search(p, works.data(), 3, 8, true);
        gsl_set_error_handler(previous);
        EXPECT_TRUE(same(got, want)) << caller_refuses;

        ASSERT_FALSE(thread_reports.empty());
        const ThreadReport last = thread_reports.back();
        EXPECT_TRUE(pthread_equal(last.thread, pthread_self()));
        EXPECT_TRUE(same_chain({last.report}, {chain.back()}));
        thread_reports.pop_back();
        std::vector<pthread_t> threads;
        for (const ThreadReport &r : thread_reports) {
            bool seen = false;
            for (pthread_t t : threads)
                seen = seen || pthread_equal(t, r.thread);
            if (!seen)
                threads.push_back(r.thread);
        }
        EXPECT_GE(threads.size(), 1u) << caller_refuses;
        EXPECT_LE(threads.size(), caller_refuses ? 3u : 2u);
        for (pthread_t t : threads) {
            EXPECT_TRUE(caller_refuses || !pthread_equal(t, pthread_self()));
            std::vector<Report> own;
            for (const ThreadReport &r : thread_reports)
                if (pthread_equal(r.thread, t))
                    own.push_back(r.report);
            EXPECT_TRUE(same_chain(own, cell)) << own.size() << " reports on one thread";
        }
    }
}

// The threads a grid runs on, by its cells' cost: one per 64 fast cells
// (the research setting), per 64/12 with the closed form and Brent, every
// work area with the quadrature; never more than the work areas or 64;
// none without a cell or a work area.
TEST(EquilibriaParallel, GridThreadsFollowTheCellsCost)
{
    struct Case {
        long cells;
        int engine, search, n_works, threads;
    } cases[] = {
        {225, TBSM_ENGINE_CLOSED_FORM, TBSM_SEARCH_FAST, 15, 3},  // the scan
        {441, TBSM_ENGINE_CLOSED_FORM, TBSM_SEARCH_FAST, 15, 6},  // n = 21
        {441, TBSM_ENGINE_CLOSED_FORM, TBSM_SEARCH_FAST, 4, 4},
        {63, TBSM_ENGINE_CLOSED_FORM, TBSM_SEARCH_FAST, 15, 1},
        {225, TBSM_ENGINE_CLOSED_FORM, TBSM_SEARCH_BRENT, 64, 42},
        {225, TBSM_ENGINE_QUADRATURE, TBSM_SEARCH_BRENT, 15, 15},
        {225, TBSM_ENGINE_QUADRATURE, TBSM_SEARCH_BRENT, 100, 64},
        {3, TBSM_ENGINE_QUADRATURE, TBSM_SEARCH_BRENT, 15, 3},
        {1, TBSM_ENGINE_CLOSED_FORM, TBSM_SEARCH_FAST, 15, 1},
        {0, TBSM_ENGINE_QUADRATURE, TBSM_SEARCH_BRENT, 15, 0},
        {225, TBSM_ENGINE_QUADRATURE, TBSM_SEARCH_BRENT, 0, 0},
    };
    for (const Case &c : cases) {
        Works works(1, c.engine, c.search, 1e-12);
        EXPECT_EQ(tbsm_grid_threads(c.cells, works.data()[0], c.n_works), c.threads)
            << c.cells << " cells, engine " << c.engine << ", search " << c.search << ", "
            << c.n_works << " work areas";
    }
}
