#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "game/records.h"
#include "support/reports.h"

using tbsm_test::ChainIs;
using tbsm_test::same_bits;
using tbsm_test::sentinel;

namespace {

// The records of tests/game/records.h (interior: a dense grid reports its
// interior equilibrium as two neighbouring cells, an n = 41 grid misses the
// corner one's p_B; two: an n = 41 grid misses its first), and
//   slow: one equilibrium inside the square that Newton's method, from the
//     crossing next to it, stops short of (rho = 0.01372), and the corner
//     pair (1, 0.0442).
using tbsm_records::inner;
using tbsm_records::interior;
using tbsm_records::two;
const tbsm_params slow = {0.1553, 0.3082, 0.2735, -0.6398, -0.6693, 0.07692, 0.123, 0.7547,
                          1.414,  0.01372, 0.6992, 0.1153, 0.3135,  1.861,   0.4542, 1.247,
                          0.6055, 0.06123, 0.5704, 2.285, 0.08818, 0.429};

// A record with four equilibria where pairs appear and vanish at folds
// (the audit's base record), at two neighbours where the scan's chords
// between scan lines missed a stable equilibrium of a near tangency: bank
// B's best response falls steeply and bends between the first two scan
// values of p_A, running nearly parallel to bank A's.  The points as an
// independent dense check (python/tbsm/verify.py, 401 x 401) gives them.
using tbsm_records::fold_base;

// Dense lines under qemu's x87 emulation would take minutes: the 32-bit
// suite checks the certificates on fewer points.
#if defined(__i386__)
constexpr int dense = 41;
#else
constexpr int dense = 1001;
#endif

// The research setting: closed form, fast search, tolerances 1e-12.
class Equilibria : public tbsm_test::ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        tbsm_work_set_engine(work, TBSM_ENGINE_CLOSED_FORM);
        tbsm_work_set_search(work, TBSM_SEARCH_FAST);
        work->epsabs = work->epsrel = 1e-12;
        tau = tbsm_equilibrium_tolerance(work);
    }

    std::vector<tbsm_equilibrium> equilibria(const tbsm_params &p)
    {
        std::vector<tbsm_equilibrium> e(8);
        int count = -1;
        EXPECT_EQ(tbsm_equilibria(e.data(), 8, &count, &p, work), GSL_SUCCESS);
        e.resize(static_cast<std::size_t>(std::max(count, 0)));
        return e;
    }

    // Both objectives at (pa, pb) through the exported chain, as a grid
    // cell computes them.
    void objectives(const tbsm_params &p, double pa, double pb, double *oa, double *ob)
    {
        double ka, kb, impact, kdag;
        ASSERT_EQ(tbsm_k_fcls_from_ps(pa, pb, &ka, &kb, &p, work), GSL_SUCCESS);
        ASSERT_EQ(tbsm_two_objectives(ka, kb, &impact, &kdag, oa, ob, &p, work), GSL_SUCCESS);
    }

    // The largest objective of bank `bank` over `dense` evenly spaced own
    // ps from 0.01 to 1, the other bank at p_other; *at is where.
    double dense_maximum(const tbsm_params &p, int bank, double p_other, double *at = nullptr)
    {
        double best = -HUGE_VAL;
        for (int k = 0; k < dense; ++k) {
            const double q = 0.01 + k * (0.99 / (dense - 1));
            double oa, ob;
            objectives(p, bank == 0 ? q : p_other, bank == 0 ? p_other : q, &oa, &ob);
            const double o = bank == 0 ? oa : ob;
            if (o > best) {
                best = o;
                if (at != nullptr)
                    *at = q;
            }
        }
        return best;
    }

    double tau = 0.0;
};

using BestResponse = Equilibria;

bool corner(double p) { return p == 0.01 || p == 1.0; }

} // namespace

