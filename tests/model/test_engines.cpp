// The closed-form engine (its switch is tested with the work area's,
// tests/frame/test_work.cpp): its accuracy against 30-digit values
// (tools/gen_stdinteg_golden.py), its agreement with the quadrature engine
// through the whole model, and the tight tolerances it allows.
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include <gsl/gsl_cdf.h>

#include "support/reports.h"

using tbsm_test::ChainIs;
using tbsm_test::sentinel;

namespace {

struct stdinteg_case {
    int range;
    double a, b, c, d, e, S;
};

#include "stdinteg_golden.inc"

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double qnan = std::numeric_limits<double>::quiet_NaN();

double Phi(double x) { return gsl_cdf_ugaussian_P(x); }

// The fixture's work area runs the quadrature; `closed` the closed form.
class Engines : public tbsm_test::ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        closed = tbsm_work_alloc();
        ASSERT_NE(closed, nullptr);
        ASSERT_EQ(tbsm_work_set_engine(closed, TBSM_ENGINE_CLOSED_FORM), GSL_SUCCESS);
    }
    void TearDown() override
    {
        tbsm_work_free(closed);
        ModelTest::TearDown();
    }

    double integral(tbsm_work *w, int range, double a, double b, double c, double d, double e)
    {
        double r = sentinel;
        EXPECT_EQ(tbsm_work_stdinteg(range, a, b, c, d, e, &r, w), GSL_SUCCESS);
        return r;
    }

    double lambda2(tbsm_work *w, double a, double b, double c, double *dL = nullptr)
    {
        double L = sentinel;
        EXPECT_EQ(tbsm_map_coefs_period_2(a, b, c, &L, dL, &params, w), GSL_SUCCESS);
        return L;
    }

    tbsm_work *closed = nullptr;
};

// Period-1 arguments as the objectives pass them, for bank A at (ka, kb).
struct map_args {
    double a, b, kdag;
};

map_args objective_args(double ka, double kb, const tbsm_params &p)
{
    double impact, kdag;
    tbsm_k_dags_impacted(ka, kb, &impact, &kdag, &p);
    return {tbsm_eps_star(impact, &p), tbsm_eps_star(ka, &p), kdag};
}

} // namespace

// |error| <= 1e-15 W + (c^2/2 + 2) 2^-52 |S| on half lines and the line,
// twice the first term on [a, b], W = exp(c^2/2); the quadrature engine
// within its tolerance 1e-5 on the shifted integral, 1e-5 W.
TEST_F(Engines, ClosedFormMeetsItsBoundAgainstHighPrecision)
{
    for (const stdinteg_case &g : stdinteg_golden) {
        SCOPED_TRACE(testing::Message() << "range " << g.range << " a " << g.a << " b " << g.b
                                        << " c " << g.c << " d " << g.d << " e " << g.e);
        const double W = std::exp(0.5 * g.c * g.c);
        const double bound = (g.range == 0 ? 2e-15 : 1e-15) * W +
                             (0.5 * g.c * g.c + 2.0) * 0x1p-52 * std::fabs(g.S);
        EXPECT_NEAR(integral(closed, g.range, g.a, g.b, g.c, g.d, g.e), g.S, bound);
        EXPECT_NEAR(integral(work, g.range, g.a, g.b, g.c, g.d, g.e), g.S, 1e-5 * W);
    }
}

