// Best responses and pure-strategy equilibria of the two-bank game.
//
// Bank A chooses p_A and bank B chooses p_B, each in [0.01, 1], and each
// maximises its own objective Omega_A(p_A, p_B), Omega_B(p_A, p_B), computed
// as a grid cell computes it: bank A's bound at p_B, bank B's at p_A, the
// thresholds from the ps with the bounds, the price impact, then the
// objective.  A best response is the set of global maximisers of a bank's
// objective over its own p; an equilibrium is a pair of mutual best
// responses.
//
// Everything is measured against the tolerance tau of the work area
// (tbsm_equilibrium_tolerance): two objective values closer than
// tau max(1, |Omega|) cannot be told apart at the accuracy the work area
// computes them with, so such maxima tie and such a regret is no regret.
//
// Search, in three steps:
//   scan     both objectives on a grid of scan_n values per bank;
//   locate   every maximum the scan brackets is refined in one dimension
//            (golden and parabolic steps on values, then a sign-change
//            search on the central-difference slope), and so is every
//            maximum the scan's slopes show between two scan values (a
//            flat, lopsided top beside a corner); every crossing of the
//            two banks' scanned best responses is refined in two (Newton
//            on both slopes, a bank held at a corner where its slope points
//            out of the range), and a crossing Newton loses is searched
//            again in the game reduced to one bank's p, where every step
//            is bracketed;
//   certify  the global best response of each bank to the other's p, whose
//            maximum gives the regrets.  A point refused adds a start: the
//            bank's better reply, the other's p kept.
#include <algorithm>
#include <cmath>
#include <limits>

#include "frame/report.h"
#include "model/model.h"

namespace tbsm {
namespace {

constexpr double p_min = 0.01;
constexpr double p_max = 1.0;
constexpr int scan_n = TBSM_EQUILIBRIUM_SCAN;
constexpr double p_tol = 1e-10;
constexpr double merge_radius = TBSM_EQUILIBRIUM_MERGE;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inv_golden = 0.3819660112501051; // (3 - sqrt 5)/2

// Candidate maxima of one scanned line, at most (scan values that tie
// with a neighbour may each be one).
constexpr int max_candidates = scan_n;
// Segments of one bank's scanned best response, at most: each candidate of
// a line linked to the neighbouring line, both ways, and held to it.
constexpr int max_segments = 4 * (scan_n - 1) * max_candidates;
// Crossings examined and equilibria held: the scan's crossings rarely
// exceed a handful; more than these fail the search (with a report) rather
// than drop any.
constexpr int max_starts = 256;
constexpr int max_found = 64;

// Newton steps from one start, at most.
constexpr int max_newton = 12;

// Steps of the reduced game's root search, at most (regula falsi with the
// Illinois halving, bisecting where it stalls, closes a bracket of a scan
// spacing to p_tol in far fewer).
constexpr int max_reduced = 64;

// Newton steps below this size have reached the slopes' rounding
// (about tau/h over the curvature: 1e-8 at the research setting).
constexpr double noise_step = 1e-7;

// A Newton iterate this close to a point examined already ends there.
constexpr double capture_radius = 1e-4;

// The reduced game follows the inner bank's maximum from a crossing only
// when it lies within this many scan spacings of the crossing's p.
constexpr double inner_reach = 3.0;

// A best response steeper than this (dp/dq) inside a bracket of the
// reduced game is taken for a jump between two of its branches.
constexpr double jump_slope = 64.0;

// Rounds of better replies to points refused that become starts.
constexpr int max_reply_rounds = 1;

inline double scan_value(int k) { return grid_value(k, grid_step(scan_n)); }

// k when p is the scan value k, else -1.
int scan_index(double p)
{
    const double k = std::round((p - p_min) / grid_step(scan_n));
    if (!(k >= 0.0 && k < scan_n))
        return -1;
    return scan_value(static_cast<int>(k)) == p ? static_cast<int>(k) : -1;
}

// A NaN objective (parameters outside the formulas' ranges) never wins.
inline double ordered(double omega) { return std::isnan(omega) ? -HUGE_VAL : omega; }

// The record's game on one work area.
struct game {
    const tbsm_params *params;
    tbsm_work *work;
    double k_glob;    // the global bound every bank bound starts from
    double tolerance; // tau
    double h;         // step of the central-difference slopes
    double h_jacobian; // step of the slopes' differences in Newton's matrix

    // Values closer than this to an objective omega tie.
    double tie(double omega) const
    {
        return tolerance * std::max(1.0, std::fabs(ordered(omega) == -HUGE_VAL ? 0.0 : omega));
    }
};

// Bank `bank`'s bound when the other bank plays p.
int bank_bound(const game &g, int bank, double p, double *bound)
{
    if (tbsm_find_k_fcl_bank_ubound(bank, p, bound, g.k_glob, g.params, g.work) != GSL_SUCCESS)
        TBSM_ERROR(bank == 0 ? "Failed computing bank A k bound" : "Failed computing bank B k bound",
                   GSL_EFAILED);
    return GSL_SUCCESS;
}

// Bank `bank`'s objective at (pa, pb) from bank A's bound at pb and bank
// B's at pa: the same calls, in the same order, as a grid cell's.
int objective(const game &g, int bank, double pa, double pb, double bound_a, double bound_b,
              double *omega)
{
    double ka;
    double kb;
    if (tbsm_k_fcls_from_ps_given_bounds(pa, pb, bound_a, bound_b, &ka, &kb, g.params, g.work) !=
        GSL_SUCCESS)
        TBSM_ERROR("Could not map ps to ks", GSL_EFAILED);
    double impact;
    double kdag;
    if (tbsm_k_dags_impacted(ka, kb, &impact, &kdag, g.params) != GSL_SUCCESS)
        TBSM_ERROR("Failed computing price impact", GSL_EFAILED);
    const tbsm_params &q = *g.params;
    if (bank == 0) {
        if (tbsm_single_objective(impact, ka, kdag, q.cap_a, q.size_a, omega, g.params, g.work) !=
            GSL_SUCCESS)
            TBSM_ERROR("Failed computing objective function A", GSL_EFAILED);
    } else if (tbsm_single_objective(impact, kb, kdag, q.cap_b, q.size_b, omega, g.params,
                                     g.work) != GSL_SUCCESS) {
        TBSM_ERROR("Failed computing objective function B", GSL_EFAILED);
    }
    return GSL_SUCCESS;
}

// One bank's objective along its own p, the other bank's p held: the
// bank's own bound depends on the other's p only, the other bank's bound
// is solved again at every own p.
struct line {
    line(const game &on, int which, double held) : g(on), bank(which), p_other(held) {}

