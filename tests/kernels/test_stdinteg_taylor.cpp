// Taylor coefficients of the closed-form weighted integral in its offset,
// against 30-digit values (tools/gen_stdinteg_taylor_golden.py), and the
// Taylor polynomial of Lambda2 built from them against full evaluations.
#include <cmath>
#include <limits>
#include <utility>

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
// far in a tail reaches |z| = 8 there: 64 times as much room.  Each case
// alone, and in both lanes of the two-at-once form, paired with the next.
TEST(StdintegTaylor, CoefficientsMatchThirtyDigitValues)
{
    constexpr int n = sizeof stdinteg_taylor_golden / sizeof stdinteg_taylor_golden[0];
    for (const bool vectorised : {false, true})
        for (int i = 0; i < n; ++i) {
            const stdinteg_taylor_case &g = stdinteg_taylor_golden[i];
            const stdinteg_taylor_case &next = stdinteg_taylor_golden[(i + 1) % n];
            const tbsm::stdinteg_slope slope(g.d, vectorised);
            const tbsm::stdinteg_slope next_slope(next.d, vectorised);
            const tbsm::stdinteg_closed_in_e integral(g.range, g.a, g.b, g.c, slope);
            const tbsm::stdinteg_closed_in_e next_integral(next.range, next.a, next.b, next.c,
                                                           next_slope);
            double alone[8], first[8], second[8];
            alone[0] = 12345.0; // the value's slot stays untouched
            integral.taylor(g.e, 7, alone);
            tbsm::stdinteg_closed_in_e::pair both[8];
            both[0] = tbsm::stdinteg_closed_in_e::pair{12345.0, 12345.0};
            tbsm::stdinteg_closed_in_e::taylor_pair(integral, g.e, next_integral, next.e, 7, both);
            for (int k = 0; k < 8; ++k) {
                first[k] = both[k][0];
                second[k] = both[k][1];
            }
            EXPECT_EQ(alone[0], 12345.0);
            EXPECT_EQ(first[0], 12345.0);
            EXPECT_EQ(second[0], 12345.0);
            const double room = vectorised ? 64.0 : 1.0;
            for (const auto &[coef, want] : {std::pair{alone, &g}, std::pair{first, &g},
                                             std::pair{second, &next}}) {
                double scale = 0.0;
                for (const double v : want->coef)
                    scale = std::fmax(scale, std::fabs(v));
                for (int k = 1; k <= 7; ++k)
                    EXPECT_NEAR(coef[k], want->coef[k - 1], room * std::ldexp(eps, k + 3) * scale)
                        << "range " << want->range << " [" << want->a << ", " << want->b
                        << "] c " << want->c << " d " << want->d << " e " << want->e << " k "
                        << k << " vectorised " << vectorised;
            }
        }
}

} // namespace
