// Slopes of the game: both banks' objectives along their own ps, and the
// slopes of the best responses by the implicit function theorem.
#include "game/game.h"

namespace tbsm {

// Both banks' slopes at (pa, pb): each along its own p.
int slopes(const game &g, double pa, double pb, double s[2])
{
    line fa(g, 0, pb);
    line fb(g, 1, pa);
    if (fa.prepare() != GSL_SUCCESS || fb.prepare() != GSL_SUCCESS)
        return GSL_EFAILED;
    if (fa.slope(pa, &s[0]) != GSL_SUCCESS || fb.slope(pb, &s[1]) != GSL_SUCCESS)
        return GSL_EFAILED;
    return GSL_SUCCESS;
}

// The slopes of both best responses at an equilibrium p, by the implicit
// function theorem: r_A' = -(d2 Omega_A/dp_A dp_B)/(d2 Omega_A/dp_A^2),
// and r_B' likewise, the second derivatives by central differences of the
// slopes over h_jacobian (one-sided within it of an end).  A bank held at
// a corner keeps its best response there: slope 0.
int response_slopes(const game &g, const double p[2], const bool held[2], double slope[2])
{
    for (int b = 0; b < 2; ++b) {
        slope[b] = 0.0;
        if (held[b])
            continue;
        double d2[2]; // d(slope_b)/dp_b, d(slope_b)/dp_other
        for (int c = 0; c < 2; ++c) {
            const int along = c == 0 ? b : 1 - b;
            double lo[2] = {p[0], p[1]};
            double hi[2] = {p[0], p[1]};
            lo[along] = std::max(g.p_min, p[along] - g.h_jacobian);
            hi[along] = std::min(p_max, p[along] + g.h_jacobian);
            double s_lo[2];
            double s_hi[2];
            if (slopes(g, lo[0], lo[1], s_lo) != GSL_SUCCESS ||
                slopes(g, hi[0], hi[1], s_hi) != GSL_SUCCESS)
                return GSL_EFAILED;
            d2[c] = (s_hi[b] - s_lo[b]) / (hi[along] - lo[along]);
        }
        const double s = -d2[1] / d2[0];
        slope[b] = std::isfinite(s) ? s : 0.0;
    }
    return GSL_SUCCESS;
}

} // namespace tbsm
