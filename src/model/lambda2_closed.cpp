// Lambda2's four integrals in closed form for fixed map arguments a, b.
//
// Of the integrals' arguments only the offsets depend on the period-2
// threshold c (map_coefs.cpp): the ranges, limits, weights and slopes
// are fixed by a, b and the parameters.  I and II share the slope
// -(rho2 + gamma2)/s2 and so one bivariate normal correlation, III and IV
// the slope -rho2/s2 and the other; each integral's limits fix its
// bivariate normal arguments x and Phi(x).  Prepared once, they leave per
// c only Phi(k) and the rules' sums of each integral (stdinteg_closed.cpp),
// which is what a threshold search over c repeats.
#include "internal.h"

namespace tbsm {

namespace {

stdinteg_closed_in_e prepare(const lambda2_integral &in, const stdinteg_slope &slope)
{
    return stdinteg_closed_in_e(in.range, in.lower, in.upper, in.weight, slope);
}

} // namespace

lambda2_closed::lambda2_closed(double a, double b, const tbsm_params *params)
    : lambda2_closed(lambda2_integrals(a, b, 0.0, params))
{
}

lambda2_closed::lambda2_closed(const lambda2_integrals &at)
    : inner_(at.in[0].slope), outer_(at.in[2].slope),
      integral_{prepare(at.in[0], inner_), prepare(at.in[1], inner_), prepare(at.in[2], outer_),
                prepare(at.in[3], outer_)}
{
}

} // namespace tbsm
