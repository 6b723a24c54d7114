#include <cstddef>
#include <limits>
#include <vector>

#include "support/reports.h"

TEST(WorkArea, FreshWorkAreaHoldsTheDefaults)
{
    tbsm_work *w = tbsm_work_alloc();
    ASSERT_NE(w, nullptr);
    EXPECT_NE(w->solver, nullptr);
    EXPECT_NE(w->workspace, nullptr);
    EXPECT_EQ(w->max_iter, 64);
    EXPECT_EQ(w->limit, 128);
    EXPECT_EQ(w->epsrel, 1e-5);
    EXPECT_EQ(w->epsabs, 1e-5);
    EXPECT_EQ(w->engine, TBSM_ENGINE_QUADRATURE);
    EXPECT_EQ(w->search, TBSM_SEARCH_BRENT);
    // The work area's limit must not exceed this one, or GSL refuses the integration, so the two
    // defaults have to change together.
    EXPECT_EQ(w->workspace->limit, 128u);
    tbsm_work_free(w);
}

TEST(WorkArea, TwoWorkAreasAreIndependent)
{
    tbsm_work *w1 = tbsm_work_alloc();
    tbsm_work *w2 = tbsm_work_alloc();
    ASSERT_NE(w1, nullptr);
    ASSERT_NE(w2, nullptr);
    EXPECT_NE(w1, w2);
    EXPECT_NE(w1->solver, w2->solver);
    EXPECT_NE(w1->workspace, w2->workspace);
    // Changing one leaves the other's results alone.
    w1->limit = 1000; // more than the workspace: every integral on w1 fails
    double r1 = tbsm_test::sentinel, r2 = tbsm_test::sentinel;
    EXPECT_EQ(tbsm_work_stdinteg(3, 0, 0, 0, 0, 0, &r1, w1), GSL_EFAILED);
    EXPECT_EQ(tbsm_work_stdinteg(3, 0, 0, 0, 0, 0, &r2, w2), GSL_SUCCESS);
    EXPECT_NEAR(r2, 0.5, 1e-10);
    tbsm_work_free(w1);
    tbsm_work_free(w2);
}

TEST(WorkArea, FreeingNullDoesNothing) { tbsm_work_free(nullptr); }

// The enumerated settings' setters: each code a setter knows selects (the
// codes run from the fresh work area's to another and back, ending off the
// default), each other code is refused with one report and leaves the
// setting as it was.
TEST(WorkArea, SwitchesSelectAndRefuse)
{
    const struct {
        const char *setting;
        int (*set)(tbsm_work *, int);
        int tbsm_work::*field;
        int fresh;
        std::vector<int> codes;
        const char *refusal;
    } switches[] = {
        {"engine", tbsm_work_set_engine, &tbsm_work::engine, TBSM_ENGINE_QUADRATURE,
         {TBSM_ENGINE_CLOSED_FORM, TBSM_ENGINE_QUADRATURE, TBSM_ENGINE_CLOSED_FORM},
         "Invalid integration engine"},
        {"search", tbsm_work_set_search, &tbsm_work::search, TBSM_SEARCH_BRENT,
         {TBSM_SEARCH_FAST, TBSM_SEARCH_BRENT, TBSM_SEARCH_FAST}, "Invalid root search"},
    };
    tbsm_test::ReportCapture capture;
    for (const auto &s : switches) {
        SCOPED_TRACE(s.setting);
        tbsm_work *w = tbsm_work_alloc();
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->*s.field, s.fresh);
        for (const int code : s.codes) {
            EXPECT_EQ(s.set(w, code), GSL_SUCCESS);
            EXPECT_EQ(w->*s.field, code);
        }
        EXPECT_TRUE(capture.reports().empty());
        const int kept = s.codes.back();
        for (const int bad : {2, -1, 1000}) {
            capture.clear();
            EXPECT_EQ(s.set(w, bad), GSL_EINVAL);
            EXPECT_TRUE(tbsm_test::ChainIs(capture.reports(), {{s.refusal, GSL_EINVAL}}));
            EXPECT_EQ(w->*s.field, kept) << "refused " << bad;
        }
        capture.clear();
        tbsm_work_free(w);
    }
}

