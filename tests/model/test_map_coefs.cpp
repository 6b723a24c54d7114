#include <cmath>

#include <gsl/gsl_cdf.h>
#include <gsl/gsl_integration.h>

#include "support/reports.h"

using tbsm_test::ChainIs;
using tbsm_test::same_bits;
using tbsm_test::sentinel;

namespace {

double Phi(double x) { return gsl_cdf_ugaussian_P(x); }

class MapCoefs : public tbsm_test::ModelTest {
protected:
    double lambda2(double a, double b, double c, double *dLambda2 = nullptr)
    {
        double L2 = sentinel;
        EXPECT_EQ(tbsm_map_coefs_period_2(a, b, c, &L2, dLambda2, &params, work), GSL_SUCCESS);
        return L2;
    }
};

// Lambda2 from its probabilistic reading, by one-dimensional quadrature over
// u with the expectation over the independent w done in closed form:
//   Lambda2 = P(u > b) + E[e^{sigma2 (eps2 - t)} - 1; u in R, eps2 < t],
// eps2 = rho2 u + s2 w, t = c + gamma2 (a - u) on (b, a) and t = c on (a, inf).
struct Reading {
    double a, b, c;
    const tbsm_params *p;
    bool first_segment; // t = c + gamma2 (a - u) on the segment from b to a, else t = c
};

double reading_integrand(double u, void *vp)
{
    const Reading &r = *static_cast<Reading *>(vp);
    const double s2 = std::sqrt(1 - r.p->rho2 * r.p->rho2);
    const double sg = r.p->sigma2;
    const double t = r.first_segment ? r.c + r.p->gamma2 * (r.a - u) : r.c;
    const double m = (t - r.p->rho2 * u) / s2; // w below m
    const double inner = std::exp(sg * (r.p->rho2 * u - t) + 0.5 * sg * sg * s2 * s2) * Phi(m - sg * s2) - Phi(m);
    return std::exp(-0.5 * u * u) / std::sqrt(2 * M_PI) * inner;
}

double lambda2_by_reading(double a, double b, double c, const tbsm_params &p)
{
    Reading r{a, b, c, &p, true};
    gsl_function f{reading_integrand, &r};
    gsl_integration_workspace *ws = gsl_integration_workspace_alloc(1000);
    double lower, upper, err;
    // (b, a) oriented like the library's integrals, then (a, inf)
    gsl_integration_qag(&f, b, a, 1e-13, 1e-13, 1000, GSL_INTEG_GAUSS61, ws, &lower, &err);
    r.first_segment = false;
    gsl_integration_qagiu(&f, a, 1e-13, 1e-13, 1000, ws, &upper, &err);
    gsl_integration_workspace_free(ws);
    return (1 - Phi(b)) + lower + upper;
}

} // namespace

TEST_F(MapCoefs, PeriodOneClosedForms)
{
    double I, K, L;
    params.sigma1 = 0.0; // no period-1 scale: K = 0, L = 1 - Phi(b), I = Phi(b)
    tbsm_map_coefs_period_1(-0.3, 0.8, 0.0, &I, &K, &L, &params, work);
    // exactly 0 in double arithmetic; x87 may keep one of the two Phi(a) in
    // extended precision and leave a rounding error
    EXPECT_NEAR(K, 0.0, 1e-16);
    EXPECT_NEAR(L, 1 - Phi(0.8), 1e-16);
    EXPECT_NEAR(I, Phi(0.8), 1e-15);

    params.sigma1 = 0.2; // a = b: L = 1 - Phi(a), I = g Phi(a - sigma1)
    tbsm_map_coefs_period_1(0.4, 0.4, 0.0, &I, &K, &L, &params, work);
    EXPECT_NEAR(L, 1 - Phi(0.4), 1e-16);
    EXPECT_NEAR(I, std::exp((0.1 - 0.4) * 0.2) * Phi(0.2), 1e-15);
}