// The baseline's price_slope table: a corner pair, the other corner pair,
// both.  Corners are exact, their objectives are the grid cell's bit for
// bit, and a strict corner is stable.
TEST_F(Equilibria, BaselineCornersAreExact)
{
    struct Case {
        double price_slope;
        std::vector<std::pair<double, double>> want;
    } cases[] = {{1.5, {{1.0, 1.0}}}, {2.0, {{1.0, 0.01}}}, {2.2, {{0.01, 1.0}, {1.0, 0.01}}}};
    for (const Case &c : cases) {
        tbsm_params p = params;
        p.price_slope = c.price_slope;
        const std::vector<tbsm_equilibrium> got = equilibria(p);
        ASSERT_EQ(got.size(), c.want.size()) << "price_slope " << c.price_slope;
        for (std::size_t i = 0; i < got.size(); ++i) {
            const tbsm_equilibrium &e = got[i];
            EXPECT_EQ(e.pa, c.want[i].first);
            EXPECT_EQ(e.pb, c.want[i].second);
            double oa, ob;
            objectives(p, e.pa, e.pb, &oa, &ob);
            EXPECT_TRUE(same_bits(e.omega_a, oa) && same_bits(e.omega_b, ob));
            EXPECT_EQ(e.regret_a, 0.0);
            EXPECT_EQ(e.regret_b, 0.0);
            EXPECT_EQ(e.slope_a, 0.0);
            EXPECT_EQ(e.slope_b, 0.0);
            EXPECT_EQ(e.stable, 1);
            EXPECT_EQ(e.flags, 0);
        }
    }
    EXPECT_TRUE(capture.reports().empty());
}

// The certificate against dense lines through each equilibrium: no bank
// gains more than the tolerance by any of `dense` ps, and the regrets are
// what the dense lines give to within it.  Interior points are maxima of
// their lines: the dense maximum lies within a dense spacing.
TEST_F(Equilibria, CertificatesHoldOnDenseLines)
{
    struct Case {
        const char *name;
        const tbsm_params *p;
        std::size_t count;
    } cases[] = {{"interior", &interior, 2}, {"two", &two, 2}, {"inner", &inner, 1},
                 {"slow", &slow, 2}};
    const double spacing = 0.99 / (dense - 1);
    for (const Case &c : cases) {
        const std::vector<tbsm_equilibrium> got = equilibria(*c.p);
        ASSERT_EQ(got.size(), c.count) << c.name;
        for (const tbsm_equilibrium &e : got) {
            double at_a, at_b;
            const double max_a = dense_maximum(*c.p, 0, e.pb, &at_a);
            const double max_b = dense_maximum(*c.p, 1, e.pa, &at_b);
            EXPECT_LE(max_a - e.omega_a, tau) << c.name << " at " << e.pa << ", " << e.pb;
            EXPECT_LE(max_b - e.omega_b, tau) << c.name << " at " << e.pa << ", " << e.pb;
            EXPECT_LE(e.regret_a, tau);
            EXPECT_LE(e.regret_b, tau);
            EXPECT_GE(e.regret_a, 0.0);
            EXPECT_GE(e.regret_b, 0.0);
            if (!corner(e.pa))
                EXPECT_LE(std::fabs(at_a - e.pa), spacing) << c.name;
            if (!corner(e.pb))
                EXPECT_LE(std::fabs(at_b - e.pb), spacing) << c.name;
            EXPECT_EQ(e.flags, 0) << c.name;
            // Best-response dynamics: stable exactly when the slopes'
            // product is below one in magnitude; corners have slope 0.
            EXPECT_EQ(e.stable, std::fabs(e.slope_a * e.slope_b) < 1.0 ? 1 : 0);
            if (corner(e.pa))
                EXPECT_EQ(e.slope_a, 0.0);
            if (corner(e.pb))
                EXPECT_EQ(e.slope_b, 0.0);
        }
    }
}

