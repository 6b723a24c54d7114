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

} // namespace tbsm