    // The bank's own bound; once, before any evaluation.
    int prepare() { return bank_bound(g, bank, p_other, &bound_own); }

    // Omega at own p, with the other bank's bound there when known.
    int at(double p, double *omega, const double *bound_other = nullptr) const
    {
        double other;
        if (bound_other != nullptr)
            other = *bound_other;
        else if (bank_bound(g, 1 - bank, p, &other) != GSL_SUCCESS)
            return GSL_EFAILED;
        return bank == 0 ? objective(g, 0, p, p_other, bound_own, other, omega)
                         : objective(g, 1, p_other, p, other, bound_own, omega);
    }

    // The central-difference slope at p, one-sided within h of an end.
    int slope(double p, double *s) const
    {
        const double lo = std::max(p - g.h, p_min);
        const double hi = std::min(p + g.h, p_max);
        double f_lo;
        double f_hi;
        if (at(lo, &f_lo) != GSL_SUCCESS || at(hi, &f_hi) != GSL_SUCCESS)
            return GSL_EFAILED;
        *s = (f_hi - f_lo) / (hi - lo);
        return GSL_SUCCESS;
    }

    const game &g;
    int bank;
    double p_other;
    double bound_own = nan;
};

// A local maximum the scan brackets: (lo, x, hi) with Omega(x) no smaller
// than at lo and hi, refined to p.  Golden and parabolic steps on values
// shrink the bracket to a few slope steps; there the slope changes sign
// across the bracket, and a regula falsi (Illinois) search on it shrinks
// it to p_tol.  Where the slope does not change sign (a maximum flatter
// than the objective's accuracy) the value steps go on to p_tol instead.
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
        const double r = (x - a) * (fx - fb);
        const double q = (x - b) * (fx - fa);
        const double den = 2.0 * (q - r);
        if (den != 0.0 && b - a < 0.7 * before_last) {
            u = x - ((x - b) * q - (x - a) * r) / den;
            if (!(u > a + f.g.h && u < b - f.g.h && std::fabs(u - x) > f.g.h))
                u = nan;
        }
        if (std::isnan(u))
            u = (b - x > x - a) ? x + inv_golden * (b - x) : x - inv_golden * (x - a);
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
        // Illinois: the end kept twice in a row has its slope halved.
        int kept = 0;
        while (b - a > p_tol) {
            double u = (a * sb - b * sa) / (sb - sa);
            if (!(u > a && u < b))
                u = 0.5 * (a + b);
            double su;
            if (f.slope(u, &su) != GSL_SUCCESS)
                return GSL_EFAILED;
            if (su == 0.0) {
                a = b = u;
                break;
            }
            if (su > 0.0) {
                a = u;
                sa = su;
                if (kept == -1)
                    sb *= 0.5;
                kept = -1;
            } else {
                b = u;
                sb = su;
                if (kept == 1)
                    sa *= 0.5;
                kept = 1;
            }
        }
        const double root = 0.5 * (a + b);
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
        const double u = (b - x > x - a) ? x + inv_golden * (b - x) : x - inv_golden * (x - a);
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

// The maximum at or next to the end `end` of the range, whose objective
// f_end is no lower than f_in at `in` inside: the end exactly when the
// objective falls from it into the range, else refined between the two.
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
        *p = end;
        *omega = f_end;
        return GSL_SUCCESS;
    }
    return in > end ? refine(f, end, probe, f_probe, in, f_end, f_in, p, omega)
                    : refine(f, in, probe, f_probe, end, f_in, f_end, p, omega);
}

// The maximum of the scan point k and its neighbourhood: a corner exactly
// when the objective falls from it into the range, else refine.
int local_maximum(const line &f, const double *v, int k, double *p, double *omega)
{
    if (k == 0 || k == scan_n - 1) {
        const int inward = k == 0 ? 1 : scan_n - 2;
        return end_maximum(f, scan_value(k), v[k], scan_value(inward), v[inward], p, omega);
    }
    return refine(f, scan_value(k - 1), scan_value(k), v[k], scan_value(k + 1), v[k - 1],
                  v[k + 1], p, omega);
}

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

// A best response: its maximisers in increasing p.
struct maximisers {
    int count = 0;
    tbsm_maximiser at[max_candidates];
    double best = -HUGE_VAL; // the largest objective found
};

