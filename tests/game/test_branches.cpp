#include <algorithm>
#include <cmath>
#include <vector>

#include "game/records.h"
#include "support/reports.h"

using tbsm_test::ChainIs;
using tbsm_test::sentinel;

namespace {

// The audit's base record: a fold near price_slope 2.62015 where a stable
// and an unstable equilibrium meet, near p = (0.0396, 0.664).
const tbsm_params &fold_record = tbsm_records::fold_base;
constexpr int price_slope = 13; // field indices in the order of tbsm_params
constexpr int rho = 9;

// 32-bit tests run under qemu's x87 emulation, about a hundred times
// slower: the dense oracles there take fewer points.
#if defined(__i386__)
constexpr int dense = 21;
#else
constexpr int dense = 201;
#endif

struct Along {
    int status = -1;
    std::vector<tbsm_branch_point> points;
    std::vector<tbsm_branch_event> events;
};

// The research setting: closed form, fast search, tolerances 1e-12.
class Branches : public tbsm_test::ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        tbsm_work_set_engine(work, TBSM_ENGINE_CLOSED_FORM);
        tbsm_work_set_search(work, TBSM_SEARCH_FAST);
        work->epsabs = work->epsrel = 1e-12;
        tau = tbsm_equilibrium_tolerance(work);
    }

    Along along(const tbsm_params &p, int field, double start, double stop, int num)
    {
        Along a;
        a.points.resize(4096);
        a.events.resize(64);
        int n = -1;
        int ne = -1;
        a.status = tbsm_equilibrium_branches(field, start, stop, num, &p, work, a.points.data(),
                                             4096, &n, a.events.data(), 64, &ne, nullptr, nullptr);
        a.points.resize(static_cast<std::size_t>(std::max(0, std::min(n, 4096))));
        a.events.resize(static_cast<std::size_t>(std::max(0, std::min(ne, 64))));
        return a;
    }

    tbsm_params with(const tbsm_params &p, int field, double value)
    {
        tbsm_params q = p;
        reinterpret_cast<double *>(&q)[field] = value;
        return q;
    }

    // Both objectives at (pa, pb) through the exported chain, as a grid
    // cell computes them.
    void objectives(const tbsm_params &p, double pa, double pb, double *oa, double *ob)
    {
        double ka, kb, impact, kdag;
        ASSERT_EQ(tbsm_k_fcls_from_ps(pa, pb, &ka, &kb, &p, work), GSL_SUCCESS);
        ASSERT_EQ(tbsm_two_objectives(ka, kb, &impact, &kdag, oa, ob, &p, work), GSL_SUCCESS);
    }

    double omega(const tbsm_params &p, int bank, double pa, double pb)
    {
        double oa = NAN, ob = NAN;
        objectives(p, pa, pb, &oa, &ob);
        return bank == 0 ? oa : ob;
    }

    // Bank A's slope along p_A by a central difference of step d.
    double slope_a(const tbsm_params &p, double pa, double pb, double d)
    {
        return (omega(p, 0, pa + d, pb) - omega(p, 0, pa - d, pb)) / (2.0 * d);
    }

    // Bank B's local maximum in p_B within [lo, hi] by golden section on
    // values alone (nothing of the library's searches).
    double golden_b(const tbsm_params &p, double pa, double lo, double hi)
    {
        const double r = 0.6180339887498949;
        double x1 = hi - r * (hi - lo), x2 = lo + r * (hi - lo);
        double f1 = omega(p, 1, pa, x1), f2 = omega(p, 1, pa, x2);
        while (hi - lo > 1e-9) {
            if (f1 < f2) {
                lo = x1;
                x1 = x2;
                f1 = f2;
                x2 = lo + r * (hi - lo);
                f2 = omega(p, 1, pa, x2);
            } else {
                hi = x2;
                x2 = x1;
                f2 = f1;
                x1 = hi - r * (hi - lo);
                f1 = omega(p, 1, pa, x1);
            }
        }
        return 0.5 * (lo + hi);
    }

    double tau = 0.0;
};

