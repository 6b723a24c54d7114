// The cost of one located fold against one certified set, at the research
// setting on the audit's record: the minimally augmented system's Newton
// iterations (locate_fold, from two branch points on either side of the
// fold near price_slope 2.62015) in objectives and milliseconds, and
// tbsm_equilibria at price_slope 2.62, each the median of 21 runs.  Built
// on the library's internal objects (the fold's location is not an
// export); run build/64/bench/tbsm_fold_cost.  The target: a located fold
// costs at most 3 certified sets.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "game/branch.h"

namespace {

using tbsm::branches::path;
using tbsm::branches::state;

template <class Call> double median_ms(Call call)
{
    std::vector<double> ms;
    for (int i = 0; i < 21; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        call();
        const auto t1 = std::chrono::steady_clock::now();
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

} // namespace

int main()
{
    gsl_set_error_handler_off();
    const tbsm_params fold = {0.2623, 0.379,  0.7007, -0.999, -0.9,   0.07099, 0.09495, 0.5365,
                              2.159,  0.6063, 0.6711, 0.2926, 0.8708, 2.512,   0.4514,  1.459,
                              0.336,  0.07477, 0.5754, 1.396, 0.05213, 0.2316};
    tbsm_work *work = tbsm_work_alloc();
    tbsm_work_set_engine(work, TBSM_ENGINE_CLOSED_FORM);
    tbsm_work_set_search(work, TBSM_SEARCH_FAST);
    work->epsabs = work->epsrel = 1e-12;
    path g;
    tbsm::branches::make_path(&fold, 13, 2.0, 3.0, work, &g);
    // Branch points of the stable and the unstable part, either side of
    // the fold, with their tangents (t = price_slope - 2).
    const state a{{0.039076, 0.667708, 0.620100128}, {0, 0}};
    const state b{{0.040503, 0.657729, 0.619956899}, {0, 0}};
    double DG[2][3], ds[2][2], Ta[3], Tb[3];
    tbsm::branches::gradients(g, a, DG, ds);
    tbsm::branches::tangent(DG, nullptr, 1, Ta);
    tbsm::branches::gradients(g, b, DG, ds);
    tbsm::branches::tangent(DG, Ta, 1, Tb);
    state at;
    double half = 0.0;
    bool found = false;
    const long before = g.objectives;
    const int status = tbsm::branches::locate_fold(g, a, Ta, b, Tb, &at, &half, &found);
    const long objectives = g.objectives - before;
    const double fold_ms = median_ms([&] { tbsm::branches::locate_fold(g, a, Ta, b, Tb, &at, &half, &found); });
    tbsm_params p = fold;
    p.price_slope = 2.62;
    tbsm_equilibrium e[16];
    int n = 0;
    const double set_ms = median_ms([&] { tbsm_equilibria(e, 16, &n, &p, work); });
    std::printf("fold at price_slope %.10f +- %.1e (status %d, found %d): %ld objectives, %.3f ms\n",
                g.lambda(at.z[2]), half * g.scale, status, found, objectives, fold_ms);
    std::printf("certified set at 2.62: %.3f ms; a located fold costs %.2f certified sets\n",
                set_ms, fold_ms / set_ms);
    tbsm_work_free(work);
    return status == 0 && found ? 0 : 1;
}
