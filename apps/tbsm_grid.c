/* tbsm_grid: the objective grid for a parameter file, as a summary.
 *
 *   tbsm_grid PARAMS.json [N]
 *
 * Computes both banks' objectives over an N x N grid of relative
 * probabilities (default 11) and prints the bounds and each surface's range.
 * Exit status 0 on success, 1 on a model failure (the report chain is on
 * stderr), 2 on bad usage or a bad parameter file. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "params_file.h"
#include "tbsm.h"

static void range_of(const double *v, int count, double *lo, double *hi)
{
    *lo = *hi = v[0];
    for (int i = 1; i < count; ++i) {
        if (v[i] < *lo)
            *lo = v[i];
        if (v[i] > *hi)
            *hi = v[i];
    }
}

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: %s PARAMS.json [N]\n", argv[0]);
        return 2;
    }
    int n = 11;
    if (argc == 3) {
        char *end;
        long v = strtol(argv[2], &end, 10);
        if (*end != '\0' || v < 2 || v > 2000) {
            fprintf(stderr, "%s: N must be an integer from 2 to 2000\n", argv[0]);
            return 2;
        }
        n = (int)v;
    }

    tbsm_params params;
    char err[512];
    if (tbsm_params_read(argv[1], &params, err, sizeof err) != 0) {
        fprintf(stderr, "%s: %s\n", argv[0], err);
        return 2;
    }

    gsl_set_error_handler(&errhandler);
    tbsm_work *work = tbsm_work_alloc();
    size_t cells = (size_t)n * (size_t)n;
    double *mem = malloc(sizeof(double) * (6 * cells + 2 * (size_t)n));
    if (work == NULL || mem == NULL) {
        fprintf(stderr, "%s: out of memory\n", argv[0]);
        return 1;
    }
    double *pa = mem, *pb = pa + cells, *ka = pb + cells, *kb = ka + cells;
    double *oa = kb + cells, *ob = oa + cells, *bound_a = ob + cells, *bound_b = bound_a + n;

    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    int status = tbsm_compute_Omega_data(n, pa, pb, bound_a, bound_b, ka, kb, oa, ob, &params, work);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    double seconds = (double)(t1.tv_sec - t0.tv_sec) + 1e-9 * (double)(t1.tv_nsec - t0.tv_nsec);

    if (status != 0) {
        fprintf(stderr, "%s: the objective grid failed with status %d\n", argv[0], status);
    } else {
        double lo, hi;
        printf("objective grid %d x %d (%zu cells) for %s\n", n, n, cells, argv[1]);
        printf("  p from %.4f to %.4f\n", pa[0], pa[cells - 1]);
        range_of(bound_a, n, &lo, &hi);
        printf("  bank A bound   %+.6f .. %+.6f\n", lo, hi);
        range_of(bound_b, n, &lo, &hi);
        printf("  bank B bound   %+.6f .. %+.6f\n", lo, hi);
        range_of(oa, (int)cells, &lo, &hi);
        printf("  omega A        %+.6f .. %+.6f\n", lo, hi);
        range_of(ob, (int)cells, &lo, &hi);
        printf("  omega B        %+.6f .. %+.6f\n", lo, hi);
        printf("  time           %.3f s (%.3f ms per cell)\n", seconds, 1e3 * seconds / (double)cells);
    }
    free(mem);
    tbsm_work_free(work);
    return status == 0 ? 0 : 1;
}