TEST_F(Engines, ClosedFormRangesFitTogether)
{
    struct Args {
        double c, d, e;
    } const args[] = {{0.24, -1.26, -0.42}, {0.0, 0.0, 0.7}, {1.5, 3.0, -2.0}, {-0.8, -40.0, 1.0}};
    const double xs[] = {-6.0, -1.1, 0.0, 0.3, 2.5};
    for (const Args &q : args) {
        SCOPED_TRACE(testing::Message() << "c " << q.c << " d " << q.d << " e " << q.e);
        const double W = std::exp(0.5 * q.c * q.c);
        const double line = integral(closed, 3, 0, 0, q.c, q.d, q.e);
        EXPECT_NEAR(integral(closed, 0, -inf, inf, q.c, q.d, q.e), line, 2e-15 * W);
        for (const double x : xs) {
            const double upper_x = integral(closed, 1, x, 0, q.c, q.d, q.e);
            const double lower_x = integral(closed, 2, 0, x, q.c, q.d, q.e);
            EXPECT_NEAR(upper_x + lower_x, line, 2e-15 * W);
            // Infinite limits are the ends of the line.
            EXPECT_NEAR(integral(closed, 0, x, inf, q.c, q.d, q.e), upper_x, 2e-15 * W);
            EXPECT_NEAR(integral(closed, 0, -inf, x, q.c, q.d, q.e), lower_x, 2e-15 * W);
            EXPECT_EQ(integral(closed, 0, x, x, q.c, q.d, q.e), 0.0);
            for (const double y : xs) {
                // Oriented: from x to y is upper(x) - upper(y) in either order,
                // and swapping the limits negates it exactly.
                const double forward = integral(closed, 0, x, y, q.c, q.d, q.e);
                EXPECT_NEAR(forward, upper_x - integral(closed, 1, y, 0, q.c, q.d, q.e), 4e-15 * W);
                EXPECT_TRUE(tbsm_test::same_bits(-forward, integral(closed, 0, y, x, q.c, q.d, q.e)) ||
                            x == y);
            }
        }
    }
    // d = 0 separates: W Phi(e) times the normal mass of the range.
    const double c = 0.8, e = 0.37, W = std::exp(0.5 * c * c);
    EXPECT_NEAR(integral(closed, 1, -0.4, 0, c, 0, e), W * Phi(e) * (1 - Phi(-0.4 - c)), 1e-15);
    EXPECT_NEAR(integral(closed, 0, -0.4, 1.2, c, 0, e), W * Phi(e) * (Phi(1.2 - c) - Phi(-0.4 - c)),
                1e-15);
    EXPECT_TRUE(capture.reports().empty());
}

// An interval far out in either tail is the difference of the two tails on
// its own side, not of two values near the whole mass: with d = 0, where
// Phi2 is a product of Phi, it keeps its relative accuracy.
TEST_F(Engines, ClosedFormIntervalsFarOutKeepTheirDigits)
{
    const double c = 0.3, e = 0.4, W = std::exp(0.5 * c * c);
    struct Interval {
        double lo, hi;
    } const intervals[] = {{-7.0, -6.0}, {-9.5, -8.5}, {6.5, 7.5}, {8.0, 9.0}, {-0.5, 0.5}};
    for (const Interval &v : intervals) {
        // Phi(x) - Phi(y) of the tails on the interval's side of the centre c.
        const double mass = v.lo > c ? Phi(c - v.lo) - Phi(c - v.hi) : Phi(v.hi - c) - Phi(v.lo - c);
        const double expect = W * Phi(e) * mass;
        EXPECT_NEAR(integral(closed, 0, v.lo, v.hi, c, 0.0, e), expect, 1e-14 * expect)
            << "[" << v.lo << ", " << v.hi << "]";
    }
}

