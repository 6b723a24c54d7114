/*
 * Checks the density and distribution of period-2 capitalisation, both from the raw function and
 * from the wrapper that picks a bank. The fixture turns the threshold pair ka, kb into the raw
 * function's arguments once, before each test, and the tests then vary the form, size,
 * capitalisation or solver settings. Results are compared with finite differences, bit for bit
 * with a second call, or with the captured report chain.
 */
#include <cmath>

#include "support/reports.h"

using tbsm_test::ChainIs;
using tbsm_test::same_bits;
using tbsm_test::sentinel;

namespace {

class Cap2 : public tbsm_test::ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        double impact;
        tbsm_k_dags_impacted(ka, kb, &impact, &kdag, &params);
        // The arguments come from the parameters as they stand here, so a test that changes params
        // later keeps these a, b and kdag.
        a = tbsm_eps_star(impact, &params);
        b = tbsm_eps_star(ka, &params);
    }

    // Fixes the cap at bank A's and returns the status unchecked, so the same helper serves both
    // the success and the failure tests.
    int raw(int ratio, double c, double *pdf, double *cdf, double size = 1.0)
    {
        return tbsm_raw_cap2_pdf_cdf(a, b, kdag, ratio, params.cap_a, size, c, pdf, cdf, &params, work);
    }

    const double ka = -0.85, kb = -1.0;
    double a = 0, b = 0, kdag = 0;
};

} // namespace

// The density is the derivative of the distribution in c (up to the sign
// the density drops), both forms.
TEST_F(Cap2, DensityIsTheDerivativeOfTheDistribution)
{
    // The difference quotient below divides any error in cdf by 2h = 2e-5, so an error of 1e-12
    // grows to about 5e-8 in the slope.
    work->epsabs = work->epsrel = 1e-12;
    work->max_iter = 200;
    struct Case {
        int ratio;
        double t, size; // c is the capitalisation at threshold t
    } cases[] = {{1, -1.0, 1.0}, {1, 0.8, 1.0}, {0, -0.5, 2.0}, {0, 1.5, 2.0}};
    for (Case k : cases) {
        // Starting from a threshold t and deriving c from it puts the root at a known place inside
        // [-5, 5], away from the clamp.
        const double c = tbsm_test::capitalisation(a, b, k.t, k.ratio, params.cap_a, k.size, params, work);
        double pdf, cdf, up, down, ignored;
        ASSERT_EQ(raw(k.ratio, c, &pdf, &cdf, k.size), GSL_SUCCESS);
        const double h = 1e-5;
        ASSERT_EQ(raw(k.ratio, c + h, &ignored, &up, k.size), GSL_SUCCESS);
        ASSERT_EQ(raw(k.ratio, c - h, &ignored, &down, k.size), GSL_SUCCESS);
        EXPECT_GE(cdf, 0.0);
        EXPECT_LE(cdf, 1.0);
        EXPECT_GT(pdf, 0.0);
        // The absolute value is needed because the distribution may fall as c rises, while the
        // density is reported as positive.
        EXPECT_NEAR(pdf, std::fabs(up - down) / (2 * h), 1e-6 * pdf) << k.ratio << " " << c;
    }
}

TEST_F(Cap2, SizeHasNoEffectInTheRatioForm)
{
    double p1, c1, p2, c2;
    ASSERT_EQ(raw(1, 0.08, &p1, &c1, 1.0), GSL_SUCCESS);
    ASSERT_EQ(raw(1, 0.08, &p2, &c2, 40.0), GSL_SUCCESS);
    EXPECT_GT(c1, 0.0); // a root inside the bracket, not a clamp
    EXPECT_LT(c1, 1.0);
    EXPECT_TRUE(same_bits(p1, p2) && same_bits(c1, c2));
}