// The records are the ABI: the same field order in both builds, 32-bit
// integers, and the platform's pointer width and double alignment.
TEST(WorkArea, RecordLayouts)
{
    EXPECT_EQ(sizeof(tbsm_params), 22 * sizeof(double));
    EXPECT_EQ(offsetof(tbsm_params, sigma1), 0u);
    EXPECT_EQ(offsetof(tbsm_params, price_slope), 13 * sizeof(double));
    EXPECT_EQ(offsetof(tbsm_params, x), 21 * sizeof(double));
    EXPECT_EQ(sizeof(tbsm_work::max_iter), 4u);
    EXPECT_EQ(sizeof(tbsm_work::limit), 4u);
    const std::size_t p = sizeof(void *);
    EXPECT_EQ(offsetof(tbsm_work, solver), 0u);
    EXPECT_EQ(offsetof(tbsm_work, max_iter), p);
    EXPECT_EQ(offsetof(tbsm_work, workspace), 2 * p);
    EXPECT_EQ(offsetof(tbsm_work, limit), 3 * p);
    // With 8-byte pointers limit starts at 24 and ends at 28, so four bytes of padding bring
    // epsrel to 32. With 4-byte pointers limit runs from 12 to 16 and no padding is needed.
    EXPECT_EQ(offsetof(tbsm_work, epsrel), p == 8 ? 32u : 16u);
    EXPECT_EQ(offsetof(tbsm_work, epsabs), p == 8 ? 40u : 24u);
    EXPECT_EQ(offsetof(tbsm_work, engine), p == 8 ? 48u : 32u);
    EXPECT_EQ(offsetof(tbsm_work, search), p == 8 ? 52u : 36u);
    EXPECT_EQ(sizeof(tbsm_work), p == 8 ? 56u : 40u);
}

// The game's lower end: a fresh work area holds the default; values in
// [TBSM_P_MIN_SMALLEST, TBSM_P_MIN_DEFAULT] are taken, every other one is
// refused with one report and leaves the setting as it was.
TEST(WorkArea, PMinSetsAndRefuses)
{
    tbsm_test::ReportCapture capture;
    tbsm_work *w = tbsm_work_alloc();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(tbsm_work_p_min(w), 0.01);
    for (const double p : {1e-6, 1e-4, 0.005, 0.01, 2.5e-3}) {
        EXPECT_EQ(tbsm_work_set_p_min(w, p), GSL_SUCCESS);
        EXPECT_EQ(tbsm_work_p_min(w), p);
    }
    EXPECT_TRUE(capture.reports().empty());
    const double inf = std::numeric_limits<double>::infinity();
    for (const double bad : {0.0, -1e-4, 9.9e-7, 0.0100001, 0.5, 1.0, inf, -inf,
                             std::numeric_limits<double>::quiet_NaN()}) {
        capture.clear();
        EXPECT_EQ(tbsm_work_set_p_min(w, bad), GSL_EINVAL) << bad;
        EXPECT_TRUE(tbsm_test::ChainIs(capture.reports(), {{"p_min outside [1e-6, 0.01]", GSL_EINVAL}}));
        EXPECT_EQ(tbsm_work_p_min(w), 2.5e-3) << "refused " << bad;
    }
    // The setting belongs to the work area: a new one, even at the address
    // of one just freed, starts from the default.
    tbsm_work_free(w);
    tbsm_work *again = tbsm_work_alloc();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(tbsm_work_p_min(again), 0.01);
    tbsm_work_free(again);
}

// A copy of a work area by value (which the quadrature engine allows) has
// nothing of the library's behind it: it reads as the default range, the
// setter refuses it, and the original keeps its own setting.
TEST(WorkArea, CopiesHaveTheDefaultRange)
{
    tbsm_test::ReportCapture capture;
    tbsm_work *w = tbsm_work_alloc();
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(tbsm_work_set_p_min(w, 1e-4), GSL_SUCCESS);
    tbsm_work copy = *w;
    EXPECT_EQ(tbsm_work_p_min(&copy), 0.01);
    EXPECT_EQ(tbsm_work_set_p_min(&copy, 1e-3), GSL_EINVAL);
    EXPECT_TRUE(tbsm_test::ChainIs(capture.reports(),
                                   {{"p_min needs a work area from tbsm_work_alloc", GSL_EINVAL}}));
    EXPECT_EQ(tbsm_work_p_min(w), 1e-4);
    EXPECT_EQ(tbsm_work_p_min(nullptr), 0.01);
    tbsm_work_free(w);
}