const tbsm_branch_event *find(const Along &a, int kind, double near, double within)
{
    for (const tbsm_branch_event &e : a.events)
        if (e.kind == kind && std::fabs(e.value - near) <= within)
            return &e;
    return nullptr;
}

} // namespace

// The baseline's price_slope changes, all between corner equilibria: bank
// B's jump from (1, 1) to (1, 0.01), the corner pair (0.01, 1) appearing
// and vanishing, as the bisection on the certified sets placed them (its
// brackets were a relative 1e-8 wide).  Each switch is where the two
// maxima of the bank tie: the difference of its objective at both corners
// (the grid cell's chain, closed form) changes sign across the bracket and
// is within the tolerance at the value.
TEST_F(Branches, BaselineSwitchesAreTiesOfCorners)
{
    const Along a = along(params, price_slope, 0.0, 3.0, 31);
    ASSERT_EQ(a.status, GSL_SUCCESS);
    ASSERT_EQ(a.events.size(), 3u);
    struct Want {
        double value;
        int change, bank;
        double p_other, p_branch, p_rival; // the other bank's p, the two maxima of the bank
    } want[] = {{1.9383582652, TBSM_CHANGE_JUMPS, 1, 1.0, 1.0, 0.01},
                {2.0499646485, TBSM_CHANGE_APPEARS, 0, 1.0, 0.01, 1.0},
                {2.4849897385, TBSM_CHANGE_VANISHES, 1, 0.01, 1.0, 0.01}};
    for (std::size_t i = 0; i < 3; ++i) {
        const tbsm_branch_event &e = a.events[i];
        const Want &w = want[i];
        EXPECT_EQ(e.kind, TBSM_EVENT_SWITCH);
        EXPECT_EQ(e.change, w.change);
        EXPECT_EQ(e.bank, w.bank);
        EXPECT_NEAR(e.value, w.value, 1.5e-8);
        EXPECT_TRUE(e.lower <= e.value && e.value <= e.upper && e.upper - e.lower < 1e-8);
        const auto gap = [&](double v) {
            const tbsm_params p = with(params, price_slope, v);
            const double branch = w.bank == 0 ? omega(p, 0, w.p_branch, w.p_other)
                                              : omega(p, 1, w.p_other, w.p_branch);
            const double rival = w.bank == 0 ? omega(p, 0, w.p_rival, w.p_other)
                                             : omega(p, 1, w.p_other, w.p_rival);
            return branch - rival;
        };
        const double below = gap(e.lower - 1e-9), above = gap(e.upper + 1e-9);
        EXPECT_LT(below * above, 0.0) << "at " << e.value;
        EXPECT_LE(std::fabs(gap(e.value)), tau);
    }
    // Every point certified: regrets within the tolerance, corners exact.
    for (const tbsm_branch_point &q : a.points) {
        EXPECT_TRUE(q.regret_a >= 0.0 && q.regret_a <= tau * std::fmax(1.0, std::fabs(q.omega_a)));
        EXPECT_TRUE(q.regret_b >= 0.0 && q.regret_b <= tau * std::fmax(1.0, std::fabs(q.omega_b)));
        EXPECT_TRUE((q.pa == 0.01 || q.pa == 1.0) && (q.pb == 0.01 || q.pb == 1.0));
    }
    EXPECT_TRUE(capture.reports().empty());
}

