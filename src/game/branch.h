// Equilibrium branches along one field of the record: the pieces the
// continuation (branch.cpp, follow.cpp), the fold (fold.cpp) and the
// other events (events.cpp) share, on top of the game on one record
// (path.cpp).
//
// A point of the continuation is z = (p_A, p_B, t), t the field's value
// scaled, lambda = start + t scale (path::scale): both ps and t move on
// scales of order 1, so one step length and one tolerance serve all
// three.  The conditions are G(z) = (g_A, g_B):
//   g_b = s_b(p_A, p_B; lambda)   bank b's own slope, where it is free,
//   g_b = p_b - corner            where it is held at the end `corner`,
// so a branch is the curve G = 0 in three dimensions and its tangent the
// cross product of G's two gradients.
#ifndef TBSM_GAME_BRANCH_H
#define TBSM_GAME_BRANCH_H

#if defined(TBSM_LAYER) && TBSM_LAYER < 4
#error "only the game layer includes game/branch.h"
#endif

#include <algorithm>
#include <cmath>

#include "game/game.h"
#include "tbsm.h"

namespace tbsm {
namespace branches {

constexpr int n_fields = static_cast<int>(sizeof(tbsm_params) / sizeof(double));

// Which end a bank is held at: none, the low one (0.01) or the high one (1).
enum held_at { free_ = 0, low = -1, high = 1 };

inline double corner_p(double p_min, int held) { return held == low ? p_min : p_max; }

// The game along the field: the record at the current lambda and its
// game, the tolerances and a count of the objectives computed.  Not to be
// copied (its game points at its record).
struct path {
    tbsm_params base;
    int field;
    double start, stop;
    tbsm_work *work;
    double tau;     // objectives closer than tau max(1, |Omega|) tie
    double h;       // the slopes' difference step
    double dj;      // the Jacobian's difference step (of slopes)
    double p_min;   // the range's lower end (the work area's)
    double t_now;   // the t the record below is at (NaN: none yet)
    tbsm_params rec;
    tbsm::game game_now; // the game of rec (its params point at rec)
    long objectives = 0;

