#include <cmath>
#include <cstring>
#include <vector>

#include "support/reports.h"

using tbsm_test::ChainIs;
using tbsm_test::same_bits;
using tbsm_test::sentinel;

namespace {

// The eight arrays of a grid of n values, pre-filled with the sentinel.
struct Omega {
    explicit Omega(int n)
        : n(n), cells(static_cast<std::size_t>(n > 0 ? n * n : 1), sentinel),
          pa(cells), pb(cells), ka(cells), kb(cells), oa(cells), ob(cells),
          bound_a(static_cast<std::size_t>(n > 0 ? n : 1), sentinel), bound_b(bound_a)
    {
    }
    int compute(const tbsm_params &params, tbsm_work *work)
    {
        return tbsm_compute_Omega_data(n, pa.data(), pb.data(), bound_a.data(), bound_b.data(), ka.data(),
                                       kb.data(), oa.data(), ob.data(), &params, work);
    }
    int n;
    std::vector<double> cells, pa, pb, ka, kb, oa, ob, bound_a, bound_b;
};

bool untouched(const std::vector<double> &v, std::size_t from = 0)
{
    for (std::size_t i = from; i < v.size(); ++i)
        if (v[i] != sentinel)
            return false;
    return true;
}

using Grid = tbsm_test::ModelTest;

} // namespace

// Every cell is what the ps-to-ks chain and both objectives give for its
// pair of ps on their own.
TEST_F(Grid, CellsEqualTheChainForTheirPs)
{
    const int n = 3;
    Omega g(n);
    ASSERT_EQ(g.compute(params, work), GSL_SUCCESS);
    const double p[3] = {0.01, 0.505, 1.0};
    for (int i = 0; i < n; ++i) {
        EXPECT_NEAR(g.pa[i * n], p[i], 1e-15);
        for (int j = 0; j < n; ++j) {
            const int c = i * n + j;
            EXPECT_TRUE(same_bits(g.pa[c], g.pa[i * n])); // constant along a row
            EXPECT_TRUE(same_bits(g.pb[c], g.pa[j * n])); // bank B's p by column
            double ka, kb, impact, kdag, oa, ob;
            ASSERT_EQ(tbsm_k_fcls_from_ps(g.pa[c], g.pb[c], &ka, &kb, &params, work), GSL_SUCCESS);
            ASSERT_EQ(tbsm_two_objectives(ka, kb, &impact, &kdag, &oa, &ob, &params, work), GSL_SUCCESS);
            EXPECT_TRUE(same_bits(g.ka[c], ka) && same_bits(g.kb[c], kb)) << i << "," << j;
            EXPECT_TRUE(same_bits(g.oa[c], oa) && same_bits(g.ob[c], ob)) << i << "," << j;
        }
    }
    // the baseline's surfaces vary across both axes
    EXPECT_NE(g.oa[0], g.oa[1]);
    EXPECT_NE(g.oa[0], g.oa[n]);
    EXPECT_TRUE(capture.reports().empty());
}

TEST_F(Grid, SmallestGrids)
{
    Omega two(2);
    ASSERT_EQ(two.compute(params, work), GSL_SUCCESS);
    EXPECT_EQ(two.pa[0], 0.01);
    EXPECT_NEAR(two.pa[3], 1.0, 1e-15);

    // One value: the grid is the single cell at p = 0.01.
    Omega one(1);
    ASSERT_EQ(one.compute(params, work), GSL_SUCCESS);
    EXPECT_EQ(one.pa[0], 0.01);
    EXPECT_EQ(one.pb[0], 0.01);
    EXPECT_TRUE(same_bits(one.oa[0], two.oa[0]) && same_bits(one.ob[0], two.ob[0]));
    EXPECT_TRUE(same_bits(one.bound_a[0], two.bound_a[0]));

    for (int n : {0, -4}) { // only the global bound; nothing written
        Omega none(n);
        EXPECT_EQ(none.compute(params, work), GSL_SUCCESS);
        EXPECT_TRUE(untouched(none.pa) && untouched(none.bound_a) && untouched(none.oa));
    }
    params.price_slope = -1; // ... whose failure still counts
    Omega none(0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(none.compute(params, work), GSL_EFAILED);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(capture.reports().back().reason, "Failed computing k global upper bound");
}

TEST_F(Grid, ExchangeableBanksGiveTransposedSurfaces)
{
    params.size_a = params.size_b = 1.5;
    params.cap_a = params.cap_b = 0.1;
    const int n = 3;
    Omega g(n);
    ASSERT_EQ(g.compute(params, work), GSL_SUCCESS);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(g.bound_a[i], g.bound_b[i]);
        for (int j = 0; j < n; ++j) {
            EXPECT_DOUBLE_EQ(g.ka[i * n + j], g.kb[j * n + i]);
            EXPECT_DOUBLE_EQ(g.oa[i * n + j], g.ob[j * n + i]);
        }
    }
}

