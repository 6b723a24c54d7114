// The parabolic interpolation step: the vertex of the parabola through
// three points, written with the differences from the middle point x, where
// they cancel least (Brent's form).
#include <limits>

#include "kernels/kernels.h"

namespace tbsm {

double parabola_vertex(double a, double fa, double x, double fx, double b, double fb)
{
    const double r = (x - a) * (fx - fb);
    const double q = (x - b) * (fx - fa);
    const double den = 2.0 * (q - r);
    if (den == 0.0)
        return std::numeric_limits<double>::quiet_NaN();
    return x - ((x - b) * q - (x - a) * r) / den;
}

} // namespace tbsm