// The interior equilibrium's best-response slopes against central
// differences of the best responses themselves: bank A's best response to
// p_B +- d, and bank B's to p_A +- d.  The maximisers are located to about
// 1e-8, so over 2d = 2e-3 the slopes carry about 1e-5; the curvature of
// the best responses adds d^2 r'''/6, well below 1e-3 on this record.
TEST_F(Equilibria, BestResponseSlopesAreTheBestResponsesDerivatives)
{
    const std::vector<tbsm_equilibrium> got = equilibria(inner);
    ASSERT_EQ(got.size(), 1u);
    const tbsm_equilibrium &e = got[0];
    ASSERT_FALSE(corner(e.pa) || corner(e.pb));
    const double d = 1e-3;
    const auto response = [&](int bank, double p_other) {
        tbsm_maximiser m[4];
        int count = 0;
        EXPECT_EQ(tbsm_best_response(bank, p_other, m, 4, &count, &inner, work), GSL_SUCCESS);
        EXPECT_EQ(count, 1);
        return m[0].p;
    };
    const double slope_a = (response(0, e.pb + d) - response(0, e.pb - d)) / (2 * d);
    const double slope_b = (response(1, e.pa + d) - response(1, e.pa - d)) / (2 * d);
    EXPECT_NEAR(e.slope_a, slope_a, 1e-3);
    EXPECT_NEAR(e.slope_b, slope_b, 1e-3);
}

// The model is symmetric in the banks: swapping their capital terms and
// sizes swaps the objectives and transposes the equilibria.
TEST_F(Equilibria, SwappingTheBanksTransposes)
{
    tbsm_params swapped = interior;
    std::swap(swapped.cap_a, swapped.cap_b);
    std::swap(swapped.size_a, swapped.size_b);
    const std::vector<tbsm_equilibrium> e = equilibria(interior);
    std::vector<tbsm_equilibrium> t = equilibria(swapped);
    ASSERT_EQ(e.size(), t.size());
    std::sort(t.begin(), t.end(), [](const tbsm_equilibrium &x, const tbsm_equilibrium &y) {
        return x.pb < y.pb;
    });
    for (std::size_t i = 0; i < e.size(); ++i) {
        EXPECT_NEAR(t[i].pa, e[i].pb, TBSM_EQUILIBRIUM_MERGE);
        EXPECT_NEAR(t[i].pb, e[i].pa, TBSM_EQUILIBRIUM_MERGE);
        EXPECT_NEAR(t[i].omega_a, e[i].omega_b, tau);
        EXPECT_NEAR(t[i].omega_b, e[i].omega_a, tau);
        EXPECT_EQ(t[i].stable, e[i].stable);
    }
}

// A bank's best response against a dense line: the largest objective no
// dense p beats, corners exact, interior maximisers where the dense line
// peaks.  On the baseline with a small rho, bank A's objective at
// p_B = 0.01 is flat at the top, with a maximum a few 1e-6 above the
// corner 1, which holds too: between the last two scan values ("hump at
// the corner") or one further in ("hump inside"), while the scan values
// rise to the corner.
TEST_F(BestResponse, IsTheGlobalMaximumOfADenseLine)
{
    tbsm_params hump_inside = params;
    hump_inside.rho = 0.04576;
    hump_inside.price_slope = 1.775;
    tbsm_params hump_at_corner = params;
    hump_at_corner.rho = 0.05534;
    hump_at_corner.price_slope = 1.924;
    struct Case {
        const char *name;
        const tbsm_params *p;
        int bank;
        double p_other;
    } cases[] = {{"baseline A", &params, 0, 0.5},  {"baseline B", &params, 1, 0.3},
                 {"interior A", &interior, 0, 0.2}, {"interior B", &interior, 1, 1.0},
                 {"two B", &two, 1, 0.01},          {"inner A", &inner, 0, 0.09},
                 {"hump inside A", &hump_inside, 0, 0.01},
                 {"hump at the corner A", &hump_at_corner, 0, 0.01}};
    const double spacing = 0.99 / (dense - 1);
    for (const Case &c : cases) {
        tbsm_maximiser m[4];
        int count = -1;
        ASSERT_EQ(tbsm_best_response(c.bank, c.p_other, m, 4, &count, c.p, work), GSL_SUCCESS);
        ASSERT_EQ(count, 1) << c.name;
        double at;
        const double best = dense_maximum(*c.p, c.bank, c.p_other, &at);
        EXPECT_LE(best - m[0].omega, tau) << c.name;
        double oa, ob;
        objectives(*c.p, c.bank == 0 ? m[0].p : c.p_other, c.bank == 0 ? c.p_other : m[0].p, &oa,
                   &ob);
        EXPECT_TRUE(same_bits(m[0].omega, c.bank == 0 ? oa : ob)) << c.name;
        EXPECT_EQ(m[0].lower, m[0].p);
        EXPECT_EQ(m[0].upper, m[0].p);
        if (corner(at))
            EXPECT_EQ(m[0].p, at) << c.name;
        else
            EXPECT_LE(std::fabs(m[0].p - at), spacing) << c.name;
    }
}

