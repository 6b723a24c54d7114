// Comparative statics of a certified equilibrium: how it moves with each
// field of the record, by the implicit function theorem on its first-order
// conditions.
//
// At an equilibrium p* each bank b is either free, with its own slope
// s_b = dOmega_b/dp_b = 0, or held at an end of the range, its slope
// pointing out of it.  Held banks stay put as the field theta moves a
// little (dp_b/dtheta = 0); the free ones solve
//   sum_c (d s_b / d p_c) dp_c/dtheta = - d s_b / d theta,
// a system in the free banks only (the held banks' columns drop out with
// their zero derivatives).  The objectives then move by their total
// derivatives
//   dOmega_b/dtheta = dOmega_b/dtheta|p + sum_c dOmega_b/dp_c dp_c/dtheta,
// where a free bank's own term vanishes (the envelope theorem) and the
// other bank's is the externality.
//
// Every partial derivative is a central difference of objectives, at three
// steps h, 2h, 4h extrapolated twice (Richardson): the truncation falls to
// O(h^6) while the steps stay large against the objectives' rounding (a
// second difference loses (rounding)/h^2, about 1e-8 at h = 2e-3 where
// neighbouring objectives differ by rounding of 1e-14 or so).  Steps of
// 1e-2 in p are too long: on an interior record the equilibrium's
// derivative came out 2e-5 off, the objectives' higher derivatives
// overwhelming the extrapolation; 2e-3 to 5e-4 agree to 1e-8.  Mixed differences scale both steps together, so their error
// expands in even powers of the one scale too.
//
// The derivative does not exist where the equilibrium is not a smooth
// function of theta: at a fold (the free banks' Jacobian singular), at a
// corner a bank is about to enter or leave (held with a slope of 0), and
// where a best response ties or is flat (the equilibrium may jump).  Those
// come back flagged, with NaN derivatives.
#include <cstring>

#include "frame/report.h"
#include "frame/tolerance.h"
#include "game/game.h"

