// The game's internal pieces that the continuation builds on: a bank's
// objective at a pair of ps, the banks' slopes, the best responses' slopes
// and the certificate of a point on its own.
#include <cmath>
#include <memory>
#include <vector>

#include "game/game.h"
#include "game/tracer.h"
#include "support/reports.h"

namespace {

class Game : public tbsm_test::ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        tbsm_work_set_engine(work, TBSM_ENGINE_CLOSED_FORM);
        tbsm_work_set_search(work, TBSM_SEARCH_FAST);
        work->epsabs = work->epsrel = 1e-12;
        ASSERT_EQ(tbsm::make_game(&params, work, &g), GSL_SUCCESS);
    }
    tbsm::game g{};
};

// objective_at is a grid cell's objective bit for bit, computed or kept
// (the second round reads every value from the game's kept objectives).
TEST_F(Game, ObjectiveAtIsTheGridCells)
{
    for (int round = 0; round < 2; ++round) {
        for (const double pa : {0.01, 0.37, 1.0})
            for (const double pb : {0.01, 0.62, 1.0}) {
                double ka, kb, impact, kdag, oa, ob;
                ASSERT_EQ(tbsm_k_fcls_from_ps(pa, pb, &ka, &kb, &params, work), GSL_SUCCESS);
                ASSERT_EQ(tbsm_two_objectives(ka, kb, &impact, &kdag, &oa, &ob, &params, work),
                          GSL_SUCCESS);
                double a, b;
                ASSERT_EQ(tbsm::objective_at(g, 0, pa, pb, &a), GSL_SUCCESS);
                ASSERT_EQ(tbsm::objective_at(g, 1, pa, pb, &b), GSL_SUCCESS);
                EXPECT_TRUE(tbsm_test::same_bits(a, oa) && tbsm_test::same_bits(b, ob))
                    << pa << " " << pb;
            }
    }
}

// A game made again for another record (as a branch does at each value of
// its field) answers with that record's bank bounds, not the ones it kept
// for the last record at the same p.
TEST_F(Game, AGameMadeAgainKeepsNoBoundOfTheLastRecord)
{
    tbsm_params other = params;
    other.price_slope = 2.3; // the baseline's is 1.5: every bound moves
    for (const double p : {0.01, 0.4, 1.0}) {
        double kept;
        ASSERT_EQ(tbsm::make_game(&params, work, &g), GSL_SUCCESS);
        ASSERT_EQ(tbsm::bank_bound(g, 0, p, &kept), GSL_SUCCESS);
        ASSERT_EQ(tbsm::make_game(&other, work, &g), GSL_SUCCESS);
        double again, fresh;
        ASSERT_EQ(tbsm::bank_bound(g, 0, p, &again), GSL_SUCCESS);
        ASSERT_EQ(tbsm_find_k_fcl_bank_ubound(0, p, &fresh, g.k_glob, &other, work), GSL_SUCCESS);
        EXPECT_TRUE(tbsm_test::same_bits(again, fresh)) << p;
        EXPECT_FALSE(tbsm_test::same_bits(again, kept)) << p;
    }
}

// Along a weight the ps and the bounds come back bit for bit, so a kept
// objective would answer for the last record: a game made again keeps none.
TEST_F(Game, AGameMadeAgainKeepsNoObjectiveOfTheLastRecord)
{
    tbsm_params other = params;
    other.w_tail = 0.5 * params.w_tail; // no bound moves, every objective does
    for (const double p : {0.01, 0.4, 1.0}) {
        double kept;
        ASSERT_EQ(tbsm::make_game(&params, work, &g), GSL_SUCCESS);
        ASSERT_EQ(tbsm::objective_at(g, 0, p, 0.5, &kept), GSL_SUCCESS);
        ASSERT_EQ(tbsm::make_game(&other, work, &g), GSL_SUCCESS);
        double again, fresh;
        ASSERT_EQ(tbsm::objective_at(g, 0, p, 0.5, &again), GSL_SUCCESS);
        tbsm::game new_game;
        ASSERT_EQ(tbsm::make_game(&other, work, &new_game), GSL_SUCCESS);
        ASSERT_EQ(tbsm::objective_at(new_game, 0, p, 0.5, &fresh), GSL_SUCCESS);
        EXPECT_TRUE(tbsm_test::same_bits(again, fresh)) << p;
        EXPECT_FALSE(tbsm_test::same_bits(again, kept)) << p;
    }
}

