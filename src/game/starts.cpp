// What the starts of the equilibrium search are made of: both banks'
// scanned best responses, bank A's from the scan grid's columns and bank
// B's from its rows, the crossing of two chords, and the list of starts
// (the starts themselves: curves.cpp).
#include "frame/report.h"
#include "game/game.h"

namespace tbsm {

scanned scanned_best_response(const game &g, const double *v)
{
    scanned out;
    candidate cand[max_candidates];
    const int n_cand = scan_candidates(g, v, cand);
    const double h = g.spacing;
    for (int i = 0; i < n_cand; ++i) {
        const int k = cand[i].first; // a flat run stands for itself by its first point
        double p = g.scan_value(k);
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

// Adds a start to examine; false when there is no room for it.
bool add_start(search_state &s, const double X[2], int generation, bool traced, bool tangency)
{
    for (int i = 0; i < s.n_starts; ++i)
        if (std::fabs(s.starts[i][0] - X[0]) <= 1e-9 && std::fabs(s.starts[i][1] - X[1]) <= 1e-9) {
            if (s.superseded[i]) { // found again where the traced curves cross
                s.superseded[i] = false;
                s.traced[i] = traced;
                s.tangency[i] = tangency;
            }
            return true;
        }
    if (s.n_starts == max_starts)
        return false;
    s.starts[s.n_starts][0] = std::min(p_max, std::max(s.g.p_min, X[0]));
    s.starts[s.n_starts][1] = std::min(p_max, std::max(s.g.p_min, X[1]));
    s.generation[s.n_starts] = generation;
    s.traced[s.n_starts] = traced;
    s.superseded[s.n_starts] = false;
    s.tangency[s.n_starts] = tangency;
    ++s.n_starts;
    return true;
}

void scanned_best_responses(const search_state &s, scanned *ra, scanned *rb)
{
    double column[scan_n];
    for (int j = 0; j < scan_n; ++j) {
        for (int i = 0; i < scan_n; ++i)
            column[i] = s.omega_a[i * scan_n + j];
        ra[j] = scanned_best_response(s.g, column);
        rb[j] = scanned_best_response(s.g, &s.omega_b[j * scan_n]);
    }
}

} // namespace tbsm
