// A bank's global best response to the other bank's p: every maximum the
// scan of its line brackets or its slopes show, refined, and those tied
// with the largest, a flat stretch with its ends located.
#include "frame/report.h"
#include "frame/tolerance.h"
#include "game/game.h"

namespace tbsm {
namespace {

// The end of a flat stretch between a scan value inside it and one outside:
// where the objective leaves the tie band of the maximum, by bisection.
int stretch_end(const line &f, double inside, double outside, double level, double *end)
{
    while (std::fabs(outside - inside) > p_tol) {
        const double mid = 0.5 * (inside + outside);
        double fm;
        if (f.at(mid, &fm) != GSL_SUCCESS)
            return GSL_EFAILED;
        (ordered(fm) >= level ? inside : outside) = mid;
    }
    *end = inside;
    return GSL_SUCCESS;
}

} // namespace

// Candidate maxima of scan values v: a run of values tied with the scan's
// maximum (a flat stretch, first < last), or a local maximum (first ==
// last) whose value comes within the scan's largest step of the maximum: a
// maximum inside a bracket exceeds the bracket's best scan value by less
// than the objective moves over one scan step.  Returns their number; none
// when no value is a number.

int scan_candidates(const game &g, const double *v, candidate *out)
{
    double top = -HUGE_VAL;
    double step = 0.0;
    for (int k = 0; k < scan_n; ++k) {
        top = std::max(top, ordered(v[k]));
        if (k > 0 && !std::isnan(v[k]) && !std::isnan(v[k - 1]))
            step = std::max(step, std::fabs(v[k] - v[k - 1]));
    }
    if (top == -HUGE_VAL)
        return 0;
    const double tied = top - g.tie(top);
    int n = 0;
    for (int k = 0; k < scan_n; ++k) {
        int last = k;
        while (last + 1 < scan_n && ordered(v[k]) >= tied && ordered(v[last + 1]) >= tied)
            ++last;
        const bool left = k == 0 || ordered(v[k]) >= ordered(v[k - 1]);
        const bool right = last == scan_n - 1 || ordered(v[last]) >= ordered(v[last + 1]);
        if (last > k || (left && right && ordered(v[k]) >= tied - step))
            out[n++] = {k, last};
        k = last;
    }
    return n;
}

// The interior local maxima of the cubic through two neighbouring scan
// values with the objective's slopes there (Hermite): where the scan's
// values alone would hide a maximum.  On a flat top a maximum between two
// scan values can stand above both and above the end the values rise to
// (a lopsided hump beside a corner that also holds); the values rise
// across the interval, the slopes do not follow.  Returns their number
// (0 to 2) and each p and predicted value.
int hermite_maxima(double x0, double y0, double m0, double x1, double y1, double m1, double *p,
                   double *value)
{
    const double w = x1 - x0;
    const double d = y1 - y0;
    const double c1 = w * m0;                       // H(t) = y0 + c1 t + c2 t^2 + c3 t^3
    const double c2 = 3.0 * d - 2.0 * w * m0 - w * m1;
    const double c3 = w * m0 + w * m1 - 2.0 * d;
    // H'(t) = c1 + 2 c2 t + 3 c3 t^2
    double t[2];
    int roots = 0;
    if (c3 == 0.0) {
        if (c2 != 0.0)
            t[roots++] = -c1 / (2.0 * c2);
    } else {
        const double disc = c2 * c2 - 3.0 * c3 * c1;
        if (disc >= 0.0) {
            const double r = std::sqrt(disc);
            // The root without cancellation first, the other from their product.
            const double q = -(c2 + std::copysign(r, c2));
            if (q != 0.0) {
                t[roots++] = q / (3.0 * c3);
                t[roots++] = c1 / q;
            }
        }
    }
    int n = 0;
    for (int i = 0; i < roots; ++i) {
        const double u = t[i];
        if (!(u > 0.0 && u < 1.0) || !(2.0 * c2 + 6.0 * c3 * u < 0.0))
            continue;
        p[n] = x0 + u * w;
        value[n] = y0 + u * (c1 + u * (c2 + u * c3));
        ++n;
    }
    return n;
}

// Bank f.bank's best response to f.p_other from its objective's scan
// values v: every candidate refined (a flat run keeps its best scan value
// and has its ends located), then every maximum the scan's slopes show
// between two scan values (hermite_maxima) that may reach the best climbed
// to, then those tied with the largest.
int best_response(const line &f, const double *v, maximisers *out)
{
    *out = maximisers();
    candidate cand[max_candidates];
    const int n_cand = scan_candidates(f.g, v, cand);
    tbsm_maximiser found[3 * max_candidates];
    int n_found = 0;
    for (int i = 0; i < n_cand; ++i) {
        const candidate &c = cand[i];
        tbsm_maximiser &m = found[n_found++];
        if (c.first < c.last) {
            int best = c.first;
            for (int k = c.first; k <= c.last; ++k)
                if (ordered(v[k]) > ordered(v[best]))
                    best = k;
            m = {f.g.scan_value(best), v[best], f.g.scan_value(c.first), f.g.scan_value(c.last)};
        } else {
            double p;
            double omega;
            if (local_maximum(f, v, c.first, &p, &omega) != GSL_SUCCESS)
                return GSL_EFAILED;
            m = {p, omega, p, p};
        }
        out->best = std::max(out->best, ordered(m.omega));
    }
    if (n_cand == 0)
        return GSL_SUCCESS;

    // The objective's slopes at scan values (one-sided, into the range),
    // where an interval needs them.
    double slope[scan_n];
    const auto slope_at = [&](int k) {
        if (!std::isnan(slope[k]))
            return GSL_SUCCESS;
        const double d = k == scan_n - 1 ? -f.g.h : f.g.h;
        double fd;
        if (f.at(f.g.scan_value(k) + d, &fd) != GSL_SUCCESS)
            return GSL_EFAILED;
        slope[k] = (fd - v[k]) / d;
        return GSL_SUCCESS;
    };
    std::fill(slope, slope + scan_n, nan);
    const int n_scanned = n_found;
    for (int k = 0; k + 1 < scan_n; ++k) {
        const double x0 = f.g.scan_value(k);
        const double x1 = f.g.scan_value(k + 1);
        // An interval further below the best than the scan moves around
        // it would need a spike, not a hump, to matter.
        double moves = 0.0;
        for (int j = std::max(0, k - 1); j <= std::min(scan_n - 2, k + 1); ++j)
            moves = std::max(moves, std::fabs(v[j + 1] - v[j]));
        if (!(std::max(v[k], v[k + 1]) >= out->best - moves))
            continue;
        // A maximum refined inside the interval is the hump there.
        bool refined = false;
        for (int i = 0; i < n_scanned; ++i)
            refined = refined || (found[i].lower < x1 && found[i].upper > x0 &&
                                  found[i].p > x0 && found[i].p < x1);
        if (refined)
            continue;
        if (slope_at(k) != GSL_SUCCESS || slope_at(k + 1) != GSL_SUCCESS)
            return GSL_EFAILED;
        double p[2];
        double value[2];
        const int n = hermite_maxima(x0, v[k], slope[k], x1, v[k + 1], slope[k + 1], p, value);
        for (int i = 0; i < n; ++i) {
            // The cubic's rise above the interval's higher end, counted
            // twice: its error is of the order of the rise itself.
            const double top = std::max(v[k], v[k + 1]);
            if (!(value[i] > top + f.g.tie(top)) ||
                !(value[i] + (value[i] - top) >= out->best - f.g.tie(out->best)))
                continue;
            tbsm_maximiser &m = found[n_found++];
            if (climb(f, p[i], 0.0625 * (x1 - x0), &m.p, &m.omega) != GSL_SUCCESS)
                return GSL_EFAILED;
            m.lower = m.upper = m.p;
            out->best = std::max(out->best, ordered(m.omega));
        }
    }
    std::sort(found, found + n_found, [](const tbsm_maximiser &x, const tbsm_maximiser &y) {
        return x.lower < y.lower || (x.lower == y.lower && x.p < y.p);
    });

    const double level = out->best - f.g.tie(out->best);
    for (int i = 0; i < n_found; ++i) {
        tbsm_maximiser m = found[i];
        if (ordered(m.omega) < level)
            continue;
        // The ends of a flat stretch, where the objective leaves the band.
        if (m.lower < m.upper) {
            const double lo = m.lower;
            const double hi = m.upper;
            const double step_p = f.g.spacing;
            if (lo > f.g.p_min && stretch_end(f, lo, lo - step_p, level, &m.lower) != GSL_SUCCESS)
                return GSL_EFAILED;
            if (hi < p_max && stretch_end(f, hi, hi + step_p, level, &m.upper) != GSL_SUCCESS)
                return GSL_EFAILED;
        }
        // Neighbouring candidates that reached one maximum count once (two
        // points that did stay one point, not a stretch between them).
        if (out->count > 0) {
            tbsm_maximiser &prev = out->at[out->count - 1];
            if (m.lower - prev.upper <= merge_radius) {
                const bool points = prev.lower == prev.upper && m.lower == m.upper;
                if (ordered(m.omega) > ordered(prev.omega)) {
                    prev.p = m.p;
                    prev.omega = m.omega;
                }
                prev.upper = std::max(prev.upper, m.upper);
                if (points)
                    prev.lower = prev.upper = prev.p;
                continue;
            }
        }
        if (out->count == max_candidates)
            TBSM_ERROR("More maximisers than the search holds", GSL_EFAILED);
        out->at[out->count++] = m;
    }
    return GSL_SUCCESS;
}

int global_best_response(const game &g, int bank, double p_other, maximisers *out)
{
    line f(g, bank, p_other);
    double v[scan_n];
    if (f.prepare() != GSL_SUCCESS || scan(f, nullptr, v) != GSL_SUCCESS)
        return GSL_EFAILED;
    return best_response(f, v, out);
}

} // namespace tbsm