namespace tbsm {
namespace {

constexpr int n_fields = static_cast<int>(sizeof(tbsm_params) / sizeof(double));

// Steps: 2e-3 in p, and 1e-3 of a field's magnitude (1e-3 absolute for a
// field within 1 of 0: probability levels near 0.01 stay inside their range
// over the four steps of a stencil).
constexpr double h_p = 2e-3;
constexpr double h_field = 1e-3;
// Quarterings of the field's step where its extrapolations do not settle
// (down to 1e-3/4^5, about 1e-6 of the field's magnitude: below it the
// mixed differences' rounding would not settle either).
constexpr int field_refinements = 5;

// A Jacobian whose determinant is this small against its terms is taken
// as singular: a fold.  At the fold the branches locate on the audit's
// record the ratio comes out 3.6e-6 (the point and the differences are
// right to about that), 5e-4 beside it in price_slope 0.03; the ratio
// grows as the square root of the distance to the fold, so 1e-4 flags
// records within about 1e-8 of one, where the derivative would exceed
// 1e4 times its scale.
constexpr double fold_ratio = 1e-4;

// A free bank's step: stencils reach 4 steps from p, staying above 0.
// Above p they may pass 1: the thresholds N*^-1(p N*(bound)) and the other
// bank's bound continue smoothly there (while p N*(bound) < 1), and a
// step shortened to stay below 1 would let rounding swamp the second
// differences of a maximum a few 1e-6 inside the end.
double p_step(double p)
{
    return std::min(h_p, p / 5.0);
}

// Richardson's double extrapolation of central differences D(h), D(2h),
// D(4h) whose errors expand in h^2, h^4, ...
double richardson(const double d[3])
{
    const double r1 = (4.0 * d[0] - d[1]) / 3.0;
    const double r2 = (4.0 * d[1] - d[2]) / 3.0;
    return (16.0 * r1 - r2) / 15.0;
}

// Whether the extrapolation has settled: its two once-extrapolated values
// agree within settled_ratio of the result's scale.  Where the expansion
// holds they differ by 60 b h^4 (b its h^4 coefficient), which the second
// step removes; where the stencil reaches a place the objectives jump or
// bend sharply (an objective of a small capital term falling off a cliff a
// few steps away, at a small factor loading) they differ by as much as
// the derivative itself, and the result is no derivative at all.  On the
// test suite's records settled fields differ by at most 1e-5 of their
// scale (the baseline's cap_a, a step of 1e-3 on a field of 0.1: 5e-4
// at that step, 3e-6 off, settled at a quarter of it); NaN never settles.
constexpr double settled_ratio = 1e-5;
// The mixed differences' steps in p do not shrink with the field's: their
// once-extrapolated values keep the p steps' h^4 term (up to about 1e-5
// of their scale beside the audit's fold, whatever the field's step), so
// they are held to a looser ratio, which a jump still breaks.
constexpr double settled_ratio_mixed = 1e-3;

bool settled(const double d[3], double ratio)
{
    const double r1 = (4.0 * d[0] - d[1]) / 3.0;
    const double r2 = (4.0 * d[1] - d[2]) / 3.0;
    const double r = (16.0 * r1 - r2) / 15.0;
    return std::fabs(r1 - r2) <= ratio * std::max(1.0, std::fabs(r));
}

// The record with field `field` moved by t.
tbsm_params moved(const tbsm_params &params, int field, double t)
{
    double v[n_fields];
    std::memcpy(v, &params, sizeof v);
    v[field] += t;
    tbsm_params out;
    std::memcpy(&out, v, sizeof v);
    return out;
}

// Both objectives at (pa, pb) on game g.
int both(const game &g, double pa, double pb, double omega[2])
{
    return objective_at(g, 0, pa, pb, &omega[0]) != GSL_SUCCESS ||
                   objective_at(g, 1, pa, pb, &omega[1]) != GSL_SUCCESS
               ? GSL_EFAILED
               : GSL_SUCCESS;
}

// The partial derivatives of both objectives at p the implicit function
// theorem needs, on one record: first derivatives in each p
// (grad[bank][c]) and the free banks' second derivatives
// (hess[bank][c] = d2 Omega_bank / dp_bank dp_c).
struct partials {
    double omega[2];
    double grad[2][2];
    double hess[2][2];
};

int p_partials(const game &g, const double p[2], const bool held[2], const double h[2],
               partials *out)
{
    if (both(g, p[0], p[1], out->omega) != GSL_SUCCESS)
        return GSL_EFAILED;
    // Along each p: first and second differences of both objectives.  A
    // held bank's own p is not stepped: nothing below needs its own
    // derivatives (its p does not move).
    for (int c = 0; c < 2; ++c) {
        for (int b = 0; b < 2; ++b)
            out->grad[b][c] = out->hess[b][c] = 0.0;
        if (held[c])
            continue;
        double d1[2][3];
        double d2[2][3];
        for (int l = 0; l < 3; ++l) {
            const double s = h[c] * (1 << l);
            double lo[2];
            double hi[2];
            double q_lo[2] = {p[0], p[1]};
            double q_hi[2] = {p[0], p[1]};
            q_lo[c] -= s;
            q_hi[c] += s;
            if (both(g, q_lo[0], q_lo[1], lo) != GSL_SUCCESS ||
                both(g, q_hi[0], q_hi[1], hi) != GSL_SUCCESS)
                return GSL_EFAILED;
            for (int b = 0; b < 2; ++b) {
                d1[b][l] = (hi[b] - lo[b]) / (2.0 * s);
                d2[b][l] = ((hi[b] - out->omega[b]) + (lo[b] - out->omega[b])) / (s * s);
            }
        }
        for (int b = 0; b < 2; ++b)
            out->grad[b][c] = richardson(d1[b]);
        out->hess[c][c] = richardson(d2[c]);
    }
    // The cross term of a free bank: its slope along the other, free, p.
    if (!held[0] && !held[1]) {
        double d[2][3];
        for (int l = 0; l < 3; ++l) {
            const double sa = h[0] * (1 << l);
            const double sb = h[1] * (1 << l);
            double pp[2], pm[2], mp[2], mm[2];
            if (both(g, p[0] + sa, p[1] + sb, pp) != GSL_SUCCESS ||
                both(g, p[0] + sa, p[1] - sb, pm) != GSL_SUCCESS ||
                both(g, p[0] - sa, p[1] + sb, mp) != GSL_SUCCESS ||
                both(g, p[0] - sa, p[1] - sb, mm) != GSL_SUCCESS)
                return GSL_EFAILED;
            for (int b = 0; b < 2; ++b)
                d[b][l] = ((pp[b] - pm[b]) - (mp[b] - mm[b])) / (4.0 * sa * sb);
        }
        out->hess[0][1] = richardson(d[0]);
        out->hess[1][0] = richardson(d[1]);
    }
    return GSL_SUCCESS;
}

// The derivatives in field theta at p: of both objectives, and of each
// free bank's slope (d2 Omega_b / dp_b dtheta); *rough when one of their
// extrapolations has not settled at this step.
int field_partials(const tbsm_params &params, tbsm_work *work, int field, double step,
                   const double p[2], const bool held[2], const double h[2], double d_omega[2],
                   double d_slope[2], bool *rough)
{
    double d1[2][3];
    double dm[2][3];
    for (int l = 0; l < 3; ++l) {
        const double t = step * (1 << l);
        game g_lo;
        game g_hi;
        const tbsm_params r_lo = moved(params, field, -t);
        const tbsm_params r_hi = moved(params, field, t);
        if (make_game(&r_lo, work, &g_lo) != GSL_SUCCESS)
            return GSL_EFAILED;
        double lo[2];
        double lo_m[2][2][2]; // [bank stepped][minus/plus][objective]
        if (both(g_lo, p[0], p[1], lo) != GSL_SUCCESS)
            return GSL_EFAILED;
        for (int c = 0; c < 2; ++c)
            for (int side = 0; side < 2 && !held[c]; ++side) {
                double q[2] = {p[0], p[1]};
                q[c] += (side == 0 ? -1.0 : 1.0) * h[c] * (1 << l);
                if (both(g_lo, q[0], q[1], lo_m[c][side]) != GSL_SUCCESS)
                    return GSL_EFAILED;
            }
        // The game on the other side, after the first is done with: both
        // share the work area's memo of the record.
        if (make_game(&r_hi, work, &g_hi) != GSL_SUCCESS)
            return GSL_EFAILED;
        double hi[2];
        double hi_m[2][2][2];
        if (both(g_hi, p[0], p[1], hi) != GSL_SUCCESS)
            return GSL_EFAILED;
        for (int c = 0; c < 2; ++c)
            for (int side = 0; side < 2 && !held[c]; ++side) {
                double q[2] = {p[0], p[1]};
                q[c] += (side == 0 ? -1.0 : 1.0) * h[c] * (1 << l);
                if (both(g_hi, q[0], q[1], hi_m[c][side]) != GSL_SUCCESS)
                    return GSL_EFAILED;
            }
        for (int b = 0; b < 2; ++b) {
            d1[b][l] = (hi[b] - lo[b]) / (2.0 * t);
            dm[b][l] = held[b] ? 0.0
                               : ((hi_m[b][1][b] - hi_m[b][0][b]) - (lo_m[b][1][b] - lo_m[b][0][b])) /
                                     (4.0 * t * h[b] * (1 << l));
        }
    }
    *rough = false;
    for (int b = 0; b < 2; ++b) {
        d_omega[b] = richardson(d1[b]);
        d_slope[b] = held[b] ? 0.0 : richardson(dm[b]);
        *rough = *rough || !settled(d1[b], settled_ratio) ||
                 (!held[b] && !settled(dm[b], settled_ratio_mixed));
    }
    return GSL_SUCCESS;
}

} // namespace
} // namespace tbsm