TEST_F(Engines, ClosedFormNonFiniteArgumentsAndRangeTypes)
{
    // Infinite e: the limits Phi(+-inf) of the weight.
    EXPECT_NEAR(integral(closed, 1, 0.5, 0, 0.3, 1.2, inf), std::exp(0.045) * (1 - Phi(0.2)), 1e-15);
    EXPECT_EQ(integral(closed, 1, 0.5, 0, 0.3, 1.2, -inf), 0.0);
    // NaN read: NaN, status 0, no report; a NaN in a limit not read is ignored.
    for (const int range : {0, 1, 2, 3}) {
        SCOPED_TRACE(testing::Message() << "range " << range);
        EXPECT_TRUE(std::isnan(integral(closed, range, -1, 1, 0.2, 0.5, qnan)));
        EXPECT_TRUE(std::isnan(integral(closed, range, -1, 1, 0.2, qnan, 0.1)));
        EXPECT_TRUE(std::isnan(integral(closed, range, -1, 1, qnan, 0.5, 0.1)));
        EXPECT_TRUE(std::isnan(integral(closed, range, -1, 1, 0.2, inf, 0.1)));
    }
    EXPECT_TRUE(std::isnan(integral(closed, 0, qnan, 1, 0.2, 0.5, 0.1)));
    EXPECT_TRUE(std::isnan(integral(closed, 0, -1, qnan, 0.2, 0.5, 0.1)));
    EXPECT_FALSE(std::isnan(integral(closed, 1, -1, qnan, 0.2, 0.5, 0.1)));
    EXPECT_TRUE(capture.reports().empty());

    // Range types outside 0..3: the same status and report as the quadrature.
    for (const int range : {4, -1}) {
        std::vector<tbsm_test::Report> chains[2];
        tbsm_work *const works[2] = {work, closed};
        for (int n = 0; n < 2; ++n) {
            capture.clear();
            double r = sentinel;
            EXPECT_EQ(tbsm_work_stdinteg(range, 0, 1, 0, 0, 0, &r, works[n]), GSL_EINVAL);
            EXPECT_EQ(r, sentinel);
            chains[n] = capture.reports();
        }
        EXPECT_TRUE(ChainIs(chains[1], {{"Invalid integration range spec", GSL_EINVAL}}));
        ASSERT_EQ(chains[0].size(), 1u);
        EXPECT_EQ(chains[0][0].line, chains[1][0].line);
    }
}

// Both engines through the model, within the quadrature engine's tolerance
// (1e-5, on the integrals and on every root search).
TEST_F(Engines, AgreeThroughTheModel)
{
    const double points[][3] = {{-0.5, -1.2, 0.3}, {0.4, -0.1, -1.0}, {-1.0, 0.5, 2.0},
                                {-1.08, -1.55, -1.1}, {0.0, 0.0, 4.5}};
    for (const auto &pt : points) {
        SCOPED_TRACE(testing::Message() << "a " << pt[0] << " b " << pt[1] << " c " << pt[2]);
        double dq = sentinel, dc = sentinel;
        EXPECT_NEAR(lambda2(closed, pt[0], pt[1], pt[2], &dc), lambda2(work, pt[0], pt[1], pt[2], &dq),
                    1e-5);
        EXPECT_NEAR(dc, dq, 1e-5);
    }

    for (const auto &ks : {std::pair<double, double>{-1.3, -1.1}, {-0.9, -1.6}, {-2.6, -2.6}}) {
        const map_args m = objective_args(ks.first, ks.second, params);
        SCOPED_TRACE(testing::Message() << "ka " << ks.first << " kb " << ks.second);
        for (const int ratio : {1, 0}) {
            const double c = ratio ? params.tail_cap : 0.1;
            const double cap = ratio ? params.cap_a : params.cap_b;
            const double size = ratio ? params.size_a : params.size_b;
            double eq = sentinel, ec = sentinel;
            ASSERT_EQ(tbsm_find_eps_dag_2_given_c(m.a, m.b, ratio, cap, size, c, &eq,
                                                  &params, work),
                      GSL_SUCCESS);
            ASSERT_EQ(tbsm_find_eps_dag_2_given_c(m.a, m.b, ratio, cap, size, c, &ec,
                                                  &params, closed),
                      GSL_SUCCESS);
            // Two searches each stopping within 1e-5 + 1e-5 |x| of the root.
            EXPECT_NEAR(ec, eq, 2e-5 * (2 + std::fabs(eq)));

            double pq, cq, pc, cc;
            ASSERT_EQ(tbsm_raw_cap2_pdf_cdf(m.a, m.b, m.kdag, ratio, cap, size, c, &pq,
                                            &cq, &params, work),
                      GSL_SUCCESS);
            ASSERT_EQ(tbsm_raw_cap2_pdf_cdf(m.a, m.b, m.kdag, ratio, cap, size, c, &pc,
                                            &cc, &params, closed),
                      GSL_SUCCESS);
            EXPECT_NEAR(cc, cq, 1e-4);
            EXPECT_NEAR(pc, pq, 1e-4 * std::fmax(1.0, pq));
        }
    }

    constexpr int n = 3;
    double out[2][8][n * n];
    tbsm_work *const works[2] = {work, closed};
    for (int w = 0; w < 2; ++w) {
        double(&o)[8][n * n] = out[w];
        ASSERT_EQ(tbsm_compute_Omega_data(n, o[0], o[1], o[2], o[3], o[4], o[5], o[6], o[7], &params,
                                          works[w]),
                  GSL_SUCCESS);
    }
    for (int cell = 0; cell < n * n; ++cell) {
        SCOPED_TRACE(testing::Message() << "cell " << cell);
        EXPECT_EQ(out[1][4][cell], out[0][4][cell]); // ka: no integral behind it
        EXPECT_EQ(out[1][5][cell], out[0][5][cell]); // kb
        EXPECT_NEAR(out[1][6][cell], out[0][6][cell], 1e-4);
        EXPECT_NEAR(out[1][7][cell], out[0][7][cell], 1e-4);
    }
}

