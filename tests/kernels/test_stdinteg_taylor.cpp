// Taylor coefficients of the closed-form weighted integral in its offset,
// against 30-digit values (tools/gen_stdinteg_taylor_golden.py), and the
// Taylor polynomial of Lambda2 built from them against full evaluations.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "model/model.h"
#include "support/reports.h"

namespace {

struct stdinteg_taylor_case {
    int range;
    double a, b, c, d, e;
    double coef[7]; // S^(k)(e)/k!, k = 1 to 7
};

#include "stdinteg_taylor_golden.inc"

constexpr double eps = std::numeric_limits<double>::epsilon();

// Coefficient k comes from K G_(k-1): K and G_0 (a difference of two Phi
// of absolute error about eps) carry a few roundings, and each upward step
// of the recurrence adds a few more relative to the largest term it
// combines (y0 G_j, j G_(j-1)/s^2 and the ends' He_j phi, all of the
// case's scale).  So coefficient k is held to 2^(k+3) eps of the case's
// largest coefficient.  The vectorised Phi (erfc) keeps only about x^2
// ulps of relative accuracy in the lower tail (kernels.h), and the case
// far in a tail reaches |z| = 8 there: 64 times as much room.
TEST(StdintegTaylor, CoefficientsMatchThirtyDigitValues)
{
    for (const bool vectorised : {false, true})
        for (const stdinteg_taylor_case &g : stdinteg_taylor_golden) {
            const double room = vectorised ? 64.0 : 1.0;
            const tbsm::stdinteg_slope slope(g.d, vectorised);
            const tbsm::stdinteg_closed_in_e integral(g.range, g.a, g.b, g.c, slope);
            double coef[8];
            coef[0] = 12345.0; // the value's slot stays untouched
            integral.taylor(g.e, 7, coef);
            EXPECT_EQ(coef[0], 12345.0);
            double scale = 0.0;
            for (const double v : g.coef)
                scale = std::fmax(scale, std::fabs(v));
            for (int k = 1; k <= 7; ++k)
                EXPECT_NEAR(coef[k], g.coef[k - 1], room * std::ldexp(eps, k + 3) * scale)
                    << "range " << g.range << " [" << g.a << ", " << g.b << "] c " << g.c
                    << " d " << g.d << " e " << g.e << " k " << k << " vectorised "
                    << vectorised;
        }
}

} // namespace