// With every weight zero both objectives vanish: every p is a best
// response, one flat stretch over the whole range, and every pair an
// equilibrium, reported once and flagged as a continuum.
TEST_F(Equilibria, FlatObjectivesAreFlaggedNotHidden)
{
    params.w_cap = params.w_spread = params.w_tail = 0.0;
    tbsm_maximiser m[2];
    int count = -1;
    ASSERT_EQ(tbsm_best_response(0, 0.5, m, 2, &count, &params, work), GSL_SUCCESS);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(m[0].omega, 0.0);
    EXPECT_EQ(m[0].lower, 0.01);
    EXPECT_EQ(m[0].upper, 1.0);

    const std::vector<tbsm_equilibrium> e = equilibria(params);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].flags, TBSM_EQUILIBRIUM_FLAT_A | TBSM_EQUILIBRIUM_FLAT_B);
    EXPECT_EQ(e[0].stable, -1);
    EXPECT_EQ(e[0].regret_a, 0.0);
    EXPECT_EQ(e[0].regret_b, 0.0);
}

// A buffer too small: the count, the first entries, a report and
// GSL_EBADLEN; nothing past the buffer.
TEST_F(Equilibria, SmallBuffersReportAndAreNeverOverrun)
{
    params.price_slope = 2.2; // two equilibria
    tbsm_equilibrium e[2];
    e[1].pa = sentinel;
    int count = -1;
    EXPECT_EQ(tbsm_equilibria(e, 1, &count, &params, work), GSL_EBADLEN);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(e[0].pa, 0.01);
    EXPECT_EQ(e[1].pa, sentinel);
    EXPECT_TRUE(ChainIs(capture.reports(), {{"More equilibria than the buffer holds", GSL_EBADLEN}}));

    capture.clear();
    count = -1;
    EXPECT_EQ(tbsm_equilibria(nullptr, 0, &count, &params, work), GSL_EBADLEN);
    EXPECT_EQ(count, 2);

    capture.clear();
    count = -1;
    EXPECT_EQ(tbsm_best_response(0, 0.5, nullptr, 0, &count, &params, work), GSL_EBADLEN);
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(ChainIs(capture.reports(), {{"More maximisers than the buffer holds", GSL_EBADLEN}}));
}

