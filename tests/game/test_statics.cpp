// Comparative statics of certified equilibria against central differences
// of the certified equilibria themselves.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "support/reports.h"

using tbsm_test::ChainIs;

namespace {

// Records from the equilibrium suite's random scan around the baseline
// (tests/game/test_equilibria.cpp): `interior` has one equilibrium inside
// the square and one with bank A at the corner 1 (mixed); `two` has bank A
// at 0.01 with bank B inside (mixed) and the corner pair (1, 0.01);
// `inner` one equilibrium inside.
const tbsm_params interior = {0.1883, 0.3419, 0.3179, -0.638, -0.8085, 0.07833, 0.1608, 0.5258,
                              1.367,  0.7429, 0.7201, 0.103, 0.5749,  2.339,   0.3848, 1.292,
                              0.342,  0.05586, 0.861, 1.835, 0.1053,  0.1983};
const tbsm_params two = {0.1314, 0.3598, 0.3772, -0.7578, -0.7442, 0.08969, 0.05719, 1.157,
                         2.496,  0.5647, 0.2348, 0.2282,  0.803,   2.475,   0.3467,  0.7678,
                         0.481,  0.03361, 0.9869, 1.688, 0.09241, 0.3094};
const tbsm_params inner = {0.1074, 0.2539, 0.6137, -0.7028, -1.532, 0.071,  0.1026, 0.7924,
                           1.255,  0.1976, 0.6891, 0.2503,  0.8347, 2.097,  0.2528, 1.025,
                           0.3677, 0.0687, 0.6315, 2.443,   0.04205, 0.2313};

constexpr int n_fields = 22;
const char *const field_names[n_fields] = {
    "sigma1", "sigma2",      "gamma2",      "price_base", "kdag_base", "cap_a",
    "cap_b",  "size_a",      "size_b",      "rho",        "rho2",      "x_decay",
    "x_vol",  "price_slope", "kdag_weight", "w_cap",      "w_spread",  "q_1",
    "q_2",    "w_tail",      "tail_cap",    "x"};

tbsm_params moved(const tbsm_params &p, int field, double t)
{
    double v[n_fields];
    std::memcpy(v, &p, sizeof v);
    v[field] += t;
    tbsm_params out;
    std::memcpy(&out, v, sizeof v);
    return out;
}

double field_value(const tbsm_params &p, int field)
{
    double v[n_fields];
    std::memcpy(v, &p, sizeof v);
    return v[field];
}

bool corner(double p) { return p == 0.01 || p == 1.0; }

class Statics : public tbsm_test::ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        tbsm_work_set_engine(work, TBSM_ENGINE_CLOSED_FORM);
        tbsm_work_set_search(work, TBSM_SEARCH_FAST);
        work->epsabs = work->epsrel = 1e-12;
    }

    std::vector<tbsm_equilibrium> equilibria(const tbsm_params &p)
    {
        std::vector<tbsm_equilibrium> e(8);
        int count = -1;
        EXPECT_EQ(tbsm_equilibria(e.data(), 8, &count, &p, work), GSL_SUCCESS);
        e.resize(static_cast<std::size_t>(std::max(count, 0)));
        return e;
    }

    // The certified equilibrium of p nearest to `near` (within 0.05 in
    // both ps), or false.
    bool nearest(const tbsm_params &p, const tbsm_equilibrium &near, tbsm_equilibrium *out)
    {
        double best = 0.05;
        bool found = false;
        for (const tbsm_equilibrium &e : equilibria(p)) {
            const double d = std::max(std::fabs(e.pa - near.pa), std::fabs(e.pb - near.pb));
            if (d < best) {
                best = d;
                *out = e;
                found = true;
            }
        }
        return found;
    }

    // The derivatives of the equilibrium near e in `field` by central
    // differences of certified equilibria at steps d, 2d and 4d,
    // extrapolated twice (Richardson): pa, pb, omega_a, omega_b.  Steps of
    // 3e-4 or so: at 1e-2, extrapolated once, the interior record's
    // dp_A/dsize_a is 5e-5 off, its fourth-order term still large; much
    // below, the equilibria's location (1e-10 or so) shows.
    bool differences(const tbsm_params &p, const tbsm_equilibrium &e, int field, double d,
                     double out[4])
    {
        double D[3][4];
        for (int l = 0; l < 3; ++l) {
            const double t = d * (1 << l);
            tbsm_equilibrium lo, hi;
            if (!nearest(moved(p, field, -t), e, &lo) || !nearest(moved(p, field, t), e, &hi))
                return false;
            D[l][0] = (hi.pa - lo.pa) / (2 * t);
            D[l][1] = (hi.pb - lo.pb) / (2 * t);
            D[l][2] = (hi.omega_a - lo.omega_a) / (2 * t);
            D[l][3] = (hi.omega_b - lo.omega_b) / (2 * t);
        }
        for (int k = 0; k < 4; ++k) {
            const double r1 = (4 * D[0][k] - D[1][k]) / 3;
            const double r2 = (4 * D[1][k] - D[2][k]) / 3;
            out[k] = (16 * r1 - r2) / 15;
        }
        return true;
    }
};

