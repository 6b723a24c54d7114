// The fast period-2 threshold search against Brent's (its switch is tested
// with the work area's, tests/frame/test_work.cpp): the
// same answers to the tolerance (the same clamped end where there is no
// sign change), the same failures, and objectives and grids that agree.
#include <cmath>
#include <cstdio>
#include <vector>

#include "support/reports.h"

using tbsm_test::ChainIs;
using tbsm_test::Report;
using tbsm_test::same_bits;
using tbsm_test::sentinel;

namespace {

class Search : public tbsm_test::ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        brent = tbsm_work_alloc();
        fast = tbsm_work_alloc();
        reference = tbsm_work_alloc();
        ASSERT_TRUE(brent && fast && reference);
        ASSERT_EQ(tbsm_work_set_search(fast, TBSM_SEARCH_FAST), GSL_SUCCESS);
        // Brent on the exact integrals at a tolerance far below the tests'.
        ASSERT_EQ(tbsm_work_set_engine(reference, TBSM_ENGINE_CLOSED_FORM), GSL_SUCCESS);
        reference->epsabs = reference->epsrel = 1e-14;
    }
    void TearDown() override
    {
        tbsm_work_free(brent);
        tbsm_work_free(fast);
        tbsm_work_free(reference);
        ModelTest::TearDown();
    }

    // Both searches' work areas on one engine and tolerance.
    void configure(int engine, double tol)
    {
        for (tbsm_work *w : {brent, fast}) {
            ASSERT_EQ(tbsm_work_set_engine(w, engine), GSL_SUCCESS);
            w->epsabs = w->epsrel = tol;
        }
    }

    tbsm_work *brent = nullptr, *fast = nullptr, *reference = nullptr;
};

struct SearchCase {
    const char *what;
    double a, b;
    int ratio;
    double cap, size, c;
};

} // namespace

// Where C - c keeps one sign on [-5, 5] the same end comes back, bit for
// bit.  Elsewhere the threshold lies in a bracket of C - c's sign change
// that passes the interval test: on the exact integrals, C - c changes sign
// within epsabs + epsrel |e| of it, and where the root is unique (the
// monotone cases) that is the true root's distance (Brent's at 1e-14).
// The quadrature's integrals err by more than its tolerance of 1e-5, and
// both searches find a root of the same perturbed C: there the two must
// only agree to that perturbation.  The cases take both paths of the fast
// search: the monotone one (sigma2 >= 0, a >= b: the ends are not
// evaluated first) and the one that evaluates both ends first (a < b,
// sigma2 < 0).
TEST_F(Search, SameAnswersAsBrent)
{
    const SearchCase cases[] = {
        {"ratio form, root inside", -1.22, -3.02, 1, 0.1, 1.0, 0.08},
        {"ratio form, steep side", -1.06, -1.06, 1, 0.11, 2.0, 0.08},
        {"level form, root inside", -1.1, -1.4, 0, 0.1, 2.0, 0.9},
        {"a < b: both ends first", -1.4, -0.6, 1, 0.1, 1.0, 0.2},
        {"no sign change, C - c > 0: +5", -1.22, -3.02, 1, 0.1, 1.0, -1e6},
        {"no sign change, C - c < 0: -5", -1.22, -3.02, 1, 0.1, 1.0, 1e6},
        {"level form, no sign change", -1.1, -1.4, 0, 0.1, 2.0, 1e3},
    };
    const struct {
        int engine;
        double tol;
    } settings[] = {{TBSM_ENGINE_CLOSED_FORM, 1e-12},
                    {TBSM_ENGINE_CLOSED_FORM, 1e-5},
                    {TBSM_ENGINE_QUADRATURE, 1e-5}};
    int interior = 0, clamped = 0;
    for (const double sigma2 : {0.3, -0.3}) {
        params.sigma2 = sigma2;
        for (const auto &setting : settings) {
            configure(setting.engine, setting.tol);
            for (const SearchCase &k : cases) {
                SCOPED_TRACE(testing::Message() << k.what << ", sigma2 " << sigma2 << ", engine "
                                                << setting.engine << ", tol " << setting.tol);
                const auto solve = [&](tbsm_work *w) {
                    double e = sentinel;
                    EXPECT_EQ(tbsm_find_eps_dag_2_given_c(k.a, k.b, k.ratio, k.cap, k.size,
                                                          k.c, &e, &params, w),
                              GSL_SUCCESS);
                    return e;
                };
                const double e_brent = solve(brent), e_fast = solve(fast);
                if (std::fabs(e_brent) == 5.0) {
                    ++clamped;
                    EXPECT_TRUE(same_bits(e_fast, e_brent)) << e_fast << " " << e_brent;
                    continue;
                }
                ++interior;
                ASSERT_GT(e_fast, -5.0);
                ASSERT_LT(e_fast, 5.0);
                if (setting.engine == TBSM_ENGINE_QUADRATURE) {
                    EXPECT_NEAR(e_fast, e_brent, 1e-3);
                    continue;
                }
                const double delta = setting.tol * (1.0 + std::fabs(e_fast)) + 1e-13;
                const auto f = [&](double t) {
                    return tbsm_test::capitalisation(k.a, k.b, t, k.ratio, k.cap, k.size,
                                                     params, reference) -
                           k.c;
                };
                EXPECT_LE(f(e_fast - delta) * f(e_fast + delta), 0.0) << e_fast;
                if (sigma2 >= 0.0 && k.a >= k.b)
                    EXPECT_NEAR(e_fast, solve(reference), delta);
            }
        }
    }
    EXPECT_GE(interior, 10);
    EXPECT_GE(clamped, 10);
    EXPECT_TRUE(capture.reports().empty());
}