extern "C" TBSM_API int tbsm_equilibrium_statics(const tbsm_equilibrium *equilibrium,
                                                 tbsm_statics *statics, int capacity,
                                                 const tbsm_params *params, tbsm_work *work)
{
    using namespace tbsm;
    const double p_min = work_p_min(work);
    if (equilibrium == nullptr || statics == nullptr || params == nullptr || work == nullptr ||
        capacity < n_fields || !(equilibrium->pa >= p_min && equilibrium->pa <= p_max) ||
        !(equilibrium->pb >= p_min && equilibrium->pb <= p_max))
        TBSM_ERROR("Invalid arguments for the comparative statics", GSL_EINVAL);
    const double p[2] = {equilibrium->pa, equilibrium->pb};
    const bool held[2] = {p[0] == p_min || p[0] == p_max, p[1] == p_min || p[1] == p_max};
    const double h[2] = {held[0] ? 0.0 : p_step(p[0]), held[1] ? 0.0 : p_step(p[1])};

    game g;
    if (make_game(params, work, &g) != GSL_SUCCESS)
        TBSM_ERROR("Could not compute the comparative statics", GSL_EFAILED);
    partials d;
    if (p_partials(g, p, held, h, &d) != GSL_SUCCESS)
        TBSM_ERROR("Could not compute the comparative statics", GSL_EFAILED);

    // Where the derivative exists.  A held bank whose slope is 0 within
    // its rounding sits where it enters or leaves the corner: the
    // equilibrium has a kink in theta there.
    int flags = 0;
    if (equilibrium->flags & (TBSM_EQUILIBRIUM_TIE_A | TBSM_EQUILIBRIUM_TIE_B |
                              TBSM_EQUILIBRIUM_FLAT_A | TBSM_EQUILIBRIUM_FLAT_B))
        flags |= TBSM_STATICS_TIE;
    // A held bank's own slope into the range, by one-sided differences
    // extrapolated to third order (the game's slopes are first order at
    // an end, 1e-4 off where the objective bends).
    const double corner_slope = 1e-2 * std::sqrt(g.tolerance);
    for (int b = 0; b < 2; ++b) {
        if (!held[b])
            continue;
        const double inward = p[b] == p_min ? 1.0 : -1.0;
        double D[3];
        for (int l = 0; l < 3; ++l) {
            double q[2] = {p[0], p[1]};
            q[b] += inward * h_p * (1 << l);
            double o[2];
            if (both(g, q[0], q[1], o) != GSL_SUCCESS)
                TBSM_ERROR("Could not compute the comparative statics", GSL_EFAILED);
            D[l] = inward * (o[b] - d.omega[b]) / (h_p * (1 << l));
        }
        const double r1 = 2.0 * D[0] - D[1];
        const double r2 = 2.0 * D[1] - D[2];
        const double slope = (4.0 * r1 - r2) / 3.0;
        if (std::fabs(slope) <= corner_slope * std::max(1.0, std::fabs(d.omega[b])))
            flags |= b == 0 ? TBSM_STATICS_CORNER_A : TBSM_STATICS_CORNER_B;
    }
    // The free banks' Jacobian of their conditions: [[H_A,AA, H_A,AB],
    // [H_B,BA, H_B,BB]], its held rows and columns the identity.
    const double J[2][2] = {{held[0] ? 1.0 : d.hess[0][0], held[0] || held[1] ? 0.0 : d.hess[0][1]},
                            {held[0] || held[1] ? 0.0 : d.hess[1][0], held[1] ? 1.0 : d.hess[1][1]}};
    const double det = J[0][0] * J[1][1] - J[0][1] * J[1][0];
    const double size = std::fabs(J[0][0] * J[1][1]) + std::fabs(J[0][1] * J[1][0]);
    if (!(std::fabs(det) > fold_ratio * size))
        flags |= TBSM_STATICS_FOLD;
    // A free bank at a maximum that is not strict cannot be followed either.
    for (int b = 0; b < 2; ++b)
        if (!held[b] && !(d.hess[b][b] < 0.0))
            flags |= TBSM_STATICS_FOLD;

    const double step_base = h_field;
    double fields[n_fields];
    std::memcpy(fields, params, sizeof fields);
    // A field whose moved records the formulas cannot evaluate (price_slope
    // at 0, whose bounds need it >= 0; rho within a stencil of 1) has no
    // derivative here, but the other fields still have theirs.
    bool failed = false;
    for (int f = 0; f < n_fields; ++f) {
        tbsm_statics &out = statics[f];
        out.field = f;
        out.flags = flags;
        out.dpa = out.dpb = out.domega_a = out.domega_b = tbsm::nan;
        out.step = step_base * std::max(std::fabs(fields[f]), 1.0);
        if (flags != 0)
            continue;
        // The field's step: the first of out.step, a quarter of it, ...
        // at which the extrapolations settle; a field that settles at none
        // (a jump of the objectives within the stencil) has no derivative.
        double d_omega[2];
        double d_slope[2];
        bool rough = true;
        int status = GSL_SUCCESS;
        for (int k = 0; k <= field_refinements && rough && status == GSL_SUCCESS; ++k) {
            if (k > 0)
                out.step *= 0.25;
            status = field_partials(*params, work, f, out.step, p, held, h, d_omega, d_slope,
                                    &rough);
        }
        if (status != GSL_SUCCESS || rough) {
            out.flags = TBSM_STATICS_UNDEFINED;
            failed = failed || status != GSL_SUCCESS;
            continue;
        }
        // J dp = -d_slope, Cramer's rule on the 2 x 2 system.
        const double r0 = held[0] ? 0.0 : -d_slope[0];
        const double r1 = held[1] ? 0.0 : -d_slope[1];
        // A held bank does not move: exactly 0 (not the -0 of the division).
        const double dp[2] = {held[0] ? 0.0 : (r0 * J[1][1] - J[0][1] * r1) / det,
                              held[1] ? 0.0 : (J[0][0] * r1 - J[1][0] * r0) / det};
        double dw[2];
        for (int b = 0; b < 2; ++b)
            dw[b] = d_omega[b] + d.grad[b][0] * dp[0] + d.grad[b][1] * dp[1];
        if (!(std::isfinite(dp[0]) && std::isfinite(dp[1]) && std::isfinite(dw[0]) &&
              std::isfinite(dw[1]))) {
            out.flags = TBSM_STATICS_UNDEFINED;
            continue;
        }
        out.dpa = dp[0];
        out.dpb = dp[1];
        out.domega_a = dw[0];
        out.domega_b = dw[1];
    }
    if (failed)
        TBSM_ERROR("Could not compute the comparative statics", GSL_EFAILED);
    return GSL_SUCCESS;
}