// A failing bound or objective: status 5, the failing call's chain and
// the export's own report, nothing written.
TEST_F(Equilibria, FailuresEndTheirChainWithTheExportsReport)
{
    struct Case {
        const char *name;
        double price_slope;
        int limit;
        std::vector<tbsm_test::Expected> best_response, equilibria;
    } cases[] = {
        {"bound", std::numeric_limits<double>::quiet_NaN(), 128,
         {{"Failed computing k global upper bound", GSL_EFAILED},
          {"Could not find the best response", GSL_EFAILED}},
         {{"Failed computing k global upper bound", GSL_EFAILED},
          {"Could not find the equilibria", GSL_EFAILED}}},
        {"objective", 1.5, 1,
         {{"Failed computing 0->2 period map coefficients", GSL_EFAILED},
          {"Failed computing objective function B", GSL_EFAILED},
          {"Could not find the best response", GSL_EFAILED}},
         {{"Failed computing objective function A", GSL_EFAILED},
          {"Could not evaluate objective funcs", GSL_EFAILED},
          {"Could not find the equilibria", GSL_EFAILED}}},
    };
    for (const Case &c : cases) {
        tbsm_params p = params;
        p.price_slope = c.price_slope;
        tbsm_work_set_engine(work, TBSM_ENGINE_QUADRATURE);
        work->limit = c.limit;
        tbsm_maximiser m[1] = {{sentinel, sentinel, sentinel, sentinel}};
        tbsm_equilibrium e[1];
        e[0].pa = sentinel;
        int count = -7;
        capture.clear();
        EXPECT_EQ(tbsm_best_response(1, 0.5, m, 1, &count, &p, work), GSL_EFAILED) << c.name;
        const std::vector<tbsm_test::Report> &r = capture.reports();
        ASSERT_GE(r.size(), c.best_response.size()) << c.name;
        EXPECT_TRUE(ChainIs({r.end() - static_cast<long>(c.best_response.size()), r.end()},
                            c.best_response))
            << c.name;
        capture.clear();
        EXPECT_EQ(tbsm_equilibria(e, 1, &count, &p, work), GSL_EFAILED) << c.name;
        ASSERT_GE(r.size(), c.equilibria.size()) << c.name;
        EXPECT_TRUE(ChainIs({r.end() - static_cast<long>(c.equilibria.size()), r.end()},
                            c.equilibria))
            << c.name;
        EXPECT_EQ(count, -7);
        EXPECT_EQ(m[0].p, sentinel);
        EXPECT_EQ(e[0].pa, sentinel);
    }
}

// Where every objective of a bank is NaN there is no best response to read:
// a failure with its own report, never "no equilibrium" (count 0, status
// 0).  The records: q_2 at and above 1 (the spread term's quantile is
// infinite), a NaN weight, a NaN x_vol.
TEST_F(Equilibria, ObjectivesNaNEverywhereAreFailures)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char *name;
        double tbsm_params::*field;
        double value;
    } cases[] = {{"q_2 = 1", &tbsm_params::q_2, 1.0},
                 {"q_2 = 1.2", &tbsm_params::q_2, 1.2},
                 {"w_cap NaN", &tbsm_params::w_cap, nan},
                 {"x_vol NaN", &tbsm_params::x_vol, nan}};
    for (const Case &c : cases) {
        tbsm_params p = params;
        p.*c.field = c.value;
        tbsm_maximiser m[1] = {{sentinel, sentinel, sentinel, sentinel}};
        tbsm_equilibrium e[1];
        e[0].pa = sentinel;
        int count = -7;
        capture.clear();
        EXPECT_EQ(tbsm_equilibria(e, 1, &count, &p, work), GSL_EFAILED) << c.name;
        EXPECT_TRUE(ChainIs(capture.reports(), {{"Every objective of bank A is NaN", GSL_EFAILED},
                                                {"Could not find the equilibria", GSL_EFAILED}}))
            << c.name;
        capture.clear();
        EXPECT_EQ(tbsm_best_response(1, 0.5, m, 1, &count, &p, work), GSL_EFAILED) << c.name;
        EXPECT_TRUE(ChainIs(capture.reports(), {{"Every objective of bank B is NaN", GSL_EFAILED},
                                                {"Could not find the best response", GSL_EFAILED}}))
            << c.name;
        EXPECT_EQ(count, -7);
        EXPECT_EQ(m[0].p, sentinel);
        EXPECT_EQ(e[0].pa, sentinel);
    }
    // Some objectives NaN, others not, is a game: the baseline with q_2
    // just below 1 still has its corner equilibrium.
    tbsm_params p = params;
    p.q_2 = 0.999;
    capture.clear();
    EXPECT_FALSE(equilibria(p).empty());
}