// Candidate maxima of scan values v: scan indices first..last, a run of
// values tied with the scan's maximum (a flat stretch, first < last), or a
// local maximum (first == last) whose value comes within the scan's
// largest step of the maximum: a maximum inside a bracket exceeds the
// bracket's best scan value by less than the objective moves over one scan
// step.  Returns their number; none when no value is a number.
struct candidate {
    int first, last;
};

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
            m = {scan_value(best), v[best], scan_value(c.first), scan_value(c.last)};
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
        if (f.at(scan_value(k) + d, &fd) != GSL_SUCCESS)
            return GSL_EFAILED;
        slope[k] = (fd - v[k]) / d;
        return GSL_SUCCESS;
    };
    std::fill(slope, slope + scan_n, nan);
    const int n_scanned = n_found;
    for (int k = 0; k + 1 < scan_n; ++k) {
        const double x0 = scan_value(k);
        const double x1 = scan_value(k + 1);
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
            const double step_p = grid_step(scan_n);
            if (lo > p_min && stretch_end(f, lo, lo - step_p, level, &m.lower) != GSL_SUCCESS)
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

// Scan values of one bank's objective along its own p, the other bank's
// bounds at the scan values known (other_bounds) or not (null).
int scan(const line &f, const double *other_bounds, double *v)
{
    for (int k = 0; k < scan_n; ++k)
        if (f.at(scan_value(k), &v[k], other_bounds != nullptr ? &other_bounds[k] : nullptr) !=
            GSL_SUCCESS)
            return GSL_EFAILED;
    return GSL_SUCCESS;
}

double work_tolerance(const tbsm_work *work)
{
    // Objective errors relative to the searches' tolerance: up to about
    // 2e-3 at 1e-5 with the quadrature, whose error estimates fall short;
    // within the tolerance itself with the closed form; never below the
    // 1e-11 the closed form reaches at 1e-12, ten times over.
    const double tol = std::max(work->epsabs, work->epsrel);
    const double factor = work->engine == TBSM_ENGINE_CLOSED_FORM ? 10.0 : 300.0;
    const double tau = factor * tol;
    return std::isnan(tau) ? HUGE_VAL : std::max(1e-10, tau);
}

int make_game(const tbsm_params *params, tbsm_work *work, game *g)
{
    g->params = params;
    g->work = work;
    g->tolerance = work_tolerance(work);
    // The slope step balances rounding (tau/h) against the curvature's
    // share (h^2): sqrt(tau) is 1e-5 at the research setting.
    g->h = std::min(1e-3, std::max(1e-6, std::sqrt(g->tolerance)));
    g->h_jacobian = 16.0 * g->h;
    if (tbsm_find_k_fcl_global_ubound(&g->k_glob, params, work) != GSL_SUCCESS)
        TBSM_ERROR("Failed computing k global upper bound", GSL_EFAILED);
    return GSL_SUCCESS;
}

// ---------------------------------------------------------------------------
// Equilibria
// ---------------------------------------------------------------------------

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

// A point refined from a crossing of the scanned best responses.
struct located {
    double p[2];
    bool held[2];   // at a corner, its slope pointing out of the range
    bool converged; // a step below p_tol, both banks held, or the slopes' rounding reached
    bool settled;   // the first two: both slopes vanish (or point out) at p
    bool abandoned; // lost the crossing, or came close to a point examined already (known)
    bool known;
};

// Newton's method on the two slopes from x0, inside box (lo, hi per
// bank).  A bank at an end of the range whose slope points out of it is
// held there (its best response is locally that corner); the other moves
// alone.  Steps are limited to a quarter of the box; the search stops when
// a step falls below p_tol, or when steps no longer shrink (the slopes'
// rounding reached), after at most 40 steps.
template <class Known>
int newton(const game &g, const double x0[2], const double lo[2], const double hi[2],
           Known known, located *out)
{
    double x[2] = {x0[0], x0[1]};
    double J[2][2] = {{0.0, 0.0}, {0.0, 0.0}};
    double last_step = HUGE_VAL;
    double step_before = HUGE_VAL;
    int edge = 0;
    out->converged = false;
    out->settled = false;
    out->abandoned = false;
    out->known = false;
    bool held[2] = {false, false};
    bool was_held[2] = {false, false};
    for (int it = 0; it < max_newton; ++it) {
        double s[2];
        if (slopes(g, x[0], x[1], s) != GSL_SUCCESS)
            return GSL_EFAILED;
        for (int b = 0; b < 2; ++b)
            held[b] = (x[b] == p_min && !(s[b] > 0.0)) || (x[b] == p_max && !(s[b] < 0.0));
        if (held[0] && held[1]) {
            out->converged = out->settled = true;
            break;
        }
        // The slopes' derivatives by forward differences, pointing into
        // the range: at the start, and again whenever the last step did not
        // shrink well (the chord steps in between reuse them).
        const bool fresh = it == 0 || held[0] != was_held[0] || held[1] != was_held[1] ||
                           !(last_step < 0.25 * step_before);
        was_held[0] = held[0];
        was_held[1] = held[1];
        for (int c = 0; c < 2 && fresh; ++c) {
            if (held[c])
                continue;
            double y[2] = {x[0], x[1]};
            const double d = x[c] + g.h_jacobian <= p_max ? g.h_jacobian : -g.h_jacobian;
            y[c] += d;
            double sy[2];
            if (slopes(g, y[0], y[1], sy) != GSL_SUCCESS)
                return GSL_EFAILED;
            J[0][c] = (sy[0] - s[0]) / d;
            J[1][c] = (sy[1] - s[1]) / d;
        }
        // Rising along its own p, a bank is at no maximum: the start
        // lies between two best responses' branches, not on one.
        if ((!held[0] && J[0][0] > 0.0) || (!held[1] && J[1][1] > 0.0)) {
            out->abandoned = true;
            break;
        }
        double step[2] = {0.0, 0.0};
        if (held[0]) {
            step[1] = -s[1] / J[1][1];
        } else if (held[1]) {
            step[0] = -s[0] / J[0][0];
        } else {
            const double det = J[0][0] * J[1][1] - J[0][1] * J[1][0];
            step[0] = -(J[1][1] * s[0] - J[0][1] * s[1]) / det;
            step[1] = -(J[0][0] * s[1] - J[1][0] * s[0]) / det;
        }
        if (!std::isfinite(step[0]) || !std::isfinite(step[1]))
            break; // a flat objective: no Newton step; x stays the answer
        double size = std::max(std::fabs(step[0]), std::fabs(step[1]));
        const double limit = 0.25 * std::min(hi[0] - lo[0], hi[1] - lo[1]);
        if (size > limit) {
            step[0] *= limit / size;
            step[1] *= limit / size;
            size = limit;
        }
        // Pushed against the box (not the range) twice running: the
        // crossing it started from lies elsewhere.
        bool pushed = false;
        for (int b = 0; b < 2; ++b) {
            const double to = x[b] + step[b];
            pushed = pushed || (to < lo[b] && lo[b] > p_min) || (to > hi[b] && hi[b] < p_max);
            x[b] = std::min(hi[b], std::max(lo[b], to));
        }
        edge = pushed ? edge + 1 : 0;
        if (edge >= 2) {
            out->abandoned = true;
            break;
        }
        if (size <= p_tol) {
            out->converged = out->settled = true;
            break;
        }
        // Within capture_radius of a point examined already, Newton's
        // method would end there (it converges quadratically from that
        // close): leave it to the earlier result.
        if (known(x)) {
            out->abandoned = out->known = true;
            break;
        }
        // Below noise_step the slopes' rounding moves the root: a step that
        // does not shrink there is that rounding, not progress.
        if (size < noise_step && !(size < 0.25 * last_step)) {
            out->converged = true;
            break;
        }
        step_before = last_step;
        last_step = size;
    }
    for (int b = 0; b < 2; ++b) {
        out->p[b] = x[b];
        out->held[b] = held[b];
    }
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
            lo[along] = std::max(p_min, p[along] - g.h_jacobian);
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

// A scanned best response in one column (bank A) or row (bank B): its
// candidate maxima, each as a sub-scan estimate of its p (the vertex of
// the parabola through the scan point and its neighbours).
struct scanned {
    int count = 0;
    double p[max_candidates];
    int k[max_candidates];
};

scanned scanned_best_response(const game &g, const double *v)
{
    scanned out;
    candidate cand[max_candidates];
    const int n_cand = scan_candidates(g, v, cand);
    const double h = grid_step(scan_n);
    for (int i = 0; i < n_cand; ++i) {
        const int k = cand[i].first; // a flat run stands for itself by its first point
        double p = scan_value(k);
        if (cand[i].last == k && k > 0 && k < scan_n - 1) {
            const double den = v[k - 1] - 2.0 * v[k] + v[k + 1];
            if (den < 0.0)
                p += 0.5 * h * (v[k - 1] - v[k + 1]) / den;
        }
        out.p[out.count] = p;
        out.k[out.count++] = k;
    }
    return out;
}

// Where the segment P1-P2 meets the segment Q1-Q2 (points in the (p_A, p_B)
// plane), with a little slack so that segments meeting at a scan point
// count; false when they do not meet.
bool crossing(const double P1[2], const double P2[2], const double Q1[2], const double Q2[2],
              double X[2])
{
    const double r[2] = {P2[0] - P1[0], P2[1] - P1[1]};
    const double s[2] = {Q2[0] - Q1[0], Q2[1] - Q1[1]};
    const double d[2] = {Q1[0] - P1[0], Q1[1] - P1[1]};
    const double den = r[0] * s[1] - r[1] * s[0];
    const double slack = 1e-9;
    if (den == 0.0) {
        // Parallel: they meet only if collinear and overlapping; a point of
        // overlap will do.
        if (std::fabs(d[0] * r[1] - d[1] * r[0]) > slack)
            return false;
        for (const double *c : {Q1, Q2, P1}) {
            const double t = (r[0] != 0.0 || r[1] != 0.0)
                                 ? ((c[0] - P1[0]) * r[0] + (c[1] - P1[1]) * r[1]) /
                                       (r[0] * r[0] + r[1] * r[1])
                                 : 0.0;
            const double u = (s[0] != 0.0 || s[1] != 0.0)
                                 ? ((c[0] - Q1[0]) * s[0] + (c[1] - Q1[1]) * s[1]) /
                                       (s[0] * s[0] + s[1] * s[1])
                                 : 0.0;
            if (t >= -slack && t <= 1.0 + slack && u >= -slack && u <= 1.0 + slack) {
                X[0] = c[0];
                X[1] = c[1];
                return true;
            }
        }
        return false;
    }
    const double t = (d[0] * s[1] - d[1] * s[0]) / den;
    const double u = (d[0] * r[1] - d[1] * r[0]) / den;
    if (t < -slack || t > 1.0 + slack || u < -slack || u > 1.0 + slack)
        return false;
    X[0] = P1[0] + t * r[0];
    X[1] = P1[1] + t * r[1];
    return true;
}

struct search_state {
    game g;
    double bound_a[scan_n]; // bank A's bound at bank B's scan values
    double bound_b[scan_n]; // bank B's bound at bank A's scan values
    double omega_a[scan_n * scan_n];
    double omega_b[scan_n * scan_n];
    double starts[max_starts][2];
    int generation[max_starts]; // 0: a crossing of the scan; g + 1: from a point of generation g refused
    int n_starts = 0;
    int current = 0; // the generation of the start being examined
    tbsm_equilibrium found[max_found];
    int n_found = 0;
    double rejected[max_starts][2]; // refined points a bank would leave
    int n_rejected = 0;
};

// The certificate of (pa, pb): both banks' global best responses there.
struct certificate {
    double omega[2];
    double regret[2];
    double better[2]; // a p where the bank does better (NaN: none seen)
    maximisers best[2];
};

int certify(const search_state &s, double pa, double pb, certificate *c, bool *refused)
{
    const game &g = s.g;
    const double p[2] = {pa, pb};
    *refused = false;
    c->better[0] = c->better[1] = nan;
    for (int b = 0; b < 2; ++b) {
        line f(g, b, p[1 - b]);
        if (f.prepare() != GSL_SUCCESS || f.at(p[b], &c->omega[b]) != GSL_SUCCESS)
            return GSL_EFAILED;
        // The grid's value of bank b at its own scan value i and the other
        // bank's scan value k.
        const auto grid = [&](int i, int k) {
            return b == 0 ? s.omega_a[i * scan_n + k] : s.omega_b[k * scan_n + i];
        };
        // At a scan value of the other bank the grid holds the line
        // already (the same calls gave it); elsewhere scan it, with the
        // other bank's bounds at the scan values from the grid (bank B's
        // along p_A, bank A's along p_B), in the order of the nearest grid
        // line's values, best first: a point that is no equilibrium is
        // then mostly refused at the first scan value.
        const int k = scan_index(p[1 - b]);
        const int nearest = std::min(
            scan_n - 1,
            std::max(0, static_cast<int>(std::lround((p[1 - b] - p_min) / grid_step(scan_n)))));
        int order[scan_n];
        for (int i = 0; i < scan_n; ++i)
            order[i] = i;
        std::sort(order, order + scan_n, [&](int x, int y) {
            return ordered(grid(x, nearest)) > ordered(grid(y, nearest));
        });
        const double beaten = ordered(c->omega[b]) + g.tie(c->omega[b]);
        double v[scan_n];
        for (const int i : order) {
            if (k >= 0)
                v[i] = grid(i, k);
            else if (f.at(scan_value(i), &v[i], b == 0 ? &s.bound_b[i] : &s.bound_a[i]) !=
                     GSL_SUCCESS)
                return GSL_EFAILED;
            if (ordered(v[i]) > beaten) {
                c->regret[b] = v[i] - c->omega[b];
                c->better[b] = scan_value(i);
                *refused = true;
                return GSL_SUCCESS;
            }
        }
        if (best_response(f, v, &c->best[b]) != GSL_SUCCESS)
            return GSL_EFAILED;
        const double best = std::max(c->best[b].best, ordered(c->omega[b]));
        c->regret[b] = std::isnan(c->omega[b]) ? nan : best - c->omega[b];
        if (c->best[b].count > 0 && ordered(c->best[b].best) > beaten)
            c->better[b] = c->best[b].at[0].p;
    }
    return GSL_SUCCESS;
}

// Whether the best response's maximiser at p lies in a flat stretch, and
// whether other maximisers tie with it.
void tie_flags(const maximisers &m, double p, bool *tie, bool *flat)
{
    *tie = false;
    *flat = false;
    for (int i = 0; i < m.count; ++i) {
        const tbsm_maximiser &x = m.at[i];
        const bool here = p >= x.lower - merge_radius && p <= x.upper + merge_radius;
        if (here && x.lower < x.upper)
            *flat = true;
        if (!here)
            *tie = true;
    }
}

// The scan grid: the objective grid's own bounds and cells at scan_n
// values per bank.
int scan_grid(search_state &s)
{
    double pa[scan_n * scan_n];
    double pb[scan_n * scan_n];
    double ka[scan_n * scan_n];
    double kb[scan_n * scan_n];
    const double step = grid_step(scan_n);
    if (omega_bounds(scan_n, step, s.g.k_glob, s.bound_a, s.bound_b, s.g.params, s.g.work) !=
        GSL_SUCCESS)
        return GSL_EFAILED;
    for (int i = 0; i < scan_n; ++i)
        for (int j = 0; j < scan_n; ++j)
            if (omega_cell(scan_n, i, j, step, pa, pb, s.bound_a, s.bound_b, ka, kb, s.omega_a,
                           s.omega_b, s.g.params, s.g.work) != GSL_SUCCESS)
                return GSL_EFAILED;
    return GSL_SUCCESS;
}

// Adds a start to examine; false when there is no room for it.
bool add_start(search_state &s, const double X[2], int generation = 0)
{
    for (int i = 0; i < s.n_starts; ++i)
        if (std::fabs(s.starts[i][0] - X[0]) <= 1e-9 && std::fabs(s.starts[i][1] - X[1]) <= 1e-9)
            return true;
    if (s.n_starts == max_starts)
        return false;
    s.starts[s.n_starts][0] = std::min(p_max, std::max(p_min, X[0]));
    s.starts[s.n_starts][1] = std::min(p_max, std::max(p_min, X[1]));
    s.generation[s.n_starts] = generation;
    ++s.n_starts;
    return true;
}

// A segment of a scanned best response in the (p_A, p_B) plane.
struct segment {
    double P[2], Q[2];
};

// Calls emit(segment) for every segment of a scanned best response: each
// candidate of a line (a column for bank A, a row for bank B) linked to
// the nearest candidate of the neighbouring line, both ways.  Where the
// two lie more than a scan spacing apart the best response may jump
// between them anywhere between the lines, so each is also held at its p
// up to the neighbouring line.
template <class Emit>
void for_each_segment(const scanned *r, int bank, Emit emit)
{
    const auto point = [bank](double p, double q, double *X) {
        X[bank] = p; // bank A's points are (p, q), bank B's (q, p)
        X[1 - bank] = q;
    };
    for (int j = 0; j + 1 < scan_n; ++j) {
        for (int dir = 0; dir < 2; ++dir) {
            const scanned &from = r[j + dir];
            const scanned &to = r[j + 1 - dir];
            const double q_from = scan_value(j + dir);
            const double q_to = scan_value(j + 1 - dir);
            for (int c = 0; c < from.count; ++c) {
                int nearest = -1;
                for (int d = 0; d < to.count; ++d)
                    if (nearest < 0 ||
                        std::abs(to.k[d] - from.k[c]) < std::abs(to.k[nearest] - from.k[c]))
                        nearest = d;
                if (nearest < 0)
                    continue;
                segment sg;
                point(from.p[c], q_from, sg.P);
                point(to.p[nearest], q_to, sg.Q);
                emit(sg);
                if (std::abs(to.k[nearest] - from.k[c]) > 1) {
                    point(from.p[c], q_to, sg.Q);
                    emit(sg);
                }
            }
        }
    }
}

// Crossings of the scanned best responses, bank A's from the grid's
// columns and bank B's from its rows: the start points of Newton's method.
int find_starts(search_state &s)
{
    scanned ra[scan_n];
    scanned rb[scan_n];
    double column[scan_n];
    for (int j = 0; j < scan_n; ++j) {
        for (int i = 0; i < scan_n; ++i)
            column[i] = s.omega_a[i * scan_n + j];
        ra[j] = scanned_best_response(s.g, column);
        rb[j] = scanned_best_response(s.g, &s.omega_b[j * scan_n]);
    }
    segment seg_b[max_segments];
    int n_b = 0;
    for_each_segment(rb, 1, [&](const segment &sg) { seg_b[n_b++] = sg; });
    bool full = false;
    for_each_segment(ra, 0, [&](const segment &sa) {
        for (int j = 0; j < n_b; ++j) {
            double X[2];
            if (crossing(sa.P, sa.Q, seg_b[j].P, seg_b[j].Q, X) && !add_start(s, X))
                full = true;
        }
    });
    if (full)
        TBSM_ERROR("More best-response crossings than the search holds", GSL_EFAILED);
    return GSL_SUCCESS;
}

bool near(double pa, double pb, const double p[2])
{
    return std::fabs(pa - p[0]) <= merge_radius && std::fabs(pb - p[1]) <= merge_radius;
}

// Within capture_radius of a point examined already (an equilibrium found
// or a point refused): a search that comes this close ends there.
// *equilibrium (when given): the point is an equilibrium found.
bool known_point(const search_state &s, const double p[2], bool *equilibrium = nullptr)
{
    const auto close = [p](double pa, double pb) {
        return std::fabs(pa - p[0]) <= capture_radius && std::fabs(pb - p[1]) <= capture_radius;
    };
    for (int i = 0; i < s.n_found; ++i)
        if (close(s.found[i].pa, s.found[i].pb)) {
            if (equilibrium != nullptr)
                *equilibrium = true;
            return true;
        }
    for (int i = 0; i < s.n_rejected; ++i)
        if (close(s.rejected[i][0], s.rejected[i][1]))
            return true;
    return false;
}

// Certifies p and keeps it: as an equilibrium (*equilibrium true) or as a
// point refused.  held: the banks held at a corner, or null to read them
// from the slopes at p.  A point within the merge radius of one examined
// already takes that one's verdict.
int settle(search_state &s, const double p[2], const bool *held, bool converged,
           bool *equilibrium)
{
    *equilibrium = true;
    for (int i = 0; i < s.n_found; ++i)
        if (near(s.found[i].pa, s.found[i].pb, p))
            return GSL_SUCCESS;
    *equilibrium = false;
    for (int i = 0; i < s.n_rejected; ++i)
        if (near(s.rejected[i][0], s.rejected[i][1], p))
            return GSL_SUCCESS;
    certificate c;
    bool refused;
    if (certify(s, p[0], p[1], &c, &refused) != GSL_SUCCESS)
        return GSL_EFAILED;
    for (int b = 0; b < 2; ++b)
        if (refused || !(c.regret[b] <= s.g.tie(c.omega[b]))) { // a bank gains by moving
            // A point a search stopped short of is no verdict on its
            // neighbourhood: an equilibrium may lie within the capture
            // radius, closer than the search came.
            if (converged && s.n_rejected < max_starts) {
                s.rejected[s.n_rejected][0] = p[0];
                s.rejected[s.n_rejected][1] = p[1];
                ++s.n_rejected;
            }
            // The bank's better reply to a pair of local maxima, the other
            // bank's p kept: a start.  An equilibrium whose crossing the
            // scan misses (a maximum between scan values beside one the
            // scan sees) lies there.
            for (int r = 0; r < 2; ++r)
                if (converged && !std::isnan(c.better[r]) && s.current < max_reply_rounds) {
                    double X[2] = {p[0], p[1]};
                    X[r] = c.better[r];
                    if (!known_point(s, X))
                        add_start(s, X, s.current + 1);
                }
            return GSL_SUCCESS;
        }
    bool at_corner[2];
    if (held == nullptr) {
        double sl[2];
        if (slopes(s.g, p[0], p[1], sl) != GSL_SUCCESS)
            return GSL_EFAILED;
        for (int b = 0; b < 2; ++b)
            at_corner[b] = (p[b] == p_min && !(sl[b] > 0.0)) || (p[b] == p_max && !(sl[b] < 0.0));
        held = at_corner;
    }
    tbsm_equilibrium e{};
    e.pa = p[0];
    e.pb = p[1];
    e.omega_a = c.omega[0];
    e.omega_b = c.omega[1];
    e.regret_a = c.regret[0];
    e.regret_b = c.regret[1];
    double slope[2];
    if (response_slopes(s.g, p, held, slope) != GSL_SUCCESS)
        return GSL_EFAILED;
    e.slope_a = slope[0];
    e.slope_b = slope[1];
    e.flags = 0;
    for (int b = 0; b < 2; ++b) {
        bool tie;
        bool flat;
        tie_flags(c.best[b], p[b], &tie, &flat);
        if (tie)
            e.flags |= b == 0 ? TBSM_EQUILIBRIUM_TIE_A : TBSM_EQUILIBRIUM_TIE_B;
        if (flat)
            e.flags |= b == 0 ? TBSM_EQUILIBRIUM_FLAT_A : TBSM_EQUILIBRIUM_FLAT_B;
    }
    if (!converged)
        e.flags |= TBSM_EQUILIBRIUM_UNCONVERGED;
    // Best-response dynamics near the point move it by the product of the
    // best responses' slopes per round: stable below 1 in magnitude.  A
    // tie or a flat stretch leaves the dynamics' next move undecided.
    if (e.flags & (TBSM_EQUILIBRIUM_TIE_A | TBSM_EQUILIBRIUM_TIE_B | TBSM_EQUILIBRIUM_FLAT_A |
                   TBSM_EQUILIBRIUM_FLAT_B))
        e.stable = -1;
    else
        e.stable = std::fabs(e.slope_a * e.slope_b) < 1.0 ? 1 : 0;
    if (s.n_found == max_found)
        TBSM_ERROR("More equilibria than the search holds", GSL_EFAILED);
    s.found[s.n_found++] = e;
    *equilibrium = true;
    return GSL_SUCCESS;
}

// The game reduced to one bank's p (the outer bank's q): the other bank
// (inner) climbs from its last p to the local maximum of its line at q,
// and psi(q) is the outer bank's slope along q with the inner bank there.
// Where psi changes sign, or at an end of the range that psi points out
// of, both banks are at local maxima of their lines: a candidate
// equilibrium.  Every step is bracketed, so nothing here rests on a start
// near the answer, on smooth slopes or on slopes above their rounding.
struct reduced {
    const game &g;
    int outer;
    double inner;  // the inner bank's p at q_last
    double q_last; // the last q, NaN before the first

    int at(double q, double *psi)
    {
        // The inner bank's maximum moves about as far as q does (further
        // where its best response is steep: the climb's steps double).
        const double step = std::isnan(q_last) ? grid_step(scan_n) / 8.0
                                               : std::max(16.0 * g.h, 0.25 * std::fabs(q - q_last));
        line fi(g, 1 - outer, q);
        double omega;
        if (fi.prepare() != GSL_SUCCESS || climb(fi, inner, step, &inner, &omega) != GSL_SUCCESS)
            return GSL_EFAILED;
        q_last = q;
        line fo(g, outer, inner);
        return fo.prepare() == GSL_SUCCESS && fo.slope(q, psi) == GSL_SUCCESS ? GSL_SUCCESS
                                                                               : GSL_EFAILED;
    }

    // psi at an end of the range points out of it: the outer bank's line
    // falls from the corner.
    static bool out_of_range(double q, double psi)
    {
        return (q == p_min && !(psi > 0.0)) || (q == p_max && !(psi < 0.0));
    }
};

// The candidate at outer p q (inner p from the reduced game's last
// evaluation), settled.
int settle_reduced(search_state &s, const reduced &r, double q, bool converged, bool *equilibrium)
{
    double p[2];
    p[r.outer] = q;
    p[1 - r.outer] = r.inner;
    return settle(s, p, nullptr, converged, equilibrium);
}

// A sign change of psi between q = a and q = b (psi_a, psi_b of opposite
// signs, the inner bank at inner_a, inner_b), located by regula falsi
// (Illinois; a bisection where the bracket has not halved in three steps)
// to p_tol, then settled.  Where the inner bank's maximum jumps between
// two of its local maxima inside the bracket, psi jumps there too: the
// sign change is that jump, not a root, once the inner bank's p differs
// across the bracket by more than jump_slope times its width.
int reduced_root(search_state &s, reduced &r, double a, double psi_a, double inner_a, double b,
                 double psi_b, double inner_b, bool *equilibrium)
{
    if (a > b) {
        std::swap(a, b);
        std::swap(psi_a, psi_b);
        std::swap(inner_a, inner_b);
    }
    // The inner bank's p moves faster than q across the bracket: the ends
    // may sit on two branches of its best response.  Follow b's branch to
    // a, else a's to b: the sign change must show on one branch, or it is
    // the jump between them.
    const auto opposite = [](double x, double y) { return (x < 0.0 && y > 0.0) || (x > 0.0 && y < 0.0); };
    if (std::fabs(inner_a - inner_b) > (b - a) + capture_radius) {
        double psi;
        r.inner = inner_b;
        r.q_last = b;
        if (r.at(a, &psi) != GSL_SUCCESS)
            return GSL_EFAILED;
        if (std::fabs(r.inner - inner_a) > capture_radius) {
            if (opposite(psi, psi_b)) {
                psi_a = psi;
                inner_a = r.inner;
            } else {
                r.inner = inner_a;
                r.q_last = a;
                if (r.at(b, &psi) != GSL_SUCCESS)
                    return GSL_EFAILED;
                if (std::fabs(r.inner - inner_b) <= capture_radius || !opposite(psi, psi_a))
                    return GSL_SUCCESS;
                psi_b = psi;
                inner_b = r.inner;
            }
        }
    }
    const bool rising = psi_a < 0.0;
    int kept = 0;
    double u = a;
    bool closed = false;
    double halved_at = b - a; // the bracket's width when it last halved
    int since_halved = 0;
    for (int it = 0; it < max_reduced; ++it) {
        u = (a * psi_b - b * psi_a) / (psi_b - psi_a);
        if (!(u > a && u < b) || since_halved >= 3)
            u = 0.5 * (a + b);
        double psi;
        if (r.at(u, &psi) != GSL_SUCCESS)
            return GSL_EFAILED;
        double p[2];
        p[r.outer] = u;
        p[1 - r.outer] = r.inner;
        // Converging on a point examined already: its verdict stands.
        if (known_point(s, p, equilibrium))
            return GSL_SUCCESS;
        if (psi == 0.0) {
            closed = true;
            break;
        }
        if ((psi < 0.0) == rising) {
            a = u;
            psi_a = psi;
            inner_a = r.inner;
            if (kept == -1)
                psi_b *= 0.5;
            kept = -1;
        } else {
            b = u;
            psi_b = psi;
            inner_b = r.inner;
            if (kept == 1)
                psi_a *= 0.5;
            kept = 1;
        }
        if (b - a <= p_tol) {
            closed = true;
            break;
        }
        if (std::fabs(inner_a - inner_b) > jump_slope * (b - a) + capture_radius)
            return GSL_SUCCESS;
        if (b - a <= 0.5 * halved_at) {
            halved_at = b - a;
            since_halved = 0;
        } else {
            ++since_halved;
        }
    }
    return settle_reduced(s, r, u, closed, equilibrium);
}

// The crossing at start by the reduced game on bank outer's p: at the
// start's q, then outwards on the side psi points to, in steps that double
// from half a scan spacing, up to three and a half spacings from the start
// (a flat, lopsided maximum or a steep best response puts the crossing of
// the scanned best responses that far from the equilibrium), then up to
// one spacing on the other side (where psi rises through its root: an
// unstable equilibrium).  The first sign change on a side is located, a
// corner psi points out of is a candidate, and every candidate is settled
// until one is an equilibrium.
int search_reduced(search_state &s, const double start[2], int outer, bool *equilibrium)
{
    const double spacing = grid_step(scan_n);
    reduced r{s.g, outer, start[1 - outer], nan};
    const double q0 = start[outer];
    double psi0;
    *equilibrium = false;
    if (r.at(q0, &psi0) != GSL_SUCCESS)
        return GSL_EFAILED;
    // The crossing lies on both scanned best responses: on a branch of the
    // inner bank's best response through it, the maximum it climbs to lies
    // within the scan's resolution (a spacing, more where the branch is
    // steep).  Farther away it is another branch: the crossing is one of a
    // scanned best response jumping between branches, not of this one.
    if (std::fabs(r.inner - start[1 - outer]) > inner_reach * spacing)
        return GSL_SUCCESS;
    if (reduced::out_of_range(q0, psi0) &&
        settle_reduced(s, r, q0, true, equilibrium) != GSL_SUCCESS)
        return GSL_EFAILED;
    const double inner0 = r.inner;
    const int first = psi0 < 0.0 ? -1 : 1;
    for (const int side : {first, -first}) {
        const double reach = (side == first ? 3.5 : 1.0) * spacing;
        r.inner = inner0;
        r.q_last = q0;
        double q_prev = q0;
        double psi_prev = psi0;
        double inner_prev = inner0;
        double step = 0.5 * spacing;
        while (!*equilibrium) {
            const double q = side > 0 ? std::min(p_max, std::min(q0 + reach, q_prev + step))
                                      : std::max(p_min, std::max(q0 - reach, q_prev - step));
            if (q == q_prev)
                break;
            double psi;
            if (r.at(q, &psi) != GSL_SUCCESS)
                return GSL_EFAILED;
            if (reduced::out_of_range(q, psi) &&
                settle_reduced(s, r, q, true, equilibrium) != GSL_SUCCESS)
                return GSL_EFAILED;
            if ((psi_prev < 0.0 && psi > 0.0) || (psi_prev > 0.0 && psi < 0.0)) {
                if (!*equilibrium &&
                    reduced_root(s, r, q_prev, psi_prev, inner_prev, q, psi, r.inner,
                                 equilibrium) != GSL_SUCCESS)
                    return GSL_EFAILED;
                break;
            }
            q_prev = q;
            psi_prev = psi;
            inner_prev = r.inner;
            step *= 2.0;
        }
        if (*equilibrium)
            break;
    }
    return GSL_SUCCESS;
}

// One crossing of the scanned best responses by Newton's method (fast
// where the slopes are smooth and the start is close).  *lost: it neither
// settled at a pair of local maxima nor ended at a point examined already,
// so the crossing is left to the reduced game (search_reduced).  Newton's
// method loses a crossing where a bank's line is convex at the start (the
// far side of an inflection on a flat, lopsided maximum), where the answer
// lies beyond its box, where a kink or a steep shoulder keeps its steps
// from converging, and where it stops on the slopes' rounding beside a
// point that does not hold; the reduced game loses none of these.
int examine(search_state &s, const double start[2], bool *lost)
{
    const double h = grid_step(scan_n);
    double lo[2];
    double hi[2];
    for (int b = 0; b < 2; ++b) {
        lo[b] = std::max(p_min, start[b] - 1.5 * h);
        hi[b] = std::min(p_max, start[b] + 1.5 * h);
    }
    located x;
    const auto known = [&s](const double p[2]) { return known_point(s, p); };
    *lost = false;
    if (newton(s.g, start, lo, hi, known, &x) != GSL_SUCCESS)
        return GSL_EFAILED;
    if (x.known)
        return GSL_SUCCESS;
    bool equilibrium = false;
    if (!x.abandoned) {
        if (settle(s, x.p, x.held, x.converged, &equilibrium) != GSL_SUCCESS)
            return GSL_EFAILED;
        // A settled point that does not hold is a pair of local maxima of
        // which one is not global: no equilibrium at this crossing.
        if (equilibrium || x.settled)
            return GSL_SUCCESS;
    }
    *lost = true;
    return GSL_SUCCESS;
}

// A crossing Newton's method lost, by the reduced game on each bank's p in
// turn.  It runs after Newton's method has examined every crossing, so a
// lost crossing next to an equilibrium another crossing found ends at it
// (capture_radius) instead of locating it again.
int examine_reduced(search_state &s, const double start[2])
{
    bool equilibrium = false;
    for (const int outer : {1, 0}) {
        if (search_reduced(s, start, outer, &equilibrium) != GSL_SUCCESS)
            return GSL_EFAILED;
        if (equilibrium)
            break;
    }
    return GSL_SUCCESS;
}

} // namespace
} // namespace tbsm

