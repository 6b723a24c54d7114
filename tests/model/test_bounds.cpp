#include <cfloat>
#include <cmath>
#include <string>
#include <utility>

#include "support/reports.h"

using tbsm_test::ChainIs;
using tbsm_test::sentinel;

namespace {

class Bounds : public tbsm_test::ModelTest {
protected:
    // Residual of k = price_base + price_slope (w_own N*(k) + w_other p N*(k_glob)).
    double residual(double k, double w_own, double w_other, double p, double k_glob) const
    {
        return k - (params.price_base +
                    params.price_slope * (w_own * tbsm_N_star(k, &params) +
                                          w_other * p * tbsm_N_star(k_glob, &params)));
    }
};

} // namespace

TEST_F(Bounds, GlobalBoundIsTheSmallestFixedPoint)
{
    for (double slope : {0.5, 1.5, 6.0, 12.0}) { // up to three fixed points
        params.price_slope = slope;
        double k = sentinel;
        ASSERT_EQ(tbsm_find_k_fcl_global_ubound(&k, &params, work), GSL_SUCCESS) << slope;
        EXPECT_NEAR(residual(k, 1.0, 0.0, 0.0, 0.0), 0.0, 1e-4) << slope;
        // no fixed point below it: the residual stays negative on the left
        for (double x = k - 1e-3; x > k - 10; x -= 0.01)
            ASSERT_LT(residual(x, 1.0, 0.0, 0.0, 0.0), 0.0) << slope << " at " << x;
    }
}

TEST_F(Bounds, BankBoundsSolveTheirEquations)
{
    double k_glob;
    ASSERT_EQ(tbsm_find_k_fcl_global_ubound(&k_glob, &params, work), GSL_SUCCESS);
    const double w_a = 1.0 / 3.0, w_b = 2.0 / 3.0;
    for (double p : {0.0, 0.01, 0.5, 1.0}) {
        double ka = sentinel, kb = sentinel;
        ASSERT_EQ(tbsm_find_k_fcl_bank_ubound(0, p, &ka, k_glob, &params, work), GSL_SUCCESS);
        ASSERT_EQ(tbsm_find_k_fcl_bank_ubound(1, p, &kb, k_glob, &params, work), GSL_SUCCESS);
        EXPECT_NEAR(residual(ka, w_a, w_b, p, k_glob), 0.0, 1e-4) << p;
        EXPECT_NEAR(residual(kb, w_b, w_a, p, k_glob), 0.0, 1e-4) << p;
        double k2 = sentinel; // any non-zero selector is bank B
        ASSERT_EQ(tbsm_find_k_fcl_bank_ubound(2, p, &k2, k_glob, &params, work), GSL_SUCCESS);
        EXPECT_EQ(k2, kb);
    }
    // both banks at p = 1 see the global equation
    double ka;
    ASSERT_EQ(tbsm_find_k_fcl_bank_ubound(0, 1.0, &ka, k_glob, &params, work), GSL_SUCCESS);
    EXPECT_NEAR(ka, k_glob, 1e-4);
    EXPECT_TRUE(capture.reports().empty());
}

// Steep price impact: A + B lies far in the upper tail where Phi rounds to
// 1, and g(A + B) is a rounding error away from its true value B (1 - Phi).
TEST_F(Bounds, SteepPriceImpactStillBracketsTheBound)
{
    for (double slope : {8.8, 9.1, 12.0, 30.0}) {
        params.price_slope = slope;
        double k_glob;
        ASSERT_EQ(tbsm_find_k_fcl_global_ubound(&k_glob, &params, work), GSL_SUCCESS) << slope;
        for (double p : {0.9505, 1.0}) {
            double ka, kb;
            ASSERT_EQ(tbsm_find_k_fcl_bank_ubound(0, p, &ka, k_glob, &params, work), GSL_SUCCESS) << slope;
            ASSERT_EQ(tbsm_find_k_fcl_bank_ubound(1, p, &kb, k_glob, &params, work), GSL_SUCCESS) << slope;
            EXPECT_NEAR(residual(ka, 1.0 / 3, 2.0 / 3, p, k_glob), 0.0, 1e-4 * slope) << slope;
            EXPECT_NEAR(residual(kb, 2.0 / 3, 1.0 / 3, p, k_glob), 0.0, 1e-4 * slope) << slope;
        }
    }
    EXPECT_TRUE(capture.reports().empty());
}

