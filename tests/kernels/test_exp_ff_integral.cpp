#include <cmath>

#include <gsl/gsl_cdf.h>
#include <gsl/gsl_randist.h>

#include "kernels/kernels.h"
#include "support/reports.h"

using tbsm::exp_ff_integral;

TEST(ExpFFIntegral, ClosedFormIdentities)
{
    // c = d = 0 over the line: phi(e).  c = e = 0, d = 1: sqrt(2) int phi^2 = phi(0).
    EXPECT_DOUBLE_EQ(exp_ff_integral(3, 0, 0, 0, 0, 0.7), gsl_ran_ugaussian_pdf(0.7));
    EXPECT_DOUBLE_EQ(exp_ff_integral(3, 0, 0, 0, 1, 0), 1.0 / std::sqrt(2.0 * M_PI));
    // range types outside 0..3 are the whole line
    EXPECT_DOUBLE_EQ(exp_ff_integral(9, 1, 2, 0.3, -0.4, 0.5), exp_ff_integral(3, 1, 2, 0.3, -0.4, 0.5));

    const double c = 0.35, d = -0.8, e = 0.45;
    for (double x : {-2.0, -0.1, 0.0, 1.3}) {
        // the two half lines at x make up the whole line
        EXPECT_NEAR(exp_ff_integral(1, x, 0, c, d, e) + exp_ff_integral(2, 0, x, c, d, e),
                    exp_ff_integral(3, 0, 0, c, d, e), 1e-15);
        // [x, x + 1] is the difference of two half lines, and oriented
        const double forward = exp_ff_integral(0, x, x + 1, c, d, e);
        EXPECT_NEAR(forward, exp_ff_integral(1, x, 0, c, d, e) - exp_ff_integral(1, x + 1, 0, c, d, e),
                    1e-15);
        EXPECT_GT(forward, 0.0);
        EXPECT_NEAR(exp_ff_integral(0, x + 1, x, c, d, e), -forward, 1e-15);
    }
}

// The value is sqrt(1 + d^2) times d/de of the distribution-weighted
// integral: check it against a central difference of the quadrature.
TEST(ExpFFIntegral, IsTheScaledDerivativeOfTheWeightedIntegral)
{
    tbsm_work *w = tbsm_work_alloc();
    w->epsabs = 1e-13;
    w->epsrel = 1e-13;
    struct Case {
        int range;
        double a, b, c, d, e;
    } cases[] = {
        {0, -0.4, 1.1, 0.33, -0.9, 0.2}, {0, 1.0, -1.0, -0.2, 0.5, -0.3}, {1, 0.3, 0, 0.12, -0.31, -0.4},
        {2, 0, 0.6, -0.5, 1.7, 0.1},     {3, 0, 0, 0.8, 0.45, 0.9},
    };
    const double h = 1e-4;
    for (const Case &k : cases) {
        double up, down;
        ASSERT_EQ(tbsm_work_stdinteg(k.range, k.a, k.b, k.c, k.d, k.e + h, &up, w), GSL_SUCCESS);
        ASSERT_EQ(tbsm_work_stdinteg(k.range, k.a, k.b, k.c, k.d, k.e - h, &down, w), GSL_SUCCESS);
        const double derivative = (up - down) / (2 * h);
        EXPECT_NEAR(exp_ff_integral(k.range, k.a, k.b, k.c, k.d, k.e) / std::sqrt(1 + k.d * k.d),
                    derivative, 1e-8)
            << "range " << k.range;
    }
    tbsm_work_free(w);
}

TEST(StdintegFun, IsTheShiftedIntegrand)
{
    tbsm::stdinteg_block p{-0.5, 0.25};
    EXPECT_DOUBLE_EQ(tbsm::stdinteg_fun(0.8, &p),
              gsl_ran_ugaussian_pdf(0.8) * gsl_cdf_ugaussian_P(-0.5 * 0.8 + 0.25));
}
