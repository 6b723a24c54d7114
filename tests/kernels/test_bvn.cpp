// The bivariate normal distribution against 30-digit golden values
// (tools/gen_bvn_golden.py) and its identities.
#include <cmath>
#include <cstdio>
#include <limits>

#include <gsl/gsl_cdf.h>
#include <gtest/gtest.h>

#include "kernels/kernels.h"
#include "support/reports.h"

namespace {

struct bvn_case {
    double x, y, rho, value;
};

#include "bvn_golden.inc"

constexpr double pi = 3.141592653589793238462643383279502884;
constexpr double inf = std::numeric_limits<double>::infinity();

double Phi(double x) { return gsl_cdf_ugaussian_P(x); }

TEST(Bvn, GoldenTableWithinOneEMinus15)
{
    double worst = 0.0;
    const bvn_case *worst_case = nullptr;
    for (const bvn_case &g : bvn_golden) {
        const double got = tbsm::bvn_cdf(g.x, g.y, g.rho);
        const double err = std::fabs(got - g.value);
        EXPECT_LE(err, 1e-15) << "Phi2(" << g.x << ", " << g.y << "; " << g.rho << ") = "
                              << testing::PrintToString(got) << ", golden " << g.value;
        if (err >= worst) {
            worst = err;
            worst_case = &g;
        }
    }
    ASSERT_NE(worst_case, nullptr);
    std::printf("largest error %.3g at Phi2(%g, %g; %g)\n", worst, worst_case->x,
                worst_case->y, worst_case->rho);
}

// The vectorised rule's sum (the fast search's) and Phi through erfc hold
// the same bound: a prepared correlation, vectorised, against the golden
// values, with Phi(x), Phi(y) from erfc as that setting computes them.
TEST(Bvn, VectorisedSumsWithinOneEMinus15)
{
    double worst = 0.0;
    for (const bvn_case &g : bvn_golden) {
        const tbsm::bvn_corr corr(g.rho, std::sqrt((1.0 - g.rho) * (1.0 + g.rho)), true);
        const double got = corr(g.x, g.y, tbsm::Phi_erfc(g.x), tbsm::Phi_erfc(g.y));
        const double err = std::fabs(got - g.value);
        EXPECT_LE(err, 1e-15) << "Phi2(" << g.x << ", " << g.y << "; " << g.rho << ") = "
                              << testing::PrintToString(got) << ", golden " << g.value;
        worst = std::fmax(worst, err);
    }
    std::printf("largest error %.3g\n", worst);
}

TEST(Bvn, OriginIsQuarterPlusArcsine)
{
    for (const double rho : {-0.9999, -0.99, -0.93, -0.925, -0.9, -0.6, -0.3, -1e-3, 0.0, 0.1,
                             0.3, 0.5, 0.75, 0.8, 0.925, 0.95, 0.999, 0.9999}) {
        const double expect = 0.25 + std::asin(rho) / (2.0 * pi);
        EXPECT_NEAR(tbsm::bvn_cdf(0.0, 0.0, rho), expect, 1e-15) << "rho " << rho;
    }
}

// To rounding: on x87 either side may keep the product in extended precision.
TEST(Bvn, IndependenceGivesTheProduct)
{
    for (const double x : {-6.0, -1.3, 0.0, 0.4, 2.5})
        for (const double y : {-3.0, -0.2, 1.0, 7.0})
            EXPECT_DOUBLE_EQ(tbsm::bvn_cdf(x, y, 0.0), Phi(x) * Phi(y)) << x << ", " << y;
}

TEST(Bvn, PerfectCorrelationLimits)
{
    // rho = +-1 exactly (rho_c = 0) gives the limits; rho_c > 0 small
    // approaches them at a rate of order rho_c.
    const double xs[] = {-3.0, -0.5, 0.0, 0.8, 2.0};
    for (const double x : xs) {
        for (const double y : xs) {
            SCOPED_TRACE(testing::Message() << "x " << x << " y " << y);
            const double upper = Phi(std::fmin(x, y));
            const double lower = std::fmax(0.0, Phi(x) + Phi(y) - 1.0);
            EXPECT_EQ(tbsm::bvn_cdf(x, y, 1.0), upper);
            EXPECT_NEAR(tbsm::bvn_cdf(x, y, -1.0), lower, 4e-16);
            for (const double rc : {1e-4, 1e-7, 1e-10}) {
                const double rho = std::sqrt(1.0 - rc * rc);
                EXPECT_NEAR(tbsm::bvn_cdf(x, y, rho, rc), upper, rc);
                EXPECT_NEAR(tbsm::bvn_cdf(x, y, -rho, rc), lower, rc);
            }
        }
    }
}

TEST(Bvn, SymmetriesAcrossBranches)
{
    // Phi2 is symmetric in x and y, and Phi2(x, y; rho) + Phi2(x, -y; -rho) = Phi(x).
    for (const double rho : {-0.97, -0.8, -0.4, -0.1, 0.2, 0.5, 0.9, 0.93, 0.999})
        for (const double x : {-2.2, -0.4, 0.0, 1.1, 3.5})
            for (const double y : {-1.7, 0.3, 2.6}) {
                SCOPED_TRACE(testing::Message() << x << ", " << y << "; " << rho);
                const double v = tbsm::bvn_cdf(x, y, rho);
                EXPECT_NEAR(tbsm::bvn_cdf(y, x, rho), v, 4e-16);
                EXPECT_NEAR(v + tbsm::bvn_cdf(x, -y, -rho), Phi(x), 1e-15);
            }
}

// A correlation prepared once serves -rho as well: the nodes' sines and
// theta change sign exactly, so the values are those of a preparation at
// -rho, bit for bit, in every branch (6, 12, 20 points, near +-1).
TEST(Bvn, PreparedCorrelationReflects)
{
    for (const double rho : {-0.97, -0.6, -0.2, 0.1, 0.5, 0.8, 0.93, 0.9999})
        for (const double x : {-7.5, -2.2, -0.4, 0.0, 1.1, 3.5})
            for (const double y : {-1.7, 0.3, 2.6, 6.0}) {
                SCOPED_TRACE(testing::Message() << x << ", " << y << "; " << rho);
                const double rho_c = std::sqrt((1.0 - rho) * (1.0 + rho));
                const tbsm::bvn_corr corr(rho, rho_c);
                EXPECT_EQ(corr.reflected(x, y, Phi(x), Phi(y)),
                          tbsm::bvn_cdf(x, y, -rho, rho_c));
                EXPECT_EQ(corr(x, y, Phi(x), Phi(y)), tbsm::bvn_cdf(x, y, rho, rho_c));
            }
}

TEST(Bvn, EndsOfTheLineAndNaN)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const double rho : {-0.95, -0.5, 0.0, 0.6, 0.95}) {
        SCOPED_TRACE(testing::Message() << "rho " << rho);
        EXPECT_EQ(tbsm::bvn_cdf(-inf, 0.3, rho), 0.0);
        EXPECT_EQ(tbsm::bvn_cdf(1.0, -inf, rho), 0.0);
        EXPECT_EQ(tbsm::bvn_cdf(inf, 0.3, rho), Phi(0.3));
        EXPECT_EQ(tbsm::bvn_cdf(-1.2, inf, rho), Phi(-1.2));
        EXPECT_EQ(tbsm::bvn_cdf(inf, inf, rho), 1.0);
        EXPECT_EQ(tbsm::bvn_cdf(-45.0, 2.0, rho), 0.0);
        EXPECT_TRUE(std::isnan(tbsm::bvn_cdf(nan, 0.0, rho)));
        EXPECT_TRUE(std::isnan(tbsm::bvn_cdf(0.0, nan, rho)));
    }
    EXPECT_TRUE(std::isnan(tbsm::bvn_cdf(0.0, 0.0, nan)));
    EXPECT_TRUE(std::isnan(tbsm::bvn_cdf(0.5, 0.5, 1.5)));
}

} // namespace
