#include <cmath>
#include <limits>

#include <gsl/gsl_cdf.h>

#include "support/reports.h"

using tbsm_test::ChainIs;
using tbsm_test::same_bits;
using tbsm_test::sentinel;

namespace {

class Objectives : public tbsm_test::ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        tbsm_k_dags_impacted(k, kb, &impact, &kdag, &params);
    }

    double objective()
    {
        double o = sentinel;
        EXPECT_EQ(tbsm_single_objective(impact, k, kdag, cap, size, &o, &params, work), GSL_SUCCESS);
        return o;
    }

    void only(double w_cap, double w_spread, double w_tail)
    {
        params.w_cap = w_cap;
        params.w_spread = w_spread;
        params.w_tail = w_tail;
    }

    // Lambda2 and L at the period-2 threshold of innovation z.
    void map_at(double z, double *L, double *Lambda2)
    {
        const double s = std::sqrt(1 - params.rho * params.rho);
        const double t = (kdag - (params.x_vol * z + (1 - params.x_decay) * params.x) * params.rho) / s;
        double I, K;
        ASSERT_EQ(tbsm_map_coefs(a(), b(), t, &I, &K, L, Lambda2, nullptr, &params, work), GSL_SUCCESS);
        last_I = I;
    }

    double a() const { return tbsm_eps_star(impact, &params); }
    double b() const { return tbsm_eps_star(k, &params); }

    const double k = -0.85, kb = -1.0, cap = 0.1, size = 1.5;
    double impact = 0, kdag = 0, last_I = 0;
};

} // namespace

TEST_F(Objectives, EachTermAgainstItsDefinition)
{
    double L, Lambda2;

    only(0.7, 0, 0); // capital level at z = 0
    map_at(0.0, &L, &Lambda2);
    EXPECT_DOUBLE_EQ(objective(), 0.7 * ((((last_I + cap) - 1) + Lambda2) * size));

    only(0, 0.4, 0); // -w_spread size |Lambda2(z2) - Lambda2(z1)|
    double L1, L2a, L2b;
    map_at(gsl_cdf_ugaussian_Pinv(params.q_1), &L1, &L2a);
    map_at(gsl_cdf_ugaussian_Pinv(params.q_2), &L, &L2b);
    EXPECT_EQ(L, L1); // L does not depend on the threshold
    EXPECT_NEAR(objective(), -0.4 * size * std::fabs(L2b - L2a), 1e-14);

    only(0, 0, 2.0); // -w_tail P(capital ratio <= tail_cap)
    double pdf, cdf;
    ASSERT_EQ(tbsm_raw_cap2_pdf_cdf(a(), b(), kdag, 1, cap, size, params.tail_cap, &pdf, &cdf, &params, work),
              GSL_SUCCESS);
    EXPECT_TRUE(same_bits(objective(), -(2.0 * cdf)));
    EXPECT_GT(cdf, 0.0);

    // all three together: the weighted sum
    only(0.7, 0.4, 2.0);
    const double all = objective();
    only(0.7, 0, 0);
    const double t_cap = objective();
    only(0, 0.4, 0);
    const double t_spread = objective();
    EXPECT_NEAR(all, t_cap + t_spread - 2.0 * cdf, 1e-14);
}

TEST_F(Objectives, AllWeightsZeroEvaluatesNothing)
{
    only(0, -0.0, 0);
    work->limit = 1000; // any integral would fail
    work->max_iter = -1;
    EXPECT_EQ(objective(), 0.0);
    EXPECT_TRUE(capture.reports().empty());
}

TEST_F(Objectives, QuantileLevels)
{
    only(0, 1, 0);
    const double base = objective();
    std::swap(params.q_1, params.q_2); // |S2 - S1| is symmetric
    EXPECT_TRUE(same_bits(objective(), base));
    params.q_2 = params.q_1; // both innovations coincide
    EXPECT_EQ(objective(), 0.0);

    params = tbsm_test::baseline();
    only(1, 0, 1);
    const double without_spread = objective();
    params.q_1 = 0.0; // outside (0, 1): harmless while w_spread is 0
    params.q_2 = 1.7;
    EXPECT_TRUE(same_bits(objective(), without_spread));
}

TEST_F(Objectives, TailTermIgnoresSize)
{
    only(0, 0, 1);
    double o1, o2;
    ASSERT_EQ(tbsm_single_objective(impact, k, kdag, cap, 1.0, &o1, &params, work), GSL_SUCCESS);
    ASSERT_EQ(tbsm_single_objective(impact, k, kdag, cap, 9.0, &o2, &params, work), GSL_SUCCESS);
    EXPECT_TRUE(same_bits(o1, o2));
}