// With the closed form, the fast setting's Lambda2 (vectorised sums, Phi
// through erfc, the interval's form chosen by the marginal) is the exact
// Lambda2 to rounding: within 1e-15 of the plain closed form's, which the
// engine tests hold to 30-digit values, over intervals left and right of
// the median, reversed ones (a < b), and thresholds far out.
TEST_F(Search, FastSettingsLambda2IsTheClosedFormsToRounding)
{
    configure(TBSM_ENGINE_CLOSED_FORM, 1e-12);
    double worst = 0.0;
    for (const double a : {-3.5, -1.2, 0.0, 0.9, 2.8})
        for (const double b : {-4.0, -1.5, -0.3, 1.1, 3.0})
            for (const double c : {-5.0, -2.2, -0.7, 0.0, 1.3, 5.0}) {
                double L[2], dL[2];
                tbsm_work *searches[2] = {brent, fast};
                for (int s = 0; s < 2; ++s)
                    ASSERT_EQ(tbsm_map_coefs_period_2(a, b, c, &L[s], &dL[s], &params,
                                                      searches[s]),
                              GSL_SUCCESS);
                EXPECT_NEAR(L[1], L[0], 1e-15) << a << ", " << b << ", " << c;
                EXPECT_NEAR(dL[1], dL[0], 1e-15) << a << ", " << b << ", " << c;
                worst = std::fmax(worst, std::fabs(L[1] - L[0]));
            }
    std::printf("largest difference %.3g\n", worst);
}

// C = 1 exactly (cap = 1 - I, ratio form) at every threshold: C - c = 0 at
// both ends, and both searches return the lower end, as the root search
// does with an exact zero at x0.
TEST_F(Search, ExactZeroAtTheEndsGivesTheLowerEnd)
{
    params.sigma1 = 0; // I = Phi(b) up to rounding
    const double a = -0.9, b = 1.0;
    double I, K, L;
    tbsm_map_coefs_period_1(a, b, 0, &I, &K, &L, &params, work);
    ASSERT_TRUE(I >= 0.5 && I <= 1.0); // 1 - I and (1 - I) + I are exact
    for (tbsm_work *w : {brent, fast}) {
        double e = sentinel;
        ASSERT_EQ(tbsm_find_eps_dag_2_given_c(a, b, 1, 1.0 - I, 1, 1.0, &e, &params, w),
                  GSL_SUCCESS);
        EXPECT_EQ(e, -5.0) << (w == fast ? "fast" : "brent");
    }
}