extern "C" TBSM_API double tbsm_equilibrium_tolerance(const tbsm_work *work)
{
    return tbsm::work_tolerance(work);
}

extern "C" TBSM_API int tbsm_best_response(int bank, double p_other, tbsm_maximiser *best,
                                           int capacity, int *count, const tbsm_params *params,
                                           tbsm_work *work)
{
    tbsm::game g;
    if (tbsm::make_game(params, work, &g) != GSL_SUCCESS)
        TBSM_ERROR("Could not find the best response", GSL_EFAILED);
    tbsm::line f(g, bank == 0 ? 0 : 1, p_other);
    double v[tbsm::scan_n];
    tbsm::maximisers m;
    if (f.prepare() != GSL_SUCCESS || tbsm::scan(f, nullptr, v) != GSL_SUCCESS ||
        tbsm::best_response(f, v, &m) != GSL_SUCCESS)
        TBSM_ERROR("Could not find the best response", GSL_EFAILED);
    *count = m.count;
    const int n = std::min(m.count, std::max(capacity, 0));
    for (int i = 0; i < n; ++i)
        best[i] = m.at[i];
    if (m.count > n)
        TBSM_ERROR("More maximisers than the buffer holds", GSL_EBADLEN);
    return GSL_SUCCESS;
}

extern "C" TBSM_API int tbsm_equilibria(tbsm_equilibrium *equilibria, int capacity, int *count,
                                        const tbsm_params *params, tbsm_work *work)
{
    tbsm::search_state s;
    if (tbsm::make_game(params, work, &s.g) != GSL_SUCCESS || tbsm::scan_grid(s) != GSL_SUCCESS)
        TBSM_ERROR("Could not find the equilibria", GSL_EFAILED);
    if (tbsm::find_starts(s) != GSL_SUCCESS)
        TBSM_ERROR("Could not find the equilibria", GSL_EFAILED);
    // Newton's method from every start of a round, then the reduced game
    // from those it lost; points refused add the next round's starts.
    bool lost[tbsm::max_starts];
    for (int done = 0; done < s.n_starts;) {
        const int end = s.n_starts;
        for (int i = done; i < end; ++i) {
            s.current = s.generation[i];
            if (tbsm::examine(s, s.starts[i], &lost[i]) != GSL_SUCCESS)
                TBSM_ERROR("Could not find the equilibria", GSL_EFAILED);
        }
        for (int i = done; i < end; ++i) {
            s.current = s.generation[i];
            if (lost[i] && tbsm::examine_reduced(s, s.starts[i]) != GSL_SUCCESS)
                TBSM_ERROR("Could not find the equilibria", GSL_EFAILED);
        }
        done = end;
    }
    std::sort(s.found, s.found + s.n_found,
              [](const tbsm_equilibrium &x, const tbsm_equilibrium &y) {
                  return x.pa < y.pa || (x.pa == y.pa && x.pb < y.pb);
              });
    *count = s.n_found;
    const int n = std::min(s.n_found, std::max(capacity, 0));
    for (int i = 0; i < n; ++i)
        equilibria[i] = s.found[i];
    if (*count > n)
        TBSM_ERROR("More equilibria than the buffer holds", GSL_EBADLEN);
    return GSL_SUCCESS;
}
