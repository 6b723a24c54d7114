// The planner's optimum: the global maximum of welfare
//   W(p_A, p_B) = w_A Omega_A(p_A, p_B) + w_B Omega_B(p_A, p_B)
// over the box [p_min, 1]^2, the objectives computed as the game computes
// them.  Each bank alone sets only its own slope to zero; the planner also
// counts what its p does to the other bank through the price impact and
// the bounds, so the two differ wherever that externality does not vanish.
//
// Search, as for a best response but in two dimensions:
//   scan    W at planner_scan values per bank;
//   locate  every scanned local maximum (no lower than its eight
//           neighbours) whose value comes within the scan's largest step
//           of the scan's maximum is climbed by Newton's method on W's
//           gradient, a p held at an end of the range where W's slope
//           points out of it, each step backtracked until W rises;
//   choose  the largest W located; others within tau max(1, |W|) of it
//           and apart from it are ties.
#include "frame/report.h"
#include "game/game.h"

namespace tbsm {
namespace {

constexpr int planner_scan = 29;
constexpr int planner_max_iterations = 60;
// Differences of W: its gradient over 1e-5 (sqrt of the objectives'
// rounding scaled), its Hessian over 1e-3, where the curvature's rounding
// is below 1e-6 of it.
constexpr double h_gradient = 1e-5;
constexpr double h_hessian = 1e-3;
// Maxima closer than this in both ps are one.
constexpr double planner_merge = 1e-6;

struct welfare_fn {
    const game &g;
    double w[2];

