/* c_host: a small C host of the installed tbsm library.
 *
 * Installs the library's error handler, evaluates both banks' objectives at
 * one pair of relative probabilities and over a 3 x 3 grid, and shows that
 * a failing call returns its status after one report line.  Exit status 0
 * when every result is as expected. */
#include <math.h>
#include <stdio.h>

#include <tbsm.h>

int main(void)
{
    /* The bundled baseline record, in the order of tbsm_params. */
    const tbsm_params params = {
        .sigma1 = 0.2, .sigma2 = 0.3, .gamma2 = 0.5, .price_base = -1.0, .kdag_base = -1.2,
        .cap_a = 0.1, .cap_b = 0.11, .size_a = 1.0, .size_b = 2.0, .rho = 0.4, .rho2 = 0.3,
        .x_decay = 0.2, .x_vol = 0.6, .price_slope = 1.5, .kdag_weight = 0.5, .w_cap = 1.0,
        .w_spread = 0.5, .q_1 = 0.05, .q_2 = 0.95, .w_tail = 2.0, .tail_cap = 0.08, .x = 0.3};

    /* Reports print one line each; statuses come back instead of an abort. */
    gsl_set_error_handler(&errhandler);

    tbsm_work *work = tbsm_work_alloc();
    if (work == NULL) {
        fprintf(stderr, "c_host: tbsm_work_alloc failed\n");
        return 1;
    }
    int failures = 0;

    double ka, kb, impact, kdag, omega_a, omega_b;
    int status = tbsm_k_fcls_from_ps(0.5, 0.5, &ka, &kb, &params, work);
    if (status == 0)
        status = tbsm_two_objectives(ka, kb, &impact, &kdag, &omega_a, &omega_b, &params, work);
    if (status != 0) {
        fprintf(stderr, "c_host: the pair (0.5, 0.5) failed with status %d\n", status);
        ++failures;
    } else {
        printf("pa = pb = 0.5: ka %+.6f kb %+.6f impact %+.6f kdag %+.6f\n", ka, kb, impact,
               kdag);
        printf("               omega_a %+.6f omega_b %+.6f\n", omega_a, omega_b);
    }

    enum { N = 3 };
    double pa[N * N], pb[N * N], bound_a[N], bound_b[N], kag[N * N], kbg[N * N];
    double oa[N * N], ob[N * N];
    status = tbsm_compute_Omega_data(N, pa, pb, bound_a, bound_b, kag, kbg, oa, ob, &params, work);
    if (status != 0) {
        fprintf(stderr, "c_host: the %d x %d grid failed with status %d\n", N, N, status);
        ++failures;
    } else {
        /* The centre cell is the pair (0.505, 0.505); every value is finite. */
        for (int c = 0; c < N * N; ++c)
            if (!isfinite(oa[c]) || !isfinite(ob[c]))
                ++failures;
        printf("grid %d x %d: omega_a(1, 1) %+.6f omega_b(1, 1) %+.6f\n", N, N, oa[4], ob[4]);
    }

    /* A range type outside 0..3: status 4 and one report line on stderr. */
    double result = 0.0;
    status = tbsm_work_stdinteg(7, 0.0, 1.0, 0.0, 0.0, 0.0, &result, work);
    printf("invalid range type: status %d (expected %d)\n", status, GSL_EINVAL);
    if (status != GSL_EINVAL)
        ++failures;

    tbsm_work_free(work);
    printf("%s\n", failures ? "FAILED" : "ok");
    return failures ? 1 : 0;
}
