// Comparative statics of certified equilibria against central differences
// of the certified equilibria themselves.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "game/records.h"
#include "support/reports.h"

using tbsm_test::ChainIs;
using tbsm_records::inner;
using tbsm_records::interior;
using tbsm_records::two;

namespace {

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

class Statics : public tbsm_records::Research {
protected:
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
// range of p, or than an objective of order 1, is compared absolutely),
// 3e-6 next to the end of the range (below).
TEST_F(Statics, AgreeWithDifferencesOfCertifiedEquilibria)
{
    // `two`'s mixed equilibrium (0.01, 0.3392) is left out: it vanishes
    // within 3e-4 of the record in price_slope, price_base, rho and size_a
    // (bank A's other maximum takes over), and its p_B, on a very flat
    // objective (best-response slope -22), is located to 3e-9 only, too
    // coarse for differences at these steps; its corner pair is checked.
    // `near end`: the baseline at rho = 0.196, bank B free at p_B =
    // 0.99788, so that the statics' stencils pass 1; it reaches the corner
    // within 5e-4 in rho, so its differences take steps of 5e-5 (2e-4 at
    // most).  There the differences themselves are good to about 1e-6
    // only: p_B's location (about 1e-10) over steps that short, and the
    // curve's bend into the corner for longer ones (steps of 5e-5 to 1e-4
    // give 4e-7 to 1.5e-6 in either build, while the statics agree between
    // the builds to 8 digits): compared to 3e-6.
    tbsm_params near_end = params;
    near_end.rho = 0.196;
    // `cliff`: the baseline at a small factor loading, where bank A's
    // objective at the equilibrium's ps falls by 1.4 as cap_a drops by
    // 4e-3 (a field step of 1e-3 straddles it: dp_A/dcap_a came out +1038
    // against -81.8).  `jump`: fold_base where its objectives jump 7e-4
    // above price_base (dp_B/dprice_base came out -4997 against -21.3).
    // Their differences take steps of 2.5e-5 (cliff) and 5e-5 (jump: at
    // 2.5e-5 p_B's location shows, 1e-6; at 1e-4 the bend to the jump).
    tbsm_params cliff = params;
    cliff.rho = 0.05322;
    cliff.price_slope = 2.268;
    tbsm_params jump = tbsm_records::fold_base;
    jump.rho = 0.7102;
    jump.price_slope = 2.891;
    jump.w_tail = 1.522;
    struct Case {
        const char *name;
        const tbsm_params *p;
        int count;
        bool corners_only;
        double step; // of the differences, times max(1, |field|)
        std::vector<int> fields;
        double tol = 1e-6;
    } cases[] = {{"interior", &interior, 2, false, 3.125e-4, {13, 3, 9, 7, 6}},
                 {"two", &two, 2, true, 3.125e-4, {13, 3, 9, 7, 6}},
                 {"inner", &inner, 1, false, 3.125e-4, {13, 3, 9, 7, 6}},
                 {"baseline", &params, 1, false, 3.125e-4, {13, 3, 9, 7, 6}},
                 {"near end", &near_end, 1, false, 5e-5, {9, 13}, 3e-6},
                 {"cliff", &cliff, 1, false, 2.5e-5, {5}},
                 {"jump", &jump, 1, false, 5e-5, {3}}};
    std::printf("  %-9s %-22s %-11s %14s %14s %14s %14s  %9s\n", "record", "equilibrium", "field",
                "dpa", "dpb", "domega_a", "domega_b", "max rel");
    for (const Case &c : cases) {
        const tbsm_params p = *c.p;
        const std::vector<tbsm_equilibrium> eq = equilibria(p);
        ASSERT_EQ(static_cast<int>(eq.size()), c.count) << c.name;
        for (const tbsm_equilibrium &e : eq) {
            if (c.corners_only && !(corner(e.pa) && corner(e.pb)))
                continue;
            tbsm_statics s[n_fields];
            ASSERT_EQ(tbsm_equilibrium_statics(&e, s, n_fields, &p, work), GSL_SUCCESS);
            for (int f : c.fields) {
                SCOPED_TRACE(std::string(c.name) + " " + field_names[f]);
                ASSERT_EQ(s[f].field, f);
                ASSERT_EQ(s[f].flags, 0);
                if (corner(e.pa))
                    EXPECT_TRUE(s[f].dpa == 0.0 && !std::signbit(s[f].dpa));
                if (corner(e.pb))
                    EXPECT_TRUE(s[f].dpb == 0.0 && !std::signbit(s[f].dpb));
                double want[4];
                const double d = c.step * std::max(1.0, std::fabs(field_value(p, f)));
                ASSERT_TRUE(differences(p, e, f, d, want));
                const double got[4] = {s[f].dpa, s[f].dpb, s[f].domega_a, s[f].domega_b};
                double worst = 0.0;
                for (int k = 0; k < 4; ++k) {
                    const double rel = std::fabs(got[k] - want[k]) /
                                       std::max(1.0, std::fabs(want[k]));
                    worst = std::max(worst, rel);
                    EXPECT_LE(rel, c.tol) << k << ": " << got[k] << " against " << want[k];
                }
                std::printf("  %-9s (%.6f, %.6f) %-11s %+14.8g %+14.8g %+14.8g %+14.8g  %9.2e\n",
                            c.name, e.pa, e.pb, field_names[f], got[0], got[1], got[2], got[3],
                            worst);
            }
        }
    }
}

// A field whose moved records the formulas cannot evaluate has no
// derivative, and the other fields keep theirs: at price_slope 0 the
// stencil's records below it have no bounds (they need price_slope >= 0).
// The call fails with that field's chain, flags the field, writes every
// field, and the others agree with differences of certified equilibria.
TEST_F(Statics, AFieldWhoseMovedRecordsFailIsFlaggedAndTheOthersKept)
{
    tbsm_params p = params;
    p.price_slope = 0.0;
    const std::vector<tbsm_equilibrium> eq = equilibria(p);
    ASSERT_EQ(eq.size(), 1u);
    tbsm_statics s[n_fields];
    for (tbsm_statics &x : s) {
        x.field = -1;
        x.dpa = 12345.0;
    }
    capture.clear();
    ASSERT_EQ(tbsm_equilibrium_statics(&eq[0], s, n_fields, &p, work), GSL_EFAILED);
    ASSERT_FALSE(capture.reports().empty());
    EXPECT_EQ(capture.reports().back().reason, "Could not compute the comparative statics");
    for (int f = 0; f < n_fields; ++f) {
        SCOPED_TRACE(field_names[f]);
        EXPECT_EQ(s[f].field, f);
        if (f == 13) {
            EXPECT_EQ(s[f].flags, TBSM_STATICS_UNDEFINED);
            EXPECT_TRUE(std::isnan(s[f].dpa) && std::isnan(s[f].domega_b));
            continue;
        }
        EXPECT_EQ(s[f].flags, 0);
        EXPECT_TRUE(std::isfinite(s[f].domega_a) && std::isfinite(s[f].domega_b));
    }
    for (int f : {9, 3}) {
        SCOPED_TRACE(field_names[f]);
        double want[4];
        ASSERT_TRUE(differences(p, eq[0], f, 3.125e-4 * std::max(1.0, std::fabs(field_value(p, f))),
                                want));
        const double got[4] = {s[f].dpa, s[f].dpb, s[f].domega_a, s[f].domega_b};
        for (int k = 0; k < 4; ++k)
            EXPECT_LE(std::fabs(got[k] - want[k]) / std::max(1.0, std::fabs(want[k])), 1e-6)
                << k << ": " << got[k] << " against " << want[k];
    }
}

// Where the equilibrium is not a smooth function of the record the
// derivatives are NaN and flagged, never a large number: at a fold the
// branches locate (the audit's record along price_slope, where a pair of
// equilibria meets), where a bank enters a corner and where a best
// response is flat.  Arguments outside the
// export's domain are refused with their report and nothing written.
TEST_F(Statics, FoldsCornersTiesAndBadArgumentsAreFlagged)
{
    const tbsm_params &fold = tbsm_records::fold_base;
    // The fold as the 64-bit build's branches locate it along price_slope
    // (tbsm_equilibrium_branches over 2.58 .. 2.625), and a point of the
    // same branch 0.005 below it in price_slope, where the derivative
    // exists: fixed here so that the check does not rest on the 32-bit
    // build's continuation.
    struct Point {
        const char *name;
        double price_slope, pa, pb;
        bool fold;
    } at_fold[] = {{"at the fold", 2.6201483027814114, 0.039549615779862976, 0.66421272839602052,
                    true},
                   {"beside it", 2.6151483027814114, 0.0, 0.0, false}};
    {
        // The regular point: the certified equilibrium of the record 0.005
        // below the fold nearest to the fold's point.
        tbsm_params below = fold;
        below.price_slope = at_fold[1].price_slope;
        double best = HUGE_VAL;
        for (const tbsm_equilibrium &e : equilibria(below)) {
            const double d = std::hypot(e.pa - at_fold[0].pa, e.pb - at_fold[0].pb);
            if (d < best) {
                best = d;
                at_fold[1].pa = e.pa;
                at_fold[1].pb = e.pb;
            }
        }
        ASSERT_LT(best, 0.1);
    }
    for (const Point &q : at_fold) {
        SCOPED_TRACE(q.name);
        tbsm_params at = fold;
        at.price_slope = q.price_slope;
        tbsm_equilibrium e{};
        e.pa = q.pa;
        e.pb = q.pb;
        tbsm_statics s[n_fields];
        ASSERT_EQ(tbsm_equilibrium_statics(&e, s, n_fields, &at, work), GSL_SUCCESS);
        for (const tbsm_statics &x : s) {
            EXPECT_EQ(bool(x.flags & TBSM_STATICS_FOLD), q.fold) << x.field;
            EXPECT_EQ(std::isnan(x.dpa) && std::isnan(x.dpb) && std::isnan(x.domega_a) &&
                          std::isnan(x.domega_b),
                      q.fold);
        }
    }

    // A corner bank A enters: on `inner` along rho its equilibrium's p_A
    // reaches 1 near rho = 0.40577.  Where bank A's slope at p_A = 1 (a
    // one-sided difference of the exported chain's objectives, extrapolated
    // to third order) is 0, located here by a secant on rho, the
    // equilibrium has a kink in rho: flagged CORNER_A.  At rho = 0.42 the
    // slope is clearly positive and the derivative exists.  (In the 32-bit
    // build a bound's root search fails to converge on this record from
    // rho 0.406 to about 0.415, so that the certified search and the
    // statics there fail with status 5: the points avoid it.)
    {
        auto corner_slope = [&](double rho, double *pb) {
            tbsm_params q = inner;
            q.rho = rho;
            const std::vector<tbsm_equilibrium> e = equilibria(q);
            EXPECT_EQ(e.size(), 1u);
            *pb = e.empty() ? 0.1 : e[0].pb;
            auto omega_a = [&](double pa) {
                double ka, kb, impact, kdag, oa, ob;
                EXPECT_EQ(tbsm_k_fcls_from_ps(pa, *pb, &ka, &kb, &q, work), GSL_SUCCESS);
                EXPECT_EQ(tbsm_two_objectives(ka, kb, &impact, &kdag, &oa, &ob, &q, work),
                          GSL_SUCCESS);
                return oa;
            };
            const double h = 2e-3;
            double D[3];
            for (int l = 0; l < 3; ++l)
                D[l] = (omega_a(1.0) - omega_a(1.0 - h * (1 << l))) / (h * (1 << l));
            return (4.0 * (2.0 * D[0] - D[1]) - (2.0 * D[1] - D[2])) / 3.0;
        };
        double r0 = 0.4058, r1 = 0.42, pb = 0.0;
        double s0 = corner_slope(r0, &pb), s1 = corner_slope(r1, &pb);
        for (int it = 0; it < 30 && std::fabs(s1) > 1e-10; ++it) {
            const double r2 = r1 - s1 * (r1 - r0) / (s1 - s0);
            r0 = r1;
            s0 = s1;
            r1 = r2;
            s1 = corner_slope(r1, &pb);
        }
        ASSERT_LE(std::fabs(s1), 1e-9);
        struct Point {
            const char *name;
            double rho;
            bool kink;
        } points[] = {{"where the slope at the corner vanishes", r1, true},
                      {"rho 0.42", 0.42, false}};
        for (const Point &q : points) {
            SCOPED_TRACE(q.name);
            tbsm_params at = inner;
            at.rho = q.rho;
            tbsm_equilibrium e{};
            e.pa = 1.0;
            (void)corner_slope(q.rho, &e.pb);
            tbsm_statics s[n_fields];
            ASSERT_EQ(tbsm_equilibrium_statics(&e, s, n_fields, &at, work), GSL_SUCCESS);
            EXPECT_EQ(bool(s[9].flags & TBSM_STATICS_CORNER_A), q.kink);
            EXPECT_FALSE(s[9].flags & TBSM_STATICS_CORNER_B);
            EXPECT_EQ(std::isnan(s[9].dpb), q.kink);
            if (!q.kink)
                EXPECT_EQ(s[9].dpa, 0.0);
        }
    }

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