// A failing search fails alike: status 5, the output untouched, and the
// chain ends with the root search's and the solver's own reports.
TEST_F(Search, FailuresEndLikeBrent)
{
    struct Failure {
        const char *what;
        void (*set)(tbsm_work *);
        int engine;
    } failures[] = {
        {"every integral refused", [](tbsm_work *w) { w->limit = 1000; }, TBSM_ENGINE_QUADRATURE},
        {"iterations run out",
         [](tbsm_work *w) {
             w->max_iter = 1;
             w->epsabs = w->epsrel = 1e-14;
         },
         TBSM_ENGINE_CLOSED_FORM},
        {"a negative tolerance", [](tbsm_work *w) { w->epsabs = -1.0; },
         TBSM_ENGINE_CLOSED_FORM},
    };
    const double a = -1.22, b = -3.02, c = 0.08;
    for (const Failure &f : failures) {
        SCOPED_TRACE(f.what);
        std::vector<Report> chains[2];
        tbsm_work *searches[2] = {brent, fast};
        for (int s = 0; s < 2; ++s) {
            tbsm_work *w = searches[s];
            w->limit = 128;
            w->max_iter = 64;
            w->epsabs = w->epsrel = 1e-5;
            ASSERT_EQ(tbsm_work_set_engine(w, f.engine), GSL_SUCCESS);
            f.set(w);
            capture.clear();
            double e = sentinel;
            ::testing::internal::CaptureStderr(); // the solver's debug line
            EXPECT_EQ(tbsm_find_eps_dag_2_given_c(a, b, 1, 0.1, 1.0, c, &e, &params, w),
                      GSL_EFAILED);
            ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(e, sentinel);
            chains[s] = capture.reports();
        }
        ASSERT_GE(chains[0].size(), 2u);
        ASSERT_GE(chains[1].size(), chains[0].size());
        for (std::size_t k = 1; k <= 2; ++k) {
            const Report &want = chains[0][chains[0].size() - k];
            const Report &got = chains[1][chains[1].size() - k];
            EXPECT_EQ(got.reason, want.reason);
            EXPECT_EQ(got.status, want.status);
        }
        EXPECT_EQ(chains[1].back().reason, "Failed finding root when computing tailrisk");
    }
}

// Every cell of a grid with the fast search is what the fast search gives
// for that cell alone, bit for bit (no cell depends on another or on the
// order), and within the tolerances of Brent's grid.
TEST_F(Search, GridCellsStandAloneAndAgreeWithBrent)
{
    constexpr int n = 4;
    for (const int engine : {TBSM_ENGINE_QUADRATURE, TBSM_ENGINE_CLOSED_FORM}) {
        configure(engine, engine == TBSM_ENGINE_CLOSED_FORM ? 1e-12 : 1e-7);
        std::vector<double> grids[2][8];
        tbsm_work *searches[2] = {brent, fast};
        for (int s = 0; s < 2; ++s) {
            for (int k = 0; k < 8; ++k)
                grids[s][k].assign(k == 2 || k == 3 ? n : n * n, sentinel);
            std::vector<double> *g = grids[s];
            ASSERT_EQ(tbsm_compute_Omega_data(n, g[0].data(), g[1].data(), g[2].data(),
                                              g[3].data(), g[4].data(), g[5].data(),
                                              g[6].data(), g[7].data(), &params, searches[s]),
                      GSL_SUCCESS);
        }
        const std::vector<double> *g = grids[1];
        for (int cell = n * n - 1; cell >= 0; --cell) { // against the grid's order
            double ka, kb, impact, kdag, oa, ob;
            ASSERT_EQ(tbsm_k_fcls_from_ps(g[0][cell], g[1][cell], &ka, &kb, &params, fast),
                      GSL_SUCCESS);
            ASSERT_EQ(tbsm_two_objectives(ka, kb, &impact, &kdag, &oa, &ob, &params, fast),
                      GSL_SUCCESS);
            EXPECT_TRUE(same_bits(oa, g[6][cell]) && same_bits(ob, g[7][cell]))
                << "engine " << engine << " cell " << cell;
            // The objectives move by the tail term's slope (about 3 here)
            // times the thresholds' difference: within twice the tolerance on
            // the exact integrals, within the quadrature's own error otherwise.
            const double tol = engine == TBSM_ENGINE_CLOSED_FORM ? 1e-10 : 1e-4;
            EXPECT_NEAR(g[6][cell], grids[0][6][cell], tol) << "engine " << engine;
            EXPECT_NEAR(g[7][cell], grids[0][7][cell], tol) << "engine " << engine;
        }
    }
}
