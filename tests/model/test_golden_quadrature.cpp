// The quadrature engine, the default of a fresh work area, replays the
// golden table recorded from libtbsm64.so before the closed-form engine
// existed: every integral, Lambda2 and derivative, threshold search,
// capitalisation density, objective and a 3 x 3 grid.
//
// 64-bit: bit for bit.
//
// 32-bit: x87 keeps intermediates in extended precision, and its libm
// evaluates exp with the x87 f2xm1 instruction, whose last bits qemu's
// emulation need not share with a real CPU; a 32-bit table recorded under
// qemu could fail on hardware.  The 32-bit library is therefore compared
// with the 64-bit table within tolerances:
//   - values no root search decides (integrals, Lambda2, its derivative):
//     relative 1e-12, a few thousand ulps, far below the quadrature's 1e-5;
//   - values behind a root search (thresholds, densities, objectives,
//     bounds, the grid): the searches stop anywhere in a final bracket of
//     width up to 1e-5 + 1e-5 |x|, and a last-bit difference can send
//     Brent another way (it does in row 0 of the grid, 4e-5 apart), so
//     these agree within 5e-4 max(1, |v|): the bracket widths of both
//     libraries times the largest slope of an objective in its threshold.
#include <cmath>
#include <cstdio>

#include <gtest/gtest.h>

#include "support/reports.h"