// The fold of the base record: located as a regular root of the augmented
// system, and checked against what a fold is, with nothing of the
// library's search:
//   - the Jacobian of both slopes in (p_A, p_B), by second differences of
//     objectives with a step 20 times the library's, is singular there;
//   - bank A's slope along bank B's local maximum (golden section on
//     values), psi(p_A), has two roots near the fold's p_A just below the
//     fold's value and none just above it (the pair vanishes);
//   - every branch point is certified by dense lines of both banks.
TEST_F(Branches, FoldOfTheBaseRecord)
{
    const Along a = along(fold_record, price_slope, 2.585, 2.625, 3);
    ASSERT_EQ(a.status, GSL_SUCCESS);
    const tbsm_branch_event *f = find(a, TBSM_EVENT_FOLD, 2.62015, 1e-4);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->change, TBSM_CHANGE_VANISHES);
    EXPECT_NEAR(f->pa, 0.03955, 1e-4);
    EXPECT_NEAR(f->pb, 0.6642, 1e-3);
    const double half = 0.5 * (f->upper - f->lower);
    EXPECT_TRUE(half > 0.0 && half < 2e-6) << half;

    const tbsm_params at = with(fold_record, price_slope, f->value);
    const double d = 2e-4;
    const auto s = [&](int bank, double pa, double pb) {
        return bank == 0 ? (omega(at, 0, pa + d, pb) - omega(at, 0, pa - d, pb)) / (2 * d)
                         : (omega(at, 1, pa, pb + d) - omega(at, 1, pa, pb - d)) / (2 * d);
    };
    double J[2][2];
    for (int b = 0; b < 2; ++b) {
        J[b][0] = (s(b, f->pa + d, f->pb) - s(b, f->pa - d, f->pb)) / (2 * d);
        J[b][1] = (s(b, f->pa, f->pb + d) - s(b, f->pa, f->pb - d)) / (2 * d);
    }
    const double det = J[0][0] * J[1][1] - J[0][1] * J[1][0];
    const double scale = std::fabs(J[0][0] * J[1][1]) + std::fabs(J[0][1] * J[1][0]);
    EXPECT_LT(std::fabs(det), 2e-3 * scale) << det << " of " << scale;

    // psi's sign changes on a grid of p_A around the fold, 3 brackets
    // below and above its value.
    const auto sign_changes = [&](double value) {
        const tbsm_params p = with(fold_record, price_slope, value);
        int changes = 0;
        double last = NAN;
        const int n = 41;
        for (int k = 0; k < n; ++k) {
            const double pa = f->pa - 4e-4 + k * (8e-4 / (n - 1));
            const double pb = golden_b(p, pa, f->pb - 0.03, f->pb + 0.03);
            const double psi = slope_a(p, pa, pb, 1e-5);
            if (k > 0 && psi * last < 0.0)
                ++changes;
            last = psi;
        }
        return changes;
    };
#if !defined(__i386__)
    const double off = 3.0 * std::max(half, 3e-7);
    EXPECT_EQ(sign_changes(f->value - off), 2);
    EXPECT_EQ(sign_changes(f->value + off), 0);
