#include <cmath>

#include <gsl/gsl_cdf.h>

#include "support/reports.h"

using tbsm_test::ChainIs;
using tbsm_test::sentinel;

namespace {

class StdInteg : public tbsm_test::ModelTest {
protected:
    double integral(int range, double a, double b, double c, double d, double e)
    {
        double r = sentinel;
        EXPECT_EQ(tbsm_work_stdinteg(range, a, b, c, d, e, &r, work), GSL_SUCCESS);
        return r;
    }
};

double Phi(double x) { return gsl_cdf_ugaussian_P(x); }

} // namespace

// Closed forms with c = 0 or d = 0, each to the quadrature's tolerance.
TEST_F(StdInteg, ClosedFormSpecialCases)
{
    const double e = 0.37, c = 0.8, d = -1.3, a = -0.4, b = 1.2;
    const double g = std::exp(c * c / 2);
    struct Case {
        const char *name;
        int range;
        double a, b, c, d, expected;
    } cases[] = {
        {"c = d = 0, line", 3, 0, 0, 0, 0, Phi(e)},
        {"c = 0, line", 3, 0, 0, 0, d, Phi(e / std::sqrt(1 + d * d))},
        {"d = 0, line", 3, 0, 0, c, 0, Phi(e) * g},
        {"d = 0, [a, inf)", 1, a, 0, c, 0, Phi(e) * g * (1 - Phi(a - c))},
        {"d = 0, (-inf, b]", 2, 0, b, c, 0, Phi(e) * g * Phi(b - c)},
        {"d = 0, [a, b]", 0, a, b, c, 0, Phi(e) * g * (Phi(b - c) - Phi(a - c))},
        {"d = 0, [b, a] oriented", 0, b, a, c, 0, -Phi(e) * g * (Phi(b - c) - Phi(a - c))},
        {"c = 0, d = 0, [a, inf)", 1, a, 0, 0, 0, Phi(e) * (1 - Phi(a))},
        {"a = b", 0, a, a, c, d, 0.0},
    };
    for (const Case &k : cases)
        EXPECT_NEAR(integral(k.range, k.a, k.b, k.c, k.d, e), k.expected, 2e-5 * std::fabs(k.expected) + 1e-9)
            << k.name;
    EXPECT_TRUE(capture.reports().empty());
}

TEST_F(StdInteg, RangesAreConsistent)
{
    const double a = -0.6, b = 0.9, c = 0.45, d = 0.7, e = -0.2;
    const double finite = integral(0, a, b, c, d, e);
    // [a, b] is the difference of the half lines from a and from b
    EXPECT_NEAR(finite, integral(1, a, 0, c, d, e) - integral(1, b, 0, c, d, e), 3e-5 * finite);
    // the two half lines at a make up the whole line
    EXPECT_NEAR(integral(1, a, 0, c, d, e) + integral(2, 0, a, c, d, e), integral(3, 0, 0, c, d, e),
                3e-5);
    // swapping the limits negates, bit for bit
    EXPECT_EQ(integral(0, b, a, c, d, e), -finite);
    // unread limits are ignored
    EXPECT_EQ(integral(1, a, 123.0, c, d, e), integral(1, a, -7.0, c, d, e));
    EXPECT_EQ(integral(3, 5.0, 6.0, c, d, e), integral(3, 0, 0, c, d, e));
}

TEST_F(StdInteg, InvalidRangeTypeIsRefused)
{
    for (int range : {-1, 4, 100}) {
        capture.clear();
        double r = sentinel;
        EXPECT_EQ(tbsm_work_stdinteg(range, 0, 1, 0, 0, 0, &r, work), GSL_EINVAL);
        EXPECT_EQ(r, sentinel);
        EXPECT_TRUE(ChainIs(capture.reports(), {{"Invalid integration range spec", GSL_EINVAL}}));
    }
}

// A failed quadrature reports GSL's reason, then ours, and leaves the
// caller's result as it was.
TEST_F(StdInteg, FailedQuadratureLeavesTheResultUntouched)
{
    struct Case {
        const char *name;
        int limit;
        double epsabs, epsrel;
        int gsl_status;
    } cases[] = {
        {"limit beyond the workspace", 1000, 1e-5, 1e-5, GSL_EINVAL},
        {"tolerances GSL refuses", 128, 0.0, 0.0, GSL_EBADTOL},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        work->limit = k.limit;
        work->epsabs = k.epsabs;
        work->epsrel = k.epsrel;
        for (int range = 0; range < 4; ++range) {
            capture.clear();
            double r = sentinel;
            EXPECT_EQ(tbsm_work_stdinteg(range, -1.0, 2.0, 0.3, 0.8, 0.1, &r, work), GSL_EFAILED);
            EXPECT_EQ(r, sentinel);
            EXPECT_TRUE(ChainIs(capture.reports(),
                                {{"*", k.gsl_status}, {"Numerical integration failed", GSL_EFAILED}}));
        }
    }
}

TEST_F(StdInteg, OverflowingScaleIsNotGuarded)
{
    // exp(c^2/2) overflows past c ~ 37.7: the result is infinite or NaN.
    double r = sentinel;
    EXPECT_EQ(tbsm_work_stdinteg(3, 0, 0, 40.0, 0.0, 0.0, &r, work), GSL_SUCCESS);
    EXPECT_FALSE(std::isfinite(r));
}