extern "C" TBSM_API int tbsm_best_response(int bank, double p_other, tbsm_maximiser *best,
                                           int capacity, int *count, const tbsm_params *params,
                                           tbsm_work *work)
{
    if (!(tbsm::work_tolerance(work) <= tbsm::tolerance_max)) {
        TBSM_REPORT("Tolerance too loose to tell maxima apart", GSL_EFAILED);
        TBSM_ERROR("Could not find the best response", GSL_EFAILED);
    }
    tbsm::game g;
    if (tbsm::make_game(params, work, &g) != GSL_SUCCESS)
        TBSM_ERROR("Could not find the best response", GSL_EFAILED);
    const int own = bank == 0 ? 0 : 1;
    tbsm::line f(g, own, p_other);
    double v[tbsm::scan_n];
    if (f.prepare() != GSL_SUCCESS || tbsm::scan(f, nullptr, v) != GSL_SUCCESS)
        TBSM_ERROR("Could not find the best response", GSL_EFAILED);
    if (tbsm::all_nan(v, tbsm::scan_n)) {
        TBSM_REPORT(own == 0 ? "Every objective of bank A is NaN"
                             : "Every objective of bank B is NaN",
                    GSL_EFAILED);
        TBSM_ERROR("Could not find the best response", GSL_EFAILED);
    }
    tbsm::maximisers m;
    if (tbsm::best_response(f, v, &m) != GSL_SUCCESS)
        TBSM_ERROR("Could not find the best response", GSL_EFAILED);
    *count = m.count;
    const int n = std::min(m.count, std::max(capacity, 0));
    for (int i = 0; i < n; ++i)
        best[i] = m.at[i];
    if (m.count > n)
        TBSM_ERROR("More maximisers than the buffer holds", GSL_EBADLEN);
    return GSL_SUCCESS;
}
