// The exports of the equilibrium search: the work area's tolerance and the
// certified equilibria of a record.
#include "frame/report.h"
#include "frame/tolerance.h"
#include "game/game.h"

namespace {

// Whether a crossing of the traced curves lies within a scan spacing of
// start i (in both banks' p).
bool near_traced(const tbsm::search_state &s, int i)
{
    const double r = s.g.spacing;
    for (int j = 0; j < s.n_starts; ++j)
        if (s.traced[j] && std::fabs(s.starts[j][0] - s.starts[i][0]) <= r &&
            std::fabs(s.starts[j][1] - s.starts[i][1]) <= r)
            return true;
    return false;
}

} // namespace

extern "C" TBSM_API double tbsm_equilibrium_tolerance(const tbsm_work *work)
{
    return tbsm::work_tolerance(work);
}

namespace tbsm {

int certified_equilibria(tbsm_equilibrium *equilibria, int capacity, int *count,
                         const tbsm_params *params, tbsm_work *const *works, int n_works)
{
    tbsm_work *const work = works[0];
    if (!(tbsm::work_tolerance(work) <= tbsm::tolerance_max)) {
        TBSM_REPORT("Tolerance too loose to certify equilibria", GSL_EFAILED);
        TBSM_ERROR("Could not find the equilibria", GSL_EFAILED);
    }
    tbsm::search_state s;
    if (tbsm::make_game(params, work, &s.g) != GSL_SUCCESS ||
        tbsm::scan_grid(s, works, n_works) != GSL_SUCCESS)
        TBSM_ERROR("Could not find the equilibria", GSL_EFAILED);
    // A bank whose every objective is NaN (parameters outside the formulas'
    // ranges) has no best response: a failure, not "no equilibrium".
    for (int b = 0; b < 2; ++b)
        if (tbsm::all_nan(b == 0 ? s.omega_a : s.omega_b, tbsm::scan_n * tbsm::scan_n)) {
            TBSM_REPORT(b == 0 ? "Every objective of bank A is NaN"
                               : "Every objective of bank B is NaN",
                        GSL_EFAILED);
            TBSM_ERROR("Could not find the equilibria", GSL_EFAILED);
        }
    if (tbsm::find_starts(s) != GSL_SUCCESS)
        TBSM_ERROR("Could not find the equilibria", GSL_EFAILED);
    // Newton's method from every start of a round, then the reduced game
    // from those it lost; points refused add the next round's starts.
    bool lost[tbsm::max_starts];
    for (int done = 0; done < s.n_starts;) {
        const int end = s.n_starts;
        for (int i = done; i < end; ++i) {
            s.current = s.generation[i];
            lost[i] = false;
            if (s.superseded[i])
                continue;
            if (tbsm::examine(s, s.starts[i], &lost[i], s.traced[i]) != GSL_SUCCESS)
                TBSM_ERROR("Could not find the equilibria", GSL_EFAILED);
        }
        for (int i = done; i < end; ++i) {
            s.current = s.generation[i];
            // A near tangency that Newton's method loses is none: the
            // traced curves' crossings, if any, are starts of their own.
            // So is a scanned crossing lost within a spacing of a traced
            // one: the traced curves locate that crossing (it is the same
            // one, seen on the coarse chords), and the traced start is
            // searched in its own right.
            if (!lost[i] || s.tangency[i] || (!s.traced[i] && near_traced(s, i)))
                continue;
            if (tbsm::examine_reduced(s, s.starts[i], s.traced[i]) != GSL_SUCCESS)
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

} // namespace tbsm

extern "C" TBSM_API int tbsm_equilibria(tbsm_equilibrium *equilibria, int capacity, int *count,
                                        const tbsm_params *params, tbsm_work *work)
{
    return tbsm::certified_equilibria(equilibria, capacity, count, params, &work, 1);
}