TEST_F(Grid, FailingBoundWritesOnlyEarlierBounds)
{
    params.size_a = 3; // bank B's own weight is negative: its bound fails
    params.size_b = -1;
    Omega g(3);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(g.compute(params, work), GSL_EFAILED);
    ::testing::internal::GetCapturedStderr();
    EXPECT_NE(g.bound_a[0], sentinel); // bank A's bound of value 0 came first
    EXPECT_TRUE(untouched(g.bound_b) && untouched(g.bound_a, 1));
    EXPECT_TRUE(untouched(g.pa) && untouched(g.ka) && untouched(g.oa));
    EXPECT_EQ(capture.reports().back().reason, "Failed computing bank B k bound");
}

// A failing integral inside the first cell's objectives: the bounds are
// complete, the cell has its ps and ks but no objectives, the rest is
// untouched, and the chain ends with the grid's report.
TEST_F(Grid, FailingObjectiveStopsAtItsCell)
{
    Omega g(2);
    work->limit = 1000;
    EXPECT_EQ(g.compute(params, work), GSL_EFAILED);
    EXPECT_FALSE(untouched(g.bound_a) || untouched(g.bound_b));
    for (auto *v : {&g.pa, &g.pb, &g.ka, &g.kb}) {
        EXPECT_NE((*v)[0], sentinel);
        EXPECT_TRUE(untouched(*v, 1));
    }
    EXPECT_TRUE(untouched(g.oa) && untouched(g.ob));
    const auto &r = capture.reports();
    ASSERT_GE(r.size(), 3u);
    EXPECT_TRUE(ChainIs({r.end() - 3, r.end()}, {{"Failed computing 0->2 period map coefficients", GSL_EFAILED},
                                                 {"Failed computing objective function A", GSL_EFAILED},
                                                 {"Could not evaluate objective funcs", GSL_EFAILED}}));
}

// No function writes the parameter record.
TEST_F(Grid, ParameterRecordIsNeverWritten)
{
    const tbsm_params before = params;
    Omega g(2);
    double v[8];
    ASSERT_EQ(g.compute(params, work), GSL_SUCCESS);
    tbsm_k_fcls_from_ps(0.3, 0.6, &v[0], &v[1], &params, work);
    tbsm_two_objectives(v[0], v[1], &v[2], &v[3], &v[4], &v[5], &params, work);
    tbsm_cap2_pdf_cdf(v[0], v[1], 1, 0, 0.2, &v[6], &v[7], &params, work);
    EXPECT_EQ(std::memcmp(&before, &params, sizeof params), 0);
}

// A host may lay out a work area itself, as the record alone, with a solver
// and a workspace of its own: with the quadrature engine the library reads
// and writes nothing beyond the record, and computes what an allocated work
// area computes.  (Only the closed form keeps prepared values, in room that
// tbsm_work_alloc adds behind the record.)
TEST_F(Grid, QuadratureNeedsNothingBeyondTheRecord)
{
    constexpr std::size_t guard = 4096;
    std::vector<unsigned char> block(sizeof(tbsm_work) + guard, 0xA5);
    tbsm_work host{};
    host.solver = work->solver;
    host.max_iter = work->max_iter;
    host.workspace = work->workspace;
    host.limit = work->limit;
    host.epsrel = work->epsrel;
    host.epsabs = work->epsabs;
    std::memcpy(block.data(), &host, sizeof host);
    auto *laid_out = reinterpret_cast<tbsm_work *>(block.data());

    Omega own(3), allocated(3);
    ASSERT_EQ(own.compute(params, laid_out), GSL_SUCCESS);
    ASSERT_EQ(allocated.compute(params, work), GSL_SUCCESS);
    for (std::size_t i = sizeof(tbsm_work); i < block.size(); ++i)
        ASSERT_EQ(block[i], 0xA5) << "byte " << i << " beyond the record";
    for (std::size_t c = 0; c < own.oa.size(); ++c) {
        EXPECT_TRUE(same_bits(own.oa[c], allocated.oa[c])) << c;
        EXPECT_TRUE(same_bits(own.ob[c], allocated.ob[c])) << c;
    }
}
