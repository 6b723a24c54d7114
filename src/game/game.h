// The two-bank game: best responses and pure-strategy equilibria.
//
// Bank A chooses p_A and bank B chooses p_B, each in [p_min, 1] (p_min the
// work area's, 0.01 by default: the objective grid's range), and each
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
//   scan     both objectives on a grid of scan_n values per bank
//            (scan.cpp);
//   locate   every maximum the scan brackets is refined in one dimension
//            (refine.cpp, climb.cpp, best_response.cpp), and so is every
//            maximum the scan's slopes show between two scan values (a
//            flat, lopsided top beside a corner); every crossing of the
//            two banks' scanned best responses (starts.cpp) is refined in
//            two (newton.cpp: Newton on both slopes, a bank held at a
//            corner where its slope points out of the range), and a
//            crossing Newton loses is searched again in the game reduced to
//            one bank's p, where every step is bracketed (reduced.cpp);
//   certify  the global best response of each bank to the other's p, whose
//            maximum gives the regrets (certify.cpp).  A point refused adds
//            a start: the bank's better reply, the other's p kept.
//
// Private to the library.  The game builds on the model, the kernels and
// the frame; none of them may include this header.
#ifndef TBSM_GAME_GAME_H
#define TBSM_GAME_GAME_H

#if defined(TBSM_LAYER) && TBSM_LAYER < 4
#error "the model, the kernels and the frame must not depend on the game: do not include game/game.h"
#endif

#include <algorithm>
#include <cmath>
#include <limits>

#include "model/model.h"
#include "tbsm.h"

