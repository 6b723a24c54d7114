// The local maximum a bank's objective rises to along its line from a
// point: uphill in doubling steps, then refined.
#include "game/game.h"

namespace tbsm {

// The local maximum the objective rises to from x along the line: steps
// from x, doubling from `step`, go uphill until the objective falls (a
// bracket for refine) or the range ends (end_maximum).  Unlike Newton's
// method on the slope it needs no start near the maximum: from the far
// side of an inflection, a flat shoulder whose slope is rounding or the
// other side of a kink it still ends at the maximum it climbs to.
int climb(const line &f, double x, double step, double *p, double *omega)
{
    const double p_min = f.g.p_min;
    double fx;
    if (f.at(x, &fx) != GSL_SUCCESS)
        return GSL_EFAILED;
    const double up = std::min(p_max, x + step);
    const double down = std::max(p_min, x - step);
    double f_up = nan;
    double f_down = nan;
    if (up > x && f.at(up, &f_up) != GSL_SUCCESS)
        return GSL_EFAILED;
    int dir = up > x && ordered(f_up) > ordered(fx) ? 1 : 0;
    if (dir == 0) {
        if (down < x && f.at(down, &f_down) != GSL_SUCCESS)
            return GSL_EFAILED;
        dir = down < x && ordered(f_down) > ordered(fx) ? -1 : 0;
    }
    if (dir == 0) { // no lower than either neighbour one step away
        if (x == p_min)
            return end_maximum(f, x, fx, up, f_up, p, omega);
        if (x == p_max)
            return end_maximum(f, x, fx, down, f_down, p, omega);
        return refine(f, down, x, fx, up, f_down, f_up, p, omega);
    }
    double behind = x;
    double f_behind = fx;
    double a = dir > 0 ? up : down;
    double fa = dir > 0 ? f_up : f_down;
    for (;;) {
        if (a == (dir > 0 ? p_max : p_min))
            return end_maximum(f, a, fa, behind, f_behind, p, omega);
        step *= 2.0;
        const double c = dir > 0 ? std::min(p_max, a + step) : std::max(p_min, a - step);
        double fc;
        if (f.at(c, &fc) != GSL_SUCCESS)
            return GSL_EFAILED;
        if (ordered(fc) < ordered(fa))
            return dir > 0 ? refine(f, behind, a, fa, c, f_behind, fc, p, omega)
                           : refine(f, c, a, fa, behind, fc, f_behind, p, omega);
        behind = a;
        f_behind = fa;
        a = c;
        fa = fc;
    }
}

// The local maximum near x to about 1e-6: parabolas through three values
// d apart, recentred on their vertex with d shrunk; where the three rise
// one way, a step of d that way (d doubled) first.  Near an end of the
// range, and where the steps do not settle, the climb and its refinement
// take over (a corner is exact there).  About ten objectives, where the
// climb takes twenty to thirty: for the searches that only follow a
// maximum (the traced curves, the reduced game's inner bank), whose points
// are located in full before they are certified.
int approach(const line &f, double x, double step, double *p, double *omega)
{
    const double p_min = f.g.p_min;
    x = std::min(p_max, std::max(p_min, x));
    double d = std::max(step, 64.0 * f.g.h);
    double fx;
    if (f.at(x, &fx) != GSL_SUCCESS)
        return GSL_EFAILED;
    for (int it = 0; it < 8; ++it) {
        const double lo = x - d;
        const double hi = x + d;
        if (lo < p_min || hi > p_max)
            break;
        double f_lo, f_hi;
        if (f.at(lo, &f_lo) != GSL_SUCCESS || f.at(hi, &f_hi) != GSL_SUCCESS)
            return GSL_EFAILED;
        if (!(ordered(fx) >= ordered(f_lo) && ordered(fx) >= ordered(f_hi))) {
            // Rising one way: go there.
            const bool up = ordered(f_hi) > ordered(f_lo);
            x = up ? hi : lo;
            fx = up ? f_hi : f_lo;
            d *= 2.0;
            continue;
        }
        const double u = parabola_vertex(lo, f_lo, x, fx, hi, f_hi);
        if (!(u > lo && u < hi))
            break;
        const double moved = std::fabs(u - x);
        x = u;
        if (f.at(x, &fx) != GSL_SUCCESS)
            return GSL_EFAILED;
        if (moved <= 1e-6 && d <= 1e-3) {
            *p = x;
            *omega = fx;
            return GSL_SUCCESS;
        }
        d = std::max(64.0 * f.g.h, std::min(d, 4.0 * moved) / 4.0);
    }
    return climb(f, x, std::max(std::min(step, d), 16.0 * f.g.h), p, omega);
}

} // namespace tbsm