namespace {

struct golden_stdinteg {
    int range;
    double a, b, c, d, e, result;
};
struct golden_lambda2 {
    double a, b, c, Lambda2, dLambda2;
};
struct golden_eps_dag_2 {
    double a, b;
    int ratio;
    double cap, size, c, eps_dag_2;
};
struct golden_cap2 {
    double a, b, kdag;
    int ratio;
    double cap, size, c, pdf, cdf;
};
struct golden_objective {
    double impact, k, kdag, cap, size, objective;
};

#include "golden_quadrature.inc"

::testing::AssertionResult Near(const char *got_expr, double got, double want,
                                double tolerance_32)
{
#if defined(__x86_64__)
    (void)tolerance_32;
    const bool ok = tbsm_test::same_bits(got, want);
#else
    const bool ok = std::fabs(got - want) <= tolerance_32;
#endif
    if (ok)
        return ::testing::AssertionSuccess();
    char text[160];
    std::snprintf(text, sizeof text, "%s = %a (%.17g), golden %a (%.17g)", got_expr, got, got,
                  want, want);
    return ::testing::AssertionFailure() << text;
}

// A value no root search decides.
::testing::AssertionResult Golden(const char *got_expr, const char *, double got, double want)
{
    return Near(got_expr, got, want, 1e-12 * std::fabs(want));
}

// A value behind a root search.
::testing::AssertionResult GoldenSearched(const char *got_expr, const char *, double got,
                                          double want)
{
    return Near(got_expr, got, want, 5e-4 * std::fmax(1.0, std::fabs(want)));
}

#define EXPECT_GOLDEN(got, want) EXPECT_PRED_FORMAT2(Golden, got, want)
#define EXPECT_GOLDEN_SEARCHED(got, want) EXPECT_PRED_FORMAT2(GoldenSearched, got, want)

class GoldenQuadrature : public tbsm_test::ModelTest {
protected:
    // Lambda2 and its derivative on the work area against the golden table.
    void expect_golden_lambda2()
    {
        for (const golden_lambda2 &g : golden_lambda2_cases) {
            SCOPED_TRACE(testing::Message() << "a " << g.a << " b " << g.b << " c " << g.c);
            double L = tbsm_test::sentinel;
            double dL = tbsm_test::sentinel;
            ASSERT_EQ(tbsm_map_coefs_period_2(g.a, g.b, g.c, &L, &dL, &params, work), 0);
            EXPECT_GOLDEN(L, g.Lambda2);
            EXPECT_GOLDEN(dL, g.dLambda2);
        }
    }
};

TEST_F(GoldenQuadrature, WeightedIntegralPerRangeType)
{
    for (const golden_stdinteg &g : golden_stdinteg_cases) {
        SCOPED_TRACE(testing::Message() << "range " << g.range << " a " << g.a << " b " << g.b);
        double S = tbsm_test::sentinel;
        ASSERT_EQ(tbsm_work_stdinteg(g.range, g.a, g.b, g.c, g.d, g.e, &S, work), 0);
        EXPECT_GOLDEN(S, g.result);
    }
}

TEST_F(GoldenQuadrature, Lambda2AndDerivative) { expect_golden_lambda2(); }

// A work area switched to the closed form and back is the default again.
TEST_F(GoldenQuadrature, EngineSwitchedBack)
{
    ASSERT_EQ(tbsm_work_set_engine(work, TBSM_ENGINE_CLOSED_FORM), 0);
    ASSERT_EQ(tbsm_work_set_engine(work, TBSM_ENGINE_QUADRATURE), 0);
    expect_golden_lambda2();
}

TEST_F(GoldenQuadrature, ThresholdSearch)
{
    for (const golden_eps_dag_2 &g : golden_eps_dag_2_cases) {
        SCOPED_TRACE(testing::Message() << "ratio " << g.ratio << " c " << g.c);
        double e = tbsm_test::sentinel;
        ASSERT_EQ(tbsm_find_eps_dag_2_given_c(g.a, g.b, g.ratio, g.cap, g.size, g.c, &e,
                                              &params, work),
                  0);
        EXPECT_GOLDEN_SEARCHED(e, g.eps_dag_2);
    }
}

TEST_F(GoldenQuadrature, CapitalisationDensityAndDistribution)
{
    for (const golden_cap2 &g : golden_cap2_cases) {
        SCOPED_TRACE(testing::Message() << "ratio " << g.ratio << " kdag " << g.kdag);
        double pdf = tbsm_test::sentinel;
        double cdf = tbsm_test::sentinel;
        ASSERT_EQ(tbsm_raw_cap2_pdf_cdf(g.a, g.b, g.kdag, g.ratio, g.cap, g.size, g.c, &pdf,
                                        &cdf, &params, work),
                  0);
        EXPECT_GOLDEN_SEARCHED(pdf, g.pdf);
        EXPECT_GOLDEN_SEARCHED(cdf, g.cdf);
    }
}

TEST_F(GoldenQuadrature, Objectives)
{
    for (const golden_objective &g : golden_objective_cases) {
        SCOPED_TRACE(testing::Message() << "k " << g.k);
        double o = tbsm_test::sentinel;
        ASSERT_EQ(tbsm_single_objective(g.impact, g.k, g.kdag, g.cap, g.size, &o, &params,
                                        work),
                  0);
        EXPECT_GOLDEN_SEARCHED(o, g.objective);
    }
}

TEST_F(GoldenQuadrature, ObjectiveGrid)
{
    constexpr int n = golden_grid_n;
    double pa[n * n], pb[n * n], ka[n * n], kb[n * n], oa[n * n], ob[n * n];
    double bound_a[n], bound_b[n];
    ASSERT_EQ(tbsm_compute_Omega_data(n, pa, pb, bound_a, bound_b, ka, kb, oa, ob, &params,
                                      work),
              0);
    for (int i = 0; i < n; ++i) {
        EXPECT_GOLDEN_SEARCHED(bound_a[i], golden_grid_bound_a[i]);
        EXPECT_GOLDEN_SEARCHED(bound_b[i], golden_grid_bound_b[i]);
    }
    for (int cell = 0; cell < n * n; ++cell) {
        SCOPED_TRACE(testing::Message() << "cell " << cell);
        EXPECT_GOLDEN_SEARCHED(ka[cell], golden_grid_ka[cell]);
        EXPECT_GOLDEN_SEARCHED(kb[cell], golden_grid_kb[cell]);
        EXPECT_GOLDEN_SEARCHED(oa[cell], golden_grid_omega_a[cell]);
        EXPECT_GOLDEN_SEARCHED(ob[cell], golden_grid_omega_b[cell]);
    }
}

} // namespace
