// The one-dimensional steps of the maximum and root searches: the golden
// section, the parabola's vertex and the Illinois regula falsi.
#include <cmath>
#include <functional>
#include <limits>

#include "kernels/kernels.h"
#include "support/reports.h"

namespace {

// The golden step from a point at the golden share of a bracket lands on
// the bracket's mirror image of it, whichever side the point is on: what
// lets a golden search reuse one interior point per step.
TEST(GoldenStep, MirrorsAGoldenPointAndEntersTheLargerPart)
{
    struct Case {
        double a, b;
    } cases[] = {{0.0, 1.0}, {0.01, 1.0}, {-3.0, 5.0}, {0.2, 0.2000001}};
    for (const Case &c : cases) {
        const double w = c.b - c.a;
        const double left = c.a + tbsm::inv_golden * w;
        const double right = c.b - tbsm::inv_golden * w;
        EXPECT_NEAR(tbsm::golden_step(c.a, left, c.b), right, 1e-15 * std::fabs(c.b) + 1e-16);
        EXPECT_NEAR(tbsm::golden_step(c.a, right, c.b), left, 1e-15 * std::fabs(c.b) + 1e-16);
        // From anywhere else it steps into the larger part, by the golden
        // share of that part.
        const double x = c.a + 0.1 * w;
        const double u = tbsm::golden_step(c.a, x, c.b);
        EXPECT_GT(u, x);
        EXPECT_NEAR((u - x) / (c.b - x), tbsm::inv_golden, 1e-9);
    }
    EXPECT_NEAR(tbsm::inv_golden, (3.0 - std::sqrt(5.0)) / 2.0, 1e-16);
}

// Exact on a parabola, whatever the three points; NaN on a line.
TEST(ParabolaVertex, IsExactOnAParabolaAndNaNOnALine)
{
    struct Case {
        double c, m, d;   // f(t) = c (t - m)^2 + d
        double a, x, b;
    } cases[] = {
        {-1.0, 0.3, 2.0, 0.0, 0.5, 1.0},   {-2.5, 0.9, -1.0, 0.1, 0.2, 0.95},
        {3.0, -0.2, 0.0, -1.0, 0.0, 0.25}, {-1e-6, 0.51, 0.7, 0.5, 0.505, 0.52},
    };
    for (const Case &c : cases) {
        const auto f = [&](double t) { return c.c * (t - c.m) * (t - c.m) + c.d; };
        EXPECT_NEAR(tbsm::parabola_vertex(c.a, f(c.a), c.x, f(c.x), c.b, f(c.b)), c.m,
                    1e-9 * (c.b - c.a) + 1e-14);
    }
    EXPECT_TRUE(std::isnan(tbsm::parabola_vertex(0.0, 1.0, 0.5, 2.0, 1.0, 3.0)));
    EXPECT_TRUE(std::isnan(tbsm::parabola_vertex(0.0, 4.0, 0.5, 4.0, 1.0, 4.0)));
}

// Run to a bracket of 1e-12 on functions convex across the bracket, where
// plain regula falsi keeps one end for ever: the halving closes the
// bracket from both sides in a few dozen evaluations.
TEST(Illinois, ClosesTheBracketFromBothSides)
{
    struct Case {
        std::function<double(double)> f;
        double a, b, root;
    } cases[] = {
        {[](double x) { return x * x * x - 2.0; }, 0.0, 4.0, std::cbrt(2.0)},
        {[](double x) { return std::exp(x) - 2.0; }, -5.0, 5.0, std::log(2.0)},
        {[](double x) { return 1.0 - 1e-3 / x; }, 1e-4, 1.0, 1e-3},
        {[](double x) { return -std::atan(10.0 * (x - 0.7)); }, 0.0, 1.0, 0.7},
    };
    for (const Case &c : cases) {
        tbsm::illinois r{c.a, c.f(c.a), c.b, c.f(c.b)};
        int evaluations = 0;
        while (r.b - r.a > 1e-12 && evaluations < 200) {
            // Inside the bracket (on an end at worst: with x87's wider
            // intermediates a point just inside may round onto it).
            const double u = r.point();
            EXPECT_GE(u, r.a);
            EXPECT_LE(u, r.b);
            const double fu = c.f(u);
            ++evaluations;
            if (fu == 0.0) {
                r.a = r.b = u;
                break;
            }
            r.update(u, fu, tbsm::same_sign(fu, r.fa));
            ASSERT_TRUE(tbsm::opposite_signs(r.fa, r.fb));
        }
        EXPECT_LE(evaluations, 60);
        EXPECT_NEAR(0.5 * (r.a + r.b), c.root, 1e-11);
    }
}

// Where the secant's root falls outside the bracket (values that are not
// of opposite signs any more, as a caller's halving or noise can leave
// them), the midpoint is taken; every update halves the kept end's value
// the second time it is kept, never the first.
TEST(Illinois, FallsBackToTheMidpointAndHalvesOnlyAKeptEnd)
{
    tbsm::illinois r{0.0, 1.0, 1.0, 2.0};
    EXPECT_EQ(r.point(), 0.5);
    tbsm::illinois s{0.0, -1.0, 1.0, 1.0};
    s.update(0.5, -0.5, true);
    EXPECT_EQ(s.fb, 1.0);
    s.update(0.6, -0.25, true);
    EXPECT_EQ(s.fb, 0.5);
    s.update(0.9, 0.1, false);
    EXPECT_EQ(s.fa, -0.25);
    EXPECT_EQ(s.kept, 1);
}

} // namespace