// The table: every equilibrium of each record, in fields that move it
// (the price impact's slope and base, the factor loading, a bank's size
// and capital), against differences of the certified equilibria.  A bank
// at a corner has derivative 0 exactly; the rest agree to 1e-6 relative
// (of the larger of the value and 1: a derivative much smaller than the
// range of p, or than an objective of order 1, is compared absolutely).
TEST_F(Statics, AgreeWithDifferencesOfCertifiedEquilibria)
{
    // `two`'s mixed equilibrium (0.01, 0.3392) is left out: it vanishes
    // within 3e-4 of the record in price_slope, price_base, rho and size_a
    // (bank A's other maximum takes over), and its p_B, on a very flat
    // objective (best-response slope -22), is located to 3e-9 only, too
    // coarse for differences at these steps; its corner pair is checked.
    struct Case {
        const char *name;
        const tbsm_params *p;
        int count;
        bool corners_only;
    } cases[] = {{"interior", &interior, 2, false}, {"two", &two, 2, true},
                 {"inner", &inner, 1, false}, {"baseline", nullptr, 1, false}};
    const int fields[] = {13, 3, 9, 7, 6};
    std::printf("  %-9s %-22s %-11s %14s %14s %14s %14s  %9s\n", "record", "equilibrium", "field",
                "dpa", "dpb", "domega_a", "domega_b", "max rel");
    for (const Case &c : cases) {
        const tbsm_params p = c.p ? *c.p : params;
        const std::vector<tbsm_equilibrium> eq = equilibria(p);
        ASSERT_EQ(static_cast<int>(eq.size()), c.count) << c.name;
        for (const tbsm_equilibrium &e : eq) {
            if (c.corners_only && !(corner(e.pa) && corner(e.pb)))
                continue;
            tbsm_statics s[n_fields];
            ASSERT_EQ(tbsm_equilibrium_statics(&e, s, n_fields, &p, work), GSL_SUCCESS);
            for (int f : fields) {
                SCOPED_TRACE(std::string(c.name) + " " + field_names[f]);
                ASSERT_EQ(s[f].field, f);
                ASSERT_EQ(s[f].flags, 0);
                if (corner(e.pa))
                    EXPECT_EQ(s[f].dpa, 0.0);
                if (corner(e.pb))
                    EXPECT_EQ(s[f].dpb, 0.0);
                double want[4];
                const double d = 3.125e-4 * std::max(1.0, std::fabs(field_value(p, f)));
                ASSERT_TRUE(differences(p, e, f, d, want));
                const double got[4] = {s[f].dpa, s[f].dpb, s[f].domega_a, s[f].domega_b};
                double worst = 0.0;
                for (int k = 0; k < 4; ++k) {
                    const double rel = std::fabs(got[k] - want[k]) /
                                       std::max(1.0, std::fabs(want[k]));
                    worst = std::max(worst, rel);
                    EXPECT_LE(rel, 1e-6) << k << ": " << got[k] << " against " << want[k];
                }
                std::printf("  %-9s (%.6f, %.6f) %-11s %+14.8g %+14.8g %+14.8g %+14.8g  %9.2e\n",
                            c.name, e.pa, e.pb, field_names[f], got[0], got[1], got[2], got[3],
                            worst);
            }
        }
    }
}

} // namespace

