// How the parallel grid shares out its cells: threads and block sizes for
// each engine and search, against the rules the grid relies on.
#include <gtest/gtest.h>

#include "model/model.h"

namespace {

struct Setting {
    int engine, search;
    long cost; // a cell's cost in fast closed-form cells, as the grid estimates it
};
constexpr Setting research{TBSM_ENGINE_CLOSED_FORM, TBSM_SEARCH_FAST, 1};
constexpr Setting closed_brent{TBSM_ENGINE_CLOSED_FORM, TBSM_SEARCH_BRENT, 12};
constexpr Setting quadrature{TBSM_ENGINE_QUADRATURE, TBSM_SEARCH_BRENT, 150};
constexpr Setting quadrature_fast{TBSM_ENGINE_QUADRATURE, TBSM_SEARCH_FAST, 150};

tbsm::grid_share share(const Setting &s, long total, int n_works)
{
    tbsm_work work{};
    work.engine = s.engine;
    work.search = s.search;
    return tbsm::omega_share(total, &work, n_works);
}

} // namespace

// The grids the benchmarks and hosts run, worked out by hand.
TEST(GridShare, KnownGrids)
{
    struct Case {
        const char *what;
        Setting setting;
        long total;
        int n_works;
        int threads;
        long block;
    } cases[] = {
        {"n = 21, research, 2 areas", research, 441, 2, 2, 24},
        {"n = 21, research, 15 areas: 6 threads repay", research, 441, 15, 6, 8},
        {"n = 51, research, 15 areas", research, 2601, 15, 15, 16},
        {"n = 51, research, 64 areas: 40 threads repay", research, 2601, 64, 40, 8},
        {"n = 301, research, 14 areas", research, 90601, 14, 14, 32},
        {"n = 301, research, 100 areas: 64 threads at most", research, 90601, 100, 64, 32},
        {"n = 10, research: one thread", research, 100, 3, 1, 8},
        {"n = 4, research: one thread, one block", research, 16, 3, 1, 2},
        {"n = 21, closed form and Brent", closed_brent, 441, 2, 2, 2},
        {"n = 4, quadrature: single cells", quadrature, 16, 3, 3, 1},
        {"n = 10, quadrature with the fast search", quadrature_fast, 100, 2, 2, 1},
        {"one cell", research, 1, 8, 1, 1},
        {"one work area", research, 90601, 1, 1, 32},
    };
    for (const Case &c : cases) {
        const tbsm::grid_share got = share(c.setting, c.total, c.n_works);
        EXPECT_EQ(got.threads, c.threads) << c.what;
        EXPECT_EQ(got.block, c.block) << c.what;
    }
}

// Over a range of grids and work areas: never more threads than work areas
// (nor 64), a block of a few tens of microseconds' work at most, aligned to
// a cache line of doubles from 8 cells on, and blocks of several cells
// only where each thread can take several; every work area used once the
// grid is large.
TEST(GridShare, RulesHoldForEveryGrid)
{
    for (const Setting &s : {research, closed_brent, quadrature, quadrature_fast})
        for (int n = 1; n <= 320; n += 7)
            for (int n_works : {1, 2, 3, 7, 14, 15, 63, 64, 65, 200}) {
                const long total = static_cast<long>(n) * n;
                const tbsm::grid_share got = share(s, total, n_works);
                SCOPED_TRACE(testing::Message() << "cost " << s.cost << ", n " << n << ", "
                                                << n_works << " work areas");
                EXPECT_GE(got.threads, 1);
                EXPECT_LE(got.threads, std::min(n_works, 64));
                EXPECT_GE(got.block, 1);
                EXPECT_LE(got.block * s.cost, std::max(32L, s.cost));
                if (got.block >= 8)
                    EXPECT_EQ(got.block % 8, 0);
                EXPECT_LE(got.threads, total); // a cell for every thread
                if (got.threads > 1)
                    EXPECT_GE(total * s.cost, 64L * got.threads); // worth the threads
                if (got.block > 1)
                    EXPECT_GE(total / got.block, 4L * got.threads);
                if (total * s.cost >= 64L * std::min(n_works, 64) && total >= std::min(n_works, 64))
                    EXPECT_EQ(got.threads, std::min(n_works, 64));
            }
}