TEST_F(MapCoefs, PeriodOneAsExpectations)
{
    // K = E[e^{s1 (u - a)} - 1; u < a], L = P(u > a) - E[e^{s1 (u - a)}; a < u < b]
    const double a = -0.25, b = 0.9, s1 = params.sigma1;
    struct Ctx {
        double a, s1;
    } ctx{a, s1};
    gsl_function kf{[](double u, void *v) {
                        auto *c = static_cast<Ctx *>(v);
                        return (std::exp(c->s1 * (u - c->a)) - 1) * std::exp(-u * u / 2) / std::sqrt(2 * M_PI);
                    },
                    &ctx};
    gsl_function ef{[](double u, void *v) {
                        auto *c = static_cast<Ctx *>(v);
                        return std::exp(c->s1 * (u - c->a)) * std::exp(-u * u / 2) / std::sqrt(2 * M_PI);
                    },
                    &ctx};
    gsl_integration_workspace *ws = gsl_integration_workspace_alloc(200);
    double Kq, Eq, err;
    gsl_integration_qagil(&kf, a, 1e-14, 1e-13, 200, ws, &Kq, &err);
    gsl_integration_qag(&ef, a, b, 1e-14, 1e-13, 200, GSL_INTEG_GAUSS61, ws, &Eq, &err);
    gsl_integration_workspace_free(ws);

    double I = sentinel, K = sentinel, L = sentinel, I2, K2, L2;
    EXPECT_EQ(tbsm_map_coefs_period_1(a, b, 0.7, &I, &K, &L, &params, work), GSL_SUCCESS);
    EXPECT_NEAR(K, Kq, 1e-13);
    EXPECT_NEAR(L, (1 - Phi(a)) - Eq, 1e-13);
    EXPECT_EQ(I, (K - L) + 1);
    // neither c nor the work area is read
    tbsm_map_coefs_period_1(a, b, -99.0, &I2, &K2, &L2, &params, nullptr);
    EXPECT_TRUE(same_bits(I, I2) && same_bits(K, K2) && same_bits(L, L2));
}

TEST_F(MapCoefs, Lambda2AgainstItsProbabilisticReading)
{
    work->epsabs = work->epsrel = 1e-11;
    struct Case {
        double a, b, c;
    } cases[] = {{0.3, -0.5, -0.2}, {-0.4, 0.6, 0.9}, {1.2, 1.2, -1.1}, {-1.0, -2.5, 2.0}};
    for (const Case &k : cases)
        EXPECT_NEAR(lambda2(k.a, k.b, k.c), lambda2_by_reading(k.a, k.b, k.c, params), 1e-9)
            << k.a << " " << k.b << " " << k.c;
}

TEST_F(MapCoefs, Lambda2SpecialCases)
{
    double dL = sentinel;
    params.sigma2 = 0.0; // G = H = 1: Lambda2 = 1 - Phi(b), dLambda2 = 0
    EXPECT_NEAR(lambda2(0.3, -0.5, 0.2, &dL), 1 - Phi(-0.5), 1e-15);
    EXPECT_NEAR(dL, 0.0, 1e-15);

    params = tbsm_test::baseline();
    params.rho2 = params.gamma2 = 0.0; // s2 = 1: closed form
    for (double c : {-1.0, 0.0, 0.7}) {
        const double a = 0.2, b = -0.6, sg = params.sigma2;
        const double G = std::exp(sg * sg / 2 - c * sg);
        EXPECT_NEAR(lambda2(a, b, c), (1 - Phi(b)) * (1 + G * Phi(c - sg) - Phi(c)), 2e-5) << c;
    }
}

