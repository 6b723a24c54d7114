#include <cmath>
#include <string>

#include <gsl/gsl_cdf.h>

#include "kernels/kernels.h"
#include "support/reports.h"

using tbsm_test::ChainIs;
using tbsm_test::sentinel;

namespace {

using FindZ = tbsm_test::ModelTest;

} // namespace

// The worked examples: their values are the exact roots; the search stops
// inside its interval test, |error| <= epsabs + epsrel |t|.
TEST_F(FindZ, FindsTheSmallestSolution)
{
    struct Case {
        double a, b, c, d, z;
    } cases[] = {
        {-3, 5, 1, 0, -2.9930959}, // three roots: -2.99, 0.558, 1.833; bracket [A, -h]
        {0, 5, 1, 0, 4.9999986},   // g(-h) <= 0: bracket [h, A + B]
        {1, 1, 1, 0, 1.9759180},   // B <= sqrt(2 pi): one root in [A, A + B]
        {-1, 1.5, 1.0 / 0.9, -0.1, 0.0}, // a bound's shape; z from the residual below
    };
    for (const Case &c : cases) {
        double z = sentinel;
        ASSERT_EQ(tbsm::findz(c.a, c.b, c.c, c.d, &z, work), GSL_SUCCESS);
        const double tol = 2e-5 * (1.0 + std::fabs(z));
        if (c.z != 0.0)
            EXPECT_NEAR(z, c.z, tol) << c.a << " " << c.b;
        // z solves z = a + b Phi(c z + d) to the search's tolerance
        EXPECT_NEAR(z, c.a + c.b * gsl_cdf_ugaussian_P(c.c * z + c.d), tol * (1 + c.b * c.c));
    }
    EXPECT_TRUE(capture.reports().empty());
}

TEST_F(FindZ, ZeroScaleGivesTheShiftWithoutASearch)
{
    double z = sentinel;
    work->max_iter = -1; // any iteration would still run once; none may run at all
    ASSERT_EQ(tbsm::findz(0.7, 0.0, 2.0, 0.3, &z, work), GSL_SUCCESS);
    EXPECT_DOUBLE_EQ(z, 0.7);
}

TEST_F(FindZ, ScaleAtTheThresholdKeepsTheSingleRootBracket)
{
    // B exactly the double nearest sqrt(2 pi): g is monotone, one root in [A, A + B].
    const double r = 2.5066282746310007;
    double z = sentinel;
    ASSERT_EQ(tbsm::findz(-1.0, r, 1.0, 0.0, &z, work), GSL_SUCCESS);
    EXPECT_NEAR(z, -1.0 + r * gsl_cdf_ugaussian_P(z), 1e-4);
    EXPECT_GE(z, -1.0);
    EXPECT_LE(z, -1.0 + r);
}

TEST_F(FindZ, OppositeSignsReverseTheBracket)
{
    double z = sentinel;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(tbsm::findz(0.0, -1.0, 1.0, 0.0, &z, work), GSL_EINVAL);
    const std::string debug = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(z, sentinel);
    EXPECT_EQ(debug.rfind("# error debug: x0 = 0, y0 = 0.5; x1 = -1, y1 = ", 0), 0u) << debug;
    // findz adds no report of its own
    EXPECT_TRUE(ChainIs(capture.reports(),
                        {{"*", GSL_EINVAL}, {"root solver could not be initialized", GSL_EINVAL}}));
}

// Far in the lower tail Phi(A) underflows to 0, so g(A) is exactly 0 and the
// bracket [h, A + B] is taken although g(-h) > 0; where A + B < h it is
// reversed, where A + B is just above h, g is positive at both its ends, and
// where it holds a sign change the root in it is the largest of three.
// The smallest root, A + B Phi(t), is A in double precision (B Phi(t) is far
// below half an ulp of A): the search returns it at once, with no report and
// no debug line.
TEST_F(FindZ, UnderflowedTailReturnsTheShiftInsteadOfARefusedBracket)
{
    struct Case {
        double a, b, c, d;
    } cases[] = {
        {-40.0, 5.0, 1.0, 0.0},          // A = -40, A + B = -35 < h = 1.18
        {-0.5, 0.5, 70.71, -21.21},      // bank A's bound at rho = 0.9999
        {-0.5, 0.5, 707.1, -212.1},      // at rho = 0.999999
        {-0.995, 0.5, 70.71, 21.21},     // at rho = -0.9999, p = 0.01
        {-149.4926, 152.3963, 1.0, 0.0}, // h = 2.866 < A + B = 2.904, g(h) = 0.28
        {-40.0, 60.0, 1.0, 0.0},         // g(h) = -17 < 0 < g(A + B): roots -40, 0.45, 20
    };
    for (const Case &c : cases) {
        const double A = c.a * c.c + c.d;
        const double B = c.b * c.c;
        const double h = std::sqrt(2.0 * std::log(B / 2.5066282746310007));
        ASSERT_EQ(gsl_cdf_ugaussian_P(A), 0.0) << c.a; // the case, in this build
        tbsm::zeq_block zb{A, B};
        ASSERT_GT(tbsm::zfun(-h, &zb), 0.0) << c.a;
        double z = sentinel;
        ::testing::internal::CaptureStderr();
        ASSERT_EQ(tbsm::findz(c.a, c.b, c.c, c.d, &z, work), GSL_SUCCESS) << c.a;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(z, (A - c.d) / c.c) << c.a;
    }
    EXPECT_TRUE(capture.reports().empty());
}

TEST(ZFun, IsTheShiftedEquation)
{
    tbsm::zeq_block zb{0.25, 3.0};
    EXPECT_DOUBLE_EQ(tbsm::zfun(0.25, &zb), -gsl_cdf_ugaussian_P(0.25) * 3.0);
    EXPECT_DOUBLE_EQ(tbsm::zfun(1.0, &zb), (1.0 - 0.25) - gsl_cdf_ugaussian_P(1.0) * 3.0);
}
