/*
 * Builds the inputs the benchmarks share, each computed on first use and kept for the rest of the
 * process. The typical point is derived from the baseline, so asking for it first also loads the
 * parameter file. A failure while building either ends the program with status 2, so callers have
 * no status to check.
 */
#include "support.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "params_file.h"

namespace tbsm_bench {

const tbsm_params &baseline()
{
    static const tbsm_params params = [] {
        tbsm_params p;
        char err[256];
        if (tbsm_params_read(TBSM_BASELINE_JSON, &p, err, sizeof err) != 0) {
            std::fprintf(stderr, "tbsm_bench: %s\n", err);
            std::exit(2);
        }
        return p;
    }();
    return params;
}

const Point &typical_point()
{
    static const Point point = [] {
        const tbsm_params &params = baseline();
        Work work;
        Point pt;
        const double p = 0.505; // grid value 10 of 21
        double k_glob;
        // The global bound must come first, since both bank searches take it as input; the
        // short-circuit stops at the first failure.
        if (tbsm_find_k_fcl_global_ubound(&k_glob, &params, work.get()) != GSL_SUCCESS ||
            tbsm_find_k_fcl_bank_ubound(0, p, &pt.bound_a, k_glob, &params, work.get()) != 0 ||
            tbsm_find_k_fcl_bank_ubound(1, p, &pt.bound_b, k_glob, &params, work.get()) != 0) {
            std::fprintf(stderr, "tbsm_bench: the bounds of the typical cell failed\n");
            std::exit(2);
        }
        tbsm_k_fcls_from_ps_given_bounds(p, p, pt.bound_a, pt.bound_b, &pt.ka, &pt.kb, &params,
                                         work.get());
        tbsm_k_dags_impacted(pt.ka, pt.kb, &pt.impact, &pt.kdag, &params);
        pt.a = tbsm_eps_star(pt.impact, &params);
        pt.b = tbsm_eps_star(pt.ka, &params);
        // Needs |rho| < 1, as s divides below; rho = 0.6 gives s = 0.8.
        const double s = std::sqrt(1.0 - params.rho * params.rho);
        const double x2 = (1.0 - params.x_decay) * params.x;
        pt.c = (pt.kdag - params.rho * x2) / s;
        return pt;
    }();
    return point;
}

} // namespace tbsm_bench