// The slopes against wide central differences of objective_at (the
// slopes' own step is sqrt(tau); 1e-3 leaves a curvature error of 1e-7).
TEST_F(Game, SlopesAreTheObjectivesDerivatives)
{
    const double d = 1e-3;
    for (const double pa : {0.2, 0.55})
        for (const double pb : {0.3, 0.8}) {
            double s[2];
            ASSERT_EQ(tbsm::slopes(g, pa, pb, s), GSL_SUCCESS);
            double lo, hi;
            ASSERT_EQ(tbsm::objective_at(g, 0, pa - d, pb, &lo), GSL_SUCCESS);
            ASSERT_EQ(tbsm::objective_at(g, 0, pa + d, pb, &hi), GSL_SUCCESS);
            EXPECT_NEAR(s[0], (hi - lo) / (2 * d), 1e-5 * (1 + std::fabs(s[0])));
            ASSERT_EQ(tbsm::objective_at(g, 1, pa, pb - d, &lo), GSL_SUCCESS);
            ASSERT_EQ(tbsm::objective_at(g, 1, pa, pb + d, &hi), GSL_SUCCESS);
            EXPECT_NEAR(s[1], (hi - lo) / (2 * d), 1e-5 * (1 + std::fabs(s[1])));
        }
}

// The baseline's equilibrium (1, 1) has no regret; at (0.5, 0.5) both
// banks gain by moving, by what a dense line shows, and say where to.
TEST_F(Game, CertifyPointAgreesWithDenseLines)
{
    tbsm::certificate c;
    const double eq[2] = {1.0, 1.0};
    ASSERT_EQ(tbsm::certify_point(g, eq, &c), GSL_SUCCESS);
    EXPECT_EQ(c.regret[0], 0.0);
    EXPECT_EQ(c.regret[1], 0.0);
    EXPECT_TRUE(std::isnan(c.better[0]) && std::isnan(c.better[1]));
    const double off[2] = {0.5, 0.5};
    ASSERT_EQ(tbsm::certify_point(g, off, &c), GSL_SUCCESS);
    for (int b = 0; b < 2; ++b) {
        double best = -HUGE_VAL;
        for (int k = 0; k <= 990; ++k) {
            double q[2] = {off[0], off[1]};
            q[b] = 0.01 + k * 0.001;
            double o;
            ASSERT_EQ(tbsm::objective_at(g, b, q[0], q[1], &o), GSL_SUCCESS);
            best = std::max(best, o);
        }
        EXPECT_GT(c.regret[b], 0.0);
        EXPECT_GE(c.omega[b] + c.regret[b], best - 1e-12);
        EXPECT_FALSE(std::isnan(c.better[b]));
    }
    EXPECT_TRUE(capture.reports().empty());
}

} // namespace

// More events than a call keeps: they are counted while located, but the
// count the caller reads never exceeds what was written (the status says
// some were lost).
TEST(BranchEvents, EventsPastWhatACallKeepsAreNotCounted)
{
    using namespace tbsm::branches;
    using namespace tbsm::branches::tracing;
    auto tr = std::make_unique<tracer>();
    tr->g.start = 0.0;
    tr->g.stop = 1.0;
    tr->g.scale = 1.0;
    tr->g.t_end = 1.0;
    tr->g.seeds = 2;
    std::vector<tbsm_branch_event> out(max_events + 100);
    tr->events = out.data();
    tr->event_capacity = static_cast<int>(out.size());
    tr->capacity = 0;
    const int located = max_events + 44;
    for (int i = 0; i < located; ++i) {
        state x{};
        // Far apart in the field and in p: no two merge.
        x.z[0] = 0.5;
        x.z[1] = (i % 2) ? 0.2 : 0.8;
        x.z[2] = (i + 0.5) / located;
        record_event(*tr, x, 1e-9, TBSM_EVENT_FOLD, TBSM_CHANGE_APPEARS, -1, x.z[0], x.z[1]);
    }
    ASSERT_EQ(tr->event_count, located);
    merge_events(*tr);
    EXPECT_EQ(tr->event_count, max_events);
    EXPECT_EQ(tr->events_lost, 44);
    for (int i = 1; i < max_events; ++i)
        EXPECT_LT(out[i - 1].value, out[i].value);
}
