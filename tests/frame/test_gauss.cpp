/*
 * Checks the normal density, distribution and quantile functions against known values and against
 * each other, then the text the error handler writes. The handler tests capture stderr. The second
 * one installs errhandler as GSL's handler and makes an integral fail, so that GSL's own report
 * and the library's both pass through it.
 */
#include <cmath>
#include <string>

#include "support/reports.h"

TEST(Gauss, ValuesAtTheLandmarks)
{
    EXPECT_DOUBLE_EQ(gpdf(0.0), 1.0 / std::sqrt(2.0 * M_PI));
    EXPECT_EQ(gcdf(0.0), 0.5);
    EXPECT_EQ(gicdf(0.5), 0.0);
    EXPECT_EQ(gicdf(0.0), -INFINITY);
    EXPECT_EQ(gicdf(1.0), INFINITY);
    EXPECT_TRUE(std::isnan(gicdf(1.5)));
    EXPECT_TRUE(std::isnan(gicdf(-0.1)));
}

TEST(Gauss, QuantileInvertsDistribution)
{
    for (double x : {-30.0, -8.0, -1.5, -1e-9, 0.3, 2.0}) {
        EXPECT_NEAR(gicdf(gcdf(x)), x, 1e-12 * (1.0 + std::fabs(x))) << x;
        // The central difference over a width of 2e-6 must equal that width times the density,
        // which ties gpdf to gcdf.
        EXPECT_NEAR(gcdf(x + 1e-6) - gcdf(x - 1e-6), 2e-6 * gpdf(x), 1e-12) << x;
    }
}

TEST(ErrHandler, PrintsOneLinePerReportAndReturns)
{
    ::testing::internal::CaptureStderr();
    errhandler("Numerical integration failed", "tbsm", 123, 5);
    errhandler("x", "f", -1, -2);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "gsl error @ tbsm(123): Numerical integration failed [5]\n"
              "gsl error @ f(-1): x [-2]\n");
}

TEST(ErrHandler, InstalledItPrintsEveryReportOfAChain)
{
    tbsm_work *w = tbsm_work_alloc();
    w->limit = 1000; // GSL refuses a limit beyond the workspace
    double r = tbsm_test::sentinel;
    gsl_error_handler_t *old = gsl_set_error_handler(&errhandler);
    ::testing::internal::CaptureStderr();
    const int status = tbsm_work_stdinteg(3, 0, 0, 0, 0, 0, &r, w);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // GSL's handler is process-wide, so the old one is put back before the checks and later tests.
    gsl_set_error_handler(old);
    EXPECT_EQ(status, GSL_EFAILED);
    EXPECT_NE(err.find("iteration limit exceeds available workspace [4]\n"), std::string::npos) << err;
    EXPECT_NE(err.find("gsl error @ tbsm("), std::string::npos) << err;
    EXPECT_NE(err.find("): Numerical integration failed [5]\n"), std::string::npos) << err;
    EXPECT_LT(err.find("iteration limit"), err.find("Numerical integration failed"));
    tbsm_work_free(w);
}
