// The game's range [p_min, 1] as a work-area setting: an equilibrium the
// default end 0.01 holds moves with the end, the searches keep to the
// range (best responses, the parallel scan, statics, the planner,
// branches), copies of a work area play on the default range, and at the
// default nothing changes.
#include <cmath>
#include <cstring>
#include <vector>

#include "game/records.h"
#include "support/reports.h"

using tbsm_test::ChainIs;

namespace {

class PMin : public tbsm_records::Research {
protected:
    void SetUp() override
    {
        Research::SetUp();
        params.price_slope = 2.2;
    }

    // Bank B's objective at (1, pb), through the exported chain on its own.
    double omega_b(double pb)
    {
        double ka, kb, impact, kdag, oa, ob;
        EXPECT_EQ(tbsm_k_fcls_from_ps(1.0, pb, &ka, &kb, &params, work), GSL_SUCCESS);
        EXPECT_EQ(tbsm_two_objectives(ka, kb, &impact, &kdag, &oa, &ob, &params, work),
                  GSL_SUCCESS);
        return ob;
    }

    // Another work area at the research setting (freed by the caller).
    static tbsm_work *research_work()
    {
        tbsm_work *w = tbsm_work_alloc();
        if (w != nullptr) {
            tbsm_work_set_engine(w, TBSM_ENGINE_CLOSED_FORM);
            tbsm_work_set_search(w, TBSM_SEARCH_FAST);
            w->epsabs = w->epsrel = 1e-12;
            w->max_iter = 128;
        }
        return w;
    }

    std::vector<tbsm_equilibrium> equilibria(tbsm_work *on)
    {
        tbsm_equilibrium e[16];
        int n = 0;
        EXPECT_EQ(tbsm_equilibria(e, 16, &n, &params, on), GSL_SUCCESS);
        return std::vector<tbsm_equilibrium>(e, e + std::min(n, 16));
    }
};

// At price_slope 2.2 bank B's objective against p_A = 1 keeps rising as p_B
// falls: the equilibrium (1, p_min) follows the range's end, with the
// objective values 0.02885 (0.01), 0.03365 (1e-3) and 0.03410 (1e-4), and
// bank B would still gain below each end (the edge the hosts flag).
TEST_F(PMin, EdgeEquilibriumFollowsTheEnd)
{
    const struct {
        double p_min, omega_b;
    } cases[] = {{0.01, 0.02885}, {1e-3, 0.03365}, {1e-4, 0.03410}, {1e-6, 0.034146}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.p_min);
        ASSERT_EQ(tbsm_work_set_p_min(work, c.p_min), GSL_SUCCESS);
        const std::vector<tbsm_equilibrium> found = equilibria(work);
        const tbsm_equilibrium *edge = nullptr;
        for (const tbsm_equilibrium &e : found) {
            EXPECT_GE(e.pa, c.p_min);
            EXPECT_GE(e.pb, c.p_min);
            if (e.pa == 1.0 && e.pb == c.p_min)
                edge = &e;
        }
        ASSERT_NE(edge, nullptr);
        EXPECT_NEAR(edge->omega_b, c.omega_b, 5e-6);
        EXPECT_NEAR(edge->omega_b, omega_b(c.p_min), 1e-12);
        EXPECT_LE(edge->regret_b, tau * std::max(1.0, std::fabs(edge->omega_b)));
        EXPECT_GT(omega_b(0.99 * c.p_min), edge->omega_b + tau);

        tbsm_maximiser m[4];
        int count = 0;
        ASSERT_EQ(tbsm_best_response(1, 1.0, m, 4, &count, &params, work), GSL_SUCCESS);
        ASSERT_EQ(count, 1);
        EXPECT_EQ(m[0].p, c.p_min);
    }
}

// The default range is the objective grid's: results are those of a fresh
// work area bit for bit when 0.01 is set again, and, in the 64-bit build,
// the bits the library gave before the range was a setting.
TEST_F(PMin, DefaultRangeChangesNothing)
{
    params = tbsm_test::baseline();
    tbsm_work *other = research_work();
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(tbsm_work_set_p_min(other, 1e-4), GSL_SUCCESS);
    ASSERT_EQ(tbsm_work_set_p_min(other, 0.01), GSL_SUCCESS);
    for (const tbsm_params &record : {tbsm_test::baseline(), tbsm_records::interior}) {
        params = record;
        const std::vector<tbsm_equilibrium> fresh = equilibria(work);
        const std::vector<tbsm_equilibrium> reset = equilibria(other);
        ASSERT_EQ(fresh.size(), reset.size());
        EXPECT_EQ(std::memcmp(fresh.data(), reset.data(), fresh.size() * sizeof fresh[0]), 0);
    }
    tbsm_work_free(other);
#if defined(__x86_64__)
    const double want[][8] = {
        // the baseline
        {0x1p+0, 0x1p+0, -0x1.b1760628bff34p-3, 0x1.badd31167becap-4, 0, 0, 0, 0},
        // tbsm_records::interior
        {0x1.297e2e6f5c674p-4, 0x1.1b765a2b4fc33p-2, -0x1.d1d2346065c66p+0, 0x1.0b73684268d8ep-3,
         0, 0, -0x1.2f90689eb5f04p-1, -0x1.16e43adf6693bp-1},
        {0x1p+0, 0x1.7c0c630a74e85p-4, -0x1.cecc068770810p+0, 0x1.e07abc3c98478p-6, 0, 0, 0,
         -0x1.66581693d1db4p-4}};
    params = tbsm_test::baseline();
    std::vector<tbsm_equilibrium> got = equilibria(work);
    params = tbsm_records::interior;
    const std::vector<tbsm_equilibrium> interior = equilibria(work);
    got.insert(got.end(), interior.begin(), interior.end());
    ASSERT_EQ(got.size(), 3u);
    for (std::size_t i = 0; i < got.size(); ++i) {
        const double bits[8] = {got[i].pa,       got[i].pb,       got[i].omega_a, got[i].omega_b,
                                got[i].regret_a, got[i].regret_b, got[i].slope_a, got[i].slope_b};
        for (int k = 0; k < 8; ++k)
            EXPECT_EQ(std::memcmp(&bits[k], &want[i][k], sizeof(double)), 0)
                << "equilibrium " << i << ", value " << k << ": " << bits[k];
    }
#endif
}