namespace {

// Where the equilibrium is not a smooth function of the record the
// derivatives are NaN and flagged, never a large number: at a fold the
// branches locate (the audit's record along price_slope, where a pair of
// equilibria meets) and where a best response is flat.  Arguments outside the
// export's domain are refused with their report and nothing written.
TEST_F(Statics, FoldsSwitchesAndBadArgumentsAreFlagged)
{
    const tbsm_params fold = {0.2623, 0.379,  0.7007, -0.999, -0.9,   0.07099, 0.09495, 0.5365,
                              2.159,  0.6063, 0.6711, 0.2926, 0.8708, 2.512,   0.4514,  1.459,
                              0.336,  0.07477, 0.5754, 1.396, 0.05213, 0.2316};
    static tbsm_branch_point points[4096];
    tbsm_branch_event events[16];
    int n = -1;
    int ne = -1;
    ASSERT_EQ(tbsm_equilibrium_branches(13, 2.6195, 2.6205, 2, &fold, work, points, 4096, &n,
                                        events, 16, &ne, nullptr, nullptr),
              GSL_SUCCESS);
    int folds = 0;
    for (int k = 0; k < ne; ++k) {
        if (events[k].kind != TBSM_EVENT_FOLD)
            continue;
        ++folds;
        tbsm_params at = fold;
        at.price_slope = events[k].value;
        tbsm_equilibrium e{};
        e.pa = events[k].pa;
        e.pb = events[k].pb;
        tbsm_statics s[n_fields];
        ASSERT_EQ(tbsm_equilibrium_statics(&e, s, n_fields, &at, work), GSL_SUCCESS);
        for (const tbsm_statics &x : s) {
            EXPECT_TRUE(x.flags & TBSM_STATICS_FOLD) << x.field;
            EXPECT_TRUE(std::isnan(x.dpa) && std::isnan(x.dpb) && std::isnan(x.domega_a) &&
                        std::isnan(x.domega_b));
        }
        // Beside the fold on the stable side the derivative exists again:
        // the branch's first point, 5e-4 away.
        at.price_slope = points[0].value;
        e.pa = points[0].pa;
        e.pb = points[0].pb;
        ASSERT_EQ(tbsm_equilibrium_statics(&e, s, n_fields, &at, work), GSL_SUCCESS);
        EXPECT_EQ(s[13].flags, 0);
        EXPECT_TRUE(std::isfinite(s[13].dpa));
    }
    EXPECT_GE(folds, 1);

    // Every weight 0: both objectives flat, every pair an equilibrium,
    // flagged FLAT; its statics are flagged as a tie.
    {
        tbsm_params flat = params;
        flat.w_cap = flat.w_spread = flat.w_tail = 0.0;
        const std::vector<tbsm_equilibrium> e = equilibria(flat);
        ASSERT_EQ(e.size(), 1u);
        tbsm_statics s[n_fields];
        ASSERT_EQ(tbsm_equilibrium_statics(&e[0], s, n_fields, &flat, work), GSL_SUCCESS);
        for (const tbsm_statics &x : s)
            EXPECT_TRUE((x.flags & TBSM_STATICS_TIE) && std::isnan(x.domega_a)) << x.field;
    }

    tbsm_equilibrium e = equilibria(params)[0];
    tbsm_statics s[n_fields];
    for (tbsm_statics &x : s)
        x.dpa = 12345.0;
    struct Bad {
        const char *name;
        double pa;
        int capacity;
    } bad[] = {{"capacity 21", e.pa, 21}, {"p below the range", 0.005, 22},
               {"p NaN", std::nan(""), 22}};
    for (const Bad &b : bad) {
        capture.clear();
        tbsm_equilibrium x = e;
        x.pa = b.pa;
        EXPECT_EQ(tbsm_equilibrium_statics(&x, s, b.capacity, &params, work), GSL_EINVAL) << b.name;
        EXPECT_TRUE(ChainIs(capture.reports(),
                            {{"Invalid arguments for the comparative statics", GSL_EINVAL}}));
        EXPECT_EQ(s[0].dpa, 12345.0) << b.name;
    }
}

} // namespace