TEST_F(Objectives, NaNWeightSwitchesItsTermOn)
{
    only(0, std::numeric_limits<double>::quiet_NaN(), 0);
    EXPECT_TRUE(std::isnan(objective()));
}

TEST_F(Objectives, FailingTermLeavesTheObjective)
{
    work->limit = 1000;
    double o = sentinel;
    EXPECT_EQ(tbsm_single_objective(impact, k, kdag, cap, size, &o, &params, work), GSL_EFAILED);
    EXPECT_EQ(o, sentinel);
    EXPECT_TRUE(ChainIs(capture.reports(), {{"*", GSL_EINVAL},
                                            {"Numerical integration failed", GSL_EFAILED},
                                            {"Failed computing map coefs as integration I returned bad status",
                                             GSL_EFAILED},
                                            {"Failed doing Lambda_2 integrals", GSL_EFAILED},
                                            {"Failed computing Lambda2", GSL_EFAILED},
                                            {"Failed computing 0->2 period map coefficients", GSL_EFAILED}}));

    only(0, 0, 1); // the tail term's search fails
    work->limit = 128;
    work->max_iter = 1;
    work->epsabs = work->epsrel = 1e-14;
    capture.clear();
    EXPECT_EQ(tbsm_single_objective(impact, k, kdag, cap, size, &o, &params, work), GSL_EFAILED);
    EXPECT_EQ(o, sentinel);
    ASSERT_FALSE(capture.reports().empty());
    EXPECT_EQ(capture.reports().back().reason, "Failed computing tailrisk");
}

TEST_F(Objectives, TwoObjectivesShareImpactAndKdag)
{
    double imp = sentinel, kd = sentinel, oa = sentinel, ob = sentinel, sa, sb;
    ASSERT_EQ(tbsm_two_objectives(k, kb, &imp, &kd, &oa, &ob, &params, work), GSL_SUCCESS);
    EXPECT_TRUE(same_bits(imp, impact) && same_bits(kd, kdag));
    tbsm_single_objective(impact, k, kdag, params.cap_a, params.size_a, &sa, &params, work);
    tbsm_single_objective(impact, kb, kdag, params.cap_b, params.size_b, &sb, &params, work);
    EXPECT_TRUE(same_bits(oa, sa) && same_bits(ob, sb));
}

// One bank's objective fails, the other's does not: with rho = 0 and a
// flat price at 40 the price-impact argument is a = 40, so for the bank
// whose threshold is 40 every integral is empty or vanishing and converges
// on one subinterval, while the other bank's integral over (0, 40) cannot.
TEST_F(Objectives, OneBankFailing)
{
    params.rho = 0;
    params.price_base = 40;
    params.price_slope = 0;
    only(1, 0, 0);
    work->limit = 1;
    struct Case {
        double ka, kb;
        const char *last;
        bool a_written;
    } cases[] = {{40, 0, "Failed computing objective function B", true},
                 {0, 40, "Failed computing objective function A", false}};
    for (const Case &c : cases) {
        capture.clear();
        double imp = sentinel, kd = sentinel, oa = sentinel, ob = sentinel;
        EXPECT_EQ(tbsm_two_objectives(c.ka, c.kb, &imp, &kd, &oa, &ob, &params, work), GSL_EFAILED);
        EXPECT_EQ(imp, 40.0);
        EXPECT_EQ(kd, (1 - params.kdag_weight) * params.kdag_base + params.kdag_weight * 40.0);
        EXPECT_EQ(oa != sentinel, c.a_written);
        EXPECT_EQ(ob, sentinel);
        ASSERT_GE(capture.reports().size(), 2u);
        EXPECT_EQ(capture.reports().back().reason, c.last);
        EXPECT_EQ(capture.reports()[capture.reports().size() - 2].reason,
                  "Failed computing 0->2 period map coefficients");
    }
}

