// The standard normal density, distribution and quantile, exported for
// hosts.  Each forwards to GSL unchanged; the model calls GSL directly.
#include <gsl/gsl_cdf.h>
#include <gsl/gsl_randist.h>

#include "tbsm.h"

extern "C" TBSM_API double gpdf(double x) { return gsl_ran_ugaussian_pdf(x); }

extern "C" TBSM_API double gcdf(double x) { return gsl_cdf_ugaussian_P(x); }

extern "C" TBSM_API double gicdf(double p) { return gsl_cdf_ugaussian_Pinv(p); }