    // lambda = start + t scale, t from 0 to t_end: the scale is the range
    // or, for a range narrow beside its values, a quarter of the largest
    // |value|, so that a fold's turn in (p, t) stays wider than the
    // steps can resolve however far the range is zoomed in.
    double scale;
    double t_end;
    int seeds = 2; // seed values, numpy.linspace(start, stop, seeds)
    // lambda at t; at a seed value exactly numpy.linspace's value there
    // (start + k (stop - start)/(seeds - 1), stop at the end): where the
    // objectives jump at a value the seeds hit, the branches and the
    // caller's certified sets must stand on the same side of it.
    double lambda(double t) const
    {
        if (t == t_end)
            return stop;
        const double v = start + t * scale;
        const double step = (stop - start) / (seeds - 1);
        const double k = std::round((v - start) / step);
        const double vk = k * step + start;
        const double ulps = 4e-16 * std::max(std::fabs(start), std::max(std::fabs(stop), std::fabs(v)));
        return k >= 0 && k < seeds - 1 && std::fabs(v - vk) <= ulps ? vk : v;
    }
};

int make_path(const tbsm_params *params, int field, double start, double stop, tbsm_work *work,
              path *out);

// The record at t (a no-op when it is there already).
int at_t(path &g, double t);

// Bank bank's objective at (pa, pb) and the current t, computed as a grid
// cell computes it.
int objective(path &g, int bank, double pa, double pb, double *omega);

// Bank bank's own slope at (pa, pb): central differences, second-order
// one-sided ones within 2h of an end of the range.
int slope(path &g, int bank, double pa, double pb, double *s);
int slope_step(path &g, int bank, double pa, double pb, double h, double *s);

// A branch point's state.
struct state {
    double z[3];
    int held[2];
};

// G(z) at the state's z and holds.
int conditions(path &g, const state &x, double G[2]);

// G's gradients in (p_A, p_B, t): rows of DG (a held bank's is e_b).
// Also d(s_b)/d(p_b), d(s_b)/d(p_other) of free banks for the response
// slopes: ds[b][0] own, ds[b][1] other.
int gradients(path &g, const state &x, double DG[2][3], double ds[2][2]);

// The best responses' slopes r_A', r_B' from the own and cross slope
// derivatives (0 for a held bank) and their product's stability verdict.
void response_slopes(const state &x, const double ds[2][2], double r[2]);

// The certificate at x: both banks' objectives and regrets, tie flags, and
// for a bank whose other maximum is better by more than the tolerance (a
// refused point) or ties, that maximum in rival[b] (NaN: none).
struct certificate {
    double omega[2];
    double regret[2];
    double rival[2];
    double rival_omega[2];
    int flags;
    bool holds;
};
int certify(path &g, const state &x, certificate *c);

// The local maximum of bank bank's line (the other bank at p_other) that
// the objective rises to from p0, by Newton's method on the slope with
// value checks; an end of the range exactly when the slope points out.
int local_maximum(path &g, int bank, double p_other, double p0, double *p, double *omega);

// Solves the 3 x 3 system A x = b by Gaussian elimination with partial
// pivoting; false when A is singular to working precision.
bool solve3(double A[3][3], double b[3], double x[3]);

// The unit tangent of the branch from the gradients (cross product), with
// the sign that makes it point along `along` (or, with along null, with
// t increasing when dir > 0).
bool tangent(const double DG[2][3], const double *along, int dir, double T[3]);

// A fold between two free-free points a, b whose tangents' t components
// Ta[2], Tb[2] have opposite signs, as a regular root of (s_A, s_B,
// sigma).  Writes the fold point and the half width of its bracket in t;
// *found false when Newton's method does not converge there.
int locate_fold(path &g, const state &a, const double Ta[3], const state &b, const double Tb[3],
                state *fold, double *half_width, bool *found);

// A change of t this small relative to the field's value (absolute near
// 0) is the searches' resolution.
double t_tolerance(const path &g, double t);

// The slopes' error at x: the larger of the rounding the tolerance allows
// for (tau/(600 h)) and the change of a free bank's slope from step h to
// step 2h (truncation and rounding, measured).
int slope_error(path &g, const state &x, double *error);

// A jump of the objectives in the field between t0 and t1 (the model
// changes regime there) at the ps of x: located by bisection on the jump
// to the searches' resolution; *found false when both objectives move by
// no more than their rate over the interval would.
int locate_break(path &g, const state &x, double t0, double t1, double *t_break, bool *found);

// The shift of t in the solution of A dz = e (e the error of the
// conditions marked noisy, each of size `error`), summed: the half width
// of an event's bracket in t.
double t_sensitivity(const double A[3][3], const bool noisy[3], double error);

// The corner event of bank bank at end `held` next to the state near: the
// branch point with the bank held there and its slope 0.  *found false
// when Newton's method does not converge.
int locate_corner(path &g, const state &near, int bank, int held, state *out, double *half,
                  bool *found);

// The branch point on the plane normal to the chord a-b through
// a + theta (b - a); *ok false when the correction fails.
int branch_point_between(path &g, const state &a, const state &b, double theta, state *out,
                         bool *ok);

// The switch of bank bank between a (certified) and b (refused: bank's
// other maximum rival_b is better there): the branch point where the two
// maxima tie, the other maximum there (*rival) and the tie band's half
// width in t.  *found false when the margin does not change sign along
// the chord with the same other maximum at both ends.
int locate_switch(path &g, const state &a, const state &b, int bank, double rival_b,
                  state *out, double *rival, double *half, bool *found);

// Newton's method on G = 0 with one more condition, extra(z) = 0 given by
// its value and gradient through `more`; returns false when it does not
// converge.  Used by the corner and the on-segment corrections.
struct extra_condition {
    virtual int value(path &g, const state &x, double *v, double grad[3]) = 0;
    virtual ~extra_condition() = default;
};
// *beyond: a free bank whose p the correction took beyond an end of the
// range (its corner is to be located first), or -1.
int correct(path &g, state *x, extra_condition &more, bool *converged, int *beyond);

} // namespace branches
} // namespace tbsm

#endif