    int at(double pa, double pb, double *W, double omega[2] = nullptr) const
    {
        double o[2];
        if (objective_at(g, 0, pa, pb, &o[0]) != GSL_SUCCESS ||
            objective_at(g, 1, pa, pb, &o[1]) != GSL_SUCCESS)
            return GSL_EFAILED;
        // A bank weighted 0 does not count, even where its objective is NaN.
        *W = (w[0] != 0.0 ? w[0] * o[0] : 0.0) + (w[1] != 0.0 ? w[1] * o[1] : 0.0);
        if (omega != nullptr) {
            omega[0] = o[0];
            omega[1] = o[1];
        }
        return GSL_SUCCESS;
    }
};

double clamp(double p_min, double p) { return std::min(p_max, std::max(p_min, p)); }

// W's partial derivative along c at p by a central difference, one-sided
// within the step of an end.
int gradient(const welfare_fn &f, const double p[2], int c, double *g)
{
    double lo[2] = {p[0], p[1]};
    double hi[2] = {p[0], p[1]};
    lo[c] = std::max(f.g.p_min, p[c] - h_gradient);
    hi[c] = std::min(p_max, p[c] + h_gradient);
    double W_lo, W_hi;
    if (f.at(lo[0], lo[1], &W_lo) != GSL_SUCCESS || f.at(hi[0], hi[1], &W_hi) != GSL_SUCCESS)
        return GSL_EFAILED;
    *g = (W_hi - W_lo) / (hi[c] - lo[c]);
    return GSL_SUCCESS;
}

// W's Hessian at p by differences over h_hessian, shifted inside the box.
int hessian(const welfare_fn &f, const double p[2], double H[2][2])
{
    const double h = h_hessian;
    const double p_min = f.g.p_min;
    const double ca = std::min(p_max - h, std::max(p_min + h, p[0]));
    const double cb = std::min(p_max - h, std::max(p_min + h, p[1]));
    double W[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if (f.at(ca + (i - 1) * h, cb + (j - 1) * h, &W[i][j]) != GSL_SUCCESS)
                return GSL_EFAILED;
    H[0][0] = (W[2][1] - 2.0 * W[1][1] + W[0][1]) / (h * h);
    H[1][1] = (W[1][2] - 2.0 * W[1][1] + W[1][0]) / (h * h);
    H[0][1] = H[1][0] = ((W[2][2] - W[2][0]) - (W[0][2] - W[0][0])) / (4.0 * h * h);
    return GSL_SUCCESS;
}

// The local maximum of W that Newton's method climbs to from p.
int climb_welfare(const welfare_fn &f, double p[2], double *W, bool *converged)
{
    *converged = false;
    if (f.at(p[0], p[1], W) != GSL_SUCCESS)
        return GSL_EFAILED;
    const double spacing = (p_max - f.g.p_min) / (planner_scan - 1);
    for (int it = 0; it < planner_max_iterations; ++it) {
        double g[2];
        if (gradient(f, p, 0, &g[0]) != GSL_SUCCESS || gradient(f, p, 1, &g[1]) != GSL_SUCCESS)
            return GSL_EFAILED;
        bool held[2];
        for (int c = 0; c < 2; ++c)
            held[c] = f.g.held_at_corner(p[c], g[c]);
        double H[2][2];
        if (hessian(f, p, H) != GSL_SUCCESS)
            return GSL_EFAILED;
        // The Newton step in the free ps; where W is not concave there, a
        // step up the gradient of a scan spacing.
        double step[2] = {0.0, 0.0};
        if (!held[0] && !held[1]) {
            const double det = H[0][0] * H[1][1] - H[0][1] * H[1][0];
            if (H[0][0] < 0.0 && det > 0.0) {
                step[0] = -(H[1][1] * g[0] - H[0][1] * g[1]) / det;
                step[1] = -(H[0][0] * g[1] - H[1][0] * g[0]) / det;
            } else {
                const double n = std::hypot(g[0], g[1]);
                if (n > 0.0) {
                    step[0] = spacing * g[0] / n;
                    step[1] = spacing * g[1] / n;
                }
            }
        } else {
            for (int c = 0; c < 2; ++c)
                if (!held[c])
                    step[c] = H[c][c] < 0.0 ? -g[c] / H[c][c] : (g[c] > 0.0 ? spacing : -spacing);
        }
        // At most a scan spacing per step, backtracked until W rises (or
        // holds within rounding on the last halvings).
        const double len = std::hypot(step[0], step[1]);
        if (len > spacing) {
            step[0] *= spacing / len;
            step[1] *= spacing / len;
        }
        bool moved = false;
        for (int half = 0; half < 40; ++half) {
            const double q[2] = {clamp(f.g.p_min, p[0] + step[0]), clamp(f.g.p_min, p[1] + step[1])};
            if (q[0] == p[0] && q[1] == p[1])
                break;
            double Wq;
            if (f.at(q[0], q[1], &Wq) != GSL_SUCCESS)
                return GSL_EFAILED;
            if (ordered(Wq) >= ordered(*W)) {
                const double moved_by = std::max(std::fabs(q[0] - p[0]), std::fabs(q[1] - p[1]));
                p[0] = q[0];
                p[1] = q[1];
                *W = Wq;
                moved = moved_by > p_tol;
                break;
            }
            step[0] *= 0.5;
            step[1] *= 0.5;
        }
        if (!moved) {
            *converged = true;
            return GSL_SUCCESS;
        }
    }
    return GSL_SUCCESS;
}

} // namespace
} // namespace tbsm

extern "C" TBSM_API int tbsm_planner_optimum(double weight_a, double weight_b,
                                             tbsm_planner *planner, const tbsm_params *params,
                                             tbsm_work *work)
{
    using namespace tbsm;
    if (planner == nullptr || params == nullptr || work == nullptr || !std::isfinite(weight_a) ||
        !std::isfinite(weight_b) || weight_a < 0.0 || weight_b < 0.0 ||
        !(weight_a > 0.0 || weight_b > 0.0))
        TBSM_ERROR("Invalid arguments for the planner's optimum", GSL_EINVAL);
    game g;
    if (make_game(params, work, &g) != GSL_SUCCESS)
        TBSM_ERROR("Could not find the planner's optimum", GSL_EFAILED);
    const welfare_fn f{g, {weight_a, weight_b}};
    const double p_min = g.p_min;

    // The scan, and the largest step of W between neighbouring scan values.
    const double spacing = (p_max - p_min) / (planner_scan - 1);
    auto value = [&](int k) { return k == planner_scan - 1 ? p_max : p_min + k * spacing; };
    double W[planner_scan][planner_scan];
    double top = -HUGE_VAL;
    for (int i = 0; i < planner_scan; ++i)
        for (int j = 0; j < planner_scan; ++j) {
            if (f.at(value(i), value(j), &W[i][j]) != GSL_SUCCESS)
                TBSM_ERROR("Could not find the planner's optimum", GSL_EFAILED);
            top = std::max(top, ordered(W[i][j]));
        }
    if (top == -HUGE_VAL) {
        TBSM_REPORT("Welfare is NaN at every scan value", GSL_EFAILED);
        TBSM_ERROR("Could not find the planner's optimum", GSL_EFAILED);
    }
    double jump = 0.0;
    for (int i = 0; i < planner_scan; ++i)
        for (int j = 0; j < planner_scan; ++j) {
            if (i > 0 && std::isfinite(W[i][j]) && std::isfinite(W[i - 1][j]))
                jump = std::max(jump, std::fabs(W[i][j] - W[i - 1][j]));
            if (j > 0 && std::isfinite(W[i][j]) && std::isfinite(W[i][j - 1]))
                jump = std::max(jump, std::fabs(W[i][j] - W[i][j - 1]));
        }

    // Every scanned local maximum near the top, climbed.
    constexpr int max_maxima = 64;
    double found[max_maxima][3];
    bool found_converged[max_maxima];
    int n = 0;
    for (int i = 0; i < planner_scan; ++i)
        for (int j = 0; j < planner_scan; ++j) {
            const double w = ordered(W[i][j]);
            if (w == -HUGE_VAL || w < top - jump - g.tie(top))
                continue;
            bool local = true;
            for (int di = -1; di <= 1 && local; ++di)
                for (int dj = -1; dj <= 1; ++dj) {
                    const int a = i + di;
                    const int b = j + dj;
                    if ((di != 0 || dj != 0) && a >= 0 && a < planner_scan && b >= 0 &&
                        b < planner_scan && ordered(W[a][b]) > w) {
                        local = false;
                        break;
                    }
                }
            if (!local)
                continue;
            double p[2] = {value(i), value(j)};
            double Wp;
            bool converged;
            if (climb_welfare(f, p, &Wp, &converged) != GSL_SUCCESS)
                TBSM_ERROR("Could not find the planner's optimum", GSL_EFAILED);
            bool known = false;
            for (int k = 0; k < n && !known; ++k)
                known = std::fabs(found[k][0] - p[0]) < planner_merge &&
                        std::fabs(found[k][1] - p[1]) < planner_merge;
            if (known)
                continue;
            // A welfare flat at the top (every objective flat) has a maximum
            // at every scan value: the largest max_maxima are kept.  The
            // optimum is among them, and so is a tie with it if there is
            // one (the others kept lie between it and any dropped).
            int slot = n;
            if (n == max_maxima) {
                slot = 0;
                for (int k = 1; k < n; ++k)
                    if (ordered(found[k][2]) < ordered(found[slot][2]))
                        slot = k;
                if (!(ordered(Wp) > ordered(found[slot][2])))
                    continue;
            } else {
                ++n;
            }
            found[slot][0] = p[0];
            found[slot][1] = p[1];
            found[slot][2] = Wp;
            found_converged[slot] = converged;
        }

    int best = 0;
    for (int k = 1; k < n; ++k)
        if (ordered(found[k][2]) > ordered(found[best][2]))
            best = k;
    tbsm_planner out;
    out.pa = found[best][0];
    out.pb = found[best][1];
    double omega[2];
    if (f.at(out.pa, out.pb, &out.welfare, omega) != GSL_SUCCESS)
        TBSM_ERROR("Could not find the planner's optimum", GSL_EFAILED);
    out.omega_a = omega[0];
    out.omega_b = omega[1];
    out.scan_best = top;
    out.maxima = n;
    out.flags = found_converged[best] ? 0 : TBSM_PLANNER_UNCONVERGED;
    out.pa_tie = out.pb_tie = tbsm::nan;
    for (int k = 0; k < n; ++k)
        if (k != best && ordered(found[k][2]) >= ordered(out.welfare) - g.tie(out.welfare)) {
            out.flags |= TBSM_PLANNER_TIE;
            out.pa_tie = found[k][0];
            out.pb_tie = found[k][1];
            break;
        }
    *planner = out;
    return GSL_SUCCESS;
}
