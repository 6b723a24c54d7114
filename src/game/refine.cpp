// One bank's local maximum along its line, from a bracket the scan (or a
// climb) found: golden and parabolic steps on values shrink the bracket to
// a few slope steps; there the slope changes sign across the bracket, and a
// regula falsi (Illinois) search on it shrinks it to p_tol.  Where the
// slope does not change sign (a maximum flatter than the objective's
// accuracy) the value steps go on to p_tol instead.
#include "frame/report.h"
#include "game/game.h"

namespace tbsm {

int refine(const line &f, double lo, double x, double fx, double hi, double f_lo, double f_hi,
           double *p, double *omega)
{
    const double switch_width = 16.0 * f.g.h;
    double a = lo;
    double b = hi;
    double fa = f_lo;
    double fb = f_hi;
    double before_last = b - a; // bracket widths two steps back, for the golden fallback
    double last = b - a;
    while (b - a > switch_width) {
        // Vertex of the parabola through the three points, if it lies
        // inside the bracket and not within a slope step of x.
        double u = nan;
        if (b - a < 0.7 * before_last) {
            u = parabola_vertex(a, fa, x, fx, b, fb);
            if (!(u > a + f.g.h && u < b - f.g.h && std::fabs(u - x) > f.g.h))
                u = nan;
        }
        if (std::isnan(u))
            u = golden_step(a, x, b);
        double fu;
        if (f.at(u, &fu) != GSL_SUCCESS)
            return GSL_EFAILED;
        before_last = last;
        if (ordered(fu) >= ordered(fx)) {
            (u < x ? b : a) = x;
            (u < x ? fb : fa) = fx;
            x = u;
            fx = fu;
        } else {
            (u < x ? a : b) = u;
            (u < x ? fa : fb) = fu;
        }
        last = b - a;
    }

    double sa;
    double sb;
    if (f.slope(a, &sa) != GSL_SUCCESS || f.slope(b, &sb) != GSL_SUCCESS)
        return GSL_EFAILED;
    if (sa > 0.0 && sb < 0.0) {
        illinois r{a, sa, b, sb};
        while (r.b - r.a > p_tol) {
            const double u = r.point();
            double su;
            if (f.slope(u, &su) != GSL_SUCCESS)
                return GSL_EFAILED;
            if (su == 0.0) {
                r.a = r.b = u;
                break;
            }
            r.update(u, su, su > 0.0);
        }
        const double root = 0.5 * (r.a + r.b);
        double f_root;
        if (f.at(root, &f_root) != GSL_SUCCESS)
            return GSL_EFAILED;
        // A root of a noisy slope beside a better value seen: keep the value.
        if (ordered(f_root) >= ordered(fx) - f.g.tie(fx)) {
            *p = root;
            *omega = f_root;
            return GSL_SUCCESS;
        }
        *p = x;
        *omega = fx;
        return GSL_SUCCESS;
    }
    while (b - a > p_tol) {
        const double u = golden_step(a, x, b);
        double fu;
        if (f.at(u, &fu) != GSL_SUCCESS)
            return GSL_EFAILED;
        if (ordered(fu) >= ordered(fx)) {
            (u < x ? b : a) = x;
            x = u;
            fx = fu;
        } else {
            (u < x ? a : b) = u;
        }
    }
    *p = x;
    *omega = fx;
    return GSL_SUCCESS;
}

// The end exactly when the objective falls from it into the range, else
// refined between the end and the inside point.
int end_maximum(const line &f, double end, double f_end, double in, double f_in, double *p,
                double *omega)
{
    double probe = in > end ? end + f.g.h : end - f.g.h;
    if (!(std::fabs(probe - end) < std::fabs(in - end)))
        probe = 0.5 * (end + in);
    double f_probe;
    if (f.at(probe, &f_probe) != GSL_SUCCESS)
        return GSL_EFAILED;
    if (!(ordered(f_probe) > ordered(f_end))) {
        // A maximum closer to the end than half the probe's distance can
        // stand above the end with the probe below it (the objective rises
        // from the end and falls back by the probe): a probe at a sixteenth
        // of the distance sees it, and the maximum is refined between the
        // end and the first probe.
        const double near_probe = end + (probe - end) / 16.0;
        double f_near;
        if (f.at(near_probe, &f_near) != GSL_SUCCESS)
            return GSL_EFAILED;
        if (!(ordered(f_near) > ordered(f_end))) {
            *p = end;
            *omega = f_end;
            return GSL_SUCCESS;
        }
        return probe > end ? refine(f, end, near_probe, f_near, probe, f_end, f_probe, p, omega)
                           : refine(f, probe, near_probe, f_near, end, f_probe, f_end, p, omega);
    }
    return in > end ? refine(f, end, probe, f_probe, in, f_end, f_in, p, omega)
                    : refine(f, in, probe, f_probe, end, f_in, f_end, p, omega);
}

// A corner exactly when the objective falls from it into the range, else
// refine.
int local_maximum(const line &f, const double *v, int k, double *p, double *omega)
{
    if (k == 0 || k == scan_n - 1) {
        const int inward = k == 0 ? 1 : scan_n - 2;
        return end_maximum(f, f.g.scan_value(k), v[k], f.g.scan_value(inward), v[inward], p, omega);
    }
    return refine(f, f.g.scan_value(k - 1), f.g.scan_value(k), v[k], f.g.scan_value(k + 1), v[k - 1],
                  v[k + 1], p, omega);
}

} // namespace tbsm
