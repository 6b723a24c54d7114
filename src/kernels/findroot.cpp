// Bracketed root search on the work area's Brent solver.
//
// Both end values are evaluated first; an exact zero at an end is returned
// without touching the solver (x0 before x1).  Otherwise the solver is set
// on [x0, x1] and iterated until gsl_root_test_interval accepts the current
// bracket, at most max_iter times and at least once.  A target that fails
// returns NaN, which Brent refuses with GSL_EBADFUNC at initialisation or in
// an iteration; the search then fails with that status.
#include <cstdio>

#include "frame/report.h"
#include "kernels/kernels.h"

namespace tbsm {

int findroot(tbsm_work *work, target_fn fn, void *params, double x0, double x1, double *root)
{
    const double y0 = fn(x0, params);
    const double y1 = fn(x1, params);

    if (y0 == 0.0) {
        *root = x0;
        return GSL_SUCCESS;
    }
    if (y1 == 0.0) { // NaN at x0 is unequal to 0 and lands here too
        *root = x1;
        return GSL_SUCCESS;
    }

    gsl_function f;
    f.function = fn;
    f.params = params;
    int status = gsl_root_fsolver_set(work->solver, &f, x0, x1);
    if (status != GSL_SUCCESS) {
        std::fprintf(stderr, "# error debug: x0 = %lg, y0 = %lg; x1 = %lg, y1 = %lg\n", x0, y0,
                     x1, y1);
        TBSM_ERROR("root solver could not be initialized", status);
    }

    int iter = 0;
    for (;;) {
        ++iter;
        status = gsl_root_fsolver_iterate(work->solver);
        if (status != GSL_SUCCESS)
            TBSM_ERROR("root solver iteration failed", status);

        const double estimate = gsl_root_fsolver_root(work->solver);
        const double lower = gsl_root_fsolver_x_lower(work->solver);
        const double upper = gsl_root_fsolver_x_upper(work->solver);

        status = gsl_root_test_interval(lower, upper, work->epsabs, work->epsrel);
        if (status == GSL_SUCCESS) {
            // The solver's estimate, not the middle of the bracket.
            *root = estimate;
            return GSL_SUCCESS;
        }
        if (status != GSL_CONTINUE || iter >= work->max_iter)
            break;
    }
    TBSM_ERROR("root solver iterations failed to converge", status);
}

} // namespace tbsm
