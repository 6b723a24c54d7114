// The starts of the equilibrium search: both banks' best-response curves
// from the scan, crossed, then traced where they come close and crossed
// again.
//
// The scanned best responses (starts.cpp) are chords between the scan
// lines, a spacing (0.0707) apart in the other bank's p.  Where a best
// response is steep or curved, the chord strays from the curve by up to a
// few hundredths, and where the two banks' curves run nearly parallel (a
// fold, where a pair of equilibria appears or vanishes) two crossings lie
// closer together than that: the chords then cross once, or not at all,
// and an equilibrium is missed between the scan lines.
//
// Each bank's local-maximum curve is therefore followed by continuation in
// the other bank's p: a chord that comes within its own and the other
// curve's straying of the other bank's curve, without crossing it cleanly
// (both chords' ends well beyond the other's line, on either side), is
// split at its middle, the bank's local maximum there climbed to from the
// chord's middle, and the two halves take a quarter of the straying found
// there (a smooth curve's chord strays by its curvature times the squared
// width).  The halving goes on while the curves stay close, down to
// min_width in the other bank's p; every crossing of the refined chords
// then starts the search like a scanned crossing, and so does the closest
// approach of two chords that come within their straying without crossing
// (a near tangency).
#include "frame/report.h"
#include "game/game.h"

namespace tbsm {
namespace {

// Chords are not split below this width in the other bank's p: 1/64 of a
// scan spacing, where a curve whose chord strayed by 0.02 over a spacing
// strays by 5e-6.
constexpr double min_width = 0.99 / (scan_n - 1) / 64.0;

// Straying below this is rounding of the located maxima (about 1e-8).
constexpr double min_stray = 1e-7;

// Rounds of splitting, at most (each round halves every chord still close
// to the other bank's curve).
constexpr int max_rounds = 12;

// A chord narrower than 2 min_width that rises faster than this (dp/dq) is
// a jump between two branches of the bank's best response, not a branch:
// its crossings are no equilibria's (the reduced game's own jump_slope).
constexpr double jump_ratio = 64.0;

// Every candidate of a scan line linked to the neighbouring line both
// ways and held to it, and room for the tracing's halvings.
constexpr int max_chords = 4 * (scan_n - 1) * max_candidates;
constexpr int max_vertices = 1024;

struct vertex {
    double q, p; // the bank's local maximum p at the other bank's q
    bool exact;  // p located (else a sub-scan estimate)
};

struct chord {
    int a, b;     // vertices, a.q < b.q
    double stray; // how far the curve may stray from the chord in the bank's own p
    bool hold;    // a jump between two branches, held at one branch's p: not split
    bool leap = false; // the halving showed a jump between two branches inside it
};

struct curve {
    int bank;
    int n_vertices = 0;
    int n_chords = 0;
    vertex v[max_vertices];
    chord c[max_chords];

