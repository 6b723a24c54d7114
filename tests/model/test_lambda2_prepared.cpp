// Prepared once and evaluated many times: a prepared closed-form integral
// or Lambda2 gives, for every later argument and in any order, the value of
// a fresh one-shot evaluation.
#include <cmath>

#include <gtest/gtest.h>

#include "model/model.h"
#include "support/reports.h"

namespace {

// One prepared integral per range (a far-left interval takes the lower
// tails, a reversed one is negated) against the one-shot closed form; to
// rounding, as on x87 either side may keep intermediates in extended
// precision.
TEST(StdintegClosed, PreparedIntegralServesEveryOffset)
{
    struct limits {
        int range;
        double a, b;
    };
    const limits cases[] = {{0, -0.7, 1.3}, {0, 1.3, -0.7}, {0, -6.0, -5.0}, {0, 0.4, 0.4},
                            {1, -0.2, 0.0}, {2, 0.0, 0.9},  {3, 0.0, 0.0}};
    const double c = 0.45;
    for (const double d : {-2.5, -0.7, 0.2, 4.0}) {
        const tbsm::stdinteg_slope slope(d);
        for (const limits &l : cases) {
            const tbsm::stdinteg_closed_in_e integral(l.range, l.a, l.b, c, slope);
            for (const double e : {1.5, -3.0, 0.0, 0.8, -0.1}) {
                SCOPED_TRACE(testing::Message() << "range " << l.range << " [" << l.a << ", "
                                                << l.b << "] d " << d << " e " << e);
                EXPECT_DOUBLE_EQ(integral(e), tbsm::stdinteg_closed(l.range, l.a, l.b, c, d, e));
            }
        }
    }
}

// One Lambda2 prepared at (a, b) serves every c, the derivative included,
// in any order, as a threshold search and an objective's terms use it:
// each value equals a fresh one-shot evaluation, with either engine.
TEST(StdintegClosed, PreparedLambda2ServesEveryThreshold)
{
    const tbsm_params params = tbsm_test::baseline();
    tbsm_work *work = tbsm_work_alloc();
    ASSERT_NE(work, nullptr);
    for (const int engine : {TBSM_ENGINE_CLOSED_FORM, TBSM_ENGINE_QUADRATURE}) {
        ASSERT_EQ(tbsm_work_set_engine(work, engine), 0);
        for (const double a : {-1.1, 0.3})
            for (const double b : {-1.4, 0.6}) {
                const tbsm::lambda2_at prepared(a, b, &params, work);
                EXPECT_EQ(prepared.exact(), engine == TBSM_ENGINE_CLOSED_FORM);
                for (const double c : {5.0, -5.0, -0.8, 0.0, 1.7}) {
                    SCOPED_TRACE(testing::Message() << engine << ": " << a << ", " << b << ", "
                                                    << c);
                    double L_prepared, dL_prepared, L, dL;
                    ASSERT_EQ(prepared(c, &L_prepared, &dL_prepared), 0);
                    ASSERT_EQ(tbsm_map_coefs_period_2(a, b, c, &L, &dL, &params, work), 0);
                    EXPECT_EQ(L_prepared, L);
                    EXPECT_EQ(dL_prepared, dL);
                }
            }
    }
    tbsm_work_free(work);
}

// The Taylor polynomial of Lambda2 about a threshold stands for Lambda2
// within its radius: against full evaluations at steps up to the radius,
// either side, on records with steep and flat correlations, sigma2 large
// and small, and a >= b as well as a < b.  Both sides are within about
// 1e-15 of the exact value (six Phi2 of absolute error 2e-16 weighted by H
// and G, at most about 4 here), the truncation below 1e-18: 1e-14.  The
// radius is 0 where no bound is known (sigma2 < 0, the quadrature), and
// infinite for sigma2 = 0, where Lambda2 does not depend on c.
TEST(Lambda2Taylor, StandsForLambda2WithinItsRadius)
{
    struct record {
        double sigma2, rho2, gamma2;
    };
    const record records[] = {{0.3, 0.3, 0.5}, {1.2, -0.85, -0.6}, {0.05, 0.9, 1.5}};
    tbsm_work *work = tbsm_work_alloc();
    ASSERT_NE(work, nullptr);
    ASSERT_EQ(tbsm_work_set_engine(work, TBSM_ENGINE_CLOSED_FORM), 0);
    ASSERT_EQ(tbsm_work_set_search(work, TBSM_SEARCH_FAST), 0);
    for (const record &r : records) {
        tbsm_params params = tbsm_test::baseline();
        params.sigma2 = r.sigma2;
        params.rho2 = r.rho2;
        params.gamma2 = r.gamma2;
        for (const double a : {-1.04, 0.3})
            for (const double b : {-1.47, 0.9}) {
                const tbsm::lambda2_at lambda2(a, b, &params, work);
                for (const auto kind : {tbsm::lambda2_taylor::low, tbsm::lambda2_taylor::high}) {
                const double radius = lambda2.taylor_radius(kind);
                EXPECT_GT(radius, kind == tbsm::lambda2_taylor::low ? 1e-3 : 0.05);
                for (const double c0 : {-1.0, 0.5}) {
                    double L0, slope0;
                    ASSERT_EQ(lambda2(c0, &L0, nullptr, &slope0), 0);
                    tbsm::lambda2_taylor local;
                    lambda2.taylor(c0, L0, slope0, kind, &local);
                    for (const double h : {0.0, radius, -radius, radius / 3, -radius / 3, 1e-7}) {
                        SCOPED_TRACE(testing::Message() << "sigma2 " << r.sigma2 << " a " << a
                                                        << " b " << b << " c0 " << c0 << " h "
                                                        << h);
                        double L, slope, L_local, slope_local;
                        ASSERT_EQ(lambda2(c0 + h, &L, nullptr, &slope), 0);
                        local.at(c0 + h, &L_local, &slope_local);
                        EXPECT_NEAR(L_local, L, 1e-14);
                        EXPECT_NEAR(slope_local, slope, 1e-14);
                    }
                }
                }
            }
    }

    // No polynomial (degree 0) from a threshold, value or slope that is not
    // finite: Lambda2 is then evaluated in full.
    {
        const tbsm_params params = tbsm_test::baseline();
        const tbsm::lambda2_at lambda2(-1.04, -1.47, &params, work);
        const double inf = INFINITY;
        const double bad[][3] = {{NAN, 0.3, -0.1}, {-1.0, inf, -0.1}, {-1.0, 0.3, NAN}};
        for (const auto &b : bad) {
            tbsm::lambda2_taylor local;
            local.degree = -1;
            lambda2.taylor(b[0], b[1], b[2], tbsm::lambda2_taylor::high, &local);
            EXPECT_EQ(local.degree, 0) << b[0] << " " << b[1] << " " << b[2];
        }
    }

    // The radii on the baseline reach a Newton step from a search's first
    // point (low degree) and from the capital term's threshold to the
    // spread term's, 0.43 away (high degree).
    struct radius_case {
        double sigma2;
        int engine, search;
        double low, high; // the radii, or a lower bound of each where > 0 and finite
    };
    const radius_case radii[] = {
        {0.3, TBSM_ENGINE_CLOSED_FORM, TBSM_SEARCH_FAST, 0.02, 0.5},
        {-0.3, TBSM_ENGINE_CLOSED_FORM, TBSM_SEARCH_FAST, 0.0, 0.0},
        {0.0, TBSM_ENGINE_CLOSED_FORM, TBSM_SEARCH_FAST, INFINITY, INFINITY},
        {0.3, TBSM_ENGINE_CLOSED_FORM, TBSM_SEARCH_BRENT, 0.0, 0.0},
        {0.3, TBSM_ENGINE_QUADRATURE, TBSM_SEARCH_FAST, 0.0, 0.0},
    };
    for (const radius_case &r : radii) {
        ASSERT_EQ(tbsm_work_set_engine(work, r.engine), 0);
        ASSERT_EQ(tbsm_work_set_search(work, r.search), 0);
        tbsm_params params = tbsm_test::baseline();
        params.sigma2 = r.sigma2;
        const tbsm::lambda2_at lambda2(-1.04, -1.47, &params, work);
        const double low = lambda2.taylor_radius(tbsm::lambda2_taylor::low);
        const double high = lambda2.taylor_radius(tbsm::lambda2_taylor::high);
        SCOPED_TRACE(testing::Message() << "sigma2 " << r.sigma2 << " engine " << r.engine
                                        << " search " << r.search);
        if (r.low > 0.0 && std::isfinite(r.low)) {
            EXPECT_GT(low, r.low);
            EXPECT_GT(high, r.high);
        } else {
            EXPECT_EQ(low, r.low);
            EXPECT_EQ(high, r.high);
        }
    }
    tbsm_work_free(work);
}

// Lambda2 prepared at two map arguments a at once on one work area (the
// work area keeps what one a fixes at a time): each gives, at every
// threshold and in any order, what a work area of its own gives.
TEST(Lambda2Taylor, TwoMapArgumentsAliveAtOnce)
{
    const tbsm_params params = tbsm_test::baseline();
    tbsm_work *shared = tbsm_work_alloc();
    ASSERT_NE(shared, nullptr);
    ASSERT_EQ(tbsm_work_set_engine(shared, TBSM_ENGINE_CLOSED_FORM), 0);
    ASSERT_EQ(tbsm_work_set_search(shared, TBSM_SEARCH_FAST), 0);
    const tbsm::map_at first(-1.04, -1.47, &params, shared);
    const tbsm::map_at second(-0.6, -1.47, &params, shared);
    for (const double c : {-1.0, -1.0, 0.4, -1.0})
        for (const tbsm::map_at *map : {&first, &second, &first}) {
            tbsm_work *own = tbsm_work_alloc();
            ASSERT_NE(own, nullptr);
            ASSERT_EQ(tbsm_work_set_engine(own, TBSM_ENGINE_CLOSED_FORM), 0);
            ASSERT_EQ(tbsm_work_set_search(own, TBSM_SEARCH_FAST), 0);
            double L, dL, L_own, dL_own;
            ASSERT_EQ(map->lambda2(c, &L, nullptr, &dL), 0);
            ASSERT_EQ(tbsm::lambda2_at(map->a, map->b, &params, own)(c, &L_own, nullptr, &dL_own),
                      0);
            tbsm_work_free(own);
            EXPECT_TRUE(tbsm_test::same_bits(L, L_own)) << "a " << map->a << " c " << c;
            EXPECT_TRUE(tbsm_test::same_bits(dL, dL_own)) << "a " << map->a << " c " << c;
        }
    tbsm_work_free(shared);
}

} // namespace