TEST_F(Cap2, UnreachableCapitalisationIsEvaluatedAtTheClamp)
{
    // far below the range of C on [-5, 5]: the threshold clamps to an end,
    // and every such c gives the same outputs
    double p1 = sentinel, c1 = sentinel, p2, c2;
    ASSERT_EQ(raw(1, -1e3, &p1, &c1), GSL_SUCCESS);
    ASSERT_EQ(raw(1, -2e3, &p2, &c2), GSL_SUCCESS);
    EXPECT_TRUE(same_bits(p1, p2) && same_bits(c1, c2));
    EXPECT_GE(c1, 0.0);
    EXPECT_LE(c1, 1.0);
    EXPECT_TRUE(capture.reports().empty());
}

TEST_F(Cap2, WrapperSelectsTheBank)
{
    double pdf, cdf, rpdf, rcdf;
    ASSERT_EQ(tbsm_cap2_pdf_cdf(ka, kb, 0, 1, 0.08, &pdf, &cdf, &params, work), GSL_SUCCESS);
    ASSERT_EQ(raw(1, 0.08, &rpdf, &rcdf, params.size_a), GSL_SUCCESS);
    EXPECT_TRUE(same_bits(pdf, rpdf) && same_bits(cdf, rcdf));

    // bank B: same price impact and kdag, its own threshold, cap and size
    b = tbsm_eps_star(kb, &params);
    ASSERT_EQ(tbsm_cap2_pdf_cdf(ka, kb, 1, 0, 0.2, &pdf, &cdf, &params, work), GSL_SUCCESS);
    // Called directly because raw() would pass bank A's cap.
    ASSERT_EQ(tbsm_raw_cap2_pdf_cdf(a, b, kdag, 0, params.cap_b, params.size_b, 0.2, &rpdf, &rcdf, &params, work),
              GSL_SUCCESS);
    EXPECT_TRUE(same_bits(pdf, rpdf) && same_bits(cdf, rcdf));
    double p7, c7; // any non-zero selector is bank B
    ASSERT_EQ(tbsm_cap2_pdf_cdf(ka, kb, 7, 0, 0.2, &p7, &c7, &params, work), GSL_SUCCESS);
    EXPECT_TRUE(same_bits(pdf, p7) && same_bits(cdf, c7));
}

TEST_F(Cap2, FailureLeavesOutputsAndAddsNoWrapperReport)
{
    work->max_iter = 1;
    work->epsabs = work->epsrel = 1e-14;
    // Innermost report first; the same three are expected from the wrapper, which passes the
    // failure on without a fourth.
    const std::vector<tbsm_test::Expected> want = {
        {"root solver iterations failed to converge", GSL_CONTINUE},
        {"Failed finding root when computing tailrisk", GSL_EFAILED},
        {"Could not find eps_dag_2 corresponding to given period 2 capitalisation", GSL_EFAILED}};
    double pdf = sentinel, cdf = sentinel;
    EXPECT_EQ(raw(1, params.tail_cap, &pdf, &cdf), GSL_EFAILED);
    EXPECT_TRUE(ChainIs(capture.reports(), want));
    // Without this the second chain would be appended to the first.
    capture.clear();
    EXPECT_EQ(tbsm_cap2_pdf_cdf(ka, kb, 0, 1, params.tail_cap, &pdf, &cdf, &params, work), GSL_EFAILED);
    EXPECT_TRUE(ChainIs(capture.reports(), want));
    EXPECT_EQ(pdf, sentinel);
    EXPECT_EQ(cdf, sentinel);
}

TEST_F(Cap2, DegenerateInputsGiveIEEEValues)
{
    double pdf, cdf;
    params.x_vol = 0; // the innovation divides by x_vol
    ASSERT_EQ(raw(1, 0.1, &pdf, &cdf), GSL_SUCCESS);
    EXPECT_TRUE(cdf == 0.0 || cdf == 1.0 || std::isnan(cdf));
    // Written as a negated comparison so that NaN passes: NaN < 0 is false, whereas EXPECT_GE
    // would fail on it.
    EXPECT_FALSE(pdf < 0.0);
    params = tbsm_test::baseline();
    ASSERT_EQ(raw(0, 0.1, &pdf, &cdf, 0.0), GSL_SUCCESS); // size 0: D = 0
    EXPECT_FALSE(pdf < 0.0);
}