namespace tbsm {

// ---------------------------------------------------------------------------
// Constants of the search
// ---------------------------------------------------------------------------

constexpr double p_max = 1.0;
constexpr int scan_n = TBSM_EQUILIBRIUM_SCAN;
constexpr double p_tol = 1e-10;
constexpr double merge_radius = TBSM_EQUILIBRIUM_MERGE;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Candidate maxima of one scanned line, at most (scan values that tie
// with a neighbour may each be one).
constexpr int max_candidates = scan_n;
// Crossings examined and equilibria held: the scan's crossings rarely
// exceed a handful; more than these fail the search (with a report) rather
// than drop any.
constexpr int max_starts = 256;
constexpr int max_found = 64;

// A search that comes this close to a point examined already ends there.
constexpr double capture_radius = 1e-4;

// Rounds of better replies to points refused that become starts.
constexpr int max_reply_rounds = 1;

// The loosest tolerance at which a certificate still means something:
// above it the exports refuse to certify (a regret of 0.25 would pass at
// the tau of a work-area tolerance of 1).
constexpr double tolerance_max = TBSM_EQUILIBRIUM_TOLERANCE_MAX;

// Whether every value of v[0 .. n-1] is NaN: a bank none of whose
// objectives can be compared has no best response to read.
inline bool all_nan(const double *v, int n)
{
    for (int i = 0; i < n; ++i)
        if (!std::isnan(v[i]))
            return false;
    return true;
}

// A NaN objective (parameters outside the formulas' ranges) never wins.
inline double ordered(double omega) { return std::isnan(omega) ? -HUGE_VAL : omega; }

// ---------------------------------------------------------------------------
// The game on one record (game.cpp)
// ---------------------------------------------------------------------------

// The record's game on one work area.
struct game {
    const tbsm_params *params;
    tbsm_work *work;
    double k_glob;     // the global bound every bank bound starts from
    double tolerance;  // tau
    double h;          // step of the central-difference slopes
    double h_jacobian; // step of the slopes' differences in Newton's matrix
    // The range [p_min, p_max] of both banks' p (the work area's p_min,
    // read once), and the spacing of the scan values p_min + k spacing.
    // At the default p_min they are the objective grid's own values, so
    // the scan reuses grid cells bit for bit.
    double p_min;
    double spacing;

    // The last bank bounds solved, by bank and p (a root search each, as
    // costly as an objective): the searches ask for the same ones again
    // and again (a slope's line at the p of the last, Newton's matrix).
    // The same calls give the same bits, so a kept bound changes nothing.
    static constexpr int kept_bounds = 32;
    mutable double bound_p[2][kept_bounds];
    mutable double bound_value[2][kept_bounds];
    mutable int bound_next[2] = {0, 0};
    mutable int bound_count[2] = {0, 0};

    // The objectives computed last, by their inputs' bits: the searches
    // come back to the same points (a reduced game's two banks from one
    // start, a start the tracing reached already, a certificate at a point
    // a search evaluated), and an objective is what the search's cost is
    // made of.  Kept by a hash of the inputs, the newest in its slot.
    struct kept_objective {
        int bank = -1; // none kept
        double pa, pb, bound_a, bound_b, omega;
    };
    static constexpr int kept_objectives = 256;
    mutable kept_objective objectives[kept_objectives];

    // Scan value k; the last is the range's end exactly (at the default
    // range the grid's last value is 1 already).
    double scan_value(int k) const
    {
        return k == scan_n - 1 && p_min != TBSM_P_MIN_DEFAULT ? p_max
                                                              : static_cast<double>(k) * spacing + p_min;
    }

    // k when p is the scan value k, else -1.
    int scan_index(double p) const
    {
        const double k = std::round((p - p_min) / spacing);
        if (!(k >= 0.0 && k < scan_n))
            return -1;
        return scan_value(static_cast<int>(k)) == p ? static_cast<int>(k) : -1;
    }

    // A bank at an end of the range whose slope s points out of it: its
    // best response is locally that corner.
    bool held_at_corner(double p, double s) const
    {
        return (p == p_min && !(s > 0.0)) || (p == p_max && !(s < 0.0));
    }

    // Values closer than this to an objective omega tie.
    double tie(double omega) const
    {
        return tolerance * std::max(1.0, std::fabs(ordered(omega) == -HUGE_VAL ? 0.0 : omega));
    }
};

// The game of params on work: its tolerance, slope steps, range and global
// bound.
// 0, or 5 after the global bound's reports.
int make_game(const tbsm_params *params, tbsm_work *work, game *g);

// Bank `bank`'s bound when the other bank plays p.  0, or 5 after reports.
int bank_bound(const game &g, int bank, double p, double *bound);

// Bank `bank`'s objective at (pa, pb) from bank A's bound at pb and bank
// B's at pa: the same calls, in the same order, as a grid cell's.
int objective(const game &g, int bank, double pa, double pb, double bound_a, double bound_b,
              double *omega);

// Bank `bank`'s objective at (pa, pb), both bounds solved here.
int objective_at(const game &g, int bank, double pa, double pb, double *omega);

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

    // The central-difference slope at p: over p -+ h, the step shortened
    // within h of an end so that the difference stays centred on p (a
    // difference reaching past p to the end has its zero elsewhere than
    // the slope's: an interior maximum a few 1e-6 from a corner would be
    // placed at the corner); one-sided at an end itself.
    int slope(double p, double *s) const
    {
        const double p_min = g.p_min;
        const double d = p == p_min || p == p_max ? g.h : std::min(g.h, std::min(p - p_min, p_max - p));
        const double lo = std::max(p - d, p_min);
        const double hi = std::min(p + d, p_max);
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

// Scan values v of one bank's objective along its own p, the other bank's
// bounds at the scan values known (other_bounds) or not (null) (scan.cpp).
int scan(const line &f, const double *other_bounds, double *v);

// ---------------------------------------------------------------------------
// One bank's maxima along its line
// ---------------------------------------------------------------------------

// A local maximum the scan brackets: (lo, x, hi) with Omega(x) no smaller
// than at lo and hi, refined to p (refine.cpp).
int refine(const line &f, double lo, double x, double fx, double hi, double f_lo, double f_hi,
           double *p, double *omega);

// The maximum at or next to the end `end` of the range, whose objective
// f_end is no lower than f_in at `in` inside (refine.cpp).
int end_maximum(const line &f, double end, double f_end, double in, double f_in, double *p,
                double *omega);

// The maximum of the scan point k of scan values v and its neighbourhood
// (refine.cpp).
int local_maximum(const line &f, const double *v, int k, double *p, double *omega);

// The local maximum the objective rises to from x along the line, in
// uphill steps doubling from `step` (climb.cpp).
int climb(const line &f, double x, double step, double *p, double *omega);

// The local maximum near x to about 1e-6, cheaper than climb: parabolic
// steps while the objective is close to quadratic, else climb (climb.cpp).
int approach(const line &f, double x, double step, double *p, double *omega);

// A best response: its maximisers in increasing p.
struct maximisers {
    int count = 0;
    tbsm_maximiser at[max_candidates];
    double best = -HUGE_VAL; // the largest objective found
};

// Candidate maxima of scan values: scan indices first..last, a flat run
// (first < last) or a local maximum (first == last) (best_response.cpp).
struct candidate {
    int first, last;
};
int scan_candidates(const game &g, const double *v, candidate *out);

// The interior local maxima of the cubic through two neighbouring scan
// values with the objective's slopes there (Hermite): their number (0 to
// 2), each p and predicted value (best_response.cpp).
int hermite_maxima(double x0, double y0, double m0, double x1, double y1, double m1, double *p,
                   double *value);

// Bank f.bank's global best response to f.p_other from its objective's
// scan values v (best_response.cpp).
int best_response(const line &f, const double *v, maximisers *out);

// Bank `bank`'s global best response to p_other: its line prepared and
// scanned, then best_response (best_response.cpp; tbsm_best_response).
int global_best_response(const game &g, int bank, double p_other, maximisers *out);

// ---------------------------------------------------------------------------
// Slopes (slopes.cpp)
// ---------------------------------------------------------------------------

// Both banks' slopes at (pa, pb): each along its own p, by central
// differences (one-sided within h of an end).
int slopes(const game &g, double pa, double pb, double s[2]);

// The slopes of both best responses at p by the implicit function theorem:
// r_A' = -(d2 Omega_A/dp_A dp_B)/(d2 Omega_A/dp_A^2), r_B' likewise.  A
// bank held at a corner keeps its best response there: slope 0.
int response_slopes(const game &g, const double p[2], const bool held[2], double slope[2]);

// ---------------------------------------------------------------------------
// The equilibrium search's state and its steps
// ---------------------------------------------------------------------------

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
    bool traced[max_starts]; // a crossing of the traced curves (curves.cpp)
    bool superseded[max_starts]; // a scanned crossing off the traced curves: not examined
    bool tangency[max_starts];   // a traced near tangency (no crossing)
    tbsm_equilibrium found[max_found];
    int n_found = 0;
    double rejected[max_starts][2]; // refined points a bank would leave
    int n_rejected = 0;
};

// The scan grid: the objective grid's own bounds and cells at scan_n
// values per bank, the cells shared among works[0 .. n_works - 1] as the
// parallel objective grid shares its cells, bit for bit the serial grid's
// whatever n_works (s.g's work area is works[0]) (scan.cpp).
int scan_grid(search_state &s, tbsm_work *const *works, int n_works);

// Adds a start to examine; false when there is no room for it (starts.cpp).
bool add_start(search_state &s, const double X[2], int generation = 0, bool traced = false,
               bool tangency = false);

// A scanned best response in one column (bank A) or row (bank B): its
// candidate maxima, each as a sub-scan estimate of its p (the vertex of
// the parabola through the scan point and its neighbours) (starts.cpp).
struct scanned {
    int count = 0;
    double p[max_candidates];
    int k[max_candidates];
};
scanned scanned_best_response(const game &g, const double *v);

// Where the segment P1-P2 meets the segment Q1-Q2 in the (p_A, p_B) plane,
// with a slack of 1e-9 (starts.cpp).
bool crossing(const double P1[2], const double P2[2], const double Q1[2], const double Q2[2],
              double X[2]);

// Both banks' scanned best responses from the scan grid: ra[j] bank A's
// at bank B's scan value j, rb[i] bank B's at bank A's (starts.cpp).
void scanned_best_responses(const search_state &s, scanned *ra, scanned *rb);

// The starts: the crossings of both banks' scanned best responses, then
// those of the curves traced where they come close (curves.cpp).
int find_starts(search_state &s);

// The certificate of (pa, pb): both banks' global best responses there.
struct certificate {
    double omega[2];
    double regret[2];
    double better[2]; // a p where the bank does better (NaN: none seen)
    maximisers best[2];
};

// Certifies (pa, pb), from the scan grid where it holds the lines;
// *refused as soon as a bank is seen to do better (certify.cpp).
int certify(const search_state &s, double pa, double pb, certificate *c, bool *refused);

// The certificate of p on its own, without a search's scan grid: both
// banks' objectives at p, their global best responses (in full, never cut
// short) and the regrets (certify.cpp).  better[b] is bank b's first
// maximiser where it beats p by more than the tie, else NaN.
int certify_point(const game &g, const double p[2], certificate *c);

// Within capture_radius of a point examined already (certify.cpp).
bool known_point(const search_state &s, const double p[2], bool *equilibrium = nullptr);

// Certifies p and keeps it: as an equilibrium or as a point refused
// (certify.cpp).  relocated: p is a point moved to a bank's nearby
// maximiser already (it is not moved again).
int settle(search_state &s, const double p[2], const bool *held, bool converged,
           bool *equilibrium, bool relocated = false);

// One crossing by Newton's method; *lost when it is left to the reduced
// game (newton.cpp).  traced: a crossing of the traced curves, searched in
// a small box.
int examine(search_state &s, const double start[2], bool *lost, bool traced = false);

// A crossing Newton's method lost, by the reduced game on each bank's p in
// turn (reduced.cpp).
int examine_reduced(search_state &s, const double start[2], bool traced = false);

// ---------------------------------------------------------------------------
// The certified equilibria (equilibria.cpp)
// ---------------------------------------------------------------------------

// The certified equilibria of params as tbsm_equilibria finds them, on
// works[0], the scan's cells shared among works[0 .. n_works - 1]
// (n_works >= 1, every work area with works[0]'s settings): the same
// status, reports and equilibria whatever n_works.
int certified_equilibria(tbsm_equilibrium *equilibria, int capacity, int *count,
                         const tbsm_params *params, tbsm_work *const *works, int n_works);

} // namespace tbsm

#endif
