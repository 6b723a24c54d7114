/*
 * Checks what tbsm_work_alloc hands out and how the public records are laid out in memory. A fresh
 * work area must carry the default settings, and two of them must share neither solver nor
 * workspace. The layout test pins sizes and offsets, with the pointer size choosing between the
 * 64-bit and the 32-bit figures.
 */
#include <cstddef>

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