// Several work areas search on the first one's range, whatever the others'.
TEST_F(PMin, ParallelSearchTakesTheFirstWorkAreasRange)
{
    ASSERT_EQ(tbsm_work_set_p_min(work, 1e-4), GSL_SUCCESS);
    tbsm_work *second = research_work();
    ASSERT_NE(second, nullptr);
    tbsm_work *works[2] = {work, second};
    tbsm_equilibrium e[16];
    int n = 0;
    ASSERT_EQ(tbsm_equilibria_parallel(e, 16, &n, &params, works, 2), GSL_SUCCESS);
    const std::vector<tbsm_equilibrium> serial = equilibria(work);
    ASSERT_EQ(static_cast<std::size_t>(n), serial.size());
    EXPECT_EQ(std::memcmp(e, serial.data(), serial.size() * sizeof e[0]), 0);
    tbsm_work_free(second);
}

// The statics take the range's ends as corners and refuse a p below it; the
// planner's optimum is no worse than any point of a dense grid reaching
// down to p_min; the branches keep to the range and hold a bank at its end.
TEST_F(PMin, StaticsPlannerAndBranchesKeepToTheRange)
{
    ASSERT_EQ(tbsm_work_set_p_min(work, 1e-4), GSL_SUCCESS);
    tbsm_equilibrium at_end{};
    at_end.pa = 1.0;
    at_end.pb = 1e-4;
    tbsm_statics s[22];
    ASSERT_EQ(tbsm_equilibrium_statics(&at_end, s, 22, &params, work), GSL_SUCCESS);
    for (const tbsm_statics &d : s)
        if (d.flags == 0) {
            EXPECT_EQ(d.dpa, 0.0) << d.field;
            EXPECT_EQ(d.dpb, 0.0) << d.field;
        }
    tbsm_equilibrium below = at_end;
    below.pb = 5e-5;
    capture.clear();
    EXPECT_EQ(tbsm_equilibrium_statics(&below, s, 22, &params, work), GSL_EINVAL);
    EXPECT_TRUE(ChainIs(capture.reports(),
                        {{"Invalid arguments for the comparative statics", GSL_EINVAL}}));

    tbsm_planner pl;
    ASSERT_EQ(tbsm_planner_optimum(1.0, 1.0, &pl, &params, work), GSL_SUCCESS);
    EXPECT_GE(pl.pa, 1e-4);
    EXPECT_GE(pl.pb, 1e-4);
    // Values per bank: 1e-4 to 0.01 in decades' quarters, then 0.01 to 1.
    std::vector<double> q;
    for (int k = 0; k <= 8; ++k)
        q.push_back(1e-4 * std::pow(10.0, 0.25 * k));
    for (int k = 1; k <= 10; ++k)
        q.push_back(0.01 + 0.099 * k);
    double best = -HUGE_VAL;
    for (const double pa : q)
        for (const double pb : q) {
            double ka, kb, impact, kdag, oa, ob;
            ASSERT_EQ(tbsm_k_fcls_from_ps(pa, pb, &ka, &kb, &params, work), GSL_SUCCESS);
            ASSERT_EQ(tbsm_two_objectives(ka, kb, &impact, &kdag, &oa, &ob, &params, work),
                      GSL_SUCCESS);
            best = std::max(best, oa + ob);
        }
    EXPECT_GE(pl.welfare, best - tau * std::max(1.0, std::fabs(best)));

    std::vector<tbsm_branch_point> points(512);
    std::vector<tbsm_branch_event> events(64);
    int n = 0, ne = 0;
    ASSERT_EQ(tbsm_equilibrium_branches(13, 2.1, 2.3, 3, &params, work, points.data(), 512, &n,
                                        events.data(), 64, &ne, nullptr, nullptr),
              GSL_SUCCESS);
    bool held = false;
    for (int i = 0; i < n; ++i) {
        EXPECT_GE(points[i].pa, 1e-4);
        EXPECT_GE(points[i].pb, 1e-4);
        held = held || (points[i].pa == 1.0 && points[i].pb == 1e-4);
    }
    EXPECT_TRUE(held);
}

// A copy of a work area by value plays on the default range, whatever the
// original's (the quadrature engine, with which copies are allowed).
TEST_F(PMin, CopiedWorkAreaPlaysOnTheDefaultRange)
{
    tbsm_work_set_engine(work, TBSM_ENGINE_QUADRATURE);
    tbsm_work_set_search(work, TBSM_SEARCH_BRENT);
    work->epsabs = work->epsrel = 3e-9;
    ASSERT_EQ(tbsm_work_set_p_min(work, 1e-4), GSL_SUCCESS);
    tbsm_work copy = *work;
    tbsm_maximiser m[4];
    int count = 0;
    ASSERT_EQ(tbsm_best_response(1, 1.0, m, 4, &count, &params, &copy), GSL_SUCCESS);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(m[0].p, 0.01);
    ASSERT_EQ(tbsm_best_response(1, 1.0, m, 4, &count, &params, work), GSL_SUCCESS);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(m[0].p, 1e-4);
}

} // namespace
