// The planner's optimum against dense grids of welfare and against the
// banks' own best responses.
#include <algorithm>
#include <cstdio>
#include <cmath>
#include <string>
#include <vector>

#include "game/records.h"
#include "support/reports.h"

using tbsm_test::ChainIs;
using tbsm_records::inner;
using tbsm_records::interior;

namespace {

#if defined(__i386__)
constexpr int dense = 41; // qemu's x87 emulation is slow
#else
constexpr int dense = 201;
#endif

class Planner : public tbsm_records::Research {
protected:
    // Welfare through the exported chain, as a grid cell computes it.
    double welfare(const tbsm_params &p, double wa, double wb, double pa, double pb)
    {
        double ka, kb, impact, kdag, oa, ob;
        EXPECT_EQ(tbsm_k_fcls_from_ps(pa, pb, &ka, &kb, &p, work), GSL_SUCCESS);
        EXPECT_EQ(tbsm_two_objectives(ka, kb, &impact, &kdag, &oa, &ob, &p, work), GSL_SUCCESS);
        return (wa != 0.0 ? wa * oa : 0.0) + (wb != 0.0 ? wb * ob : 0.0);
    }

};

// On a table of records and weights: no cell of a dense grid beats the
// optimum by more than the tie; no point a step of 1e-4 away beats it (a
// local maximum, corners exact); the welfare returned is the chain's.
// With the weight on one bank only, the planner maximises that bank's
// objective over both ps: its p is then the bank's own best response to
// the other's.
TEST_F(Planner, IsTheMaximumOfDenseGridsOfWelfare)
{
    tbsm_params steep = params;
    steep.price_slope = 2.2;
    struct Case {
        const char *name;
        const tbsm_params *p;
        double wa, wb;
    } cases[] = {{"baseline", &params, 1.0, 1.0},
                 {"baseline by size", &params, params.size_a, params.size_b},
                 {"price_slope 2.2", &steep, 1.0, 1.0},
                 {"interior", &interior, 1.0, 1.0},
                 {"interior by size", &interior, interior.size_a, interior.size_b},
                 {"inner", &inner, 1.0, 1.0},
                 {"inner, bank A only", &inner, 1.0, 0.0},
                 {"interior, bank B only", &interior, 0.0, 1.0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tbsm_planner pl;
        ASSERT_EQ(tbsm_planner_optimum(c.wa, c.wb, &pl, c.p, work), GSL_SUCCESS);
        std::printf("  %-22s (%.8f, %.8f) W %.10f maxima %d\n", c.name, pl.pa, pl.pb, pl.welfare, pl.maxima);
        EXPECT_EQ(pl.flags, 0);
        EXPECT_GE(pl.maxima, 1);
        const double W = welfare(*c.p, c.wa, c.wb, pl.pa, pl.pb);
        EXPECT_EQ(W, pl.welfare);
        const double tie = tau * std::max(1.0, std::fabs(W));
        EXPECT_LE(pl.scan_best, W + tie);
        double best = -HUGE_VAL;
        for (int i = 0; i < dense; ++i)
            for (int j = 0; j < dense; ++j)
                best = std::max(best, welfare(*c.p, c.wa, c.wb, 0.01 + i * (0.99 / (dense - 1)),
                                              0.01 + j * (0.99 / (dense - 1))));
        EXPECT_LE(best, W + tie);
        for (int da = -1; da <= 1; ++da)
            for (int db = -1; db <= 1; ++db) {
                const double qa = std::min(1.0, std::max(0.01, pl.pa + 1e-4 * da));
                const double qb = std::min(1.0, std::max(0.01, pl.pb + 1e-4 * db));
                EXPECT_LE(welfare(*c.p, c.wa, c.wb, qa, qb), W + tie) << da << " " << db;
            }
        if (c.wb == 0.0 || c.wa == 0.0) {
            const int bank = c.wb == 0.0 ? 0 : 1;
            tbsm_maximiser m[4];
            int count = 0;
            ASSERT_EQ(tbsm_best_response(bank, bank == 0 ? pl.pb : pl.pa, m, 4, &count, c.p, work),
                      GSL_SUCCESS);
            ASSERT_GE(count, 1);
            EXPECT_NEAR(m[0].p, bank == 0 ? pl.pa : pl.pb, 1e-6);
            EXPECT_LE(m[0].omega, (bank == 0 ? pl.omega_a : pl.omega_b) + tie);
        }
    }
}

// A welfare flat at its top has a maximum at every scan value: no weight on
// any term (W is 0 exactly), and rho near 1, where both objectives are flat
// in the ps (the certified equilibrium is flagged FLAT_A and FLAT_B).  The
// planner's optimum is then a tie, found and flagged, not a failure: it
// is no lower than any scan value by more than the tie.
TEST_F(Planner, AFlatWelfareIsATie)
{
    tbsm_params none = params;
    none.w_cap = none.w_spread = none.w_tail = 0.0;
    tbsm_params loading = params;
    loading.rho = 0.999;
    for (const tbsm_params *p : {&none, &loading}) {
        SCOPED_TRACE(p == &none ? "no term" : "rho 0.999");
        tbsm_planner pl;
        capture.clear();
        ASSERT_EQ(tbsm_planner_optimum(1.0, 1.0, &pl, p, work), GSL_SUCCESS);
        EXPECT_TRUE(capture.reports().empty());
        EXPECT_TRUE(pl.flags & TBSM_PLANNER_TIE);
        EXPECT_TRUE(pl.pa_tie >= 0.01 && pl.pa_tie <= 1.0 && pl.pb_tie >= 0.01 && pl.pb_tie <= 1.0);
        EXPECT_EQ(pl.welfare, welfare(*p, 1.0, 1.0, pl.pa, pl.pb));
        if (p == &none)
            EXPECT_EQ(pl.welfare, 0.0);
        const double tie = tau * std::max(1.0, std::fabs(pl.welfare));
        for (int i = 0; i < 29; ++i)
            for (int j = 0; j < 29; ++j)
                EXPECT_LE(welfare(*p, 1.0, 1.0, 0.01 + i * (0.99 / 28), 0.01 + j * (0.99 / 28)),
                          pl.welfare + tie);
    }
}

// The baseline's figures (docs/model.md): the planner at (1, 0.01) with
// W = -0.0098, the equilibrium (1, 1) with W = -0.1035; bad weights and a
// record whose welfare is NaN everywhere are refused with their reports,
// nothing written.
TEST_F(Planner, BaselineFiguresAndRefusals)
{
    tbsm_planner pl;
    ASSERT_EQ(tbsm_planner_optimum(1.0, 1.0, &pl, &params, work), GSL_SUCCESS);
    EXPECT_EQ(pl.pa, 1.0);
    EXPECT_EQ(pl.pb, 0.01);
    EXPECT_NEAR(pl.welfare, -0.009819477245, 1e-9);
    EXPECT_TRUE(std::isnan(pl.pa_tie));

    struct Bad {
        const char *name;
        double wa, wb;
    } bad[] = {{"both 0", 0.0, 0.0}, {"negative", -1.0, 1.0}, {"NaN", std::nan(""), 1.0},
               {"infinite", 1.0, HUGE_VAL}};
    for (const Bad &b : bad) {
        capture.clear();
        tbsm_planner out;
        out.pa = 12345.0;
        EXPECT_EQ(tbsm_planner_optimum(b.wa, b.wb, &out, &params, work), GSL_EINVAL) << b.name;
        EXPECT_TRUE(ChainIs(capture.reports(),
                            {{"Invalid arguments for the planner's optimum", GSL_EINVAL}}));
        EXPECT_EQ(out.pa, 12345.0);
    }
    capture.clear();
    tbsm_params broken = params;
    broken.q_2 = 1.0; // the spread term's quantile: NaN objectives everywhere
    tbsm_planner out;
    out.pa = 12345.0;
    EXPECT_EQ(tbsm_planner_optimum(1.0, 1.0, &out, &broken, work), GSL_EFAILED);
    EXPECT_TRUE(ChainIs(capture.reports(), {{"Welfare is NaN at every scan value", GSL_EFAILED},
                                            {"Could not find the planner's optimum", GSL_EFAILED}}));
    EXPECT_EQ(out.pa, 12345.0);
}

} // namespace
