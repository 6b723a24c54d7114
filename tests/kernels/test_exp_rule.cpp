// The vectorised exponential sum of the bivariate normal's rule against
// the extended-precision exponential: each term within 4 ulps, the clamp
// at -708, lanes that do not mix, and the same bits at every width.
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "kernels/kernels.h"

namespace {

// exp(x) through the sum with one node: w = 1, s = 0, c = 1, h = -x.
double exp_by_rule(double x)
{
    const double one = 1.0, zero = 0.0;
    return tbsm::exp_rule_sum(&one, &zero, &one, 1, 0.0, -x);
}

TEST(ExpRule, EachTermWithinFourUlps)
{
    std::vector<double> xs = {0.0, -0.0, 1e-300, 2e-16, -1e-300, -0.5, -0.34657359, -0.34657360,
                              -1.0, -2.5, -10.0, -37.4, -100.0, -500.0, -707.9};
    for (double x = -40.0; x < 0.3; x += 0.0137)
        xs.push_back(x);
    for (const double x : xs) {
        const long double exact = std::exp(static_cast<long double>(x));
        const double got = exp_by_rule(x);
        EXPECT_LE(std::fabs(static_cast<long double>(got) - exact) / exact, 4 * 2.2204460492503131e-16L)
            << "exp(" << x << ") = " << got;
    }
}

TEST(ExpRule, ArgumentsBelowTheRangeAreTakenAtTheClampNaNStaysNaN)
{
    // exp(-708) < 3.4e-308: a term below it adds nothing a sum can show.
    for (const double x : {-708.0, -745.2, -1e6, -HUGE_VAL})
        EXPECT_EQ(exp_by_rule(x), exp_by_rule(-708.0)) << x;
    EXPECT_LT(exp_by_rule(-708.0), 3.4e-308);
    EXPECT_GT(exp_by_rule(-708.0), 0.0);
    EXPECT_TRUE(std::isnan(exp_by_rule(NAN)));
}

// Sums over even and odd counts, with weights, against a loop over exp:
// the lanes neither mix nor drop a node.
TEST(ExpRule, SumsAgreeWithTheLoop)
{
    const double w[7] = {0.1, 0.7, 0.3, 1.9, 0.25, 0.05, 1.0};
    const double s[7] = {-0.9, -0.5, -0.1, 0.0, 0.2, 0.6, 0.95};
    const double c[7] = {1.2, 1.05, 1.0, 1.0, 1.02, 1.4, 9.0};
    const double xy = 0.8, h = 1.3;
    for (int count = 1; count <= 7; ++count) {
        double want = 0.0;
        for (int n = 0; n < count; ++n)
            want += w[n] * std::exp((s[n] * xy - h) * c[n]);
        EXPECT_NEAR(tbsm::exp_rule_sum(w, s, c, count, xy, h), want, 8e-16 * want) << count;
    }
}

// Two and four nodes at a time give the same bits: the same operations in
// every lane, the terms added in node order.  Random rules of every count
// up to 24 nodes, arguments from -60 to 0 and a few out of range.
TEST(ExpRule, EveryWidthGivesTheSameBits)
{
#if defined(__x86_64__)
    if (!__builtin_cpu_supports("avx2"))
        GTEST_SKIP() << "no AVX2 on this processor: one width only";
#endif
    std::mt19937_64 random(20261216);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int trial = 0; trial < 2000; ++trial) {
        const int count = 1 + trial % 24;
        std::vector<double> w(count), s(count), c(count);
        for (int n = 0; n < count; ++n) {
            w[n] = unit(random);
            s[n] = 2.0 * unit(random) - 1.0;
            c[n] = 1.0 + 3.0 * unit(random);
        }
        const double xy = 20.0 * unit(random) - 10.0;
        const double h = trial % 97 == 0 ? 1e4 : 0.5 * std::fabs(xy) + 15.0 * unit(random);
        const double two = tbsm::exp_rule_sum(w.data(), s.data(), c.data(), count, xy, h,
                                              tbsm::exp_rule_width::two);
        const double four = tbsm::exp_rule_sum(w.data(), s.data(), c.data(), count, xy, h,
                                               tbsm::exp_rule_width::four);
        EXPECT_EQ(std::memcmp(&two, &four, sizeof two), 0)
            << "count " << count << ": " << two << " against " << four;
    }
}

} // namespace
