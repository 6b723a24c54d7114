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

} // namespace