// Near |rho| = 1 the conditional scale sqrt(1 - rho^2) is small and a bank's
// equation can lie far in Phi's lower tail, where Phi underflows to 0: its
// smallest fixed point is then its shift price_base + price_slope w_other p
// N*(k_glob) in double precision (the search used to refuse a reversed
// bracket there).  Such a bound's N* is 0, so the thresholds mapped from it
// are -inf: where the ps -> ks map stops meaning anything in doubles.
TEST_F(Bounds, BankBoundsFarInTheLowerTailAreTheirShift)
{
    struct Case {
        double rho, pa, pb;
    } cases[] = {{0.9999, 0.5, 0.5}, {0.99999, 0.5, 0.5}, {0.999999, 0.5, 0.5},
                 {-0.9999, 0.01, 0.01}};
    const double w_a = 1.0 / 3.0, w_b = 2.0 / 3.0;
    int underflowed = 0;
    for (const Case &c : cases) {
        params = tbsm_test::baseline();
        params.rho = c.rho;
        double k_glob, bound_a = sentinel, bound_b = sentinel;
        ASSERT_EQ(tbsm_find_k_fcl_global_ubound(&k_glob, &params, work), GSL_SUCCESS) << c.rho;
        ASSERT_EQ(tbsm_find_k_fcl_bank_ubound(0, c.pb, &bound_a, k_glob, &params, work),
                  GSL_SUCCESS) << c.rho;
        ASSERT_EQ(tbsm_find_k_fcl_bank_ubound(1, c.pa, &bound_b, k_glob, &params, work),
                  GSL_SUCCESS) << c.rho;
        // A bound is a fixed point to the rounding of (a c + d - d)/c.
        const double tol = 8 * DBL_EPSILON * (1.0 + std::fabs(params.rho * params.x));
        EXPECT_NEAR(residual(bound_a, w_a, w_b, c.pb, k_glob), 0.0, tol) << c.rho;
        EXPECT_NEAR(residual(bound_b, w_b, w_a, c.pa, k_glob), 0.0, tol) << c.rho;
        double ka = sentinel, kb = sentinel;
        ASSERT_EQ(tbsm_k_fcls_from_ps(c.pa, c.pb, &ka, &kb, &params, work), GSL_SUCCESS);
        for (auto [bound, k] : {std::pair{bound_a, ka}, std::pair{bound_b, kb}}) {
            if (tbsm_N_star(bound, &params) == 0.0) {
                EXPECT_EQ(k, -INFINITY) << c.rho;
                ++underflowed;
            }
        }
    }
    EXPECT_GE(underflowed, 4); // the cases are what they are meant to be
    EXPECT_TRUE(capture.reports().empty());
}

TEST_F(Bounds, FlatPriceAndEqualSizes)
{
    params.price_slope = 0; // every bound is price_base, no search
    work->max_iter = -1;
    double k_glob, k;
    ASSERT_EQ(tbsm_find_k_fcl_global_ubound(&k_glob, &params, work), GSL_SUCCESS);
    EXPECT_NEAR(k_glob, params.price_base, 1e-15);
    ASSERT_EQ(tbsm_find_k_fcl_bank_ubound(1, 0.3, &k, k_glob, &params, work), GSL_SUCCESS);
    EXPECT_NEAR(k, params.price_base, 1e-15);

    params = tbsm_test::baseline();
    params.size_a = params.size_b = 1.7;
    work->max_iter = 64;
    double ka, kb;
    ASSERT_EQ(tbsm_find_k_fcl_global_ubound(&k_glob, &params, work), GSL_SUCCESS);
    ASSERT_EQ(tbsm_find_k_fcl_bank_ubound(0, 0.4, &ka, k_glob, &params, work), GSL_SUCCESS);
    ASSERT_EQ(tbsm_find_k_fcl_bank_ubound(1, 0.4, &kb, k_glob, &params, work), GSL_SUCCESS);
    EXPECT_EQ(ka, kb);
}