// Above TBSM_EQUILIBRIUM_TOLERANCE_MAX a certificate means nothing (at a
// work-area tolerance of 1, tau = 10 would pass a regret of 0.25): both
// exports refuse before any work; at the cap they run.
TEST_F(Equilibria, TolerancesAboveTheCapAreRefused)
{
    struct Case {
        int engine;
        double tol;
        bool runs;
    } cases[] = {{TBSM_ENGINE_CLOSED_FORM, 1e-7, true},
                 {TBSM_ENGINE_CLOSED_FORM, 2e-7, false},
                 {TBSM_ENGINE_CLOSED_FORM, 1.0, false},
                 {TBSM_ENGINE_QUADRATURE, 1e-5, false},
                 {TBSM_ENGINE_CLOSED_FORM, std::numeric_limits<double>::quiet_NaN(), false}};
    for (const Case &c : cases) {
        tbsm_work_set_engine(work, c.engine);
        work->epsabs = work->epsrel = c.tol;
        EXPECT_EQ(tbsm_equilibrium_tolerance(work) <= TBSM_EQUILIBRIUM_TOLERANCE_MAX, c.runs);
        tbsm_equilibrium e[4];
        e[0].pa = sentinel;
        tbsm_maximiser m[2];
        m[0].p = sentinel;
        int count = -7;
        capture.clear();
        const int s = tbsm_equilibria(e, 4, &count, &params, work);
        if (c.runs) {
            EXPECT_EQ(s, GSL_SUCCESS);
            EXPECT_EQ(count, 1);
            EXPECT_TRUE(capture.reports().empty());
            continue;
        }
        EXPECT_EQ(s, GSL_EFAILED) << c.tol;
        EXPECT_TRUE(ChainIs(capture.reports(),
                            {{"Tolerance too loose to certify equilibria", GSL_EFAILED},
                             {"Could not find the equilibria", GSL_EFAILED}}));
        capture.clear();
        EXPECT_EQ(tbsm_best_response(0, 0.5, m, 2, &count, &params, work), GSL_EFAILED);
        EXPECT_TRUE(ChainIs(capture.reports(),
                            {{"Tolerance too loose to tell maxima apart", GSL_EFAILED},
                             {"Could not find the best response", GSL_EFAILED}}));
        EXPECT_EQ(count, -7);
        EXPECT_EQ(e[0].pa, sentinel);
        EXPECT_EQ(m[0].p, sentinel);
    }
}

// Near a fold the scan's chords between scan lines showed one crossing
// where the curves cross twice: the stable equilibria (0.03485347,
// 0.70796533) at price_slope 2.615 and (0.03383335, 0.85620075) at w_tail
// 1.08 were missed.  Every equilibrium an independent dense check confirms
// is reported, with its stability.
TEST_F(Equilibria, NearTangenciesAreNotMissed)
{
    struct Case {
        const char *name;
        double price_slope, w_tail;
        std::vector<std::array<double, 3>> want; // pa, pb, stable
        double rho;
    } cases[] = {
        {"price_slope 2.615", 2.615, 1.396,
         {{0.03485337, 0.70796617, 1}, {0.04461903, 0.63762773, 0}, {0.09404141, 0.40636027, 1},
          {1.0, 0.07017265, 1}},
         0.6063},
        {"w_tail 1.08", 2.512, 1.08,
         {{0.03383335, 0.85620096, 1}, {0.04394054, 0.78035106, 0}, {0.17307234, 0.32360235, 1},
          {1.0, 0.07930986, 1}},
         0.6063},
        {"base", 2.512, 1.396,
         {{0.02275425, 1.0, 1}, {0.06647873, 0.68759077, 0}, {0.16834947, 0.35143699, 1},
          {1.0, 0.08551456, 1}},
         0.6063},
        // From the fold family's scan (seed 3, record 68): bank B's best
        // response leaves its corner between two scan values of p_A and
        // falls steeply; the unstable equilibrium on that fall was missed
        // (first by the scan's chords, then by a test that took the fall
        // for a jump between branches).
        {"rho 0.6574, price_slope 2.64, w_tail 2.215", 2.64, 2.215,
         {{0.04697359, 1.0, 1}, {0.06979842, 0.93585601, 0}, {0.18551001, 0.30731349, 1},
          {1.0, 0.08532225, 1}},
         0.6574},
        // Seed 3, record 24: the scan's crossing lies 0.07 from the interior
        // equilibrium, which only the reduced game's reach finds; a version
        // that dropped scanned crossings the tracing moved off a curve lost
        // it.
        {"rho 0.4216, price_slope 2.79, w_tail 2.074", 2.79, 2.074,
         {{0.07919132, 0.10601421, 1}, {1.0, 0.04015953, 1}},
         0.4216},
        // Seed 1, record 225: an unstable equilibrium 0.0017 from a corner
        // one, within a spacing of a traced crossing, which only Newton's
        // method from the scanned crossing finds; a version that left such
        // scanned crossings to the traced one lost it.
        {"rho 0.656, price_slope 2.603, w_tail 1.588", 2.603, 1.588,
         {{0.05980731, 1.0, 1}, {0.06053157, 0.99833235, 0}, {0.20462686, 0.28950175, 1},
          {1.0, 0.08430682, 1}},
         0.656},
    };
    for (const Case &c : cases) {
        tbsm_params p = fold_base;
        p.price_slope = c.price_slope;
        p.w_tail = c.w_tail;
        p.rho = c.rho;
        const std::vector<tbsm_equilibrium> got = equilibria(p);
        ASSERT_EQ(got.size(), c.want.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            // Near a fold a point is ill-conditioned along the branch: the
            // independent check locates it to about 1e-6.
            EXPECT_NEAR(got[i].pa, c.want[i][0], 1e-5) << c.name << " " << i;
            EXPECT_NEAR(got[i].pb, c.want[i][1], 1e-5) << c.name << " " << i;
            EXPECT_EQ(got[i].stable, static_cast<int>(c.want[i][2])) << c.name << " " << i;
            EXPECT_LE(got[i].regret_a, tau * std::max(1.0, std::fabs(got[i].omega_a)));
            EXPECT_LE(got[i].regret_b, tau * std::max(1.0, std::fabs(got[i].omega_b)));
        }
    }
    EXPECT_TRUE(capture.reports().empty());
}