TEST_F(MapCoefs, DerivativeAgreesWithDifferencesAndShortForm)
{
    work->epsabs = work->epsrel = 1e-12;
    const double sg = params.sigma2, g2 = params.gamma2, r2 = params.rho2;
    const double s2 = std::sqrt(1 - r2 * r2);
    struct Case {
        double a, b, c;
    } cases[] = {{0.3, -0.5, -0.2}, {-0.4, 0.6, 0.9}, {0.8, 0.8, -1.5}};
    for (const Case &k : cases) {
        double dL;
        lambda2(k.a, k.b, k.c, &dL);
        const double h = 1e-4;
        const double central = (lambda2(k.a, k.b, k.c + h) - lambda2(k.a, k.b, k.c - h)) / (2 * h);
        EXPECT_NEAR(dL, central, 1e-8) << k.c;

        // -sigma2 (H V_I + G V_III)
        double VI, VIII;
        tbsm_work_stdinteg(0, k.b, k.a, sg * (r2 + g2), -(r2 + g2) / s2, (g2 * k.a + k.c) / s2 - sg * s2, &VI, work);
        tbsm_work_stdinteg(1, k.a, 0, sg * r2, -r2 / s2, k.c / s2 - sg * s2, &VIII, work);
        const double G = std::exp(0.5 * sg * sg * (1 - r2 * r2) - k.c * sg);
        const double H = std::exp(-sg * g2 * k.a) * G;
        EXPECT_NEAR(dL, -sg * (H * VI + G * VIII), 1e-12) << k.c;
    }
}

TEST_F(MapCoefs, NullDerivativeGivesTheSameLambda2)
{
    double dL;
    const double with = lambda2(0.1, -0.3, 0.4, &dL);
    EXPECT_TRUE(same_bits(lambda2(0.1, -0.3, 0.4), with));
}

TEST_F(MapCoefs, CombinedMapIsBothPeriods)
{
    double I, K, L, I1, K1, L1, L2, dL, L2p, dLp;
    ASSERT_EQ(tbsm_map_coefs(0.1, -0.3, 0.4, &I, &K, &L, &L2, &dL, &params, work), GSL_SUCCESS);
    tbsm_map_coefs_period_1(0.1, -0.3, 0.4, &I1, &K1, &L1, &params, work);
    tbsm_map_coefs_period_2(0.1, -0.3, 0.4, &L2p, &dLp, &params, work);
    EXPECT_TRUE(same_bits(I, I1) && same_bits(K, K1) && same_bits(L, L1));
    EXPECT_TRUE(same_bits(L2, L2p) && same_bits(dL, dLp));
}

// A failing integral: GSL's report, then four of ours; Lambda2 and its
// derivative untouched, I, K, L already written.
TEST_F(MapCoefs, FailingIntegralChain)
{
    struct Case {
        const char *name;
        int limit;
        double a, b;
        const char *reason;
        int gsl_status;
    } cases[] = {
        // a limit beyond the workspace fails the first integral
        {"I", 1000, 0.1, -0.3, "Failed computing map coefs as integration I returned bad status", GSL_EINVAL},
        // one subinterval: I and II are empty for a = b, III cannot converge
        {"III", 1, 0.1, 0.1, "Failed computing map coefs as integration III returned bad status", GSL_EMAXITER},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        work->limit = k.limit;
        capture.clear();
        double I = sentinel, K = sentinel, L = sentinel, L2 = sentinel, dL = sentinel;
        EXPECT_EQ(tbsm_map_coefs(k.a, k.b, 0.4, &I, &K, &L, &L2, &dL, &params, work), GSL_EFAILED);
        EXPECT_EQ(L2, sentinel);
        EXPECT_EQ(dL, sentinel);
        double I1, K1, L1;
        tbsm_map_coefs_period_1(k.a, k.b, 0.4, &I1, &K1, &L1, &params, work);
        EXPECT_TRUE(same_bits(I, I1) && same_bits(K, K1) && same_bits(L, L1));
        EXPECT_TRUE(ChainIs(capture.reports(), {{"*", k.gsl_status},
                                                {"Numerical integration failed", GSL_EFAILED},
                                                {k.reason, GSL_EFAILED},
                                                {"Failed doing Lambda_2 integrals", GSL_EFAILED},
                                                {"Failed computing Lambda2", GSL_EFAILED}}));
    }
}