#endif

    // The stable branch turns at the fold into the unstable one: stability
    // changes there, along one branch.
    bool stable_before = false, unstable_after = false;
    for (const tbsm_branch_point &q : a.points) {
        if (q.branch != f->branch)
            continue;
        stable_before = stable_before || (q.stable == 1 && q.value < f->value);
        unstable_after = unstable_after || (q.stable == 0 && q.value < f->value);
    }
    EXPECT_TRUE(stable_before && unstable_after);

    // At each seed value the branches' points are the certified set's
    // equilibria (to 1e-4: on a flat top each locates its own point), with
    // the same stability and slopes where both decide it (each from its
    // own differences: to 1e-3 of the slope or of 1).
    for (double seed : {2.585, 2.605, 2.625}) {
        const tbsm_params p = with(fold_record, price_slope, seed);
        std::vector<tbsm_equilibrium> set(16);
        int n = 0;
        ASSERT_EQ(tbsm_equilibria(set.data(), 16, &n, &p, work), GSL_SUCCESS);
        for (int i = 0; i < n; ++i) {
            const tbsm_equilibrium &e = set[static_cast<std::size_t>(i)];
            const tbsm_branch_point *on = nullptr;
            for (const tbsm_branch_point &q : a.points)
                if (std::fabs(q.value - seed) < 1e-12 && std::fabs(q.pa - e.pa) < 1e-4 &&
                    std::fabs(q.pb - e.pb) < 1e-4)
                    on = &q;
            ASSERT_NE(on, nullptr) << "(" << e.pa << ", " << e.pb << ") at " << seed;
            if (on->stable < 0 || e.stable < 0)
                continue;
            EXPECT_EQ(on->stable, e.stable);
            EXPECT_NEAR(on->slope_a, e.slope_a, 1e-3 * std::fmax(1.0, std::fabs(e.slope_a)));
            EXPECT_NEAR(on->slope_b, e.slope_b, 1e-3 * std::fmax(1.0, std::fabs(e.slope_b)));
        }
    }

    // Dense lines through some branch points: no bank gains more than the
    // tolerance anywhere on its line.
    for (std::size_t i = 0; i < a.points.size(); i += 17) {
        const tbsm_branch_point &q = a.points[i];
        const tbsm_params p = with(fold_record, price_slope, q.value);
        for (int k = 0; k < dense; ++k) {
            const double x = 0.01 + k * (0.99 / (dense - 1));
            EXPECT_LE(omega(p, 0, x, q.pb) - q.omega_a, tau * std::fmax(1.0, std::fabs(q.omega_a)));
            EXPECT_LE(omega(p, 1, q.pa, x) - q.omega_b, tau * std::fmax(1.0, std::fabs(q.omega_b)));
        }
    }
    EXPECT_TRUE(capture.reports().empty());
}

// Bank B's move to the corner p_B = 1 on the baseline along rho: where its
// slope at the corner crosses 0.  The slope there by a three-point
// one-sided difference of step 1e-4 (ten times the library's, so its own
// error) points into the range just below the event and out of it just
// above; the certified sets' bisection put it about 1.1e-6 earlier, where
// bank B's maximiser is still inside the range.
TEST_F(Branches, CornerEntryWhereTheSlopeVanishes)
{
    const Along a = along(params, rho, 0.15, 0.25, 3);
    ASSERT_EQ(a.status, GSL_SUCCESS);
    const tbsm_branch_event *c = find(a, TBSM_EVENT_CORNER, 0.19646, 1e-5);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->change, TBSM_CHANGE_ENTERS);
    EXPECT_EQ(c->bank, 1);
    EXPECT_EQ(c->pa, 1.0);
    EXPECT_EQ(c->pb, 1.0);
    EXPECT_NEAR(c->value, 0.1964596383 + 1.1e-6, 1e-7);
    const auto corner_slope = [&](double value) {
        const tbsm_params p = with(params, rho, value);
        const double d = 1e-4;
        return (3.0 * omega(p, 1, 1.0, 1.0) - 4.0 * omega(p, 1, 1.0, 1.0 - d) +
                omega(p, 1, 1.0, 1.0 - 2 * d)) /
               (2 * d);
    };
    EXPECT_LT(corner_slope(c->value - 2e-7), 0.0);
    EXPECT_GT(corner_slope(c->value + 2e-7), 0.0);
    EXPECT_LT(corner_slope(0.1964596383), 0.0);
}

