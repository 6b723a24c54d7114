#include <cmath>

#include "support/reports.h"

using tbsm_test::ChainIs;
using tbsm_test::same_bits;
using tbsm_test::sentinel;

namespace {

class EpsDag2 : public tbsm_test::ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        // period-1 thresholds of the baseline at a typical cell
        a = tbsm_eps_star(-0.8, &params);
        b = tbsm_eps_star(-1.1, &params);
    }

    // The capitalisation at threshold t, from the map coefficients.
    double capitalisation(double t, int ratio, double cap, double size)
    {
        return tbsm_test::capitalisation(a, b, t, ratio, cap, size, params, work);
    }

    int solve(int ratio, double cap, double size, double c, double *e)
    {
        return tbsm_find_eps_dag_2_given_c(a, b, ratio, cap, size, c, e, &params, work);
    }

    double a = 0, b = 0;
};

} // namespace

TEST_F(EpsDag2, RootInsideTheBracket)
{
    for (int ratio : {1, 0}) {
        const double cap = 0.1, size = 2.0;
        // a target between the capitalisations at the two ends
        const double c = 0.5 * (capitalisation(-1.0, ratio, cap, size) + capitalisation(1.5, ratio, cap, size));
        double e = sentinel;
        ASSERT_EQ(solve(ratio, cap, size, c, &e), GSL_SUCCESS) << ratio;
        ASSERT_GT(e, -5.0);
        ASSERT_LT(e, 5.0);
        // C - c changes sign across the search's final interval
        const double tol = 1e-5 * (1 + std::fabs(e));
        EXPECT_LE((capitalisation(e - tol, ratio, cap, size) - c) * (capitalisation(e + tol, ratio, cap, size) - c),
                  0.0)
            << ratio;
    }
    EXPECT_TRUE(capture.reports().empty());
}

TEST_F(EpsDag2, ClampsWithoutASearchWhenNoSignChange)
{
    work->max_iter = -1; // a search would still iterate; none may start
    const double lo = capitalisation(-5, 1, 0.1, 1), hi = capitalisation(5, 1, 0.1, 1);
    const double below = std::fmin(lo, hi) - 1, above = std::fmax(lo, hi) + 1;
    double e = sentinel;
    // C - c positive at both ends: +5; negative at both: -5
    ASSERT_EQ(solve(1, 0.1, 1, below, &e), GSL_SUCCESS);
    EXPECT_EQ(e, 5.0);
    ASSERT_EQ(solve(1, 0.1, 1, above, &e), GSL_SUCCESS);
    EXPECT_EQ(e, -5.0);
    EXPECT_TRUE(capture.reports().empty());
}

// C - c positive at both ends but so small that their product underflows
// to 0 (level form with size 1e-200): still no sign change, +5, for either
// search, rather than a root search refused for ends that do not straddle.
TEST_F(EpsDag2, TinyEndValuesOfOneSignStillClamp)
{
    a = -0.6;
    b = -1.4;
    for (const int search : {TBSM_SEARCH_BRENT, TBSM_SEARCH_FAST}) {
        ASSERT_EQ(tbsm_work_set_search(work, search), GSL_SUCCESS);
        ASSERT_LT(capitalisation(-5, 0, 10.0, 1e-200) * capitalisation(5, 0, 10.0, 1e-200), 1e-300);
        double e = sentinel;
        ASSERT_EQ(solve(0, 10.0, 1e-200, 0.0, &e), GSL_SUCCESS) << "search " << search;
        EXPECT_EQ(e, 5.0) << "search " << search;
    }
    EXPECT_TRUE(capture.reports().empty());
}

TEST_F(EpsDag2, EndValueExactlyOnTheTarget)
{
    // cap = 1 - I makes the ratio form C = 0/Lambda2 + 1 = 1 exactly at every
    // threshold: both ends hit c = 1, and the search returns the lower end.
    params.sigma1 = 0; // then I = Phi(b) up to rounding
    b = 1.0;
    double I, K, L;
    tbsm_map_coefs_period_1(a, b, 0, &I, &K, &L, &params, work);
    ASSERT_TRUE(I >= 0.5 && I <= 1.0); // 1 - I and (1 - I) + I are exact
    double e = sentinel;
    ASSERT_EQ(solve(1, 1.0 - I, 1, 1.0, &e), GSL_SUCCESS);
    EXPECT_EQ(e, -5.0);
}

TEST_F(EpsDag2, SizeHasNoEffectInTheRatioForm)
{
    const double c = 0.5 * (capitalisation(-1.0, 1, 0.1, 1) + capitalisation(1.5, 1, 0.1, 1));
    double e1, e2;
    ASSERT_EQ(solve(1, 0.1, 1.0, c, &e1), GSL_SUCCESS);
    ASSERT_EQ(solve(1, 0.1, 123.0, c, &e2), GSL_SUCCESS);
    EXPECT_TRUE(same_bits(e1, e2));
}

TEST_F(EpsDag2, FailureChains)
{
    const double c = 0.5 * (capitalisation(-1.0, 1, 0.1, 1) + capitalisation(1.5, 1, 0.1, 1));
    double e = sentinel;

    // iterations run out
    work->max_iter = 1;
    work->epsabs = work->epsrel = 1e-14;
    EXPECT_EQ(solve(1, 0.1, 1, c, &e), GSL_EFAILED);
    EXPECT_EQ(e, sentinel);
    EXPECT_TRUE(ChainIs(capture.reports(), {{"root solver iterations failed to converge", GSL_CONTINUE},
                                            {"Failed finding root when computing tailrisk", GSL_EFAILED}}));

    // the map coefficients fail at every trial point: each end repeats the
    // map's chain and the target's report; Brent refuses the NaN at set-up
    work->max_iter = 64;
    work->epsabs = work->epsrel = 1e-5;
    work->limit = 1000;
    capture.clear();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(solve(1, 0.1, 1, c, &e), GSL_EFAILED);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "# error debug: x0 = -5, y0 = nan; x1 = 5, y1 = nan\n");
    EXPECT_EQ(e, sentinel);
    const std::vector<tbsm_test::Expected> trial = {
        {"*", GSL_EINVAL},
        {"Numerical integration failed", GSL_EFAILED},
        {"Failed computing map coefs as integration I returned bad status", GSL_EFAILED},
        {"Failed doing Lambda_2 integrals", GSL_EFAILED},
        {"Failed computing Lambda2", GSL_EFAILED},
        {"Failed computing 0->2 period map coefficients", GSL_EFAILED}};
    std::vector<tbsm_test::Expected> want;
    for (int n = 0; n < 5; ++n) // two ends, two again in findroot, one in Brent's set-up
        want.insert(want.end(), trial.begin(), trial.end());
    want.push_back({"*", GSL_EBADFUNC});
    want.push_back({"root solver could not be initialized", GSL_EBADFUNC});
    want.push_back({"Failed finding root when computing tailrisk", GSL_EFAILED});
    EXPECT_TRUE(ChainIs(capture.reports(), want));
}
