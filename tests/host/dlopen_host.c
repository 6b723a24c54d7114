/* A host that loads the library with dlopen, as an analysis script's FFI
 * does, and switches GSL's reporting through the library's own handle: the
 * switch must act on the handler the library's reports consult. */
#include <dlfcn.h>
#include <stdio.h>

#include <gsl/gsl_errno.h>

#include "tbsm.h"

static int reports;
static void count_handler(const char *reason, const char *file, int line, int status)
{
    (void)reason, (void)file, (void)line, (void)status;
    ++reports;
}

#define LOOKUP(handle, type, name)                                                     \
    type name = (type)dlsym(handle, #name);                                            \
    if (name == NULL) {                                                                \
        fprintf(stderr, "dlsym(%s) failed: %s\n", #name, dlerror());                   \
        return 1;                                                                      \
    }

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
        return 2;
    }
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        fprintf(stderr, "dlopen failed: %s\n", dlerror());
        return 1;
    }
    typedef gsl_error_handler_t *(*set_handler_fn)(gsl_error_handler_t *);
    typedef gsl_error_handler_t *(*set_off_fn)(void);
    typedef tbsm_work *(*alloc_fn)(void);
    typedef void (*free_fn)(tbsm_work *);
    typedef int (*stdinteg_fn)(int, double, double, double, double, double, double *, tbsm_work *);
    LOOKUP(lib, set_handler_fn, gsl_set_error_handler)
    LOOKUP(lib, set_off_fn, gsl_set_error_handler_off)
    LOOKUP(lib, alloc_fn, tbsm_work_alloc)
    LOOKUP(lib, free_fn, tbsm_work_free)
    LOOKUP(lib, stdinteg_fn, tbsm_work_stdinteg)

    tbsm_work *work = tbsm_work_alloc();
    double result = 42.0;

    /* An invalid range type makes exactly one report: our handler sees it. */
    gsl_set_error_handler(&count_handler);
    int status = tbsm_work_stdinteg(7, 0, 0, 0, 0, 0, &result, work);
    if (status != GSL_EINVAL || reports != 1 || result != 42.0) {
        fprintf(stderr, "with handler: status %d, %d reports\n", status, reports);
        return 1;
    }

    /* Reporting switched off: the same failure reaches no handler. */
    gsl_set_error_handler_off();
    status = tbsm_work_stdinteg(7, 0, 0, 0, 0, 0, &result, work);
    if (status != GSL_EINVAL || reports != 1) {
        fprintf(stderr, "handler off: status %d, %d reports\n", status, reports);
        return 1;
    }

    tbsm_work_free(work);
    dlclose(lib);
    printf("dlopen host: handler switches reached through %s\n", argv[1]);
    return 0;
}
