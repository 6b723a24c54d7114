// A GSL error handler for hosts: one line per report on stderr, and the
// process goes on, so statuses come back to the caller.
#include <cstdio>

#include "tbsm.h"

extern "C" TBSM_API void errhandler(const char *reason, const char *file, int line, int gsl_errno)
{
    std::fprintf(stderr, "gsl error @ %s(%d): %s [%d]\n", file, line, reason, gsl_errno);
}