// A maximum a few 1e-6 inside a corner: on the baseline at rho =
// 0.19645964 bank B's objective against p_A = 1 rises from p_B = 1 to a
// maximum near 1 - 5e-6 that stands 1.3e-12 above the corner.  A probe one
// slope step (1e-5) from the end lies below the corner, and a slope
// reaching past the maximum to the end has its zero next to the end: the
// search returned 0.9999999926, or the corner with regret 0.  The
// maximiser and the equilibrium's p_B are the dense line's maximum (2001 ps
// in [1 - 2e-5, 1]) to 5e-7 (so flat a top moves by 1e-15 over 1e-7: the
// values decide no closer) and no lower than it, and where the maximum has
// reached the corner (rho = 0.1964610) the corner is exact.
TEST_F(Equilibria, MaximaNextToACornerAreLocated)
{
    struct Case {
        double rho;
        bool corner;
    } cases[] = {{0.19645964, false}, {0.1964596383, false}, {0.19646, false}, {0.1964610, true}};
    for (const Case &c : cases) {
        tbsm_params p = params;
        p.rho = c.rho;
        double best = -HUGE_VAL, at = 0.0;
        for (int k = 0; k <= 2000; ++k) {
            const double q = 1.0 - 2e-5 + k * 1e-8;
            double oa, ob;
            objectives(p, 1.0, q, &oa, &ob);
            if (ob > best) {
                best = ob;
                at = q;
            }
        }
        const std::vector<tbsm_equilibrium> e = equilibria(p);
        ASSERT_EQ(e.size(), 1u) << c.rho;
        EXPECT_EQ(e[0].pa, 1.0);
        tbsm_maximiser m[2];
        int count = 0;
        ASSERT_EQ(tbsm_best_response(1, 1.0, m, 2, &count, &p, work), GSL_SUCCESS);
        ASSERT_EQ(count, 1);
        if (c.corner) {
            EXPECT_EQ(e[0].pb, 1.0) << c.rho;
            EXPECT_EQ(m[0].p, 1.0) << c.rho;
        } else {
            EXPECT_NEAR(e[0].pb, at, 5e-7) << c.rho;
            EXPECT_NEAR(m[0].p, at, 5e-7) << c.rho;
            EXPECT_GE(e[0].omega_b, best - 1e-15) << c.rho;
            EXPECT_LT(e[0].pb, 1.0 - 1e-6) << c.rho;
        }
        EXPECT_GE(m[0].omega, best - 1e-15) << c.rho;
    }
}