// Arguments, buffers and the progress callback.
TEST_F(Branches, ArgumentsBuffersAndCancel)
{
    tbsm_branch_point pts[4];
    tbsm_branch_event evs[2];
    int n = -7, ne = -7;
    struct Bad {
        int field;
        double start, stop;
        int num;
    } bad[] = {{-1, 0.0, 3.0, 5}, {22, 0.0, 3.0, 5}, {13, 3.0, 3.0, 5}, {13, 0.0, NAN, 5},
               {13, 0.0, 3.0, 1}};
    for (const Bad &b : bad) {
        capture.clear();
        EXPECT_EQ(tbsm_equilibrium_branches(b.field, b.start, b.stop, b.num, &params, work, pts, 4,
                                            &n, evs, 2, &ne, nullptr, nullptr),
                  GSL_EINVAL);
        EXPECT_TRUE(ChainIs(capture.reports(),
                            {{"Invalid arguments for the equilibrium branches", GSL_EINVAL}}));
        EXPECT_EQ(n, -7);
    }

    // Too small a buffer: the counts of the whole, the first entries
    // written, nothing beyond.
    const Along whole = along(params, price_slope, 0.0, 3.0, 31);
    ASSERT_EQ(whole.status, GSL_SUCCESS);
    const int all = static_cast<int>(whole.points.size());
    capture.clear();
    for (tbsm_branch_point &p : pts)
        p.value = sentinel;
    const int status = tbsm_equilibrium_branches(price_slope, 0.0, 3.0, 31, &params, work, pts, 3,
                                                 &n, evs, 2, &ne, nullptr, nullptr);
    EXPECT_EQ(status, GSL_EBADLEN);
    EXPECT_EQ(n, all);
    EXPECT_EQ(ne, 3);
    EXPECT_EQ(pts[2].value, whole.points[2].value);
    EXPECT_EQ(pts[3].value, sentinel);
    ASSERT_FALSE(capture.reports().empty());
    EXPECT_EQ(capture.reports().back().status, GSL_EBADLEN);

    // A callback that stops after two seed values: what was found is
    // written and counted, the status says it was stopped.
    capture.clear();
    struct Stop {
        long calls = 0;
        static int at(long done, long, void *ctx)
        {
            Stop *s = static_cast<Stop *>(ctx);
            ++s->calls;
            return done >= 2 ? 1 : 0;
        }
    } stop;
    std::vector<tbsm_branch_point> many(256);
    std::vector<tbsm_branch_event> evm(16);
    const int cancelled = tbsm_equilibrium_branches(price_slope, 0.0, 3.0, 31, &params, work,
                                                    many.data(), 256, &n, evm.data(), 16, &ne,
                                                    &Stop::at, &stop);
    EXPECT_EQ(cancelled, TBSM_ECANCELLED);
    EXPECT_GT(n, 0);
    EXPECT_LT(n, all);
    EXPECT_GE(stop.calls, 2);
    EXPECT_TRUE(ChainIs(capture.reports(), {{"Equilibrium branches cancelled by the progress "
                                             "callback",
                                             TBSM_ECANCELLED}}));
}

// A record the model cannot evaluate at the range's end (rho = 1): that
// seed value seeds nothing and a branch running into it ends where its
// evaluation fails, each at a failure event; everything else is followed,
// written and counted, and the call returns 5 after the failing chains.
TEST_F(Branches, FailuresEndBranchesAndTheRestIsFollowed)
{
    const Along a = along(params, rho, 0.5, 1.0, 3);
    EXPECT_EQ(a.status, GSL_EFAILED);
    ASSERT_FALSE(a.points.empty());
    int failed = 0;
    bool at_the_end = false;
    for (const tbsm_branch_event &e : a.events)
        if (e.kind == TBSM_EVENT_FAILED) {
            ++failed;
            at_the_end = at_the_end || (e.value == 1.0 && std::isnan(e.pa));
        }
    EXPECT_GE(failed, 1);
    EXPECT_TRUE(at_the_end);
    for (const tbsm_branch_point &q : a.points) {
        EXPECT_LT(q.value, 1.0);
        EXPECT_TRUE(q.regret_a <= tau * std::fmax(1.0, std::fabs(q.omega_a)) &&
                    q.regret_b <= tau * std::fmax(1.0, std::fabs(q.omega_b)));
    }
    ASSERT_FALSE(capture.reports().empty());
    EXPECT_EQ(capture.reports().back().reason, "Could not follow the equilibrium branches");
    EXPECT_EQ(capture.reports().back().status, GSL_EFAILED);
}