// The closed form against the quadrature asked for 1e-11: Lambda2 and its
// derivative over a spread of arguments and parameters.
TEST_F(Engines, ClosedFormMatchesTightQuadrature)
{
    work->epsabs = 1e-11;
    work->epsrel = 1e-11;
    struct Variant {
        double sigma2, gamma2, rho2;
    } const variants[] = {{0.3, 0.5, 0.3}, {0.9, 1.5, -0.6}, {0.05, 0.0, 0.95}, {1.5, -0.4, -0.2}};
    for (const Variant &v : variants) {
        params.sigma2 = v.sigma2;
        params.gamma2 = v.gamma2;
        params.rho2 = v.rho2;
        for (const double a : {-2.0, -0.6, 0.7})
            for (const double b : {-1.5, 0.2})
                for (const double c : {-3.0, -0.4, 1.0, 3.5}) {
                    SCOPED_TRACE(testing::Message() << "sigma2 " << v.sigma2 << " gamma2 " << v.gamma2
                                                    << " rho2 " << v.rho2 << " a " << a << " b " << b
                                                    << " c " << c);
                    double dq, dc;
                    EXPECT_NEAR(lambda2(closed, a, b, c, &dc), lambda2(work, a, b, c, &dq), 1e-10);
                    EXPECT_NEAR(dc, dq, 1e-10);
                }
    }
}

// Exact integrals make dLambda2 agree with a central difference of Lambda2
// to the difference's own error (h^2 terms and rounding/h, about 1e-10).
TEST_F(Engines, ClosedFormDerivativeIsTheSlope)
{
    const double h = 1e-5;
    for (const double c : {-2.0, -0.5, 0.3, 1.7}) {
        double dL = sentinel;
        lambda2(closed, -0.9, -1.4, c, &dL);
        const double slope = (lambda2(closed, -0.9, -1.4, c + h) - lambda2(closed, -0.9, -1.4, c - h)) /
                             (2 * h);
        EXPECT_NEAR(dL, slope, 2e-10) << "c " << c;
    }
}