// Records of the benchmark's random families (bench/bench_equilibria.cpp)
// whose corner equilibria a faulty version of the tracing dropped: a scanned
// crossing at a corner whose bank's maximum the tracing located a little
// inside the range, and a best response entering a corner between two scan
// values (steeply, like a square root), taken for a jump.  Each set is what the independent dense check
// confirms.
TEST_F(Equilibria, CornerEquilibriaBesideTracedCurvesAreKept)
{
    tbsm_params near_corner = params;
    near_corner.rho = 0.051556319063784863;
    near_corner.price_slope = 2.5638607463940861;
    tbsm_params near_corner_2 = params;
    near_corner_2.rho = 0.05181;
    near_corner_2.price_slope = 2.544;
    struct Case {
        const char *name;
        tbsm_params p;
        std::vector<std::pair<double, double>> want;
    } cases[] = {
        {"around 65", {0.12475897895142317, 0.4409816637288593, 0.336277514613188, -1.1417326536395098, -0.7352981556502695, 0.11918783989768791, 0.15059937936093068, 1.3955131328879888, 2.4968941523280233, 0.6509683372316208, 0.30937015985630045, 0.2660482455910617, 0.4505240588571436, 3.407119912891329, 0.428943130947877, 0.8759389542823458, 0.2547881907798682, 0.06004151215479965, 0.8537480083730745, 2.689769614424647, 0.08733310485378165, 0.29786387632382316}, {{1.0, 0.5554713784}}},
        {"around 230", {0.1858975182900661, 0.2998450538456074, 0.32851673459681235, -0.875191344702594, -1.360300601313799, 0.08852773140234929, 0.10595873266674627, 1.328739354521982, 1.52442951439694, 0.2547401810433018, 0.5533799483568541, 0.26400990768786914, 0.6655967479552057, 2.1096831637388944, 0.6378187821406626, 0.6108457659703839, 0.3138855830638139, 0.047232121520565315, 0.6416809787330005, 1.9790015404029722, 0.06572854064770281, 0.2115543177177925}, {{0.01, 0.5626700321}, {1.0, 0.01}}},
        {"baseline 186", near_corner, {{0.9879593091, 0.01}}},
        {"baseline rho 0.05181, price_slope 2.544", near_corner_2, {{0.98668272, 0.01}}},
    };
    for (const Case &c : cases) {
        const std::vector<tbsm_equilibrium> got = equilibria(c.p);
        ASSERT_EQ(got.size(), c.want.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i].pa, c.want[i].first, 1e-6) << c.name;
            EXPECT_NEAR(got[i].pb, c.want[i].second, 1e-6) << c.name;
        }
    }
}

// The tolerance follows the work area's engine and tolerances.
TEST_F(Equilibria, ToleranceFollowsTheWorkArea)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        int engine;
        double epsabs, epsrel, tau;
    } cases[] = {{TBSM_ENGINE_CLOSED_FORM, 1e-12, 1e-12, 1e-10},
                 {TBSM_ENGINE_CLOSED_FORM, 1e-7, 1e-5, 1e-4},
                 {TBSM_ENGINE_QUADRATURE, 1e-5, 1e-5, 3e-3},
                 {TBSM_ENGINE_QUADRATURE, 0.0, 0.0, 1e-10},
                 {TBSM_ENGINE_CLOSED_FORM, nan, 1e-12, HUGE_VAL}};
    for (const Case &c : cases) {
        tbsm_work_set_engine(work, c.engine);
        work->epsabs = c.epsabs;
        work->epsrel = c.epsrel;
        EXPECT_DOUBLE_EQ(tbsm_equilibrium_tolerance(work), c.tau);
    }
}
