// The golden-section step of a maximum search.
#include "kernels/kernels.h"

namespace tbsm {

double golden_step(double a, double x, double b)
{
    return (b - x > x - a) ? x + inv_golden * (b - x) : x - inv_golden * (x - a);
}

} // namespace tbsm