    // The vertex's point in the (p_A, p_B) plane.
    void point(int k, double X[2]) const
    {
        X[bank] = v[k].p;
        X[1 - bank] = v[k].q;
    }
    int add_vertex(double q, double p, bool exact)
    {
        for (int k = 0; k < n_vertices; ++k)
            if (v[k].q == q && v[k].p == p)
                return k;
        if (n_vertices == max_vertices)
            return -1;
        v[n_vertices] = {q, p, exact};
        return n_vertices++;
    }
    bool add_chord(int a, int b, double stray, bool hold)
    {
        if (a < 0 || b < 0)
            return false;
        for (int k = 0; k < n_chords; ++k)
            if (c[k].a == a && c[k].b == b)
                return true;
        if (n_chords == max_chords)
            return false;
        c[n_chords++] = {a, b, stray, hold};
        return true;
    }
};

// The signed distance of X from the line through P and Q (NaN when P = Q).
double side(const double P[2], const double Q[2], const double X[2])
{
    const double r[2] = {Q[0] - P[0], Q[1] - P[1]};
    const double len = std::hypot(r[0], r[1]);
    return (r[0] * (X[1] - P[1]) - r[1] * (X[0] - P[0])) / len;
}

// The closest points of segments P1-P2 and Q1-Q2 (a crossing is not looked
// for here): their distance, and the middle of the two points in M.
double closest(const double P1[2], const double P2[2], const double Q1[2], const double Q2[2],
               double M[2])
{
    const auto project = [](const double A[2], const double B[2], const double X[2], double Y[2]) {
        const double r[2] = {B[0] - A[0], B[1] - A[1]};
        const double rr = r[0] * r[0] + r[1] * r[1];
        double t = rr > 0.0 ? ((X[0] - A[0]) * r[0] + (X[1] - A[1]) * r[1]) / rr : 0.0;
        t = std::min(1.0, std::max(0.0, t));
        Y[0] = A[0] + t * r[0];
        Y[1] = A[1] + t * r[1];
        return std::hypot(X[0] - Y[0], X[1] - Y[1]);
    };
    double best = HUGE_VAL;
    const double *ends[4] = {P1, P2, Q1, Q2};
    for (int e = 0; e < 4; ++e) {
        double Y[2];
        const double d = e < 2 ? project(Q1, Q2, ends[e], Y) : project(P1, P2, ends[e], Y);
        if (d < best) {
            best = d;
            M[0] = 0.5 * (ends[e][0] + Y[0]);
            M[1] = 0.5 * (ends[e][1] + Y[1]);
        }
    }
    return best;
}

// Whether chord i of u is a jump between branches (see jump_ratio).
bool jump(const curve &u, int i)
{
    const chord &c = u.c[i];
    const double width = u.v[c.b].q - u.v[c.a].q;
    return c.leap || (!c.hold && width < 2.0 * min_width &&
                      std::fabs(u.v[c.b].p - u.v[c.a].p) > jump_ratio * width);
}

// Whether chords i of u and j of w leave their curves' crossings in doubt:
// they come within both chords' straying of each other and do not cross
// cleanly.  Clean: each chord's ends lie beyond the reach on either side of
// the other's line (an end located exactly on a line that does not stray
// counts as beyond), so the curves, each within its straying of its chord,
// cross once near the chords' crossing.
bool in_doubt(const curve &u, int i, const curve &w, int j)
{
    // A jump is no curve: crossing it is no equilibrium, and its straying
    // says nothing of the other chord.
    if (jump(u, i) || jump(w, j))
        return false;
    const chord &ci = u.c[i];
    const chord &cj = w.c[j];
    double P1[2], P2[2], Q1[2], Q2[2];
    u.point(ci.a, P1);
    u.point(ci.b, P2);
    w.point(cj.a, Q1);
    w.point(cj.b, Q2);
    const double reach = ci.stray + cj.stray;
    // Boxes first: most chords of the other curve are far away.
    if (std::min(P1[0], P2[0]) - reach > std::max(Q1[0], Q2[0]) ||
        std::max(P1[0], P2[0]) + reach < std::min(Q1[0], Q2[0]) ||
        std::min(P1[1], P2[1]) - reach > std::max(Q1[1], Q2[1]) ||
        std::max(P1[1], P2[1]) + reach < std::min(Q1[1], Q2[1]))
        return false;
    double X[2];
    if (!crossing(P1, P2, Q1, Q2, X))
        return closest(P1, P2, Q1, Q2, X) <= reach;
    const auto beyond = [reach](double d, bool exact_on_exact) {
        return std::fabs(d) > reach || (exact_on_exact && d == 0.0);
    };
    const double s1 = side(Q1, Q2, P1), s2 = side(Q1, Q2, P2);
    const double t1 = side(P1, P2, Q1), t2 = side(P1, P2, Q2);
    const bool w_exact = cj.stray == 0.0 && w.v[cj.a].exact && w.v[cj.b].exact;
    const bool u_exact = ci.stray == 0.0 && u.v[ci.a].exact && u.v[ci.b].exact;
    const bool clean = beyond(s1, w_exact && u.v[ci.a].exact) &&
                       beyond(s2, w_exact && u.v[ci.b].exact) && !(s1 < 0.0 && s2 < 0.0) &&
                       !(s1 > 0.0 && s2 > 0.0) && beyond(t1, u_exact && w.v[cj.a].exact) &&
                       beyond(t2, u_exact && w.v[cj.b].exact) && !(t1 < 0.0 && t2 < 0.0) &&
                       !(t1 > 0.0 && t2 > 0.0);
    return !clean;
}

// Whether chord i of u may be split: not a hold, not at one corner at both
// ends (the curve is that corner between them), not narrower than
// 2 min_width.
bool splittable(const curve &u, int i)
{
    const chord &c = u.c[i];
    return !c.hold && !c.leap && (c.stray > 0.0 || !u.v[c.a].exact || !u.v[c.b].exact) &&
           u.v[c.b].q - u.v[c.a].q >= 2.0 * min_width;
}

// The bank's local maximum at the other bank's q near p (climb.cpp).
int maximum_near(const game &g, int bank, double q, double p, double step, double *out)
{
    line f(g, bank, q);
    double omega;
    if (f.prepare() != GSL_SUCCESS)
        return GSL_EFAILED;
    return approach(f, p, step, out, &omega);
}

// Splits chord i of u at its middle, or locates its ends when they are
// estimates; *done when anything changed.
int split(const game &g, curve &u, int i, bool *done)
{
    *done = false;
    const double p_min = g.p_min;
    const double spacing = g.spacing;
    // The ends located first (the scan's estimates are a parabola's vertex).
    bool located = false;
    for (const int k : {u.c[i].a, u.c[i].b})
        if (!u.v[k].exact) {
            located = true;
            const double estimate = u.v[k].p;
            if (maximum_near(g, u.bank, u.v[k].q, estimate, spacing / 16.0, &u.v[k].p) != GSL_SUCCESS)
                return GSL_EFAILED;
            u.v[k].exact = true;
            // A chord through a vertex that moved (a scan's corner estimate
            // that is an interior maximum between the first two scan
            // values, say) may stray from the curve by as much more.
            const double moved = std::fabs(u.v[k].p - estimate);
            if (moved > 0.0)
                for (int j = 0; j < u.n_chords; ++j) {
                    chord &c = u.c[j];
                    if (!c.hold && (c.a == k || c.b == k))
                        c.stray += moved;
                }
        }
    const chord c = u.c[i];
    // Ends just located: the next round decides on the chord again with
    // them (most chords are in doubt only through their ends' estimates).
    // A corner at both ends, located: the curve is that corner between
    // them (its ends may have moved the chord's straying up instead).
    if (located || c.stray == 0.0) {
        *done = true;
        return GSL_SUCCESS;
    }
    const vertex &a = u.v[c.a];
    const vertex &b = u.v[c.b];
    const double qm = 0.5 * (a.q + b.q);
    const double guess = 0.5 * (a.p + b.p);
    double pm;
    if (maximum_near(g, u.bank, qm, guess, std::max(spacing / 64.0, 0.25 * std::fabs(b.p - a.p)),
                 &pm) != GSL_SUCCESS)
        return GSL_EFAILED;
    const int m = u.add_vertex(qm, pm, true);
    if (m < 0 || u.n_chords == max_chords)
        return GSL_SUCCESS;
    const double stray = 0.25 * std::fabs(pm - guess) + min_stray;
    // Halves at one corner at both ends are that corner.
    const auto at_corner = [&u, pm, p_min](int k) {
        return u.v[k].p == pm && (pm == p_min || pm == p_max);
    };
    u.c[i] = {c.a, m, at_corner(c.a) ? 0.0 : stray, false};
    u.c[u.n_chords++] = {m, c.b, at_corner(c.b) ? 0.0 : stray, false};
    // A chord at most an eighth of a spacing wide that rises by half a
    // spacing or more, whose middle lies within a tenth of the rise of one
    // end: the middle is on that end's branch, and the half that holds the
    // rise is a jump between branches.  (A smooth curve, however steep, is
    // near halfway at its middle once the chord is narrow enough; wider, a
    // curve that leaves a corner and falls steeply looks like a jump.)
    // A middle at a corner is a curve that enters or leaves the corner
    // there, not a jump.
    const double rise = std::fabs(b.p - a.p);
    if (rise >= 0.5 * spacing && b.q - a.q <= spacing / 8.0 + 1e-12 && pm != p_min &&
        pm != p_max) {
        const double part = std::fabs(pm - a.p) / rise;
        if (part < 0.1)
            u.c[u.n_chords - 1].leap = true;
        else if (part > 0.9)
            u.c[i].leap = true;
    }
    *done = true;
    return GSL_SUCCESS;
}

// The scanned curve of one bank: its candidates on each scan line, each
// linked to the nearest candidate of the neighbouring line both ways, and,
// where the two lie more than a scan value apart, held at its p up to the
// neighbouring line (the best response may jump anywhere in between).
bool scanned_curve(const game &g, const scanned *r, curve &u)
{
    const double p_min = g.p_min;
    const double spacing = g.spacing;
    for (int j = 0; j + 1 < scan_n; ++j) {
        for (int dir = 0; dir < 2; ++dir) {
            const scanned &from = r[j + dir];
            const scanned &to = r[j + 1 - dir];
            const double q_from = g.scan_value(j + dir);
            const double q_to = g.scan_value(j + 1 - dir);
            for (int c = 0; c < from.count; ++c) {
                int nearest = -1;
                for (int d = 0; d < to.count; ++d)
                    if (nearest < 0 ||
                        std::abs(to.k[d] - from.k[c]) < std::abs(to.k[nearest] - from.k[c]))
                        nearest = d;
                if (nearest < 0)
                    continue;
                const int va = u.add_vertex(q_from, from.p[c], false);
                const int vb = u.add_vertex(q_to, to.p[nearest], false);
                // The chord's straying, before anything is located: a
                // quarter of its rise and a fiftieth of a spacing (the ends' estimates).
                const bool corner = to.p[nearest] == from.p[c] &&
                                    (from.p[c] == p_min || from.p[c] == p_max);
                const double stray =
                    corner ? 0.0 : 0.25 * std::fabs(to.p[nearest] - from.p[c]) + 0.02 * spacing;
                if (!(dir == 0 ? u.add_chord(va, vb, stray, false)
                               : u.add_chord(vb, va, stray, false)))
                    return false;
                // From one corner to the other between two scan lines: a
                // jump (a branch would cross the range at a slope of 14 or
                // more; the hold below keeps the scan's start for it).
                if ((from.p[c] == p_min && to.p[nearest] == p_max) ||
                    (from.p[c] == p_max && to.p[nearest] == p_min))
                    for (int k = 0; k < u.n_chords; ++k)
                        if ((u.c[k].a == va && u.c[k].b == vb) || (u.c[k].a == vb && u.c[k].b == va))
                            u.c[k].leap = true;
                if (std::abs(to.k[nearest] - from.k[c]) > 1) {
                    const int vh = u.add_vertex(q_to, from.p[c], false);
                    if (!(dir == 0 ? u.add_chord(va, vh, 0.0, true)
                                   : u.add_chord(vh, va, 0.0, true)))
                        return false;
                }
            }
        }
    }
    // Where a chord continues a branch on both sides, its curve's second
    // differences there say how far the curve strays: an eighth of the
    // larger, half again for the bend's change, and the sub-scan
    // estimates' error (a fiftieth of a spacing) at the ends.
    const double estimate_error = 0.02 * spacing;
    for (int i = 0; i < u.n_chords; ++i) {
        chord &c = u.c[i];
        if (c.hold || c.stray == 0.0)
            continue;
        int left = -1, right = -1;
        for (int j = 0; j < u.n_chords; ++j) {
            if (u.c[j].hold || j == i)
                continue;
            if (u.c[j].b == c.a)
                left = j;
            if (u.c[j].a == c.b)
                right = j;
        }
        if (left < 0 || right < 0)
            continue;
        const double d2a = u.v[u.c[left].a].p - 2.0 * u.v[c.a].p + u.v[c.b].p;
        const double d2b = u.v[c.a].p - 2.0 * u.v[c.b].p + u.v[u.c[right].b].p;
        c.stray = std::min(c.stray,
                           1.5 * std::max(std::fabs(d2a), std::fabs(d2b)) / 8.0 + estimate_error);
    }
    return true;
}

} // namespace

int find_starts(search_state &s)
{
    static_assert(sizeof(curve) < 48 * 1024, "two curves fit the search's stack");
    const double p_min = s.g.p_min;
    const double spacing = s.g.spacing;
    curve cu[2];
    {
        scanned ra[scan_n];
        scanned rb[scan_n];
        scanned_best_responses(s, ra, rb);
        cu[0].bank = 0;
        cu[1].bank = 1;
        if (!scanned_curve(s.g, ra, cu[0]) || !scanned_curve(s.g, rb, cu[1]))
            TBSM_ERROR("More best-response crossings than the search holds", GSL_EFAILED);
    }
    // The scanned chords' crossings first.
    for (int i = 0; i < cu[0].n_chords; ++i) {
        double P1[2], P2[2];
        cu[0].point(cu[0].c[i].a, P1);
        cu[0].point(cu[0].c[i].b, P2);
        for (int j = 0; j < cu[1].n_chords; ++j) {
            double Q1[2], Q2[2], X[2];
            cu[1].point(cu[1].c[j].a, Q1);
            cu[1].point(cu[1].c[j].b, Q2);
            if (crossing(P1, P2, Q1, Q2, X) && !add_start(s, X))
                TBSM_ERROR("More best-response crossings than the search holds", GSL_EFAILED);
        }
    }
    bool split_any = false;
    for (int round = 0; round < max_rounds; ++round) {
        // Of two chords in doubt, the one that strays more is split (the
        // other's doubt is mostly the first's); one that cannot be split
        // leaves it to the other.
        bool mark[2][max_chords] = {};
        bool any = false;
        for (int i = 0; i < cu[0].n_chords; ++i)
            for (int j = 0; j < cu[1].n_chords; ++j) {
                if (mark[0][i] && mark[1][j])
                    continue;
                const bool can[2] = {splittable(cu[0], i), splittable(cu[1], j)};
                if (!(can[0] || can[1]) || !in_doubt(cu[0], i, cu[1], j))
                    continue;
                // A chord whose ends are not located yet goes first, but
                // for one at one corner at both ends (the scan's corners
                // are mostly corners: a neighbour's halving locates one
                // that is not), which goes last.
                const auto doubt = [](const curve &u, int k) {
                    const chord &c = u.c[k];
                    if (c.stray == 0.0)
                        return 0.0;
                    return u.v[c.a].exact && u.v[c.b].exact ? c.stray : HUGE_VAL;
                };
                const bool first = can[0] && (!can[1] || doubt(cu[0], i) >= doubt(cu[1], j));
                (first ? mark[0][i] : mark[1][j]) = true;
                any = true;
            }
        if (!any)
            break;
        for (int b = 0; b < 2; ++b) {
            const int n = cu[b].n_chords;
            for (int i = 0; i < n; ++i) {
                if (!mark[b][i])
                    continue;
                bool done;
                if (split(s.g, cu[b], i, &done) != GSL_SUCCESS)
                    return GSL_EFAILED;
                split_any = split_any || done;
            }
        }
    }
    if (!split_any)
        return GSL_SUCCESS;
    // A scanned crossing that lies off one bank's traced curve (farther
    // from every chord of it that is no jump than the chord strays, and
    // than the capture radius) was the coarse chords' artefact: where the
    // traced curves cross, their own crossings start the search.
    const int scanned_starts = s.n_starts;
    for (int k = 0; k < scanned_starts; ++k)
        for (int b = 0; b < 2 && !s.superseded[k]; ++b) {
            // Only a crossing on a jump: one the tracing moved off a curve
            // that is no jump may still lead the reduced game to an
            // equilibrium the traced chords do not show.
            bool on_jump = false;
            for (int i = 0; i < cu[b].n_chords && !on_jump; ++i) {
                if (!jump(cu[b], i))
                    continue;
                double P1[2], P2[2], M[2];
                cu[b].point(cu[b].c[i].a, P1);
                cu[b].point(cu[b].c[i].b, P2);
                on_jump = closest(P1, P2, s.starts[k], s.starts[k], M) <= capture_radius;
            }
            if (!on_jump)
                continue;
            bool near = false;
            for (int i = 0; i < cu[b].n_chords && !near; ++i) {
                // A jump to an interior maximum may hide where that branch
                // begins, inside the jump's interval: a scanned crossing
                // by it stands; one by a jump from corner to corner does not.
                const chord &c = cu[b].c[i];
                if (jump(cu[b], i) && (c.hold || cu[b].v[c.a].p == p_min ||
                                       cu[b].v[c.a].p == p_max) &&
                    (cu[b].v[c.b].p == p_min || cu[b].v[c.b].p == p_max))
                    continue;
                double P1[2], P2[2], M[2];
                cu[b].point(cu[b].c[i].a, P1);
                cu[b].point(cu[b].c[i].b, P2);
                near = closest(P1, P2, s.starts[k], s.starts[k], M) <=
                       cu[b].c[i].stray + capture_radius;
            }
            s.superseded[k] = !near;
        }
    // Crossings and near tangencies of the refined chords: starts.
    bool full = false;
    for (int i = 0; i < cu[0].n_chords; ++i) {
        const chord &ci = cu[0].c[i];
        double P1[2], P2[2];
        cu[0].point(ci.a, P1);
        cu[0].point(ci.b, P2);
        for (int j = 0; j < cu[1].n_chords; ++j) {
            const chord &cj = cu[1].c[j];
            double Q1[2], Q2[2];
            cu[1].point(cj.a, Q1);
            cu[1].point(cj.b, Q2);
            if (jump(cu[0], i) || jump(cu[1], j))
                continue;
            double X[2];
            const bool located = cu[0].v[ci.a].exact && cu[0].v[ci.b].exact &&
                                 cu[1].v[cj.a].exact && cu[1].v[cj.b].exact;
            const bool cross = crossing(P1, P2, Q1, Q2, X);
            if (!(cross || (located && !ci.hold && !cj.hold &&
                            closest(P1, P2, Q1, Q2, X) <= ci.stray + cj.stray)))
                continue;
            // Starts closer than a chord's least width lead to one point; a
            // near tangency runs along the curves, and one start in an
            // eighth of a spacing stands for it.  (A scanned start found off
            // the traced curves is no start.)
            const double apart = cross ? min_width : spacing / 8.0;
            bool seen = false;
            for (int k = 0; k < s.n_starts && !seen; ++k)
                seen = !s.superseded[k] && std::fabs(s.starts[k][0] - X[0]) <= apart &&
                       std::fabs(s.starts[k][1] - X[1]) <= apart;
            if (!seen)
                full = full || !add_start(s, X, 0, true, !cross);
        }
    }
    if (full)
        TBSM_ERROR("More best-response crossings than the search holds", GSL_EFAILED);
    return GSL_SUCCESS;
}

} // namespace tbsm