TEST_F(Bounds, PsToKsThroughTheBounds)
{
    const double ba = -0.9, bb = -0.8;
    double ka = sentinel, kb = sentinel;
    ASSERT_EQ(tbsm_k_fcls_from_ps_given_bounds(1.0, 0.3, ba, bb, &ka, &kb, &params, nullptr),
              GSL_SUCCESS);
    EXPECT_NEAR(ka, ba, 1e-14);
    EXPECT_NEAR(tbsm_N_star(kb, &params), 0.3 * tbsm_N_star(bb, &params), 1e-15);
    ASSERT_EQ(tbsm_k_fcls_from_ps_given_bounds(0.0, 0.3, ba, bb, &ka, &kb, &params, nullptr),
              GSL_SUCCESS);
    EXPECT_EQ(ka, -INFINITY);

    // the whole chain pairs bank A's bound with pb and bank B's with pa
    const double pa = 0.2, pb = 0.7;
    double k_glob, bound_a, bound_b, ka2, kb2;
    ASSERT_EQ(tbsm_k_fcls_from_ps(pa, pb, &ka, &kb, &params, work), GSL_SUCCESS);
    ASSERT_EQ(tbsm_find_k_fcl_global_ubound(&k_glob, &params, work), GSL_SUCCESS);
    ASSERT_EQ(tbsm_find_k_fcl_bank_ubound(0, pb, &bound_a, k_glob, &params, work), GSL_SUCCESS);
    ASSERT_EQ(tbsm_find_k_fcl_bank_ubound(1, pa, &bound_b, k_glob, &params, work), GSL_SUCCESS);
    tbsm_k_fcls_from_ps_given_bounds(pa, pb, bound_a, bound_b, &ka2, &kb2, &params, work);
    EXPECT_EQ(ka, ka2);
    EXPECT_EQ(kb, kb2);

    params.size_a = params.size_b; // exchangeable banks: swapping ps swaps ks
    ASSERT_EQ(tbsm_k_fcls_from_ps(pa, pb, &ka, &kb, &params, work), GSL_SUCCESS);
    ASSERT_EQ(tbsm_k_fcls_from_ps(pb, pa, &ka2, &kb2, &params, work), GSL_SUCCESS);
    EXPECT_EQ(ka, kb2);
    EXPECT_EQ(kb, ka2);
}

// A reversed bracket (negative scale term) at each step of the chain.
TEST_F(Bounds, FailureChains)
{
    struct Case {
        const char *name;
        double price_slope, size_a, size_b;
        const char *last;
    } cases[] = {
        {"global", -1.0, 1.0, 2.0, "Finding global k_fcl bound unexpectedly failed"},
        {"bank A", 1.5, -1.0, 2.0, "Finding bank A k_fcl bound unexpectedly failed"},
        {"bank B", 1.5, 3.0, -1.0, "Finding bankB k_fcl bound unexpectedly failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        params = tbsm_test::baseline();
        params.price_slope = c.price_slope;
        params.size_a = c.size_a;
        params.size_b = c.size_b;
        capture.clear();
        double ka = sentinel, kb = sentinel;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(tbsm_k_fcls_from_ps(0.5, 0.5, &ka, &kb, &params, work), GSL_EFAILED);
        const std::string debug = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(debug.rfind("# error debug: x0 = ", 0), 0u) << debug;
        EXPECT_EQ(ka, sentinel);
        EXPECT_EQ(kb, sentinel);
        EXPECT_TRUE(ChainIs(capture.reports(),
                            {{"*", GSL_EINVAL},
                             {"root solver could not be initialized", GSL_EINVAL},
                             {"Could not evaluate z function -- theoretically, this should never happen!",
                              GSL_EFAILED},
                             {c.last, GSL_EFAILED}}));
    }
}
