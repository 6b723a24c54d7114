/* minimal.c -- the smallest complete host of libtbsm.
 *
 * Computes both banks' objectives on an n x n grid of relative
 * probabilities (n from the command line, default 5), prints them with the
 * thresholds of each cell, and then makes one call fail on purpose to show
 * the report chain and the status that come back.
 *
 *   cc -I include examples/minimal/minimal.c -L build/64 -ltbsm64 -lgsl -lgslcblas \
 *      -Wl,-rpath,$PWD/build/64 -o minimal && ./minimal 5
 */
#include <stdio.h>
#include <stdlib.h>

#include <tbsm.h>

int main(int argc, char **argv)
{
    int n = argc > 1 ? atoi(argv[1]) : 5;
    if (n < 2 || n > 1000) {
        fprintf(stderr, "usage: %s [n], 2 <= n <= 1000\n", argv[0]);
        return 2;
    }

    /* 1. Handler first: GSL's default one aborts the process at the first
     *    report.  errhandler prints one line per report and lets the status
     *    come back; gsl_set_error_handler_off() would drop the reports. */
    gsl_set_error_handler(&errhandler);

    /* 2. One work area per call chain running at the same time. */
    tbsm_work *work = tbsm_work_alloc();
    if (work == NULL)
        return 1;

    /* 3. The parameter record (the bundled baseline) and the output arrays. */
    tbsm_params p = {
        .sigma1 = 0.2, .sigma2 = 0.3, .gamma2 = 0.5, .price_base = -1.0, .kdag_base = -1.2,
        .cap_a = 0.1, .cap_b = 0.11, .size_a = 1.0, .size_b = 2.0, .rho = 0.4, .rho2 = 0.3,
        .x_decay = 0.2, .x_vol = 0.6, .price_slope = 1.5, .kdag_weight = 0.5, .w_cap = 1.0,
        .w_spread = 0.5, .q_1 = 0.05, .q_2 = 0.95, .w_tail = 2.0, .tail_cap = 0.08, .x = 0.3};
    size_t cells = (size_t)n * (size_t)n;
    double *pa = malloc(cells * sizeof *pa), *pb = malloc(cells * sizeof *pb);
    double *ka = malloc(cells * sizeof *ka), *kb = malloc(cells * sizeof *kb);
    double *oa = malloc(cells * sizeof *oa), *ob = malloc(cells * sizeof *ob);
    double *bound_a = malloc((size_t)n * sizeof *bound_a);
    double *bound_b = malloc((size_t)n * sizeof *bound_b);
    int exit_code = 1;
    if (!pa || !pb || !ka || !kb || !oa || !ob || !bound_a || !bound_b)
        goto done;

    /* 4. Calls: read the outputs only when the status is 0. */
    int status = tbsm_compute_Omega_data(n, pa, pb, bound_a, bound_b, ka, kb, oa, ob, &p, work);
    if (status != 0) {
        fprintf(stderr, "grid failed with status %d\n", status);
        goto done;
    }
    /* Cell (i, j) is element i*n + j: bank A's p_i, bank B's p_j. */
    printf("%6s %6s %10s %10s %10s %10s\n", "pa", "pb", "ka", "kb", "omega_a", "omega_b");
    for (size_t c = 0; c < cells; ++c)
        printf("%6.3f %6.3f %+10.5f %+10.5f %+10.5f %+10.5f\n", pa[c], pb[c], ka[c], kb[c], oa[c],
               ob[c]);

    /* A negative price slope reverses the bracket of the bound equation:
     * the call reports its chain on stderr and returns 5; ka, kb untouched. */
    tbsm_params bad = p;
    bad.price_slope = -1.0;
    double k1 = -99.0, k2 = -99.0;
    status = tbsm_k_fcls_from_ps(0.5, 0.5, &k1, &k2, &bad, work);
    printf("price_slope = -1: status %d, ka %g kb %g (untouched)\n", status, k1, k2);
    exit_code = status == GSL_EFAILED && k1 == -99.0 && k2 == -99.0 ? 0 : 1;

done:
    /* 5. Free. */
    free(pa), free(pb), free(ka), free(kb), free(oa), free(ob), free(bound_a), free(bound_b);
    tbsm_work_free(work);
    return exit_code;
}