// With the closed form a host may tighten the tolerances to 1e-12: the
// threshold search and the bounds converge to them.
TEST_F(Engines, TolerancesDownToOneEMinus12)
{
    closed->epsabs = 1e-12;
    closed->epsrel = 1e-12;
    for (const auto &ks : {std::pair<double, double>{-1.3, -1.1}, {-0.9, -1.6}, {-2.6, -2.6}}) {
        const map_args m = objective_args(ks.first, ks.second, params);
        for (const int ratio : {1, 0}) {
            SCOPED_TRACE(testing::Message() << "ka " << ks.first << " ratio " << ratio);
            const double c = ratio ? params.tail_cap : 0.1;
            const double cap = ratio ? params.cap_a : params.cap_b;
            const double size = ratio ? params.size_a : params.size_b;
            double e = sentinel;
            ASSERT_EQ(tbsm_find_eps_dag_2_given_c(m.a, m.b, ratio, cap, size, c, &e,
                                                  &params, closed),
                      GSL_SUCCESS);
            ASSERT_GT(e, -5.0);
            ASSERT_LT(e, 5.0);
            // The root lies within the final bracket, 1e-12 + 1e-12 |e| wide:
            // C - c changes sign across a slightly wider one.
            const double delta = 2e-12 * (1 + std::fabs(e));
            const double below = tbsm_test::capitalisation(m.a, m.b, e - delta, ratio, cap, size,
                                                           params, closed) - c;
            const double above = tbsm_test::capitalisation(m.a, m.b, e + delta, ratio, cap, size,
                                                           params, closed) - c;
            EXPECT_LE(below * above, 0.0) << "no sign change across " << e << " +- " << delta;
        }
    }

    // The bounds: fixed points of the price impact to 1e-12.
    double k_glob = sentinel;
    ASSERT_EQ(tbsm_find_k_fcl_global_ubound(&k_glob, &params, closed), GSL_SUCCESS);
    EXPECT_NEAR(k_glob, params.price_base + params.price_slope * tbsm_N_star(k_glob, &params), 1e-11);
    const double w_a = params.size_a / (params.size_a + params.size_b);
    const double w_b = 1 - w_a;
    for (const double p : {0.01, 0.5, 1.0}) {
        double k = sentinel;
        ASSERT_EQ(tbsm_find_k_fcl_bank_ubound(0, p, &k, k_glob, &params, closed), GSL_SUCCESS);
        EXPECT_NEAR(k,
                    params.price_base + params.price_slope * (w_a * tbsm_N_star(k, &params) +
                                                              w_b * p * tbsm_N_star(k_glob, &params)),
                    1e-11)
            << "p " << p;
    }

    constexpr int n = 3;
    double o[8][n * n];
    EXPECT_EQ(tbsm_compute_Omega_data(n, o[0], o[1], o[2], o[3], o[4], o[5], o[6], o[7], &params, closed),
              GSL_SUCCESS);
    EXPECT_TRUE(capture.reports().empty());
}

// A failing root search makes the same report chain, lines included, with
// either engine.
TEST_F(Engines, SameReportChainOnFailure)
{
    const map_args m = objective_args(-1.3, -1.1, params);
    std::vector<tbsm_test::Report> chains[2];
    tbsm_work *const works[2] = {work, closed};
    for (int n = 0; n < 2; ++n) {
        works[n]->max_iter = 1;
        capture.clear();
        double o = sentinel;
        EXPECT_EQ(tbsm_single_objective(tbsm_N_star_inv(0.3, &params), -1.3, m.kdag, params.cap_a,
                                        params.size_a, &o, &params, works[n]),
                  GSL_EFAILED);
        EXPECT_EQ(o, sentinel);
        chains[n] = capture.reports();
    }
    EXPECT_TRUE(ChainIs(chains[1], {{"root solver iterations failed to converge", GSL_CONTINUE},
                                    {"Failed finding root when computing tailrisk", GSL_EFAILED},
                                    {"Could not find eps_dag_2 corresponding to given period 2 capitalisation",
                                     GSL_EFAILED},
                                    {"Failed computing tailrisk", GSL_EFAILED}}));
    ASSERT_EQ(chains[0].size(), chains[1].size());
    for (std::size_t i = 0; i < chains[0].size(); ++i) {
        EXPECT_EQ(chains[0][i].reason, chains[1][i].reason);
        EXPECT_EQ(chains[0][i].line, chains[1][i].line);
        EXPECT_EQ(chains[0][i].status, chains[1][i].status);
    }
}