// The work area keeps what a record fixes for every objective (the closed
// form's correlations, the spread term's quantiles) from one call to the
// next.  A work area that has served other records, or the same record in
// another setting, gives every objective bit for bit as a fresh work area
// does: a record that does not match its fields (each field the memo is
// made from changed in turn, NaN and -0 included) is never reused.
TEST_F(Objectives, KeptPreparationNeverServesAnotherRecordOrSetting)
{
    struct change {
        const char *field;
        double tbsm_params::*member;
        double value;
    };
    const change changes[] = {{"rho2", &tbsm_params::rho2, -0.45},
                              {"gamma2", &tbsm_params::gamma2, 1.1},
                              {"sigma2", &tbsm_params::sigma2, 0.7},
                              {"q_1", &tbsm_params::q_1, 0.2},
                              {"q_2", &tbsm_params::q_2, 0.8},
                              {"rho2", &tbsm_params::rho2, -0.0},
                              {"gamma2", &tbsm_params::gamma2, std::nan("")}};
    const int settings[][2] = {{TBSM_ENGINE_CLOSED_FORM, TBSM_SEARCH_FAST},
                               {TBSM_ENGINE_CLOSED_FORM, TBSM_SEARCH_BRENT},
                               {TBSM_ENGINE_QUADRATURE, TBSM_SEARCH_BRENT}};
    tbsm_work *used = tbsm_work_alloc();
    ASSERT_NE(used, nullptr);
    const tbsm_params base = params;
    // Each record, then the base record again, each in every setting in
    // turn on the one work area: each against a fresh work area.
    for (const change &c : changes)
        for (const bool changed : {true, false})
            for (const auto &setting : settings) {
                tbsm_params record = base;
                if (changed)
                    record.*c.member = c.value;
                tbsm_work *fresh = tbsm_work_alloc();
                ASSERT_NE(fresh, nullptr);
                for (tbsm_work *w : {used, fresh}) {
                    ASSERT_EQ(tbsm_work_set_engine(w, setting[0]), GSL_SUCCESS);
                    ASSERT_EQ(tbsm_work_set_search(w, setting[1]), GSL_SUCCESS);
                    w->epsabs = w->epsrel = setting[0] == TBSM_ENGINE_CLOSED_FORM ? 1e-12 : 1e-5;
                }
                double o_used = sentinel, o_fresh = sentinel;
                const int s_used =
                    tbsm_single_objective(impact, k, kdag, cap, size, &o_used, &record, used);
                const int s_fresh =
                    tbsm_single_objective(impact, k, kdag, cap, size, &o_fresh, &record, fresh);
                tbsm_work_free(fresh);
                EXPECT_EQ(s_used, s_fresh);
                EXPECT_TRUE(same_bits(o_used, o_fresh))
                    << c.field << (changed ? " changed" : " restored") << ", engine "
                    << setting[0] << " search " << setting[1] << ": " << o_used << " vs "
                    << o_fresh;
            }
    tbsm_work_free(used);
}

// The second bank of a cell shares the first's map argument a, and takes
// what a fixes from the work area (the period-1 factors, the integrals over
// [a, inf) and their values at the capital term's threshold).  Objectives
// at the same a with another b, at another a, and back, on one work area,
// each bit for bit as on a fresh work area.
TEST_F(Objectives, SharedMapArgumentServesOnlyItsOwnA)
{
    tbsm_work *used = tbsm_work_alloc();
    ASSERT_NE(used, nullptr);
    const auto research = [](tbsm_work *w) {
        ASSERT_EQ(tbsm_work_set_engine(w, TBSM_ENGINE_CLOSED_FORM), GSL_SUCCESS);
        ASSERT_EQ(tbsm_work_set_search(w, TBSM_SEARCH_FAST), GSL_SUCCESS);
        w->epsabs = w->epsrel = 1e-12;
    };
    research(used);
    struct call {
        double ka, kb; // the cell's thresholds; the objective is bank A's at ka, B's at kb
    };
    const call calls[] = {{-0.85, -1.0}, {-0.85, -1.0}, {-0.6, -1.0}, {-0.85, -1.0}, {-1.2, -0.7}};
    for (const call &c : calls) {
        tbsm_work *fresh = tbsm_work_alloc();
        ASSERT_NE(fresh, nullptr);
        research(fresh);
        double imp, kd, used_a = sentinel, used_b = sentinel, fresh_a = sentinel, fresh_b = sentinel;
        ASSERT_EQ(tbsm_two_objectives(c.ka, c.kb, &imp, &kd, &used_a, &used_b, &params, used),
                  GSL_SUCCESS);
        // The fresh work area serves bank B alone: nothing of A's is kept.
        ASSERT_EQ(tbsm_single_objective(imp, c.ka, kd, params.cap_a, params.size_a, &fresh_a,
                                        &params, fresh),
                  GSL_SUCCESS);
        tbsm_work_free(fresh);
        fresh = tbsm_work_alloc();
        ASSERT_NE(fresh, nullptr);
        research(fresh);
        ASSERT_EQ(tbsm_single_objective(imp, c.kb, kd, params.cap_b, params.size_b, &fresh_b,
                                        &params, fresh),
                  GSL_SUCCESS);
        tbsm_work_free(fresh);
        EXPECT_TRUE(same_bits(used_a, fresh_a)) << c.ka << ", " << c.kb;
        EXPECT_TRUE(same_bits(used_b, fresh_b)) << c.ka << ", " << c.kb;
    }
    tbsm_work_free(used);
}
