/*
 * Pins the shock transforms and the price impact built on them to hand-worked numbers, exact
 * identities and limit cases. Each test copies one parameter record and changes only the fields
 * under study, so the cases stay independent. The threshold transforms are checked first, and
 * their values then serve to predict the size-weighted impact and its blend with a base value.
 */
#include <cmath>

#include <gsl/gsl_cdf.h>

#include "support/reports.h"

namespace {

// The worked example of the price impact.
tbsm_params example()
{
    tbsm_params p = tbsm_test::baseline();
    p.rho = 0.5;
    p.x = 0.2;
    p.price_base = 0.1;
    p.price_slope = 0.3;
    p.size_a = 1;
    p.size_b = 3;
    p.kdag_base = 0.05;
    p.kdag_weight = 0.25;
    return p;
}

} // namespace

TEST(Shocks, WorkedExample)
{
    const tbsm_params p = example();
    // With s = sqrt(1 - 0.5^2) = 0.8660254, this is (0.4 - 0.5 * 0.2) / s = 0.3 / 0.8660254.
    EXPECT_NEAR(tbsm_eps_star(0.4, &p), 0.3464102, 5e-8);
    EXPECT_NEAR(tbsm_eps_star(-0.1, &p), -0.2309401, 5e-8);
    EXPECT_NEAR(tbsm_N_star(0.4, &p), 0.6354828, 5e-8);
    EXPECT_NEAR(tbsm_N_star(-0.1, &p), 0.4086807, 5e-8);
    double impact = tbsm_test::sentinel, kdag = tbsm_test::sentinel;
    EXPECT_EQ(tbsm_k_dags_impacted(0.4, -0.1, &impact, &kdag, &p), GSL_SUCCESS);
    // The sizes 1 and 3 weight the two probabilities: 0.1 + 0.3 * (0.6354828 + 3 * 0.4086807) / 4.
    EXPECT_NEAR(impact, 0.2396144, 5e-8);
    EXPECT_NEAR(kdag, 0.0974036, 5e-8);
    EXPECT_EQ(kdag, (1 - 0.25) * 0.05 + 0.25 * impact);
}

TEST(Shocks, TransformsAndInverse)
{
    const tbsm_params p = example();
    const double rx = p.rho * p.x;
    EXPECT_EQ(tbsm_eps_star(rx, &p), 0.0);
    EXPECT_EQ(tbsm_N_star(rx, &p), 0.5);
    EXPECT_EQ(tbsm_N_star_inv(0.5, &p), rx);
    EXPECT_EQ(tbsm_N_star_inv(0.0, &p), -INFINITY);
    EXPECT_EQ(tbsm_N_star_inv(1.0, &p), INFINITY);
    for (double k : {-3.0, -0.7, 0.0, 0.25, 1.9})
        EXPECT_NEAR(tbsm_N_star_inv(tbsm_N_star(k, &p), &p), k, 1e-13) << k;
    // The absolute term carries the bound for tiny q: at 1e-9 the relative part is only 1e-23.
    for (double q : {1e-9, 0.01, 0.3, 0.5, 0.77, 0.999})
        EXPECT_NEAR(tbsm_N_star(tbsm_N_star_inv(q, &p), &p), q, 4e-16 + 1e-14 * q) << q;

    tbsm_params p0 = p;
    p0.rho = 0.0; // s = 1: the plain normal
    for (double k : {-1.2, 0.4}) {
        EXPECT_EQ(tbsm_eps_star(k, &p0), k);
        EXPECT_EQ(tbsm_N_star(k, &p0), gsl_cdf_ugaussian_P(k));
        EXPECT_EQ(tbsm_N_star_inv(gcdf(k), &p0), gsl_cdf_ugaussian_Pinv(gcdf(k)));
    }
}

TEST(Shocks, PriceImpactWeightsAndBlend)
{
    tbsm_params p = example();
    double impact, kdag, impact2, kdag2;

    p.size_a = p.size_b = 2.5; // equal sizes: the thresholds are exchangeable
    tbsm_k_dags_impacted(0.4, -0.1, &impact, &kdag, &p);
    tbsm_k_dags_impacted(-0.1, 0.4, &impact2, &kdag2, &p);
    EXPECT_EQ(impact, impact2);
    EXPECT_NEAR(impact, p.price_base + p.price_slope * 0.5 * (tbsm_N_star(0.4, &p) + tbsm_N_star(-0.1, &p)),
                1e-15);

    p.size_a = 0; // bank A carries no weight
    tbsm_k_dags_impacted(0.4, -0.1, &impact, &kdag, &p);
    // Moving the first threshold from 0.4 to -5.0 must change nothing, since its weight is 0 / 3.
    tbsm_k_dags_impacted(-5.0, -0.1, &impact2, &kdag2, &p);
    EXPECT_EQ(impact, impact2);
    EXPECT_NEAR(impact, p.price_base + p.price_slope * tbsm_N_star(-0.1, &p), 1e-15);

    p = example();
    p.kdag_weight = 0;
    tbsm_k_dags_impacted(0.4, -0.1, &impact, &kdag, &p);
    EXPECT_EQ(kdag, p.kdag_base);
    p.kdag_weight = 1;
    tbsm_k_dags_impacted(0.4, -0.1, &impact, &kdag, &p);
    EXPECT_EQ(kdag, impact);
}

TEST(Shocks, OutOfRangeLoadingGivesNonFiniteValues)
{
    tbsm_params p = example();
    p.rho = 1.0; // s = 0
    // The numerator 1.0 - 0.2 is positive, so dividing by zero gives plus infinity; at k = rho * x
    // it is 0 / 0, hence NaN.
    EXPECT_EQ(tbsm_eps_star(1.0, &p), INFINITY);
    EXPECT_TRUE(std::isnan(tbsm_N_star(p.rho * p.x, &p)));
    p.rho = 1.5; // s is NaN
    EXPECT_TRUE(std::isnan(tbsm_eps_star(0.3, &p)));
    p = example();
    p.size_a = 1;
    p.size_b = -1; // total size 0
    double impact, kdag;
    // A zero total size still returns GSL_SUCCESS, so the status alone does not show that the
    // outputs are finite.
    EXPECT_EQ(tbsm_k_dags_impacted(0.4, -0.1, &impact, &kdag, &p), GSL_SUCCESS);
    EXPECT_FALSE(std::isfinite(impact));
    EXPECT_FALSE(std::isfinite(kdag));
}
